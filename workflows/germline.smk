# Germline calling, scattered over genome pieces with --shard and gathered by
# the algorithms' merge modes:
#   LocusCollector per piece -> Dedup per piece (every piece's scores) ->
#   Dedup --merge (metrics) -> QualCal per piece -> QualCal --merge ->
#   Zizudavovu --emit_mode gvcf per piece -> Zizudavovu --merge (GVCF) ->
#   VURUzidud per piece over all GVCFs -> VURUzidud --merge (joint VCF);
#   once per sample, the read metrics over the whole marked input.
#
#   snakemake -s workflows/germline.smk --configfile config.yaml --cores 8
#
# See workflows/README.md for the config keys.

include: "rules/common.smk"

METRICS = ["aln", "mq", "qd", "is", "gc"]


rule all:
    input:
        expand("results/{sample}/{sample}.dedup_metrics.txt", sample=SAMPLES),
        expand("results/{sample}/{sample}.recal.txt", sample=SAMPLES),
        expand("results/{sample}/{sample}.g.vcf.gz", sample=SAMPLES),
        expand("results/{sample}/metrics/{sample}.{m}.txt", sample=SAMPLES, m=METRICS),
        "results/joint/joint.vcf.gz",


rule qualcal:
    """One piece's recalibration counts (reads whose start is in the piece)."""
    input:
        bams=lambda w: marked_bams(w.sample),
        pieces="results/pieces.txt",
        ref=REF,
        known=KNOWN,
    output:
        "results/{sample}/pieces/{piece}.recal.txt",
    log:
        "logs/{sample}/qualcal.{piece}.log",
    threads: PIECE_THREADS
    params:
        shard=lambda w: shard(w.piece),
        inputs=lambda w, input: inputs_of(input.bams),
        known=known_args(),
    shell:
        "{DRIVER} -t {threads} -r {input.ref} {params.inputs} --shard {params.shard} "
        "--algo QualCal {params.known} {output} 2> {log}"


rule qualcal_merge:
    input:
        expand("results/{{sample}}/pieces/{piece}.recal.txt", piece=PIECES),
    output:
        "results/{sample}/{sample}.recal.txt",
    log:
        "logs/{sample}/qualcal_merge.log",
    threads: 1
    shell:
        "{DRIVER} --algo QualCal --merge {output} {input} 2> {log}"


rule gvcf:
    """One piece's GVCF from the recalibrated reads; all pieces' BAMs are
    inputs so that reads starting before the piece are seen too."""
    input:
        bams=lambda w: marked_bams(w.sample),
        recal="results/{sample}/{sample}.recal.txt",
        pieces="results/pieces.txt",
        ref=REF,
    output:
        vcf="results/{sample}/pieces/{piece}.g.vcf.gz",
        tbi="results/{sample}/pieces/{piece}.g.vcf.gz.tbi",
    log:
        "logs/{sample}/gvcf.{piece}.log",
    threads: PIECE_THREADS
    params:
        shard=lambda w: shard(w.piece),
        inputs=lambda w, input: inputs_of(input.bams),
    shell:
        "{DRIVER} -t {threads} -r {input.ref} {params.inputs} -q {input.recal} --shard {params.shard} "
        "--algo Zizudavovu --emit_mode gvcf {output.vcf} 2> {log}"


rule gvcf_merge:
    input:
        expand("results/{{sample}}/pieces/{piece}.g.vcf.gz", piece=PIECES),
    output:
        vcf="results/{sample}/{sample}.g.vcf.gz",
        tbi="results/{sample}/{sample}.g.vcf.gz.tbi",
    log:
        "logs/{sample}/gvcf_merge.log",
    threads: 1
    shell:
        "{DRIVER} --algo Zizudavovu --merge {output.vcf} {input} 2> {log}"


rule joint:
    """Joint genotyping of every sample's GVCF over one piece."""
    input:
        gvcfs=expand("results/{sample}/{sample}.g.vcf.gz", sample=SAMPLES),
        pieces="results/pieces.txt",
        ref=REF,
    output:
        vcf="results/joint/pieces/{piece}.vcf.gz",
        tbi="results/joint/pieces/{piece}.vcf.gz.tbi",
    log:
        "logs/joint/joint.{piece}.log",
    threads: PIECE_THREADS
    params:
        shard=lambda w: shard(w.piece),
        gvcfs=lambda w, input: " ".join("-v " + g for g in input.gvcfs),
    shell:
        "{DRIVER} -t {threads} -r {input.ref} --shard {params.shard} "
        "--algo VURUzidud {params.gvcfs} {output.vcf} 2> {log}"


rule joint_merge:
    input:
        expand("results/joint/pieces/{piece}.vcf.gz", piece=PIECES),
    output:
        vcf="results/joint/joint.vcf.gz",
        tbi="results/joint/joint.vcf.gz.tbi",
    log:
        "logs/joint/joint_merge.log",
    threads: 1
    shell:
        "{DRIVER} --algo VURUzidud --merge {output.vcf} {input} 2> {log}"


rule read_metrics:
    """The read metrics have no sharded mode: one pass over the sample's
    whole marked input."""
    input:
        bams=lambda w: marked_bams(w.sample),
        ref=REF,
    output:
        expand("results/{{sample}}/metrics/{{sample}}.{m}.txt", m=METRICS),
    log:
        "logs/{sample}/read_metrics.log",
    threads: SAMPLE_THREADS
    params:
        inputs=lambda w, input: inputs_of(input.bams),
        o="results/{sample}/metrics/{sample}",
    shell:
        "{DRIVER} -t {threads} -r {input.ref} {params.inputs} "
        "--algo AlignmentStat {params.o}.aln.txt --algo MeanQualityByCycle {params.o}.mq.txt "
        "--algo QualDistribution {params.o}.qd.txt --algo InsertSizeMetricAlgo {params.o}.is.txt "
        "--algo GCBias --summary {params.o}.gc_summary.txt {params.o}.gc.txt 2> {log}"
