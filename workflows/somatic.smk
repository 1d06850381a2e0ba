# Tumor-normal calling, scattered over genome pieces with --shard and
# gathered by the callers' merge modes:
#   per sample: LocusCollector per piece -> Dedup per piece (every piece's
#   scores) -> Dedup --merge (metrics);
#   per piece over both samples' marked pieces: DAzideduvedu (somatic
#   haplotype caller) and Pelwick (combined caller, SNV/indel detector) ->
#   DAzideduvedu --merge, Pelwick --merge.
#
#   snakemake -s workflows/somatic.smk --configfile config.yaml --cores 8
#
# Config keys beyond those of rules/common.smk: tumor, normal (keys of
# samples), tumor_sample, normal_sample (their SM names), dbsnp (optional).

include: "rules/common.smk"

TUMOR = config["tumor"]
NORMAL = config["normal"]
TSM = config["tumor_sample"]
NSM = config["normal_sample"]
DBSNP = config.get("dbsnp")
PAIR = "%s_vs_%s" % (TUMOR, NORMAL)
CALLERS = {"somatic": "DAzideduvedu", "combined": "Pelwick"}
CALLER_ARGS = {
    "somatic": "--tumor_sample %s --normal_sample %s%s" % (TSM, NSM, " -d " + DBSNP if DBSNP else ""),
    "combined": "--tumor_sample %s --normal_sample %s --disable_detector sv" % (TSM, NSM),
}

wildcard_constraints:
    caller="somatic|combined"


rule all:
    input:
        expand("results/{sample}/{sample}.dedup_metrics.txt", sample=[TUMOR, NORMAL]),
        expand("results/%s/%s.{caller}.vcf.gz" % (PAIR, PAIR), caller=CALLERS),


rule call:
    """One piece's partial calls; every piece's BAMs of both samples are
    inputs so that reads starting before the piece are seen too."""
    input:
        bams=marked_bams(TUMOR) + marked_bams(NORMAL),
        pieces="results/pieces.txt",
        ref=REF,
    output:
        vcf="results/%s/pieces/{piece}.{caller}.vcf.gz" % PAIR,
    log:
        "logs/%s/{caller}.{piece}.log" % PAIR,
    threads: PIECE_THREADS
    params:
        shard=lambda w: shard(w.piece),
        inputs=lambda w, input: inputs_of(input.bams),
        algo=lambda w: CALLERS[w.caller],
        args=lambda w: CALLER_ARGS[w.caller],
    shell:
        "{DRIVER} -t {threads} -r {input.ref} {params.inputs} --shard {params.shard} "
        "--algo {params.algo} {params.args} {output.vcf} 2> {log}"


rule call_merge:
    input:
        expand("results/%s/pieces/{piece}.{{caller}}.vcf.gz" % PAIR, piece=PIECES),
    output:
        vcf="results/%s/%s.{caller}.vcf.gz" % (PAIR, PAIR),
        tbi="results/%s/%s.{caller}.vcf.gz.tbi" % (PAIR, PAIR),
    log:
        "logs/%s/{caller}_merge.log" % PAIR,
    threads: 1
    params:
        algo=lambda w: CALLERS[w.caller],
    shell:
        "{DRIVER} --algo {params.algo} --merge {output.vcf} {input} 2> {log}"
