"""Guard of a shortcut: exact built-in types handled in place.

The shortcut: the truth of None, bools, an exact str or dict; `str()` of an
exact str; `strip().lower()` of an exact ASCII str; the `get`, `update` and
copies of an exact dict; the prefix test of exact str are done without a
method call.  Subclasses always take the general path.  It would show if a
str subclass that `str()`, `strip()` or `rstrip()` hands back had its own
methods skipped (or a method of str run in their place), if a result that is
no str at all were treated as one, or if a subclass's own `startswith`, which
Python's prefix test never consults, were called.
"""

import pytest
from _compare import on_both
from hostile import Text, normalised_to

ROWS = {
    "hy3-free": {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384},
    "laguna-s-2.1-free": {"temperature": 0.2, "top_p": 0.9, "max_tokens": 16384},
}
HY = {"temperature": 0.7, "top_p": 0.95}
FALLBACK = {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384}


# -- get_optimal_params: the id's str(), strip(), lower() and prefix test -------


def test_str_result_methods_are_the_results_own(impl):
    # str() may hand back a str subclass; its own strip() and lower() then run.
    class Odd(str):
        def strip(self):
            return Odd("LAGUNA-S-2.1-FREE")

    assert impl.get_optimal_params(Text(Odd("x"))) == ROWS["laguna-s-2.1-free"]
    # A str subclass argument without its own __str__ converts to a plain str
    # copy, so its overridden strip() is not used; with its own __str__ it is.
    assert impl.get_optimal_params(Odd("zzz")) == FALLBACK

    class Named(str):
        def __str__(self):
            return "laguna-s-2.1-free"

    assert impl.get_optimal_params(Named("zzz")) == ROWS["laguna-s-2.1-free"]


class AlwaysPrefixed(str):
    def startswith(self, *args):
        return True


# The documented prefix test is str's own, on the characters of the
# normalised id: a str subclass that strip() and lower() hand back keeps its
# own strip() and lower() (they are called as methods), but its own
# startswith() is never consulted.  Both implementations do so.


@pytest.mark.parametrize(
    "mid, expected",
    [
        (AlwaysPrefixed("zzz"), FALLBACK),  # the prefix test is str's own, not a method
        (AlwaysPrefixed("hy3-free"), ROWS["hy3-free"]),
        (AlwaysPrefixed("hyx"), HY),
    ],
)
def test_prefix_test_is_the_str_prefix_test(impl, mid, expected):
    assert impl.get_optimal_params(normalised_to(mid)) == expected


# -- build_endpoint: the base's rstrip() ----------------------------------------


class Unstrippable(str):
    def strip(self, *args):
        raise LookupError("no strip for " + str.__str__(self))


class GivesUnstrippable:
    def __str__(self):
        return Unstrippable("Hy3-Free")


class LowerIsNotStr(str):
    def strip(self, *args):
        return LowerIsNotStr(str.strip(self, *args))

    def lower(self):
        return 12


class TailNotStr(str):
    def __init__(self, value):
        self.value = value

    def rstrip(self, *args):
        return self.value


class Ends:
    """What rstrip gives: has endswith and + of its own."""

    def __init__(self, ends):
        self.ends = ends

    def endswith(self, suffix):
        return self.ends

    def __add__(self, other):
        return "joined:" + other


MODEL_IDS = {
    "str-returns-subclass-whose-strip-raises": GivesUnstrippable(),
    "strip-keeps-subclass-lower-gives-int": LowerIsNotStr("  NEMOTRON-x "),
}


@pytest.mark.parametrize("case", MODEL_IDS)
def test_model_id_text_that_misbehaves(case):
    on_both(lambda impl: lambda: impl.get_optimal_params(MODEL_IDS[case]))


@pytest.mark.parametrize(
    "tail",
    [
        TailNotStr(5),
        TailNotStr(b"https://r/v1"),
        TailNotStr(Ends(True)),
        TailNotStr(Ends(False)),
        TailNotStr(Ends(0.0)),
        TailNotStr(None),
    ],
    ids=["int", "bytes", "ends-v1", "no-v1", "falsy-float", "none"],
)
def test_rstrip_that_gives_no_str(tail):
    outcome, _ = on_both(lambda impl: lambda: impl.build_endpoint(tail, None))
    if isinstance(tail.value, Ends):
        assert outcome.result[0] == "joined:" + (
            "/chat/completions" if tail.value.ends else "/v1/chat/completions"
        )
