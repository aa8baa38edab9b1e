"""Guard of a shortcut: the skipped `log.info` call.

The shortcut: `apply_optimal_params` and `resolve_free_model` do not call
`log.info(...)` when the call provably does nothing: a stock logging.Logger
with INFO dropped, and no profiler or tracer watching (from 3.12, where a
sys.monitoring tool may watch unseen, the call is always made).  It would show if a record went missing, or a call
that someone can see were skipped, under any other state of the logger:
levels changed between calls, a disabled logger or logging.disable, the
logging package's methods replaced on the class or on the instance, INFO
redefined, a profiler or monitoring tool watching, a logger of another
class.  Each case checks that the records and the calls seen are those of
the plain Python functions.
"""

import logging
import sys

import pytest

CFG = {"model": "hy3-free"}
LOGGER = "orvanta.free_models"


def call_the_logging_functions(impl):
    impl.apply_optimal_params(dict(CFG))
    impl.resolve_free_model(900001)


@pytest.fixture
def logger():
    """The module's logger, with its level, state and class restored."""
    log = logging.getLogger(LOGGER)
    saved = dict(vars(log))
    saved_class = {name: vars(logging.Logger)[name] for name in ("info", "isEnabledFor")}
    saved_info_level = logging.INFO
    saved_code = saved_class["info"].__code__
    try:
        yield log
    finally:
        for name, value in saved_class.items():
            setattr(logging.Logger, name, value)
        saved_class["info"].__code__ = saved_code
        logging.INFO = saved_info_level
        vars(log).clear()
        vars(log).update(saved)
        log.manager._clear_cache()


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))


@pytest.fixture
def collected(logger):
    handler = Collect()
    logger.addHandler(handler)
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)


def test_level_changes_between_calls_take_effect(impl, logger, collected):
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)
    call_the_logging_functions(impl)  # the level cache is filled now
    assert collected == []
    logger.setLevel(logging.INFO)
    call_the_logging_functions(impl)
    assert [level for level, _ in collected] == [logging.INFO, logging.INFO]
    assert collected[1][1] == "[FREE MODELS] resolved index 900001 -> laguna-s-2.1-free"
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)
    assert len(collected) == 2


def test_disabled_logger_and_logging_disable(impl, logger, collected):
    logger.setLevel(logging.INFO)
    logger.disabled = True
    call_the_logging_functions(impl)
    assert collected == []
    logger.disabled = False
    call_the_logging_functions(impl)
    assert len(collected) == 2
    logging.disable(logging.INFO)
    try:
        call_the_logging_functions(impl)
        assert len(collected) == 2
    finally:
        logging.disable(logging.NOTSET)
    call_the_logging_functions(impl)
    assert len(collected) == 4


@pytest.mark.parametrize("where", ["class", "instance", "code"])
def test_replaced_info_is_called(impl, logger, where):
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)  # the logger is known and silent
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
    call_the_logging_functions(impl)
    assert [call[0] for call in seen] == [
        "[FREE MODELS] auto-filled optimal params for %s: %s",
        "[FREE MODELS] resolved index %s -> %s",
    ]
    assert seen[1][1:] == (900001, "laguna-s-2.1-free")


def test_replaced_is_enabled_for_is_called(impl, logger, collected):
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)
    asked = []

    def is_enabled_for(self, level):
        asked.append(level)
        return True

    logging.Logger.isEnabledFor = is_enabled_for
    call_the_logging_functions(impl)
    assert asked == [logging.INFO, logging.INFO]
    assert len(collected) == 2


def test_info_level_redefined_in_logging(impl, logger, collected):
    logger.setLevel(15)
    call_the_logging_functions(impl)
    assert len(collected) == 2  # INFO (20) passes a level of 15
    logging.INFO = 10
    logger.manager._clear_cache()
    call_the_logging_functions(impl)
    assert len(collected) == 2  # Logger.info now logs at 10, below 15
    logging.INFO = 20
    logger.manager._clear_cache()
    call_the_logging_functions(impl)
    assert len(collected) == 4


def test_a_profiler_sees_the_calls_of_the_logging_package(impl, logger):
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_globals is vars(logging):
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call_the_logging_functions(impl)
    finally:
        sys.setprofile(None)
    assert calls == ["info", "isEnabledFor", "info", "isEnabledFor"]


@pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="sys.monitoring is new in 3.12")
@pytest.mark.parametrize("scope", ["global", "local"])
def test_a_monitoring_tool_sees_the_calls_of_the_logging_package(impl, logger, scope):
    monitoring = sys.monitoring
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)
    codes = [logging.Logger.info.__code__, logging.Logger.isEnabledFor.__code__]
    tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
    monitoring.use_tool_id(tool, "test")
    calls = []

    def start(code, offset):
        if code in codes:
            calls.append(code.co_name)

    monitoring.register_callback(tool, monitoring.events.PY_START, start)
    try:
        if scope == "global":
            monitoring.set_events(tool, monitoring.events.PY_START)
        else:
            for code in codes:
                monitoring.set_local_events(tool, code, monitoring.events.PY_START)
        call_the_logging_functions(impl)
    finally:
        monitoring.set_events(tool, 0)
        for code in codes:
            monitoring.set_local_events(tool, code, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)
    assert calls == ["info", "isEnabledFor", "info", "isEnabledFor"]


def test_a_logger_of_another_class(impl, logger):
    class Recorder:
        def __init__(self):
            self.calls = []

        def info(self, *args):
            self.calls.append(args)

    recorder = Recorder()
    impl.log = recorder
    call_the_logging_functions(impl)
    impl.log = logger
    call_the_logging_functions(impl)
    impl.log = recorder
    call_the_logging_functions(impl)
    assert len(recorder.calls) == 4


def test_arguments_are_computed_even_when_info_is_disabled(impl, caplog):
    caplog.set_level(logging.WARNING, logger="orvanta.free_models")
    gets = []

    class Config(dict):
        def get(self, *args):
            gets.append(args)
            return dict.get(self, *args)

    impl.apply_optimal_params(Config(model="hy3-free"))
    assert gets == [("model",), ("model",)]
    assert not [r for r in caplog.records if r.name == "orvanta.free_models"]


def test_arguments_are_worked_out_before_a_disabled_call(impl, logger):
    """The record's arguments are computed on every call, silent or not."""
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)
    reads = []

    class Config(dict):
        def get(self, key, *default):
            reads.append(key)
            return super().get(key, *default)

    impl.apply_optimal_params(Config(model="hy3-free"))
    assert reads == ["model", "model"]


def _set(name, value):
    return lambda log: setattr(log, name, value)


class CacheDict(dict):
    pass


FAILS = ["AttributeError", "AttributeError"]


@pytest.mark.parametrize(
    "change, expected",
    [
        (_set("disabled", 1), ["ok", "ok"]),  # truthy, but no bool
        (_set("disabled", 0), ["ok", "ok"]),
        (_set("_cache", {logging.INFO: False, "odd": True}), ["ok", "ok"]),
        (_set("_cache", CacheDict({logging.INFO: False})), ["ok", "ok"]),
        (_set("_cache", {logging.INFO: 0}), ["ok", "ok"]),  # falsy, but no bool
        (lambda log: vars(log).pop("_cache"), FAILS),  # Logger.isEnabledFor fails
        (lambda log: vars(log).pop("disabled"), FAILS),
        (lambda log: setattr(log, "isEnabledFor", lambda level: False), ["ok", "ok"]),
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
    ],
)
def test_logger_states_outside_the_stock_ones(impl, logger, collected, change, expected):
    """A logger whose state the extension does not know calls info() as is:
    the same records, and the same exception when Logger.info itself fails."""
    logger.setLevel(logging.WARNING)
    call_the_logging_functions(impl)
    change(logger)
    outcomes = []
    for call in (
        lambda: impl.apply_optimal_params(dict(CFG)),
        lambda: impl.resolve_free_model(900001),
    ):
        try:
            call()
            outcomes.append("ok")
        except Exception as exc:  # noqa: BLE001 - compared below
            outcomes.append(type(exc).__name__)
    assert outcomes == expected
    assert collected == []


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
    call_the_logging_functions(impl)
    call_the_logging_functions(impl)
    assert len(seen) == 4
