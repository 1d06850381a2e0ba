#!/usr/bin/python3
"""Writes edge.bam: the chr3 reads of reads.bam plus crafted records that
reach the corners of CRAM record storage (insertions, deletions, skips,
padding, clips, reads past the contig end, IUPAC bases, missing SEQ or QUAL,
every aux type, stored MD/NM that disagree with the reference, read groups
in and out of the header, secondary and supplementary records, pairs near
and far, dovetailed pairs, placed and unplaced unmapped reads).
Usage: make_cram_edge_bam.py REF.fa READS.bam OUT.unsorted.bam"""
import array
import random
import sys

import pysam

ref_path, reads_path, out_path = sys.argv[1:4]
rng = random.Random(2026)
fa = pysam.FastaFile(ref_path)
chrom = 'chr3'
seq3 = fa.fetch(chrom).upper()
L = len(seq3)

src = pysam.AlignmentFile(reads_path)
hdr = src.header.to_dict()
hdr['RG'] = list(hdr.get('RG', [])) + [{'ID': 'grpA', 'SM': 'sA'}, {'ID': 'grpB', 'SM': 'sB'}]
out = pysam.AlignmentFile(out_path, 'wb', header=hdr)
tid = out.get_tid(chrom)
n = 0


def qual(k):
    return pysam.qualitystring_to_array(''.join(chr(33 + rng.randint(2, 40)) for _ in range(k)))


def mutate(s, rate=0.02):
    return ''.join(rng.choice('ACGT'.replace(c, '')) if rng.random() < rate and c in 'ACGT' else c for c in s)


def read_from(pos, cigar):
    """Bases of a read aligned at pos with cigar (list of (op, len))."""
    out_s, p = [], pos
    for op, ln in cigar:
        if op in (0, 7, 8):
            out_s.append(mutate(seq3[p:p + ln].ljust(ln, 'A')))
            p += ln
        elif op in (1, 4):
            out_s.append(''.join(rng.choice('ACGT') for _ in range(ln)))
        elif op in (2, 3):
            p += ln
    return ''.join(out_s)


def make(pos, cigar, flag=0, name=None, seq=None, q=True, tags=(), mapq=30):
    global n
    n += 1
    a = pysam.AlignedSegment(out.header)
    a.query_name = name or 'edge%04d' % n
    a.flag = flag
    a.reference_id = tid if pos >= 0 else -1
    a.reference_start = max(pos, 0) if pos >= 0 else -1
    a.mapping_quality = mapq if not flag & 4 else 0
    a.cigartuples = cigar if cigar else None
    s = seq if seq is not None else read_from(pos, cigar or [(0, 100)])
    if s != '*':
        a.query_sequence = s
        if q:
            a.query_qualities = qual(len(s))
    a.next_reference_id = -1
    a.next_reference_start = -1
    a.template_length = 0
    for t in tags:
        a.set_tag(*t)
    return a


recs = []
for r in src.fetch(chrom):
    recs.append(r)

cases = [
    [(0, 50), (1, 1), (0, 49)], [(0, 40), (1, 20), (0, 40)], [(0, 50), (2, 5), (0, 50)],
    [(0, 30), (3, 200), (0, 70)], [(0, 40), (1, 3), (6, 2), (0, 57)], [(4, 5), (0, 90), (4, 5)],
    [(5, 3), (0, 97), (5, 2)], [(5, 5), (4, 10), (0, 80), (4, 5)], [(0, 20), (2, 1), (0, 30), (1, 2), (0, 48)],
    [(4, 30), (0, 70)], [(0, 1), (1, 5), (0, 94)],
]
for i in range(240):
    cig = cases[i % len(cases)]
    pos = rng.randint(0, L - 400)
    tags = []
    if i % 7 == 0:
        tags.append(('RG', ['grpA', 'grpB', 'rgX'][i % 3]))
    recs.append(make(pos, cig, flag=rng.choice([0, 16]), tags=tags))

# Past the contig end, IUPAC bases, missing SEQ or QUAL.
for k in range(10):
    recs.append(make(L - 50 + k, [(0, 100)], seq=read_from(L - 50 + k, [(0, 100)])))
for k in range(10):
    s = list(read_from(2000 + 37 * k, [(0, 100)]))
    for j in range(0, 100, 9):
        s[j] = 'RYNKMSWN'[(j + k) % 8]
    recs.append(make(2000 + 37 * k, [(0, 100)], seq=''.join(s)))
for k in range(6):
    recs.append(make(3000 + 50 * k, [(0, 100)], seq='*'))
    recs.append(make(3500 + 50 * k, [(0, 100)], q=False))

# Every aux type, and the quality tags.
aux = [('XA', 'x', 'A'), ('Xc', -5, 'c'), ('XC', 200, 'C'), ('Xs', -3000, 's'), ('XS', 60000, 'S'),
       ('Xi', -70000, 'i'), ('XI', 3000000000, 'I'), ('Xf', 1.5, 'f'), ('XZ', 'hello world', 'Z'),
       ('XH', 'DEADBEEF', 'H'), ('Bc', [-1, 2, -3], 'c'), ('BC', [1, 2, 250], 'C'), ('Bs', [-300, 5], 's'),
       ('BS', [60000, 1], 'S'), ('Bi', [-70000, 7], 'i'), ('BI', [3000000000, 9], 'I'), ('Bf', [0.5, -2.25], 'f')]
for k in range(8):
    tags = [(t, v, ty) for t, v, ty in aux]
    tags += [('OQ', ''.join(chr(33 + 20 + (j % 10)) for j in range(100))), ('BQ', '@' * 100),
             ('BD', 'C' * 100), ('BI', 'D' * 100), ('FZ', [100, 200, 300], 'S')]
    a = make(4000 + 60 * k, [(0, 100)])
    for t in tags:
        if len(t) == 3:
            tg, v, ty = t
            if isinstance(v, list):
                a.set_tag(tg, array.array({'c': 'b', 'C': 'B', 's': 'h', 'S': 'H', 'i': 'i', 'I': 'I', 'f': 'f'}[ty], v))
            else:
                a.set_tag(tg, v, value_type=ty)
        else:
            a.set_tag(*t)
    recs.append(a)

# Stored MD/NM that disagree with the reference.
for k in range(6):
    recs.append(make(5000 + 40 * k, [(0, 100)], tags=[('MD', '99A0'), ('NM', 7)]))

# Secondary and supplementary.
for k in range(6):
    recs.append(make(6000 + 30 * k, [(0, 100)], flag=0x100 if k % 2 else 0x800))


def pair(p1, p2, name, r1rev=False, mate_unmapped=False):
    f1 = 0x1 | 0x40 | (0x10 if r1rev else 0) | (0x20 if not r1rev else 0)
    f2 = 0x1 | 0x80 | (0x10 if not r1rev else 0) | (0x20 if r1rev else 0)
    a = make(p1, [(0, 100)], flag=f1, name=name)
    if mate_unmapped:
        b = make(p1, None, flag=0x1 | 0x80 | 0x4, name=name, seq=read_from(p1, [(0, 100)]))
        b.reference_id = tid
        b.reference_start = p1
        a.flag |= 0x8
        a.flag &= ~0x20
    else:
        b = make(p2, [(0, 100)], flag=f2, name=name)
    for x, y in ((a, b), (b, a)):
        x.next_reference_id = y.reference_id
        x.next_reference_start = y.reference_start
    if not mate_unmapped:
        left = min(p1, p2)
        right = max(p1, p2) + 100
        t = right - left
        a_left = p1 < p2 or (p1 == p2)
        a.template_length = t if a_left else -t
        b.template_length = -t if a_left else t
    return [a, b]


for k in range(10):
    recs += pair(7000 + 80 * k, 7150 + 80 * k, 'near%d' % k)
for k in range(4):
    recs += pair(800 + 10 * k, 15000 + 10 * k, 'far%d' % k)
# Dovetailed: the reverse mate 10 bases before its forward mate.
for k in range(3):
    recs += pair(9010 + 200 * k, 9000 + 200 * k, 'dove%d' % k)
for k in range(4):
    recs += pair(10000 + 300 * k, None, 'munm%d' % k, mate_unmapped=True)
# Unplaced unmapped reads.
for k in range(6):
    recs.append(make(-1, None, flag=4, seq=''.join(rng.choice('ACGT') for _ in range(100))))

for r in recs:
    out.write(r)
out.close()
