# os.listdir and os.scandir inside a script's interpreter (posix's too, so
# glob, pathlib, os.walk, os.fwalk and shutil): the real listing, changed as
# `_shown` says. A written argument is shown by an entry of the written file
# (posix.DirEntry can be neither made nor subclassed): its stat() is the
# argument's, as the hooked os.stat gives it, and shutil's isinstance checks
# for a DirEntry fall back to the calls by name. The scan keeps to the real
# iterator's use: `with`, close(), one pass.
#
# os.listdir reads the folder first and asks `_shown` after; os.scandir
# asks again for each name of the run's form that the record lacks: the run's
# record of a folder waits for a file it is making there, so no name read
# is one the record lacks, whichever thread of the script is claiming an
# argument meanwhile.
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

def _path_of(top, name):
    if top is None:
        return os.path.join(".", name)
    if isinstance(top, int):
        return name
    return os.path.join(os.fspath(top), name)

def _changed(items, names, hidden, shown, entry):
    # `items` as listed (`names` their names; the same list for listdir)
    # without those in `hidden`, with entry(name) for those in `shown`, and
    # the shown ones the folder lacks appended. The names are matched in C,
    # in one pass; only the items that change are touched here.
    drop = hidden.intersection(names) if hidden else ()
    there = (shown.keys() & names).difference(drop) if shown else ()
    if drop or there:
        if len(drop) + len(there) > 8:
            items = [entry(n) if n in there else i for i, n in zip(items, names) if n not in drop]
        else:
            for at, n in sorted(((names.index(n), n) for n in (*drop, *there)), reverse=True):
                if n in drop:
                    del items[at]
                else:
                    items[at] = entry(n)
    if len(there) < len(shown):
        items.extend(entry(n) for n in shown if n not in there)
    return items

class _Scan:
    # The real iterator with each entry filtered as it is yielded: a name of
    # the run's form that the record lacks asks for it anew (the record then
    # holds every file of the run's the folder held when the entry was
    # read). Iterated as a generator, so an entry that is not changed costs
    # one resume.
    def __init__(self, it, top):
        self._it = it
        self._gen = self._entries(it, top)
    def _entries(self, it, top):
        prefix = b".qvtmp-" if _is_bytes(top) else ".qvtmp-"
        spec = _shown(top)
        hidden, shown = _as(spec, top) if spec is not None else (frozenset(), {})
        met = set()
        for e in it:
            n = e.name
            if n in hidden:
                continue
            if n not in shown and n.startswith(prefix):
                spec = _shown(top)
                if spec is not None:
                    hidden, shown = _as(spec, top)
                if n in hidden:
                    continue
            if n in shown:
                met.add(n)
                # A link argument's own entry keeps what the link is.
                if e.is_symlink():
                    yield _LinkEntry(n, _path_of(top, n), shown[n], e)
                else:
                    yield DirEntry(n, _path_of(top, n), shown[n])
                continue
            yield e
        it.close()
        for n in shown:
            if n not in met:
                yield DirEntry(n, _path_of(top, n), shown[n])
    def __iter__(self):
        return self._gen
    def __next__(self):
        return next(self._gen)
    def close(self):
        self._gen.close()
        self._it.close()
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self.close()

def listdir(path=None):
    names = _real_listdir(path)
    spec = _shown(path)
    if spec is None:
        return names
    hidden, shown = _as(spec, path)
    return _changed(names, names, hidden, shown, lambda n: n)

def scandir(path=None):
    return _Scan(_real_scandir() if path is None else _real_scandir(path), path)

for _name_, _fn in (("listdir", listdir), ("scandir", scandir)):
    _real = getattr(posix, _name_)
    if _real in os.supports_fd:
        os.supports_fd.add(_fn)
    setattr(os, _name_, _fn)
    setattr(posix, _name_, _fn)
