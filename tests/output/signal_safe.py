#!/usr/bin/python3
"""The put-back runs in a crash's signal handler, on a thread that may have
stopped any other holding any lock: the object file of keep_put_back.cpp
(found among the output library's objects) may call nothing that allocates,
locks or formats through the C library, nor any function the claim side's
header declares, nor the keeps' own calls (kept_files.h: they take the
keeps' lock) and the watches' but the two a put-back makes (those allocate
or lock). Each such call it names fails the test, with the symbol.

    signal_safe.py CLAIM_SIDE_HEADER OBJECTS (a ;-separated list, as CMake
    gives a target's objects)
"""
import re
import subprocess
import sys

# Calls that allocate, lock, or format through stdio and the locale.
EXACT = {
    "malloc", "calloc", "realloc", "reallocarray", "free", "posix_memalign", "aligned_alloc", "memalign", "valloc",
    "strdup", "strndup", "asprintf", "vasprintf",
    "printf", "fprintf", "sprintf", "snprintf", "vfprintf", "vsnprintf",
    "__printf_chk", "__fprintf_chk", "__sprintf_chk", "__snprintf_chk", "__vsnprintf_chk", "__vfprintf_chk",
    "strerror", "strerror_r", "__xpg_strerror_r", "fopen", "fwrite", "fputs", "puts", "fflush", "syslog",
    "__cxa_guard_acquire", "__cxa_allocate_exception", "__cxa_throw", "__cxa_atexit",
}
PREFIXES = ("operator new", "operator delete")
PARTS = ("pthread_mutex", "pthread_rwlock", "pthread_cond", "std::mutex", "basic_string", "std::__throw_")
# What the put-back may call of the watches.
WATCHES = {"say_changed", "any"}


def claim_side(header):
    """The functions the claim side's header declares, by name."""
    names = set()
    with open(header) as f:
        for line in f:
            m = re.match(r"^(?:template <[^>]*> )?[A-Za-z_][\w:<>*& ]*?\b([a-z_][a-z0-9_]*)\(", line)
            if m and not line.startswith(" "):
                names.add(m.group(1))
    return names


def main():
    header, objects = sys.argv[1], sys.argv[2].split(";")
    mine = [o for o in objects if o.endswith("/keep_put_back.cpp.o")]
    if len(mine) != 1:
        sys.exit("no object of keep_put_back.cpp of its own among %d (is it in a unity batch?)" % len(objects))
    claim = claim_side(header)
    if not {"new_slot", "dup_text", "note_making", "add_folder"} <= claim:
        sys.exit("the claim side's functions not found in %s: %s" % (header, sorted(claim)))
    out = subprocess.run(["nm", "-C", "-u", mine[0]], check=True, capture_output=True, text=True).stdout
    bad = []
    for line in out.splitlines():
        sym = line.split(None, 1)[-1].strip()
        bare = sym.split("(")[0]
        name = bare.rsplit("::", 1)[-1]
        scope = bare.rsplit("::", 1)[0] if "::" in bare else ""
        if (sym in EXACT or sym.startswith(PREFIXES) or any(p in sym for p in PARTS)
                or (bare.startswith("keeps::") and name in claim) or bare.startswith("cleanup::")
                or scope == "keeps" or (scope == "keeps::watches" and name not in WATCHES)):
            bad.append(sym)
    if bad:
        print("keep_put_back.cpp calls what a signal handler may not:")
        for sym in bad:
            print("  " + sym)
        sys.exit(1)
    print("keep_put_back.cpp.o: %d calls, none that allocates or locks" % len(out.splitlines()))


main()
