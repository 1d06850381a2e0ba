#!/usr/bin/env bash
# CoverageMetrics on hand-made reads (coverage_fixture.py: the worked
# examples, deletions, reference N, mate overlaps, adapter clipping, which
# reads count, the last bin), then the depth bins, thresholds, omit options,
# gene summaries, and every set-up message (status 1, no output).
set -u
D=${QV_DRIVER:?}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init coverage_edges "$D"
cd "$WORK" || exit 1

QV_DRIVER=$D /usr/bin/python3 "$HERE/coverage_fixture.py" fx >fx.log 2>&1 || fail "fixtures: $(cat fx.log)"
REF=fx/ref.fa
BAM=fx/adapter.bam
I=(--interval chr1:981-1110)

# Depth bins, seen in the statistics header.
bins() { head -1 "$1" | tr '\t' '\n' | sed -n 's/^from_\([0-9]*\)_to_.*/\1/p' | paste -sd' '; }
while IFS='|' read -r opts want; do
  # shellcheck disable=SC2086
  run bins "${I[@]}" -r "$REF" -i "$BAM" --algo CoverageMetrics $opts b.txt
  [ "$RC" -eq 0 ] && [ "$(bins b.txt.sample_statistics)" = "$want" ] ||
    fail "bins '$opts': $RC '$(bins b.txt.sample_statistics)', want '$want'"
done <<'EOT'
--histogram_low 1 --histogram_high 100 --histogram_bin_count 5|0 1 2 3 7 16 100
--histogram_low 1 --histogram_high 1000 --histogram_bin_count 10|0 1 2 3 4 8 16 32 64 126 251 1000
--histogram_scale linear --histogram_low 10 --histogram_high 100 --histogram_bin_count 4|0 10 32 55 78 100
--histogram_scale linear --histogram_low 0 --histogram_high 100 --histogram_bin_count 10|0 10 20 30 40 50 60 70 80 90 100
--histogram_low 1 --histogram_high 10 --histogram_bin_count 100|0 1 2 3 4 5 6 7 8 9 10
EOT

# Thresholds keep their order in every file that has them.
run thr "${I[@]}" -r "$REF" -i "$BAM" --algo CoverageMetrics --cov_thresh 30 --cov_thresh 10 t.txt
[ "$(head -1 t.txt.sample_summary | cut -f7-)" = "$(printf '%%_bases_above_30\t%%_bases_above_10')" ] ||
  fail "thresholds in the summary: $(head -1 t.txt.sample_summary)"
head -1 t.txt.sample_interval_summary | grep -q 'S1_%_above_30	S1_%_above_10$' || fail "thresholds in the interval summary"

# Omit options remove exactly their files.
all="cumulative_coverage_counts cumulative_coverage_proportions interval_statistics interval_summary statistics summary"
for o in "" omit_sample_stat omit_locus_stat omit_interval_stat omit_base_output; do
  rm -rf o && mkdir o
  run omit "${I[@]}" -r "$REF" -i "$BAM" --algo CoverageMetrics ${o:+--$o} o/c.txt
  got=$(cd o && ls | sed -n 's/^c\.txt\.sample_//p' | sort | paste -sd' ')
  case $o in
    omit_sample_stat) want="cumulative_coverage_counts cumulative_coverage_proportions interval_statistics interval_summary" ;;
    omit_locus_stat) want="interval_statistics interval_summary statistics summary" ;;
    omit_interval_stat) want="cumulative_coverage_counts cumulative_coverage_proportions statistics summary" ;;
    *) want=$all ;;
  esac
  [ "$RC" -eq 0 ] && [ "$got" = "$want" ] || fail "--$o: files '$got'"
  if [ "$o" = omit_base_output ]; then
    [ -e o/c.txt ] && [ ! -s o/c.txt ] || fail "omit_base_output: c.txt missing or not empty"
    [ "$(ls o | grep -vc '^c\.txt')" = 0 ] || fail "omit_base_output left other files: $(ls o)"
  fi
done

# Genes: one over the interval, one with two transcripts over the same exons,
# one nothing covers, a non-coding one (left out).
{
  printf '0\tNM_1\tchr1\t+\t1000\t1100\t1000\t1100\t1\t1000,\t1050,\t0\tGA\tcmpl\tcmpl\t0,\n'
  printf '0\tNM_2\tchr1\t+\t1000\t1100\t1000\t1100\t1\t1000,\t1080,\t0\tGB\tcmpl\tcmpl\t0,\n'
  printf '0\tNM_3\tchr1\t-\t1000\t1100\t1000\t1100\t1\t1000,\t1080,\t0\tGB\tcmpl\tcmpl\t0,\n'
  printf '0\tNM_4\tchr1\t+\t8000\t8100\t8000\t8100\t1\t8000,\t8100,\t0\tG\tcmpl\tcmpl\t0,\n'
  printf '0\tNR_5\tchr1\t+\t1000\t1100\t1100\t1100\t1\t1000,\t1100,\t0\tNC\tunk\tunk\t-1,\n'
} >genes.txt
printf 'chr1\t980\t1110\nchr1\t5000\t5100\n' >two.bed
run genes --interval two.bed -r "$REF" -i "$BAM" --algo CoverageMetrics --gene_list genes.txt g.txt
run genes2 --interval two.bed -r "$REF" -i "$BAM" --algo CoverageMetrics --gene_list genes.txt \
  --overlapping_transcript_count_multiple g2.txt
cut -f1 g.txt.sample_gene_summary | paste -sd' ' | grep -qx 'Gene UNKNOWN GA GB G' ||
  fail "gene rows: $(cut -f1 g.txt.sample_gene_summary | paste -sd' ')"
grep -qxF "$(printf 'G\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0')" g.txt.sample_gene_summary || fail "uncovered gene row"
ga=$(grep '^GA' g.txt.sample_gene_summary | cut -f2,3) gb=$(grep '^GB' g.txt.sample_gene_summary | cut -f2,3)
gb2=$(grep '^GB' g2.txt.sample_gene_summary | cut -f2,3) unk=$(grep '^UNKNOWN' g.txt.sample_gene_summary | cut -f2)
tot=$(grep '^Total' g.txt.sample_summary | cut -f2)
[ "${ga%%	*}" = "$(grep '^chr1:981' g.txt.sample_interval_summary | cut -f2)" ] || fail "GA total $ga"
[ "${gb2%%	*}" = $((2 * ${gb%%	*})) ] && [ "${gb2#*	}" = "${gb#*	}" ] || fail "two transcripts: $gb / $gb2"
[ "$unk" = $((tot - ${ga%%	*})) ] || fail "UNKNOWN total $unk"
run genes3 "${I[@]}" -r "$REF" -i "$BAM" --algo CoverageMetrics --gene_list genes.txt --omit_interval_stat g3.txt
[ -e g3.txt.sample_interval_summary ] && fail "omit_interval_stat wrote the interval summary"
[ "$(grep '^GA' g3.txt.sample_gene_summary | cut -f2)" = "${ga%%	*}" ] || fail "omit_interval_stat starved the genes"

# Messages: status 1 and no output.
printf 'not a table\n' >bad_genes.txt
while IFS='|' read -r opts msg; do
  rm -f m.txt
  # shellcheck disable=SC2086
  run msg -r "$REF" -i "$BAM" --algo CoverageMetrics $opts
  [ "$RC" -eq 1 ] && grep -qxF -- "$msg" msg.err || fail "'$opts': $RC, want '$msg', got '$(tail -1 msg.err)'"
  [ -e m.txt ] && fail "'$opts' left m.txt"
done <<'EOT'
--partition sample,readgroup m.txt|CoverageMetrics: unsupported partition sample,readgroup, readdgroup cannot combine with the others
--partition foo m.txt|CoverageMetrics: unknown partition foo
--histogram_scale foo m.txt|CoverageMetrics: unknown histogram_scale foo
--gene_list bad_genes.txt m.txt|CoverageMetrics: failed to load bad_genes.txt
--bogus m.txt|CoverageMetrics: unknown option
|CoverageMetrics: missing output file
m.txt extra.txt|CoverageMetrics: extra argument after output
--histogram_bin_count 0 m.txt|CoverageMetrics: Invalid histogram_bin_count value 0
--histogram_high 1 --histogram_low 5 m.txt|CoverageMetrics: Invalid histogram_high value 1
--histogram_low -1 m.txt|CoverageMetrics: Invalid histogram_low value -1
nodir/m.txt|CoverageMetrics: cannot open file nodir/m.txt, No such file or directory
EOT
run noref -i "$BAM" --algo CoverageMetrics m.txt
grep -qxF "CoverageMetrics: missing reference" noref.err || fail "missing reference: $(tail -1 noref.err)"
run noinput -r "$REF" --algo CoverageMetrics m.txt
grep -qxF "CoverageMetrics: missing bam input" noinput.err || fail "missing bam input: $(tail -1 noinput.err)"
# A per-locus output that cannot take the lines (past a file-size limit of
# 1 KB): the run fails, naming it, and leaves no shard file behind. (A
# device such as /dev/full is no prefix: refused at set-up.)
for t in 1 8; do
  rm -rf tmp$t && mkdir tmp$t
  (
    ulimit -f 1
    exec "$D" -t $t --temp_dir tmp$t "${I[@]}" -r "$REF" -i "$BAM" --algo CoverageMetrics --omit_sample_stat \
      --omit_locus_stat --omit_interval_stat full$t.txt
  ) >full$t.out 2>full$t.err </dev/null
  RC=$?
  [ "$RC" = 255 ] && grep -qE "Failed to (write to|close) file full$t.txt: File too large" full$t.err ||
    fail "a full per-locus output (-t $t): $RC $(tail -1 full$t.err)"
  [ -z "$(ls -A tmp$t 2>/dev/null)" ] || fail "a full per-locus output (-t $t) left $(ls tmp$t)"
  [ -z "$(ls -A | grep "full$t.txt\|^\.qvtmp-")" ] || fail "a full per-locus output (-t $t): $(ls -A | grep full)"
done
run sharded -r "$REF" -i "$BAM" --shard chr1:1-5000 --algo CoverageMetrics s.txt
[ "$RC" -ne 0 ] && grep -qF "Algo CoverageMetrics does not support sharded traversal mode" sharded.err ||
  fail "sharded run: $RC $(tail -1 sharded.err)"
ls s.txt* >/dev/null 2>&1 && fail "a refused sharded run left output"
finish
