#!/usr/bin/env bash
# A script's arguments are written in place: what the script writes is
# there at once for the programs it starts (a shell's >>, sort -o, cp,
# samtools, bgzip and tabix) and under every other name of the file (a link
# argument's target, a hard link, archives and copies of its folder). Each
# row runs one case of tests/data/python/in_place.py under the driver and
# under plain Python, each in a fresh copy of the same starting folder, and
# both must end alike: status 0, the same printed line, and the same tree
# (every entry's type, mode, owner, link count, link target and checksum),
# so nothing of the run's (no kept earlier file) is left behind either. The
# BAM and VCF rows also read the driver's files back through their indexes.
# As root and as a plain user.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
S=${QV_SRC:?}/tests/data/python/in_place.py
e2e_init pyinplace "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
cp "$S" in_place.py && chmod 644 in_place.py
PY=/usr/bin/python3
K=(timeout -s KILL 120)
# What the driver does with the script, in plain Python.
CALLS='import runpy, sys
a = runpy.run_path(sys.argv[1])["Algo"](None, *sys.argv[2:])
a.open(); a.run(); a.close()'
said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }
RUNNER=()
own() { [ ${#RUNNER[@]} = 0 ] || chown -R 1000:1000 "$@"; }
# What a folder holds: each entry's kind, mode, owner, link count and link
# target, and each file's checksum.
tree() {
  (cd "$1" && find . -mindepth 1 -printf '%p %y %m %U:%G %n %l\n' -type f -exec sha1sum {} + | sort)
}

# The shared inputs: a text to sort, the new reads (in.sam, in.bam) and an
# earlier BAM with its index, an earlier VCF compressed and indexed. The new
# reads put two in chr1:1-100, the earlier one.
mkdir share
printf 'b\nc\na\n' >share/in.txt
sam() {
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n'
  local r
  for r in "$@"; do
    printf '%s\t0\tchr1\t%s\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n' "${r%:*}" "${r#*:}"
  done
}
sam n1:10 n2:50 n3:500 >share/in.sam
sam o1:20 o2:600 o3:700 >share/old.sam
samtools view -b -o share/in.bam share/in.sam && samtools view -b -o share/old.bam share/old.sam &&
  samtools index share/old.bam || { echo "cannot make the BAM inputs" >&2; exit 1; }
printf '##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t500\told1\tA\tG\t40\tPASS\t.\n' \
  >share/old.vcf
bgzip -c share/old.vcf >share/old.vcf.gz && tabix -p vcf share/old.vcf.gz || { echo "cannot make the VCF inputs" >&2; exit 1; }
chmod -R a+rX share

# The starting folders, by name: words run in the row's folder.
declare -A FIX=(
  [none]=":"
  # Another user's file, of a mode of its own: a root run keeps both.
  [text]="echo OLD >out.txt && chmod 640 out.txt && chown 1000:1000 out.txt"
  [in-text]="cp $WORK/share/in.txt . && echo OLD >out.txt"
  # No earlier index: one would go with the removal (the new data made it
  # stale) where plain Python leaves it, which is not what this row asks.
  [in-bam]="cp $WORK/share/in.txt $WORK/share/in.sam . && cp $WORK/share/old.bam out.bam"
  [bam]="cp $WORK/share/in.bam ."
  [bam-old]="cp $WORK/share/in.bam . && cp $WORK/share/old.bam out.bam && cp $WORK/share/old.bam.bai out.bam.bai"
  [vcf-old]="cp $WORK/share/old.vcf out.vcf && cp $WORK/share/old.vcf.gz out.vcf.gz && cp $WORK/share/old.vcf.gz.tbi out.vcf.gz.tbi"
  [runs]="mkdir runs out && echo four >runs/run4.txt && echo OLD >runs/run5.txt && ln -s ../runs/run5.txt out/latest.txt"
  [dangling]="mkdir out && ln -s gone.txt out/d.txt"
  [link]="mkdir out real && echo PRECIOUS >real/t.txt && ln -s ../real/t.txt out/l.txt"
  [hard]="echo OLD >a.txt && ln a.txt b.txt"
  [two]="echo OLD-A >a.txt && echo OLD-B >b.txt"
  [mkstemp]="mkdir out && echo OLD >out/x.txt"
  [folder-link]="mkdir real && echo OLD >real/x.txt && echo KEEP >real/y.txt && ln -s real lk"
)

# row LABEL FIXTURE CASE ARGS...: the driver in one copy of FIXTURE, plain
# Python in another; both end 0 with the same line printed and the same tree.
row() {
  local label=$1 fixture=$2
  shift 2
  local tag="$WHO $label"
  # The plain copy is the driver's folder copied whole: links, hard links,
  # modes and owners as they are.
  rm -rf "d_$label" "p_$label" && mkdir "d_$label" && (cd "d_$label" && eval "${FIX[$fixture]}") &&
    cp -a "d_$label" "p_$label" && own "d_$label" "p_$label" ||
    { fail "$tag: cannot make the folder '$fixture'"; return 1; }
  (cd "d_$label" && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/in_place.py" Algo "$@") \
    >"$label.out" 2>"$label.err" </dev/null
  local rc=$?
  (cd "p_$label" && exec "${K[@]}" "${RUNNER[@]}" "$PY" -c "$CALLS" "$WORK/in_place.py" "$@") \
    >"$label.py.out" 2>"$label.py.err" </dev/null
  local prc=$?
  [ $prc = 0 ] || { fail "$tag: plain Python status $prc: $(tail -n 2 "$label.py.err" | tr '\n' ' ')"; return 1; }
  [ $rc = 0 ] || { fail "$tag: status $rc: $(said "$label")"; return 1; }
  cmp -s "$label.out" "$label.py.out" ||
    fail "$tag: the script saw $(head -c 800 "$label.out"), plain Python $(head -c 800 "$label.py.out")"
  local dt pt
  dt=$(tree "d_$label") pt=$(tree "p_$label")
  [ "$dt" = "$pt" ] || fail "$tag: left $(diff <(echo "$pt") <(echo "$dt") | grep '^[<>]' | tr '\n' ';')"
  return 0
}

rows() {
  WHO=$1
  # A program writing what the script wrote first, or after the script
  # removed the earlier file.
  row header-rows none header-rows out.txt
  row header-rows-over text header-rows out.txt
  row placeholder-sort in-text placeholder-sort out.txt
  row removed-cp in-text removed-cp out.txt
  row removed-sort in-text removed-sort out.txt
  row removed-redirect in-text removed-redirect out.txt
  row removed-samtools in-bam removed-samtools out.bam
  # samtools index of the copied BAM; tabix of the compressed VCF: each
  # index reads the new records from the driver's files.
  local l
  for l in copy-index:bam copy-index-over:bam-old; do
    row "${l%:*}" "${l#*:}" copy-index out.bam || continue
    [ "$(samtools view -c "d_${l%:*}/out.bam" chr1:1-100 2>&1)" = 2 ] ||
      fail "$WHO ${l%:*}: chr1:1-100 of out.bam: $(samtools view -c "d_${l%:*}/out.bam" chr1:1-100 2>&1 | head -c 200)"
  done
  for l in vcf-bgzip:none vcf-bgzip-over:vcf-old; do
    row "${l%:*}" "${l#*:}" vcf-bgzip out.vcf out.vcf.gz || continue
    [ "$(tabix "d_${l%:*}/out.vcf.gz" chr1:1-100 2>&1 | cut -f 3 | tr '\n' ' ')" = "new1 new2 " ] ||
      fail "$WHO ${l%:*}: chr1:1-100 of out.vcf.gz: $(tabix "d_${l%:*}/out.vcf.gz" chr1:1-100 2>&1 | head -c 200)"
  done
  # A link argument written, then reached by its target's own name.
  for l in archives append-target remove-target rename-target rmtree; do
    row "link-$l" runs "link-$l" out/latest.txt
  done
  row dangling dangling dangling out/d.txt
  row link-removed-written link link-removed-written out/l.txt
  row link-part-replace link link-part-replace out/l.txt
  row hard-link hard hard-link a.txt b.txt
  row rename-onto two rename-onto a.txt b.txt
  row mkstemp-replace mkstemp mkstemp-replace out/x.txt
  row folder-link-remove folder-link folder-link-remove lk/x.txt
  row popen-append none popen-append out.txt
}

# Under the sanitizers every case runs once, as root.
if full_form; then as_root_and_plain rows; else
  RUNNER=()
  rows root
fi
finish
