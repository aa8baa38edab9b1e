"""Shared set-up: the tests exercise the built extension, never the sources.

The source folder ``routes/free_models/`` shares its dotted path with the
module; without the extension installed, ``import routes.free_models`` would
quietly give an empty namespace package.  Refuse to run in that case.
"""

import importlib.machinery
import logging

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


@pytest.fixture
def records(caplog):
    """The INFO records of the module's logger, captured from here on."""
    caplog.set_level(logging.INFO, logger="orvanta.free_models")
    return lambda: [r for r in caplog.records if r.name == "orvanta.free_models"]


@pytest.fixture
def reads(fm):
    """watch(*names) records, in order, every lookup of those module names."""
    seen = []

    class Watched(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            seen.append(str(self))
            return str.__eq__(self, other)

    namespace = vars(fm)

    def watch(*names):
        for name in names:
            namespace[Watched(name)] = namespace.pop(name)
        seen.clear()
        return seen

    return watch
