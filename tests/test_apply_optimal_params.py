"""apply_optimal_params: fills a configuration in place and logs one record.

Every test runs against the extension and its pure-Python twin: with
``impl``, stating the values expected, or through ``on_both`` where what is
expected is what the plain Python function gives."""

import logging
import types

import pytest
from _compare import on_both
from hostile import BadStr, BadTruth, Boom, RaisesOnRead, RaisingGet

FORMAT = "[FREE MODELS] auto-filled optimal params for %s: %s"
HY3 = {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384}
LAGUNA = {"temperature": 0.2, "top_p": 0.9, "max_tokens": 16384}
NEMOTRON_FAMILY = {"temperature": 0.6, "top_p": 0.95}


# -- filling ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "before, after, logged_model, params",
    [
        (
            {"model": "hy3-free"},
            [
                ("model", "hy3-free"),
                ("temperature", 0.7),
                ("top_p", 0.95),
                ("max_tokens", 16384),
                ("_free_top_p", 0.95),
            ],
            "hy3-free",
            HY3,
        ),
        # present keys are overwritten in place (None included), others keep place and value
        (
            {
                "provider": "p",
                "temperature": None,
                "model": "laguna-s-2.1-free",
                "api_key": "k",
                "_free_top_p": 1,
                "system_prompt": "s",
            },
            [
                ("provider", "p"),
                ("temperature", 0.2),
                ("model", "laguna-s-2.1-free"),
                ("api_key", "k"),
                ("_free_top_p", 0.9),
                ("system_prompt", "s"),
                ("top_p", 0.9),
                ("max_tokens", 16384),
            ],
            "laguna-s-2.1-free",
            LAGUNA,
        ),
        # normalised for the lookup, logged as held
        (
            {"model": " HY3-FREE\n"},
            [
                ("model", " HY3-FREE\n"),
                ("temperature", 0.7),
                ("top_p", 0.95),
                ("max_tokens", 16384),
                ("_free_top_p", 0.95),
            ],
            " HY3-FREE\n",
            HY3,
        ),
        # family level: max_tokens absent stays absent, None stays None, a value stays
        (
            {"model": "nemotron-9"},
            [("model", "nemotron-9"), ("temperature", 0.6), ("top_p", 0.95), ("_free_top_p", 0.95)],
            "nemotron-9",
            NEMOTRON_FAMILY,
        ),
        (
            {"max_tokens": None, "model": "nemotron-9"},
            [
                ("max_tokens", None),
                ("model", "nemotron-9"),
                ("temperature", 0.6),
                ("top_p", 0.95),
                ("_free_top_p", 0.95),
            ],
            "nemotron-9",
            NEMOTRON_FAMILY,
        ),
        (
            {"model": "NEMOTRON-9", "max_tokens": 5, "top_p": None},
            [
                ("model", "NEMOTRON-9"),
                ("max_tokens", 5),
                ("top_p", 0.95),
                ("temperature", 0.6),
                ("_free_top_p", 0.95),
            ],
            "NEMOTRON-9",
            NEMOTRON_FAMILY,
        ),
        # no model: the generic fallback, logged as None or as held
        (
            {"provider": "openai"},
            [
                ("provider", "openai"),
                ("temperature", 0.7),
                ("top_p", 0.95),
                ("max_tokens", 16384),
                ("_free_top_p", 0.95),
            ],
            None,
            HY3,
        ),
        (
            {"model": None},
            [
                ("model", None),
                ("temperature", 0.7),
                ("top_p", 0.95),
                ("max_tokens", 16384),
                ("_free_top_p", 0.95),
            ],
            None,
            HY3,
        ),
        (
            {"model": ""},
            [
                ("model", ""),
                ("temperature", 0.7),
                ("top_p", 0.95),
                ("max_tokens", 16384),
                ("_free_top_p", 0.95),
            ],
            "",
            HY3,
        ),
        (
            {"model": "gpt-4o", "provider": "openai", "max_tokens": 1},
            [
                ("model", "gpt-4o"),
                ("provider", "openai"),
                ("max_tokens", 16384),
                ("temperature", 0.7),
                ("top_p", 0.95),
                ("_free_top_p", 0.95),
            ],
            "gpt-4o",
            HY3,
        ),
    ],
)
def test_fills_in_place_and_logs_one_record(impl, records, before, after, logged_model, params):
    cfg = dict(before)
    alias = cfg
    assert impl.apply_optimal_params(cfg) is cfg
    assert list(alias.items()) == after
    assert cfg["_free_top_p"] is cfg["top_p"]
    [record] = records()
    assert record.levelno == logging.INFO
    assert record.msg == FORMAT
    assert record.args == (logged_model, params)
    assert type(record.args[1]) is dict
    assert list(record.args[1]) == list(params)
    assert record.getMessage() == FORMAT % (logged_model, params)


def test_refill_after_model_change_keeps_keys_the_new_params_lack(impl, records):
    cfg = {"model": "hy3-free"}
    impl.apply_optimal_params(cfg)
    impl.apply_optimal_params(cfg)
    cfg["model"] = "nemotron-9"
    impl.apply_optimal_params(cfg)
    assert cfg == {
        "model": "nemotron-9",
        "temperature": 0.6,
        "top_p": 0.95,
        "max_tokens": 16384,
        "_free_top_p": 0.95,
    }
    assert [r.args[0] for r in records()] == ["hy3-free", "hy3-free", "nemotron-9"]


class FalseWithGet:
    def __bool__(self):
        return False

    def get(self, *args):
        raise AssertionError("read")


@pytest.mark.parametrize("cfg", [None, {}, 0, "", [], False, FalseWithGet()])
def test_false_configuration_passes_through_untouched(impl, records, cfg):
    assert impl.apply_optimal_params(cfg) is cfg
    assert records() == []
    if cfg == {}:
        assert cfg == {}


def test_any_mapping_like_object_is_filled(impl):
    class Config:
        def __init__(self):
            self.data = {"model": "hy3-free"}
            self.calls = []

        def get(self, *args):
            self.calls.append(("get", args))
            return self.data.get(*args)

        def update(self, *args):
            self.calls.append(("update", args))
            self.data.update(*args)

        def __setitem__(self, key, value):
            self.calls.append(("set", key, value))
            self.data[key] = value

    cfg = Config()
    assert impl.apply_optimal_params(cfg) is cfg
    assert cfg.calls == [
        ("get", ("model",)),
        ("update", (HY3,)),
        ("set", "_free_top_p", 0.95),
        ("get", ("model",)),
    ]
    assert type(cfg.calls[1][1][0]) is dict


# -- the log record's arguments -------------------------------------------------------


def test_record_holds_a_snapshot_not_the_params_object(impl, records):
    held = {}

    def lookup(model_id):
        held.update(temperature=0.1, top_p=0.2)
        return held

    impl.get_optimal_params = lookup
    cfg = {"model": "m"}
    impl.apply_optimal_params(cfg)
    [record] = records()
    snapshot = record.args[1]
    assert snapshot == {"temperature": 0.1, "top_p": 0.2}
    assert snapshot is not held
    held["top_p"] = 0.9
    assert snapshot == {"temperature": 0.1, "top_p": 0.2}
    assert record.getMessage() == FORMAT % ("m", {"temperature": 0.1, "top_p": 0.2})


def test_snapshot_is_taken_from_items_after_the_fill(impl, records):
    class Params(dict):
        def items(self):
            return [("shown", 1)]

    class Config(dict):
        def update(self, params):
            dict.update(self, params)
            params["added"] = 2  # after the fill, before the snapshot

    impl.get_optimal_params = lambda model_id: Params(top_p=0.5)
    cfg = Config(model="m")
    impl.apply_optimal_params(cfg)
    assert dict(cfg) == {"model": "m", "top_p": 0.5, "_free_top_p": 0.5}
    [record] = records()
    assert record.args == ("m", {"shown": 1})


def test_snapshot_is_taken_after_the_second_model_read(impl, records):
    held = {"top_p": 0.5}
    impl.get_optimal_params = lambda model_id: held
    gets = []

    class Config(dict):
        def get(self, *args):
            gets.append(args)
            if len(gets) == 2:
                held["late"] = 1
            return dict.get(self, *args)

    impl.apply_optimal_params(Config(model="m"))
    assert records()[0].args == ("m", {"top_p": 0.5, "late": 1})


def test_model_is_read_again_after_the_fill(impl, records):
    impl.get_optimal_params = lambda model_id: {"model": "changed", "top_p": 0.5}
    cfg = {"model": "first"}
    impl.apply_optimal_params(cfg)
    assert cfg == {"model": "changed", "top_p": 0.5, "_free_top_p": 0.5}
    assert records()[0].args == ("changed", {"model": "changed", "top_p": 0.5})


def test_logger_is_called_with_three_positional_arguments(impl):
    calls = []

    class Logger:
        def info(self, *args, **kwargs):
            calls.append((args, kwargs))

    impl.log = Logger()
    impl.apply_optimal_params({"model": "hy3-free"})
    assert calls == [((FORMAT, "hy3-free", HY3), {})]


# -- failures and what the configuration holds afterwards ------------------------


class NoItemAssignment:
    def __init__(self, data):
        self.data = data

    def __bool__(self):
        return True

    def get(self, *args):
        return self.data.get(*args)

    def update(self, params):
        self.data.update(params)


class RefusingSet(dict):
    def __setitem__(self, key, value):
        raise TypeError("read-only")


class RaisingGetDict(RaisingGet, dict):
    """A dict whose ``get`` raises."""


FILLED_WITHOUT_PRIVATE_KEY = {
    "model": "hy3-free",
    "temperature": 0.7,
    "top_p": 0.95,
    "max_tokens": 16384,
}
FILLED = {**FILLED_WITHOUT_PRIVATE_KEY, "_free_top_p": 0.95}


def _cfg(kind):
    return {
        "list": lambda: ["model"],
        "str": lambda: "hy3-free",
        "number": lambda: 7,
        "bad truth": BadTruth,
        "model truth": lambda: {"model": BadTruth()},
        "model str": lambda: {"model": BadStr()},
        "raising get": lambda: RaisingGetDict(model="hy3-free"),
        "mapping proxy": lambda: types.MappingProxyType({"model": "hy3-free"}),
        "no item assignment": lambda: NoItemAssignment({"model": "hy3-free"}),
        "refusing set": lambda: RefusingSet(model="hy3-free"),
        "plain": lambda: {"model": "hy3-free"},
    }[kind]()


def _state(cfg):
    if isinstance(cfg, NoItemAssignment):
        return dict(cfg.data)
    if isinstance(cfg, (dict, types.MappingProxyType)):
        return dict(cfg)
    return cfg


@pytest.mark.parametrize(
    "kind, setup, error, message, after",
    [
        ("list", None, AttributeError, None, ["model"]),
        ("str", None, AttributeError, None, "hy3-free"),
        ("number", None, AttributeError, None, 7),
        ("bad truth", None, Boom, "truth", None),
        ("model truth", None, Boom, "truth", "unchanged"),
        ("model str", None, Boom, "str", "unchanged"),
        ("raising get", None, Boom, "get", {"model": "hy3-free"}),
        (
            "mapping proxy",
            None,
            AttributeError,
            "'mappingproxy' object has no attribute 'update'",
            {"model": "hy3-free"},
        ),
        ("no item assignment", None, TypeError, None, FILLED_WITHOUT_PRIVATE_KEY),
        ("refusing set", None, TypeError, "read-only", FILLED_WITHOUT_PRIVATE_KEY),
        (
            "plain",
            "row without top_p",
            KeyError,
            "'top_p'",
            {"model": "hy3-free", "temperature": 0.1, "max_tokens": 3},
        ),
        ("plain", "lookup returns a non-mapping", TypeError, None, {"model": "hy3-free"}),
        ("plain", "log without info", AttributeError, None, FILLED),
        ("plain", "info raises", Boom, "info", FILLED),
    ],
)
def test_failures_and_partial_state(impl, records, kind, setup, error, message, after):
    if setup == "row without top_p":
        impl.FREE_MODEL_OPTIMAL_PARAMS = {"hy3-free": {"temperature": 0.1, "max_tokens": 3}}
    elif setup == "lookup returns a non-mapping":
        impl.get_optimal_params = lambda model_id: 5
    elif setup == "log without info":
        impl.log = object()
    elif setup == "info raises":
        impl.log = types.SimpleNamespace(info=lambda *args: (_ for _ in ()).throw(Boom("info")))
    cfg = _cfg(kind)
    before = _state(cfg)
    with pytest.raises(error) as info:
        impl.apply_optimal_params(cfg)
    if message is not None:
        assert str(info.value) == message
    if after == "unchanged":
        assert _state(cfg) == before
    elif after is not None:
        assert _state(cfg) == after
        if isinstance(after, dict):
            assert list(_state(cfg)) == list(after)
    assert records() == []


# -- globals read, rebound and deleted -------------------------------------------


def test_order_and_number_of_global_reads(impl, reads):
    seen = reads("get_optimal_params", "log", "FREE_MODEL_OPTIMAL_PARAMS")
    impl.apply_optimal_params({"model": "hy3-free"})
    assert seen == [
        "get_optimal_params",
        "FREE_MODEL_OPTIMAL_PARAMS",
        "FREE_MODEL_OPTIMAL_PARAMS",
        "log",
    ]
    seen = reads()
    impl.apply_optimal_params(None)
    assert seen == []


def test_lookup_function_is_read_before_the_model(impl, records):
    class Config(dict):
        def get(self, *args):
            vars(impl).pop("get_optimal_params", None)  # already fetched: the call goes on
            return dict.get(self, *args)

    cfg = Config(model="hy3-free")
    impl.apply_optimal_params(cfg)
    assert dict(cfg) == FILLED


def test_rebound_lookup_takes_effect_at_the_next_call(impl):
    impl.get_optimal_params = lambda model_id: {"top_p": model_id}
    assert impl.apply_optimal_params({"model": "m"}) == {
        "model": "m",
        "top_p": "m",
        "_free_top_p": "m",
    }


def test_logger_is_read_after_the_fill(impl, records):
    events = []

    class Logger:
        def __getattr__(self, name):
            events.append(("attr", name))
            return lambda *args: events.append(("call",) + args)

    class Config(dict):
        def __setitem__(self, key, value):
            events.append(("set", key))
            impl.log = Logger()  # bound after the fill; the record goes to it
            dict.__setitem__(self, key, value)

        def get(self, *args):
            events.append(("get",) + args)
            return dict.get(self, *args)

    impl.apply_optimal_params(Config(model="hy3-free"))
    assert [e for e in events if e[0] != "attr"] == [
        ("get", "model"),
        ("set", "_free_top_p"),
        ("get", "model"),
        ("call", FORMAT, "hy3-free", HY3),
    ]
    assert records() == []


def test_log_deleted_by_update_gives_name_error_after_the_fill(impl, records):
    class Config(dict):
        def update(self, params):
            del impl.log
            dict.update(self, params)

    cfg = Config(model="hy3-free")
    with pytest.raises(NameError, match="^name 'log' is not defined$"):
        impl.apply_optimal_params(cfg)
    assert dict(cfg) == FILLED
    assert records() == []


# -- code that calls back into the module ---------------------------------------------


def test_reentrant_fill_from_get(impl, records):
    inner = {"model": "laguna-s-2.1-free"}

    class Config(dict):
        def get(self, *args):
            if inner.get("_free_top_p") is None:
                impl.apply_optimal_params(inner)
            return dict.get(self, *args)

    cfg = Config(model="hy3-free")
    impl.apply_optimal_params(cfg)
    assert dict(cfg) == FILLED
    assert inner["_free_top_p"] == 0.9
    assert [r.args[0] for r in records()] == ["laguna-s-2.1-free", "hy3-free"]


# -- a configuration whose reads fail late -------------------------------------


@pytest.mark.parametrize("n", [1, 2])
def test_config_whose_get_raises_on_a_later_read(n, records):
    """The second read of the model (for the log record) comes after the
    parameters were filled in: they stay, and no record is written."""

    def scenario(impl):
        cfg = RaisesOnRead(n, {"model": "hy3-free"})
        return lambda: impl.apply_optimal_params(cfg), lambda: cfg.items

    outcome, _ = on_both(scenario)
    assert type(outcome.error) is KeyError
    if n == 2:
        assert outcome.state["max_tokens"] == 16384
    assert outcome.records == []
