# Shared by germline.smk and somatic.smk: the genome cut into pieces, and per
# sample the sharded duplicate marking and the recalibration tables.
#
# Config keys read here:
#   driver       the driver executable (default: "driver" on PATH)
#   reference    FASTA with its .fai beside it
#   samples      {name: raw coordinate-sorted BAM with its .bai}
#   known_sites  list of indexed VCFs of known variants (QualCal)
#   contigs      the contigs to cover (default: every contig of the .fai)
#   pieces       how many pieces the genome is cut into (default 8)
#   threads      threads of each per-piece job (default 2)
#   sample_threads  threads of each whole-sample or gather job (default 8)

import os

DRIVER = config.get("driver", "driver")
REF = config["reference"]
SAMPLES = config["samples"]
KNOWN = config.get("known_sites", [])
if isinstance(KNOWN, str):
    KNOWN = [KNOWN]
NPIECES = int(config.get("pieces", 8))
PIECE_THREADS = int(config.get("threads", 2))
SAMPLE_THREADS = int(config.get("sample_threads", 8))
CONTIGS = config.get("contigs")
PIECES = ["%03d" % i for i in range(NPIECES)]

wildcard_constraints:
    piece=r"\d+",
    sample=r"[^/]+"


def known_args():
    return " ".join("-k " + k for k in KNOWN)


def shard(piece):
    """The piece's --shard text, read from results/pieces.txt at run time."""
    return "$(sed -n '%dp' results/pieces.txt)" % (int(piece) + 1)


rule split_genome:
    """N pieces of about equal size, cut at contig ends and at fixed
    positions inside contigs; a piece may hold the tail of one contig and the
    heads of the next ones. Over the whole genome (no `contigs`) the last
    piece also takes the reads without a position (NO_COOR): unmapped pairs
    belong to no contig, and no other piece would keep them."""
    input:
        fai=REF + ".fai",
        ref=REF,
    output:
        "results/pieces.txt",
    params:
        n=NPIECES,
    log:
        "logs/split_genome.log",
    threads: 1
    run:
        contigs = []
        with open(input.fai) as f:
            for line in f:
                c = line.rstrip("\n").split("\t")
                if not CONTIGS or c[0] in CONTIGS:
                    contigs.append((c[0], int(c[1])))
        missing = set(CONTIGS or []) - set(c for c, _ in contigs)
        if missing:
            raise ValueError("%s: no contig %s" % (input.fai, ", ".join(sorted(missing))))
        total = sum(n for _, n in contigs)
        size = -(-total // params.n)
        pieces, cur, room = [], [], size
        for name, length in contigs:
            start = 1
            while start <= length:
                end = min(length, start + room - 1)
                cur.append("%s:%d-%d" % (name, start, end))
                room -= end - start + 1
                start = end + 1
                if room == 0:
                    pieces.append(cur)
                    cur, room = [], size
        if cur:
            pieces.append(cur)
        if not CONTIGS and pieces:
            pieces[-1].append("NO_COOR")
        if len(pieces) < params.n:
            raise ValueError("%s: the genome (%d bases) cannot be cut into %d pieces" % (input.fai, total, params.n))
        with open(output[0], "w") as out:
            for p in pieces:
                out.write(",".join(p) + "\n")
        with open(log[0], "w") as lg:
            lg.write("%d pieces of up to %d bases\n" % (len(pieces), size))


rule locus_collector:
    """Duplicate scores of the reads that start in one piece."""
    input:
        bam=lambda w: SAMPLES[w.sample],
        pieces="results/pieces.txt",
        ref=REF,
    output:
        "results/{sample}/pieces/{piece}.score.txt.gz",
    log:
        "logs/{sample}/locus_collector.{piece}.log",
    threads: PIECE_THREADS
    params:
        shard=lambda w: shard(w.piece),
    shell:
        "{DRIVER} -t {threads} -r {input.ref} -i {input.bam} --shard {params.shard} "
        "--algo LocusCollector --fun score_info {output} 2> {log}"


rule dedup:
    """One piece's duplicate-marked reads and partial metrics; every piece's
    scores are read, so a pair split across pieces is judged as one."""
    input:
        bam=lambda w: SAMPLES[w.sample],
        scores=expand("results/{{sample}}/pieces/{piece}.score.txt.gz", piece=PIECES),
        pieces="results/pieces.txt",
        ref=REF,
    output:
        bam="results/{sample}/pieces/{piece}.dedup.bam",
        bai="results/{sample}/pieces/{piece}.dedup.bam.bai",
        metrics="results/{sample}/pieces/{piece}.dedup_metrics.txt",
    log:
        "logs/{sample}/dedup.{piece}.log",
    threads: PIECE_THREADS
    params:
        shard=lambda w: shard(w.piece),
        scores=lambda w, input: " ".join("--score_info " + s for s in input.scores),
    shell:
        "{DRIVER} -t {threads} -r {input.ref} -i {input.bam} --shard {params.shard} "
        "--algo Dedup {params.scores} --metrics {output.metrics} {output.bam} 2> {log}"


rule dedup_metrics:
    input:
        expand("results/{{sample}}/pieces/{piece}.dedup_metrics.txt", piece=PIECES),
    output:
        "results/{sample}/{sample}.dedup_metrics.txt",
    log:
        "logs/{sample}/dedup_metrics.log",
    threads: 1
    shell:
        "{DRIVER} --algo Dedup --merge {output} {input} 2> {log}"


def marked_bams(sample):
    return expand("results/{sample}/pieces/{piece}.dedup.bam", sample=sample, piece=PIECES)


def inputs_of(bams):
    return " ".join("-i " + b for b in bams)
