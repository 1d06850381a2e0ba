# Arguments changed during the run without the script's own calls, then a
# failure in close(), a wait for a stop signal, or a good end:
# Algo(ctx, END, OUT_BAM, SRC_BAM, OUT_VCF, SRC_VCF, INDEXED, MINE), END
# "fail", "stop" or "well":
#   OUT_BAM  written by pysam (a C library) from SRC_BAM, read by pysam
#   OUT_VCF  no file before the run, written by bcftools from SRC_VCF
#   INDEXED  an input, indexed by samtools index
#   MINE     written by the script's own open()
# "stop" notes "ready" in the folder named by $QV_SIDE once all is written,
# then waits a minute.
import os
import subprocess
import time

import pysam

SIDE = os.environ.get("QV_SIDE", ".")
# Not a word of htslib's on reading a BAM that has no index.
pysam.set_verbosity(0)


class Algo:
    def __init__(self, ctx, end, out_bam, src_bam, out_vcf, src_vcf, indexed, mine):
        self.end = end
        self.out_bam, self.src_bam, self.out_vcf, self.src_vcf = out_bam, src_bam, out_vcf, src_vcf
        self.indexed, self.mine = indexed, mine

    def open(self):
        pass

    def run(self):
        with pysam.AlignmentFile(self.src_bam, "rb") as src, \
                pysam.AlignmentFile(self.out_bam, "wb", template=src) as out:
            for read in src:
                out.write(read)
        subprocess.run(["bcftools", "view", "--no-version", "-Oz", "-o", self.out_vcf, self.src_vcf], check=True)
        subprocess.run(["samtools", "index", self.indexed], check=True)
        with open(self.mine, "w") as f:
            f.write("written by the script\n")
        if self.end == "stop":
            with open(os.path.join(SIDE, "ready.tmp"), "w") as f:
                f.write("%d\n" % os.getpid())
            os.rename(os.path.join(SIDE, "ready.tmp"), os.path.join(SIDE, "ready"))
            time.sleep(60)

    def close(self):
        if self.end == "fail":
            raise RuntimeError("failing at the end, on purpose")
