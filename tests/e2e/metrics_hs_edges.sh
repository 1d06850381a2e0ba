#!/usr/bin/env bash
# HsMetricAlgo's accounting rules on hand-made reads (metrics_hs_fixture.py)
# and its set-up messages: status 1 and no output.
set -u
D=${QV_DRIVER:?}
DATA=${QV_TESTDATA:?}
REF=$DATA/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init metrics_hs_edges "$D"
cd "$WORK" || exit 1

QV_DRIVER=$D /usr/bin/python3 "$HERE/metrics_hs_fixture.py" "$REF" fx >fx.log 2>&1 || fail "rules: $(cat fx.log)"

T=fx/t.interval_list
B=fx/b.interval_list
printf 'chr1\t10\t20\n' >t.bed
sed '/^@SQ\tSN:chr3/d' "$T" >fewer.interval_list
# An interval past its contig's end (chr3 is 16500 long) would count
# territory that holds no bases.
{ cat "$T"; printf 'chr3\t16400\t16600\t+\tpast\n'; } >past.interval_list
PAST=$(wc -l <past.interval_list)
cat >errors.tsv <<EOT
--targets_list past.interval_list --baits_list $B	past.interval_list line $PAST: interval chr3:16400-16600 ends past the end of contig chr3 (length 16500); correct or remove the line
--targets_list $T --baits_list past.interval_list	HsMetricAlgo: interval list file past.interval_list has intervals past the end of their contig
--targets_list past.interval_list	Warning: target out of bound at line $PAST
--targets_list t.bed	HsMetricAlgo: invalid interval list file t.bed
--baits_list t.bed	HsMetricAlgo: invalid interval list file t.bed
-	HsMetricAlgo: missing options --targets_list and --baits_list
--targets_list $T --clip_overlapping_reads maybe	HsMetricAlgo: clip_overlapping_reads possible values: {true, false} 
--targets_list nothere.interval_list	HsMetricAlgo: cannot open interval list file nothere.interval_list
--targets_list fewer.interval_list --baits_list $B	HsMetricAlgo: the contig lists in target list and reference file are not matched
--targets_list $T --baits_list fewer.interval_list	HsMetricAlgo: the contig lists in baits list and reference file are not matched
--targets_list $T --coverage_cap 40000	HsMetricAlgo: Invalid coverage_cap value 40000
--targets_list $T --coverage_cap -1	HsMetricAlgo: Invalid coverage_cap value -1
--targets_list $T --bogus 1	HsMetricAlgo: invalid option ?
EOT
for t in 1 8; do
  while IFS=$'\t' read -r opts msg; do
    rm -f out.txt
    [ "$opts" = - ] && opts=
    # shellcheck disable=SC2086
    run err -t $t -r "$REF" -i "$DATA/reads.bam" --algo HsMetricAlgo $opts out.txt
    [ "$RC" -eq 1 ] && grep -qxF -- "$msg" err.err || fail "'$opts' (-t $t): $RC, want '$msg', got '$(tail -1 err.err)'"
    [ -e out.txt ] && fail "'$opts' (-t $t) left out.txt"
  done <errors.tsv
done
run unwritable -r "$REF" -i "$DATA/reads.bam" --algo HsMetricAlgo --targets_list "$T" nodir/out.txt
[ "$RC" -eq 1 ] && grep -qF "cannot open file nodir/out.txt, No such file or directory" unwritable.err ||
  fail "unwritable output: $RC $(tail -1 unwritable.err)"
finish
