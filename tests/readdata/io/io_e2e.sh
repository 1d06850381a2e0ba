#!/usr/bin/env bash
# BGZF interoperability with the standard tools, through the qv_bgzip tool:
# our output is accepted by bgzip and gzip, theirs is read by us, thread counts
# do not change the bytes, and damaged files fail with the cause named.
set -euo pipefail
QV_BGZIP=${1:?usage: io_e2e.sh QV_BGZIP}
W=$(mktemp -d "${TMPDIR:-/tmp}/qv_io_e2e.XXXXXX")
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -n "${QV_TESTDATA:-}" ] && [ -f "$QV_TESTDATA/reads.bam" ]; then
  samtools view -h "$QV_TESTDATA/reads.bam" > "$W/in.sam"
else
  /usr/bin/python3 -c 'import random; random.seed(1); print("\n".join("r%d\t0\tchr1\t%d\t60\t50M\t*\t0\t0\t%s" % (i, random.randint(1, 10**6), "".join(random.choice("ACGT") for _ in range(50))) for i in range(200000)))' > "$W/in.sam"
fi

# Standard streams ("-") in both directions, 1 and 8 threads.
"$QV_BGZIP" -@ 1 < "$W/in.sam" > "$W/o1.gz"
"$QV_BGZIP" -@ 8 -c "$W/in.sam" > "$W/o8.gz"
cmp -s "$W/o1.gz" "$W/o8.gz" || fail "1 and 8 threads give different bytes"
bgzip -t "$W/o1.gz" || fail "bgzip -t rejects our output"
gzip -t < "$W/o1.gz" || fail "gzip -t rejects our output"
bgzip -dc "$W/o1.gz" | cmp -s - "$W/in.sam" || fail "bgzip -d does not give the input back"
[ "$(tail -c 28 "$W/o1.gz" | od -An -tx1 | tr -d ' \n')" = 1f8b08040000000000ff0600424302001b0003000000000000000000 ] \
  || fail "no end-of-file block"

# bgzip's output, alone and concatenated, read as one stream (inline and read-ahead).
bgzip -c "$W/in.sam" > "$W/p.gz"
cat "$W/p.gz" "$W/o1.gz" > "$W/pp.gz"
cat "$W/in.sam" "$W/in.sam" > "$W/in2.sam"
for t in 1 4; do
  "$QV_BGZIP" -@ $t -d "$W/p.gz" | cmp -s - "$W/in.sam" || fail "reading bgzip output ($t threads)"
  "$QV_BGZIP" -@ $t -d < "$W/pp.gz" | cmp -s - "$W/in2.sam" || fail "reading concatenated files ($t threads)"
done

# Levels: stored blocks for 0 are accepted too.
"$QV_BGZIP" -l 0 -c "$W/in.sam" > "$W/l0.gz"
bgzip -t "$W/l0.gz" || fail "level 0 output rejected"
[ "$(stat -c %s "$W/l0.gz")" -gt "$(stat -c %s "$W/in.sam")" ] || fail "level 0 is not stored"

# Damage: each must fail, naming the cause.
size=$(stat -c %s "$W/p.gz")
head -c $((size / 2)) "$W/p.gz" > "$W/trunc.gz"
cp "$W/p.gz" "$W/crc.gz"
# Second block's CRC: the first block's BSIZE gives where it ends.
b1=$(( $(od -An -tu2 -j16 -N2 "$W/p.gz" | tr -d ' ') + 1 ))
b2=$(( $(od -An -tu2 -j$((b1 + 16)) -N2 "$W/p.gz" | tr -d ' ') + 1 ))
printf '\x00\x00\x00\x00' | dd of="$W/crc.gz" bs=1 seek=$((b1 + b2 - 8)) conv=notrunc status=none
cp "$W/p.gz" "$W/magic.gz"
printf '\x00' | dd of="$W/magic.gz" bs=1 seek=$b1 conv=notrunc status=none
for c in "trunc:truncated file" "crc:CRC mismatch" "magic:corrupted or invalid header"; do
  f=${c%%:*}; want=${c#*:}
  if "$QV_BGZIP" -d "$W/$f.gz" > /dev/null 2> "$W/err"; then fail "$f.gz was accepted"; fi
  grep -q "$f.gz: $want" "$W/err" || { cat "$W/err" >&2; fail "$f.gz: expected '$want'"; }
done
echo OK
