#!/usr/bin/env python3
"""Tiny reference and hand-written GVCFs for the joint genotyper's checks.

Usage: joint_caller_fixture.py DIR
Writes ref.fa and plain-text GVCFs (the script compresses and indexes them):
  a.g.vcf    sample A, one reference block, diploid
  b.g.vcf    sample B, one reference block, first GT with four alleles
  m.g.vcf    samples M1 and M2 in one file, first record without GT
  dup.g.vcf  a second file with sample A
  plain.vcf  sample P with no GVCF lines
  alien.g.vcf sample X on a contig the reference lacks
"""
import random
import sys

out = sys.argv[1]
random.seed(3)
seq = ''.join(random.choice('ACGT') for _ in range(300))
with open(f'{out}/ref.fa', 'w') as f:
    f.write('>chr1\n' + '\n'.join(seq[i:i + 60] for i in range(0, 300, 60)) + '\n')


def gvcf(name, samples, rows, block=True, contigs=(('chr1', 300),)):
    head = ['##fileformat=VCFv4.2']
    if block:
        head += ['##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
                 '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
                 '##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)']
    head += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled likelihoods">',
             '##FILTER=<ID=LowQual,Description="Low quality">']
    head += [f'##contig=<ID={c},length={n}>' for c, n in contigs]
    head.append('\t'.join(['#CHROM', 'POS', 'ID', 'REF', 'ALT', 'QUAL', 'FILTER', 'INFO', 'FORMAT'] + samples))
    with open(f'{out}/{name}', 'w') as f:
        f.write('\n'.join(head + rows) + '\n')


def block(fmt, *values, contig='chr1', end=300):
    return '\t'.join([contig, '1', '.', seq[0], '<NON_REF>', '.', '.', f'END={end}', fmt] + list(values))


gvcf('a.g.vcf', ['A'], [block('GT:PL', '0/0:0,30,300')])
gvcf('b.g.vcf', ['B'], [block('GT:PL', '0/0/0/0:0,30,60,90,300')])
gvcf('m.g.vcf', ['M1', 'M2'], [block('PL', '0,30,300', '0,30,300')])
gvcf('dup.g.vcf', ['A'], [block('GT:PL', '0/0:0,30,300')])
gvcf('plain.vcf', ['P'], [block('GT:PL', '0/0:0,30,300')], block=False)
gvcf('alien.g.vcf', ['X'], [block('GT:PL', '0/0:0,30,300', contig='chrZ', end=50)],
     contigs=(('chr1', 300), ('chrZ', 50)))
