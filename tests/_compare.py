"""The one way to check that the module ends as its twin does: ``on_both``.

A test of what one implementation computes takes the fixture ``impl`` (both,
one at a time) and states the expected values.  A test whose expectation is
"whatever the plain Python functions give" (generated inputs, hostile
callers, caches that must not be seen) runs a scenario through ``on_both``.

``same`` compares values with their exact types and, for dicts, key order;
``Outcome`` records the result or exception of one call together with the
log records that it emitted (``captured_records``, which the fuzzer uses too).
"""

import contextlib
import importlib
import logging
import math

from _twin_loader import load_twin, restored

LOGGER_NAME = "orvanta.free_models"


def same(a, b, path="value"):
    """Asserts that ``a`` and ``b`` are equal, type for type, key order included."""
    assert type(a) is type(b), "%s: %r is a %s, %r is a %s" % (
        path,
        a,
        type(a).__name__,
        b,
        type(b).__name__,
    )
    if isinstance(a, float):
        if math.isnan(a):
            assert math.isnan(b), "%s: %r != %r" % (path, a, b)
        else:
            assert a == b and math.copysign(1, a) == math.copysign(1, b), "%s: %r != %r" % (
                path,
                a,
                b,
            )
    elif isinstance(a, dict):
        keys_a, keys_b = list(a), list(b)
        assert len(keys_a) == len(keys_b), "%s: keys %r != %r" % (path, keys_a, keys_b)
        for i, (ka, kb) in enumerate(zip(keys_a, keys_b)):
            same(ka, kb, "%s.keys()[%d]" % (path, i))
            same(dict.__getitem__(a, ka), dict.__getitem__(b, kb), "%s[%r]" % (path, ka))
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), "%s: %r != %r" % (path, a, b)
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, "%s[%d]" % (path, i))
    else:
        assert a == b, "%s: %r != %r" % (path, a, b)


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@contextlib.contextmanager
def captured_records():
    """The records that the module's logger emits inside the block (INFO on)."""
    logger = logging.getLogger(LOGGER_NAME)
    handler = _Collect()
    level, propagate = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        logger.propagate = propagate


class Outcome:
    """The result or exception of ``fn(*args, **kwargs)`` and its log records."""

    def __init__(self, fn, *args, **kwargs):
        self.result = self.error = None
        with captured_records() as records:
            try:
                self.result = fn(*args, **kwargs)
            except Exception as exc:  # noqa: BLE001 - compared below
                self.error = exc
        self.records = [(r.levelno, r.name, r.msg, r.args) for r in records]

    def describe(self):
        if self.error is not None:
            return "raised %s: %s" % (type(self.error).__name__, self.error)
        return "returned %r" % (self.result,)


def _same_error(a, b, compare_message=True):
    assert type(a) is type(b), "%r is not %r" % (a, b)
    if compare_message:
        same(a.args, b.args, "exception args")
        assert str(a) == str(b)
    if isinstance(a, NameError):
        assert a.name == b.name


def _same_outcome(module_outcome, twin_outcome, compare_message=True):
    """Asserts that the module and the twin gave the same result or error and logged alike."""
    m, t = module_outcome, twin_outcome
    assert (m.error is None) == (t.error is None), "module %s, twin %s" % (
        m.describe(),
        t.describe(),
    )
    if m.error is not None:
        _same_error(m.error, t.error, compare_message)
    else:
        same(m.result, t.result, "result")
    same(m.records, t.records, "log records")


def on_both(scenario, exact=True):
    """Runs ``scenario`` on the module and on the twin; they must end alike.

    ``scenario(impl)`` prepares its objects against ``impl`` (the module, then
    the twin) and returns the call to make: a function of no arguments, or a
    pair ``(call, report)`` whose ``report()``, run right after the call,
    tells the state left behind.  Every module-level name of ``impl`` is
    restored afterwards.  The two results (or exception types and messages),
    log records and reported states must be the same; with ``exact=False``
    (runaway recursion, whose depth differs; binding messages worded apart)
    the exceptions' messages and the states are not compared.

    Returns the two Outcomes, the module's first.
    """
    # Imported here: the allocation-failure worker imports this file before
    # it imports the module under test.
    module = importlib.import_module("routes.free_models")
    outcomes = []
    for impl in (module, load_twin()):
        with restored(impl):
            prepared = scenario(impl)
            call, report = prepared if isinstance(prepared, tuple) else (prepared, None)
            outcome = Outcome(call)
            outcome.state = report() if report else None
            outcomes.append(outcome)
    _same_outcome(*outcomes, compare_message=exact)
    if exact:
        same(outcomes[0].state, outcomes[1].state, "state")
    return outcomes
