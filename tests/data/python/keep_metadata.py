# Claims of an argument that keep what its earlier file had beside its bytes,
# then a failure in close() or a good end: Algo(ctx, END, CASE, ARGS...), END
# "fail" or "well". What the script and its programs saw goes to the folder
# named by $QV_SIDE ("seen"), never to an argument.
#   metadata CALL ARG      CALL, a call that changes no byte of the BAM ARG:
#                          chmod (0600), touch (pathlib), rplus (an "r+b"
#                          open writing nothing) or truncate (a negative
#                          length, its OSError caught); then what a program
#                          of the script finds of the folder (ls -A) and of
#                          ARG's index (samtools idxstats, a region counted)
#   index HOW ARG SRC      ARG written anew from SRC, then indexed by a
#                          program: copy (open "wb" and SRC's bytes, samtools
#                          index), view (open "wb" closed, samtools view -b
#                          -o, samtools index), tabix (open "wb" and SRC's
#                          bytes, tabix -f), bcftools (open "wb" closed,
#                          bcftools view -Oz -o from a plain VCF, bcftools
#                          index -t -f)
#   append ARG             open(ARG, "a"), one line written
import os
import pathlib
import shutil
import subprocess

SIDE = os.environ.get("QV_SIDE", ".")


def seen(*lines):
    with open(os.path.join(SIDE, "seen"), "a") as f:
        f.write("".join(line + "\n" for line in lines))


def program(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    return "%s: %d %s %s" % (cmd[1] if cmd[0] == "samtools" else cmd[0], r.returncode,
                             r.stdout.strip().replace("\n", " | "), r.stderr.strip().replace("\n", " | "))


class Algo:
    def __init__(self, ctx, end, case, *args):
        self.end, self.case, self.args = end, case, args

    def open(self):
        pass

    def run(self):
        getattr(self, "run_" + self.case)(*self.args)

    def close(self):
        if self.end == "fail":
            raise RuntimeError("failing at the end, on purpose")

    def run_metadata(self, call, arg):
        if call == "chmod":
            os.chmod(arg, 0o600)
        elif call == "touch":
            pathlib.Path(arg).touch()
        elif call == "rplus":
            with open(arg, "r+b"):
                pass
        elif call == "truncate":
            try:
                os.truncate(arg, -1)
                seen("truncate: went through")
            except OSError as e:
                seen("truncate: %s" % type(e).__name__)
        folder = os.path.dirname(arg) or "."
        seen(program("ls", "-A", folder), program("samtools", "idxstats", arg),
             program("samtools", "view", "-c", arg, "chr1:1-150"))

    def run_index(self, how, arg, src):
        if how in ("copy", "tabix"):
            with open(src, "rb") as s, open(arg, "wb") as f:
                shutil.copyfileobj(s, f)
        else:
            open(arg, "wb").close()
        if how == "copy":
            cmd = ["samtools", "index", arg]
        elif how == "view":
            subprocess.run(["samtools", "view", "--no-PG", "-b", "-o", arg, src], check=True)
            cmd = ["samtools", "index", arg]
        elif how == "tabix":
            cmd = ["tabix", "-f", "-p", "vcf", arg]
        else:
            subprocess.run(["bcftools", "view", "--no-version", "-Oz", "-o", arg, src], check=True)
            cmd = ["bcftools", "index", "-t", "-f", arg]
        subprocess.run(cmd, check=True)

    def run_append(self, arg):
        with open(arg, "a") as f:
            f.write("appended\n")
