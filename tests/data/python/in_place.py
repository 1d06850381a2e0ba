# What a script writes to its arguments is there at once, for the programs
# it starts and under every other name, as when plain Python writes them:
# Algo(ctx, CASE, ARGS...) runs CASE (a method below) with the arguments and
# prints what the script saw as one JSON line. The rows run it under the
# driver and under plain Python, each from a copy of the same folders, and
# compare what each printed and left.
import json
import os
import shutil
import stat
import subprocess
import sys

# A region holding two of the reads of in.bam and one of the earlier BAM's,
# two records of the new VCF and none of the earlier one.
REGION = "chr1:1-100"
VCF = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
       "chr1\t10\tnew1\tA\tC\t50\tPASS\t.\nchr1\t60\tnew2\tG\tT\t50\tPASS\t.\n")


def write(name, text, how="w"):
    with open(name, how) as f:
        f.write(text)


def read(name):
    try:
        with open(name) as f:
            return f.read()
    except OSError as e:
        return type(e).__name__


def sh(command):
    subprocess.run(command, shell=True, check=True)


def names(d="."):
    return sorted(os.listdir(d)) if os.path.isdir(d) else None


def scan(d):
    # What a size or checksum manifest reads of each entry.
    with os.scandir(d) as it:
        return sorted([e.name, e.is_symlink(), e.is_file(), e.stat().st_size if e.is_file() else None]
                      for e in it)


def tree(top="."):
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, ds, fs in os.walk(top) for n in ds + fs)


def count(bam):
    return subprocess.run(["samtools", "view", "-c", bam, REGION], capture_output=True, text=True).stdout.strip()


class Algo:
    def __init__(self, ctx, case, *args):
        self.case, self.args = case, args

    def open(self):
        pass

    def run(self):
        seen = getattr(self, "run_" + self.case.replace("-", "_"))(*self.args)
        print(json.dumps(seen, sort_keys=True))
        sys.stdout.flush()

    def close(self):
        pass

    # A header the script writes, the rows a shell appends.
    def run_header_rows(self, out):
        write(out, "header\n")
        sh(f"printf 'row1\\nrow2\\n' >> {out}")
        return {"out": read(out)}

    # A placeholder a program then writes over.
    def run_placeholder_sort(self, out):
        write(out, "placeholder\n")
        sh(f"sort -o {out} in.txt")
        return {"out": read(out), "listing": names()}

    # An earlier file removed, then a program writes the name anew.
    def run_removed_then(self, how, out):
        if os.path.exists(out):
            os.remove(out)
        command = {"cp": f"cp in.txt {out}", "sort": f"sort -o {out} in.txt",
                   "samtools": f"samtools view -b -o {out} in.sam", "redirect": f"cat in.txt > {out}"}[how]
        sh(command)
        return {"exists": os.path.exists(out), "listing": names()}

    def run_removed_cp(self, out):
        return self.run_removed_then("cp", out)

    def run_removed_sort(self, out):
        return self.run_removed_then("sort", out)

    def run_removed_samtools(self, out):
        seen = self.run_removed_then("samtools", out)
        seen["reads"] = subprocess.run(["samtools", "view", out], capture_output=True, text=True).stdout
        return seen

    def run_removed_redirect(self, out):
        return self.run_removed_then("redirect", out)

    # A BAM copied to the argument, then indexed by samtools, which must
    # index the new reads: a region read through the index counts them.
    def run_copy_index(self, out):
        shutil.copyfile("in.bam", out)
        sh(f"samtools index {out}")
        return {"region": count(out), "listing": names()}

    # A VCF written, compressed and indexed by the usual tools.
    def run_vcf_bgzip(self, vcf, gz):
        write(vcf, VCF)
        sh(f"bgzip -c {vcf} > {gz}")
        sh(f"tabix -f -p vcf {gz}")
        region = subprocess.run(["tabix", gz, REGION], capture_output=True, text=True).stdout
        return {"region": region, "listing": names()}

    # out/latest.txt, a link to ../runs/run5.txt, written; then the runs
    # folder archived, copied and compared, which must all hold the new text.
    def run_link_archives(self, link):
        # Imported here: the other cases start quicker without them.
        import filecmp
        import tarfile
        import zipfile
        write(link, "five\n")
        with tarfile.open("runs.tar", "w") as t:
            t.add("runs")
            t.add("out")
        with tarfile.open("runs.tar") as t:
            members = [[m.name, m.type.decode(), m.linkname, t.extractfile(m).read().decode() if m.isfile() else None]
                       for m in t.getmembers()]
        zipped = shutil.make_archive("runs_zip", "zip", base_dir="runs")
        with zipfile.ZipFile(zipped) as z:
            zipped_members = sorted([n, z.read(n).decode()] for n in z.namelist())
        # Archives carry times: what they hold is compared, not their bytes.
        os.remove("runs.tar")
        os.remove(zipped)
        shutil.copytree("runs", "copy")
        shutil.copytree("out", "out_files")
        shutil.copytree("out", "out_links", symlinks=True)
        d = filecmp.dircmp("runs", "copy")
        return {"tar": members, "zip": zipped_members, "same": filecmp.cmp(link, "copy/run5.txt", shallow=False),
                "dircmp": [sorted(d.same_files), sorted(d.diff_files), sorted(d.left_only), sorted(d.right_only)],
                "scan": scan("runs"), "link": read(link), "copy": read("out_files/latest.txt")}

    # Then appended, removed, or renamed by the target's own name.
    def run_link_append_target(self, link):
        write(link, "five\n")
        write("runs/run5.txt", "more\n", "a")
        return {"link": read(link), "target": read("runs/run5.txt"), "scan": scan("runs")}

    def run_link_remove_target(self, link):
        write(link, "five\n")
        os.remove("runs/run5.txt")
        return {"exists": os.path.exists(link), "lexists": os.path.lexists(link), "runs": names("runs"),
                "out": scan("out")}

    def run_link_rename_target(self, link):
        write(link, "five\n")
        os.rename("runs/run5.txt", "runs/run6.txt")
        return {"exists": os.path.exists(link), "run6": read("runs/run6.txt"), "runs": scan("runs")}

    def run_link_rmtree(self, link):
        write(link, "five\n")
        shutil.rmtree("runs")
        return {"exists": os.path.exists(link), "lexists": os.path.lexists(link), "tree": tree()}

    # A link naming no file: written, the file it names is made.
    def run_dangling(self, link):
        write(link, "new\n")
        d = os.path.dirname(link)
        return {"scan": scan(d), "link": read(link), "tree": tree(), "islink": os.path.islink(link)}

    # A link argument removed then written, or replaced by a part file: a
    # file of its own at its name, the file it named untouched.
    def run_link_removed_written(self, link):
        if os.path.exists(link):
            os.remove(link)
        write(link, "mine\n")
        return {"islink": os.path.islink(link), "link": read(link), "real": read("real/t.txt"), "out": scan("out")}

    def run_link_part_replace(self, link):
        write(link + ".part", "mine\n")
        os.replace(link + ".part", link)
        return {"islink": os.path.islink(link), "link": read(link), "real": read("real/t.txt"), "out": scan("out")}

    # An argument with another hard link: open(a, "w") truncates the one
    # file, so both names give the new text.
    def run_hard_link(self, a, b):
        write(a, "NEW\n")
        return {"b": read(b), "same": os.path.samefile(a, b), "links": os.stat(a).st_nlink, "scan": scan(".")}

    # An argument written, then renamed onto another argument.
    def run_rename_onto(self, a, b):
        write(a, "from a\n")
        os.rename(a, b)
        return {"a": os.path.exists(a), "b": read(b), "listing": names()}

    # A mkstemp file beside the argument replacing it: its text and its
    # mode (0600) are the argument's.
    def run_mkstemp_replace(self, out):
        import tempfile
        fd, part = tempfile.mkstemp(dir=os.path.dirname(out))
        with os.fdopen(fd, "w") as f:
            f.write("made\n")
        os.replace(part, out)
        return {"out": read(out), "mode": oct(stat.S_IMODE(os.stat(out).st_mode)), "listing": names("out")}

    # A removal through a folder link, the link removed afterwards.
    def run_folder_link_remove(self, arg):
        os.remove(arg)
        os.remove(os.path.dirname(arg))
        return {"real": names("real"), "tree": tree()}

    # An argument written, then appended by a child the script waits for on
    # its pipe, then appended by the script again.
    def run_popen_append(self, out):
        write(out, "head\n")
        p = subprocess.Popen(["sh", "-c", f"echo child >> {out} && echo done"], stdout=subprocess.PIPE)
        said = p.stdout.read().decode()
        p.stdout.close()
        p.wait()
        seen = {"said": said, "after_child": read(out)}
        write(out, "tail\n", "a")
        seen["out"] = read(out)
        return seen
