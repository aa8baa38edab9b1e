"""resolve_free_model: a free-model index to a new llm_config, or None.

Every test runs against the extension and its pure-Python twin: with
``impl``, stating the values expected, or through ``on_both`` where what is
expected is what the plain Python function gives."""

import collections
import logging
import warnings
from decimal import Decimal
from fractions import Fraction

import pytest
from _compare import on_both
from hostile import BadTruth, Boom, RaisingGet, RaisingKey
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

FORMAT = "[FREE MODELS] resolved index %s -> %s"
KEYS = [
    "name",
    "model",
    "provider",
    "api_type",
    "api_base",
    "api_key",
    "enabled",
    "modalities",
    "max_context",
    "max_tokens",
    "temperature",
    "top_p",
    "free",
]
MODELS = ["hy3-free", "laguna-s-2.1-free", "nemotron-3-ultra-free", "nemotron-3.5-lightning-free"]


def number(method, value):
    """An object whose conversion method `method` returns or raises `value`."""

    def convert(self):
        if isinstance(value, BaseException):
            raise value
        return value

    return type("Index", (), {method: convert})()


class IntSub(int):
    pass


class OwnInt(int):
    def __int__(self):
        return 900002


class BothErrors(KeyError, ValueError):
    pass


class MyTypeError(TypeError):
    pass


class MyValueError(ValueError):
    pass


class Fatal(BaseException):
    pass


# -- the index ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "index, position",
    [
        (900000, 0),
        (900001, 1),
        (900002, 2),
        (900003, 3),
        (900004, None),
        (899999, None),
        (0, None),
        (-1, None),
        (True, None),
        (False, None),
        (10**100, None),
        (-(10**100), None),
        (2**63 + 900000, None),
        (2**64 + 900001, None),
        # strings: base 10, blanks, sign and digit-group underscores
        ("900001", 1),
        (" 900001 ", 1),
        ("\t900002\n", 2),
        ("+900003", 3),
        ("900_001", 1),
        ("9_0_0_0_0_2", 2),
        ("\u0669\u0660\u0660\u0660\u0660\u0661", 1),
        ("\uff19\uff10\uff10\uff10\uff10\uff12", 2),
        (b"900001", 1),
        (bytearray(b" 900002 "), 2),
        ("-900001", None),
        ("0900001", 1),
        ("900001.0", None),
        ("900__001", None),
        ("_900001", None),
        ("900001_", None),
        (" +9_0_0_0_0_1 ", 1),
        ("0" * 4294 + "900001", 1),
        ("0" * 4295 + "900001", None),  # past the interpreter's limit on digits: ValueError
        ("9" * 5000, None),
        ("+ 900001", None),
        ("0x dbba1", None),
        ("", None),
        ("   ", None),
        ("abc", None),
        # floats and other numbers: truncation toward zero
        (900001.9, 1),
        (900003.999, 3),
        (900004.0, None),
        (899999.99, None),
        (-0.0, None),
        (1e300, None),
        (float("nan"), None),
        (Decimal("900002.9"), 2),
        (Decimal("NaN"), None),
        (Decimal("sNaN"), None),
        (Fraction(1800005, 2), 2),
        (complex(900001, 0), None),
        # objects converting through their own methods
        (IntSub(900002), 2),
        (OwnInt(5), 2),
        (number("__index__", 900003), 3),
        (number("__int__", 900001), 1),
        (number("__int__", "900001"), None),
        (number("__index__", MyTypeError("t")), None),
        (number("__int__", MyValueError("v")), None),
        (number("__index__", 900001.0), None),
        (
            number("__int__", UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")),
            None,
        ),  # a ValueError
        (number("__int__", BothErrors("b")), None),
        (number("__int__", TypeError("t")), None),
        (None, None),
        ([], None),
        ({}, None),
        ([900001], None),
        (object(), None),
    ],
)
def test_index_conversion_and_bounds(impl, records, index, position):
    result = impl.resolve_free_model(index)
    if position is None:
        assert result is None
        assert records() == []
        return
    assert result == impl.get_free_model_choices()[position]
    assert list(result) == KEYS
    [record] = records()
    assert record.levelno == logging.INFO
    assert record.msg == FORMAT
    assert record.args == (900000 + position, MODELS[position])
    assert type(record.args[0]) is int
    assert record.getMessage() == FORMAT % (900000 + position, MODELS[position])


def test_exact_int_index_is_logged_as_given(impl):
    calls = []
    index = 900000 + int("3")

    class Logger:
        def info(self, *args, **kwargs):
            calls.append((args, kwargs))

    impl.log = Logger()
    impl.resolve_free_model(index)
    assert calls == [((FORMAT, 900003, MODELS[3]), {})]
    assert calls[0][0][1] is index


@pytest.mark.parametrize(
    "index, error",
    [
        (float("inf"), OverflowError),
        (float("-inf"), OverflowError),
        (Decimal("Infinity"), OverflowError),
        (number("__int__", OverflowError("o")), OverflowError),
        (number("__index__", KeyError("k")), KeyError),
        (number("__int__", Boom("b")), Boom),
        (number("__int__", Fatal("f")), Fatal),
        (number("__int__", ArithmeticError("a")), ArithmeticError),
        (number("__index__", ZeroDivisionError("z")), ZeroDivisionError),
    ],
)
def test_other_conversion_errors_propagate(impl, records, index, error):
    with pytest.raises(error):
        impl.resolve_free_model(index)
    assert records() == []


def test_deprecated_conversions(impl):
    class Truncating:
        def __trunc__(self):
            return 900001

    with pytest.warns(DeprecationWarning):
        assert impl.resolve_free_model(Truncating())["model"] == MODELS[1]
    with pytest.warns(DeprecationWarning):
        assert impl.resolve_free_model(number("__int__", IntSub(900002)))["model"] == MODELS[2]
    with pytest.warns(DeprecationWarning):
        assert impl.resolve_free_model(number("__trunc__", ValueError("t"))) is None
    # a warning turned into an error is neither TypeError nor ValueError
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            impl.resolve_free_model(Truncating())


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])  # impl is only read
@given(
    st.one_of(st.integers(899_990, 900_010), st.integers()),
    st.sampled_from(["{}", " {} ", "+{}", "{:_}"]),
    st.booleans(),
)
def test_integers_and_their_text(impl, index, text_format, as_text):
    argument = text_format.format(index) if as_text else index
    if as_text and text_format == "+{}" and index < 0:
        argument = str(index)
    result = impl.resolve_free_model(argument)
    if 900000 <= index <= 900003:
        assert result["model"] == MODELS[index - 900000]
    else:
        assert result is None


# -- the system prompt -------------------------------------------------------------


class Prompts:
    def __init__(self):
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "from get"


class FalseConfig(Prompts):
    def __bool__(self):
        return False


@pytest.mark.parametrize(
    "all_config, prompt",
    [
        (None, "absent"),
        ({}, "absent"),
        (0, "absent"),
        ("", "absent"),
        ([], "absent"),
        (FalseConfig, "absent"),  # a class: a new object for each run
        ({"system_prompt": "Be brief."}, "Be brief."),
        ({"other": 1}, ""),
        ({"system_prompt": None}, None),
        ({"system_prompt": ""}, ""),
        ({"system_prompt": 0}, 0),
        (collections.UserDict(system_prompt="U"), "U"),
        (Prompts, "from get"),
    ],
)
def test_system_prompt_rule(impl, all_config, prompt):
    if isinstance(all_config, type):
        all_config = all_config()
    result = impl.resolve_free_model(900002, all_config)
    if prompt == "absent":
        assert list(result) == KEYS
    else:
        assert list(result) == KEYS + ["system_prompt"]
        assert result["system_prompt"] == prompt
        assert type(result["system_prompt"]) is type(prompt)
    if isinstance(all_config, Prompts):
        expected = [] if isinstance(all_config, FalseConfig) else [(("system_prompt", ""), {})]
        assert all_config.calls == expected


def test_omitted_and_keyword_config_are_none(impl):
    assert list(impl.resolve_free_model(model_index=900001)) == KEYS
    assert list(impl.resolve_free_model(900001, None)) == KEYS


@pytest.mark.parametrize(
    "own, expected, calls",
    [
        ("own prompt", "own prompt", []),
        ("", "from get", [(("system_prompt", ""), {})]),
        (None, "from get", [(("system_prompt", ""), {})]),
    ],
)
def test_entry_prompt_is_kept_when_truthy(impl, own, expected, calls):
    entry = {"model": "m", "system_prompt": own, "after": 1}
    impl.get_free_model_choices = lambda: [entry]
    config = Prompts()
    result = impl.resolve_free_model(900000, config)
    assert list(result.items()) == [("model", "m"), ("system_prompt", expected), ("after", 1)]
    assert config.calls == calls
    assert entry["system_prompt"] is own


# -- results --------------------------------------------------------------------


def test_results_are_new_and_share_nothing(impl):
    first = impl.resolve_free_model(900001, {"system_prompt": "s"})
    second = impl.resolve_free_model(900001, {"system_prompt": "s"})
    assert first == second and first is not second
    assert first["modalities"] == ["text"] and first["modalities"] is not second["modalities"]
    first["modalities"].append("image")
    first["temperature"] = 9.0
    assert impl.resolve_free_model(900001, {"system_prompt": "s"}) == second
    assert impl.get_free_model_choices()[1]["modalities"] == ["text"]
    tables = [
        impl.FREE_ATTRIBUTION_HEADERS,
        impl.FREE_MODELS,
        impl.FREE_MODEL_OPTIMAL_PARAMS,
        impl._FREE_PARAMS_FALLBACK,
        *impl.FREE_MODEL_OPTIMAL_PARAMS.values(),
        *(params for _, params in impl._FREE_MODEL_FAMILY_PARAMS),
    ]
    for value in [second, *second.values()]:
        assert all(value is not table for table in tables)


def test_copy_of_the_entry_is_shallow(impl):
    entries = [{"model": "m", "modalities": ["text"]}]
    impl.get_free_model_choices = lambda: entries
    result = impl.resolve_free_model(900000)
    assert result == entries[0] and result is not entries[0]
    assert result["modalities"] is entries[0]["modalities"]


# -- globals read, rebound and deleted ---------------------------------------------


@pytest.mark.parametrize(
    "index, expected",
    [
        (900001, ["FREE_MODEL_BASE", "get_free_model_choices", "FREE_MODEL_BASE", "log"]),
        (900004, ["FREE_MODEL_BASE", "get_free_model_choices", "FREE_MODEL_BASE"]),
        (899999, ["FREE_MODEL_BASE"]),
        ("x", []),
    ],
)
def test_order_and_number_of_global_reads(impl, reads, index, expected):
    seen = reads("FREE_MODEL_BASE", "get_free_model_choices", "log", "FREE_MODELS")
    impl.resolve_free_model(index)
    # get_free_model_choices reads FREE_MODELS once when it runs
    assert [name for name in seen if name != "FREE_MODELS"] == expected
    assert seen.count("FREE_MODELS") == expected.count("get_free_model_choices")


@pytest.mark.parametrize(
    "base, rows, index, position",
    [
        (0, None, 0, 0),
        (0, None, True, 1),
        (0, None, 3, 3),
        (0, None, 4, None),
        (0, None, -1, None),
        (-5, None, -2, 3),
        (-5, None, "-4", 1),
        (10**30, None, 10**30 + 1, 1),
        (10**30, None, "1" + "0" * 30, 0),
        (10**30, None, 900000, None),
        (900000, 1, 900000, 0),
        (900000, 1, 900001, None),
        (900000, 0, 900000, None),
        # across the sizes an int is read in place at (one digit of 30 bits,
        # two digits, more), on either side of zero
        (2**30 - 1, None, 2**30, 1),
        (2**30 - 1, None, 2**30 - 2, None),
        (2**30, None, 2**30 + 3, 3),
        (-(2**30), None, -(2**30) + 2, 2),
        (-(2**30) - 1, None, -(2**30) + 1, 2),
        (2**60 - 2, None, 2**60, 2),
        (2**60, None, 2**60 + 1, 1),
        (-(2**60), None, -(2**60) + 3, 3),
        (2**60 - 1, None, 2**60 - 1 + 4, None),
    ],
)
def test_rebound_base_and_catalogue(impl, base, rows, index, position):
    impl.FREE_MODEL_BASE = base
    if rows is not None:
        impl.FREE_MODELS = impl.FREE_MODELS[:rows]
    result = impl.resolve_free_model(index)
    if position is None:
        assert result is None
    else:
        assert result["model"] == MODELS[position]


def test_base_is_read_again_after_the_choices_are_built(impl):
    original = impl.get_free_model_choices

    def choices():
        impl.FREE_MODEL_BASE = 899998
        return original()

    impl.get_free_model_choices = choices
    assert impl.resolve_free_model(900000)["model"] == MODELS[2]


@pytest.mark.parametrize(
    "new_base, outcome",
    [
        (900002, MODELS[3]),  # offset -1 passes the upper bound and indexes from the end
        (900005, MODELS[0]),  # offset -4: the first entry
        (900010, IndexError),
    ],
)
def test_base_rebound_to_a_negative_offset(impl, new_base, outcome):
    original = impl.get_free_model_choices

    def choices():
        impl.FREE_MODEL_BASE = new_base
        return original()

    impl.get_free_model_choices = choices
    if isinstance(outcome, str):
        assert impl.resolve_free_model(900001)["model"] == outcome
    else:
        with pytest.raises(outcome):
            impl.resolve_free_model(900001)


def test_base_rebound_by_its_own_comparison(impl):
    class Base:
        def __gt__(self, idx):  # idx < base, reflected
            impl.FREE_MODEL_BASE = 899999
            return False

    impl.FREE_MODEL_BASE = Base()
    assert impl.resolve_free_model(900002)["model"] == MODELS[3]


def test_conversion_runs_before_any_global_read(impl):
    class Index:
        def __index__(self):
            impl.FREE_MODEL_BASE = 100
            return 101

    assert impl.resolve_free_model(Index())["model"] == MODELS[1]

    class Deleting:
        def __index__(self):
            del impl.get_free_model_choices
            return 100

    with pytest.raises(NameError, match="^name 'get_free_model_choices' is not defined$"):
        impl.resolve_free_model(Deleting())


def test_choices_are_built_only_past_the_lower_bound(impl):
    calls = []
    original = impl.get_free_model_choices

    def choices(*args, **kwargs):
        calls.append((args, kwargs))
        return original()

    impl.get_free_model_choices = choices
    for index in (899999, "x", None, 900001, 900004, 10**50):
        impl.resolve_free_model(index)
    assert calls == [((), {})] * 3


def test_logger_is_read_after_the_system_prompt(impl, records):
    calls = []

    class Config:
        def get(self, *args):
            impl.log = type("Logger", (), {"info": lambda self, *a: calls.append(a)})()
            return "p"

    result = impl.resolve_free_model(900001, Config())
    assert result["system_prompt"] == "p"
    assert calls == [(FORMAT, 900001, MODELS[1])]
    assert records() == []


def test_config_truth_test_runs_after_the_base_reads_and_before_the_logger_read(impl, records):
    class Config(dict):
        def __bool__(self):
            impl.FREE_MODEL_BASE = 0  # both reads are done: no effect
            del impl.get_free_model_choices  # already called
            return True

    result = impl.resolve_free_model(900001, Config(system_prompt="p"))
    assert (result["model"], result["system_prompt"]) == (MODELS[1], "p")
    assert records()[0].args == (900001, MODELS[1])


def test_config_truth_test_deleting_the_logger(impl, records):
    class Deleting(dict):
        def __bool__(self):
            del impl.log
            return False

    with pytest.raises(NameError, match="^name 'log' is not defined$"):
        impl.resolve_free_model(900000, Deleting())
    assert records() == []


# -- failures -------------------------------------------------------------------


class NoPositionalDefault:
    def get(self, key):
        return key


@pytest.mark.parametrize(
    "setup, all_config, error",
    [
        (None, [1], AttributeError),
        (None, "text", AttributeError),
        (None, NoPositionalDefault(), TypeError),
        (None, RaisingGet(), Boom),
        (None, BadTruth(), Boom),
        ("choices raise", None, Boom),
        ("choices unsized", None, TypeError),
        ("entry without model", None, KeyError),
        ("entry not a mapping", None, TypeError),
        ("base not comparable", None, TypeError),
        ("fractional offset", None, TypeError),
        ("info raises", None, Boom),
        ("log without info", None, AttributeError),
    ],
)
def test_failures_propagate_and_log_nothing(impl, records, setup, all_config, error):
    if setup == "choices raise":
        impl.get_free_model_choices = lambda: (_ for _ in ()).throw(Boom("choices"))
    elif setup == "choices unsized":
        impl.get_free_model_choices = lambda: iter([{"model": "m"}])
    elif setup == "entry without model":
        impl.get_free_model_choices = lambda: [{"name": "n"}] * 4
    elif setup == "entry not a mapping":
        impl.get_free_model_choices = lambda: [5] * 4
    elif setup == "base not comparable":
        impl.FREE_MODEL_BASE = "900000"
    elif setup == "fractional offset":
        impl.FREE_MODEL_BASE = 899999.5
    elif setup == "info raises":
        impl.log = type(
            "Logger", (), {"info": lambda self, *a: (_ for _ in ()).throw(Boom("info"))}
        )()
    elif setup == "log without info":
        impl.log = object()
    with pytest.raises(error) as info:
        impl.resolve_free_model(900001, all_config)
    if error is KeyError:
        assert info.value.args == ("model",)
    assert records() == []


# -- code that calls back into the module ---------------------------------------------


def test_reentrant_calls(impl, records):
    class Config:
        def get(self, *args):
            return impl.resolve_free_model(900003)["model"]

    class Index:
        def __index__(self):
            assert impl.resolve_free_model(900000)["model"] == MODELS[0]
            return 900001

    result = impl.resolve_free_model(Index(), Config())
    assert (result["model"], result["system_prompt"]) == (MODELS[1], MODELS[3])
    assert [r.args for r in records()] == [
        (900000, MODELS[0]),
        (900003, MODELS[3]),
        (900001, MODELS[1]),
    ]


# -- the system prompt's failures -------------------------------------------------


class FalsyRaises:
    def __bool__(self):
        raise ArithmeticError("no truth")


@pytest.mark.parametrize("where", ["entry", "all_config"])
def test_system_prompt_whose_truth_test_raises(where):
    """An entry's own system_prompt is tested for truth (and the error goes
    out); the global one is only copied."""

    def scenario(impl):
        entry = {"model": "m", "name": "n"}
        all_config = {"system_prompt": "global"}
        if where == "entry":
            entry["system_prompt"] = FalsyRaises()
        else:
            all_config["system_prompt"] = prompt
        impl.get_free_model_choices = lambda: [entry]
        return lambda: impl.resolve_free_model(900000, all_config)

    prompt = FalsyRaises()
    outcome, _ = on_both(scenario)
    if where == "entry":
        assert type(outcome.error) is ArithmeticError
    else:
        assert outcome.result["system_prompt"] is prompt


def test_entry_whose_system_prompt_lookup_raises():
    """The entry's own system_prompt is looked up in it; a key there that
    raises when compared makes the resolution fail."""

    def scenario(impl):
        impl.get_free_model_choices = lambda: [{"model": "m", RaisingKey("system_prompt"): "x"}]
        return lambda: impl.resolve_free_model(900000, {"system_prompt": "global"})

    outcome, _ = on_both(scenario)
    assert str(outcome.error) == "compared system_prompt"
