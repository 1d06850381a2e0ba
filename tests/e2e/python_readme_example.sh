#!/usr/bin/env bash
# The README's example of a Python algorithm, run as printed: the script and
# the commands between "<!-- example: python-script -->" and "<!-- end -->"
# (a python block, saved under the name the commands give it, then a sh
# block run line by line with `driver` on PATH), in a folder where ref.fa and
# reads.bam are the base test set. Its table of reads starting in each
# window must be samtools' count of the same reads (flags 0x704 left out),
# window by window over the whole reference, and the run without reads must
# sum it per contig; the README's own check must pass too.
set -u
. "$(dirname "$0")/e2e_lib.sh"
T=${QV_TESTDATA:?}
e2e_init pyreadme
export PYTHONMALLOC=malloc
mkdir -p "$WORK/bin" "$WORK/ex"
ln -s "${QV_DRIVER:?}" "$WORK/bin/driver"
export PATH="$WORK/bin:$PATH"
for f in ref.fa ref.fa.fai reads.bam reads.bam.bai; do ln -s "$T/$f" "$WORK/ex/$f"; done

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

n=0 passthru=0
while IFS= read -r cmd; do
  n=$((n + 1))
  if ! (cd "$WORK/ex" && set -o pipefail && bash -c "$cmd") >"$WORK/step$n.log" 2>&1; then
    tail -15 "$WORK/step$n.log" >&2
    fail "README example, command $n: $cmd"
    finish
  fi
  # The run without reads is the script's run(), once.
  case $cmd in *" -i "* | *" -r "*) ;; driver\ *--algo\ Python*)
    grep -q "^algo.run: 1 calls" "$WORK/step$n.log" && passthru=$((passthru + 1)) ||
      fail "README example, command $n did not call run() once: $cmd" ;;
  esac
done <<<"$commands"
[ $passthru -ge 1 ] || fail "the README's example has no run without reads"

cd "$WORK/ex" || exit 1
# samtools' reads by window of 1,000, every window of every contig listed.
samtools view -F 0x704 reads.bam | awk -F'\t' '{ n[$3 "\t" int(($4 - 1) / 1000)]++ }
  END { while ((getline line < "ref.fa.fai") > 0) { split(line, f, "\t")
    for (b = 0; b < f[2]; b += 1000) { e = b + 1000 > f[2] ? f[2] : b + 1000
      printf "%s\t%d\t%d\t%d\n", f[1], b, e, n[f[1] "\t" b / 1000] + 0 } } }' >want.tsv
cmp -s want.tsv counts.tsv ||
  fail "counts.tsv differs from samtools' reads per window: $(diff want.tsv counts.tsv | head -4 | tr '\n' ' ')"
awk -F'\t' '$4 > 0 { n++ } END { exit n < 100 }' counts.tsv || fail "counts.tsv: fewer than 100 windows with reads"
for c in $(cut -f 1 ref.fa.fai); do printf '%s\t%s\n' "$c" "$(samtools view -c -F 0x704 reads.bam "$c")"; done |
  cmp -s - totals.tsv || fail "totals.tsv differs from samtools view -c: $(tr '\n' ' ' <totals.tsv)"
finish
