#!/usr/bin/env bash
# The README's example of a Python algorithm, run as printed: the script and
# the commands between "<!-- example: python-script -->" and "<!-- end -->"
# (a python block, saved under the name the commands give it, then a sh
# block run line by line with `driver` on PATH), in a folder where ref.fa and
# reads.bam are the base test set, then in one where reads.bam holds the
# reads of two of its three contigs alone. Its table of reads starting in
# each window must be samtools' count of the same reads (flags 0x704 left
# out), window by window over the whole reference, and the run without
# reads must sum it per contig, 0 for a contig without reads; the README's
# own check must pass too.
set -u
. "$(dirname "$0")/e2e_lib.sh"
T=${QV_TESTDATA:?}
e2e_init pyreadme
export PYTHONMALLOC=malloc
mkdir -p "$WORK/bin" "$WORK/ex" "$WORK/some"
ln -s "${QV_DRIVER:?}" "$WORK/bin/driver"
export PATH="$WORK/bin:$PATH"
for f in ref.fa ref.fa.fai reads.bam reads.bam.bai; do ln -s "$T/$f" "$WORK/ex/$f"; done
for f in ref.fa ref.fa.fai; do ln -s "$T/$f" "$WORK/some/$f"; done

# block LANG: the lines of the example's fenced block of that language.
block() {
  awk -v lang="$1" '
    $0 == "<!-- example: python-script -->" { inside = 1; next }
    inside && $0 == "<!-- end -->" { exit }
    !inside { next }
    fenced && /^```/ { fenced = 0; next }
    !fenced && $0 == "```" lang { fenced = 1; next }
    fenced { print }' "$QV_SRC/README.md"
}
script=$(block python)
commands=$(block sh | grep -v '^[[:space:]]*\(#\|$\)')
[ -n "$script" ] || { fail "no python block in the README's example"; finish; }
[ "$(grep -c 'driver .*--algo Python' <<<"$commands")" -ge 2 ] ||
  { fail "the README's example has not two driver commands: $commands"; finish; }
name=$(sed -nE 's/.*--algo Python ([^ ]+) .*/\1/p' <<<"$commands" | sort -u)
[ "$(grep -c . <<<"$name")" = 1 ] || { fail "the README's commands name more than one script: $name"; finish; }
printf '%s\n' "$script" >"$WORK/ex/$name"
cp "$WORK/ex/$name" "$WORK/some/$name"
# The reads of the reference's last two contigs.
samtools view -b -o "$WORK/some/reads.bam" "$T/reads.bam" $(tail -n 2 "$T/ref.fa.fai" | cut -f 1) &&
  samtools index "$WORK/some/reads.bam" || { fail "samtools could not make the BAM of two contigs"; finish; }

# example DIR: the commands run in DIR, line by line, and their tables
# checked against samtools' counts of DIR's reads.bam.
example() {
  local dir=$1 n=0 passthru=0 cmd c
  while IFS= read -r cmd; do
    n=$((n + 1))
    if ! (cd "$dir" && set -o pipefail && bash -c "$cmd") >"$dir.step$n.log" 2>&1; then
      tail -15 "$dir.step$n.log" >&2
      fail "README example in ${dir##*/}, command $n: $cmd"
      return
    fi
    # The run without reads is the script's run(), once.
    case $cmd in *" -i "* | *" -r "*) ;; driver\ *--algo\ Python*)
      grep -q "^algo.run: 1 calls" "$dir.step$n.log" && passthru=$((passthru + 1)) ||
        fail "README example in ${dir##*/}, command $n did not call run() once: $cmd" ;;
    esac
  done <<<"$commands"
  [ $passthru -ge 1 ] || fail "the README's example has no run without reads"

  cd "$dir" || exit 1
  # samtools' reads by window of 1,000, every window of every contig listed.
  samtools view -F 0x704 reads.bam | awk -F'\t' '{ n[$3 "\t" int(($4 - 1) / 1000)]++ }
    END { while ((getline line < "ref.fa.fai") > 0) { split(line, f, "\t")
      for (b = 0; b < f[2]; b += 1000) { e = b + 1000 > f[2] ? f[2] : b + 1000
        printf "%s\t%d\t%d\t%d\n", f[1], b, e, n[f[1] "\t" b / 1000] + 0 } } }' >want.tsv
  cmp -s want.tsv counts.tsv ||
    fail "${dir##*/}: counts.tsv differs from samtools' reads per window: $(diff want.tsv counts.tsv | head -4 | tr '\n' ' ')"
  awk -F'\t' '$4 > 0 { n++ } END { exit n < 100 }' counts.tsv || fail "${dir##*/}: counts.tsv: fewer than 100 windows with reads"
  for c in $(cut -f 1 ref.fa.fai); do printf '%s\t%s\n' "$c" "$(samtools view -c -F 0x704 reads.bam "$c")"; done |
    cmp -s - totals.tsv || fail "${dir##*/}: totals.tsv differs from samtools view -c: $(tr '\n' ' ' <totals.tsv)"
  cd "$WORK" || exit 1
}
example "$WORK/ex"
example "$WORK/some"
# The first contig has no read there: its total is 0, and the README's check
# above took it so.
[ "$(head -n 1 "$WORK/some/totals.tsv" | cut -f 2)" = 0 ] ||
  fail "some: the first contig's total is not 0: $(head -n 1 "$WORK/some/totals.tsv")"
finish
