"""Shared set-up: the tests exercise the built extension, never the sources.

The source folder ``routes/free_models/`` shares its dotted path with the
module; without the extension installed, ``import routes.free_models`` would
quietly give an empty namespace package.  Refuse to run in that case.

Two implementations of the same behaviour are tested, as CPython tests a C
accelerator beside its pure-Python twin:

* ``impl``: parametrised over the extension ("module") and the pure-Python
  twin (``tests/twin.py``, "twin").  Every test of what the five functions
  compute (values, order of reads and calls, rebound and deleted globals,
  hostile callers) takes it.
* ``fm``: the extension only, for what only it can show: its function type
  and argument-binding messages, traceback entries into its C++ sources,
  memory, import and initialisation.  Such tests carry the marker
  ``extension_only`` with the reason.

Both fixtures restore every module-level name after the test.  Where what
is expected is "what the plain Python functions give" rather than values a
test can state, the test runs its scenario through ``_compare.on_both``,
which runs it on the module and on the twin and compares everything seen.
"""

import importlib.machinery
import logging

import pytest
from _twin_loader import load_twin

import routes.free_models as _module

if not isinstance(
    getattr(_module.__spec__, "loader", None), importlib.machinery.ExtensionFileLoader
):
    raise pytest.UsageError(
        "routes.free_models is not the built extension (found %r); "
        "install it first: python3 -m pip install '.[test]'" % (_module,)
    )

IMPLEMENTATIONS = {"module": lambda: _module, "twin": load_twin}


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "extension_only(reason): a check that only the C++ extension can pass "
        "(its function type, binding messages, traceback entries, memory, import)",
    )


def _restoring(module):
    saved = dict(vars(module))
    try:
        yield module
    finally:
        namespace = vars(module)
        namespace.clear()
        namespace.update(saved)


@pytest.fixture
def fm():
    """The extension, with every module-level name restored after the test."""
    yield from _restoring(_module)


@pytest.fixture(params=list(IMPLEMENTATIONS))
def impl(request):
    """The extension or its pure-Python twin, restored after the test."""
    yield from _restoring(IMPLEMENTATIONS[request.param]())


@pytest.fixture
def records(caplog):
    """The INFO records of the module's logger, captured from here on."""
    caplog.set_level(logging.INFO, logger="orvanta.free_models")
    return lambda: [r for r in caplog.records if r.name == "orvanta.free_models"]


@pytest.fixture
def reads(request):
    """watch(*names) records, in order, every lookup of those module names
    (in ``impl`` when the test takes it, else in ``fm``)."""
    module = request.getfixturevalue("impl" if "impl" in request.fixturenames else "fm")
    seen = []

    class Watched(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            seen.append(str(self))
            return str.__eq__(self, other)

    namespace = vars(module)

    def watch(*names):
        for name in names:
            namespace[Watched(name)] = namespace.pop(name)
        seen.clear()
        return seen

    return watch
