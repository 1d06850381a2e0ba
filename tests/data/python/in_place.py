# What a script writes to its arguments is there at once, for the programs
# it starts and under every other name, as when plain Python writes them.
# Algo(ctx, WORDS...) runs a series of cases, each given as "@CASE@FOLDER"
# and then its arguments: CASE is a method below, run with FOLDER (where
# its inputs are and its listings look) and the arguments, and what it saw
# is printed as one JSON line, an exception it raised included, so one case
# that goes wrong leaves the others to run. The rows run it under the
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


def names(d):
    return sorted(os.listdir(d)) if os.path.isdir(d) else None


def scan(d):
    # What a size or checksum manifest reads of each entry.
    with os.scandir(d) as it:
        return sorted([e.name, e.is_symlink(), e.is_file(), e.stat().st_size if e.is_file() else None]
                      for e in it)


def tree(top):
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, ds, fs in os.walk(top) for n in ds + fs)


def count(bam):
    return subprocess.run(["samtools", "view", "-c", bam, REGION], capture_output=True, text=True).stdout.strip()


class Algo:
    def __init__(self, ctx, *words):
        self.cases = []
        for w in words:
            if w.startswith("@"):
                _, case, folder = w.split("@")
                self.cases.append((case, folder, []))
            else:
                self.cases[-1][2].append(w)

    def open(self):
        pass

    def run(self):
        for case, folder, args in self.cases:
            try:
                seen = getattr(self, "run_" + case.replace("-", "_"))(folder, *args)
            except Exception as e:
                seen = {"raised": type(e).__name__, "what": str(e)}
            print(json.dumps([folder, seen], sort_keys=True))
            sys.stdout.flush()

    def close(self):
        pass

    # A header the script writes, the rows a shell appends.
    def run_header_rows(self, d, out):
        write(out, "header\n")
        sh(f"printf 'row1\\nrow2\\n' >> {out}")
        return {"out": read(out)}

    # A placeholder a program then writes over.
    def run_placeholder_sort(self, d, out):
        write(out, "placeholder\n")
        sh(f"sort -o {out} {d}/in.txt")
        return {"out": read(out), "listing": names(d)}

    # An earlier file removed, then a program writes the name anew.
    def run_removed_then(self, how, d, out):
        if os.path.exists(out):
            os.remove(out)
        command = {"cp": f"cp {d}/in.txt {out}", "sort": f"sort -o {out} {d}/in.txt",
                   "samtools": f"samtools view -b -o {out} {d}/in.sam", "redirect": f"cat {d}/in.txt > {out}"}[how]
        sh(command)
        return {"exists": os.path.exists(out), "listing": names(d)}

    def run_removed_cp(self, d, out):
        return self.run_removed_then("cp", d, out)

    def run_removed_sort(self, d, out):
        return self.run_removed_then("sort", d, out)

    def run_removed_samtools(self, d, out):
        seen = self.run_removed_then("samtools", d, out)
        seen["reads"] = subprocess.run(["samtools", "view", out], capture_output=True, text=True).stdout
        return seen

    def run_removed_redirect(self, d, out):
        return self.run_removed_then("redirect", d, out)

    # A BAM copied to the argument, then indexed by samtools, which must
    # index the new reads: a region read through the index counts them.
    def run_copy_index(self, d, out):
        shutil.copyfile(f"{d}/in.bam", out)
        sh(f"samtools index {out}")
        return {"region": count(out), "listing": names(d)}

    # A VCF written, compressed and indexed by the usual tools.
    def run_vcf_bgzip(self, d, vcf, gz):
        write(vcf, VCF)
        sh(f"bgzip -c {vcf} > {gz}")
        sh(f"tabix -f -p vcf {gz}")
        region = subprocess.run(["tabix", gz, REGION], capture_output=True, text=True).stdout
        return {"region": region, "listing": names(d)}

    # out/latest.txt, a link to ../runs/run5.txt, written; then the runs
    # folder archived, copied and compared, which must all hold the new text.
    def run_link_archives(self, d, link):
        # Imported here: the other cases start quicker without them.
        import filecmp
        import tarfile
        import zipfile
        write(link, "five\n")
        with tarfile.open(f"{d}/runs.tar", "w") as t:
            t.add(f"{d}/runs", arcname="runs")
            t.add(f"{d}/out", arcname="out")
        with tarfile.open(f"{d}/runs.tar") as t:
            members = [[m.name, m.type.decode(), m.linkname, t.extractfile(m).read().decode() if m.isfile() else None]
                       for m in t.getmembers()]
        zipped = shutil.make_archive(f"{d}/runs_zip", "zip", root_dir=d, base_dir="runs")
        with zipfile.ZipFile(zipped) as z:
            zipped_members = sorted([n, z.read(n).decode()] for n in z.namelist())
        # Archives carry times: what they hold is compared, not their bytes.
        os.remove(f"{d}/runs.tar")
        os.remove(zipped)
        shutil.copytree(f"{d}/runs", f"{d}/copy")
        shutil.copytree(f"{d}/out", f"{d}/out_files")
        shutil.copytree(f"{d}/out", f"{d}/out_links", symlinks=True)
        c = filecmp.dircmp(f"{d}/runs", f"{d}/copy")
        return {"tar": members, "zip": zipped_members, "same": filecmp.cmp(link, f"{d}/copy/run5.txt", shallow=False),
                "dircmp": [sorted(c.same_files), sorted(c.diff_files), sorted(c.left_only), sorted(c.right_only)],
                "scan": scan(f"{d}/runs"), "link": read(link), "copy": read(f"{d}/out_files/latest.txt")}

    # Then appended, removed, or renamed by the target's own name.
    def run_link_append_target(self, d, link):
        write(link, "five\n")
        write(f"{d}/runs/run5.txt", "more\n", "a")
        return {"link": read(link), "target": read(f"{d}/runs/run5.txt"), "scan": scan(f"{d}/runs")}

    def run_link_remove_target(self, d, link):
        write(link, "five\n")
        os.remove(f"{d}/runs/run5.txt")
        return {"exists": os.path.exists(link), "lexists": os.path.lexists(link), "runs": names(f"{d}/runs"),
                "out": scan(f"{d}/out")}

    def run_link_rename_target(self, d, link):
        write(link, "five\n")
        os.rename(f"{d}/runs/run5.txt", f"{d}/runs/run6.txt")
        return {"exists": os.path.exists(link), "run6": read(f"{d}/runs/run6.txt"), "runs": scan(f"{d}/runs")}

    def run_link_rmtree(self, d, link):
        write(link, "five\n")
        shutil.rmtree(f"{d}/runs")
        return {"exists": os.path.exists(link), "lexists": os.path.lexists(link), "tree": tree(d)}

    # A link naming no file: written, the file it names is made.
    def run_dangling(self, d, link):
        write(link, "new\n")
        return {"scan": scan(os.path.dirname(link)), "link": read(link), "tree": tree(d),
                "islink": os.path.islink(link)}

    # A link argument removed then written, or replaced by a part file: a
    # file of its own at its name, the file it named untouched.
    def run_link_removed_written(self, d, link):
        if os.path.exists(link):
            os.remove(link)
        write(link, "mine\n")
        return {"islink": os.path.islink(link), "link": read(link), "real": read(f"{d}/real/t.txt"),
                "out": scan(f"{d}/out")}

    def run_link_part_replace(self, d, link):
        write(link + ".part", "mine\n")
        os.replace(link + ".part", link)
        return {"islink": os.path.islink(link), "link": read(link), "real": read(f"{d}/real/t.txt"),
                "out": scan(f"{d}/out")}

    # An argument with another hard link: open(a, "w") truncates the one
    # file, so both names give the new text.
    def run_hard_link(self, d, a, b):
        write(a, "NEW\n")
        return {"b": read(b), "same": os.path.samefile(a, b), "links": os.stat(a).st_nlink, "scan": scan(d)}

    # An argument written, then renamed onto another argument.
    def run_rename_onto(self, d, a, b):
        write(a, "from a\n")
        os.rename(a, b)
        return {"a": os.path.exists(a), "b": read(b), "listing": names(d)}

    # A mkstemp file beside the argument replacing it: its text and its
    # mode (0600) are the argument's.
    def run_mkstemp_replace(self, d, out):
        import tempfile
        fd, part = tempfile.mkstemp(dir=os.path.dirname(out))
        with os.fdopen(fd, "w") as f:
            f.write("made\n")
        os.replace(part, out)
        return {"out": read(out), "mode": oct(stat.S_IMODE(os.stat(out).st_mode)), "listing": names(f"{d}/out")}

    # A removal through a folder link, the link removed afterwards.
    def run_folder_link_remove(self, d, arg):
        os.remove(arg)
        os.remove(os.path.dirname(arg))
        return {"real": names(f"{d}/real"), "tree": tree(d)}

    # An argument written, then appended by a child the script waits for on
    # its pipe, then appended by the script again.
    def run_popen_append(self, d, out):
        write(out, "head\n")
        p = subprocess.Popen(["sh", "-c", f"echo child >> {out} && echo done"], stdout=subprocess.PIPE)
        said = p.stdout.read().decode()
        p.stdout.close()
        p.wait()
        seen = {"said": said, "after_child": read(out)}
        write(out, "tail\n", "a")
        seen["out"] = read(out)
        return seen
