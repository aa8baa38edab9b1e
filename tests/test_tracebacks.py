"""Traceback entries of exceptions raised inside the five functions.

Every exception leaving a function carries one entry named for it
("routes.free_models.<function>"), pointing at the C++ statement that failed:
a line inside the function's body, later in the body for a later statement.
The checks read only the lines that the entries point at (and the lines of
the same statement around them), so the sources may be laid out freely.
"""

import pytest
from _tracebacks import body, mentions, module_entries, source_line, statement_text
from hostile import BadStr, BadTruth, Boom, CollidesWith, Raising, RaisingGet

pytestmark = pytest.mark.extension_only("traceback entries point into the extension's C++ sources")

G, A, C, R, B = (
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
)


def entry_of(module, function, failure):
    """The innermost entry of ``function`` for the exception of ``failure``."""
    with pytest.raises(BaseException) as info:
        failure(module)
    entries = [e for e in module_entries(info.value) if e[0] == "routes.free_models." + function]
    assert entries, "no entry of %s in %r" % (function, module_entries(info.value))
    return entries[-1]


def obj(**methods):
    return type("Hostile", (), methods)()


def raiser(text):
    """A method that raises a new Boom(text) (a new one each time: raising an
    exception object again lengthens its traceback)."""

    def method(*args, **kwargs):
        raise Boom(text)

    return method


# -- an exception from the caller's own object -----------------------------------

# (function, call with the hostile object, words of its statement)
CALLER_ERRORS = [
    pytest.param(
        G, lambda m, x: m.get_optimal_params(x), ["model_id"], Raising("bool"), id="G-bool"
    ),
    pytest.param(G, lambda m, x: m.get_optimal_params(x), ["model_id"], Raising("str"), id="G-str"),
    pytest.param(A, lambda m, x: m.apply_optimal_params(x), ["cfg"], Raising("bool"), id="A-bool"),
    pytest.param(
        A, lambda m, x: m.apply_optimal_params(x), ["cfg", "get", "model"], Raising(), id="A-get"
    ),
    pytest.param(R, lambda m, x: m.resolve_free_model(x), ["model_index"], Raising(), id="R-index"),
    pytest.param(
        R,
        lambda m, x: m.resolve_free_model(900000, x),
        ["all_config"],
        Raising("bool"),
        id="R-all_config-bool",
    ),
    pytest.param(
        R,
        lambda m, x: m.resolve_free_model(900000, x),
        ["all_config", "get", "system_prompt"],
        Raising(),
        id="R-all_config-get",
    ),
    pytest.param(
        B, lambda m, x: m.build_endpoint(x, {}), ["api_base"], Raising("bool"), id="B-api_base-bool"
    ),
    pytest.param(
        B, lambda m, x: m.build_endpoint(x, {}), ["rstrip"], Raising(), id="B-api_base-rstrip"
    ),
    pytest.param(
        B,
        lambda m, x: m.build_endpoint("https://h", x),
        ["headers"],
        Raising("bool"),
        id="B-headers-bool",
    ),
    pytest.param(
        B,
        lambda m, x: m.build_endpoint("https://h", x),
        ["headers"],
        Raising(),
        id="B-headers-keys",
    ),
]


@pytest.mark.parametrize("function, call, words, hostile", CALLER_ERRORS)
def test_caller_error_leaves_unchanged_with_one_entry_at_the_statement(
    fm, function, call, words, hostile
):
    error = Boom("from the caller")
    hostile.error = error
    body_file, first, last = body(fm, function)
    with pytest.raises(Boom) as info:
        call(fm, hostile)
    assert info.value is error
    entries = module_entries(info.value)
    assert [e[0] for e in entries] == ["routes.free_models." + function]
    _, filename, lineno, namespace = entries[0]
    assert namespace is vars(fm)
    text = statement_text(filename, lineno)
    for word in words:
        assert mentions(text, word), (word, text)
    assert filename == body_file and first < lineno <= last, (lineno, first, last)


def test_nested_calls_add_one_entry_each(fm):
    """apply_optimal_params -> get_optimal_params: the outer entry first, at
    its call statement; the inner one where get_optimal_params failed."""
    with pytest.raises(Boom) as direct:
        fm.get_optimal_params(BadStr())
    with pytest.raises(Boom) as nested:
        fm.apply_optimal_params({"model": BadStr()})
    outer, inner = module_entries(nested.value)
    assert outer[0] == "routes.free_models.apply_optimal_params"
    assert inner[0] == "routes.free_models.get_optimal_params"
    assert inner[1:3] == module_entries(direct.value)[0][1:3]
    _, first, last = body(fm, A)
    assert first < outer[2] <= last


def test_choices_computation_error_has_an_entry(fm):
    fm.FREE_MODELS = [("Hy3", "hy3-free")]
    with pytest.raises(ValueError) as info:
        fm.get_free_model_choices()
    assert str(info.value) == "need more than 2 values to unpack"
    [(name, filename, lineno, _)] = module_entries(info.value)
    assert name == "routes.free_models.get_free_model_choices"
    assert mentions(statement_text(filename, lineno), "unpack")


# -- the entries of one function follow its statements ------------------------------


def _delete(name, then):
    def failure(m):
        delattr(m, name)
        then(m)

    return failure


def _rebind(then, **values):
    def failure(m):
        for name, value in values.items():
            setattr(m, name, value)
        then(m)

    return failure


class Stripped(str):
    def endswith(self, suffix):
        return BadTruth()


class Base(str):
    def rstrip(self, chars):
        return Stripped("x")


class NoUpdate:
    def get(self, key):
        return "hy3-free"

    def update(self, params):
        raise Boom("update")


class NoSetItem(dict):
    def __setitem__(self, key, value):
        raise Boom("set")


class RaisingContains(dict):
    def __contains__(self, key):
        raise Boom("contains")


def _choices(**methods):
    return lambda: obj(**methods)


# For each function, its failing statements in the order they run: (label,
# failure, "<" when the statement must start on a later line than the one
# before it, "<=" when the two may be parts of one statement).
ORDERS = {
    G: [
        ("truth test of model_id", lambda m: m.get_optimal_params(BadTruth()), None),
        ("str() of model_id", lambda m: m.get_optimal_params(BadStr()), "<"),
        (
            "membership in the exact table",
            _rebind(
                lambda m: m.get_optimal_params("x"), FREE_MODEL_OPTIMAL_PARAMS=RaisingContains()
            ),
            "<",
        ),
        (
            "unpacking a family entry",
            _rebind(lambda m: m.get_optimal_params("hy3"), _FREE_MODEL_FAMILY_PARAMS=[("hy",)]),
            "<",
        ),
        (
            "the fallback at the family level",
            _delete("_FREE_PARAMS_FALLBACK", lambda m: m.get_optimal_params("hy4")),
            "<",
        ),
        (
            "the fallback at the generic level",
            _delete("_FREE_PARAMS_FALLBACK", lambda m: m.get_optimal_params("zzz")),
            "<",
        ),
        (
            "the max_tokens fallback",
            _delete("_FREE_MAX_TOKENS_FALLBACK", lambda m: m.get_optimal_params("zzz")),
            "<",
        ),
    ],
    A: [
        ("truth test of cfg", lambda m: m.apply_optimal_params(BadTruth()), None),
        ("cfg.get", lambda m: m.apply_optimal_params(RaisingGet()), "<"),
        ("the lookup call", lambda m: m.apply_optimal_params({"model": BadStr()}), "<="),
        ("cfg.update", lambda m: m.apply_optimal_params(NoUpdate()), "<"),
        (
            "params['top_p']",
            _rebind(
                lambda m: m.apply_optimal_params({"model": "m"}),
                get_optimal_params=lambda model_id: {},
            ),
            "<",
        ),
        ("cfg['_free_top_p'] = ...", lambda m: m.apply_optimal_params(NoSetItem(model="m")), "<="),
        ("the logger", _delete("log", lambda m: m.apply_optimal_params({"model": "m"})), "<"),
        (
            "log.info",
            _rebind(lambda m: m.apply_optimal_params({"model": "m"}), log=obj(info=raiser("info"))),
            "<=",
        ),
    ],
    C: [
        ("the rows", _delete("FREE_MODELS", lambda m: m.get_free_model_choices()), None),
        (
            "unpacking a row",
            _rebind(lambda m: m.get_free_model_choices(), FREE_MODELS=[("a", "b")]),
            "<",
        ),
        (
            "the parameter lookup",
            _rebind(lambda m: m.get_free_model_choices(), get_optimal_params=raiser("lookup")),
            "<",
        ),
        (
            "the temperature fallback",
            _rebind(lambda m: m.get_free_model_choices(), _FREE_PARAMS_FALLBACK={"top_p": 0.5}),
            "<",
        ),
        (
            "the top_p fallback",
            _rebind(
                lambda m: m.get_free_model_choices(), _FREE_PARAMS_FALLBACK={"temperature": 0.5}
            ),
            "<=",
        ),
    ],
    R: [
        ("int() of model_index", lambda m: m.resolve_free_model(Raising()), None),
        (
            "the lower bound",
            _rebind(
                lambda m: m.resolve_free_model(900001),
                FREE_MODEL_BASE=obj(__gt__=raiser("compare")),
            ),
            "<",
        ),
        (
            "the entries",
            _rebind(
                lambda m: m.resolve_free_model(900001), get_free_model_choices=raiser("choices")
            ),
            "<",
        ),
        (
            "len(choices)",
            _rebind(lambda m: m.resolve_free_model(900001), get_free_model_choices=_choices()),
            "<",
        ),
        (
            "choices[offset]",
            _rebind(
                lambda m: m.resolve_free_model(900001),
                get_free_model_choices=_choices(__len__=lambda self: 5, __getitem__=raiser("item")),
            ),
            "<",
        ),
        ("truth test of all_config", lambda m: m.resolve_free_model(900000, BadTruth()), "<"),
        ("all_config.get", lambda m: m.resolve_free_model(900000, RaisingGet()), "<"),
        ("the logger", _delete("log", lambda m: m.resolve_free_model(900000)), "<"),
        (
            "cfg['model']",
            _rebind(
                lambda m: m.resolve_free_model(900000),
                get_free_model_choices=lambda: [{"name": "x"}],
            ),
            "<=",
        ),
    ],
    B: [
        ("truth test of api_base", lambda m: m.build_endpoint(BadTruth(), None), None),
        ("api_base.rstrip", lambda m: m.build_endpoint(Raising(), None), "<"),
        ("the suffix test", lambda m: m.build_endpoint(Base("x"), None), "<="),
        ("truth test of headers", lambda m: m.build_endpoint("x", BadTruth()), "<"),
        ("dict(headers)", lambda m: m.build_endpoint("x", 5), "<="),
        (
            "the attribution headers",
            _delete("FREE_ATTRIBUTION_HEADERS", lambda m: m.build_endpoint("x", None)),
            "<",
        ),
        (
            "their merge",
            _rebind(lambda m: m.build_endpoint("x", None), FREE_ATTRIBUTION_HEADERS=5),
            "<=",
        ),
        (
            "removing Authorization",
            lambda m: m.build_endpoint("x", {CollidesWith("Authorization"): 1}),
            "<",
        ),
    ],
}

# resolve_free_model up to its entry, then to its end.
SEQUENCES = [
    pytest.param(G, ORDERS[G], id=G),
    pytest.param(A, ORDERS[A], id=A),
    pytest.param(C, ORDERS[C], id=C),
    pytest.param(R, ORDERS[R][:5], id=R + "-to-the-entry"),
    pytest.param(R, ORDERS[R], id=R),
    pytest.param(B, ORDERS[B], id=B),
]


@pytest.mark.parametrize("function, steps", SEQUENCES)
def test_entries_lie_in_the_body_in_statement_order(fm, function, steps):
    body_file, first, last = body(fm, function)
    saved = dict(vars(fm))
    previous = None
    for label, failure, relation in steps:
        try:
            _, filename, lineno, _ = entry_of(fm, function, failure)
        finally:
            vars(fm).clear()
            vars(fm).update(saved)
        assert filename == body_file and first < lineno <= last, (label, lineno, first, last)
        if previous is not None:
            before_label, before = previous
            if relation == "<":
                assert before < lineno, (
                    before_label,
                    before,
                    label,
                    lineno,
                    source_line(filename, lineno),
                )
            else:
                assert before <= lineno, (before_label, before, label, lineno)
        previous = (label, lineno)
