"""The catalogue: the constants and tables the module body binds, their order,
their invariants, the module's logger and the module docstring.

The catalogue's values and invariants hold for the extension and its twin
(``impl``); the body's binding order, the import and the module docstring are
the extension's own (``fm``, marked ``extension_only``)."""

import logging
import urllib.parse

import pytest
from _fresh_interpreter import run_python

EXTENSION_ONLY = pytest.mark.extension_only("the extension's module body, import and docstring")

# The names the module body binds, in the order it binds them.
BODY_NAMES = [
    "logging",
    "log",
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
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
    "__test__",
]

MODELS = [
    ("Hy3", "hy3-free", 192000),
    ("Laguna S 2.1", "laguna-s-2.1-free", 256000),
    ("Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000),
    ("Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000),
]

OPTIMAL = [
    ("hy3-free", [("temperature", 0.7), ("top_p", 0.95), ("max_tokens", 16384)]),
    ("laguna-s-2.1-free", [("temperature", 0.2), ("top_p", 0.9), ("max_tokens", 16384)]),
    ("nemotron-3-ultra-free", [("temperature", 0.6), ("top_p", 0.95), ("max_tokens", 32768)]),
    ("nemotron-3.5-lightning-free", [("temperature", 0.4), ("top_p", 0.95), ("max_tokens", 16384)]),
]

FAMILIES = [
    ("nemotron", [("temperature", 0.6), ("top_p", 0.95)]),
    ("laguna", [("temperature", 0.2), ("top_p", 0.9)]),
    ("hy", [("temperature", 0.7), ("top_p", 0.95)]),
]

PARAM_TYPES = {"temperature": float, "top_p": float, "max_tokens": int}

REMOVAL_HEADING = "如何整体移除本功能（3 步，均带 [FREE MODELS] 注释标记，可全局搜索）"


def items_with_types(d):
    """The items of a dict, each value paired with its exact type."""
    return [(k, v, type(v)) for k, v in d.items()]


# -- values ------------------------------------------------------------------


@EXTENSION_ONLY
def test_body_binds_its_names_in_order(fm):
    names = [name for name in vars(fm) if name in BODY_NAMES]
    assert names == BODY_NAMES
    # Nothing else beyond the module attributes and the body's names.
    extra = set(vars(fm)) - set(BODY_NAMES)
    assert extra == {
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
    }


@pytest.mark.parametrize(
    "name, value",
    [
        ("FREE_MODEL_BASE", 900000),
        ("FREE_PROVIDER_TYPE", "opencode-free"),
        ("FREE_API_BASE", "https://opencode.ai/zen/v1"),
        ("FREE_KEYLESS_PLACEHOLDER", "aalt-idqylgv-jyghx-vhfrbp"),
        ("_FREE_MAX_TOKENS_FALLBACK", 16384),
    ],
)
def test_scalar_constants(impl, name, value):
    got = getattr(impl, name)
    assert type(got) is type(value)
    assert got == value


def test_relay_base_shape(impl):
    parts = urllib.parse.urlsplit(impl.FREE_API_BASE)
    assert parts.scheme == "https"
    assert parts.netloc and "@" not in parts.netloc
    assert parts.path == "/zen/v1"
    assert not parts.query and not parts.fragment
    assert not impl.FREE_API_BASE.endswith("/")


def test_attribution_headers(impl):
    headers = impl.FREE_ATTRIBUTION_HEADERS
    assert type(headers) is dict
    assert list(headers) == ["HTTP-Referer", "X-Title"]
    assert headers["HTTP-Referer"] == "https://orvanta.app"
    assert headers["X-Title"] == "Orvanta"
    assert all(type(k) is str and type(v) is str for k, v in headers.items())
    assert not any(k.lower() == "authorization" for k in headers)
    # The referer is a bare https origin: no path, no trailing slash.
    referer = urllib.parse.urlsplit(headers["HTTP-Referer"])
    assert referer.scheme == "https" and referer.netloc
    assert referer.path == "" and not referer.query and not referer.fragment


def test_free_models_rows(impl):
    rows = impl.FREE_MODELS
    assert type(rows) is list
    assert rows == MODELS
    for row in rows:
        assert type(row) is tuple
        assert [type(x) for x in row] == [str, str, int]
    with pytest.raises(TypeError):
        rows[0][2] = 1


def test_optimal_params_table(impl):
    table = impl.FREE_MODEL_OPTIMAL_PARAMS
    assert type(table) is dict
    assert list(table) == [model_id for model_id, _ in OPTIMAL]
    for model_id, expected in OPTIMAL:
        params = table[model_id]
        assert type(params) is dict
        assert items_with_types(params) == [(k, v, PARAM_TYPES[k]) for k, v in expected]


def test_family_table(impl):
    families = impl._FREE_MODEL_FAMILY_PARAMS
    assert type(families) is list
    assert len(families) == len(FAMILIES)
    for pair, (prefix, expected) in zip(families, FAMILIES):
        assert type(pair) is tuple and len(pair) == 2
        assert type(pair[0]) is str and pair[0] == prefix
        assert type(pair[1]) is dict
        assert items_with_types(pair[1]) == [(k, v, float) for k, v in expected]
    with pytest.raises(TypeError):
        families[0][0] = "x"


def test_generic_fallback(impl):
    fallback = impl._FREE_PARAMS_FALLBACK
    assert type(fallback) is dict
    assert items_with_types(fallback) == [("temperature", 0.7, float), ("top_p", 0.95, float)]


def test_test_dict_is_empty(impl):
    assert type(impl.__test__) is dict
    assert impl.__test__ == {}


# -- invariants --------------------------------------------------------------


def test_tables_list_the_same_models_in_the_same_order(impl):
    assert [row[1] for row in impl.FREE_MODELS] == list(impl.FREE_MODEL_OPTIMAL_PARAMS)


def test_every_model_has_exactly_one_family(impl):
    prefixes = [prefix for prefix, _ in impl._FREE_MODEL_FAMILY_PARAMS]
    for _, model_id, _ in impl.FREE_MODELS:
        assert sum(model_id.startswith(p) for p in prefixes) == 1, model_id


def test_only_exact_entries_carry_max_tokens(impl):
    assert all("max_tokens" in p for p in impl.FREE_MODEL_OPTIMAL_PARAMS.values())
    assert not any("max_tokens" in p for _, p in impl._FREE_MODEL_FAMILY_PARAMS)
    assert "max_tokens" not in impl._FREE_PARAMS_FALLBACK
    assert [k for k, p in impl.FREE_MODEL_OPTIMAL_PARAMS.items() if p["max_tokens"] == 32768] == [
        "nemotron-3-ultra-free"
    ]


def test_every_dict_is_a_distinct_object(impl):
    dicts = [
        impl.FREE_ATTRIBUTION_HEADERS,
        impl.FREE_MODEL_OPTIMAL_PARAMS,
        *impl.FREE_MODEL_OPTIMAL_PARAMS.values(),
        *(params for _, params in impl._FREE_MODEL_FAMILY_PARAMS),
        impl._FREE_PARAMS_FALLBACK,
        impl.__test__,
    ]
    assert len({id(d) for d in dicts}) == len(dicts)
    lists = [impl.FREE_MODELS, impl._FREE_MODEL_FAMILY_PARAMS]
    assert lists[0] is not lists[1]


def test_equal_dicts_do_not_share_changes(impl):
    """The exact entry of hy3-free and the generic fallback hold the same two
    values, but changing one leaves the other alone (so do the family dicts)."""
    exact = impl.FREE_MODEL_OPTIMAL_PARAMS["hy3-free"]
    family = dict(impl._FREE_MODEL_FAMILY_PARAMS)["hy"]
    fallback = impl._FREE_PARAMS_FALLBACK
    saved = [dict(exact), dict(family), dict(fallback)]
    try:
        exact["temperature"] = 1.5
        assert fallback["temperature"] == 0.7
        assert family["temperature"] == 0.7
        fallback["top_p"] = 0.1
        assert exact["top_p"] == 0.95
        assert family["top_p"] == 0.95
    finally:
        for d, s in zip([exact, family, fallback], saved):
            d.clear()
            d.update(s)


# -- logger ------------------------------------------------------------------


def test_logger(impl):
    assert impl.logging is logging
    assert isinstance(impl.log, logging.Logger)
    assert impl.log.name == "orvanta.free_models"
    assert impl.log is logging.getLogger("orvanta.free_models")


@EXTENSION_ONLY
@pytest.mark.parametrize("preset", [False, True], ids=["fresh-logger", "configured-logger"])
def test_import_leaves_the_logger_configuration_alone(preset):
    """Importing the module sets no level, handler or propagation on its
    logger, and configures nothing else of the logging package either."""
    state = run_python(f"""
        import json, logging
        preset = {preset!r}
        log = logging.getLogger("orvanta.free_models")
        handler = logging.NullHandler()
        if preset:
            log.setLevel(logging.ERROR)
            log.addHandler(handler)
            log.propagate = False
        root_handlers = list(logging.root.handlers)
        root_level = logging.root.level
        import routes.free_models as m
        assert m.log is log
        print(json.dumps({{
            "level": log.level,
            "handlers": [h is handler for h in log.handlers],
            "propagate": log.propagate,
            "disabled": log.disabled,
            "root": [logging.root.handlers == root_handlers, logging.root.level == root_level],
        }}))
    """)
    if preset:
        assert state == {
            "level": logging.ERROR,
            "handlers": [True],
            "propagate": False,
            "disabled": False,
            "root": [True, True],
        }
    else:
        assert state == {
            "level": logging.NOTSET,
            "handlers": [],
            "propagate": True,
            "disabled": False,
            "root": [True, True],
        }


# -- module docstring --------------------------------------------------------


def is_box_drawing(ch):
    return "\u2500" <= ch <= "\u257f"


@EXTENSION_ONLY
def test_docstring_heading(fm):
    doc = fm.__doc__
    assert type(doc) is str
    assert doc.startswith("\n") and doc.endswith("\n")
    assert not doc.startswith("\n\n") and not doc.endswith("\n\n")
    lines = doc.split("\n")
    assert lines[1] == "free_models — Orvanta 免费模型模块 [FREE MODELS]"
    assert lines[2] == "=" * 53
    assert lines[3] == ""
    assert lines[4] != ""


@EXTENSION_ONLY
def test_docstring_removal_box(fm):
    lines = fm.__doc__.split("\n")
    assert lines[-1] == ""
    # The box closes the text: from its top border to its bottom border every
    # line is framed by box-drawing characters.
    tops = [i for i, line in enumerate(lines) if line.startswith("┌")]
    assert len(tops) == 1
    top = tops[0]
    box = lines[top:-1]
    assert lines[top - 1] == ""
    assert box[0].endswith("┐")
    assert box[-1].startswith("└") and box[-1].endswith("┘")
    for line in box:
        assert is_box_drawing(line[0]) and is_box_drawing(line[-1]), line
    # Headed by its title, set off from the steps by a divider.
    assert box[1][0] == "│"
    assert box[1][1:-1].strip() == REMOVAL_HEADING
    assert box[2].startswith("├") and box[2].endswith("┤")
    steps = "".join(line[1:-1].strip() for line in box[3:-1])
    for number in ("1.", "2.", "3."):
        assert number in steps
    assert steps.index("1.") < steps.index("2.") < steps.index("3.")
    for place in (
        "routes/free_models",
        "routes/chat",
        "_get_llm_endpoint",
        "top_p",
        "GET /api/llm/config",
        "static/js/chat",
        "[FREE MODELS]",
    ):
        assert place in steps, place


@EXTENSION_ONLY
def test_docstring_body_names_the_catalogue(fm):
    doc = fm.__doc__
    head, _, _ = doc.partition("┌")
    assert fm.FREE_API_BASE + "/chat/completions" in head
    for text in (
        "OpenCode Zen",
        "tolvane",
        "keyless",
        "Authorization",
        "401",
        "api_key",
        "2026-08-27",
        "tools",
        "FREE_MODEL_OPTIMAL_PARAMS",
        "temperature",
        "top_p",
        "max_tokens",
    ):
        assert text in head, text
    for _, model_id, _ in fm.FREE_MODELS:
        assert model_id in head, model_id
    for left_out in (
        "x-preview-f-free",
        "muse-spark-1.2-contributor-free",
        "mimo-v2.5-free",
        "big-pickle",
    ):
        assert left_out in head, left_out
    # Four points, each a "- " item, between the paragraph and the box.
    assert sum(line.startswith("- ") for line in head.split("\n")) == 4
