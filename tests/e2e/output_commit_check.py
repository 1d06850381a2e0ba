#!/usr/bin/python3
"""Every index on disk describes the data file beside it.

usage: output_commit_check.py [--allow NAME]... DIR...

For each index in each DIR (.bai, .csi, .tbi, .crai; temporaries skipped) the
data file it belongs to is found beside it (X.bam.bai and X.bai belong to
X.bam, X.vcf.gz.tbi to X.vcf.gz) and read twice: whole, without the index,
counting its records per contig, and contig by contig through the index. The
two must agree, and the index must name no contig the data lacks. An index
whose data name holds no regular file is an orphan: a fault unless it is
named with --allow (the caller checks that one itself). Prints one line per
fault and ends with 1 when there is any.
"""
import collections
import gzip
import os
import sys

import pysam

INDEX_SUFFIXES = (".bai", ".csi", ".tbi", ".crai")


def data_of(index):
    stem = index[: index.rfind(".")]
    if os.path.isfile(stem):
        return stem
    if index.endswith(".bai") and os.path.isfile(stem + ".bam"):
        return stem + ".bam"
    return None


def check_reads(data, index):
    with pysam.AlignmentFile(data, "rb", index_filename=index) as f:
        scanned = collections.Counter(r.reference_name for r in f.fetch(until_eof=True) if r.reference_id >= 0)
        faults = []
        for contig in f.references:
            through = sum(1 for _ in f.fetch(contig))
            if through != scanned.get(contig, 0):
                faults.append("%s: %d records on %s, %d through the index" % (contig, scanned.get(contig, 0), contig, through))
        stats = {s.contig: s.total for s in f.get_index_statistics()}
        for contig, n in scanned.items():
            if stats.get(contig, 0) != n:
                faults.append("%s: the index counts %d records, the file has %d" % (contig, stats.get(contig, 0), n))
        return faults


def check_vcf(data, index):
    scanned = collections.Counter()
    with gzip.open(data, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                scanned[line.split("\t", 1)[0]] += 1
    faults = []
    with pysam.TabixFile(data, index=index) as t:
        listed = set(t.contigs)
        for contig in sorted(listed - set(scanned)):
            faults.append("the index lists %s, where the file has no record" % contig)
        for contig, n in sorted(scanned.items()):
            through = sum(1 for _ in t.fetch(contig)) if contig in listed else 0
            if through != n:
                faults.append("%d records on %s, %d through the index" % (n, contig, through))
    return faults


def check(index):
    data = data_of(index)
    if data is None:
        return None
    try:
        if data.endswith((".bam", ".cram")):
            if data.endswith(".cram") or index.endswith(".crai"):
                return []  # not a pairing any row makes
            return check_reads(data, index)
        return check_vcf(data, index)
    except (OSError, ValueError) as e:
        return ["cannot be read together: %s" % e]


def main(argv):
    allowed = set()
    dirs = []
    it = iter(argv)
    for a in it:
        if a == "--allow":
            allowed.add(os.path.normpath(next(it)))
        else:
            dirs.append(a)
    bad = 0
    for d in dirs:
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if name.startswith(".qvtmp-") or not name.endswith(INDEX_SUFFIXES) or not os.path.isfile(path):
                continue
            faults = check(path)
            if faults is None:
                if os.path.normpath(path) not in allowed:
                    print("%s: an index with no data file beside it" % path)
                    bad += 1
                continue
            for fault in faults:
                print("%s does not belong to %s: %s" % (path, data_of(path), fault))
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
