"""Small helpers shared by the simulated-data scripts (standard library only,
plus bgzip and tabix on PATH)."""
import gzip
import subprocess
import sys


def fail(prog, msg):
    sys.exit("%s: %s" % (prog, msg))


def read_fai(path):
    """[(name, length)] in reference order."""
    contigs = []
    with open(path) as f:
        for line in f:
            cols = line.split("\t")
            contigs.append((cols[0], int(cols[1])))
    return contigs


def read_fasta(path):
    """{name: sequence} (upper-cased: soft-masking does not matter here)."""
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts).upper()
    return seqs


def read_vcf(path):
    """(header lines, records as column lists) of a plain or gzipped VCF."""
    opener = gzip.open if path.endswith(".gz") else open
    header, records = [], []
    with opener(path, "rt") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                header.append(line)
            elif line:
                records.append(line.split("\t"))
    return header, records


def contig_lines(contigs):
    return ["##contig=<ID=%s,length=%d>" % c for c in contigs]


def write_vcf(out, header, records):
    """Writes OUT (.vcf.gz): bgzipped and tabix-indexed."""
    if not out.endswith(".vcf.gz"):
        raise ValueError("%s: the output name must end in .vcf.gz" % out)
    text = out[:-3]
    with open(text, "w") as f:
        for line in header:
            f.write(line + "\n")
        for rec in records:
            f.write("\t".join(str(c) for c in rec) + "\n")
    subprocess.run(["bgzip", "-f", text], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", out], check=True)


def sort_key(order):
    return lambda rec: (order[rec[0]], int(rec[1]))


def indel_length(rec):
    return abs(len(rec[4]) - len(rec[3]))


def is_snp(rec):
    return len(rec[3]) == 1 and len(rec[4]) == 1
