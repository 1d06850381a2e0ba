#!/usr/bin/env bash
# Read features as a table: small records over a known reference, written to
# CRAM by samtools, decode to the stated CIGAR, MD, NM, template length and
# flags (and to what samtools prints).
# Usage: cram_features.sh CRAM_TOOL
set -euo pipefail
TOOL=$(realpath "${1:?cram_tool path}")
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$W"
# name  expected-fields (CIGAR, then tags/TLEN checks as FIELD=VALUE)
/usr/bin/python3 - <<'PY'
import random
rng = random.Random(5)
s = list(''.join(rng.choice('ACGT') for _ in range(600)))
s[104] = 'A'   # under the substitution case
s[204] = 'C'   # under the IUPAC case
s = ''.join(s)
open('t.fa', 'w').write('>t\n' + '\n'.join(s[i:i + 60] for i in range(0, len(s), 60)) + '\n')
def ref(a, b):
    return s[a - 1:b - 1]
rows, expect = [], []
def rec(name, flag, pos, cigar, seq, tlen=0, mpos=0, want=''):
    rows.append('\t'.join([name, str(flag), 't', str(pos), '30', cigar, '=' if mpos else '*', str(mpos), str(tlen),
                           seq, 'I' * len(seq)]))
    expect.append(name + '\t' + str(pos) + '\t' + want)
x = ref(101, 111)
rec('sub', 0, 101, '10M', x[:4] + 'C' + x[5:], want='10M MD:Z:4A5 NM:i:1 SEQ5=C')
rec('del', 0, 301, '3M2D3M', ref(301, 304) + ref(306, 309), want='3M2D3M MD:Z:3^%s3 NM:i:2' % ref(304, 306))
rec('clip', 0, 151, '2S5M3S', 'GG' + ref(151, 156) + 'TTT', want='2S5M3S')
rec('skip', 0, 401, '20M100N20M', ref(401, 421) + ref(521, 541), want='20M100N20M NM:i:0 MD:Z:40')
y = ref(201, 211)
rec('iupac', 0, 201, '10M', y[:4] + 'R' + y[5:], want='10M MD:Z:4C5 NM:i:1')
rec('pastend', 0, 596, '10M', ref(596, 601) + 'ACGTA', want='10M MD:Z:5')
# A dovetailed pair: the reverse mate starts 10 bases before its forward
# mate; the leftmost record gets the positive length.
rec('dove', 99, 261, '100M', ref(261, 361), tlen=-110, mpos=251, want='100M TLEN=-110')
rec('dove', 147, 251, '100M', ref(251, 351), tlen=110, mpos=261, want='100M TLEN=110')
# A mate that is unmapped: length 0 and flag 0x8 on the mapped one.
rec('munm', 73, 51, '100M', ref(51, 151), mpos=51, want='100M TLEN=0 FLAG=73')
rows.append('\t'.join(['munm', '133', 't', '51', '0', '*', '=', '51', '0', ref(51, 151), 'I' * 100]))
expect.append('munm\t51\t* TLEN=0 FLAG=133')
hdr = '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:t\tLN:600\n'
rows.sort(key=lambda r: int(r.split('\t')[3]))
open('t.sam', 'w').write(hdr + '\n'.join(rows) + '\n')
open('expect.txt', 'w').write('\n'.join(expect) + '\n')
PY
samtools faidx t.fa
samtools view -C -T t.fa --output-fmt-option version=3.0 -o t.cram t.sam
"$TOOL" view t.fa t.cram >ours.sam || fail "decode failed"
samtools view -T t.fa t.cram >peer.sam
cmp -s ours.sam peer.sam || { diff ours.sam peer.sam >&2 || true; fail "differs from samtools"; }
n=0
set -f  # "*" is a CIGAR here, not a pattern
while IFS=$'\t' read -r name pos want; do
  set -- $want
  cigar=$1
  shift
  line=$(awk -F'\t' -v n="$name" -v c="$cigar" -v p="$pos" '$1==n && $6==c && $4==p' ours.sam | head -1)
  [ -n "$line" ] || fail "$name: no record with CIGAR $cigar"
  for w in "$@"; do
    case "$w" in
      TLEN=*) [ "$(echo "$line" | cut -f9)" = "${w#TLEN=}" ] || fail "$name: TLEN $(echo "$line" | cut -f9), want ${w#TLEN=}" ;;
      FLAG=*) [ "$(echo "$line" | cut -f2)" = "${w#FLAG=}" ] || fail "$name: flag $(echo "$line" | cut -f2), want ${w#FLAG=}" ;;
      SEQ5=*) [ "$(echo "$line" | cut -f10 | cut -c5)" = "${w#SEQ5=}" ] || fail "$name: base 5" ;;
      *) echo "$line" | tr '\t' '\n' | grep -qx "$w" || fail "$name: no $w in: $(echo "$line" | cut -f 12-)" ;;
    esac
  done
  n=$((n + 1))
done <expect.txt
[ "$n" = 10 ] || fail "checked $n cases"
# Without MD generation no MD or NM appears.
"$TOOL" view t.fa t.cram decode_md=0 | grep -qE $'\t(MD|NM):' && fail "MD/NM with decode_md=0"
echo "cram_features: ok"
