#!/usr/bin/python3
"""Joint MQ against the inputs: for every site of the joint VCF, MQ must be
sqrt(sum RAW_MQ / sum DP) over the input GVCFs with a record starting at the
position that carries RAW_MQ (to 0.01), and no site whose carriers all have a
single-sample MQ of at least 40 may fall below 40.

Usage: joint_mq_check.py JOINT.vcf.gz INPUT.g.vcf.gz ...
Prints one summary line; exit status 1 when a check fails.
"""
import math
import sys

import pysam

joint = pysam.VariantFile(sys.argv[1])
inputs = [pysam.VariantFile(p) for p in sys.argv[2:]]
# Per input: (contig, pos) -> (RAW_MQ, DP) of records that carry RAW_MQ.
raw = []
for f in inputs:
    d = {}
    for r in f:
        if 'RAW_MQ' in r.info and 'DP' in r.info:
            d[(r.contig, r.pos)] = (float(r.info['RAW_MQ']), int(r.info['DP']), r.samples[0].name)
    raw.append(d)
sites = bad_formula = low = 0
examples = []
for r in joint:
    if 'MQ' not in r.info:
        continue
    sites += 1
    hits = [d[(r.contig, r.pos)] for d in raw if (r.contig, r.pos) in d]
    s = sum(h[0] for h in hits)
    n = sum(h[1] for h in hits)
    want = math.sqrt(s / n) if n else 0.0
    if abs(want - float(r.info['MQ'])) > 0.01:
        bad_formula += 1
        if len(examples) < 3:
            examples.append(f'{r.contig}:{r.pos} MQ {r.info["MQ"]} want {want:.2f}')
    carriers = {h[2]: math.sqrt(h[0] / h[1]) if h[1] else 0.0 for h in hits}
    called = [s.name for s in r.samples.values() if any(a not in (None, 0) for a in (s['GT'] or ()))]
    mqs = [carriers[c] for c in called if c in carriers]
    if mqs and min(mqs) >= 40 and float(r.info['MQ']) < 40:
        low += 1
        if len(examples) < 6:
            examples.append(f'{r.contig}:{r.pos} MQ {r.info["MQ"]} carriers {min(mqs):.1f}+')
print(f'{sites} sites with MQ, {bad_formula} off the formula, {low} below 40 with carriers at 40 or more'
      + (': ' + '; '.join(examples) if examples else ''))
sys.exit(1 if bad_formula or low else 0)
