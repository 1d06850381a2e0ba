#!/usr/bin/python3
"""A heterozygous 40-base insertion that the aligner shows only as soft clips.

Usage: asm_clipped_ins_fixture.py DIR
Writes DIR/ref.fa (+ .fai), DIR/reads.bam (+ .bai) and DIR/truth.txt
("contig pos REF ALT", 1-based, left-aligned). 150-base pairs at 20x from
each of two haplotypes of a 4-kb contig, one haplotype carrying 40 bases
after position 2000. Reads of that haplotype crossing the insertion are
written as an aligner that does not open long gaps near read ends would:
the longer aligned side kept, the rest soft-clipped; one read alone carries
the insertion as "40I".
"""
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(40)
L, AT, N = 4000, 2000, 40
ref = ''.join(rng.choice('ACGT') for _ in range(L))
ins = ''.join(rng.choice('ACGT') for _ in range(N))
# A base that cannot slide the insertion: neither end repeats its flank.
while ins[0] == ref[AT] or ins[-1] == ref[AT - 1]:
    ins = ''.join(rng.choice('ACGT') for _ in range(N))
alt = ref[:AT] + ins + ref[AT:]
with open(f'{out}/ref.fa', 'w') as f:
    f.write('>ins1\n' + '\n'.join(ref[i:i + 60] for i in range(0, L, 60)) + '\n')
pysam.faidx(f'{out}/ref.fa')
with open(f'{out}/truth.txt', 'w') as f:
    f.write(f'ins1 {AT} {ref[AT - 1]} {ref[AT - 1]}{ins}\n')

comp = str.maketrans('ACGT', 'TGCA')
M, S, I = 0, 4, 1


def place(hap, start, length, carrier_done):
    """Reference start and CIGAR of hap[start:start+length]."""
    if hap is ref or start + length <= AT:
        return start, [(M, length)], carrier_done
    if start >= AT + N:
        return start - N, [(M, length)], carrier_done
    left = max(0, AT - start)                  # bases before the insertion
    inside = min(start + length, AT + N) - max(start, AT)
    right = length - left - inside             # bases after it
    if left > 0 and right > 0 and not carrier_done:
        return start, [(M, left), (I, inside), (M, right)], True
    if left >= right:
        return start, [(M, left), (S, length - left)], carrier_done
    return AT, [(S, length - right), (M, right)], carrier_done


header = {'HD': {'VN': '1.6', 'SO': 'coordinate'}, 'SQ': [{'SN': 'ins1', 'LN': L}],
          'RG': [{'ID': 'rg', 'SM': 'sample'}]}
reads = []
carrier = False
n = 0
for hap in (ref, alt):
    pairs = 20 * len(hap) // 300
    for k in range(pairs):
        frag = rng.randint(300, 450)
        s = rng.randint(0, len(hap) - frag)
        name = f'p{n}'
        n += 1
        ends = []
        for first, (b, rev) in ((True, (s, False)), (False, (s + frag - 150, True))):
            seq = hap[b:b + 150]
            pos, cigar, carrier = place(hap, b, 150, carrier)
            ends.append((first, pos, cigar, seq, rev))
        for first, pos, cigar, seq, rev in ends:
            mate = ends[1] if first else ends[0]
            a = pysam.AlignedSegment()
            a.query_name = name
            a.query_sequence = seq
            a.flag = 1 | 2 | (64 if first else 128) | (16 if rev else 0) | (0 if rev else 32)
            a.reference_id = 0
            a.reference_start = pos
            a.mapping_quality = 60
            a.cigartuples = cigar
            a.next_reference_id = 0
            a.next_reference_start = mate[1]
            a.template_length = (frag if not rev else -frag)
            a.query_qualities = pysam.qualitystring_to_array('I' * 150)
            a.set_tag('RG', 'rg')
            reads.append(a)
reads.sort(key=lambda a: (a.reference_start, a.query_name, a.flag))
with pysam.AlignmentFile(f'{out}/reads.bam', 'wb', header=header) as f:
    for a in reads:
        f.write(a)
pysam.index(f'{out}/reads.bam')
