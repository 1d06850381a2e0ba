#!/usr/bin/python3
"""A small data set for the given-allele cases of every caller that reads one.

Usage: given_table_fixture.py DIR
Writes DIR/ref.fa (+ .fai), DIR/reads.bam (+ .bai), DIR/given.vcf (the cases)
and DIR/good.vcf (the same file without the records whose REF is wrong).
Contig c1 (3 kb): one read over 1001-1150; 30 reads over 2101-2400, half of
them with a T at 2201 (het SNP).
"""
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(11)
L = 3000
ref = ''.join(rng.choice('ACGT') for _ in range(L))
with open(f'{out}/ref.fa', 'w') as f:
    f.write('>c1\n' + '\n'.join(ref[i:i + 60] for i in range(0, L, 60)) + '\n')
pysam.faidx(f'{out}/ref.fa')


def other(b, k=0):
    return [x for x in 'ACGT' if x != b][k]


snp = other(ref[2200])
header = {'HD': {'VN': '1.6', 'SO': 'coordinate'}, 'SQ': [{'SN': 'c1', 'LN': L}], 'RG': [{'ID': 'r', 'SM': 's'}]}
reads = [(1000, ref[1000:1150])]
for k in range(30):
    s = 2100 + k * 5
    seq = ref[s:s + 150]
    if k % 2:
        seq = seq[:2200 - s] + snp + seq[2201 - s:]
    reads.append((s, seq))
with pysam.AlignmentFile(f'{out}/reads.bam', 'wb', header=header) as f:
    for k, (s, seq) in enumerate(reads):
        a = pysam.AlignedSegment()
        a.query_name = f'r{k}'
        a.query_sequence = seq
        a.flag = 16 if k % 3 == 0 else 0
        a.reference_id = 0
        a.reference_start = s
        a.mapping_quality = 60
        a.cigartuples = [(0, len(seq))]
        a.query_qualities = pysam.qualitystring_to_array('I' * len(seq))
        a.set_tag('RG', 'r')
        f.write(a)
pysam.index(f'{out}/reads.bam')

# (position, REF, ALT, REF matches): an MNP under the one read, a REF that
# is not the reference there, the het SNP with a lower-case REF, a wrong
# two-base REF, a SNP on the reads without evidence for it.
cases = [
    (1051, ref[1050:1052], other(ref[1050]) + other(ref[1051]), True),
    (1101, other(ref[1100]), ref[1100], False),
    (2201, ref[2200].lower(), snp, True),
    (2301, other(ref[2300]) + ref[2301], ref[2300], False),
    (2351, ref[2350], other(ref[2350]), True),
]
head = '##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
for name, keep in (('given', lambda c: True), ('good', lambda c: c[3])):
    with open(f'{out}/{name}.vcf', 'w') as f:
        f.write(head + ''.join(f'c1\t{p}\t.\t{r}\t{a}\t.\tPASS\t.\n' for p, r, a, ok in cases if keep((p, r, a, ok))))
