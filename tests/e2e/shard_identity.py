"""Shard identity: every algorithm that writes output gives the same files
whatever the thread count, the shard size or the --shard pieces merged.

Each algorithm of the table runs three ways, and the steps of the
shard-size sweep more:
  t1     -t 1 with shards that hold every contig whole (the default 1 Mb
         where that suffices)
  t8     -t 8 --traverse_param 50000
  tpN    -t 4 --traverse_param N, for each shard size N of the step's sweep
         (SWEEP_STEPS) that cuts a contig of the step
  shard  one run per --shard piece (borders between grid points, at least
         four per contig), the parts merged by the algorithm's own merge
         mode; BAM and CRAM parts are concatenated (no algorithm merges
         them), text parts written per piece are concatenated, sorted record
         files read together.
and the checker compares the decompressed content of every output with the
t1 run's: all records, all columns, headers without the lines that carry a
command line; indexes are compared through queries (every contig, regions
across every border, the longest records): what tabix or samtools (pysam)
and our own reader (the test driver's region dump) give must be the records
a scan of the file finds there.

Before any run, the table (and NOT_RUN, each entry with its reason) must
name exactly the algorithms `driver` registers, listed and unlisted, as the
test driver lists them; every output has a minimum record count, so ways
agreeing on an empty file do not pass.

Usage: shard_identity.py DRIVER WORKDIR [--full] [--only NAME,...]
       shard_identity.py DRIVER WORKDIR --self-test   (the checks themselves)
Environment: QV_TESTDATA (the generated data sets), QV_DRIVER_TEST (the test
driver: the algorithm listing and our own reader).
"""
import gzip
import os
import re
import subprocess
import sys
import time

import pysam

T = os.environ.get("QV_TESTDATA", "")

# ---------------------------------------------------------------- data sets
# The data sets, in one place: switch them here.
# quick: the stretch of each contig (from its first base, so that the
# contig's window grid holds) that the quick form runs on (0: none of it);
# the full form takes the contigs whole.
DATA = {
    # The realistic quick sets: repeats, GC variation, planted duplicates
    # (unmarked in the raw BAMs, marked in the others) and read names
    # recurring across the tumor and the normal.
    "germ": {"dir": T + "/realistic/germline30-quick", "ref": "ref.fa", "bam": "reads.marked.bam",
             "quick": {"chr1": 40000, "chr2": 20000, "chr3": 12000}},
    "raw": {"dir": T + "/realistic/germline30-quick", "ref": "ref.fa", "bam": "reads.raw.bam",
            "quick": {"chr1": 40000, "chr2": 20000, "chr3": 12000}},
    # The same individual at 15x, a longer stretch.
    "germ15": {"dir": T + "/realistic/germline15-quick", "ref": "ref.fa", "bam": "reads.marked.bam",
               "quick": {"chr1": 80000, "chr2": 40000, "chr3": 24000}},
    "tnraw": {"dir": T + "/realistic/tn-quick", "ref": "ref.fa", "bam": None,
              "quick": {"chr1": 40000, "chr2": 20000, "chr3": 0}},
    "tnr": {"dir": T + "/realistic/tn-quick", "ref": "ref.fa", "bam": "tn.marked.bam",
            "quick": {"chr1": 40000, "chr2": 20000, "chr3": 0}},
    # Sets with what the realistic ones lack: a somatic set with a dbSNP, a
    # mixture for contamination, copy-number panels, annotated calls.
    "tn": {"dir": T + "/somatic/tn", "ref": "ref.fa", "bam": "tn.bam",
           "quick": {"chr1": 40000, "chr2": 20000, "chrX": 20000}},
    "ctm": {"dir": T + "/somatic/ctm", "ref": "ref.fa", "bam": "mix5.bam"},
    "cnv": {"dir": T + "/cnv", "ref": "../ref.fa", "bam": "N.bam"},
    "varcal": {"dir": T + "/varcal", "ref": "../ref.fa", "bam": None},
    "calls3": {"dir": T, "ref": "ref.fa", "bam": None, "vcf": "calls3.vcf.gz"},
    # The base reference (SVSolver's planted joins) and the SV genome (its
    # events near the start of each contig).
    "base": {"dir": T, "ref": "ref.fa", "bam": None},
    "sv": {"dir": T + "/sv-quick", "ref": "ref.fa", "bam": None,
           "quick": {"chr1": 406000, "chr2": 100000, "chrUn_gl3": 100000}},
}

# Algorithms whose differences are reported, not failed (a name goes here
# only while its borders are being mended).
EXPECTED_FAIL = set()

# ---------------------------------------------------------------- the table
# name: the algorithm (a key of the report)
# data: the data set; step: algorithms of one step share a driver run
# args: the algorithm's arguments; {o} is the way's output prefix, {d} the
#       data set's directory, {a} the t1 way's output prefix (inputs made by
#       an earlier step come from the t1 way, so each step is compared alone)
# outputs: (path, kind, least); kinds: vcf, bam, cram, text, h5, model;
#       least: the fewest records the t1 output may hold (about half of what
#       it holds today), so that ways agreeing on an empty or cut-short file
#       fail
# merge: per output, how shard parts become one file: ("algo", [merge args])
#       runs `driver --algo NAME <merge args> OUT PARTS...`; "bamcat" and
#       "concat" join the parts in order; "sorted" reads sorted record files
#       together (their readers take the parts as they are); None: the algorithm has no
#       sharded mode (the shard way does not apply to the whole step).
# reads: whether the run takes the data set's BAM


# whole: the algorithm takes no --interval; its step runs on whole contigs
# in the quick form too.


# inputs: driver options before the algorithms in place of the data set's
#       BAM ({d}, {a} as in args)


# header_order: False when the merged parts may order the header lines
#       otherwise (the lines themselves must be the same)


# intervals: the step's --interval argument ({w} as in args) in place of the
#       quick form's stretches: a target list over those stretches.


def E(name, data, step, args, outputs, merge=None, reads=True, whole=False, inputs=None, header_order=True,
      intervals=None):
    return dict(name=name, data=data, step=step, args=args, outputs=outputs, merge=merge, reads=reads,
                whole=whole, inputs=inputs, header_order=header_order, intervals=intervals)


# The tumor-normal callers' minimum record counts on the two sets.
TN_LEAST = {"som.vcf.gz": 12, "area.txt": 35, "rv.vcf.gz": 34, "cs.txt": 35, "s.wig": 39945, "p.wig": 39945,
            "t.wig": 39945, "n.wig": 39945, "pw.vcf.gz": 13}
TNR_LEAST = {"som.vcf.gz": 6, "area.txt": 93, "rv.vcf.gz": 25, "cs.txt": 26, "s.wig": 29941, "p.wig": 29941,
             "t.wig": 29941, "n.wig": 29941, "pw.vcf.gz": 6}
TN_RAW = ["-i", "{d}tumor.raw.bam", "-i", "{d}normal.raw.bam"]
CNV_NORMALS = [x for k in range(1, 11) for x in ("-i", "{d}N%02d.bam" % k)]



def TN_CALLERS(data, step, least, *extra):
    """The three tumor-normal callers on one data set (TUMOR and NORMAL); the
    step names their files, so the runs on two sets keep theirs apart.
    least: the rows' minimum record counts by file."""
    samples = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"] + list(extra)
    f = {k: step + "." + k for k in ("som.vcf.gz", "area.txt", "rv.vcf.gz", "cs.txt", "s.wig", "p.wig", "t.wig",
                                     "n.wig", "pw.vcf.gz")}
    wigs = ("cs.txt", "s.wig", "p.wig", "t.wig", "n.wig")
    return [
        E("DAzideduvedu", data, step, samples + ["--area_info", "{o}" + f["area.txt"], "{o}" + f["som.vcf.gz"]],
          [(f["som.vcf.gz"], "vcf", least["som.vcf.gz"]), (f["area.txt"], "text", least["area.txt"])],
          {f["som.vcf.gz"]: ("algo", ["--algo", "DAzideduvedu", "--merge"]), f["area.txt"]: "concat"}),
        E("RAvov", data, step,
          samples + ["--call_stats_out", "{o}" + f["cs.txt"], "--stdcov_out", "{o}" + f["s.wig"], "--power_out",
                     "{o}" + f["p.wig"], "--tumor_depth_out", "{o}" + f["t.wig"], "--normal_depth_out",
                     "{o}" + f["n.wig"], "{o}" + f["rv.vcf.gz"]],
          [(f["rv.vcf.gz"], "vcf", least["rv.vcf.gz"])] + [(f[k], "text", least[k]) for k in wigs],
          {f["rv.vcf.gz"]: ("algo", ["--algo", "RAvov", "--merge"]),
           **{f[k]: ("algo", ["--algo", "RAvov", "--merge", "--merge_txt"]) for k in wigs}}),
        E("Pelwick", data, step, samples[:4] + ["--disable_detector", "sv", "{o}" + f["pw.vcf.gz"]],
          [(f["pw.vcf.gz"], "vcf", least["pw.vcf.gz"])],
          {f["pw.vcf.gz"]: ("algo", ["--algo", "Pelwick", "--merge"])}),
    ]


HC = ("algo", ["--algo", "Zizudavovu", "--merge"])
TABLE = [
    # Read processing (sharded: BAM parts concatenated). Known sites: every
    # other truth variant of the set ({w}known.vcf.gz).
    E("ReadWriter", "germ", "reads", ["{o}rw.bam"], [("rw.bam", "bam", 8065)], {"rw.bam": "bamcat"}),
    E("ReadWriter", "germ", "reads", ["{o}rw.cram"], [("rw.cram", "cram", 8065)], {"rw.cram": "bamcat"}),
    E("Realigner", "germ", "realign", ["-k", "{w}known.vcf.gz", "{o}realigned.bam"],
      [("realigned.bam", "bam", 46755)], {"realigned.bam": "bamcat"}, whole=True),
    E("RNASplitReadsAtJunction", "germ", "reads", ["{o}split.bam"], [("split.bam", "bam", 8065)],
      {"split.bam": "bamcat"}),
    E("QualCal", "germ", "reads", ["-k", "{w}known.vcf.gz", "{o}recal.txt"], [("recal.txt", "text", 2907)],
      {"recal.txt": ("algo", ["--algo", "QualCal", "--merge"])}),
    E("Python", "germ", "reads", ["{src}/tests/data/python/coverage.py", "Algo", "{o}depth.txt"],
      [("depth.txt", "text", 36000)], {"depth.txt": "concat"}),
    # Duplicates unmarked: one sample, then the tumor and the normal together
    # (read names recurring across the two).
    E("LocusCollector", "raw", "locus", ["--fun", "score_info", "{o}score.txt.gz"],
      [("score.txt.gz", "text", 18)], {"score.txt.gz": "sorted"}, whole=True),
    E("Dedup", "raw", "dedup", ["--score_info", "{a}score.txt.gz", "--metrics", "{o}dedup.txt", "{o}dedup.bam"],
      [("dedup.bam", "bam", 8065), ("dedup.txt", "text", 52)],
      {"dedup.bam": "bamcat", "dedup.txt": ("algo", ["--algo", "Dedup", "--merge"])}),
    E("LocusCollector", "tnraw", "tnlocus", ["--fun", "score_info", "{o}tnscore.txt.gz"],
      [("tnscore.txt.gz", "text", 57)], {"tnscore.txt.gz": "sorted"}, whole=True, inputs=TN_RAW),
    E("Dedup", "tnraw", "tndedup",
      ["--score_info", "{a}tnscore.txt.gz", "--metrics", "{o}tndedup.txt", "{o}tndedup.bam"],
      [("tndedup.bam", "bam", 13388), ("tndedup.txt", "text", 1)],
      {"tndedup.bam": "bamcat", "tndedup.txt": ("algo", ["--algo", "Dedup", "--merge"])}, inputs=TN_RAW),
    # Variant callers (sharded: their own merge).
    E("Genotyper", "germ", "calls", ["--var_type", "both", "-d", "{w}known.vcf.gz", "{o}gt.vcf.gz"],
      [("gt.vcf.gz", "vcf", 32)], {"gt.vcf.gz": ("algo", ["--algo", "Genotyper", "--merge"])}),
    E("Zizudavovu", "germ", "calls", ["-d", "{w}known.vcf.gz", "--bam_output", "{o}hap.bam", "{o}hc.vcf.gz"],
      [("hc.vcf.gz", "vcf", 32), ("hap.bam", "bam", 1543)], {"hc.vcf.gz": HC, "hap.bam": "bamcat"}),
    # GVCF reference blocks at 30x and at 15x (the shard-size sweep's steps).
    E("Zizudavovu", "germ", "gvcf", ["--emit_mode", "gvcf", "{o}hc.g.vcf.gz"], [("hc.g.vcf.gz", "vcf", 15018)],
      {"hc.g.vcf.gz": HC}),
    E("Zizudavovu", "germ15", "gvcf15", ["--emit_mode", "gvcf", "{o}hc15.g.vcf.gz"],
      [("hc15.g.vcf.gz", "vcf", 28000)], {"hc15.g.vcf.gz": HC}),
    E("Velkaris", "germ", "calls", ["--var_type", "snp,indel,bnd", "{o}vk.vcf.gz"], [("vk.vcf.gz", "vcf", 32)],
      {"vk.vcf.gz": ("algo", ["--algo", "Velkaris", "--merge"])}),
    E("VURUzidud", "germ", "joint", ["-v", "{a}hc.g.vcf.gz", "{o}joint.vcf.gz"], [("joint.vcf.gz", "vcf", 32)],
      {"joint.vcf.gz": ("algo", ["--algo", "VURUzidud", "--merge"])}, reads=False),
    # A target list ({w}targets.bed: 150-bp targets every 600 bp, some with a
    # close neighbour), whose items share shards.
    E("ReadWriter", "germ", "targets", ["{o}tl.bam"], [("tl.bam", "bam", 4000)], {"tl.bam": "bamcat"},
      intervals="{w}targets.bed"),
    E("Genotyper", "germ", "targets", ["--var_type", "both", "{o}tl.gt.vcf.gz"], [("tl.gt.vcf.gz", "vcf", 8)],
      {"tl.gt.vcf.gz": ("algo", ["--algo", "Genotyper", "--merge"])}, intervals="{w}targets.bed"),
    E("Zizudavovu", "germ", "targets", ["--emit_mode", "gvcf", "{o}tl.hc.g.vcf.gz"],
      [("tl.hc.g.vcf.gz", "vcf", 3900)], {"tl.hc.g.vcf.gz": HC}, intervals="{w}targets.bed"),
    E("CoverageMetrics", "germ", "targetmetrics", ["{o}tl.cov.txt"], [("tl.cov.txt", "text", 9000)],
      intervals="{w}targets.bed"),
    E("HsMetricAlgo", "germ", "targetmetrics", ["--targets_list", "{w}list.interval_list", "{o}tl.hs.txt"],
      [("tl.hs.txt", "text", 103)], intervals="{w}targets.bed"),
    # Read metrics (no sharded mode).
    E("AlignmentStat", "germ", "metrics", ["{o}aln.txt"], [("aln.txt", "text", 2)]),
    E("MeanQualityByCycle", "germ", "metrics", ["{o}mq.txt"], [("mq.txt", "text", 152)]),
    E("QualDistribution", "germ", "metrics", ["{o}qd.txt"], [("qd.txt", "text", 16)]),
    E("InsertSizeMetricAlgo", "germ", "metrics", ["{o}is.txt"], [("is.txt", "text", 125)]),
    E("GCBias", "germ", "metrics", ["--summary", "{o}gcs.txt", "{o}gc.txt"],
      [("gc.txt", "text", 31), ("gcs.txt", "text", 1)]),
    E("CoverageMetrics", "germ", "metrics", ["{o}cov.txt"], [("cov.txt", "text", 35950)]),
    E("HsMetricAlgo", "germ", "metrics", ["--targets_list", "{w}targets.interval_list", "{o}hs.txt"],
      [("hs.txt", "text", 103)]),
    # Call-set algorithms (no sharded mode).
    E("CollectVCMetrics", "germ", "vcfmetrics", ["-v", "{a}hc.vcf.gz", "-d", "{w}known.vcf.gz", "{o}vcm"],
      [("vcm.variant_calling_summary_metrics", "text", 1), ("vcm.variant_calling_detail_metrics", "text", 1)],
      reads=False),
    E("VariantEvaluator", "germ", "vcfmetrics",
      ["--eval", "{a}hc.vcf.gz", "--comp", "{d}truth.vcf.gz", "--dbsnp", "{w}known.vcf.gz", "{o}eval.txt"],
      [("eval.txt", "text", 70)], reads=False),
    # Breakends of planted joins (and SNVs) in the form haplotype callers
    # write them ({w}bnd.vcf.gz): the joining itself is compared.
    E("SVSolver", "base", "svsolver", ["-v", "{w}bnd.vcf.gz", "{o}sv.vcf.gz"], [("sv.vcf.gz", "vcf", 81)],
      reads=False),
    # One training start: the starts run one after another at any thread
    # count (tests/algo/varcal/varcal_run.sh compares two starts, in many
    # chunks, across thread counts).
    E("VarCal", "varcal", "varcal",
      ["--vcf", "{d}snps_annot.vcf.gz", "--var_type", "SNP", "--resource", "{d}truth_train.vcf.gz",
       "--resource_param", "truth,known=false,training=true,truth=true,prior=15.0",
       "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--restarts", "1",
       "--tranches_file", "{o}vc.tranches", "{o}vc.recal.vcf.gz"],
      [("vc.recal.vcf.gz", "vcf", 13733), ("vc.tranches", "text", 3)], reads=False),
    E("ApplyVarCal", "varcal", "applyvarcal",
      ["--vcf", "{d}snps_annot.vcf.gz", "--var_type", "SNP", "--recal", "{a}vc.recal.vcf.gz",
       "--tranches_file", "{a}vc.tranches", "--sensitivity", "99", "{o}avc.vcf.gz"],
      [("avc.vcf.gz", "vcf", 15500)], reads=False),
    # Tumor-normal and copy-number algorithms.
    E("ContaminationAssessment", "ctm", "ctm",
      ["--pop_vcf", "{d}pop.vcf.gz", "--genotype_vcf", "{d}geno.vcf.gz", "{o}contam.txt"],
      [("contam.txt", "text", 1)]),
    E("CNV", "cnv", "cnv", ["--target", "{d}targets.bed", "--create_coverage", "{o}cov.tsv"],
      [("cov.tsv", "text", 651)]),
    E("CNV", "cnv", "cnvpon", ["--target", "{d}targets.bed", "--create_pon", "{o}pon.h5"], [("pon.h5", "h5", 6217)],
      inputs=CNV_NORMALS),
    E("CNV", "cnv", "cnvcase", ["--target", "{d}targets.bed", "--pon", "{a}pon.h5", "{o}T.seg"],
      [("T.seg", "text", 2), ("T.seg.tn.tsv", "text", 488)], inputs=["-i", "{d}T.bam"]),
    E("TNcnv", "cnv", "tncnv",
      ["--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", "{a}T.seg.tn.tsv", "--cnv", "{a}T.seg",
       "{o}tncnv"],
      [("tncnv_normal.het", "text", 325), ("tncnv_tumor.het", "text", 321), ("tncnv.seg", "text", 3),
       ("tncnv.af.param", "text", 2), ("tncnv.cr.param", "text", 1)],
      inputs=["-i", "{d}N.bam", "-i", "{d}T.bam", "--interval", "{d}targets.bed"]),
    # Both evidence files of the SV engine (clips and read pairs), merged as
    # the combined caller merges its sharded evidence (that merge prints the
    # header through the VCF header's own order; the engine writes its
    # fixed text). On the quick stretch of chr1 a border passes 32 bases from
    # the clips of an inversion's end (chr1:81412).
    E("TNsv", "sv", "tnsv",
      ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--data_tmp_output", "{o}td.vcf.gz",
       "--mate_tmp_output", "{o}tm.vcf.gz", "{o}tnsv"],
      [("td.vcf.gz", "vcf", 6), ("tm.vcf.gz", "vcf", 121)],
      {"td.vcf.gz": ("algo", ["--algo", "Pelwick", "--merge_sv_data"]),
       "tm.vcf.gz": ("algo", ["--algo", "Pelwick", "--merge_sv_mate"])},
      inputs=["-i", "{d}tumor.bam", "-i", "{d}normal.bam"], header_order=False),
    *TN_CALLERS("tn", "tn", TN_LEAST, "-d", "{d}dbsnp.vcf.gz"),
    *TN_CALLERS("tnr", "tnr", TNR_LEAST),

    # Model training and filtering (no sharded mode); the parameter file
    # (truth: a cut of the calls) is written by the checker per way.
    E("TNModelTrain", "calls3", "model", ["-p", "{o}params.json"],
      [("m.model", "model", 1), ("m.model.tune", "text", 445)], reads=False),
    E("TNModelApply", "calls3", "modelapply", ["-m", "{a}m.model", "-v", "{d}calls3.vcf.gz", "{o}ml.vcf.gz"],
      [("ml.vcf.gz", "vcf", 1374)], reads=False),
]

# Algorithms of the registry that are not in the table, and why.
NOT_RUN = {}

# Steps in order (later steps read the t1 outputs of earlier ones).
STEPS = ["reads", "realign", "locus", "dedup", "tnlocus", "tndedup", "calls", "gvcf", "gvcf15", "targets", "joint",
         "metrics", "targetmetrics", "vcfmetrics",
         "svsolver", "varcal", "applyvarcal", "ctm", "cnv", "cnvpon", "cnvcase", "tncnv", "model", "modelapply", "tnsv",
         "tn", "tnr"]

# The shard-size sweep (--traverse_param at -t 4), against the t1 run, whose
# shards hold every contig whole: every size below on
# the GVCF steps and on the steps whose writers work on stretches trailing
# the windows (the score-info file's ordinals and the SV evidence regions
# follow an unsharded run's windows); two odd sizes on the other steps with
# a sharded mode.
SWEEP = [1000, 1009, 2003, 3000, 4999, 7000, 7919, 13001, 100003, 1000000]
SWEEP_SHORT = [1009, 7919]
SWEEP_STEPS = {"gvcf": SWEEP, "gvcf15": SWEEP, "locus": SWEEP, "tnlocus": SWEEP, "tnsv": SWEEP,
               "reads": SWEEP_SHORT, "realign": SWEEP_SHORT, "dedup": SWEEP_SHORT, "tndedup": SWEEP_SHORT,
               "calls": SWEEP_SHORT, "targets": SWEEP_SHORT, "joint": SWEEP_SHORT, "tn": SWEEP_SHORT,
               "tnr": SWEEP_SHORT}


def contigs_of(fai):
    out = []
    with open(fai) as f:
        for line in f:
            c = line.split("\t")
            out.append((c[0], int(c[1])))
    return out


def borders_of(length, n):
    """n borders (1-based ends of pieces) spread over the contig, none on a
    multiple of 1000."""
    out = []
    for k in range(1, n + 1):
        b = length * k // (n + 1)
        b = b - b % 1000 + 333 + (k * 111) % 500
        if 0 < b < length and (not out or b > out[-1]):
            out.append(b)
    return out


def pieces_of(contigs, n):
    pieces = []
    for name, length in contigs:
        start = 1
        for b in borders_of(length, n) + [length]:
            pieces.append((name, start, b))
            start = b + 1
    return pieces


# ---------------------------------------------------------------- running
class Runner:
    def __init__(self, driver, work, src):
        self.driver = driver
        self.work = work
        self.src = src
        self.seconds = {}

    def run(self, args, label):
        self.run_many([args], label)

    def run_many(self, commands, label):
        """Runs the driver commands, JOBS at a time; fails on the first
        that fails."""
        jobs = int(os.environ.get("QV_IDENTITY_JOBS", "2"))
        todo = list(commands)
        running = []
        while todo or running:
            while todo and len(running) < jobs:
                args = todo.pop(0)
                err = open(os.path.join(self.work, "run%d.err" % len(todo)), "w+")
                p = subprocess.Popen([self.driver] + args, stdout=subprocess.DEVNULL, stderr=err)
                running.append((p, args, err))
            p, args, err = running.pop(0)
            p.wait()
            err.seek(0)
            text = err.read()
            err.close()
            os.unlink(err.name)
            if p.returncode != 0:
                for q, _, e in running:
                    q.wait()
                    e.close()
                    os.unlink(e.name)
                raise RuntimeError("%s: driver %s failed (%d):\n%s" % (label, " ".join(args), p.returncode,
                                                                      text[-2000:]))


def fill(args, o, d, a, w, src):
    return [x.replace("{o}", o).replace("{d}", d).replace("{a}", a).replace("{w}", w).replace("{src}", src)
            for x in args]


def step_command(entries, o, a, w, src):
    cmd = []
    for e in entries:
        ds = DATA[e["data"]]
        cmd += ["--algo", e["name"]] + fill(e["args"], o, ds["dir"] + "/", a, w, src)
    return cmd


def base_args(entries, a, w, src):
    ds = DATA[entries[0]["data"]]
    args = ["-r", os.path.join(ds["dir"], ds["ref"])]
    if entries[0]["inputs"]:
        args += fill(entries[0]["inputs"], "", ds["dir"] + "/", a, w, src)
    elif entries[0]["reads"] and ds["bam"]:
        args += ["-i", os.path.join(ds["dir"], ds["bam"])]
    return args


# ---------------------------------------------------------------- reading
CMDLINE = re.compile(r"^##(\w*[Cc]ommand[Ll]ine|[A-Za-z]*_?[Cc]ommand)[=.]|^#.*\b(driver|--algo)\b")


def open_text(path):
    with open(path, "rb") as f:
        magic = f.read(2)
    if magic == b"\x1f\x8b":
        return gzip.open(path, "rt")
    return open(path)


def text_lines(path):
    with open_text(path) as f:
        return [line.rstrip("\n") for line in f if not CMDLINE.search(line)]


def vcf_parts(path):
    header, records = [], []
    with open_text(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                if not CMDLINE.search(line):
                    header.append(line)
            else:
                records.append(line)
    return header, records


def h5_lines(path):
    """The HDF5 file's groups, attributes and data as h5dump prints them,
    without the file name."""
    out = subprocess.run(["h5dump", path], stdout=subprocess.PIPE, text=True, check=True).stdout
    return [line for line in out.splitlines() if not line.startswith("HDF5 \"")]


def model_lines(path):
    """A model file as the test driver's dump shows it (the file itself is
    sealed afresh on every write)."""
    out = subprocess.run([driver_test(), "--algo", "TestModelDump", "--model", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=True).stdout
    return out.splitlines()


DRIVER = [""]


def bam_parts(path, ref=None):
    with pysam.AlignmentFile(path, check_sq=False, reference_filename=ref) as f:
        header = [line for line in str(f.header).splitlines() if not line.startswith("@PG")]
        records = [r.to_string() for r in f.fetch(until_eof=True)]
    return header, records


def first_diff(a, b, what):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "%s %d differs:\n    t1:  %s\n    got: %s" % (what, i + 1, x[:300], y[:300])
    if len(a) != len(b):
        extra = a[len(b)] if len(a) > len(b) else b[len(a)]
        return "%s count %d vs %d (first extra: %s)" % (what, len(a), len(b), extra[:300])
    return None


def diff_count(a, b):
    sa, sb = set(a), set(b)
    return len(sa - sb) + len(sb - sa)


# ---------------------------------------------------------------- indexes
def vcf_span(line):
    c = line.split("\t", 8)
    pos = int(c[1])
    end = pos + len(c[3]) - 1
    m = re.search(r"(?:^|;)END=(\d+)", c[7])
    if m:
        end = max(end, int(m.group(1)))
    return c[0], pos, end


def index_regions(contigs, pieces, spans):
    """Every contig whole, a region across every border, and the three
    longest records."""
    regions = [(c, 1, n) for c, n in contigs]
    for (c, s, e) in pieces:
        regions.append((c, max(1, e - 150), e + 150))
    for c, s, e in sorted(spans, key=lambda x: x[1] - x[2])[:3]:
        regions.append((c, s, s))
        regions.append((c, e, e))
    return regions


def driver_test():
    return os.environ.get("QV_DRIVER_TEST") or os.path.join(os.path.dirname(DRIVER[0]), "tests", "driver_test")


def region_dumps(jobs, work):
    """The records of each job's regions as our own reader gives them (the
    test driver's region dump: reads through the BAM/CRAM index and a fetch
    cursor, VCF lines through the VCF region reader), every file in one start
    of the test driver. jobs: (path, reference or None, regions). Returns
    {path: (per-region record lists, None) or (None, error)}."""
    if not jobs:
        return {}
    listing = os.path.join(work, "region_dump.list")
    with open(listing, "w") as f:
        for path, ref, regions in jobs:
            f.write("\t".join([path, ref or ""] + ["%s:%d-%d" % r for r in regions]) + "\n")
    p = subprocess.run([driver_test(), "--algo", "TestRegionDump", "--batch", listing], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        err = "our reader failed (%d): %s" % (p.returncode, p.stderr[-600:])
        return {path: (None, err) for path, _, _ in jobs}
    out, path = {}, None
    for line in p.stdout.splitlines():
        if line.startswith("@file "):
            path = line[6:]
            out[path] = ([], None)
        elif line.startswith("@error "):
            out[path] = (None, "our reader failed on %s: %s" % (path, line[7:]))
        elif line.startswith("@region "):
            out[path][0].append([])
        else:
            out[path][0][-1].append(line)
    for path, _, regions in jobs:
        got = out.get(path)
        if got is None:
            out[path] = (None, "our reader gave nothing for %s" % path)
        elif got[0] is not None and len(got[0]) != len(regions):
            out[path] = (None, "our reader answered %d of %d regions of %s" % (len(got[0]), len(regions), path))
    return out


class IndexCheck:
    """The index queries of one output: what a scan of the file finds in each
    region (wants) and what tabix or samtools (pysam) give (gots); our own
    reader's answers come later, from one batch of every output."""

    def __init__(self, path, regions, wants, gots, ref, problems, prefix):
        self.path, self.regions, self.wants, self.gots, self.ref = path, regions, wants, gots, ref
        self.problems, self.prefix = problems, prefix

    def finish(self, answer):
        ours, err = answer
        if err:
            self.problems.append(self.prefix + err)
            return
        for (c, s, e), want, got, mine in zip(self.regions, self.wants, self.gots, ours):
            if got != want:
                self.problems.append(self.prefix + "index %s:%d-%d gives %d records, the file holds %d"
                                     % (c, s, e, len(got), len(want)))
            if mine != want:
                d = first_diff(want, mine, "record")
                self.problems.append(self.prefix + "our reader %s:%d-%d gives %d records, the file holds %d: %s"
                                     % (c, s, e, len(mine), len(want), d))


def vcf_index_check(path, records, contigs, pieces, problems, prefix):
    spans = [vcf_span(r) for r in records]
    regions = index_regions(contigs, pieces, spans)
    wants, gots = [], []
    with pysam.TabixFile(path) as tbx:
        for c, s, e in regions:
            wants.append([r for r, (rc, rs, re_) in zip(records, spans) if rc == c and rs <= e and re_ >= s])
            gots.append(list(tbx.fetch(c, s - 1, e)) if c in tbx.contigs else [])
    return IndexCheck(path, regions, wants, gots, None, problems, prefix)


def bam_index_check(path, contigs, pieces, ref, problems, prefix):
    with pysam.AlignmentFile(path, reference_filename=ref) as f:
        recs = [r for r in f.fetch(until_eof=True)]
        spans = []
        for r in recs:
            if r.reference_id < 0:
                continue
            end = r.reference_end if r.reference_end is not None else r.reference_start + 1
            spans.append((r.reference_name, r.reference_start + 1, end))
        strings = [r.to_string() for r in recs if r.reference_id >= 0]
        regions = index_regions(contigs, pieces, spans)
        wants, gots = [], []
        for c, s, e in regions:
            wants.append([x for x, (rc, rs, re_) in zip(strings, spans) if rc == c and rs <= e and re_ >= s])
            gots.append([r.to_string() for r in f.fetch(c, s - 1, e)])
    return IndexCheck(path, regions, wants, gots, ref, problems, prefix)


# ---------------------------------------------------------------- merging
def merge_parts(runner, e, out, how, parts, dest):
    ref = os.path.join(DATA[e["data"]]["dir"], DATA[e["data"]]["ref"])
    if how == "bamcat":
        # CRAM parts too: their records as decoded, joined in a BAM.
        with pysam.AlignmentFile(parts[0], check_sq=False, reference_filename=ref) as f:
            header = f.header
        with pysam.AlignmentFile(dest, "wb", header=header) as w:
            for p in parts:
                with pysam.AlignmentFile(p, check_sq=False, reference_filename=ref) as f:
                    for r in f.fetch(until_eof=True):
                        w.write(r)
        pysam.index(dest)
    elif how == "concat":
        with open(dest, "w") as w:
            for i, p in enumerate(parts):
                for line in text_lines(p):
                    # Header lines of later parts repeat the first part's.
                    if i > 0 and line.startswith("#"):
                        continue
                    w.write(line + "\n")
    elif how == "sorted":
        # A sorted record file of its own (the score information): the parts
        # are read together, as a reader of them all does, in the writer's
        # order (contig, position, then the line's bytes).
        header, records = [], []
        for i, p in enumerate(parts):
            for line in text_lines(p):
                if line.startswith("#"):
                    if i == 0:
                        header.append(line)
                else:
                    records.append(line)
        order = {}
        for line in header:
            m = re.match(r"##contig=<ID=([^,>]+)", line)
            if m:
                order[m.group(1)] = len(order)
        records.sort(key=lambda r: (order[r.split("\t", 1)[0]], int(r.split("\t", 2)[1]), r.encode()))
        with open(dest, "w") as w:
            for line in header + records:
                w.write(line + "\n")
    else:
        runner.run(how[1] + [dest] + parts, "shard-merge")


# ---------------------------------------------------------------- checks
def read_output(path, kind, ref):
    """(header lines, records) of an output as the ways are compared."""
    if kind == "vcf":
        return vcf_parts(path)
    if kind in ("bam", "cram"):
        return bam_parts(path, ref)
    if kind == "h5":
        return [], h5_lines(path)
    if kind == "model":
        return [], model_lines(path)
    return [], text_lines(path)


def count_problems(path, records, least):
    """An output below its row's minimum: the ways agreeing on an empty or
    cut-short file proves nothing."""
    if len(records) < least:
        return ["t1 %s: %d records, the row expects at least %d" % (path, len(records), least)]
    return []


def algorithm_listing():
    """Lines "NAME\tlisted|unlisted" of every algorithm `driver` registers
    (the test driver's listing, its own test algorithms left out)."""
    out = subprocess.run([driver_test(), "--algo", "TestAlgoList"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if out.returncode != 0 or not out.stdout.strip():
        raise RuntimeError("no algorithm listing from %s (%d): %s" % (driver_test(), out.returncode,
                                                                    out.stderr[-600:]))
    return out.stdout.splitlines()


def registry_problems(listing, table, not_run):
    """The table and NOT_RUN together must name exactly the registered
    algorithms, listed and unlisted, and each NOT_RUN entry says why."""
    registered = {line.split("\t")[0] for line in listing if line.strip()}
    rows = {e["name"] for e in table}
    problems = []
    for name in sorted(registered - rows - set(not_run)):
        problems.append("%s is registered but has no row and no NOT_RUN reason" % name)
    for name in sorted((rows | set(not_run)) - registered):
        problems.append("%s has a %s but is not registered" % (name, "row" if name in rows else "NOT_RUN entry"))
    for name in sorted(rows & set(not_run)):
        problems.append("%s has both a row and a NOT_RUN entry" % name)
    for name, why in sorted(not_run.items()):
        if not why or not why.strip():
            problems.append("%s is in NOT_RUN without a reason" % name)
    seen = set()
    for e in table:
        for out in e["outputs"]:
            if len(out) != 3 or out[2] < 1:
                problems.append("%s: output %s has no minimum record count" % (e["name"], out[0]))
            if out[0] in seen:
                # Its indexes are read at the end of the run, from the file.
                problems.append("%s: output %s is written by two rows" % (e["name"], out[0]))
            seen.add(out[0])
    return problems


def self_test(work):
    """The check itself: an algorithm without a row, a stale row, a NOT_RUN
    entry without a reason, and empty outputs of every kind are caught; the
    real table passes."""
    os.makedirs(work, exist_ok=True)
    listing = algorithm_listing()
    bad = []
    if registry_problems(listing, TABLE, NOT_RUN):
        bad.append("the real table fails: %s" % registry_problems(listing, TABLE, NOT_RUN))
    cases = [
        ("an algorithm without a row", listing + ["NewAlgorithm\tunlisted"], TABLE, NOT_RUN, "NewAlgorithm"),
        ("a row of an algorithm gone from the registry", [l for l in listing if not l.startswith("Dedup\t")],
         TABLE, NOT_RUN, "Dedup"),
        ("a NOT_RUN entry without a reason", listing + ["NewAlgorithm\tlisted"], TABLE,
         dict(NOT_RUN, NewAlgorithm=" "), "NewAlgorithm"),
        ("an output without a minimum", listing,
         TABLE + [E("ReadWriter", "germ", "reads", ["{o}x.bam"], [("x.bam", "bam")])], NOT_RUN, "x.bam"),
    ]
    for what, lst, table, not_run, name in cases:
        found = registry_problems(lst, table, not_run)
        if not any(name in p for p in found):
            bad.append("%s: not caught (%s)" % (what, found))
    # Empty outputs of each kind, read as the ways are read: each fails its
    # minimum although every way would agree on it.
    header = pysam.AlignmentHeader.from_dict({"SQ": [{"SN": "chr1", "LN": 1000}]})
    with pysam.AlignmentFile(os.path.join(work, "empty.bam"), "wb", header=header):
        pass
    with open(os.path.join(work, "empty.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    pysam.tabix_compress(os.path.join(work, "empty.vcf"), os.path.join(work, "empty.vcf.gz"), force=True)
    open(os.path.join(work, "empty.txt"), "w").close()
    for path, kind in (("empty.bam", "bam"), ("empty.vcf.gz", "vcf"), ("empty.txt", "text")):
        _, records = read_output(os.path.join(work, path), kind, None)
        if not count_problems(path, records, 1):
            bad.append("an empty %s output passes its minimum" % kind)
    for b in bad:
        print("FAIL: " + b)
    print("self-test: %d problems" % len(bad))
    return 1 if bad else 0


# ---------------------------------------------------------------- main
def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    driver, work = args[0], args[1]
    DRIVER[0] = driver
    if "--self-test" in args:
        return self_test(work)
    full = "--full" in args
    only = None
    if "--only" in args:
        only = set(args[args.index("--only") + 1].split(","))
    src = os.environ.get("QV_SRC", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    runner = Runner(driver, work, src)
    nborders = 9 if full else 4
    w = work + "/"
    failures, expected, results, index_checks = [], [], [], []

    # The table against the registry: every algorithm `driver` registers has
    # a row or a reason not to run.
    problems = registry_problems(algorithm_listing(), TABLE, NOT_RUN)
    if problems:
        print("the table does not match the registry:")
        for p in problems:
            print("    " + p)
        failures.append("registry")

    # The targets of HsMetricAlgo: one interval per 20 kb of the germline set.
    gd = DATA["germ"]
    with open(os.path.join(gd["dir"], "ref.dict")) as f, open(w + "targets.interval_list", "w") as out:
        out.write(f.read())
        for c, n in contigs_of(os.path.join(gd["dir"], gd["ref"]) + ".fai"):
            for s in range(1001, n - 2000, 20000):
                out.write("%s\t%d\t%d\t+\tt%d\n" % (c, s, s + 1500, s))

    # The target list over the germline set's stretches (whole contigs in the
    # full form): 150-bp targets every 600 bp, every seventh followed 10 bp
    # later by a 40-bp one, so that items share windows as well as shards.
    with open(w + "targets.bed", "w") as out, open(os.path.join(gd["dir"], "ref.dict")) as f, \
            open(w + "list.interval_list", "w") as il:
        il.write(f.read())
        for c, n in contigs_of(os.path.join(gd["dir"], gd["ref"]) + ".fai"):
            n = n if full else min(n, gd["quick"].get(c, n))
            for k, b in enumerate(range(0, n - 210, 600)):
                for s, e in [(b, b + 150)] + ([(b + 160, b + 200)] if k % 7 == 3 else []):
                    out.write("%s\t%d\t%d\n" % (c, s, e))
                    il.write("%s\t%d\t%d\t+\tl%d\n" % (c, s + 1, e, s))

    # Known sites of the germline set: every other truth variant.
    with pysam.VariantFile(os.path.join(gd["dir"], "truth.vcf.gz")) as vin, \
            pysam.VariantFile(w + "known.vcf.gz", "wz", header=vin.header) as vout:
        for k, rec in enumerate(vin):
            if k % 2 == 0:
                vout.write(rec)
    pysam.tabix_index(w + "known.vcf.gz", preset="vcf", force=True)

    # The model step's truth (a cut of the calls) and parameter files.
    c3 = DATA["calls3"]
    with pysam.VariantFile(os.path.join(c3["dir"], c3["vcf"])) as vin, \
            pysam.VariantFile(w + "truth.vcf.gz", "wz", header=vin.header) as vout:
        for rec in vin:
            q = rec.qual or 0
            if (q > 30 and rec.pos % 5 != 0) or (q <= 30 and rec.pos % 7 == 0):
                vout.write(rec)
    pysam.tabix_index(w + "truth.vcf.gz", preset="vcf", force=True)
    # SVSolver's input: single breakends of planted joins on the base
    # reference, with SNVs among them.
    subprocess.run([sys.executable, os.path.join(src, "tests/algo/sv/svsolver_fixture.py"), os.path.join(T, "ref.fa"),
                    w + "bnd.vcf", w + "bnd.tsv", "--seed", "7", "--random", "40"], check=True)
    pysam.tabix_compress(w + "bnd.vcf", w + "bnd.vcf.gz", force=True)
    pysam.tabix_index(w + "bnd.vcf.gz", preset="vcf", force=True)
    for way in ("t1", "t8"):
        with open(w + way + ".params.json", "w") as f:
            f.write('{"TruthVCF": "%s", "InputVCF": "%s", "Model_Params_File": "%s", "Tuning_Info": "%s.tune", '
                    '"Features": "QUAL,DP,MQ,MQ0F,SGB,VDB,RPBZ,MQBZ,BQBZ,SCBZ,AD<0>[1]/AD<0>"}\n'
                    % (w + "truth.vcf.gz", os.path.join(c3["dir"], c3["vcf"]), w + way + ".m.model",
                       w + way + ".m.model"))

    table = [e for e in TABLE if only is None or e["name"] in only]
    for step in STEPS:
        entries = [e for e in table if e["step"] == step]
        if not entries:
            continue
        ds = DATA[entries[0]["data"]]
        contigs = contigs_of(os.path.join(ds["dir"], ds["ref"]) + ".fai")
        interval = []
        if not full and "quick" in ds and not any(e["whole"] for e in entries):
            contigs = [(c, min(n, ds["quick"].get(c, n))) for c, n in contigs if ds["quick"].get(c, n) > 0]
            interval = ["--interval", ",".join("%s:1-%d" % (c, n) for c, n in contigs)]
        if entries[0]["intervals"]:
            interval = ["--interval", fill([entries[0]["intervals"]], "", "", "", w, src)[0]]
        pieces = pieces_of(contigs, nborders)
        shardable = all(e["merge"] is not None for e in entries)
        # A size that holds every contig of the step whole makes the t1
        # run's shards again: the quick form's stretches are shorter than
        # the largest sizes.
        longest = max([n for _, n in contigs] + [0])
        sweep = ["tp%d" % n for n in SWEEP_STEPS.get(step, []) if n < longest] if shardable else []
        ways = ["t1", "t8"] + sweep + (["shard"] if shardable else [])
        base = base_args(entries, w + "t1.", w, src) + interval
        t0 = time.time()
        c0 = os.times()
        # The reference way's shards hold every contig of the step whole (the
        # default 1 Mb does not hold the SV set's chr1 in the full form).
        t1 = ["-t", "1"] + (["--traverse_param", str(longest)] if longest > 1000000 else [])
        runner.run_many([t1 + base + step_command(entries, w + "t1.", w + "t1.", w, src),
                         ["-t", "8", "--traverse_param", "50000"] + base +
                         step_command(entries, w + "t8.", w + "t1.", w, src)] +
                        [["-t", "4", "--traverse_param", way[2:]] + base +
                         step_command(entries, w + way + ".", w + "t1.", w, src) for way in sweep], step)
        for way in ways:
            o = w + way + "."
            if way == "shard":
                runner.run_many([["-t", "1"] + base + ["--shard", "%s:%d-%d" % (c, s, e_)] +
                                 step_command(entries, "%sp%d." % (w, k), w + "t1.", w, src)
                                 for k, (c, s, e_) in enumerate(pieces)], step)
                for e in entries:
                    for path, kind, _ in e["outputs"]:
                        parts = ["%sp%d.%s" % (w, k, path) for k in range(len(pieces))]
                        merge_parts(runner, e, path, e["merge"][path], parts, o + path)
        elapsed = time.time() - t0
        c1 = os.times()
        cpu = c1.children_user + c1.children_system - c0.children_user - c0.children_system

        for e in entries:
            label = e["name"] + ("" if e["step"] in (e["name"].lower(), "reads", "calls", "metrics", "vcfmetrics",
                                                      "locus", "tn", "ctm", "cnv") else " (%s)" % e["step"])
            problems = []
            ref = os.path.join(DATA[e["data"]]["dir"], DATA[e["data"]]["ref"])
            for path, kind, least in e["outputs"]:
                ref_path = w + "t1." + path
                h0, r0 = read_output(ref_path, kind, ref)
                problems += count_problems(path, r0, least)
                for way in ways:
                    got = w + way + "." + path
                    r = r0
                    if way != "t1":
                        h, r = read_output(got, kind, ref)
                        hs0, hs = (h0, h) if e["header_order"] else (sorted(h0), sorted(h))
                        d = first_diff(hs0, hs, "header line") or first_diff(r0, r, "record")
                        if d:
                            problems.append("%s %s: %s (%d lines differ)" % (way, path, d, diff_count(r0, r)))
                    # Parts joined by the checker get no index of the algorithm's.
                    joined = way == "shard" and not isinstance(e["merge"][path], tuple)
                    for ext in (".tbi", ".bai", ".crai"):
                        if not joined and os.path.exists(ref_path + ext) and not os.path.exists(got + ext):
                            problems.append("%s %s: no %s index (the t1 run wrote one)" % (way, path, ext))
                    prefix = "%s %s: " % (way, path)
                    if way.startswith("tp"):
                        # The sweep compares contents; the t8 and shard ways
                        # query the indexes.
                        continue
                    if kind == "vcf" and os.path.exists(got + ".tbi"):
                        index_checks.append(vcf_index_check(got, r, contigs, pieces, problems, prefix))
                    elif kind in ("bam", "cram") and (os.path.exists(got + ".bai") or os.path.exists(got + ".crai")):
                        index_checks.append(bam_index_check(got, contigs, pieces, ref, problems, prefix))
            results.append((label, e, ways, problems))
        print("  step %s: %.1f s (driver processes: %.1f s of processor time)" % (step, elapsed, cpu))
        sys.stdout.flush()

    # Our reader's answers for every index, from one start of the test driver.
    answers = region_dumps([(c.path, c.ref, c.regions) for c in index_checks], work)
    for c in index_checks:
        c.finish(answers[c.path])
    for label, e, ways, problems in results:
        status = "ok"
        if problems:
            status = "EXPECTED-FAIL" if e["name"] in EXPECTED_FAIL else "FAIL"
            (expected if e["name"] in EXPECTED_FAIL else failures).append(label)
        shown = [x for x in ways if not x.startswith("tp")]
        if len(shown) < len(ways):
            shown.insert(2, "%d sizes" % (len(ways) - len(shown)))
        print("%-26s %-5s ways=%-14s %s" % (label, "", ",".join(shown), status))
        for p in problems[:6]:
            print("    " + p)
        if len(problems) > 6:
            print("    ... %d more" % (len(problems) - 6))
    for name, why in sorted(NOT_RUN.items()):
        print("%-26s not run: %s" % (name, why))
    if expected:
        print("expected failures (borders mended elsewhere): " + ", ".join(expected))
    if failures:
        print("FAILED: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
