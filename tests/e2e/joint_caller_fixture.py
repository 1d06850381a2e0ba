#!/usr/bin/python3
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


def gvcf(name, samples, rows, block=True, contigs=(('chr1', 300),), info=()):
    head = ['##fileformat=VCFv4.2'] + list(info)
    if block:
        head += ['##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
                 '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
                 '##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)']
    head += ['##INFO=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">',
             '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
             '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
             '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">',
             '##FORMAT=<ID=SAC,Number=.,Type=Integer,Description="Allelic depths by strand">']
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
for key, value in (('AD', '1,2'), ('SAC', '1,2,3,4')):
    gvcf(f'bad{key.lower()}.g.vcf', ['SD'], [
        block('GT:PL', '0/0:0,30,300', end=9),
        '\t'.join(['chr1', '10', '.', seq[9], f'{snp},<NON_REF>', '100', '.', 'DP=5', f'GT:{key}:PL',
                   f'0/1:{value}:300,0,300,400,400,500'])])
# The expected joint record: REF is B's, A's SNP is extended to it, B's PL
# and C's block answer for the alleles they lack through <NON_REF>.
with open(f'{out}/expect.txt', 'w') as f:
    f.write('\t'.join(['chr1', '10', ref3, f'{snp}{ref3[1:]},{seq[9]}', 'AC=1,2;AF=0.167,0.333;AN=6;DP=35',
                       '0/1:300,0,300,400,400,500', '2/2:500,500,600,300,300,0', '0/0:0,20,200,20,200,200']) + '\n')

# Edge cases of the genotyping, each a run over a few of the files below with
# the records it must give (cases.tsv: name, options, inputs, query, expected
# lines joined by "|").


def rec(pos, ref, alts, info, fmt, value):
    return '\t'.join(['chr1', str(pos), '.', ref, alts, '.', '.', info, fmt, value])


def blk(begin, end, fmt='GT:PL', value='0/0:0,30,300'):
    return '\t'.join(['chr1', str(begin), '.', seq[begin - 1], '<NON_REF>', '.', '.', f'END={end}', fmt, value])


def other(base, k=0):
    return [b for b in 'ACGT' if b != base][k]


x61 = other(seq[60])
# P: a kept deletion of the two bases after 60 (AD over REF, deletion, <NON_REF>).
gvcf('ep.g.vcf', ['P'], [
    blk(1, 59),
    rec(60, seq[59:62], f'{seq[59]},<NON_REF>', 'DP=15', 'GT:AD:DP:PL', '1/1:0,15,0:15:500,300,0,500,300,600'),
    blk(63, 300)])
# The same deletion too weak to be written.
gvcf('epw.g.vcf', ['P'], [
    blk(1, 59),
    rec(60, seq[59:62], f'{seq[59]},<NON_REF>', 'DP=15', 'GT:AD:DP:PL', '0/0:15,0,0:15:0,10,100,10,100,100'),
    blk(63, 300)])
# Q: a block whose MIN_DP is its depth, a het two-base change at 61 sharing
# its last base with REF, with strand counts.
gvcf('eq.g.vcf', ['Q'], [
    blk(1, 60, 'GT:DP:MIN_DP:PL', '0/0:12:7:0,30,300'),
    rec(61, seq[60:62], f'{x61}{seq[61]},<NON_REF>', 'DP=20', 'GT:AD:DP:SAC:PL',
        '0/1:10,10,0:20:5,5,6,4,0,0:300,0,300,400,400,500'),
    blk(63, 300)])
# R: "<*:DEL>" at 61 and "*" alone at 62, without AD.
gvcf('er.g.vcf', ['R'], [
    blk(1, 60),
    rec(61, seq[60], '<*:DEL>,<NON_REF>', 'DP=9', 'GT:DP:PL', '1/1:9:500,300,0,500,300,600'),
    rec(62, seq[61], '*,<NON_REF>', 'DP=9', 'GT:DP:PL', '1/1:9:500,300,0,500,300,600'),
    blk(63, 300)])
# Allele limit: three SNPs at 100 scoring -300, -300 and -500; X also has a SNP at
# 120 whose inputs give no depth.
a100 = [other(seq[99], k) for k in range(3)]
gvcf('ex.g.vcf', ['X'], [
    blk(1, 99),
    rec(100, seq[99], f'{a100[0]},<NON_REF>', 'DP=10', 'GT:AD:DP:PL', '0/1:5,5,0:10:300,0,1000,1000,1000,2000'),
    blk(101, 119),
    rec(120, seq[119], f'{other(seq[119])},<NON_REF>', 'DP=0', 'GT:DP:PL', '0/1:0:300,0,300,400,400,500'),
    blk(121, 300)])
gvcf('ey.g.vcf', ['Y'], [
    blk(1, 99),
    rec(100, seq[99], f'{a100[1]},<NON_REF>', 'DP=10', 'GT:AD:DP:PL', '0/1:5,5,0:10:300,0,1000,1000,1000,2000'),
    blk(101, 300)])
gvcf('ez.g.vcf', ['Z'], [
    blk(1, 99),
    rec(100, seq[99], f'{a100[2]},<NON_REF>', 'DP=10', 'GT:AD:DP:PL', '0/1:5,5,0:10:500,0,1000,1000,1000,2000'),
    blk(101, 300)])
# Reference blocks whose every PL is 0.
gvcf('e0.g.vcf', ['N'], [blk(1, 300, 'GT:PL', '0/0:0,0,0')])

# Mapping quality over a cohort: carrier A (20 reads, MQ 57.6) and carrier B
# (10 reads, MQ 40) at 200; the other samples sit in reference blocks of depth
# 25, one of them starting at 200, some without MIN_DP, some without
# information (a no-call). Only the carriers' reads are in RAW_MQ, so only
# their depth divides it, however many blocks there are.
raw_mq = ['##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description="Raw data for RMS mapping quality">']
x200 = other(seq[199])
for name, dp, raw in (('mqa', 20, '66355.20'), ('mqb', 10, '16000.00')):
    gvcf(f'{name}.g.vcf', [name.upper()], [
        blk(1, 199),
        rec(200, seq[199], f'{x200},<NON_REF>', f'DP={dp};RAW_MQ={raw}', 'GT:AD:DP:PL',
            f'0/1:{dp // 2},{dp - dp // 2},0:{dp}:300,0,300,400,400,500'),
        blk(201, 300)], info=raw_mq)
blocks = [('GT:DP:MIN_DP:PL', '0/0:30:25:0,60,600'), ('GT:DP:PL', '0/0:25:0,60,600'),
          ('GT:DP:MIN_DP:PL', '0/0:30:25:0,0,0')]
for k in range(8):
    gvcf(f'mqr{k}.g.vcf', [f'R{k}'], [blk(1, 300, *blocks[k % 3])], info=raw_mq)
gvcf('mqs.g.vcf', ['S'], [blk(1, 199, 'GT:DP:MIN_DP:PL', '0/0:30:25:0,60,600'),
                          blk(200, 300, 'GT:DP:MIN_DP:PL', '0/0:30:25:0,60,600')], info=raw_mq)
blocks9 = ' '.join(f'mqr{k}' for k in range(8)) + ' mqs'

q = '%POS %REF %ALT [%GT:%AD:%DP ]'
d = seq[59:62]
cases = [
    ('spankept', '', 'ep eq er', q,
     [f'60 {d} {seq[59]} 1/1:0,15:15 0/0:7,0:7 0/0:0,0:0',
      f'61 {seq[60:62]} {x61}{seq[61]},* 2/2:0,0,15:15 0/1:10,10,0:20 2/2:9,0,0:9']),
    ('spandropped', '', 'epw eq', q, [f'61 {seq[60]} {x61} 0/0:15,0:15 0/1:10,10:20']),
    ('sac', '', 'ep eq', '[%SAC ]', ['. .', '. 5,5,6,4,0,0']),
    ('limit', '--max_alt_alleles 2', 'ex ey ez', '%POS %ALT [%GT:%AD ]',
     [f'100 {a100[0]},{a100[2]} 0/1:5,5,0 0/0:5,0,0 0/2:5,0,5']),
    ('nolimit', '', 'ex ey ez', '%POS %ALT [%GT:%AD ]',
     [f'100 {a100[0]},{a100[1]},{a100[2]} 0/1:5,5,0,0 0/2:5,0,5,0 0/3:5,0,0,5']),
    # Reference-only sites: every position in mode all, with QUAL and
    # genotypes missing when every PL is 0; none in confident mode.
    ('refall', '--emit_mode all', 'e0', '%QUAL %ALT [%GT]', ['. . ./.'] * 300),
    ('refconf', '--emit_mode confident', 'e0', '%QUAL %ALT [%GT]', []),
    ('mq1', '', 'mqa', '%POS %MQ %DP', ['200 57.6 20']),
    ('mq2', '', 'mqa mqr1', '%POS %MQ %DP', ['200 57.6 45']),
    ('mq10', '', f'mqa {blocks9}', '%POS %MQ %DP', ['200 57.6 245']),
    ('mq11', '', f'mqa mqb {blocks9}', '%POS %MQ %DP', ['200 52.39 255']),
]
with open(f'{out}/cases.tsv', 'w') as f:
    for name, opts, inputs, query, lines in cases:
        f.write('\t'.join([name, opts or '-', ' '.join(i + '.g.vcf.gz' for i in inputs.split()), query, '|'.join(lines)]) + '\n')
