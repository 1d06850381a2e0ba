"""One pass: every algorithm that reads the reads gives, in a pass shared
with other algorithms, the outputs it gives alone.

The walker fills one read cache for the widest span any of its engines asks
for (a caller's margins around each interval, a duplicate marker's look
behind); an engine must still see only the reads its own span would have
loaded. For each data set of the table, in two modes:
  genome  the contigs whole (the tumor-normal set: one whole contig, where
          Dedup's span is the widest)
  list    a target list of small intervals, some of them closer to each
          other than a caller's margin
every row runs alone at -t 1, then all rows of the set and mode run in one
pass at -t 1 and at -t 8. Each pass holds Zizudavovu, Genotyper and the
algorithm whose read span is widest (Realigner's 3,500 bases each side over
the genome; over a list, where Realigner refuses to run, Dedup's 1,200
behind), so every row shares a pass with each of them. Every output of a
row in a pass must equal its output alone: all records, all columns, the
headers without the lines that carry a command line (they name the pass's
other algorithms). The table and NO_READS together name every algorithm the
driver registers, so a new one that reads the reads needs a row.

Usage: one_pass.py DRIVER WORKDIR [--only NAME,...] [--sets SET,...]
Environment: QV_TESTDATA (the generated data sets), QV_SRC, QV_DRIVER_TEST
(the test driver: the algorithm listing).
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shard_identity as si  # noqa: E402  (the output readers and the runner)

T = os.environ.get("QV_TESTDATA", "")

# ---------------------------------------------------------------- data sets
# dir, ref: the set; inputs: the driver's input options per mode ({d}: the
# set's directory); genome: the --interval of the genome mode (None: the
# contigs whole); list: the --interval of the list mode ({w}: the work
# directory), made by make_list unless the set has its own; setup: driver
# runs that make the inputs of some rows, before any row runs.
GERM = T + "/realistic/germline30-quick"
SETS = {
    # Duplicates marked, repeats, GC variation, low-coverage stretches.
    "germ": dict(dir=GERM, ref="ref.fa", inputs={"genome": ["-i", "{d}reads.marked.bam"],
                                                 "list": ["-i", "{d}reads.marked.bam"]},
                 genome=None, list="{w}germ.list.bed",
                 setup=[["-i", "{d}reads.marked.bam", "--algo", "LocusCollector", "--fun", "score_info",
                         "{w}germ.score.txt.gz"]]),
    # A tumor and a normal whose read names recur in each other.
    "tn": dict(dir=T + "/realistic/tn-quick", ref="ref.fa", inputs={"genome": ["-i", "{d}tn.marked.bam"],
                                                                    "list": ["-i", "{d}tn.marked.bam"]},
               genome="chr3", list="{w}tn.list.bed",
               setup=[["-i", "{d}tn.marked.bam", "--algo", "LocusCollector", "--fun", "score_info",
                       "{w}tn.score.txt.gz"]]),
    # A contaminated mixture with its population sites.
    "ctm": dict(dir=T + "/somatic/ctm", ref="ref.fa", inputs={"genome": ["-i", "{d}mix5.bam"],
                                                              "list": ["-i", "{d}mix5.bam"]},
                genome=None, list="{w}ctm.list.bed",
                setup=[["-i", "{d}mix5.bam", "--algo", "LocusCollector", "--fun", "score_info",
                        "{w}ctm.score.txt.gz"]]),
    # Capture data: a normal alone over the genome, the normal and the case
    # over capture targets (the copy-number callers' own kind of list).
    "cnv": dict(dir=T + "/cnv", ref="../ref.fa", inputs={"genome": ["-i", "{d}N.bam"],
                                                         "list": ["-i", "{d}N.bam", "-i", "{d}T.bam"]},
                genome=None, list="{w}cnv.list.bed",
                setup=[["-i", "{d}N.bam", "--algo", "LocusCollector", "--fun", "score_info", "{w}cnv.score.txt.gz"],
                       ["-i", "{d}N.bam", "-i", "{d}T.bam", "--algo", "LocusCollector", "--fun", "score_info",
                        "{w}cnvtn.score.txt.gz"],
                       [x for k in range(1, 11) for x in ("-i", "{d}N%02d.bam" % k)] +
                       ["--algo", "CNV", "--target", "{d}targets.bed", "--create_pon", "{w}cnv.pon.h5"],
                       ["-i", "{d}T.bam", "--algo", "CNV", "--target", "{d}targets.bed", "--pon", "{w}cnv.pon.h5",
                        "{w}cnv.T.seg"]]),
}

# ---------------------------------------------------------------- the table
# name: the algorithm; set: its data set; args: its arguments ({o}: the
# run's output prefix, {d}, {w} as above, {src}: the source tree); outputs:
# (file, kind, least) as in shard_identity.py, least the fewest records of
# the genome mode, or a pair (genome, list); otherwise the list mode's is 1;
# modes: where it runs.
BOTH = ("genome", "list")


def R(name, set_, args, outputs, modes=BOTH):
    return dict(name=name, set=set_, args=args, outputs=outputs, modes=modes)


def COMPANIONS(set_, score, modes=BOTH, prefix=None, gvcf=False):
    """Zizudavovu (its GVCF with gvcf), Genotyper and the widest spans
    (Dedup, and Realigner where the genome mode takes the contigs whole) on a
    set; prefix: their files' (the set's name)."""
    p = (prefix or set_) + "."
    hc = (["--emit_mode", "gvcf"] if gvcf else []) + ["{o}" + p + "hc.vcf.gz"]
    rows = [R("Zizudavovu", set_, hc, [(p + "hc.vcf.gz", "vcf", 1000 if gvcf else 10)], modes),
            R("Genotyper", set_, ["--var_type", "both", "{o}" + p + "gt.vcf.gz"], [(p + "gt.vcf.gz", "vcf", 10)],
              modes),
            R("Dedup", set_, ["--score_info", score, "--metrics", "{o}" + p + "dedup.txt", "{o}" + p + "dedup.bam"],
              [(p + "dedup.bam", "bam", 1000), (p + "dedup.txt", "text", 1)], modes)]
    if "genome" in modes and SETS[set_]["genome"] is None:
        rows.append(R("Realigner", set_, ["{o}" + p + "realigned.bam"], [(p + "realigned.bam", "bam", 1000)],
                      ("genome",)))
    return rows


TN = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
TABLE = [
    # Read metrics.
    R("AlignmentStat", "germ", ["{o}aln.txt"], [("aln.txt", "text", 2)]),
    R("InsertSizeMetricAlgo", "germ", ["{o}is.txt"], [("is.txt", "text", 100)]),
    R("MeanQualityByCycle", "germ", ["{o}mq.txt"], [("mq.txt", "text", 150)]),
    R("QualDistribution", "germ", ["{o}qd.txt"], [("qd.txt", "text", 16)]),
    R("GCBias", "germ", ["--summary", "{o}gcs.txt", "{o}gc.txt"], [("gc.txt", "text", 31), ("gcs.txt", "text", 1)]),
    R("HsMetricAlgo", "germ", ["--targets_list", "{w}germ.{m}.interval_list", "{o}hs.txt"], [("hs.txt", "text", 2)]),
    R("CoverageMetrics", "germ", ["{o}cov.txt"], [("cov.txt", "text", 1000)]),
    # Reads written and scored.
    R("ReadWriter", "germ", ["{o}rw.bam"], [("rw.bam", "bam", 1000)]),
    R("RNASplitReadsAtJunction", "germ", ["{o}split.bam"], [("split.bam", "bam", 1000)]),
    R("QualCal", "germ", ["-k", "{d}truth.vcf.gz", "{o}recal.txt"], [("recal.txt", "text", 1000)]),
    R("LocusCollector", "germ", ["--fun", "score_info", "{o}score.txt.gz"], [("score.txt.gz", "text", 10)],
      ("genome",)),
    R("Python", "germ", ["{src}/tests/data/python/coverage.py", "Algo", "{o}depth.txt"], [("depth.txt", "text", 1000)]),
    # Callers besides the companions.
    R("Velkaris", "germ", ["{o}vk.vcf.gz"], [("vk.vcf.gz", "vcf", 10)]),
    *COMPANIONS("germ", "{w}germ.score.txt.gz", gvcf=True),
    # Tumor-normal callers, the structural one alone and within the combined one.
    R("DAzideduvedu", "tn", TN + ["--area_info", "{o}area.txt", "{o}som.vcf.gz"],
      [("som.vcf.gz", "vcf", 5), ("area.txt", "text", 5)]),
    R("RAvov", "tn", TN + ["--call_stats_out", "{o}cs.txt", "{o}rv.vcf.gz"],
      [("rv.vcf.gz", "vcf", 10), ("cs.txt", "text", 10)]),
    R("Pelwick", "tn", TN + ["{o}pw.vcf.gz"], [("pw.vcf.gz", "vcf", 5)]),
    R("TNsv", "tn", TN + ["--data_tmp_output", "{o}td.vcf.gz", "--mate_tmp_output", "{o}tm.vcf.gz", "{o}tnsv"],
      [("td.vcf.gz", "vcf", (1, 0)), ("tm.vcf.gz", "vcf", 10)]),
    *COMPANIONS("tn", "{w}tn.score.txt.gz"),
    # Contamination, copy number.
    R("ContaminationAssessment", "ctm", ["--pop_vcf", "{d}pop.vcf.gz", "--genotype_vcf", "{d}geno.vcf.gz",
                                         "{o}contam.txt"], [("contam.txt", "text", 1)]),
    *COMPANIONS("ctm", "{w}ctm.score.txt.gz"),
    R("CNV", "cnv", ["--target", "{d}targets.bed", "--create_coverage", "{o}cnvcov.tsv"],
      [("cnvcov.tsv", "text", 600)], ("genome",)),
    R("TNcnv", "cnv", ["--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", "{w}cnv.T.seg.tn.tsv",
                       "--cnv", "{w}cnv.T.seg", "{o}tncnv"],
      [("tncnv_normal.het", "text", 1), ("tncnv_tumor.het", "text", 1), ("tncnv.seg", "text", 1)], ("list",)),
    *COMPANIONS("cnv", "{w}cnv.score.txt.gz", ("genome",)),
    *COMPANIONS("cnv", "{w}cnvtn.score.txt.gz", ("list",), "cnvtn"),
]


# The registered algorithms that never read the reads, and what they read
# instead: with the table they name every algorithm the driver registers.
NO_READS = {
    "ApplyVarCal": "a call set and its recalibration",
    "CollectVCMetrics": "a call set",
    "SVSolver": "breakends of a call set",
    "TNModelApply": "a call set and a model",
    "TNModelTrain": "call sets",
    "VURUzidud": "GVCFs",
    "VarCal": "a call set and resources",
    "VariantEvaluator": "call sets",
}


def must(set_, mode):
    """The algorithms every pass of the set and mode holds: the widest read
    span is Realigner's, which runs over whole contigs only, else Dedup's."""
    widest = "Realigner" if mode == "genome" and SETS[set_]["genome"] is None else "Dedup"
    return {"Zizudavovu", "Genotyper", widest}


def make_list(fai, out, interval_list=None, dict_path=None):
    """150-bp targets 2,500-3,500 bases apart, every fifth followed 60 bases
    later by a 40-bp one (inside a caller's margin), over every contig."""
    with open(out, "w") as f:
        il = open(interval_list, "w") if interval_list else None
        if il:
            with open(dict_path) as d:
                il.write(d.read())
        for c, n in si.contigs_of(fai):
            k, s = 0, 700
            while s + 400 < n:
                spans = [(s, s + 150)] + ([(s + 210, s + 250)] if k % 5 == 2 else [])
                for b, e in spans:
                    f.write("%s\t%d\t%d\n" % (c, b, e))
                    if il:
                        il.write("%s\t%d\t%d\t+\tt%d\n" % (c, b + 1, e, b))
                s += 2500 + (k * 397) % 1000
                k += 1
        if il:
            il.close()


def fill(args, o, d, w, src, mode):
    return [x.replace("{o}", o).replace("{d}", d).replace("{w}", w).replace("{src}", src).replace("{m}", mode)
            for x in args]


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    driver, work = args[0], args[1]
    si.DRIVER[0] = driver
    only = set(args[args.index("--only") + 1].split(",")) if "--only" in args else None
    sets = args[args.index("--sets") + 1].split(",") if "--sets" in args else list(SETS)
    src = os.environ.get("QV_SRC", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    runner = si.Runner(driver, work, src)
    w = work + "/"
    failures = []

    # Every registered algorithm has a row or reads no reads.
    registered = {line.split("\t")[0] for line in si.algorithm_listing() if line.strip()}
    rows = {r["name"] for r in TABLE}
    for n in sorted(registered - rows - set(NO_READS)):
        failures.append("%s is registered but has no row and is not among those that read no reads" % n)
    for n in sorted((rows | set(NO_READS)) - registered):
        failures.append("%s is in the table but not registered" % n)
    for n in failures:
        print(n)

    # HsMetricAlgo's targets: over the genome one per 20 kb, over the list
    # the list's own.
    with open(os.path.join(GERM, "ref.dict")) as f, open(w + "germ.genome.interval_list", "w") as out:
        out.write(f.read())
        for c, n in si.contigs_of(os.path.join(GERM, "ref.fa.fai")):
            for s in range(1001, n - 2000, 20000):
                out.write("%s\t%d\t%d\t+\tt%d\n" % (c, s, s + 1500, s))
    make_list(os.path.join(GERM, "ref.fa.fai"), w + "germ.list.bed", w + "germ.list.interval_list",
              os.path.join(GERM, "ref.dict"))
    for name in ("tn", "ctm"):
        ds = SETS[name]
        make_list(os.path.join(ds["dir"], ds["ref"]) + ".fai", w + name + ".list.bed")
    # The copy-number set's list: its capture targets on chr2.
    with open(os.path.join(SETS["cnv"]["dir"], "targets.bed")) as f, open(w + "cnv.list.bed", "w") as out:
        out.writelines(line for line in f if line.startswith("chr2\t"))

    for name in sets:
        ds = SETS[name]
        d = ds["dir"] + "/"
        ref = os.path.join(ds["dir"], ds["ref"])
        for a in ds["setup"]:  # in order: a later one may read an earlier one's output
            runner.run(["-t", "2", "-r", ref] + fill(a, "", d, w, src, ""), name + " set-up")
        for mode in ("genome", "list"):
            rows = [r for r in TABLE if r["set"] == name and mode in r["modes"] and (only is None or r["name"] in only)]
            if not rows:
                continue
            names = {r["name"] for r in rows}
            if only is None and not must(name, mode) <= names:
                failures.append("%s %s: the pass lacks %s" % (name, mode, ", ".join(sorted(must(name, mode) - names))))
            base = ["-r", ref] + fill(ds["inputs"][mode], "", d, w, src, mode)
            where = ds["genome"] if mode == "genome" else ds["list"]
            if where:
                base += ["--interval", fill([where], "", d, w, src, mode)[0]]
            alone = w + name + "." + mode + ".alone."
            t0 = time.time()
            c0 = os.times()
            runner.run_many([["-t", "1"] + base + ["--algo", r["name"]] + fill(r["args"], alone, d, w, src, mode)
                             for r in rows], "%s %s alone" % (name, mode))
            ways, passes = [], []
            for t in ("1", "8"):
                o = w + name + "." + mode + ".t" + t + "."
                ways.append(("pass -t " + t, o))
                cmd = ["-t", t] + base
                for r in rows:
                    cmd += ["--algo", r["name"]] + fill(r["args"], o, d, w, src, mode)
                passes.append(cmd)
            runner.run_many(passes, "%s %s pass" % (name, mode))
            c1 = os.times()
            print("  %s %s: %d rows, %.1f s (driver processes: %.1f s of processor time)"
                  % (name, mode, len(rows), time.time() - t0,
                     c1.children_user + c1.children_system - c0.children_user - c0.children_system))
            for r in rows:
                problems = []
                for path, kind, least in r["outputs"]:
                    h0, r0 = si.read_output(alone + path, kind, ref)
                    if not isinstance(least, tuple):
                        least = (least, 1)
                    problems += si.count_problems(path, r0, least[0] if mode == "genome" else least[1])
                    for label, o in ways:
                        h, got = si.read_output(o + path, kind, ref)
                        diff = si.first_diff(h0, h, "header line") or si.first_diff(r0, got, "record")
                        if diff:
                            problems.append("%s %s: %s (%d lines differ)"
                                            % (label, path, diff.replace("t1:", "alone:"), si.diff_count(r0, got)))
                status = "FAIL" if problems else "ok"
                if problems:
                    failures.append("%s (%s %s)" % (r["name"], name, mode))
                print("%-24s %-5s %-7s %s" % (r["name"], name, mode, status))
                for p in problems[:4]:
                    print("    " + p)
                if len(problems) > 4:
                    print("    ... %d more" % (len(problems) - 4))
            sys.stdout.flush()
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
