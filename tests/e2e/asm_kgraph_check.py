#!/usr/bin/python3
"""Checks of the assembly probe's read-threading stages.

usage: asm_kgraph_check.py dots REF.fa DIR         every raw and recovered
           k-mer graph in DIR spells its region's reference along its red
           edges, and edge labels read "m/w"
       asm_kgraph_check.py readlist REF.fa BAM OUT.txt MINQ MINK
           every piece of the sequence list is a stretch of a listed clip
           without N or a base below MINQ, at least MINK long, and every
           listed clip is a stretch of its read in the BAM
"""
import os
import re
import sys

import pysam

EDGE = re.compile(r'^\t(MV_\d+_[A-Za-z]+) -> (MV_\d+_[A-Za-z]+) \[(.*)\];$')
NODE = re.compile(r'^\t(MV_\d+_[A-Za-z]+) \[label="([^"]*)",shape=box\]$')


def spell(path):
    red, labels, nodes = {}, [], set()
    for line in open(path):
        m = EDGE.match(line)
        if m:
            src, dst, attrs = m.groups()
            if attrs == "color=red":
                if src in red:
                    raise ValueError(f"{path}: two red edges out of {src}")
                red[src] = dst
            else:
                labels.append(attrs)
            continue
        m = NODE.match(line)
        if m:
            nodes.add(m.group(1))
    for a in labels:
        if not re.search(r'label="-?\d+/-?\d+"', a):
            raise ValueError(f"{path}: edge label {a}")
    targets = set(red.values())
    sources = [s for s in red if s not in targets]
    if len(sources) != 1:
        raise ValueError(f"{path}: {len(sources)} reference sources")
    cur = sources[0]
    text = cur.split("_", 2)[2]
    seen = {cur}
    while cur in red:
        cur = red[cur]
        if cur in seen:
            raise ValueError(f"{path}: reference cycle")
        seen.add(cur)
        text += cur.split("_", 2)[2][-1]
    return text


def dots(ref_path, d):
    fa = pysam.FastaFile(ref_path)
    checked = 0
    for name in sorted(os.listdir(d)):
        if not (name.endswith(".1.raw.dot") or name.endswith(".3.recovered.dot")):
            continue
        m = re.match(r'^(.+)_(\d+)_(\d+)\.k\d+\.', name)
        contig, b, e = m.group(1), int(m.group(2)), int(m.group(3))
        want = fa.fetch(contig, b, e).upper()
        got = spell(os.path.join(d, name)).upper()
        if got != want:
            print(f"{name}: reference path differs from {contig}:{b}-{e}")
            return 1
        checked += 1
    print(f"{checked} graphs spell their reference")
    return 0 if checked else 1


def readlist(ref_path, bam_path, out_path, minq, mink):
    bam = pysam.AlignmentFile(bam_path)
    reads = {}
    clips, pieces = [], []
    lines = open(out_path).read().split("\n")
    i = 0
    region = None
    while i < len(lines):
        line = lines[i]
        if line.startswith("region "):
            region = line.split()[1]
            contig, span = region.split(":")
            b, e = (int(x) for x in span.split("-"))
            # Reads of the padded region, by name (both mates).
            reads = {}
            for r in bam.fetch(contig, max(0, b - 200), e + 200):
                reads.setdefault(r.query_name, []).append(r.query_sequence)
            clips = []
            i += 1
            continue
        if line.startswith("sorted read clips : "):
            i += 1
            continue
        m = re.match(r'^(\S*) (\d+):(\d+):(\S+)$', line)
        if m:
            bases, quals = lines[i + 1].split(" Q:")
            name = m.group(4)
            if not any(bases in s for s in reads.get(name, [])):
                print(f"{region}: clip {m.group(2)} of {name} is no stretch of its read")
                return 1
            clips.append((name, bases, [ord(c) - 33 for c in quals]))
            ci = 0
            i += 2
            continue
        p = line.split()
        if len(p) == 4 and p[0] not in ("ref", "activeAllele") and True:
            name, s, t, w = p[0], int(p[1]), int(p[2]), int(p[3])
            # Pieces follow the clips in order: the next clip of that name
            # that holds the stretch.
            while ci < len(clips):
                cn, cb, cq = clips[ci]
                if cn == name and t <= len(cb) and "N" not in cb[s:t] and min(cq[s:t]) >= minq:
                    break
                ci += 1
            else:
                print(f"{region}: piece {line} matches no clip")
                return 1
            if t - s < mink or w != 1:
                print(f"{region}: piece {line} too short or weighted")
                return 1
            pieces.append(line)
        i += 1
    print(f"{len(pieces)} pieces checked")
    return 0 if pieces else 1


if __name__ == "__main__":
    if sys.argv[1] == "dots":
        sys.exit(dots(sys.argv[2], sys.argv[3]))
    sys.exit(readlist(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])))
