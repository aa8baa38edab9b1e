"""Module-level names are looked up when a statement uses them: a deleted
name raises NameError "name '...' is not defined" at the statement that needs
it (and only if one does), and a name missing from the module but present
among the builtins is taken from there, as for any Python function.

One table for all five functions; it runs against the extension and its
pure-Python twin (``impl``), and against the extension alone for the
traceback entry of the NameError.
"""

import builtins

import pytest
from _fresh_interpreter import run_python
from _tracebacks import body, mentions, module_entries, source_line, statement_text

G, A, C, R, B = (
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
)
ROW_HY3 = {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384}
NEMOTRON = {"temperature": 0.6, "top_p": 0.95}
ATTRIBUTION = {"HTTP-Referer": "https://orvanta.app", "X-Title": "Orvanta"}
FILLED = {"model": "hy3-free", **ROW_HY3, "_free_top_p": 0.95}
CHOICES_NAMES = [
    "FREE_MODELS",
    "get_optimal_params",
    "FREE_PROVIDER_TYPE",
    "FREE_API_BASE",
    "FREE_KEYLESS_PLACEHOLDER",
    "_FREE_MAX_TOKENS_FALLBACK",
    "_FREE_PARAMS_FALLBACK",
]


def row(function, args, deleted, failing=None, cfg_after=None, id=None):
    """A call that raises NameError for ``deleted``; ``failing`` is the function
    whose statement needs the name (``function`` itself by default);
    ``cfg_after`` is what the configuration argument holds afterwards."""
    return pytest.param(
        function,
        args,
        deleted,
        failing or function,
        cfg_after,
        id=id or "%s-%s-%s" % (function, deleted, args[0] if args else ""),
    )


RAISES = [
    row(G, ("hy3-free",), "FREE_MODEL_OPTIMAL_PARAMS"),
    row(G, (None,), "FREE_MODEL_OPTIMAL_PARAMS"),
    row(G, ("hy4",), "_FREE_MODEL_FAMILY_PARAMS"),
    row(G, ("hy4",), "_FREE_PARAMS_FALLBACK"),  # family level
    row(G, (None,), "_FREE_PARAMS_FALLBACK"),  # generic level
    row(G, (None,), "_FREE_MAX_TOKENS_FALLBACK"),
    row(A, ({"model": "hy3-free"},), "get_optimal_params", cfg_after={"model": "hy3-free"}),
    row(
        A,
        ({"model": "hy3-free"},),
        "FREE_MODEL_OPTIMAL_PARAMS",
        failing=G,
        cfg_after={"model": "hy3-free"},
    ),
    row(A, ({"model": "hy3-free"},), "log", cfg_after=FILLED),  # after the fill
    *(row(C, (), name) for name in CHOICES_NAMES),
    row(R, (900001,), "FREE_MODEL_BASE"),
    row(R, (899999,), "FREE_MODEL_BASE"),
    row(R, (900001,), "get_free_model_choices"),
    row(R, (900004,), "get_free_model_choices"),  # built before the upper bound is known
    row(R, (900001,), "log"),
    row(R, (900001,), "FREE_MODELS", failing=C),
    row(B, (None, None), "FREE_API_BASE"),
    row(B, ("", {}), "FREE_API_BASE"),
    row(B, ("https://h/v1", None), "FREE_ATTRIBUTION_HEADERS"),
    row(B, (None, None), "FREE_ATTRIBUTION_HEADERS"),
]

# A deleted name that no statement of the call needs changes nothing.
NOT_NEEDED = [
    (G, ("hy3-free",), "_FREE_MODEL_FAMILY_PARAMS", ROW_HY3),
    (G, ("hy3-free",), "_FREE_PARAMS_FALLBACK", ROW_HY3),
    (G, ("hy3-free",), "_FREE_MAX_TOKENS_FALLBACK", ROW_HY3),
    (G, ("nemotron-x",), "_FREE_MAX_TOKENS_FALLBACK", NEMOTRON),
    (R, ("x",), "FREE_MODEL_BASE", None),  # no integer: nothing is read
    (R, (899999,), "get_free_model_choices", None),  # below the base
    (R, (900004,), "log", None),  # past the end: nothing logged
    (B, ("https://h/v1", None), "FREE_API_BASE", ("https://h/v1/chat/completions", ATTRIBUTION)),
]

FROM_BUILTINS = [
    (
        G,
        (None,),
        "_FREE_MAX_TOKENS_FALLBACK",
        5,
        {"temperature": 0.7, "top_p": 0.95, "max_tokens": 5},
    ),
    (
        B,
        (None, None),
        "FREE_API_BASE",
        "http://builtin.test/v1/",
        ("http://builtin.test/v1/chat/completions", ATTRIBUTION),
    ),
    (
        B,
        ("https://h", {}),
        "FREE_ATTRIBUTION_HEADERS",
        {"X-From": "builtins"},
        ("https://h/v1/chat/completions", {"X-From": "builtins"}),
    ),
]


def call_deleted(module, function, args, deleted):
    delattr(module, deleted)
    with pytest.raises(NameError) as info:
        getattr(module, function)(*args)
    return info.value


@pytest.mark.parametrize("function, args, deleted, failing, cfg_after", RAISES)
def test_deleted_name_raises_name_error(impl, records, function, args, deleted, failing, cfg_after):
    error = call_deleted(impl, function, args, deleted)
    assert type(error) is NameError
    assert str(error) == "name '%s' is not defined" % deleted
    assert error.name == deleted
    if cfg_after is not None:
        assert list(args[0].items()) == list(cfg_after.items())
    assert records() == []


@pytest.mark.parametrize("function, args, deleted, expected", NOT_NEEDED)
def test_deleted_name_not_needed_by_the_call(impl, function, args, deleted, expected):
    delattr(impl, deleted)
    assert getattr(impl, function)(*args) == expected


@pytest.mark.parametrize("function, args, name, value, expected", FROM_BUILTINS)
def test_name_missing_from_the_module_is_taken_from_builtins(
    impl, monkeypatch, function, args, name, value, expected
):
    monkeypatch.setattr(builtins, name, value, raising=False)
    delattr(impl, name)
    assert getattr(impl, function)(*args) == expected


@pytest.mark.extension_only("traceback entries point into the extension's C++ sources")
@pytest.mark.parametrize(
    "function, args, deleted, failing, cfg_after",
    [pytest.param(*p.values, id=p.id) for p in RAISES],
)
def test_name_error_entry_points_at_the_reading_statement(
    fm, function, args, deleted, failing, cfg_after
):
    body_file, first, last = body(fm, failing)
    error = call_deleted(fm, function, args, deleted)
    entries = module_entries(error)
    assert entries[0][0] == "routes.free_models." + function
    name, filename, lineno, namespace = entries[-1]
    assert name == "routes.free_models." + failing
    assert namespace is vars(fm)
    assert mentions(statement_text(filename, lineno), deleted), source_line(filename, lineno)
    assert filename == body_file and first < lineno <= last


def test_import_fails_when_builtins_cannot_be_imported():
    got = run_python("""
        import builtins, json, sys
        real_import = builtins.__import__

        def refusing(name, *args, **kwargs):
            if name == "builtins":
                raise ImportError("no builtins today")
            return real_import(name, *args, **kwargs)

        builtins.__import__ = refusing
        try:
            import routes.free_models
            failure = None
        except ImportError as exc:
            failure = [type(exc).__name__, str(exc)]
        finally:
            builtins.__import__ = real_import
        left = "routes.free_models" in sys.modules
        import routes.free_models as fm
        print(json.dumps({"failure": failure, "left": left,
                          "builtins": fm.__builtins__ is builtins,
                          "works": fm.build_endpoint(None, None)[0]}))
    """)
    assert got == {
        "failure": ["ImportError", "no builtins today"],
        "left": False,
        "builtins": True,
        "works": "https://opencode.ai/zen/v1/chat/completions",
    }
