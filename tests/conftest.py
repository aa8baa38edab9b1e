"""Shared set-up: the tests exercise the built extension, never the sources.

The source folder ``routes/free_models/`` shares its dotted path with the
module; without the extension installed, ``import routes.free_models`` would
quietly give an empty namespace package.  Refuse to run in that case.
"""

import importlib.machinery

import pytest

import routes.free_models as _module

if not isinstance(getattr(_module.__spec__, "loader", None),
                  importlib.machinery.ExtensionFileLoader):
    raise pytest.UsageError(
        "routes.free_models is not the built extension (found %r); "
        "install it first: python3 -m pip install '.[test]'" % (_module,))


@pytest.fixture
def fm():
    """The module, with every module-level name restored after the test."""
    saved = dict(vars(_module))
    try:
        yield _module
    finally:
        namespace = vars(_module)
        namespace.clear()
        namespace.update(saved)
