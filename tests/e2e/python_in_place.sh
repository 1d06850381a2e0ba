#!/usr/bin/env bash
# A script's arguments are written in place: what the script writes is
# there at once for the programs it starts (a shell's >>, sort -o, cp,
# samtools, bgzip and tabix) and under every other name of the file (a link
# argument's target, a hard link, archives and copies of its folder). Each
# case of tests/data/python/in_place.py has a folder of its own; all of
# them run in one run of the driver and in one of plain Python, each over a
# copy of the same folders, and both must end alike: status 0, the same
# line printed for each case, and the same tree in each folder (every
# entry's type, mode, owner, link count, link target and checksum), so
# nothing of the run's (no kept earlier file) is left behind either. The
# BAM and VCF cases also read the driver's files back through their indexes.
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

# Each case: LABEL FIXTURE CASE ARGS..., in a folder LABEL made by FIXTURE;
# the arguments are named from the working folder, as LABEL/ARG.
CASES=(
  # A program writing what the script wrote first, or after the script
  # removed the earlier file.
  "header-rows none header-rows out.txt"
  "header-rows-over text header-rows out.txt"
  "placeholder-sort in-text placeholder-sort out.txt"
  "removed-cp in-text removed-cp out.txt"
  "removed-sort in-text removed-sort out.txt"
  "removed-redirect in-text removed-redirect out.txt"
  "removed-samtools in-bam removed-samtools out.bam"
  # samtools index of the copied BAM; tabix of the compressed VCF.
  "copy-index bam copy-index out.bam"
  "copy-index-over bam-old copy-index out.bam"
  "vcf-bgzip none vcf-bgzip out.vcf out.vcf.gz"
  "vcf-bgzip-over vcf-old vcf-bgzip out.vcf out.vcf.gz"
  # A link argument written, then reached by its target's own name.
  "link-archives runs link-archives out/latest.txt"
  "link-append-target runs link-append-target out/latest.txt"
  "link-remove-target runs link-remove-target out/latest.txt"
  "link-rename-target runs link-rename-target out/latest.txt"
  "link-rmtree runs link-rmtree out/latest.txt"
  "dangling dangling dangling out/d.txt"
  "link-removed-written link link-removed-written out/l.txt"
  "link-part-replace link link-part-replace out/l.txt"
  "hard-link hard hard-link a.txt b.txt"
  "rename-onto two rename-onto a.txt b.txt"
  "mkstemp-replace mkstemp mkstemp-replace out/x.txt"
  "folder-link-remove folder-link folder-link-remove lk/x.txt"
  "popen-append none popen-append out.txt"
)

# rows WHO: every case's folder made in d/, d/ copied whole to p/ (links,
# hard links, modes and owners as they are); the driver runs every case in
# d/ in one run, plain Python in p/; both end 0, each case printing the same
# line and leaving the same tree.
rows() {
  local who=$1 c label fixture name rest a words=()
  rm -rf d p && mkdir d || { fail "$who: cannot make d"; return; }
  for c in "${CASES[@]}"; do
    read -r label fixture name rest <<<"$c"
    mkdir "d/$label" && (cd "d/$label" && eval "${FIX[$fixture]}") ||
      { fail "$who $label: cannot make the folder '$fixture'"; return; }
    words+=("@$name@$label")
    for a in $rest; do words+=("$label/$a"); done
  done
  cp -a d p && own d p || { fail "$who: cannot copy the folders"; return; }
  (cd d && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/in_place.py" Algo "${words[@]}") \
    >run.out 2>run.err </dev/null
  local rc=$?
  (cd p && exec "${K[@]}" "${RUNNER[@]}" "$PY" -c "$CALLS" "$WORK/in_place.py" "${words[@]}") \
    >py.out 2>py.err </dev/null
  local prc=$?
  [ $prc = 0 ] || fail "$who: plain Python status $prc: $(tail -n 2 py.err | tr '\n' ' ')"
  [ $rc = 0 ] || fail "$who: status $rc: $(said run)"
  local dl pl dt pt
  for c in "${CASES[@]}"; do
    read -r label _ <<<"$c"
    dl=$(grep -F "[\"$label\"," run.out) pl=$(grep -F "[\"$label\"," py.out)
    [ -n "$pl" ] && [ "$dl" = "$pl" ] || fail "$who $label: the script saw ${dl:0:800}, plain Python ${pl:0:800}"
    dt=$(tree "d/$label") pt=$(tree "p/$label")
    [ "$dt" = "$pt" ] || fail "$who $label: left $(diff <(echo "$pt") <(echo "$dt") | grep '^[<>]' | tr '\n' ';')"
  done
  # The new records, read through the indexes of the driver's files.
  for label in copy-index copy-index-over; do
    [ "$(samtools view -c "d/$label/out.bam" chr1:1-100 2>&1)" = 2 ] ||
      fail "$who $label: chr1:1-100 of out.bam: $(samtools view -c "d/$label/out.bam" chr1:1-100 2>&1 | head -c 200)"
  done
  for label in vcf-bgzip vcf-bgzip-over; do
    [ "$(tabix "d/$label/out.vcf.gz" chr1:1-100 2>&1 | cut -f 3 | tr '\n' ' ')" = "new1 new2 " ] ||
      fail "$who $label: chr1:1-100 of out.vcf.gz: $(tabix "d/$label/out.vcf.gz" chr1:1-100 2>&1 | head -c 200)"
  done
}

as_root_and_plain rows
finish
