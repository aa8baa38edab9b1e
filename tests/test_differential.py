"""Differential tests: generated inputs go through the extension and through
its pure-Python twin (tests/twin.py); results (values, types, key order),
exceptions (type and message), changes to the arguments and log records must
be the same.

Hypothesis profiles: "ci" (bounded, the default) and "long" (on demand):

    HYPOTHESIS_PROFILE=long python3 -m pytest tests/test_differential.py
"""

import copy
import inspect
import os

import pytest
from _compare import on_both
from _twin_loader import load_twin
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import routes.free_models as module

twin = load_twin()

settings.register_profile(
    "ci",
    max_examples=300,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "long",
    max_examples=25000,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
_PROFILE = os.environ.get("HYPOTHESIS_PROFILE", "ci")
profile = settings.get_profile(_PROFILE if _PROFILE in ("ci", "long") else "ci")

FUNCTIONS = (
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
)
CATALOGUE = (
    "FREE_MODEL_BASE",
    "FREE_PROVIDER_TYPE",
    "FREE_API_BASE",
    "FREE_KEYLESS_PLACEHOLDER",
    "FREE_ATTRIBUTION_HEADERS",
    "FREE_MODELS",
    "FREE_MODEL_OPTIMAL_PARAMS",
    "_FREE_MODEL_FAMILY_PARAMS",
    "_FREE_PARAMS_FALLBACK",
    "_FREE_MAX_TOKENS_FALLBACK",
)
CATALOGUE_IDS = tuple(module.FREE_MODEL_OPTIMAL_PARAMS)
FAMILY_PREFIXES = ("nemotron", "laguna", "hy")


# -- subclasses the inputs may be made of (all deep-copyable) ----------------


class Text(str):
    pass


class LoudText(str):
    """A str subclass whose methods answer differently from str's (str() keeps it)."""

    def __str__(self):
        return self

    def strip(self, *args):
        return LoudText(str.strip(self, *args) + "-stripped")

    def lower(self):
        return LoudText(str.upper(self))

    def startswith(self, *args):  # never used by the prefix test
        return True

    def rstrip(self, *args):
        return str.rstrip(self, *args) + "/v1"


class Config(dict):
    pass


class Number(int):
    pass


# -- strategies ----------------------------------------------------------------

BLANKS = st.sampled_from(
    ["", " ", "  ", "\t", "\n", "\r\n", "\x0b", "\x0c", "\u00a0", "\u2003", "\u3000", "\x1c"]
)


@st.composite
def case_variant(draw, words):
    word = draw(words)
    flips = draw(st.lists(st.booleans(), min_size=len(word), max_size=len(word)))
    return "".join(c.upper() if f else c for c, f in zip(word, flips))


@st.composite
def padded(draw, words):
    return draw(BLANKS) + draw(words) + draw(BLANKS)


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=8), st.binary(max_size=4)
)
containers = st.one_of(
    st.lists(scalars, max_size=3),
    st.tuples(scalars, scalars),
    st.dictionaries(st.text(max_size=4), scalars, max_size=3),
    st.frozensets(st.integers(), max_size=3),
    st.sets(st.text(max_size=3), max_size=2),
)
family_words = st.builds(
    lambda prefix, rest: prefix + rest,
    st.sampled_from(FAMILY_PREFIXES + ("nemo", "h")),
    st.text(max_size=6),
)
model_words = st.one_of(
    st.sampled_from(CATALOGUE_IDS),
    family_words,
    st.builds(lambda w, p: w + "-" + p, st.text(max_size=4), st.sampled_from(FAMILY_PREFIXES)),
    st.text(max_size=12),
)
model_ids = st.one_of(
    padded(case_variant(model_words)),
    model_words,
    scalars,
    containers,
    st.builds(Text, padded(case_variant(model_words))),
    st.builds(LoudText, model_words),
    st.sampled_from(["İ", "ß", "ǅ", "\u212a", "HY\u0130", "NEMOTRON\u0131"]),
)

numbers = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=3))
CONFIG_KEYS = (
    "model",
    "temperature",
    "top_p",
    "max_tokens",
    "_free_top_p",
    "provider",
    "api_key",
    "system_prompt",
)


@st.composite
def configs(draw):
    keys = draw(st.lists(st.sampled_from(CONFIG_KEYS), unique=True, max_size=len(CONFIG_KEYS)))
    cfg = {key: draw(model_ids if key == "model" else numbers) for key in keys}
    kind = draw(st.sampled_from([dict, dict, dict, Config]))
    return kind(cfg)


any_config = st.one_of(
    configs(),
    st.sampled_from([None, {}, Config(), [], "", 0, False, ()]),
    st.lists(st.integers(), min_size=1, max_size=2),
    st.text(min_size=1, max_size=3),
    st.integers(min_value=1),
)

# Indices: ints of any size, numeric text with blanks/signs/underscores, floats.
BASE = module.FREE_MODEL_BASE


@st.composite
def numeric_text(draw):
    value = draw(st.one_of(st.integers(BASE - 3, BASE + 6), st.integers()))
    digits = str(abs(value))
    if draw(st.booleans()) and len(digits) > 1:
        cut = draw(st.integers(1, len(digits) - 1))
        digits = digits[:cut] + draw(st.sampled_from(["_", "__", " ", ""])) + digits[cut:]
    sign = draw(st.sampled_from(["", "+", "-"] if value >= 0 else ["-"]))
    tail = draw(st.sampled_from(["", "", ".0", ".5", "e0", "L", "j"]))
    return draw(BLANKS) + sign + digits + tail + draw(BLANKS)


indices = st.one_of(
    st.integers(BASE - 3, BASE + 6),
    st.integers(),
    st.integers(-3, 8),
    st.integers(min_value=2**63 - 2, max_value=2**64 + 2).map(lambda v: v * (1 if v % 2 else -1)),
    numeric_text(),
    st.text(max_size=6),
    st.floats(),
    st.floats(BASE - 2, BASE + 6),
    st.booleans(),
    st.none(),
    st.builds(Number, st.integers(BASE - 2, BASE + 5)),
    st.binary(max_size=7),
    st.just(b"900002"),
    st.just("9" * 5000),
    st.lists(st.integers(), max_size=2),
    st.complex_numbers(max_magnitude=1e7),
)
all_configs = st.one_of(
    st.none(),
    st.just({}),
    st.dictionaries(
        st.sampled_from(["system_prompt", "other", "SYSTEM_PROMPT"]), numbers, max_size=3
    ),
    st.builds(
        Config, st.dictionaries(st.sampled_from(["system_prompt", "x"]), numbers, max_size=2)
    ),
    st.sampled_from([[], "", 0, [1], "x", 7]),
)

URL_PARTS = st.sampled_from(
    [
        "https://relay.example",
        "http://h:8080/zen",
        "/zen",
        "v1",
        "",
        "https://opencode.ai/zen/v1",
        "/api/chat/completions",
    ]
)
URL_TAILS = st.sampled_from(
    [
        "",
        "/v1",
        "/V1",
        "/v12",
        "/v1/chat/completions",
        "/v1?x=1",
        "/v1/ ",
        "/v1 ",
        " /v1",
        "/v1#frag",
        "/v2/v1",
    ]
)
api_bases = st.one_of(
    st.builds(
        lambda a, b, s, q: a + b + s + q,
        URL_PARTS,
        URL_TAILS,
        st.sampled_from(["", "/", "//", "///", "/ "]),
        st.sampled_from(["", "", "?key=1", "?a=/v1/"]),
    ),
    st.text(max_size=10),
    st.sampled_from(["/", "////", " ", "\t/"]),
    st.none(),
    st.just(""),
    st.just(0),
    st.just(False),
    st.builds(Text, URL_TAILS),
    st.builds(LoudText, URL_TAILS),
    st.integers(min_value=1),
    st.just(b"/v1"),
    st.lists(st.text(max_size=2), min_size=1, max_size=2),
)
header_names = st.one_of(
    case_variant(st.sampled_from(["authorization", "http-referer", "x-title", "content-type"])),
    st.sampled_from(
        [
            "Authorization",
            "HTTP-Referer",
            "X-Title",
            "authorization",
            "AUTHORIZATION",
            "Authorization ",
            "Authorizatıon",
            "Authorization\x00",
        ]
    ),
    st.builds(Text, case_variant(st.just("authorization"))),
    st.text(max_size=6),
    st.integers(-3, 3),
    st.tuples(st.text(max_size=2)),
    st.just(b"Authorization"),
    st.none(),
)
header_values = st.one_of(st.text(max_size=8), st.none(), st.integers(), st.floats())
header_maps = st.one_of(
    st.dictionaries(header_names, header_values, max_size=5),
    st.builds(Config, st.dictionaries(header_names, header_values, max_size=3)),
    st.lists(st.tuples(header_names, header_values), max_size=3),
    st.none(),
    st.just({}),
    st.just([]),
    st.just(""),
    st.text(min_size=1, max_size=3),
    st.lists(st.text(max_size=3), min_size=1, max_size=2),
    st.integers(),
)

# Rebound tables: the functions read the module globals at each use.
MISSING = object()
param_dicts = st.one_of(
    st.lists(
        st.tuples(st.sampled_from(["temperature", "top_p", "max_tokens", "seed"]), numbers),
        max_size=4,
    ).map(dict),
    st.lists(st.tuples(st.text(max_size=3), numbers), max_size=2),
    st.sampled_from([None, 3, "ab", [("top_p",)], ()]),
)
prefixes = st.one_of(
    st.sampled_from(FAMILY_PREFIXES + ("", "n", "HY", "hy3-free")),
    st.text(max_size=3),
    st.tuples(st.sampled_from(FAMILY_PREFIXES), st.text(max_size=2)),
    st.just(()),
    st.tuples(st.text(max_size=2), st.integers()),
    st.none(),
    st.integers(),
    st.builds(Text, st.text(max_size=2)),
)
family_entries = st.one_of(
    st.tuples(prefixes, param_dicts),
    st.tuples(prefixes, param_dicts).map(list),
    st.tuples(prefixes),
    st.tuples(prefixes, param_dicts, st.none()),
    st.just(()),
    st.integers(),
    st.none(),
    st.text(max_size=3),
    st.frozensets(st.integers(), max_size=3),
)
rows = st.one_of(
    st.tuples(st.text(max_size=5), model_words, st.integers()),
    st.tuples(scalars, model_ids, scalars),
    st.tuples(st.text(max_size=5), model_words, st.integers()).map(list),
    st.tuples(st.text(max_size=3), model_words),
    st.tuples(scalars, scalars, scalars, scalars),
    st.just(()),
    st.integers(),
    st.none(),
    st.text(max_size=4),
)


def returning(value):
    """A stand-in for a module function: returns a fresh copy of ``value``."""

    def stand_in(*args, **kwargs):
        return copy.deepcopy(value)

    return stand_in


class RaisingLogger:
    def info(self, *args):
        raise LookupError("logging is down")


class QuietLogger:
    def info(self, *args):
        return "ignored"


entries = st.one_of(
    st.fixed_dictionaries(
        {"model": model_words}, optional={"system_prompt": numbers, "name": st.text(max_size=3)}
    ),
    st.dictionaries(st.sampled_from(["name", "system_prompt", "x"]), numbers, max_size=2),
    st.lists(st.tuples(st.sampled_from(["model", "system_prompt"]), numbers), max_size=2),
    st.integers(),
)
table_values = {
    "FREE_MODEL_OPTIMAL_PARAMS": st.one_of(
        st.dictionaries(
            st.one_of(model_words, st.sampled_from(["", "none", "42"])), param_dicts, max_size=4
        ),
        st.lists(st.text(max_size=3), max_size=3),
        st.none(),
    ),
    "_FREE_MODEL_FAMILY_PARAMS": st.one_of(
        st.lists(family_entries, max_size=4),
        st.tuples(family_entries),
        st.none(),
        st.text(max_size=3),
    ),
    "_FREE_PARAMS_FALLBACK": st.one_of(param_dicts, st.just({"temperature": 1.5})),
    "_FREE_MAX_TOKENS_FALLBACK": numbers,
    "FREE_MODELS": st.one_of(st.lists(rows, max_size=5), st.tuples(rows), st.none(), st.integers()),
    "FREE_MODEL_BASE": st.one_of(
        st.integers(-2, 5),
        st.integers(BASE - 2, BASE + 2),
        st.floats(-1, 4),
        st.none(),
        st.text(max_size=2),
    ),
    "FREE_PROVIDER_TYPE": scalars,
    "FREE_API_BASE": st.one_of(api_bases, st.none()),
    "FREE_KEYLESS_PLACEHOLDER": scalars,
    "FREE_ATTRIBUTION_HEADERS": st.one_of(header_maps, st.just({"Authorization": "Bearer x"})),
    "get_optimal_params": st.builds(
        returning,
        st.one_of(
            param_dicts, st.builds(Config, param_dicts.filter(lambda p: isinstance(p, dict)))
        ),
    ),
    "get_free_model_choices": st.builds(
        returning,
        st.one_of(st.lists(entries, max_size=5), st.tuples(entries), st.none(), st.integers()),
    ),
    "log": st.sampled_from([RaisingLogger(), QuietLogger(), None]),
}


def rebound(*names):
    """A dict of rebound (or deleted: MISSING) globals among ``names``."""
    return st.fixed_dictionaries(
        {}, optional={name: st.one_of(table_values[name], st.just(MISSING)) for name in names}
    )


def install(namespace, tables):
    """Rebinds or deletes ``tables`` in ``namespace`` (each side gets its own copies)."""
    for name, value in tables.items():
        if value is MISSING:
            del namespace[name]
        else:
            namespace[name] = copy.deepcopy(value)


def generated_call(name, args, tables=None, kwargs=None):
    """The scenario for ``on_both``: ``name`` called with deep copies of the
    arguments and with ``tables`` installed; the state reported is which
    arguments the result is, the arguments after the call, and the tables
    that were not rebound (never changed)."""
    tables = tables or {}

    def scenario(side):
        install(vars(side), tables)
        side_args, side_kwargs = copy.deepcopy((args, kwargs or {}))
        returned = []

        def call():
            returned.append(getattr(side, name)(*side_args, **side_kwargs))
            return returned[0]

        def report():
            identity = [bool(returned) and returned[0] is a for a in side_args]
            unchanged = {t: vars(side)[t] for t in CATALOGUE if t not in tables}
            return identity, (side_args, side_kwargs), unchanged

        return call, report

    return scenario


# -- the tests -----------------------------------------------------------------


@profile
@given(model_id=model_ids)
def test_get_optimal_params(model_id):
    on_both(generated_call("get_optimal_params", (model_id,)))


@profile
@given(
    model_id=model_ids,
    tables=rebound(
        "FREE_MODEL_OPTIMAL_PARAMS",
        "_FREE_MODEL_FAMILY_PARAMS",
        "_FREE_PARAMS_FALLBACK",
        "_FREE_MAX_TOKENS_FALLBACK",
    ),
)
def test_get_optimal_params_rebound_tables(model_id, tables):
    on_both(generated_call("get_optimal_params", (model_id,), tables))


@profile
@given(cfg=any_config)
def test_apply_optimal_params(cfg):
    on_both(generated_call("apply_optimal_params", (cfg,)))


@profile
@given(
    cfg=any_config,
    tables=rebound(
        "FREE_MODEL_OPTIMAL_PARAMS",
        "_FREE_MODEL_FAMILY_PARAMS",
        "_FREE_PARAMS_FALLBACK",
        "_FREE_MAX_TOKENS_FALLBACK",
        "get_optimal_params",
        "log",
    ),
)
def test_apply_optimal_params_rebound_tables(cfg, tables):
    on_both(generated_call("apply_optimal_params", (cfg,), tables))


@profile
@given(
    tables=rebound(
        "FREE_MODELS",
        "FREE_MODEL_OPTIMAL_PARAMS",
        "_FREE_MODEL_FAMILY_PARAMS",
        "_FREE_PARAMS_FALLBACK",
        "_FREE_MAX_TOKENS_FALLBACK",
        "FREE_PROVIDER_TYPE",
        "FREE_API_BASE",
        "FREE_KEYLESS_PLACEHOLDER",
        "get_optimal_params",
    )
)
def test_get_free_model_choices_rebound_tables(tables):
    on_both(generated_call("get_free_model_choices", (), tables))


@profile
@given(model_index=indices, all_config=all_configs)
def test_resolve_free_model(model_index, all_config):
    on_both(generated_call("resolve_free_model", (model_index, all_config)))


@profile
@given(
    model_index=indices,
    all_config=all_configs,
    tables=rebound(
        "FREE_MODEL_BASE",
        "FREE_MODELS",
        "_FREE_MODEL_FAMILY_PARAMS",
        "_FREE_PARAMS_FALLBACK",
        "get_free_model_choices",
        "log",
    ),
)
def test_resolve_free_model_rebound_tables(model_index, all_config, tables):
    on_both(generated_call("resolve_free_model", (model_index, all_config), tables))


@profile
@given(
    base=st.one_of(st.just(BASE), st.integers(-2, 3)),
    data=st.data(),
    choices=st.lists(entries, max_size=5),
    all_config=all_configs,
)
def test_resolve_free_model_rebound_choices(base, data, choices, all_config):
    # Indices around the valid range of a rebound list of entries.
    model_index = data.draw(
        st.one_of(
            st.integers(base - 1, base + len(choices)),
            st.integers(base - 1, base + len(choices)).map(str),
        )
    )
    on_both(
        generated_call(
            "resolve_free_model",
            (model_index, all_config),
            {"FREE_MODEL_BASE": base, "get_free_model_choices": returning(choices)},
        )
    )


@profile
@given(api_base=api_bases, headers=header_maps)
def test_build_endpoint(api_base, headers):
    outcome, _ = on_both(generated_call("build_endpoint", (api_base, headers)))
    if outcome.error is None:
        url, merged = outcome.result
        assert url.endswith("/chat/completions")
        assert not any(isinstance(k, str) and k.lower() == "authorization" for k in merged)


@profile
@given(
    api_base=api_bases,
    headers=header_maps,
    tables=rebound("FREE_API_BASE", "FREE_ATTRIBUTION_HEADERS"),
)
def test_build_endpoint_rebound_tables(api_base, headers, tables):
    on_both(generated_call("build_endpoint", (api_base, headers), tables))


# Argument binding: the twin binds as Python does; the module's messages are
# its own, so only the outcome of binding is compared here.
ARGUMENT_VALUES = st.sampled_from([None, "", "hy3-free", 900001, {}, {"model": "laguna"}, "/v1"])
KEYWORDS = st.sampled_from(
    [
        "model_id",
        "cfg",
        "model_index",
        "all_config",
        "api_base",
        "headers",
        "Headers",
        "url",
        "self",
    ]
)


@profile
@given(
    name=st.sampled_from(FUNCTIONS),
    args=st.lists(ARGUMENT_VALUES, max_size=3),
    kwargs=st.dictionaries(
        st.one_of(KEYWORDS, st.builds(Text, KEYWORDS)), ARGUMENT_VALUES, max_size=3
    ),
)
def test_argument_binding(name, args, kwargs):
    try:
        inspect.signature(getattr(twin, name)).bind(*args, **kwargs)
    except TypeError:
        with pytest.raises(TypeError) as caught:
            getattr(module, name)(*args, **kwargs)
        assert str(caught.value).startswith(name + "() ")
    else:
        on_both(generated_call(name, tuple(args), kwargs=kwargs))
