"""Guard of a shortcut: the skipped `log.info` call.

The shortcut: `apply_optimal_params` and `resolve_free_model` do not call
`log.info(...)` when the call provably does nothing: a stock logging.Logger
with INFO dropped, and nothing watching the call (no profile or trace
function on the thread; from 3.12, no sys.monitoring tool with global
events or with local events on the code of `Logger.info` or
`Logger.isEnabledFor`).  It would show if a record went missing, or a call
that someone can see were skipped, under any other state of the logger:
levels changed between calls, a disabled logger or logging.disable, the
logging package's methods replaced on the class or on the instance, INFO
redefined, attributes of the logger stored, deleted or rebound after it was
seen, a profiler, tracer or monitoring tool watching, a logger of another
class.  Each case checks that the records and the calls seen are those of
the plain Python functions.

What the shortcut relies on differs between CPython versions, and each
version runs every case here:

- "stock" means the code of the class's `info` and `isEnabledFor` is that of
  the running version's logging package (3.13 takes the module lock with
  `with`).  The extension compares it with its own copy of that version's
  source; the check that it recognises the logging package of the running
  version makes a new CPython whose logging source changed fail here, loudly,
  instead of silently losing the shortcut, and a method changed in one
  comparison must not be recognised.
- 3.11 has no sys.monitoring (its cases are skipped there); on 3.12+ a
  monitoring tool, global or local to either method's code, sees what it
  sees in plain Python, and sys.setprofile and sys.settrace act through the
  interpreter's monitoring: the profiler of another thread must see nothing
  of this one, the thread's own profiler every call.
- On 3.13 a logger's `__dict__` shares the object's inline values, and
  attribute stores leave the dict's version tag: stores, deletions and
  rebindings of the logger's attributes after the extension has seen it
  reach the next call.
"""

import logging
import sys
import threading

import pytest
from _compare import on_both

CFG = {"model": "hy3-free"}
FRESH = "orvanta.free_models.shortcut"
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


@pytest.fixture
def logger(request):
    """A new logger of the stock class, of the logging manager's (setLevel and
    logging.disable reach its level cache), quiet for INFO, whose records are
    collected in its `records`.  Where the test takes `impl`, it is bound as
    the implementation's `log` and seen once (the extension learns it, its
    `__dict__` not yet asked for).  The logging package's methods and INFO
    are restored afterwards."""
    saved_class = {name: vars(logging.Logger)[name] for name in ("info", "isEnabledFor")}
    saved_code = saved_class["info"].__code__
    saved_info_level = logging.INFO
    log = logging.getLogger(FRESH)
    try:
        log.setLevel(logging.WARNING)
        handler = Collect()
        log.addHandler(handler)
        log.records = handler.records
        if "impl" in request.fixturenames:
            impl = request.getfixturevalue("impl")
            impl.log = log
            run_both_calls(impl)
        yield log
    finally:
        for name, value in saved_class.items():
            setattr(logging.Logger, name, value)
        saved_class["info"].__code__ = saved_code
        logging.INFO = saved_info_level
        del log.manager.loggerDict[FRESH]
        log.manager._clear_cache()


# -- the state of the logger ---------------------------------------------------


def test_level_changes_between_calls_take_effect(impl, logger):
    run_both_calls(impl)  # the level cache is filled now
    assert logger.records == []
    logger.setLevel(logging.INFO)
    run_both_calls(impl)
    assert [level for level, _ in logger.records] == [logging.INFO, logging.INFO]
    assert logger.records[1][1] == "[FREE MODELS] resolved index 900001 -> laguna-s-2.1-free"
    logger.setLevel(logging.WARNING)
    run_both_calls(impl)
    assert len(logger.records) == 2


def test_disabled_logger_and_logging_disable(impl, logger):
    logger.setLevel(logging.INFO)
    logger.disabled = True
    run_both_calls(impl)
    assert logger.records == []
    logger.disabled = False
    run_both_calls(impl)
    assert len(logger.records) == 2
    logging.disable(logging.INFO)
    try:
        run_both_calls(impl)
        assert len(logger.records) == 2
    finally:
        logging.disable(logging.NOTSET)
    run_both_calls(impl)
    assert len(logger.records) == 4


@pytest.mark.parametrize("where", ["class", "instance", "code"])
def test_replaced_info_is_called(impl, logger, where):
    seen = []

    def info(*args):
        seen.append(args[-3:])

    if where == "class":
        logging.Logger.info = lambda self, *args: info(*args)
    elif where == "instance":
        logger.info = info
    else:

        def replacement(self, msg, *args, **kwargs):
            self.seen_calls.append((msg,) + args)

        logger.seen_calls = seen
        logging.Logger.info.__code__ = replacement.__code__
    run_both_calls(impl)
    assert [call[0] for call in seen] == [
        "[FREE MODELS] auto-filled optimal params for %s: %s",
        "[FREE MODELS] resolved index %s -> %s",
    ]
    assert seen[1][1:] == (900001, "laguna-s-2.1-free")


def test_replaced_is_enabled_for_is_called(impl, logger):
    asked = []

    def is_enabled_for(self, level):
        asked.append(level)
        return True

    logging.Logger.isEnabledFor = is_enabled_for
    run_both_calls(impl)
    assert asked == [logging.INFO, logging.INFO]
    assert len(logger.records) == 2


def test_info_level_redefined_in_logging(impl, logger):
    logger.setLevel(15)
    run_both_calls(impl)
    assert len(logger.records) == 2  # INFO (20) passes a level of 15
    logging.INFO = 10
    logger.manager._clear_cache()
    run_both_calls(impl)
    assert len(logger.records) == 2  # Logger.info now logs at 10, below 15
    logging.INFO = 20
    logger.manager._clear_cache()
    run_both_calls(impl)
    assert len(logger.records) == 4


def test_arguments_are_worked_out_before_a_disabled_call(impl, logger):
    """The record's arguments are computed on every call, silent or not."""
    reads = []

    class Config(dict):
        def get(self, key, *default):
            reads.append(key)
            return super().get(key, *default)

    impl.apply_optimal_params(Config(model="hy3-free"))
    assert reads == ["model", "model"]
    assert logger.records == []


def _set(name, value):
    return lambda log: setattr(log, name, value)


def _pop(name):
    return lambda log: vars(log).pop(name)


def _delete(name):
    return lambda log: delattr(log, name)


class CacheDict(dict):
    pass


def _shadow_info(log):
    log.info = lambda msg, *args: log.records.append(("shadow", msg % args))


def _unshadow(log):
    vars(log).pop("info", None)
    vars(log).pop("isEnabledFor", None)


DISABLE = _set("disabled", True)
ENABLE = _set("disabled", False)
CACHE_DROPPED = _set("_cache", {logging.INFO: False})
CACHE_ENABLED = _set("_cache", {logging.INFO: True})


def _info_level(log):
    log.setLevel(logging.INFO)


FAILS = ["AttributeError", "AttributeError"]


@pytest.mark.parametrize(
    "steps, outcomes",
    [
        # Each step runs before a round of calls of both functions; a round
        # gives, for each call, the number of records after it or the name
        # of its exception.
        # A state the extension does not know: info() called as is.
        ([_set("disabled", 1)], [[0, 0]]),  # truthy, but no bool
        ([_set("disabled", 0)], [[0, 0]]),
        ([_set("_cache", {logging.INFO: False, "odd": True})], [[0, 0]]),
        ([_set("_cache", CacheDict({logging.INFO: False}))], [[0, 0]]),
        ([_set("_cache", {logging.INFO: 0})], [[0, 0]]),  # falsy, but no bool
        ([_pop("_cache")], [FAILS]),  # Logger.isEnabledFor fails
        ([_pop("disabled")], [FAILS]),
        ([_set("isEnabledFor", lambda level: False)], [[0, 0]]),
        # Stores into a logger the extension knows, one after another.
        ([_info_level, DISABLE, ENABLE], [[1, 2], [2, 2], [3, 4]]),
        ([DISABLE, _info_level, ENABLE], [[0, 0], [0, 0], [1, 2]]),
        ([CACHE_ENABLED, CACHE_DROPPED, CACHE_ENABLED], [[1, 2], [2, 2], [3, 4]]),
        ([_info_level, CACHE_DROPPED], [[1, 2], [2, 2]]),
        ([_shadow_info, _unshadow], [[1, 2], [2, 2]]),
        ([_set("isEnabledFor", lambda level: True), _unshadow], [[1, 2], [2, 2]]),
        ([_delete("disabled"), ENABLE], [FAILS, [0, 0]]),
    ],
    ids=[
        "disabled-1",
        "disabled-0",
        "cache-odd-key",
        "cache-subclass",
        "cache-0",
        "no-cache",
        "no-disabled",
        "isEnabledFor-on-instance",
        "disabled-after-level",
        "disabled-before-level",
        "cache-rebound",
        "cache-rebound-at-info",
        "info-on-the-instance-then-removed",
        "isEnabledFor-on-the-instance-then-removed",
        "disabled-deleted",
    ],
)
def test_stores_into_the_logger_reach_the_next_call(impl, logger, steps, outcomes):
    """Stores into the logger's attributes after its `__dict__` exists (on
    3.13 they leave the dict's version tag), and states of the logger the
    extension does not know, give the records and exceptions of plain
    Python: Logger.info is called as is, and fails as it fails there."""
    assert "disabled" in vars(logger)  # the dict exists, shared with the object
    seen = []
    for step in steps:
        step(logger)
        round_ = []
        for call in (
            lambda: impl.apply_optimal_params(dict(CFG)),
            lambda: impl.resolve_free_model(900001),
        ):
            try:
                call()
                round_.append(len(logger.records))
            except Exception as exc:  # noqa: BLE001 - compared below
                round_.append(type(exc).__name__)
        seen.append(round_)
    assert seen == outcomes


# -- loggers of other classes ----------------------------------------------------


def test_a_logger_of_another_class(impl, logger):
    class Recorder:
        def __init__(self):
            self.calls = []

        def info(self, *args):
            self.calls.append(args)

    recorder = Recorder()
    impl.log = recorder
    run_both_calls(impl)
    impl.log = logger
    run_both_calls(impl)
    impl.log = recorder
    run_both_calls(impl)
    assert len(recorder.calls) == 4


@pytest.mark.parametrize("make", ["getattribute", "property", "slots-class"])
def test_logger_classes_the_extension_does_not_know(impl, logger, make):
    """Logger subclasses that look attributes up their own way: their info()
    is called and its effects are those of the plain Python functions."""
    seen = []

    if make == "getattribute":

        class Odd(logging.Logger):
            def __getattribute__(self, name):
                if name == "info":
                    seen.append(name)
                return super().__getattribute__(name)
    elif make == "property":

        class Odd(logging.Logger):
            @property
            def disabled(self):
                seen.append("disabled")
                return True

            @disabled.setter
            def disabled(self, value):
                pass
    else:

        class Odd(logging.Logger):
            def info(self, msg, *args, **kwargs):
                seen.append(msg)

    odd = Odd("orvanta.free_models.odd")
    odd.setLevel(logging.WARNING)
    impl.log = odd
    run_both_calls(impl)
    run_both_calls(impl)
    assert len(seen) == 4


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
def test_the_logging_package_of_this_version_is_recognised(fm, logger):
    assert _held_references(fm, logger) == [1, 1], (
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


# -- profilers, tracers and monitoring tools -------------------------------------


@pytest.mark.parametrize("thread", ["this", "another"])
@pytest.mark.parametrize("hook", ["setprofile", "settrace"])
def test_a_profiler_sees_what_it_sees_in_plain_python(impl, logger, hook, thread):
    """sys.setprofile and sys.settrace act on their own thread only (on 3.12+
    through monitoring tools of the whole interpreter): a function of this
    thread sees every call of the logging package's methods, one of another
    thread none, in plain Python as here."""
    seen = []
    ready, done = threading.Event(), threading.Event()

    def watch(frame, event, arg):
        if frame.f_globals is vars(logging):
            seen.append((event, frame.f_code.co_name))
        return watch if hook == "settrace" else None

    def other():
        getattr(sys, hook)(watch)
        ready.set()
        done.wait(30)
        getattr(sys, hook)(None)

    if thread == "this":
        getattr(sys, hook)(watch)
    else:
        watcher = threading.Thread(target=other)
        watcher.start()
        ready.wait(30)
    try:
        run_both_calls(impl)
        quiet = list(seen)
        logger.setLevel(logging.INFO)
        run_both_calls(impl)
    finally:
        if thread == "this":
            getattr(sys, hook)(None)
        else:
            done.set()
            watcher.join()
    if thread == "this":
        calls = [name for event, name in quiet if event == "call"]
        assert calls == ["info", "isEnabledFor", "info", "isEnabledFor"]
    else:
        assert seen == []
    assert len(logger.records) == 2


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
LOCAL_EVENTS = EVENTS[:6]  # those of the instructions


def _monitored(impl, scope, events):
    """The events a monitoring tool sees inside the logging package's `info`
    and `isEnabledFor` during a call of each function, once the logger has
    been learned and left out unwatched.  `scope`: "global", or the code it
    watches locally ("info", "isEnabledFor" or "both"); `events`: "PY_START"
    or "all" (the local ones only where local)."""
    monitoring = sys.monitoring
    codes = {
        "info": logging.Logger.info.__code__,
        "isEnabledFor": logging.Logger.isEnabledFor.__code__,
    }
    watched = tuple(codes.values())
    names = ["PY_START"] if events == "PY_START" else EVENTS
    if scope != "global":
        names = [name for name in names if name in LOCAL_EVENTS]
    run_both_calls(impl)  # learned, and left out, before the tool comes
    tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
    monitoring.use_tool_id(tool, "free_models test")
    seen = []
    for name in names:

        def record(code, *args, _name=name):
            if code in watched:
                seen.append((_name, code.co_name))

        monitoring.register_callback(tool, getattr(monitoring.events, name), record)
    mask = sum(getattr(monitoring.events, name) for name in names)
    try:
        if scope == "global":
            monitoring.set_events(tool, mask)
        else:
            for code in watched if scope == "both" else [codes[scope]]:
                monitoring.set_local_events(tool, code, mask)
        run_both_calls(impl)
    finally:
        monitoring.set_events(tool, 0)
        for code in watched:
            monitoring.set_local_events(tool, code, 0)
        for name in names:
            monitoring.register_callback(tool, getattr(monitoring.events, name), None)
        monitoring.free_tool_id(tool)
    return seen


@MONITORING
@pytest.mark.parametrize("events", ["PY_START", "all"])
@pytest.mark.parametrize("scope", ["global", "info", "isEnabledFor", "both"])
def test_a_monitoring_tool_sees_what_it_sees_in_plain_python(logger, scope, events):
    def scenario(impl):
        impl.log = logger
        return lambda: _monitored(impl, scope, events)

    module, _ = on_both(scenario)
    started = [name for event, name in module.result if event == "PY_START"]
    expected = {
        "global": ["info", "isEnabledFor"],
        "both": ["info", "isEnabledFor"],
        "info": ["info"],
        "isEnabledFor": ["isEnabledFor"],
    }[scope]
    assert started == expected * 2
