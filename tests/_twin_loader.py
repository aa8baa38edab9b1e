"""Loads the pure-Python twin (``tests/twin.py``) by its path.

The tests import this helper (pytest puts ``tests/`` on ``sys.path``); the
twin itself is found next to this file whatever the working directory or
import mode, and is loaded once per process under the name
``free_models_twin``.
"""

import contextlib
import importlib.util
import pathlib
import sys

TWIN_NAME = "free_models_twin"
TWIN_PATH = pathlib.Path(__file__).resolve().with_name("twin.py")


def load_twin():
    """The twin module (loaded on first use, then shared)."""
    module = sys.modules.get(TWIN_NAME)
    if module is None:
        spec = importlib.util.spec_from_file_location(TWIN_NAME, TWIN_PATH)
        module = importlib.util.module_from_spec(spec)
        sys.modules[TWIN_NAME] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            del sys.modules[TWIN_NAME]
            raise
    return module


@contextlib.contextmanager
def restored(*modules):
    """Restores every module-level name of ``modules`` on exit."""
    saved = [(vars(module), dict(vars(module))) for module in modules]
    try:
        yield modules
    finally:
        for namespace, names in saved:
            namespace.clear()
            namespace.update(names)
