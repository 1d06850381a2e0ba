# Planted steps of +-0.5 and +-1.0 on 3 contigs with noise SD 0.2, written
# as the plain signal of driver_test's TestCnvSegment (PREFIX.txt), a cnvkit
# .cnr of the same targets (PREFIX.cnr) and the events (PREFIX.events):
#   planted_signal.py PREFIX [TARGETS [SEED [EVENTS]]]
# Without EVENTS, events of 10-300 targets follow one another with gaps of
# 40-200; with it the contigs share that many, one per slot.
import random, sys
n_targets = int(sys.argv[2]) if len(sys.argv) > 2 else 1500
r = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 17)
total_events = int(sys.argv[4]) if len(sys.argv) > 4 else 0
prefix = sys.argv[1]
sizes = [n_targets * 2 // 5, n_targets // 3]
sizes.append(n_targets - sum(sizes))
events = []
rows = []
for c, size in enumerate(sizes):
    levels = [0.0] * size
    spans = []
    per_contig = total_events // 3 + (c < total_events % 3)
    if total_events:
        slot = size // per_contig
        for k in range(per_contig):
            width = r.randint(10, min(300, slot // 2))
            start = k * slot + r.randint(20, slot - width - 20)
            spans.append((start, width))
    else:
        pos = 20
        while True:
            width = r.randint(10, 300)
            gap = r.randint(40, 200)
            if pos + width + 20 > size: break
            spans.append((pos, width))
            pos += width + gap
    for pos, width in spans:
        lvl = r.choice([0.5, -0.5, 1.0, -1.0])
        for i in range(pos, pos + width): levels[i] = lvl
        events.append((c, pos, pos + width, lvl))
    for i in range(size):
        rows.append(("chr%d" % (c + 1), 1000 + 300 * i, 1000 + 300 * i + 200, levels[i] + r.gauss(0, 0.2)))
with open(prefix + ".txt", "w") as f:
    for row in rows: f.write("%s\t%d\t%d\t%.6f\n" % row)
with open(prefix + ".cnr", "w") as f:
    f.write("chromosome\tstart\tend\tgene\tlog2\tdepth\tweight\n")
    for row in rows: f.write("%s\t%d\t%d\t-\t%.6f\t100\t1\n" % row)
with open(prefix + ".events", "w") as f:
    for e in events: f.write("chr%d\t%d\t%d\t%g\n" % (e[0] + 1, e[1], e[2], e[3]))
