# What one of Python's own environment variables does to a script: the
# lines of case CASE (the variable's name) written to OUT, the same code
# under the driver (--algo Python environment.py Algo OUT CASE, without
# reads: run()) and under python3 (python3 environment.py OUT CASE). The
# folder of files the cases read (a module to import, ...) is the one the
# script is in.
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def startup():
    import builtins
    return [f"startup ran: {hasattr(builtins, 'startup_ran')}"]


def path():
    import envmod
    return [f"envmod: {envmod.WHERE}"]


def safe_path():
    return [f"safe_path: {sys.flags.safe_path}", f"script folder in sys.path: {HERE in sys.path}"]


def home():
    return [f"prefix: {sys.prefix}", f"exec_prefix: {sys.exec_prefix}"]


def platlibdir():
    return [f"platlibdir: {sys.platlibdir}"]


def caseok():
    try:
        import ENVMOD  # noqa: F401
        return ["ENVMOD imported"]
    except ImportError as e:
        return [f"{type(e).__name__}: {e}"]


def utf8():
    return [f"utf8_mode: {sys.flags.utf8_mode}", f"filesystem: {sys.getfilesystemencoding()}"]


def ioencoding():
    return [f"stdout: {sys.__stdout__.encoding} {sys.__stdout__.errors}",
            f"stderr: {sys.stderr.encoding} {sys.stderr.errors}"]


def faulthandler():
    import faulthandler
    return [f"faulthandler: {faulthandler.is_enabled()}"]


def hashseed():
    return [f"hash: {hash('quorvane')}"]


def intmaxstrdigits():
    try:
        text = str(10 ** 1200)
        said = f"{len(text)} digits"
    except ValueError as e:
        said = f"ValueError: {e}"
    return [f"int_max_str_digits: {sys.flags.int_max_str_digits}", said]


def malloc():
    # Only pymalloc counts its blocks.
    return [f"pymalloc blocks: {sys.getallocatedblocks() > 0}"]


def coerce():
    import locale
    return [f"LC_CTYPE: {locale.setlocale(locale.LC_CTYPE)}"]


def breakpoint_():
    return [f"breakpoint: {breakpoint([1, 2])}"]


def devmode():
    import faulthandler
    return [f"dev_mode: {sys.flags.dev_mode}", f"faulthandler: {faulthandler.is_enabled()}",
            f"warnoptions: {sys.warnoptions}"]


def pycacheprefix():
    return [f"pycache_prefix: {sys.pycache_prefix == os.environ['PYTHONPYCACHEPREFIX']}"]


def warndefaultencoding():
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with open(__file__):
            pass
    return [f"warn_default_encoding: {sys.flags.warn_default_encoding}",
            f"warnings: {[w.category.__name__ for w in caught]}"]


def nodebugranges():
    return [f"positions: {list(compile('x', 'case', 'eval').co_positions())[0]}"]


def debug():
    return [f"debug: {sys.flags.debug}"]


def dontwritebytecode():
    return [f"dont_write_bytecode: {sys.dont_write_bytecode}"]


def inspect():
    return [f"inspect: {sys.flags.inspect}"]


def nousersite():
    import site
    return [f"no_user_site: {sys.flags.no_user_site}", f"ENABLE_USER_SITE: {site.ENABLE_USER_SITE}"]


def optimize():
    try:
        assert False
        said = "assert skipped"
    except AssertionError:
        said = "assert ran"
    return [f"optimize: {sys.flags.optimize}", f"__debug__: {__debug__}", said]


def unbuffered():
    return [f"stdout: {type(sys.__stdout__.buffer).__name__}", f"stderr: {type(sys.stderr.buffer).__name__}"]


def verbose():
    return [f"verbose: {sys.flags.verbose}"]


def warnings_():
    # A warning of the compiler's, raised in C before the script imports
    # warnings itself.
    try:
        compile("x is 1", "case", "eval")
        said = "compiled"
    except SyntaxError as e:
        said = f"SyntaxError: {e.msg}"
    return [said]


def tracemalloc():
    import tracemalloc
    return [f"tracing: {tracemalloc.is_tracing()}"]


def profileimporttime():
    import envmod  # noqa: F401
    return ["imported envmod"]


def asynciodebug():
    import asyncio
    loop = asyncio.new_event_loop()
    try:
        return [f"loop debug: {loop.get_debug()}"]
    finally:
        loop.close()


def mallocstats():
    return [f"pymalloc blocks: {sys.getallocatedblocks() > 0}"]


def executable():
    return [f"executable: {sys.executable}"]


def userbase():
    import site
    return [f"USER_BASE: {site.getuserbase()}"]


CASES = {
    "PYTHONSTARTUP": startup,
    "PYTHONPATH": path,
    "PYTHONSAFEPATH": safe_path,
    "PYTHONHOME": home,
    "PYTHONPLATLIBDIR": platlibdir,
    "PYTHONCASEOK": caseok,
    "PYTHONUTF8": utf8,
    "PYTHONIOENCODING": ioencoding,
    "PYTHONFAULTHANDLER": faulthandler,
    "PYTHONHASHSEED": hashseed,
    "PYTHONINTMAXSTRDIGITS": intmaxstrdigits,
    "PYTHONMALLOC": malloc,
    "PYTHONCOERCECLOCALE": coerce,
    "PYTHONBREAKPOINT": breakpoint_,
    "PYTHONDEVMODE": devmode,
    "PYTHONPYCACHEPREFIX": pycacheprefix,
    "PYTHONWARNDEFAULTENCODING": warndefaultencoding,
    "PYTHONNODEBUGRANGES": nodebugranges,
    "PYTHONDEBUG": debug,
    "PYTHONDONTWRITEBYTECODE": dontwritebytecode,
    "PYTHONINSPECT": inspect,
    "PYTHONNOUSERSITE": nousersite,
    "PYTHONOPTIMIZE": optimize,
    "PYTHONUNBUFFERED": unbuffered,
    "PYTHONVERBOSE": verbose,
    "PYTHONWARNINGS": warnings_,
    "PYTHONTRACEMALLOC": tracemalloc,
    "PYTHONPROFILEIMPORTTIME": profileimporttime,
    "PYTHONASYNCIODEBUG": asynciodebug,
    "PYTHONMALLOCSTATS": mallocstats,
    "PYTHONEXECUTABLE": executable,
    "PYTHONUSERBASE": userbase,
}


def write(out, case):
    with open(out, "w") as f:
        for line in CASES[case]():
            f.write(line + "\n")


class Algo:
    def __init__(self, ctx, out, case):
        self.out, self.case = out, case

    def open(self):
        pass

    def run(self):
        write(self.out, self.case)

    def close(self):
        pass


# Run by python3 itself: the driver has its quorvane module in place before
# it runs the script as __main__.
if __name__ == "__main__" and "quorvane" not in sys.modules:
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    write(args.out, args.case)
