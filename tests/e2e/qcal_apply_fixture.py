#!/usr/bin/python3
"""Small fixtures for applying recalibration tables.

usage: qcal_apply_fixture.py ref.fa.fai chr3_bases OUTDIR

Writes OUTDIR/reads.sam (read groups rg1 and rg2, ILLUMINA, 40 reads of 40
bases each from chr3 with qualities 0..45 spread over every position, pairs
in both orientations) and OUTDIR/t.txt, a table for rg1 and rg2 whose
quality lines claim error rates near each quality, with context and cycle
lines, so recalibrated values differ by quality, context and cycle.
"""
import sys


def main():
    fai, bases, out = sys.argv[1:4]
    bases = bases.upper()
    with open(out + "/reads.sam", "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n")
        for line in open(fai):
            name, length = line.split("\t")[:2]
            f.write(f"@SQ\tSN:{name}\tLN:{length}\n")
        f.write("@RG\tID:rg1\tSM:s\tPL:ILLUMINA\n@RG\tID:rg2\tSM:s\tPL:illumina\n")
        for k in range(40):
            pos = 10 + 7 * k
            seq = bases[pos:pos + 40]
            qual = "".join(chr(33 + (k * 7 + i) % 46) for i in range(40))
            flag = (0x1 | 0x2 | (0x40 if k % 2 == 0 else 0x80) | (0x10 if k % 3 == 0 else 0x20))
            rg = "rg1" if k % 4 < 2 else "rg2"
            f.write(f"r{k}\t{flag}\tchr3\t{pos + 1}\t60\t40M\tchr3\t{pos + 1}\t0\t{seq}\t{qual}\tRG:Z:{rg}\n")
    with open(out + "/t.txt", "w") as f:
        t0, t1, t2 = [], [], []
        for g, shift in (("rg1", 0), ("rg2", 3)):
            t0.append(f"{g}\tM\t30.0\t30.0\t1000000000\t{1e6:.2f}")
            t0.append(f"{g}\tI\t40.0\t40.0\t1000000000\t{1e5:.2f}")
            t0.append(f"{g}\tD\t35.0\t35.0\t1000000000\t{316227.77:.2f}")
            for q in range(6, 46):
                rate = 10 ** (-(q - shift) / 10)
                t1.append(f"{g}\t{q}\tM\t0\t1000000000\t{1e9 * rate:.2f}")
                for ctx, factor in (("AC", 2.0), ("GT", 0.5)):
                    t2.append(f"{g}\t{q}\t{ctx}\tContext\tM\t0\t100000000\t{1e8 * rate * factor:.2f}")
                for y, factor in ((1, 3.0), (2, 1.5), (-40, 0.4)):
                    t2.append(f"{g}\t{q}\t{y}\tCycle\tM\t0\t100000000\t{1e8 * rate * factor:.2f}")
        f.write("#:QUORVANE_QCAL_TABLE.V1:5\n")
        f.write("#:QUORVANE_QCAL_TABLE:2:1;\n#:QUORVANE_QCAL_TABLE:Arguments:Recalibration arguments\n")
        f.write("Argument\tValue\nmaximum_cycle_value\t500\n\n")
        f.write("#:QUORVANE_QCAL_TABLE:3:94\n#:QUORVANE_QCAL_TABLE:Quantized:Quality quantization map\n")
        f.write("QualityScore\tCount\tQuantizedScore\n")
        for q in range(94):
            f.write(f"{q}\t0\t{q}\n")
        f.write("\n")
        for name, cols, head, rows in (
            ("RecalTable0", 6, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", t0),
            ("RecalTable1", 6, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", t1),
            ("RecalTable2", 8, "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\t"
             "EmpiricalQuality\tObservations\tErrors", t2)):
            f.write(f"#:QUORVANE_QCAL_TABLE:{cols}:{len(rows)}\n#:QUORVANE_QCAL_TABLE:{name}:\n{head}\n")
            for r in rows:
                f.write(r + "\n")
            f.write("\n")


if __name__ == "__main__":
    main()
