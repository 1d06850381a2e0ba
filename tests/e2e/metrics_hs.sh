#!/usr/bin/env bash
# HsMetricAlgo on the hybrid-selection set: the file's layout and
# territories, the line against the peer tool, per-base target depths
# against samtools depth, the exclusion fractions adding up, identical files
# for 1 and 8 threads.
set -u
D=${QV_DRIVER:?}
DATA=${QV_TESTDATA:?}
H=$DATA/hs
REF=$DATA/ref.fa
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_init metrics_hs "$D"
cd "$WORK" || exit 1
PY=/usr/bin/python3
LISTS=(--targets_list "$H/t.interval_list" --baits_list "$H/b.interval_list")

debugDump=1 run hs8 -t 8 -r "$REF" -i "$H/hs.bam" --algo HsMetricAlgo "${LISTS[@]}" hs.txt
[ "$RC" -eq 0 ] || fail "hs run: status $RC: $(tail -2 hs8.err)"
run hs1 -t 1 -r "$REF" -i "$H/hs.bam" --algo HsMetricAlgo "${LISTS[@]}" hs1.txt
cmp -s hs.txt hs1.txt || fail "-t 1 and -t 8 differ"

# Lists in any order give the sorted lists' numbers. The bait set is named
# after its file: the same name in a folder of its own.
if full_form; then
mkdir rev
for l in t b; do
  { grep '^@' "$H/$l.interval_list"; grep -v '^@' "$H/$l.interval_list" | tac; } >rev/$l.interval_list
done
run rev -t 8 -r "$REF" -i "$H/hs.bam" --algo HsMetricAlgo --targets_list rev/t.interval_list \
  --baits_list rev/b.interval_list rev.txt
[ "$RC" -eq 0 ] || fail "reversed lists: status $RC: $(tail -2 rev.err)"
cmp -s hs.txt rev.txt || fail "reversed lists: $(diff hs.txt rev.txt | head -4)"
fi

# Layout, territories of the merged lists, genome size, the exclusions.
$PY - hs.txt "$H/t.bed" "$H/b.bed" "$H/t.interval_list" <<'EOF' || fail "layout"
import sys
lines = open(sys.argv[1]).read().split("\n")
bad = []
head = lines[0].split("\t")
if len(head) != 51 or head[-1] != "" or head[0] != "BAIT_SET" or head[49] != "GC_DROPOUT":
    bad.append("table 1 header")
row = dict(zip(head, lines[1].split("\t")))
if len(lines[1].split("\t")) != 51 or lines[1][-1] != "\t" or lines[2] != "":
    bad.append("table 1 line")
if lines[3] != "coverage\tcount\tbaseq_count" or [l.split("\t")[0] for l in lines[4:205]] != [str(i) for i in range(201)] \
        or lines[205:] != ["", ""]:
    bad.append("table 2")
def merged(path):
    iv = {}
    for l in open(path):
        c, b, e = l.split()[:3]
        iv.setdefault(c, []).append((int(b), int(e)))
    n = 0
    for c, v in iv.items():
        v.sort()
        cb, ce = v[0]
        for b, e in v[1:]:
            if b <= ce:
                ce = max(ce, e)
            else:
                n += ce - cb
                cb, ce = b, e
        n += ce - cb
    return n
if int(row["TARGET_TERRITORY"]) != merged(sys.argv[2]) or int(row["BAIT_TERRITORY"]) != merged(sys.argv[3]):
    bad.append("territories")
genome = sum(int(f[3:]) for l in open(sys.argv[4]) if l.startswith("@SQ") for f in l.split("\t") if f.startswith("LN:"))
if int(row["GENOME_SIZE"]) != genome or row["BAIT_SET"] != "b":
    bad.append("genome size or bait set")
exc = sum(float(row[c]) for c in ("PCT_EXC_DUPE", "PCT_EXC_MAPQ", "PCT_EXC_BASEQ", "PCT_EXC_OVERLAP", "PCT_EXC_OFF_TARGET"))
total = exc + int(row["ON_TARGET_BASES"]) / int(row["PF_BASES_ALIGNED"])
if abs(total - 1) > 0.002:
    bad.append(f"exclusions and on-target add up to {total}")
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF

# Per-base depths without mate clipping against samtools depth over the
# merged targets.
$PY - "$H/t.bed" merged.bed <<'EOF'
import sys
iv = {}
for l in open(sys.argv[1]):
    c, b, e = l.split()[:3]
    iv.setdefault(c, []).append([int(b), int(e)])
with open(sys.argv[2], "w") as f:
    for c in sorted(iv):
        v = sorted(iv[c])
        cur = v[0]
        for b, e in v[1:]:
            if b <= cur[1]:
                cur[1] = max(cur[1], e)
            else:
                f.write(f"{c}\t{cur[0]}\t{cur[1]}\n")
                cur = [b, e]
        f.write(f"{c}\t{cur[0]}\t{cur[1]}\n")
EOF
debugDump=1 run noclip -t 4 -r "$REF" -i "$H/hs.bam" --algo HsMetricAlgo "${LISTS[@]}" --clip_overlapping_reads FALSE noclip.txt
[ "$RC" -eq 0 ] || fail "no-clip run: status $RC"
samtools depth -a -b merged.bed -q 20 -Q 20 "$H/hs.bam" >depth.txt
$PY - noclip.txt noclip.err depth.txt merged.bed <<'EOF' || fail "depths against samtools depth"
import sys
lines = open(sys.argv[1]).read().split("\n")
row = dict(zip(lines[0].split("\t"), lines[1].split("\t")))
depth = {}
for l in open(sys.argv[3]):
    c, p, d = l.split()
    depth[(c, int(p))] = int(d)
bad = []
total = sum(depth.values())
if int(row["ON_TARGET_BASES"]) != total:
    bad.append(f"ON_TARGET_BASES {row['ON_TARGET_BASES']}, samtools depth {total}")
if float(row["PCT_EXC_OVERLAP"]) != 0:
    bad.append("PCT_EXC_OVERLAP without clipping")
dumped = set()
for l in open(sys.argv[2]):
    if not l.startswith("chr"):
        continue
    head, values = l.rstrip("\n").rsplit(":", 1)
    loc, s = head.rsplit(":", 1)
    c, span = loc.split(":")
    b, e = map(int, span.split("-"))
    d = [int(x) for x in values.split(", ")]
    dumped.add((c, b - 1, e))
    want = [depth.get((c, p), 0) for p in range(b, e + 1)]
    if d != want or int(s) != sum(want):
        bad.append(f"{loc}: depths differ")
for l in open(sys.argv[4]):
    c, b, e = l.split()
    covered = any(depth.get((c, p), 0) for p in range(int(b) + 1, int(e) + 1))
    if covered != ((c, int(b), int(e)) in dumped):
        bad.append(f"{c}:{b}-{e}: dumped {not covered}")
print("\n".join(bad[:10]))
sys.exit(1 if bad else 0)
EOF

# Against the peer (default settings on both sides).
command -v PicardCommandLine >/dev/null || fail "PicardCommandLine missing (scripts/install-deps.sh)"
PicardCommandLine CollectHsMetrics -R "$REF" -I "$H/hs.bam" -O p_hs.txt -BAIT_INTERVALS "$H/b.interval_list" \
  -TARGET_INTERVALS "$H/t.interval_list" >peer.log 2>&1 || fail "peer run: $(tail -3 peer.log)"
$PY "$HERE/metrics_hs_compare.py" hs.txt p_hs.txt hs8.err merged.bed >compare.log 2>&1 ||
  fail "against the peer: $(cat compare.log)"

finish
