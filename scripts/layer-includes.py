#!/usr/bin/python3
"""Lists the project includes of each library under src/ by the library they
reach, and checks them against the dependencies the libraries declare
(`qv_layer(<lib> <include-dir> DEPS ...)` in the CMakeLists.txt of each
folder): a library may include its own headers and those of the libraries it
declares, directly or through them. The driver, which sees the whole tree, is
listed but not checked.

    scripts/layer-includes.py [--list] [SRC_DIR]

Exits 1 after naming every include that runs against the declared order.
"""
import os
import re
import sys

LAYER = re.compile(r"qv_layer\(\s*(\w+)\s+(\S+)(?:\s+DEPS\s+([^)]*))?\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE = re.compile(r"\.(h|hpp|cpp|cc|inc)$")
UNCHECKED = {"qv_driver"}


def read_layers(src):
    """Library -> (folder, staged include dir, declared project libraries)."""
    libs = {}
    for root, _dirs, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            for m in LAYER.finditer(f.read()):
                deps = [d for d in (m.group(3) or "").split() if d.startswith("qv_")]
                libs[m.group(1)] = (root, m.group(2), deps)
    return libs


def closure(libs, name):
    seen, todo = set(), [name]
    while todo:
        for d in libs[todo.pop()][2]:
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def owner_of(libs, include):
    """The library whose staged headers an include names, or None."""
    best = None
    for name, (_folder, stage, _deps) in libs.items():
        if include.startswith(stage + "/") and (best is None or len(stage) > len(libs[best][1])):
            best = name
    return best


def own_files(libs, name):
    folder = libs[name][0]
    others = {f for n, (f, _s, _d) in libs.items() if n != name}
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if os.path.isfile(path) and SOURCE.search(entry):
            yield path
        elif os.path.isdir(path) and path not in others:
            # A plain sub-folder (no library of its own) belongs to this one.
            for root, _dirs, files in os.walk(path):
                for f in sorted(files):
                    if SOURCE.search(f):
                        yield os.path.join(root, f)


def main(argv):
    listing = "--list" in argv
    args = [a for a in argv if a != "--list"]
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    libs = read_layers(src)
    if not libs:
        print(f"no qv_layer libraries under {src}")
        return 1
    faults = 0
    for name in sorted(libs):
        allowed = closure(libs, name) | {name}
        reached = {}
        for path in own_files(libs, name):
            with open(path, encoding="utf-8", errors="replace") as f:
                for inc in INCLUDE.findall(f.read()):
                    lib = owner_of(libs, inc)
                    if lib is None:
                        if os.path.exists(os.path.join(src, inc)):
                            print(f"{os.path.relpath(path, src)}: \"{inc}\" is in no declared library")
                            faults += 1
                        continue  # a system or third-party header
                    reached[lib] = reached.get(lib, 0) + 1
                    if lib not in allowed and name not in UNCHECKED:
                        print(f"{os.path.relpath(path, src)}: \"{inc}\" of {lib}, "
                              f"which {name} does not declare")
                        faults += 1
        if listing:
            used = " ".join(f"{lib}({n})" for lib, n in sorted(reached.items()) if lib != name)
            print(f"{name} [declares {' '.join(libs[name][2]) or '-'}]: {used or '-'}")
    if faults:
        print(f"{faults} include(s) run against the declared dependencies")
        return 1
    print(f"{len(libs)} libraries: every include follows the declared dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
