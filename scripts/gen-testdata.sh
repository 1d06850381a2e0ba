#!/usr/bin/env bash
# Generates the test data set deterministically (fixed seeds) into DIR:
#   ref.fa (+ .fai, .dict, bwa index)   chr1 2.5 Mb, chr2 300 kb, chr3 16.5 kb
#   reads.bam (+ .bai)                  ~4x paired 150-bp reads, read group rg1
#   reads2.bam (+ .bai)                 a second sample, read group rg2
#   reads3.bam (+ .bai)                 a third sample (sample3, rg3), like reads2.bam
#   calls3.vcf.gz (+ .tbi)              a real 3-sample call set (bcftools mpileup/call)
#   asm/                                the local-assembly set (see make_asm)
#   varcal/                             annotated call set with planted truth
#                                       (gen_varcal_data.py)
#   deep/deep.bam (+ .bai)              ~30x over chr2 (simulated from chr2 alone), SM deep
#   deep/<bam>.truth.vcf.gz (+ .tbi)    dwgsim's planted mutations of reads, reads2,
#                                       reads3 and deep (their dwgsim runs repeated)
#   deep/dbsnp.vcf.gz (+ .tbi)          rs IDs for nine truth sites in ten, with decoys;
#   deep/dbsnp_badlen.vcf.gz            the same with one wrong ##contig length
# A second argument makes one set only (after the base set, on its ref.fa):
#   base                                the base set alone
#   calls3, deep, asm, varcal           the sets above
#   qcal: qcal/qcal.bam (+ .bai)        read groups rg1 (reports Q40, errs 0.1-2% first
#                                       reads, 0.2-3% second reads, rising along the
#                                       read) and rg2 (reports Q20, errs 1%)
#         qcal/known.vcf.gz (+ .tbi)    the planted variants both groups carry
#   gc                                  the GC-bias set (see make_gc)
#   cnv: cnv/                           a capture design with ten normals and a case
#                                       with planted copy-number events (gen-cnv-data.py)
#   cram                                CRAM variants of reads (gen-cram-testdata.sh)
#   hs: hs/overlap.bam (+ .bai)         ~20x pairs (150 bp, fragments ~250, mates overlap)
#                                       over chr1:1-500000 and chr2, read group hs
#       hs/hs.bam (+ .bai)              overlap.bam with 5% of pairs copied and duplicates
#                                       marked, plus QC-failed and secondary records
#       hs/t.interval_list, b.interval_list (+ t.bed, b.bed)  ~300 targets of 120-400 bp
#                                       (some touching or overlapping), baits 60 bp wider,
#                                       a few baits without a target
#   germline30-quick, germline15-quick, realistic/<set>: the quick realistic sets
#   tn-quick                            (gen-realistic-data.sh; QV_DRIVER names
#                                       the driver that marks duplicates)
# Without one, the base set and every set listed above it. ctest makes each set
# as a fixture of its own, so tests start as soon as their own data exist.
# Each set has its own stamp: re-running with a set present leaves it alone.
set -euo pipefail
DIR=${1:?usage: gen-testdata.sh DIR [base|calls3|deep|asm|varcal|qcal|gc|cnv|cram|hs|sv|germline30-quick|germline15-quick|tn-quick]}
SET=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$DIR"
cd "$DIR"
STAMP=.complete-v1

PY=/usr/bin/python3
# The one dwgsim command of every BAM of the base set: repeating it repeats
# its mutations.
simulate() {  # fasta prefix seed pairs
  dwgsim -o 1 -z "$3" -N "$4" -1 150 -2 150 -d 400 -s 40 -r 0.001 -R 0.1 -e 0.002 -E 0.004 -y 0 \
    "$1" "$2" >/dev/null 2>&1
}
make_bam() {  # name seed rg sample pairs [fasta]
  local name=$1 seed=$2 rg=$3 sm=$4 pairs=$5 fasta=${6:-ref.fa}
  simulate "$fasta" "sim_$name" "$seed" "$pairs"
  bwa mem -t 2 -v 1 -R "@RG\tID:$rg\tSM:$sm\tLB:lib_$sm\tPL:ILLUMINA" ref.fa \
    "sim_$name.bwa.read1.fastq.gz" "sim_$name.bwa.read2.fastq.gz" 2>/dev/null |
    samtools sort -@2 -o "$name.bam" - 2>/dev/null
  samtools index "$name.bam"
  # The planted mutations, when the caller keeps them as a truth set.
  if [ -n "${KEEP_MUTATIONS:-}" ]; then mv "sim_$name.mutations.vcf" "$name.mutations.vcf"; fi
  rm -f sim_"$name".*
}

make_main() {
/usr/bin/python3 "$HERE/simulate_reference.py" ref.fa 1234 chr1:2500000 chr2:300000 chr3:16500
samtools faidx ref.fa
samtools dict -o ref.dict ref.fa
bwa index ref.fa 2>/dev/null
make_bam reads 11 rg1 sample1 40000
make_bam reads2 12 rg2 sample2 10000
touch "$STAMP"
}

# A third sample and the three samples' call set, beside the base set.
make_calls3() {
  [ -f .complete-calls3-v1 ] && return 0
  make_bam reads3 13 rg3 sample3 10000
  bcftools mpileup -a AD,DP -f ref.fa reads.bam reads2.bam reads3.bam 2>/dev/null |
    bcftools call -mv -Oz -o calls3.vcf.gz 2>/dev/null
  tabix -f -p vcf calls3.vcf.gz
  touch .complete-calls3-v1
}

# Calling sanity data in deep/: deep.bam, the truth of every BAM and a dbSNP
# file made from them.
make_deep() {
  [ -f deep/.complete-v1 ] && return 0
  mkdir -p deep
  samtools faidx ref.fa chr2 >deep/chr2.fa
  (cd deep && ln -sf ../ref.fa* . && KEEP_MUTATIONS=1 make_bam deep 21 rgdeep deep 30000 chr2.fa &&
    $PY "$HERE/dwgsim_truth.py" deep.mutations.vcf ref.fa.fai deep deep.truth.vcf.gz && rm -f deep.mutations.vcf)
  local b
  for b in "reads 11 sample1 40000" "reads2 12 sample2 10000" "reads3 13 sample3 10000"; do
    set -- $b
    (cd deep && simulate ref.fa "sim_$1" "$2" "$4" &&
      $PY "$HERE/dwgsim_truth.py" "sim_$1.mutations.vcf" ref.fa.fai "$3" "$1.truth.vcf.gz" && rm -f sim_"$1".*)
  done
  (cd deep && $PY "$HERE/make_dbsnp.py" --omit-every 10 --decoys 12 --decoy-kinds alt,ref,multi,nonref,deletion \
    --badlen dbsnp_badlen.vcf.gz --seed 77 ref.fa dbsnp.vcf.gz \
    reads.truth.vcf.gz reads2.truth.vcf.gz reads3.truth.vcf.gz deep.truth.vcf.gz &&
    rm -f chr2.fa chr2.fa.fai ref.fa ref.fa.*)
  touch deep/.complete-v1
}

# The local-assembly set, in asm/:
#   ref.fa (+ .fai, bwa index)  asm1 200 kb simulated, asm2 20 kb with crafted
#                               repeats and planted events, asm3 3 kb
#   truth.vcf.gz (+ .tbi)       dwgsim's diploid mutations on asm1 and asm3,
#                               the planted events on asm2 (asm_data.py)
#   reads50.bam (+ .bai)        asm1 and asm2 at ~50x, 150-bp pairs, outer
#                               distance 250 +- 30 (mates overlap), two read
#                               groups with different SM from one genome
#   deep2000.bam (+ .bai)       asm3 at ~2000x
make_asm() {
  mkdir -p asm
  cd asm
  local PY=/usr/bin/python3 ASTAMP=.complete-v1
  [ -f "$ASTAMP" ] && { cd ..; return; }
  rm -rf ./*
  /usr/bin/python3 "$HERE/simulate_reference.py" sim13.fa 2020 asm1:200000 asm3:3000
  samtools faidx sim13.fa
  samtools faidx sim13.fa asm1 > asm1.fa
  samtools faidx sim13.fa asm3 > asm3.fa
  $PY "$HERE/asm_data.py" crafted . 2021
  cat asm1.fa asm2.fa asm3.fa > ref.fa
  samtools faidx ref.fa
  bwa index ref.fa 2>/dev/null
  local errs="-e 0.002 -E 0.004 -y 0 -d 250 -s 30 -1 150 -2 150"
  # asm1 and asm3 carry dwgsim's own mutations; the asm2 copies carry only
  # the planted events.
  dwgsim -o 1 -z 31 -C 50 -r 0.002 -R 0.2 $errs asm1.fa sim_asm1 >/dev/null 2>&1
  dwgsim -o 1 -z 33 -C 2000 -r 0.002 -R 0.2 $errs asm3.fa sim_asm3 >/dev/null 2>&1
  dwgsim -o 1 -z 34 -C 25 -r 0 -H $errs asm2a.fa sim_asm2a >/dev/null 2>&1
  dwgsim -o 1 -z 35 -C 25 -r 0 -H $errs asm2b.fa sim_asm2b >/dev/null 2>&1
  $PY "$HERE/dwgsim_truth.py" sim_asm1.mutations.vcf ref.fa.fai asm asm1.vcf.gz
  $PY "$HERE/dwgsim_truth.py" sim_asm3.mutations.vcf ref.fa.fai asm asm3.vcf.gz
  $PY "$HERE/asm_data.py" join truth.vcf.gz ref.fa.fai asm asm1.vcf.gz asm2.vcf.gz asm3.vcf.gz
  # One genome, split into two read groups of different SM by alternate pairs.
  for m in 1 2; do
    for s in asm1 asm2a asm2b; do zcat "sim_$s.bwa.read$m.fastq.gz"; done > "all.read$m.fq"
    for g in 0 1; do
      awk -v g=$g 'int((NR - 1) / 4) % 2 == g' "all.read$m.fq" > "g$g.read$m.fq"
    done
  done
  for g in 0 1; do
    bwa mem -t 2 -K 100000000 -v 1 -R "@RG\tID:asm_rg$g\tSM:asm_s$g\tLB:asm_lib$g\tPL:ILLUMINA" ref.fa \
      "g$g.read1.fq" "g$g.read2.fq" 2>/dev/null | samtools sort -@2 -o "g$g.bam" - 2>/dev/null
  done
  samtools merge -f -o reads50.bam g0.bam g1.bam 2>/dev/null
  samtools index reads50.bam
  bwa mem -t 2 -K 100000000 -v 1 -R "@RG\tID:asm_deep\tSM:asm_deep\tLB:asm_deep\tPL:ILLUMINA" ref.fa \
    sim_asm3.bwa.read1.fastq.gz sim_asm3.bwa.read2.fastq.gz 2>/dev/null |
    samtools sort -@2 -o deep2000.bam - 2>/dev/null
  samtools index deep2000.bam
  for b in reads50.bam deep2000.bam; do samtools quickcheck "$b"; done
  rm -f sim_* sim13.fa* asm1.fa asm2.fa asm2a.fa asm2b.fa asm3.fa asm1.vcf.gz* asm3.vcf.gz* asm2.vcf.gz* \
    all.read* g0.* g1.*
  touch "$ASTAMP"
  cd ..
}

# The recalibration set, in varcal/, on the main reference (made after it).
make_varcal() {
  [ -f varcal/.complete-v1 ] && return 0
  /usr/bin/python3 "$HERE/gen_varcal_data.py" ref.fa varcal 4311
  touch varcal/.complete-v1
}

make_qcal() {
  mkdir -p qcal
  cd qcal
  [ -f .complete-v1 ] && return 0
  # The same mutations in both groups: rg2 re-creates rg1's.
  dwgsim -o 1 -z 31 -N 60000 -1 100 -2 100 -d 400 -s 40 -r 0.001 -R 0.1 -y 0 -e 0.001-0.02 -E 0.002-0.03 -q I \
    ../ref.fa q1 >/dev/null 2>&1
  dwgsim -o 1 -z 32 -N 30000 -1 100 -2 100 -d 400 -s 40 -y 0 -e 0.01 -E 0.01 -q 5 -m q1.mutations.txt \
    ../ref.fa q2 >/dev/null 2>&1
  # A fixed batch size (-K) keeps bwa's output independent of its thread count.
  bwa mem -t 3 -K 100000000 -v 1 -R '@RG\tID:rg1\tSM:S1\tLB:L1\tPL:ILLUMINA\tPU:U1' ../ref.fa \
    q1.bwa.read1.fastq.gz q1.bwa.read2.fastq.gz 2>/dev/null | samtools sort -@2 -o q1.bam - 2>/dev/null
  bwa mem -t 3 -K 100000000 -v 1 -R '@RG\tID:rg2\tSM:S1\tLB:L1\tPL:ILLUMINA\tPU:U2' ../ref.fa \
    q2.bwa.read1.fastq.gz q2.bwa.read2.fastq.gz 2>/dev/null | samtools sort -@2 -o q2.bam - 2>/dev/null
  samtools merge -f qcal.bam q1.bam q2.bam
  samtools index qcal.bam
  bgzip -c q1.mutations.vcf > known.vcf.gz
  tabix -f -p vcf known.vcf.gz
  rm -f q1.* q2.*
  touch .complete-v1
}

make_gc() {
  mkdir -p gc
  cd gc
  [ -f .complete-v1 ] && return 0
  /usr/bin/python3 "$HERE/simulate_reference.py" --gc gc_ref.fa 41 gc1:600000
  samtools faidx gc_ref.fa
  samtools dict -o gc_ref.dict gc_ref.fa
  bwa index gc_ref.fa 2>/dev/null
  dwgsim -o 1 -z 41 -N 150000 -1 150 -2 150 -d 400 -s 40 -y 0 gc_ref.fa sim_gc >/dev/null 2>&1
  bwa mem -t 3 -K 100000000 -v 1 -R '@RG\tID:gc\tSM:gc\tLB:gc\tPL:ILLUMINA' gc_ref.fa \
    sim_gc.bwa.read1.fastq.gz sim_gc.bwa.read2.fastq.gz 2>/dev/null | samtools sort -@2 -o gc.bam - 2>/dev/null
  samtools index gc.bam
  samtools merge -f two.bam ../reads.bam ../reads2.bam
  samtools index two.bam
  # Every 20th pair again under a new name; markdup then flags one of each.
  /usr/bin/python3 - <<'PY'
import pysam
with pysam.AlignmentFile("two.bam") as src:
    names = sorted({r.query_name for r in src.fetch(until_eof=True)})
chosen = set(names[::20])
with pysam.AlignmentFile("two.bam") as src, pysam.AlignmentFile("copies.bam", "wb", template=src) as out:
    for r in src.fetch(until_eof=True):
        out.write(r)
        if r.query_name in chosen:
            r.query_name = r.query_name + "_copy"
            out.write(r)
PY
  samtools sort -n -o copies.n.bam copies.bam
  samtools fixmate -m copies.n.bam copies.fm.bam
  samtools sort -o copies.s.bam copies.fm.bam
  samtools markdup copies.s.bam dups.bam 2>/dev/null
  samtools index dups.bam
  rm -f sim_gc.* gc_ref.fa.amb gc_ref.fa.ann gc_ref.fa.bwt gc_ref.fa.pac gc_ref.fa.sa copies*.bam
  touch .complete-v1
}

make_cnv() {
  mkdir -p cnv
  [ -f cnv/.complete-v2 ] && return 0
  $PY "$HERE/gen-cnv-data.py" ref.fa cnv 63
  touch cnv/.complete-v2
}

make_hs() {
  mkdir -p hs
  cd hs
  [ -f .complete-v1 ] && return 0
  samtools faidx ../ref.fa chr1:1-500000 chr2 | sed 's/^>chr1:1-500000$/>chr1/' >sub.fa
  dwgsim -o 1 -z 4707 -N 54000 -1 150 -2 150 -d 250 -s 30 -r 0.001 -R 0.1 -e 0.002 -E 0.004 -y 0 sub.fa o \
    >/dev/null 2>&1
  bwa mem -t 3 -K 100000000 -v 1 -R '@RG\tID:hs\tSM:hs\tLB:hs\tPL:ILLUMINA' ../ref.fa \
    o.bwa.read1.fastq.gz o.bwa.read2.fastq.gz 2>/dev/null | samtools sort -@2 -o overlap.bam - 2>/dev/null
  samtools index overlap.bam
  $PY - <<'PY'
import pysam
# 5% of the pairs copied under new names (duplicates once marked) and a few
# secondary records; the choice hangs on the name only, so both mates follow.
with pysam.AlignmentFile("overlap.bam") as src, pysam.AlignmentFile("copies.bam", "wb", template=src) as out:
    for r in src.fetch(until_eof=True):
        h = sum(map(ord, r.query_name)) * 2654435761 % 1000
        out.write(r)
        if h < 50:
            r.query_name = r.query_name + "_copy"
            out.write(r)
        elif h == 700 and not r.is_unmapped and not r.is_supplementary:
            r.query_name = r.query_name + "_sec"
            r.flag |= 0x100
            out.write(r)
PY
  samtools sort -n -o copies.n.bam copies.bam
  samtools fixmate -m copies.n.bam copies.fm.bam
  samtools sort -o copies.s.bam copies.fm.bam
  samtools markdup copies.s.bam hs.pre.bam 2>/dev/null
  # A few QC-failed reads (after marking, so they stay what they were).
  samtools view -h hs.pre.bam | awk -F'\t' -v OFS='\t' '!/^@/ && NR % 997 == 0 && int($2 / 512) % 2 == 0 { $2 += 512 } { print }' |
    samtools view -b -o hs.bam -
  samtools index hs.bam
  $PY - <<'PY'
import random
rnd = random.Random(4709)
sq = [l for l in open("../ref.dict") if l.startswith("@SQ")]
head = "@HD\tVN:1.6\tSO:coordinate\n" + "".join(sq)
targets, baits = [], []
for contig, lo, hi in (("chr1", 1000, 495000), ("chr2", 1000, 295000)):
    pos = lo
    while pos < hi and len(targets) < 300:
        length = rnd.randint(120, 400)
        targets.append((contig, pos, pos + length))
        r = rnd.random()
        if r < 0.05:
            pos = pos + length              # touching the next
        elif r < 0.10:
            pos = pos + length - 50         # overlapping the next
        else:
            pos = pos + length + rnd.randint(300, 3000)
for c, b, e in targets:
    baits.append((c, b - 30, e + 30))
for c, p in (("chr1", 497000), ("chr2", 297000), ("chr1", 100)):
    baits.append((c, p, p + 200))           # baits without a target
baits.sort(key=lambda x: (x[0], x[1]))
for name, rows in (("t", targets), ("b", baits)):
    with open(name + ".interval_list", "w") as f:
        f.write(head)
        for i, (c, b, e) in enumerate(rows):
            f.write(f"{c}\t{b + 1}\t{e}\t+\t{name}{i}\n")
    with open(name + ".bed", "w") as f:
        for c, b, e in rows:
            f.write(f"{c}\t{b}\t{e}\n")
PY
  rm -f o.* sub.fa* copies*.bam hs.pre.bam
  touch .complete-v1
}

[ -f "$STAMP" ] || make_main
case "$SET" in
  "") make_calls3; make_asm; make_deep; make_varcal ;;
  base) ;;
  calls3) make_calls3 ;;
  deep) make_deep ;;
  asm) make_asm ;;
  varcal) make_varcal ;;
  qcal) make_qcal ;;
  gc) make_gc ;;
  cnv) make_cnv ;;
  cram) bash "$HERE/gen-cram-testdata.sh" "$DIR" ;;
  hs) make_hs ;;
  sv) bash "$HERE/gen-sv-data.sh" "$DIR/sv-quick" --quick --germline ;;
  germline30-quick|germline15-quick|tn-quick) bash "$HERE/gen-realistic-data.sh" "$SET" "$PWD/realistic" ;;
  *) echo "gen-testdata.sh: unknown data set $SET" >&2; exit 1 ;;
esac
