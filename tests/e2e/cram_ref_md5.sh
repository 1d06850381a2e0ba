#!/usr/bin/env bash
# M5 checksums of @SQ lines against samtools dict, over references shaped to
# reach every grouping path (one huge contig hashed in several chunks, more
# contigs than threads, a remainder group), and the exit statistics of the
# reference cache summed over two caches on one FASTA path.
# Usage: cram_ref_md5.sh CRAM_TOOL   (env: QV_TESTDATA)
set -euo pipefail
TOOL=${1:?cram_tool path}
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

check() {  # FASTA
  samtools faidx "$1"
  samtools dict "$1" | awk -F'\t' '$1=="@SQ"{sn="";m5="";for(i=2;i<=NF;i++){if($i~/^SN:/)sn=substr($i,4);if($i~/^M5:/)m5=substr($i,4)}print sn"\t"m5}' >"$W/peer"
  "$TOOL" md5 "$1" >"$W/ours" || fail "$1: md5 failed"
  cmp -s "$W/peer" "$W/ours" || { diff "$W/peer" "$W/ours" | head >&2; fail "$1: M5 differs from samtools dict"; }
}

cp "$QV_TESTDATA/ref.fa" "$W/gen.fa"
check "$W/gen.fa"

# Lower-case stretches hash as upper case; a 10 Mb contig spans three 4 MiB
# chunks; 20 one-base contigs leave contigs 17-20 to the calling thread; one
# long contig and ten short ones make two groups.
/usr/bin/python3 - "$W" <<'PY'
import random, sys
w = sys.argv[1]
rng = random.Random(7)
def seq(n):
    return ''.join(rng.choice('ACGT') for _ in range(n))
def write(path, contigs):
    with open(path, 'w') as f:
        for name, s in contigs:
            f.write('>%s\n' % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + '\n')
s = seq(5000)
write(w + '/lower.fa', [('low', s[:1000] + s[1000:3000].lower() + s[3000:]), ('mix', seq(700).lower())])
big = ''.join(rng.choice('ACGTN') for _ in range(1000)) * 10000
write(w + '/big.fa', [('big', big)])
write(w + '/ones.fa', [('c%d' % i, rng.choice('ACGT')) for i in range(20)])
write(w + '/two.fa', [('long', seq(1000))] + [('s%d' % i, rng.choice('ACGT')) for i in range(10)])
PY
for f in lower big ones two; do check "$W/$f.fa"; done

# Two caches on one path, the second still registered at exit: one line
# holding both.
cram_dumpstat=1 "$TOOL" refstat "$W/two.fa" 2>"$W/stat" || fail "refstat failed"
n=$(grep -c '^CramRef stat: ' "$W/stat" || true)
[ "$n" = 1 ] || { cat "$W/stat" >&2; fail "expected one statistics line, got $n"; }
grep -qx "CramRef stat: total 4/220 gets/len 2/2000 reads/len 0 purges, $W/two.fa" "$W/stat" ||
  { cat "$W/stat" >&2; fail "statistics line does not hold both caches"; }
grep -q refcnt "$W/stat" && fail "a referenced span was reported at exit"
echo "cram_ref_md5: ok"
