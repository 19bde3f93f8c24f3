"""The project's scripts as modules, for their tests: each script's top level run, as an import
runs it (their own entry points stay behind their __main__ checks)."""
import os
import types

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def load(relative, name):
    """The script at RELATIVE (to the tree's root) as the module NAME."""
    path = os.path.join(ROOT, relative)
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module
