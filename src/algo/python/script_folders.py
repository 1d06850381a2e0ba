# os.listdir and os.scandir inside a script's interpreter (posix's too, so
# glob, pathlib, os.walk, os.fwalk and shutil): the real listing without the
# run's own files (the earlier files it keeps beside the arguments, its
# probes, another algorithm's temporaries), as `_shown` names them; a folder
# where the run made nothing is listed by the real calls as they are.
#
# os.listdir reads the folder first and asks `_shown` after; os.scandir
# asks again for each name of the run's form that the record lacks: the
# run's record of a folder waits for a file it is making there, so no name
# read is one the record lacks, whichever thread of the script is claiming
# an argument meanwhile.
#
# Run by the driver with `_shown` bound to its hook (see script_folders.h).
import os, posix
_real_listdir = posix.listdir
_real_scandir = posix.scandir
_PREFIXES = (".qvtmp-", ".qvkeep-")
_BYTE_PREFIXES = tuple(p.encode() for p in _PREFIXES)

def _is_bytes(path):
    if isinstance(path, bytes):
        return True
    if path is None or isinstance(path, int):
        return False
    try:
        return isinstance(os.fspath(path), bytes)
    except TypeError:
        return False

def _hidden(path):
    names = _shown(path)
    if names is None or not _is_bytes(path):
        return names
    return frozenset(os.fsencode(n) for n in names)

class _Scan:
    # The real iterator with the run's files left out as they are met; a
    # name of the run's form that the record lacks asks for it anew.
    def __init__(self, it, top, hidden):
        self._it = it
        self._top = top
        self._hidden = hidden
        self._prefixes = _BYTE_PREFIXES if _is_bytes(top) else _PREFIXES
    def __iter__(self):
        return self
    def __next__(self):
        for e in self._it:
            n = e.name
            if n in self._hidden:
                continue
            if n.startswith(self._prefixes):
                self._hidden = _hidden(self._top) or frozenset()
                if n in self._hidden:
                    continue
            return e
        raise StopIteration
    def close(self):
        self._it.close()
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self.close()

def listdir(path=None):
    names = _real_listdir(path)
    hidden = _hidden(path)
    if not hidden:
        return names
    return [n for n in names if n not in hidden]

def scandir(path=None):
    it = _real_scandir() if path is None else _real_scandir(path)
    hidden = _hidden(path)
    if hidden is None:
        return it
    return _Scan(it, path, hidden)

for _name_, _fn in (("listdir", listdir), ("scandir", scandir)):
    _real = getattr(posix, _name_)
    if _real in os.supports_fd:
        os.supports_fd.add(_fn)
    setattr(os, _name_, _fn)
    setattr(posix, _name_, _fn)
