#!/usr/bin/env bash
# The tumor-normal callers refuse one sample named as both tumor and normal:
# status 1, the reason (before any look for the sample in the input), and no
# output, at one and eight threads.
set -u
DRV=${QV_DRIVER:?}
Q=${QV_TESTDATA:?}/somatic/tn
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init tn_same_sample "$DRV"
W=$WORK
[ -s "$Q/tn.bam" ] || { fail "no data set"; finish; }
IN=(-r "$Q/ref.fa" -i "$Q/tn.bam")
for algo in DAzideduvedu RAvov Pelwick TNsv; do
  for t in 1 8; do
    for s in TUMOR X; do
      run "$algo$t$s" -t $t "${IN[@]}" --algo $algo --tumor_sample $s --normal_sample $s "$W/o.vcf.gz"
      [ $RC -eq 1 ] || fail "$algo -t $t $s: status $RC"
      grep -qF "$algo: tumor and normal sample names must be different." "$W/$algo$t$s.err" ||
        fail "$algo -t $t $s: $(tail -2 "$W/$algo$t$s.err")"
      [ -z "$(ls "$W" | grep -v '\.\(err\|out\)$')" ] || fail "$algo -t $t $s: left $(ls "$W" | tr '\n' ' ')"
    done
  done
done
finish
