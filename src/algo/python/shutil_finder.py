# shutil is hooked when the script imports it, not before: importing it (and
# so re) in every segment would cost each run for scripts that never copy,
# and CPython 3.11 keeps some of what re makes in a sub-interpreter past its
# end. The finder asks the finders after it for shutil's spec and hands the
# import a loader that runs the module, then hooks it; any other module is
# left to them.
#
# Run by the driver with `_hook` bound to the call that hooks the module.
import sys
class _Loader:
    def __init__(self, loader):
        self._loader = loader
    def create_module(self, spec):
        return self._loader.create_module(spec)
    def exec_module(self, module):
        self._loader.exec_module(module)
        _hook(module)
    def __getattr__(self, name):
        return getattr(self._loader, name)
class _HookShutil:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "shutil":
            return None
        for finder in sys.meta_path:
            if finder is _HookShutil or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                if spec.loader is not None and hasattr(spec.loader, "exec_module"):
                    spec.loader = _Loader(spec.loader)
                return spec
        return None
sys.meta_path.insert(0, _HookShutil)
