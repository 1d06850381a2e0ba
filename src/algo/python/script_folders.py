# os.listdir and os.scandir inside a script's interpreter (posix's too, so
# glob, pathlib, os.walk, os.fwalk and shutil): the real listing, changed as
# `_shown` says. A written argument is shown by an entry of the written file
# (posix.DirEntry can be neither made nor subclassed): its stat() is the
# argument's, as the hooked os.stat gives it, and shutil's isinstance checks
# for a DirEntry fall back to the calls by name. The scan keeps to the real
# iterator's use: `with`, close(), one pass.
#
# Run by the driver with `_shown` bound to its hook (see script_folders.h).
import os, posix, stat as _stat
_real_listdir = posix.listdir
_real_scandir = posix.scandir

def _is_bytes(path):
    if isinstance(path, bytes):
        return True
    if path is None or isinstance(path, int):
        return False
    try:
        return isinstance(os.fspath(path), bytes)
    except TypeError:
        return False

def _as(spec, path):
    hidden, shown = spec
    if _is_bytes(path):
        hidden = frozenset(os.fsencode(n) for n in hidden)
        shown = [(os.fsencode(n), a) for n, a in shown]
    return hidden, dict(shown)

class DirEntry:
    __slots__ = ("name", "path", "_arg", "_st")
    def __init__(self, name, path, arg):
        self.name, self.path, self._arg, self._st = name, path, arg, None
    def stat(self, *, follow_symlinks=True):
        if self._st is None:
            self._st = os.stat(self._arg)
        return self._st
    def inode(self):
        return self.stat().st_ino
    def is_file(self, *, follow_symlinks=True):
        try:
            return _stat.S_ISREG(self.stat().st_mode)
        except OSError:
            return False
    def is_dir(self, *, follow_symlinks=True):
        try:
            return _stat.S_ISDIR(self.stat().st_mode)
        except OSError:
            return False
    def is_symlink(self):
        return False
    def __fspath__(self):
        return self.path
    def __repr__(self):
        return "<DirEntry %r>" % (self.name,)

class _LinkEntry(DirEntry):
    # A link argument's own entry: what the link itself is comes from the
    # real entry, what it leads to is the written file.
    __slots__ = ("_link",)
    def __init__(self, name, path, arg, link):
        DirEntry.__init__(self, name, path, arg)
        self._link = link
    def stat(self, *, follow_symlinks=True):
        if not follow_symlinks:
            return self._link.stat(follow_symlinks=False)
        return DirEntry.stat(self)
    def inode(self):
        return self._link.inode()
    def is_file(self, *, follow_symlinks=True):
        return follow_symlinks and DirEntry.is_file(self)
    def is_dir(self, *, follow_symlinks=True):
        return follow_symlinks and DirEntry.is_dir(self)
    def is_symlink(self):
        return True

class _Scan:
    def __init__(self, it, hidden, shown, top):
        self._it, self._hidden, self._shown, self._top = it, hidden, shown, top
    def _entry(self, name, real=None):
        arg = self._shown.pop(name)
        top = self._top
        if top is None:
            path = os.path.join(".", name)
        elif isinstance(top, int):
            path = name
        else:
            path = os.path.join(os.fspath(top), name)
        if real is not None and real.is_symlink():
            return _LinkEntry(name, path, arg, real)
        return DirEntry(name, path, arg)
    def __iter__(self):
        return self
    def __next__(self):
        it = self._it
        if it is not None:
            for e in it:
                if e.name in self._hidden:
                    continue
                if e.name in self._shown:
                    return self._entry(e.name, e)
                return e
            self._it = None
            it.close()
        if self._shown:
            return self._entry(next(iter(self._shown)))
        raise StopIteration
    def close(self):
        it, self._it, self._shown = self._it, None, {}
        if it is not None:
            it.close()
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self.close()

def listdir(path=None):
    spec = _shown(path)
    names = _real_listdir(path)
    if spec is None:
        return names
    hidden, shown = _as(spec, path)
    out = [n for n in names if n not in hidden]
    have = set(out)
    out.extend(n for n in shown if n not in have)
    return out

def scandir(path=None):
    spec = _shown(path)
    it = _real_scandir() if path is None else _real_scandir(path)
    if spec is None:
        return it
    hidden, shown = _as(spec, path)
    return _Scan(it, hidden, shown, path)

for _name, _fn in (("listdir", listdir), ("scandir", scandir)):
    _real = getattr(posix, _name)
    if _real in os.supports_fd:
        os.supports_fd.add(_fn)
    setattr(os, _name, _fn)
    setattr(posix, _name, _fn)
