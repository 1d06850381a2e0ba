# io.FileIO and _io.FileIO inside a script's interpreter: a stand-in for the
# real class whose construction claims the name as open() does and gives a
# file of the real class, so io.open's buffering layers take it and
# isinstance and issubclass with io.FileIO hold for it and for the files
# io.open() makes. The real class, shared by every interpreter of the
# process, is not subclassed here: its list of subclasses would mix the
# sub-interpreters' objects (and outlive them). A subclass of the stand-in
# would make files of the real class, not its own: it is refused
# (TypeError) when the script defines it.
#
# Run by the driver with `_stage` bound to its hook (the real __init__ bound
# to a new file, then what the script passed).
import _io, io
_Real = _io.FileIO
class _Kind(type):
    def __call__(cls, file, mode='r', closefd=True, opener=None):
        f = _Real.__new__(_Real)
        _stage(f.__init__, file, mode, closefd, opener)
        return f
    def __instancecheck__(cls, obj):
        return isinstance(obj, _Real)
    def __subclasscheck__(cls, sub):
        return sub is cls or issubclass(sub, _Real)
    def __getattr__(cls, name):
        return getattr(_Real, name)
class FileIO(metaclass=_Kind):
    __doc__ = _Real.__doc__
    def __init_subclass__(cls, **kwargs):
        raise TypeError("io.FileIO stages the script's arguments and cannot be subclassed in a script")
FileIO.__module__ = _Real.__module__
io.RawIOBase.register(FileIO)
_io.FileIO = io.FileIO = FileIO
