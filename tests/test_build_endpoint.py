"""build_endpoint: the relay URL and a header set that never carries Authorization.

Every test runs against the extension and its pure-Python twin (``impl``)."""

import collections
import logging

import pytest
from hostile import BadTruth, Boom, LooksLike, NeverEqual, RaisingEq

BASE = "https://opencode.ai/zen/v1"
REFERER = ("HTTP-Referer", "https://orvanta.app")
TITLE = ("X-Title", "Orvanta")


# -- the URL ------------------------------------------------------------------------


class FalseStr(str):
    def __bool__(self):
        return False


class OwnMethods(str):
    def rstrip(self, chars=None):
        return OwnMethods("mine/v1")

    def endswith(self, suffix, *args):
        return suffix == "/v1"


@pytest.mark.parametrize(
    "api_base, url",
    [
        (None, BASE + "/chat/completions"),
        ("", BASE + "/chat/completions"),
        (0, BASE + "/chat/completions"),
        (False, BASE + "/chat/completions"),
        ([], BASE + "/chat/completions"),
        (FalseStr("https://else/v1"), BASE + "/chat/completions"),
        ("https://h/v1", "https://h/v1/chat/completions"),
        ("https://h/v1///", "https://h/v1/chat/completions"),
        ("/v1", "/v1/chat/completions"),
        (" https://h/v1", " https://h/v1/chat/completions"),  # leading blank kept
        ("https://h/zen", "https://h/zen/v1/chat/completions"),
        ("https://h/zen//", "https://h/zen/v1/chat/completions"),
        ("https://h/V1", "https://h/V1/v1/chat/completions"),
        ("https://h/v12", "https://h/v12/v1/chat/completions"),
        ("https://h?p=/v1", "https://h?p=/v1/chat/completions"),  # a plain suffix test
        ("v1", "v1/v1/chat/completions"),
        ("https://h/v1/chat/completions", "https://h/v1/chat/completions/v1/chat/completions"),
        ("https://h/v1?x=1", "https://h/v1?x=1/v1/chat/completions"),
        ("https://h/v1#top", "https://h/v1#top/v1/chat/completions"),
        ("https://h/v1/ ", "https://h/v1/ /v1/chat/completions"),
        ("https://h/v1\n", "https://h/v1\n/v1/chat/completions"),
        ("https://h/v1/.", "https://h/v1/./v1/chat/completions"),
        ("https://h/\uff56\uff11", "https://h/\uff56\uff11/v1/chat/completions"),
        ("/", "/v1/chat/completions"),
        ("///", "/v1/chat/completions"),
        (OwnMethods("ignored"), "mine/v1/chat/completions"),  # the object's own methods run
    ],
)
def test_url_rule(impl, api_base, url):
    result_url, _ = impl.build_endpoint(api_base, None)
    assert result_url == url
    assert type(result_url) is str or isinstance(api_base, OwnMethods)


def test_url_is_a_new_string(impl):
    api_base = "https://h/v1"
    url, _ = impl.build_endpoint(api_base, None)
    assert url is not api_base and api_base == "https://h/v1"


# -- the headers ------------------------------------------------------------------


class OwnHash(str):
    def __hash__(self):
        return 7


LOWER_LOOKALIKE = LooksLike("authorization")
EXACT_LOOKALIKE = LooksLike("Authorization")
BYTES_KEY = b"Authorization"


@pytest.mark.parametrize(
    "headers, items",
    [
        (None, [REFERER, TITLE]),
        ({}, [REFERER, TITLE]),
        ((), [REFERER, TITLE]),
        ("", [REFERER, TITLE]),
        (0, [REFERER, TITLE]),
        ({"Accept": "a", "Authorization": "Bearer x"}, [("Accept", "a"), REFERER, TITLE]),
        ({"X-Title": "mine", "Accept": "a"}, [("X-Title", "Orvanta"), ("Accept", "a"), REFERER]),
        ({"HTTP-Referer": "r", "x-title": "t"}, [REFERER, ("x-title", "t"), TITLE]),
        ([("Accept", "a"), ("Authorization", "x")], [("Accept", "a"), REFERER, TITLE]),
        (collections.OrderedDict(B=1, A=2), [("B", 1), ("A", 2), REFERER, TITLE]),
        ({"Accept": None, 1: [1]}, [("Accept", None), (1, [1]), REFERER, TITLE]),
        # every str key equal to "authorization" ignoring ASCII case goes
        ({"authorization": "b", "A": 1}, [("A", 1), REFERER, TITLE]),
        ({"AUTHORIZATION": "b", "AuThOrIzAtIoN": "c", "Authorization": "d"}, [REFERER, TITLE]),
        ({NeverEqual("AUTHORIZATION"): 1}, [REFERER, TITLE]),
        (
            {NeverEqual("Authorization"): 1},
            [REFERER, TITLE],
        ),  # the exact pop misses it, the rule does not
        ({OwnHash("authorization"): 1, OwnHash("B"): 2}, [("B", 2), REFERER, TITLE]),
        ({RaisingEq("AUTHORIZATION"): 1}, [REFERER, TITLE]),
        # other spellings, non-ASCII look-alikes and non-str keys stay
        ({"Authorization ": 1}, [("Authorization ", 1), REFERER, TITLE]),
        ({" authorization": 1}, [(" authorization", 1), REFERER, TITLE]),
        ({"authorization\x00": 1}, [("authorization\x00", 1), REFERER, TITLE]),
        ({"Proxy-Authorization": 1}, [("Proxy-Authorization", 1), REFERER, TITLE]),
        ({"author": 1}, [("author", 1), REFERER, TITLE]),
        ({"author\u0131zation": 1}, [("author\u0131zation", 1), REFERER, TITLE]),  # dotless i
        ({"AUTHOR\u0130ZATION": 1}, [("AUTHOR\u0130ZATION", 1), REFERER, TITLE]),  # dotted I
        ({"\uff21uthorization": 1}, [("\uff21uthorization", 1), REFERER, TITLE]),  # full-width A
        ({"\u0430uthorization": 1}, [("\u0430uthorization", 1), REFERER, TITLE]),  # Cyrillic a
        (
            {BYTES_KEY: 1, b"authorization": 2},
            [(BYTES_KEY, 1), (b"authorization", 2), REFERER, TITLE],
        ),
        ({LOWER_LOOKALIKE: 1}, [(LOWER_LOOKALIKE, 1), REFERER, TITLE]),
        ({EXACT_LOOKALIKE: 1}, [REFERER, TITLE]),  # dict pop of the exact key matches it
    ],
)
def test_header_rule(impl, headers, items):
    url, result = impl.build_endpoint("https://h/v1", headers)
    assert url == "https://h/v1/chat/completions"
    assert type(result) is dict
    assert list(result.items()) == items
    if isinstance(headers, dict):  # a shallow copy: the caller's own key and value objects
        caller = {id(key): value for key, value in headers.items()}
        for key, value in result.items():
            if key not in ("HTTP-Referer", "X-Title"):
                assert value is caller[id(key)]


def test_result_is_a_new_tuple_and_dict_and_the_caller_keeps_its_headers(impl):
    headers = {"Accept": "a", "Authorization": "Bearer x", "X-Title": "t"}
    snapshot = dict(headers)
    result = impl.build_endpoint(None, headers)
    assert type(result) is tuple and len(result) == 2
    assert result[1] is not headers
    assert headers == snapshot and list(headers) == list(snapshot)
    clean = {"Accept": "a"}
    _, copied = impl.build_endpoint(None, clean)
    assert copied is not clean and clean == {"Accept": "a"}
    first = impl.build_endpoint(None, None)[1]
    second = impl.build_endpoint(None, None)[1]
    assert first == second and first is not second
    assert first is not impl.FREE_ATTRIBUTION_HEADERS
    first["X-Title"] = "changed"
    assert impl.FREE_ATTRIBUTION_HEADERS == dict([REFERER, TITLE])
    assert impl.build_endpoint(None, None)[1] == second


def test_nothing_is_logged(impl, caplog):
    caplog.set_level(logging.DEBUG)
    impl.build_endpoint(None, {"Authorization": "x"})
    assert [r for r in caplog.records if r.name == "orvanta.free_models"] == []


# -- globals read, rebound and deleted ---------------------------------------------


@pytest.mark.parametrize(
    "api_base, expected",
    [
        ("https://h", ["FREE_ATTRIBUTION_HEADERS"]),
        (None, ["FREE_API_BASE", "FREE_ATTRIBUTION_HEADERS"]),
        ("", ["FREE_API_BASE", "FREE_ATTRIBUTION_HEADERS"]),
    ],
)
def test_order_and_number_of_global_reads(impl, reads, api_base, expected):
    seen = reads("FREE_API_BASE", "FREE_ATTRIBUTION_HEADERS")
    impl.build_endpoint(api_base, {"A": 1})
    assert seen == expected


@pytest.mark.parametrize(
    "attribution, items",
    [
        ({"X-Title": "T"}, [("A", 1), ("X-Title", "T")]),
        ({}, [("A", 1)]),
        ([("k", "v")], [("A", 1), ("k", "v")]),
        (
            {
                "Authorization": "x",
                "AUTHORIZATION": "y",
                "authorization\u0131": "z",
                "x": 1,
                "authorization": "c",
                "AuThOrIzAtIoN": "d",
            },
            [("A", 1), ("authorization\u0131", "z"), ("x", 1)],
        ),
    ],
)
def test_rebound_attribution_takes_effect_at_the_next_call(impl, attribution, items):
    impl.FREE_ATTRIBUTION_HEADERS = attribution
    assert list(impl.build_endpoint("x", {"A": 1})[1].items()) == items


def test_rebound_default_base_takes_effect_at_the_next_call(impl):
    impl.FREE_API_BASE = "http://local/api/"
    assert impl.build_endpoint(None, None)[0] == "http://local/api/v1/chat/completions"


def test_truth_tests_run_before_the_reads_they_guard(impl):
    class Base(str):
        def __bool__(self):
            impl.FREE_API_BASE = "http://rebound/v1"
            return False

    class Headers(dict):
        def __bool__(self):
            impl.FREE_ATTRIBUTION_HEADERS = {"Z": "z"}
            return True

    url, headers = impl.build_endpoint(Base("ignored"), Headers(A=1))
    assert url == "http://rebound/v1/chat/completions"
    assert list(headers.items()) == [("A", 1), ("Z", "z")]


def test_attribution_is_read_after_the_caller_headers_are_copied(impl):
    class Headers:
        def keys(self):
            del impl.FREE_ATTRIBUTION_HEADERS
            return ["A"]

        def __getitem__(self, key):
            return 1

    with pytest.raises(NameError, match="^name 'FREE_ATTRIBUTION_HEADERS' is not defined$"):
        impl.build_endpoint("x", Headers())


# -- failures -------------------------------------------------------------------


@pytest.mark.parametrize(
    "api_base, headers, error, message",
    [
        (5, None, AttributeError, "'int' object has no attribute 'rstrip'"),
        (b"https://h/v1", None, TypeError, "a bytes-like object is required, not 'str'"),
        (BadTruth(), None, Boom, "truth"),
        (5, "xx", AttributeError, None),  # the URL comes first
        (BadTruth(), BadTruth(), Boom, "truth"),
        (
            "x",
            "abc",
            ValueError,
            "dictionary update sequence element #0 has length 1; 2 is required",
        ),
        ("x", [1], TypeError, "cannot convert dictionary update sequence element #0 to a sequence"),
        ("x", 5, TypeError, "'int' object is not iterable"),
        ("x", BadTruth(), Boom, "truth"),
        ("x", {RaisingEq("Authorization"): 1}, Boom, "eq"),
    ],
)
def test_argument_failures(impl, api_base, headers, error, message):
    with pytest.raises(error) as info:
        impl.build_endpoint(api_base, headers)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "name, value, api_base, error",
    [
        ("FREE_API_BASE", 5, None, AttributeError),
        ("FREE_API_BASE", b"x", None, TypeError),
        ("FREE_ATTRIBUTION_HEADERS", 5, "x", TypeError),
        ("FREE_ATTRIBUTION_HEADERS", ["ab", "c"], "x", ValueError),
    ],
)
def test_unusable_constants(impl, name, value, api_base, error):
    setattr(impl, name, value)
    caller = {"Authorization": "x"}
    with pytest.raises(error):
        impl.build_endpoint(api_base, caller)
    assert caller == {"Authorization": "x"}


# -- code that calls back into the module ---------------------------------------------


def test_reentrant_calls_from_the_arguments(impl):
    class Headers(dict):
        def __bool__(self):
            assert impl.build_endpoint(None, {"Authorization": 1}) == (
                BASE + "/chat/completions",
                dict([REFERER, TITLE]),
            )
            return True

    class Base(str):
        def rstrip(self, chars=None):
            return impl.build_endpoint(str(self), None)[0]

    url, headers = impl.build_endpoint(Base("https://h/v1"), Headers(authorization=1, A=2))
    assert url == "https://h/v1/chat/completions/v1/chat/completions"
    assert list(headers.items()) == [("A", 2), REFERER, TITLE]


def test_key_hash_that_calls_back_into_the_module(impl):
    class Key(str):
        def __hash__(self):
            impl.build_endpoint(None, None)
            return str.__hash__(self)

    _, headers = impl.build_endpoint("x", {Key("AUTHORIZATION"): 1, Key("B"): 2})
    assert list(headers.items()) == [("B", 2), REFERER, TITLE]
