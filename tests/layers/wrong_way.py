#!/usr/bin/python3
"""A wrong-way include fails to compile, for one library of each level: each
case preprocesses, with the include directories the build gives one source of
the library (compile_commands.json), a line including a header the library
may not reach (which must fail, for want of that very header) and one it may
reach (which must pass, so the failure is the layering's and not the probe's).

    wrong_way.py BUILD_DIR SRC_DIR
"""
import json
import os
import shlex
import subprocess
import sys

# library, a header of a library above or beside it, a header it may include
CASES = [
    ("qv_base", "output/output_file.h", "base/strfmt.h"),
    ("qv_output", "readdata/io/iohandle.h", "base/strfmt.h"),
    ("qv_io", "readdata/bam/bam_record.h", "base/strfmt.h"),
    ("qv_algo", "algo/annotator/annotator.h", "readdata/vcf/vcf_record.h"),
    ("qv_assembler", "algo/algo.h", "readdata/reads/read.h"),
    ("qv_annotator", "algo/vcall/vcalgo.h", "algo/allele_count.h"),
    ("qv_metrics", "algo/vcall/genotyper.h", "algo/algo.h"),
    ("qv_vcall", "algo/onco/pelwick.h", "algo/annotator/annotator.h"),
    ("qv_onco", "driver/driver.h", "algo/vcall/vcalgo.h"),
]


def flags_of(commands, lib):
    marker = f"/CMakeFiles/{lib}.dir/"
    for entry in commands:
        if marker in entry["command"]:
            args = shlex.split(entry["command"])
            keep, skip = [], False
            for a in args[1:]:
                if skip:
                    skip = False
                elif a in ("-o", "-c", "-include", "-MF", "-MT", "-MQ"):
                    skip = True
                elif a in ("-MD", "-MMD", "-Winvalid-pch"):
                    pass
                else:
                    keep.append(a)
            return args[0], entry["directory"], keep
    return None


def preprocess(compiler, directory, flags, header):
    run = subprocess.run([compiler, *flags, "-E", "-o", os.devnull, "-x", "c++", "-"],
                         input=f'#include "{header}"\n', cwd=directory,
                         capture_output=True, text=True)
    return run.returncode, run.stderr


def main(build, src):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    faults = 0
    for lib, wrong, right in CASES:
        for header in (wrong, right):
            if not os.path.exists(os.path.join(src, "src", header)):
                print(f"FAIL: {header} (a case of {lib}) no longer exists")
                faults += 1
        found = flags_of(commands, lib)
        if not found:
            print(f"FAIL: no compile command of {lib}")
            faults += 1
            continue
        rc, err = preprocess(*found, wrong)
        if rc == 0 or f"{wrong}: No such file" not in err:
            print(f"FAIL: {lib} reaches {wrong}\n{err}")
            faults += 1
        rc, err = preprocess(*found, right)
        if rc != 0:
            print(f"FAIL: {lib} cannot include {right}\n{err}")
            faults += 1
        if not faults:
            print(f"{lib}: {wrong} out of reach, {right} within")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
