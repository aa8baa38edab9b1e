"""The skipped `log.info` on each CPython version.

The extension leaves out a call of `log.info` that would do nothing.  What it
relies on differs between versions: the logging package's own source (3.13
takes the module lock with `with`), the monitoring tools of PEP 669 (3.12+)
that would see the call, and attribute stores that leave the version tag of
the logger's `__dict__` (3.13, where the dict shares the object's values).
Each case compares the extension with the pure-Python twin, or checks that
the extension still recognises the logging package of the running version:
a version whose logging source changes fails here instead of silently
losing the shortcut.
"""

import logging
import sys
import threading

import pytest
from conftest import IMPLEMENTATIONS

CFG = {"model": "hy3-free"}
MONITORING = pytest.mark.skipif(
    not hasattr(sys, "monitoring"), reason="sys.monitoring is new in 3.12"
)


def run_both_calls(impl):
    impl.apply_optimal_params(dict(CFG))
    impl.resolve_free_model(900001)


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))


def set_level(log, level):
    """Logger.setLevel for a logger of no manager's (setLevel clears the
    level caches of the manager's loggers only)."""
    log.setLevel(level)
    log._cache.clear()


def new_logger():
    """A new logger of the stock class, quiet for INFO, whose records are
    collected in its `records`."""
    log = logging.Logger("free_models.shortcut")
    log.setLevel(logging.WARNING)
    handler = Collect()
    log.addHandler(handler)
    log.records = handler.records
    return log


@pytest.fixture
def logger(impl):
    """new_logger(), bound as the implementation's `log` and seen once."""
    log = new_logger()
    impl.log = log
    run_both_calls(impl)  # the extension learns this logger
    return log


# -- the logging package of the running version -------------------------------


def _held_references(fm, log):
    """How many references the extension takes to the code of the class's
    `info` and `isEnabledFor` once it has seen a logger of that class: it
    keeps the code of methods it recognises as the logging package's own."""
    codes = [type(log).info.__code__, type(log).isEnabledFor.__code__]
    fm.log = type("Other", (), {})()  # a new class: whatever was learned is let go
    with pytest.raises(AttributeError):
        fm.resolve_free_model(900001)
    before = [sys.getrefcount(code) for code in codes]
    fm.log = log
    fm.resolve_free_model(900001)
    after = [sys.getrefcount(code) for code in codes]
    return [held - count for held, count in zip(after, before, strict=True)]


@pytest.mark.extension_only("what the extension recognises as the logging package's methods")
def test_the_logging_package_of_this_version_is_recognised(fm):
    log = logging.Logger("free_models.reference")
    log.setLevel(logging.WARNING)
    assert _held_references(fm, log) == [1, 1], (
        f"the extension does not recognise Logger.info/isEnabledFor of CPython "
        f"{sys.version_info[:3]} as the logging package's: its reference source for this "
        f"version (log_info.cpp) no longer matches, and log.info is never left out"
    )


@pytest.mark.extension_only("what the extension recognises as the logging package's methods")
@pytest.mark.parametrize("method", ["info", "isEnabledFor"])
def test_a_changed_logging_method_is_not_recognised(fm, method):
    """The check above can fail: a method whose code differs from the
    reference in one comparison is not taken for the logging package's."""
    stock = getattr(logging.Logger, method)

    class Changed(logging.Logger):
        pass

    source = {
        "info": "def info(self, msg, *args, **kwargs):\n"
        "    if self.isEnabledFor(INFO + 0):\n"
        "        self._log(INFO, msg, args, **kwargs)\n",
        "isEnabledFor": "def isEnabledFor(self, level):\n"
        "    if self.disabled:\n"
        "        return False\n"
        "    return level > CRITICAL\n",
    }[method]
    namespace = {}
    exec(compile(source, "<changed>", "exec"), vars(logging), namespace)
    changed = type(stock)(namespace[method].__code__, vars(logging), method)
    setattr(Changed, method, changed)
    log = Changed("free_models.changed")
    log.setLevel(logging.WARNING)
    held = _held_references(fm, log)
    assert held[["info", "isEnabledFor"].index(method)] == 0


# -- monitoring tools (PEP 669) ----------------------------------------------

EVENTS = [
    "PY_START",
    "PY_RETURN",
    "CALL",
    "LINE",
    "JUMP",
    "BRANCH",
    "RAISE",
    "EXCEPTION_HANDLED",
]


def _monitored(impl, scope, codes):
    """The events a monitoring tool (global, or local to the code of one of
    `codes`) sees inside the logging package's `info` and `isEnabledFor`
    during a call of each function."""
    monitoring = sys.monitoring
    tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
    monitoring.use_tool_id(tool, "free_models test")
    seen = []
    watched = tuple(codes.values())
    mask = 0
    for name in EVENTS:
        event = getattr(monitoring.events, name)
        mask |= event

        def record(code, *args, _name=name):
            if code in watched:
                seen.append((_name, code.co_name))

        monitoring.register_callback(tool, event, record)
    local = EVENTS[:6]  # local events: those of the instructions
    try:
        if scope == "global":
            monitoring.set_events(tool, mask)
        else:
            monitoring.set_local_events(
                tool, codes[scope], sum(getattr(monitoring.events, n) for n in local)
            )
        run_both_calls(impl)
    finally:
        monitoring.set_events(tool, 0)
        for code in codes.values():
            monitoring.set_local_events(tool, code, 0)
        for name in EVENTS:
            monitoring.register_callback(tool, getattr(monitoring.events, name), None)
        monitoring.free_tool_id(tool)
    return seen


@MONITORING
@pytest.mark.parametrize("scope", ["global", "info", "isEnabledFor"])
def test_a_monitoring_tool_sees_what_it_sees_in_plain_python(scope):
    codes = {
        "info": logging.Logger.info.__code__,
        "isEnabledFor": logging.Logger.isEnabledFor.__code__,
    }
    results = {}
    for name, load in IMPLEMENTATIONS.items():
        impl = load()
        saved = impl.log
        impl.log = new_logger()
        try:
            run_both_calls(impl)  # learned, and left out, before the tool comes
            results[name] = _monitored(impl, scope, codes)
        finally:
            impl.log = saved
    assert results["module"] == results["twin"]
    expected = {"global": "info", "info": "info", "isEnabledFor": "isEnabledFor"}[scope]
    assert ("PY_START", expected) in results["twin"]


@pytest.mark.parametrize("hook", ["setprofile", "settrace"])
def test_a_profiler_of_another_thread_sees_nothing_of_this_one(impl, logger, hook):
    """sys.setprofile and sys.settrace act on their own thread only (on 3.12+
    through monitoring tools of the whole interpreter): calls on this thread
    are theirs to see neither in plain Python nor here."""
    seen = []
    ready, done = threading.Event(), threading.Event()

    def watch(frame, event, arg):
        if frame.f_globals is vars(logging):
            seen.append(frame.f_code.co_name)
        return watch if hook == "settrace" else None

    def other():
        getattr(sys, hook)(watch)
        ready.set()
        done.wait(30)
        getattr(sys, hook)(None)

    thread = threading.Thread(target=other)
    thread.start()
    try:
        ready.wait(30)
        run_both_calls(impl)
        set_level(logger, logging.INFO)
        run_both_calls(impl)
    finally:
        done.set()
        thread.join()
    assert seen == []
    assert len(logger.records) == 2


# -- attribute stores into the logger ------------------------------------------


def _disable(log):
    log.disabled = True


def _enable(log):
    log.disabled = False


def _info_level(log):
    set_level(log, logging.INFO)


def _cache_says_dropped(log):
    log._cache = {logging.INFO: False}


def _cache_says_enabled(log):
    log._cache = {logging.INFO: True}


def _shadow_info(log):
    log.info = lambda msg, *args: log.records.append(("shadow", msg % args))


def _shadow_is_enabled(log):
    log.isEnabledFor = lambda level: True


def _unshadow(log):
    vars(log).pop("info", None)
    vars(log).pop("isEnabledFor", None)


def _delete_disabled(log):
    del log.disabled


@pytest.mark.parametrize(
    "steps, outcomes",
    [
        # Each step runs between two rounds of calls; an outcome per round:
        # the number of records then, or the exception of the round.
        ([_info_level, _disable, _enable], [2, 2, 4]),
        ([_disable, _info_level, _enable], [0, 0, 2]),
        ([_cache_says_enabled, _cache_says_dropped, _cache_says_enabled], [2, 2, 4]),
        ([_info_level, _cache_says_dropped], [2, 2]),
        ([_shadow_info, _unshadow], [2, 2]),
        ([_shadow_is_enabled, _unshadow], [2, 2]),
        ([_delete_disabled, _enable], ["AttributeError", 0]),
    ],
    ids=[
        "disabled-after-level",
        "disabled-before-level",
        "cache-rebound",
        "cache-rebound-at-info",
        "info-on-the-instance",
        "isEnabledFor-on-the-instance",
        "disabled-deleted",
    ],
)
def test_attribute_stores_into_the_logger_are_seen(impl, logger, steps, outcomes):
    """Stores into the logger's attributes after its `__dict__` exists (on
    3.13 they leave the dict's version tag) reach the next call as in plain
    Python."""
    assert "disabled" in vars(logger)  # the dict exists, shared with the object
    seen = []
    for step in steps:
        step(logger)
        try:
            run_both_calls(impl)
            seen.append(len(logger.records))
        except Exception as exc:  # noqa: BLE001 - compared below
            seen.append(type(exc).__name__)
    assert seen == outcomes
