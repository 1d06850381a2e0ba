#!/usr/bin/env bash
# Realigner on the quick calling set (known indels, planted truth): every
# read once with repaired mates and sane realigned records, identical bodies
# for 1 and 8 threads, small shards, forced pool search and joined --shard
# runs; target debug lines at the known indels, interval lists.
set -u
D=${QV_DRIVER:?}
C=${QV_CALLING:?}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
. "$(dirname "$0")/e2e_lib.sh"
e2e_init realigncall "$D"
RUN_TIMEOUT=300
cd "$WORK" || exit 1
A=(-r "$C/ref.fa" -i "$C/s1.bam")
K=(--algo Realigner -k "$C/known.vcf.gz")

run t8 "${A[@]}" -t 8 "${K[@]}" r8.bam
[ $RC -eq 0 ] || fail "t8 rc=$RC: $(tail -3 t8.err)"
samtools quickcheck r8.bam && [ -s r8.bam.bai ] || fail "output or index"
[ "$(samtools idxstats r8.bam | md5sum)" = "$(samtools idxstats "$C/s1.bam" | md5sum)" ] || fail "idxstats differ"
$PY "$HERE/realign_check.py" "$C/s1.bam" r8.bam || fail "record checks"

body() { samtools view "$1" | md5sum; }
B=$(body r8.bam)
run t1 "${A[@]}" -t 1 "${K[@]}" r1.bam
[ $RC -eq 0 ] && [ "$(body r1.bam)" = "$B" ] || fail "-t 1 differs from -t 8"
run tp "${A[@]}" -t 8 --traverse_param 50000 "${K[@]}" rp.bam
[ $RC -eq 0 ] && [ "$(body rp.bam)" = "$B" ] || fail "--traverse_param 50000 differs"
run cs "${A[@]}" -t 8 "${K[@]}" --chunk_size 1 rc.bam
[ $RC -eq 0 ] && [ "$(body rc.bam)" = "$B" ] || fail "--chunk_size 1 differs"
run s1 "${A[@]}" -t 4 --shard chr1:1-100000 "${K[@]}" p1.bam
run s2 "${A[@]}" -t 4 --shard chr1:100001-225000,chr2,NO_COOR "${K[@]}" p2.bam
samtools cat -o pj.bam p1.bam p2.bam && [ "$(body pj.bam)" = "$B" ] || fail "joined --shard runs differ"

# Target lines: one locus line at every known indel of the run.
dbglevel=8 run dbg "${A[@]}" -t 1 "${K[@]}" d.bam
grep -q '^Event: start=' dbg.err || fail "no Event lines"
for p in $(bcftools view -H "$C/known.vcf.gz" | awk '{ print $1 ":" $2 "-" }'); do
  grep -q "^locus:$p" dbg.err || fail "no locus line at $p"
done
printf 'chr1\t0\t100000\n' > iv.bed
dbglevel=8 run dbgiv "${A[@]}" -t 3 "${K[@]}" --interval_list iv.bed di.bam
[ $RC -eq 0 ] || fail "interval_list rc=$RC"
grep '^locus:' dbgiv.err | awk -F'[:-]' '$2 != "chr1" || $3 > 100000' | grep -q . && fail "locus line outside the interval list"
grep -q '^locus:chr1:' dbgiv.err || fail "no locus line inside the interval list"

# Realignment: reads show the planted indels more often, and other indels
# near them less often, than in the input.
$PY "$QV_SRC/bench/realign_indels.py" "$C/ref.fa" "$C/truth_s1.vcf.gz" "$C/callable_s1.bed" "$C/s1.bam" r8.bam > ind.txt ||
  fail "indel census"
read -r _ _ in_show in_other < <(sed -n 1p ind.txt | tr '\t=' '  ' | awk '{ print $1, $3, $5, $7 }')
read -r _ _ out_show out_other < <(sed -n 2p ind.txt | tr '\t=' '  ' | awk '{ print $1, $3, $5, $7 }')
[ "$out_show" -gt "$in_show" ] && [ "$out_other" -lt "$in_other" ] || fail "indel census: $(cat ind.txt)"
grep -q 'OC:Z:' <(samtools view r8.bam) || fail "no read realigned"
# NM of realigned records equals what samtools calmd computes.
samtools calmd -b r8.bam "$C/ref.fa" > calmd.bam 2>/dev/null || fail "samtools calmd"
$PY - r8.bam calmd.bam <<'PYEOF' || fail "NM differs from samtools calmd"
import sys
import pysam
ours = {(r.query_name, r.flag): r.get_tag("NM") for r in pysam.AlignmentFile(sys.argv[1])
        if r.has_tag("OC") and r.has_tag("NM")}
bad = [(r.query_name, r.flag) for r in pysam.AlignmentFile(sys.argv[2])
       if (r.query_name, r.flag) in ours and ours[(r.query_name, r.flag)] != r.get_tag("NM")]
print("NM checked on %d realigned records, %d differ" % (len(ours), len(bad)))
sys.exit(1 if bad or not ours else 0)
PYEOF

# Debug texts of the cleaning.
dbglevel=6 run dbgc "${A[@]}" -t 1 "${K[@]}" dc.bam
grep -qE '^chr1:[0-9]+(-[0-9]+)?$' dbgc.err || fail "no cleaned-target line"
grep -qE '^realign improve:-?[0-9]+\*0\.001$' dbgc.err || fail "no improvement line"
grep -qE '^nOrgMismatch=[0-9]+ nCleanedMismatch=[0-9]+ reduce\?[tf]$' dbgc.err || fail "no mismatch-column line"
grep -qE '^ns=[0-9-]+ mismatchScore=[0-9]+ alignedScore=[0-9]+ realignedMappingQual=[0-9]+	' dbgc.err ||
  fail "no aligned-read dump"

# Platforms: two read groups by read-name parity; only ILLUMINA reads move.
$PY - "$C/s1.bam" plat.bam <<'PYEOF'
import sys
import pysam
inp, out = sys.argv[1], sys.argv[2]
with pysam.AlignmentFile(inp) as f:
    h = f.header.to_dict()
    h["RG"] = [{"ID": "ill", "SM": "s1", "PL": "ILLUMINA"}, {"ID": "ion", "SM": "s1", "PL": "IONTORRENT"}]
    with pysam.AlignmentFile(out, "wb", header=h) as o:
        for r in f.fetch(until_eof=True):
            r.set_tag("RG", "ill" if sum(r.query_name.encode()) % 2 == 0 else "ion")
            o.write(r)
pysam.index(out)
PYEOF
run plat "${A[0]}" "${A[1]}" -i plat.bam -t 8 "${K[@]}" po.bam
[ $RC -eq 0 ] || fail "platforms rc=$RC"
samtools view po.bam | grep 'OC:Z:' | grep -q . || fail "platforms: nothing realigned"
samtools view po.bam | grep 'OC:Z:' | grep -v 'RG:Z:ill' | grep -q . && fail "platforms: a non-ILLUMINA read moved"
samtools view -H plat.bam | sed 's/PL:ILLUMINA/PL:LS454/; s/PL:IONTORRENT/PL:LS454/' > ls.sam
samtools reheader ls.sam plat.bam > ls.bam && samtools index ls.bam
run ls "${A[0]}" "${A[1]}" -i ls.bam -t 8 "${K[@]}" lo.bam
[ $RC -eq 0 ] && $PY "$HERE/realign_check.py" ls.bam lo.bam --no-move || fail "LS454 reads moved"
finish
