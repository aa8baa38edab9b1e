"""get_free_model_choices: one new 13-key entry per catalogue row.

Every test runs against the extension and its pure-Python twin: with
``impl``, stating the values expected, or through ``on_both`` where what is
expected is what the plain Python function gives."""

import logging

import pytest
from _compare import on_both
from hostile import Boom, RaisesOnRead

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


def entry(name, model, max_context, max_tokens, temperature, top_p):
    return {
        "name": name,
        "model": model,
        "provider": "opencode-free",
        "api_type": "opencode-free",
        "api_base": "https://opencode.ai/zen/v1",
        "api_key": "aalt-idqylgv-jyghx-vhfrbp",
        "enabled": True,
        "modalities": ["text"],
        "max_context": max_context,
        "max_tokens": max_tokens,
        "temperature": temperature,
        "top_p": top_p,
        "free": True,
    }


EXPECTED = [
    entry("Hy3", "hy3-free", 192000, 16384, 0.7, 0.95),
    entry("Laguna S 2.1", "laguna-s-2.1-free", 256000, 16384, 0.2, 0.9),
    entry("Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000, 32768, 0.6, 0.95),
    entry("Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000, 16384, 0.4, 0.95),
]
TYPES = [str, str, str, str, str, str, bool, list, int, int, float, float, bool]


def mutable_ids(obj, found=None):
    """ids of every dict, list or set reachable from obj (through tuples too)."""
    found = set() if found is None else found
    if isinstance(obj, (dict, list, set)):
        if id(obj) in found:
            return found
        found.add(id(obj))
    if isinstance(obj, dict):
        for key, value in obj.items():
            mutable_ids(key, found)
            mutable_ids(value, found)
    elif isinstance(obj, (list, tuple, set)):
        for item in obj:
            mutable_ids(item, found)
    return found


def catalogue_mutables(module):
    return mutable_ids(
        [
            module.FREE_ATTRIBUTION_HEADERS,
            module.FREE_MODELS,
            module.FREE_MODEL_OPTIMAL_PARAMS,
            module._FREE_MODEL_FAMILY_PARAMS,
            module._FREE_PARAMS_FALLBACK,
        ]
    )


# -- the entries -----------------------------------------------------------------


def test_one_complete_entry_per_row_in_order(impl, caplog):
    caplog.set_level(logging.DEBUG)
    choices = impl.get_free_model_choices()
    assert type(choices) is list
    assert choices == EXPECTED
    for got in choices:
        assert type(got) is dict
        assert list(got) == KEYS
        assert [type(value) for value in got.values()] == TYPES
        assert got["provider"] is impl.FREE_PROVIDER_TYPE
        assert got["api_type"] is impl.FREE_PROVIDER_TYPE
        assert got["api_base"] is impl.FREE_API_BASE
        assert got["api_key"] is impl.FREE_KEYLESS_PLACEHOLDER
    for got, (display, model_id, max_ctx) in zip(choices, impl.FREE_MODELS):
        assert (got["name"], got["model"], got["max_context"]) == (display, model_id, max_ctx)
        assert got["name"] is display and got["model"] is model_id
        row = impl.FREE_MODEL_OPTIMAL_PARAMS[model_id]
        assert {k: got[k] for k in row} == row == impl.get_optimal_params(model_id)
    assert [r for r in caplog.records if r.name == "orvanta.free_models"] == []


def test_results_share_no_mutable_object(impl):
    first = impl.get_free_model_choices()
    second = impl.get_free_model_choices()
    assert first == second
    first_ids, second_ids = mutable_ids(first), mutable_ids(second)
    assert len(first_ids) == 1 + 4 * 2  # the list, each entry and its modalities
    assert not first_ids & second_ids
    assert not (first_ids | second_ids) & catalogue_mutables(impl)
    first[0]["modalities"].append("image")
    first[1]["temperature"] = 2.0
    first.append({})
    assert impl.get_free_model_choices() == EXPECTED


# -- globals rebound, deleted and read ------------------------------------------------


def test_order_and_number_of_global_reads(impl, reads):
    names = [
        "FREE_MODELS",
        "get_optimal_params",
        "FREE_PROVIDER_TYPE",
        "FREE_API_BASE",
        "FREE_KEYLESS_PLACEHOLDER",
        "_FREE_MAX_TOKENS_FALLBACK",
        "_FREE_PARAMS_FALLBACK",
        "FREE_MODEL_OPTIMAL_PARAMS",
    ]
    seen = reads(*names)
    impl.get_free_model_choices()
    per_row = [
        "get_optimal_params",
        "FREE_MODEL_OPTIMAL_PARAMS",
        "FREE_MODEL_OPTIMAL_PARAMS",
        "FREE_PROVIDER_TYPE",
        "FREE_PROVIDER_TYPE",
        "FREE_API_BASE",
        "FREE_KEYLESS_PLACEHOLDER",
        "_FREE_MAX_TOKENS_FALLBACK",
        "_FREE_PARAMS_FALLBACK",
        "_FREE_PARAMS_FALLBACK",
    ]
    assert seen == ["FREE_MODELS"] + per_row * 4


def test_reads_interleave_with_the_parameter_object(impl, reads):
    seen = reads(
        "get_optimal_params",
        "FREE_PROVIDER_TYPE",
        "FREE_API_BASE",
        "FREE_KEYLESS_PLACEHOLDER",
        "_FREE_MAX_TOKENS_FALLBACK",
        "_FREE_PARAMS_FALLBACK",
    )

    class Params(dict):
        def get(self, *args):
            seen.append(("get",) + args)
            return dict.get(self, *args)

    class Fallback(dict):
        def __getitem__(self, key):
            seen.append(("item", key))
            return dict.__getitem__(self, key)

    def lookup(model_id):
        seen.append(("lookup", model_id))
        return Params(temperature=0.5)

    vars(impl)["get_optimal_params"] = lookup  # replaces the value, keeps the watched key
    vars(impl)["_FREE_PARAMS_FALLBACK"] = Fallback(temperature=0.1, top_p=0.2)
    impl.FREE_MODELS = [("A", "a", 1)]
    seen.clear()
    [got] = impl.get_free_model_choices()
    assert seen == [
        "get_optimal_params",
        ("lookup", "a"),
        "FREE_PROVIDER_TYPE",
        "FREE_PROVIDER_TYPE",
        "FREE_API_BASE",
        "FREE_KEYLESS_PLACEHOLDER",
        "_FREE_MAX_TOKENS_FALLBACK",
        ("get", "max_tokens", 16384),
        "_FREE_PARAMS_FALLBACK",
        ("item", "temperature"),
        ("get", "temperature", 0.1),
        "_FREE_PARAMS_FALLBACK",
        ("item", "top_p"),
        ("get", "top_p", 0.2),
    ]
    assert (got["max_tokens"], got["temperature"], got["top_p"]) == (16384, 0.5, 0.2)


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([], []),
        (lambda: iter([]), []),
        ([("Mine", "nemotron-9", 7)], [entry("Mine", "nemotron-9", 7, 16384, 0.6, 0.95)]),
        (
            lambda: (r for r in [["Other", "other-model", 8]]),
            [entry("Other", "other-model", 8, 16384, 0.7, 0.95)],
        ),
        ([("Hy", "HY3-FREE", None)], [entry("Hy", "HY3-FREE", None, 16384, 0.7, 0.95)]),
        (
            lambda: [iter(["n", "laguna-s-2.1-free", 1])],
            [entry("n", "laguna-s-2.1-free", 1, 16384, 0.2, 0.9)],
        ),
    ],
)
def test_rebound_rows(impl, rows, expected):
    impl.FREE_MODELS = rows() if callable(rows) else rows
    assert impl.get_free_model_choices() == expected


def test_rebound_constants_take_effect_at_the_next_call(impl):
    impl.FREE_PROVIDER_TYPE = "p"
    impl.FREE_API_BASE = "b"
    impl.FREE_KEYLESS_PLACEHOLDER = "k"
    impl.get_optimal_params = lambda model_id: {}
    impl._FREE_MAX_TOKENS_FALLBACK = 1
    impl._FREE_PARAMS_FALLBACK = {"temperature": 0.25, "top_p": 0.5}
    got = impl.get_free_model_choices()[0]
    assert [got[k] for k in KEYS] == [
        "Hy3",
        "hy3-free",
        "p",
        "p",
        "b",
        "k",
        True,
        ["text"],
        192000,
        1,
        0.25,
        0.5,
        True,
    ]


def test_globals_rebound_by_a_row_lookup_apply_from_that_row(impl):
    original, base = impl.get_optimal_params, impl.FREE_API_BASE
    calls = []

    def lookup(model_id):
        calls.append(model_id)
        if len(calls) == 2:
            impl.FREE_API_BASE = "changed"
            impl.FREE_MODELS = []  # read once per call: the walk goes on
        return original(model_id)

    impl.get_optimal_params = lookup
    choices = impl.get_free_model_choices()
    assert [c["api_base"] for c in choices] == [base, "changed", "changed", "changed"]
    assert len(calls) == 4


def test_fallback_rebound_between_its_two_reads(impl):
    class Fallback(dict):
        def __getitem__(self, key):
            impl._FREE_PARAMS_FALLBACK = {"temperature": 0.0, "top_p": 0.125}
            return dict.__getitem__(self, key)

    impl.get_optimal_params = lambda model_id: {}
    impl._FREE_PARAMS_FALLBACK = Fallback(temperature=0.5, top_p=0.5)
    impl.FREE_MODELS = [("A", "a", 1)]
    got = impl.get_free_model_choices()[0]
    assert (got["temperature"], got["top_p"]) == (0.5, 0.125)


def test_row_changed_by_the_lookup_keeps_its_unpacked_values(impl):
    row = ["Name", "hy3-free", 3]
    original = impl.get_optimal_params

    def lookup(model_id):
        row.clear()
        impl.FREE_MODELS.clear()
        return original(model_id)

    impl.get_optimal_params = lookup
    impl.FREE_MODELS = [row, ["Second", "x", 4]]
    choices = impl.get_free_model_choices()
    # the list was emptied during the walk, so the walk ends after its first row
    assert choices == [entry("Name", "hy3-free", 3, 16384, 0.7, 0.95)]


# -- failures -----------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, error, message",
    [
        (5, TypeError, "'int' object is not iterable"),
        ([("a", "b", 1, 2)], ValueError, "too many values to unpack (expected 3)"),
        ([("a", "b")], ValueError, "need more than 2 values to unpack"),
        ([("a",)], ValueError, "need more than 1 value to unpack"),
        ([()], ValueError, "need more than 0 values to unpack"),
        (lambda: [iter("ab")], ValueError, "need more than 2 values to unpack"),
        (lambda: [iter("abcd")], ValueError, "too many values to unpack (expected 3)"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
        (
            [("A", "hy3-free", 1), ("B", "laguna-s-2.1-free", 2), None],
            TypeError,
            "cannot unpack non-iterable NoneType object",
        ),
        # after a good row
        ([("A", "hy3-free", 1), ["a", "b"]], ValueError, "need more than 2 values to unpack"),
        ([("A", "hy3-free", 1), 4.5], TypeError, "cannot unpack non-iterable float object"),
        ([("A", "hy3-free", 1), "ab"], ValueError, "need more than 2 values to unpack"),
        (
            [("A", "hy3-free", 1), {"a": 1, "b": 2, "c": 3, "d": 4}],
            ValueError,
            "too many values to unpack (expected 3)",
        ),
    ],
)
def test_bad_rows(impl, rows, error, message):
    impl.FREE_MODELS = rows() if callable(rows) else rows
    with pytest.raises(error) as info:
        impl.get_free_model_choices()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "fallback, missing",
    [
        ({"top_p": 0.95}, "temperature"),
        ({"temperature": 0.7}, "top_p"),
    ],
)
def test_fallback_item_is_needed_even_when_the_params_hold_it(impl, fallback, missing):
    impl._FREE_PARAMS_FALLBACK = fallback
    with pytest.raises(KeyError) as info:
        impl.get_free_model_choices()
    assert info.value.args == (missing,)


def test_parameter_object_without_get(impl):
    impl.get_optimal_params = lambda model_id: [("temperature", 1.0)]
    with pytest.raises(AttributeError, match="^'list' object has no attribute 'get'$"):
        impl.get_free_model_choices()


def test_errors_propagate_and_no_list_is_returned(impl):
    def rows():
        yield ("A", "hy3-free", 1)
        raise Boom("rows")

    impl.FREE_MODELS = rows()
    with pytest.raises(Boom, match="rows"):
        impl.get_free_model_choices()

    def lookup(model_id):
        raise Boom(model_id)

    impl.FREE_MODELS = [("A", "hy3-free", 1)]
    impl.get_optimal_params = lookup
    with pytest.raises(Boom, match="hy3-free"):
        impl.get_free_model_choices()


def test_name_deleted_mid_call(impl):
    original = impl.get_optimal_params

    def lookup(model_id):
        if model_id == "laguna-s-2.1-free":
            del impl.FREE_KEYLESS_PLACEHOLDER
        return original(model_id)

    impl.get_optimal_params = lookup
    with pytest.raises(NameError, match="^name 'FREE_KEYLESS_PLACEHOLDER' is not defined$"):
        impl.get_free_model_choices()


# -- code that calls back into the module ---------------------------------------------


def test_reentrant_call_from_the_lookup(impl):
    original = impl.get_optimal_params
    inner = []

    def lookup(model_id):
        if not inner:
            inner.append(None)
            inner.append(impl.get_free_model_choices())
        return original(model_id)

    impl.get_optimal_params = lookup
    assert impl.get_free_model_choices() == EXPECTED
    assert inner == [None, EXPECTED]


# -- parameter objects whose reads fail late -------------------------------------


def test_parameters_whose_get_raises_on_a_later_read():
    """The lookup's result is read three times per dropdown entry
    (max_tokens, temperature, top_p); the second read fails."""

    def scenario(impl):
        impl.get_optimal_params = lambda model_id: RaisesOnRead(2, {"max_tokens": 1})
        return impl.get_free_model_choices

    outcome, _ = on_both(scenario)
    assert str(outcome.error) == "'read 2 of temperature'"


class GetLookupFails:
    """Parameters whose `get` attribute can be read once."""

    def __init__(self):
        self.reads = 0

    def __getattr__(self, name):
        if name != "get":
            raise AttributeError(name)
        self.reads += 1
        if self.reads > 1:
            raise AttributeError("get is gone")
        return lambda key, default=None: default


def test_parameters_whose_get_disappears():
    def scenario(impl):
        impl.get_optimal_params = lambda model_id: GetLookupFails()
        return impl.get_free_model_choices

    outcome, _ = on_both(scenario)
    assert str(outcome.error) == "get is gone"
