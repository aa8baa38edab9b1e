"""get_optimal_params: exact row, then family prefix, then generic fallback.

Every test runs against the extension and its pure-Python twin (``impl``)."""

import logging

import pytest
from hostile import BadStr, BadTruth, Boom, NonStr, Text, normalised_to

ROWS = {
    "hy3-free": {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384},
    "laguna-s-2.1-free": {"temperature": 0.2, "top_p": 0.9, "max_tokens": 16384},
    "nemotron-3-ultra-free": {"temperature": 0.6, "top_p": 0.95, "max_tokens": 32768},
    "nemotron-3.5-lightning-free": {"temperature": 0.4, "top_p": 0.95, "max_tokens": 16384},
}
NEMOTRON = {"temperature": 0.6, "top_p": 0.95}
LAGUNA = {"temperature": 0.2, "top_p": 0.9}
HY = {"temperature": 0.7, "top_p": 0.95}
FALLBACK = {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384}


# -- the three levels --------------------------------------------------------


@pytest.mark.parametrize(
    "model_id, expected",
    [
        *ROWS.items(),
        (" HY3-FREE\n", ROWS["hy3-free"]),
        ("\tLaguna-S-2.1-Free  ", ROWS["laguna-s-2.1-free"]),
        ("\x1chy3-free\x1f\x85", ROWS["hy3-free"]),  # str.strip() white space
        ("Nemotron-3-Ultra-Free", ROWS["nemotron-3-ultra-free"]),
        # family level: no max_tokens key
        ("nemotron-4-free", NEMOTRON),
        ("NEMOTRON", NEMOTRON),
        ("laguna-s-3.0-free", LAGUNA),
        ("hy4-free", HY),
        ("hyperion", HY),  # no word boundary needed
        ("hy", HY),
        ("  Laguna\u3000", LAGUNA),  # any Unicode white space is stripped
        # generic fallback
        (None, FALLBACK),
        ("", FALLBACK),
        (0, FALLBACK),
        (False, FALLBACK),
        ([], FALLBACK),
        ({}, FALLBACK),
        ("   \n\t", FALLBACK),
        ("x-nemotron", FALLBACK),  # prefix only further in
        ("gpt-4o", FALLBACK),
        (42, FALLBACK),
        (0.5, FALLBACK),
        (b"hy3-free", FALLBACK),  # "b'hy3-free'"
        ("\u200bhy3-free", FALLBACK),  # zero-width space is not white space
        ("\uff48\uff59\uff13-free", FALLBACK),  # full-width letters stay full-width
    ],
)
def test_levels(impl, model_id, expected):
    result = impl.get_optimal_params(model_id)
    assert type(result) is dict
    assert result == expected
    assert list(result) == list(expected)


@pytest.mark.parametrize("model_id", ["hy3-free", "nemotron-9", "nothing"])
def test_nothing_is_logged(impl, caplog, model_id):
    caplog.set_level(logging.DEBUG)
    impl.get_optimal_params(model_id)
    assert [r for r in caplog.records if r.name == "orvanta.free_models"] == []


@pytest.mark.parametrize("model_id", ["hy3-free", "nemotron-9", "nothing"])
def test_results_are_new_dicts_sharing_nothing(impl, model_id):
    tables = [
        impl._FREE_PARAMS_FALLBACK,
        *impl.FREE_MODEL_OPTIMAL_PARAMS.values(),
        *(params for _, params in impl._FREE_MODEL_FAMILY_PARAMS),
    ]
    first = impl.get_optimal_params(model_id)
    second = impl.get_optimal_params(model_id)
    assert first == second and first is not second
    assert all(first is not table for table in tables)
    before = [dict(table) for table in tables]
    first["temperature"] = -1.0
    first["extra"] = []
    assert impl.get_optimal_params(model_id) == second
    assert [dict(table) for table in tables] == before


def test_values_are_the_tables_own_objects(impl):
    row = impl.FREE_MODEL_OPTIMAL_PARAMS["nemotron-3-ultra-free"]
    result = impl.get_optimal_params("nemotron-3-ultra-free")
    assert all(result[key] is row[key] for key in row)
    fallback = impl.get_optimal_params(None)
    assert fallback["max_tokens"] is impl._FREE_MAX_TOKENS_FALLBACK
    assert fallback["top_p"] is impl._FREE_PARAMS_FALLBACK["top_p"]


# -- the argument's own Python code -------------------------------------------


def test_non_str_argument_goes_through_str(impl):
    assert impl.get_optimal_params(Text(" Laguna-S-2.1-FREE ")) == ROWS["laguna-s-2.1-free"]


@pytest.mark.parametrize(
    "mid, error, message",
    [
        (5, TypeError, "must be str, not int"),  # no exact row; the prefix test needs a str
        ([], TypeError, "unhashable type: 'list'"),  # the membership test fails
    ],
)
def test_non_str_normalised_id(impl, mid, error, message):
    with pytest.raises(error) as info:
        impl.get_optimal_params(normalised_to(mid))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "model_id, error, message",
    [
        (BadTruth(), Boom, "truth"),
        (BadStr(), Boom, "str"),
        (NonStr(), TypeError, "__str__ returned non-string (type int)"),
    ],
)
def test_argument_errors_come_before_any_table_read(impl, model_id, error, message):
    for name in (
        "FREE_MODEL_OPTIMAL_PARAMS",
        "_FREE_MODEL_FAMILY_PARAMS",
        "_FREE_PARAMS_FALLBACK",
        "_FREE_MAX_TOKENS_FALLBACK",
    ):
        delattr(impl, name)
    with pytest.raises(error) as info:
        impl.get_optimal_params(model_id)
    assert str(info.value) == message


def test_truth_test_that_deletes_the_table(impl):
    class Deleter:
        def __bool__(self):
            del impl.FREE_MODEL_OPTIMAL_PARAMS
            return True

    with pytest.raises(
        NameError, match="^name 'FREE_MODEL_OPTIMAL_PARAMS' is not defined$"
    ) as info:
        impl.get_optimal_params(Deleter())
    assert info.value.name == "FREE_MODEL_OPTIMAL_PARAMS"


def test_str_that_rebinds_the_table_takes_effect_in_the_same_call(impl):
    class Rebinder:
        def __str__(self):
            impl.FREE_MODEL_OPTIMAL_PARAMS = {"mine": {"temperature": 1.5}}
            return " MINE "

    assert impl.get_optimal_params(Rebinder()) == {"temperature": 1.5}


def test_str_that_calls_back_into_the_module(impl):
    class Reentrant:
        def __str__(self):
            assert impl.get_optimal_params("hy4") == HY
            return "laguna-s-2.1-free"

    assert impl.get_optimal_params(Reentrant()) == ROWS["laguna-s-2.1-free"]


# -- globals rebound, deleted and read ----------------------------------------


def test_rebound_tables_take_effect_at_the_next_call(impl):
    assert impl.get_optimal_params("new-model") == FALLBACK
    impl.FREE_MODEL_OPTIMAL_PARAMS = {
        **impl.FREE_MODEL_OPTIMAL_PARAMS,
        "new-model": {"max_tokens": 7, "temperature": 0.1},
    }
    assert list(impl.get_optimal_params(" New-Model ").items()) == [
        ("max_tokens", 7),
        ("temperature", 0.1),
    ]

    impl._FREE_MODEL_FAMILY_PARAMS = [("new", {"top_p": 0.5, "extra": 1})]
    impl._FREE_PARAMS_FALLBACK = {"temperature": 0.3, "top_p": 0.4, "seed": 9}
    impl._FREE_MAX_TOKENS_FALLBACK = 99
    assert list(impl.get_optimal_params("newer").items()) == [
        ("temperature", 0.3),
        ("top_p", 0.5),
        ("seed", 9),
        ("extra", 1),
    ]
    assert list(impl.get_optimal_params("hy4").items()) == [
        ("temperature", 0.3),
        ("top_p", 0.4),
        ("seed", 9),
        ("max_tokens", 99),
    ]


@pytest.mark.parametrize(
    "model_id, level, expected_reads",
    [
        ("hy3-free", 1, ["FREE_MODEL_OPTIMAL_PARAMS", "FREE_MODEL_OPTIMAL_PARAMS"]),
        (
            "hy4",
            2,
            ["FREE_MODEL_OPTIMAL_PARAMS", "_FREE_MODEL_FAMILY_PARAMS", "_FREE_PARAMS_FALLBACK"],
        ),
        (
            "other",
            3,
            [
                "FREE_MODEL_OPTIMAL_PARAMS",
                "_FREE_MODEL_FAMILY_PARAMS",
                "_FREE_PARAMS_FALLBACK",
                "_FREE_MAX_TOKENS_FALLBACK",
            ],
        ),
    ],
)
def test_order_and_number_of_global_reads(impl, reads, model_id, level, expected_reads):
    seen = reads(
        "FREE_MODEL_OPTIMAL_PARAMS",
        "_FREE_MODEL_FAMILY_PARAMS",
        "_FREE_PARAMS_FALLBACK",
        "_FREE_MAX_TOKENS_FALLBACK",
    )
    impl.get_optimal_params(model_id)
    assert seen == expected_reads


def test_fallback_is_read_when_a_family_matches_not_before(impl):
    class Families:
        def __iter__(self):
            del impl._FREE_PARAMS_FALLBACK
            impl._FREE_MODEL_FAMILY_PARAMS = []  # the walk keeps the first object
            yield ("zz", {})
            impl._FREE_PARAMS_FALLBACK = {"temperature": 0.5}
            yield ("hy", {"top_p": 0.25})

    impl._FREE_MODEL_FAMILY_PARAMS = Families()
    assert impl.get_optimal_params("hy4") == {"temperature": 0.5, "top_p": 0.25}


# -- family entries -------------------------------------------------------------


@pytest.mark.parametrize(
    "families, model_id, expected",
    [
        ([("hy", {"a": 1}), ("hyp", {"a": 2})], "hyper", {"a": 1}),  # first match wins
        ([("hyp", {"a": 2}), ("hy", {"a": 1})], "hyper", {"a": 2}),
        ([(("zz", "hy"), {"a": 3})], "hyper", {"a": 3}),  # tuple prefix: any member
        ([(("hy", 1), {"a": 4})], "hyper", {"a": 4}),  # matched before the bad member
        ([((), {"a": 5})], "hyper", None),  # empty tuple matches nothing
        ([("", {"a": 6})], "anything", {"a": 6}),  # empty prefix matches all
        ([["hy", {"a": 7}]], "hyper", {"a": 7}),  # a list entry unpacks too
        ([("hy", [("a", 8)])], "hyper", {"a": 8}),  # pairs are accepted by update
        ([("hy", {"max_tokens": 1})], "hy", {"max_tokens": 1}),  # a family may carry max_tokens
        ([("hy", {"a": 9}), ("bad", "entry", "after")], "hyper", {"a": 9}),  # later entries unread
        (lambda: iter([("hy", {"a": 10})]), "hyper", {"a": 10}),  # any iterable
        ([], "hyper", None),
    ],
)
def test_family_entries(impl, families, model_id, expected):
    impl._FREE_MODEL_FAMILY_PARAMS = families() if callable(families) else families
    result = impl.get_optimal_params(model_id)
    if expected is None:
        assert result == FALLBACK
    else:
        assert result == {**impl._FREE_PARAMS_FALLBACK, **expected}
        assert list(result)[:2] == ["temperature", "top_p"]


@pytest.mark.parametrize(
    "entry, error, message",
    [
        (("hy", {}, 3), ValueError, "too many values to unpack (expected 2)"),
        (("hy",), ValueError, "need more than 1 value to unpack"),
        ((), ValueError, "need more than 0 values to unpack"),
        (lambda: iter(["hy"]), ValueError, "need more than 1 value to unpack"),
        (lambda: iter(["hy", {}, 3]), ValueError, "too many values to unpack (expected 2)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        ((5, {}), TypeError, None),  # prefix neither str nor tuple
        ((("hy", 1), {}), TypeError, None),  # tuple with a non-str member, no match first
        (("x", 5), TypeError, None),  # family_params refused by update
        (
            ("x", ["abc"]),
            ValueError,
            "dictionary update sequence element #0 has length 3; 2 is required",
        ),
    ],
)
def test_bad_family_entries(impl, entry, error, message):
    impl._FREE_MODEL_FAMILY_PARAMS = [entry() if callable(entry) else entry]
    with pytest.raises(error) as info:
        impl.get_optimal_params("x")
    if message is not None:
        assert str(info.value) == message


def test_bad_entry_after_a_non_matching_one_is_reached(impl):
    impl._FREE_MODEL_FAMILY_PARAMS = [("q", {}), ("hy",)]
    with pytest.raises(ValueError, match=r"^need more than 1 value to unpack$"):
        impl.get_optimal_params("hy3")


def test_errors_from_rebound_tables_propagate(impl):
    class Table(dict):
        def __contains__(self, key):
            raise Boom("contains")

    impl.FREE_MODEL_OPTIMAL_PARAMS = Table()
    with pytest.raises(Boom, match="contains"):
        impl.get_optimal_params("hy3-free")
    impl.FREE_MODEL_OPTIMAL_PARAMS = {"hy3-free": 5}
    with pytest.raises(TypeError):
        impl.get_optimal_params("hy3-free")
    impl.FREE_MODEL_OPTIMAL_PARAMS = {}
    impl._FREE_MODEL_FAMILY_PARAMS = 7
    with pytest.raises(TypeError):
        impl.get_optimal_params("hy3-free")
