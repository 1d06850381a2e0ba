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
    head += ['##INFO=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">']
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

# Genotyping: A has a het SNP at 10, B a homozygous deletion of the two bases
# after 10, C a reference block over both; "bad" has a PL list one short.
snp = {'A': 'T', 'C': 'T', 'G': 'T', 'T': 'C'}[seq[9]]
ref3 = seq[9:12]
gvcf('sa.g.vcf', ['SA'], [
    block('GT:PL', '0/0:0,30,300', end=9),
    '\t'.join(['chr1', '10', '.', seq[9], f'{snp},<NON_REF>', '100', '.', 'DP=20', 'GT:PL', '0/1:300,0,300,400,400,500']),
    '\t'.join(['chr1', '11', '.', seq[10], '<NON_REF>', '.', '.', 'END=300', 'GT:PL', '0/0:0,30,300'])])
gvcf('sb.g.vcf', ['SB'], [
    block('GT:PL', '0/0:0,30,300', end=9),
    '\t'.join(['chr1', '10', '.', ref3, f'{seq[9]},<NON_REF>', '100', '.', 'DP=15', 'GT:PL', '1/1:500,300,0,500,300,600']),
    '\t'.join(['chr1', '13', '.', seq[12], '<NON_REF>', '.', '.', 'END=300', 'GT:PL', '0/0:0,30,300'])])
gvcf('sc.g.vcf', ['SC'], [block('GT:PL', '0/0:0,20,200')])
gvcf('bad.g.vcf', ['SD'], [
    block('GT:PL', '0/0:0,30,300', end=9),
    '\t'.join(['chr1', '10', '.', seq[9], f'{snp},<NON_REF>', '100', '.', '.', 'GT:PL', '0/1:300,0,300,400'])])
# The expected joint record: REF is B's, A's SNP is extended to it, B's PL
# and C's block answer for the alleles they lack through <NON_REF>.
with open(f'{out}/expect.txt', 'w') as f:
    f.write('\t'.join(['chr1', '10', ref3, f'{snp}{ref3[1:]},{seq[9]}', 'AC=1,2;AF=0.167,0.333;AN=6;DP=35',
                       '0/1:300,0,300,400,400,500', '2/2:500,500,600,300,300,0', '0/0:0,20,200,20,200,200']) + '\n')
