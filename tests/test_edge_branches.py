"""Rare roads through the module that a Python caller can take: function
attributes, module functions rebound to one another, function objects freed
while weakly referenced, strings and mappings that misbehave late, namespace
keys that raise on comparison, in-place changes of the catalogue between
calls (which decide whether the ready-made dropdown entries still stand), and
an import whose ``builtins`` cannot be imported.  Where the twin defines the
outcome, each case runs on both and the outcomes must agree."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from _compare import Outcome, same, same_outcome
from _twin_loader import load_twin, restored

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def twin():
    module = load_twin()
    with restored(module):
        yield module


def on_both(fm, twin, scenario, compare_message=True):
    """Runs `scenario(impl)` (which sets up and returns a call) on the module
    and on the twin; their results or errors and log records must agree."""
    outcomes = [Outcome(scenario(impl)) for impl in (fm, twin)]
    same_outcome(*outcomes, compare_message=compare_message)
    return outcomes[0]


# -- function attributes -----------------------------------------------------


@pytest.fixture
def annotations_restored(fm):
    saved = {
        name: getattr(fm, name).__annotations__ for name in ("get_optimal_params", "build_endpoint")
    }
    yield
    for name, value in saved.items():
        getattr(fm, name).__annotations__ = value


@pytest.mark.parametrize("value", [{"model_id": str}, {}, None, "delete"])
def test_annotations_can_be_set_and_cleared_like_a_python_function(
    fm, twin, value, annotations_restored
):
    def scenario(impl):
        func = impl.get_optimal_params
        before = func.__annotations__
        if value == "delete":
            del func.__annotations__
        else:
            func.__annotations__ = value
        after = func.__annotations__
        return lambda: (
            type(after).__name__,
            after,
            after is value,
            after is before,
            func.__annotations__ is after,
        )

    outcome = on_both(fm, twin, scenario)
    if isinstance(value, dict):
        assert outcome.result[2]  # the very dict set
    else:
        assert outcome.result[1] == {} and not outcome.result[3]  # a new empty dict


@pytest.mark.parametrize("value", [[("model_id", str)], "x", 0, ("a", "b")])
def test_annotations_refuse_what_is_not_a_dict(fm, twin, value, annotations_restored):
    def scenario(impl):
        impl.build_endpoint.__annotations__ = {"kept": 1}

        def attempt():
            try:
                impl.build_endpoint.__annotations__ = value
            finally:
                assert impl.build_endpoint.__annotations__ == {"kept": 1}

        return attempt

    outcome = on_both(fm, twin, scenario)
    assert type(outcome.error) is TypeError
    assert str(outcome.error) == "__annotations__ must be set to a dict object"


# -- module functions rebound to one another ---------------------------------


# (rebound name, the function put there, call, compare messages).  A call with
# the wrong number of arguments reaches the other function's binding, whose
# messages are the module's own (worded as a builtin function's).
REBINDINGS = {
    "lookup-is-build_endpoint": (
        "get_optimal_params",
        "build_endpoint",
        ("apply_optimal_params", ({"model": "hy3-free"},)),
        False,
    ),
    "lookup-is-choices": (
        "get_optimal_params",
        "get_free_model_choices",
        ("apply_optimal_params", ({"model": "hy3-free"},)),
        False,
    ),
    "lookup-is-apply": (
        "get_optimal_params",
        "apply_optimal_params",
        ("apply_optimal_params", ({"model": "hy3-free"},)),
        True,
    ),
    "lookup-is-resolve": (
        "get_optimal_params",
        "resolve_free_model",
        ("get_free_model_choices", ()),
        True,
    ),
    "lookup-is-resolve-index": (
        "get_optimal_params",
        "resolve_free_model",
        ("apply_optimal_params", ({"model": 900001},)),
        True,
    ),
    "choices-is-lookup": (
        "get_free_model_choices",
        "get_optimal_params",
        ("resolve_free_model", (900000,)),
        False,
    ),
    "choices-is-build_endpoint": (
        "get_free_model_choices",
        "build_endpoint",
        ("resolve_free_model", (900001, {"system_prompt": "s"})),
        False,
    ),
}


@pytest.mark.parametrize("case", REBINDINGS)
def test_module_function_rebound_to_another(fm, twin, case):
    name, other, (function, args), compare_message = REBINDINGS[case]

    def scenario(impl):
        setattr(impl, name, getattr(impl, other))
        return lambda: getattr(impl, function)(*[dict(a) if type(a) is dict else a for a in args])

    outcome = on_both(fm, twin, scenario, compare_message)
    if not compare_message:
        assert type(outcome.error) is TypeError
        assert str(outcome.error).startswith(other + "() takes ")


# -- a function object freed while weakly referenced --------------------------


def test_function_freed_while_weakly_referenced():
    code = textwrap.dedent("""
        import gc, json, weakref
        import routes.free_models as fm
        calls = []
        func = fm.build_endpoint
        ref = weakref.ref(func, lambda r: calls.append(r() is None))
        func.attribute = "kept in its __dict__"
        del fm.build_endpoint
        del func
        after_del = [ref() is None, calls]
        gc.collect()
        try:
            fm.resolve_free_model(900000)
            other = "works"
        except Exception as exc:
            other = repr(exc)
        print(json.dumps({"freed": after_del, "other": other,
                          "missing": "build_endpoint" in vars(fm)}))
    """)
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=ROOT
    )
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got == {"freed": [True, [True]], "other": "works", "missing": False}


# -- strings and mappings that misbehave late --------------------------------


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
def test_model_id_text_that_misbehaves(fm, twin, case):
    on_both(fm, twin, lambda impl: lambda: impl.get_optimal_params(MODEL_IDS[case]))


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
def test_rstrip_that_gives_no_str(fm, twin, tail):
    outcome = on_both(fm, twin, lambda impl: lambda: impl.build_endpoint(tail, None))
    if isinstance(tail.value, Ends):
        assert outcome.result[0] == "joined:" + (
            "/chat/completions" if tail.value.ends else "/v1/chat/completions"
        )


class RaisesOnRead:
    """A mapping whose get raises from the n-th read on."""

    def __init__(self, n, items):
        self.reads = 0
        self.n = n
        self.items = dict(items)

    def __bool__(self):
        return True

    def get(self, key, default=None):
        self.reads += 1
        if self.reads >= self.n:
            raise KeyError("read %d of %s" % (self.reads, key))
        return self.items.get(key, default)

    def update(self, other):
        self.items.update(other)

    def __setitem__(self, key, value):
        self.items[key] = value


@pytest.mark.parametrize("n", [1, 2])
def test_config_whose_get_raises_on_a_later_read(fm, twin, n, records):
    """The second read of the model (for the log record) comes after the
    parameters were filled in: they stay, and no record is written."""
    configs = []

    def scenario(impl):
        cfg = RaisesOnRead(n, {"model": "hy3-free"})
        configs.append(cfg)
        return lambda: impl.apply_optimal_params(cfg)

    outcome = on_both(fm, twin, scenario)
    assert type(outcome.error) is KeyError
    module_cfg, twin_cfg = configs
    same(module_cfg.items, twin_cfg.items)
    if n == 2:
        assert module_cfg.items["max_tokens"] == 16384
    assert outcome.records == []


def test_parameters_whose_get_raises_on_a_later_read(fm, twin):
    """The lookup's result is read three times per dropdown entry
    (max_tokens, temperature, top_p); the second read fails."""

    def scenario(impl):
        impl.get_optimal_params = lambda model_id: RaisesOnRead(2, {"max_tokens": 1})
        return impl.get_free_model_choices

    outcome = on_both(fm, twin, scenario)
    assert str(outcome.error) == "'read 2 of temperature'"


class FalsyRaises:
    def __bool__(self):
        raise ArithmeticError("no truth")


@pytest.mark.parametrize("where", ["entry", "all_config"])
def test_system_prompt_whose_truth_test_raises(fm, twin, where):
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
    outcome = on_both(fm, twin, scenario)
    if where == "entry":
        assert type(outcome.error) is ArithmeticError
    else:
        assert outcome.result["system_prompt"] is prompt


# -- a namespace key whose __eq__ raises -------------------------------------


class RaisingKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("compared " + str.__str__(self))


@pytest.mark.parametrize(
    "name, call",
    [
        ("FREE_API_BASE", ("build_endpoint", (None, None))),
        ("get_optimal_params", ("apply_optimal_params", ({"model": "x"},))),
        ("FREE_MODELS", ("get_free_model_choices", ())),
        ("FREE_MODEL_BASE", ("resolve_free_model", (900001,))),
        ("log", ("resolve_free_model", (900001,))),
    ],
)
def test_namespace_key_whose_eq_raises(fm, twin, name, call):
    """The name is found under a key of equal hash that raises when compared:
    the lookup fails with that error, and after the key is put back the
    module (its caches included) gives its usual results."""
    function, args = call

    def scenario(impl):
        namespace = vars(impl)
        namespace[RaisingKey(name)] = namespace.pop(name)
        return lambda: getattr(impl, function)(*args)

    outcome = on_both(fm, twin, scenario)
    assert type(outcome.error) is RuntimeError
    assert str(outcome.error) == "compared " + name
    for impl in (fm, twin):
        namespace = vars(impl)
        [key] = [k for k in namespace if type(k) is RaisingKey]
        namespace[name] = namespace.pop(key)  # found by identity: no comparison
    on_both(fm, twin, lambda impl: lambda: getattr(impl, function)(*args))


class RebindingKey(str):
    """Equal to its own text, and rebinding a module global when compared."""

    __hash__ = str.__hash__
    namespace = None

    def __eq__(self, other):
        self.namespace["FREE_ATTRIBUTION_HEADERS"] = {"X-Changed": "during the lookup"}
        return str.__eq__(self, other)


def test_namespace_changed_while_a_name_is_looked_up(fm, twin):
    """A key's comparison rebinds another global in the middle of a lookup:
    the call sees the value it found, and the next call the new binding."""

    def scenario(impl):
        namespace = vars(impl)
        key = RebindingKey("FREE_API_BASE")
        key.namespace = namespace
        namespace[key] = namespace.pop("FREE_API_BASE")
        return lambda: [impl.build_endpoint(None, {"a": "b"}) for _ in range(3)]

    outcome = on_both(fm, twin, scenario)
    assert [headers for _, headers in outcome.result] == [
        {"a": "b", "X-Changed": "during the lookup"}
    ] * 3


@pytest.fixture
def builtins_key():
    import builtins

    namespace = vars(builtins)
    yield namespace
    for key in [k for k in namespace if type(k) is RaisingKey]:
        del namespace[key]


def test_builtins_lookup_that_raises(fm, twin, builtins_key):
    """A global missing from the module is looked up among the builtins; a
    key there that raises on comparison makes the lookup fail with its error."""
    builtins_key[RaisingKey("FREE_API_BASE")] = "https://from-builtins/v1"

    def scenario(impl):
        del impl.FREE_API_BASE
        return lambda: impl.build_endpoint(None, None)

    outcome = on_both(fm, twin, scenario)
    assert type(outcome.error) is RuntimeError
    assert str(outcome.error) == "compared FREE_API_BASE"


class RaisesOnSecondComparison(str):
    __hash__ = str.__hash__
    compared = 0

    def __eq__(self, other):
        type(self).compared += 1
        if type(self).compared == 2:
            raise RuntimeError("second comparison of " + str.__str__(self))
        return str.__eq__(self, other)


@pytest.mark.parametrize(
    "name, call",
    [
        # Read twice per entry, on the general road (rows the ready-made entries
        # cannot stand for).
        ("FREE_PROVIDER_TYPE", ("get_free_model_choices", ())),
        ("_FREE_PARAMS_FALLBACK", ("get_free_model_choices", ())),
        # Read before and after the entries are made, on the general road.
        ("FREE_MODEL_BASE", ("resolve_free_model", (900001,))),
    ],
)
def test_global_whose_second_lookup_fails(fm, twin, name, call):
    function, args = call

    def scenario(impl):
        impl.FREE_MODELS = [list(row) for row in impl.FREE_MODELS]
        key = type("Key", (RaisesOnSecondComparison,), {"compared": 0})(name)
        namespace = vars(impl)
        namespace[key] = namespace.pop(name)
        return lambda: getattr(impl, function)(*args)

    outcome = on_both(fm, twin, scenario)
    assert str(outcome.error) == "second comparison of " + name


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


def test_parameters_whose_get_disappears(fm, twin):
    def scenario(impl):
        impl.get_optimal_params = lambda model_id: GetLookupFails()
        return impl.get_free_model_choices

    outcome = on_both(fm, twin, scenario)
    assert str(outcome.error) == "get is gone"


def test_entry_whose_system_prompt_lookup_raises(fm, twin):
    """The entry's own system_prompt is looked up in it; a key there that
    raises when compared makes the resolution fail."""

    def scenario(impl):
        impl.get_free_model_choices = lambda: [{"model": "m", RaisingKey("system_prompt"): "x"}]
        return lambda: impl.resolve_free_model(900000, {"system_prompt": "global"})

    outcome = on_both(fm, twin, scenario)
    assert str(outcome.error) == "compared system_prompt"


@pytest.mark.parametrize(
    "key", ["Authorizatio ", "-uthorization", "authorizatioN", "Authorization\x00"]
)
def test_header_names_near_authorization_stay(fm, twin, key):
    outcome = on_both(fm, twin, lambda impl: lambda: impl.build_endpoint(None, {key: "v"}))
    assert key in outcome.result[1] or key.lower() == "authorization"


# -- in-place changes of the catalogue between calls --------------------------


def own_tables(impl):
    """Rebinds the tables to copies, so that the test may change them in place."""
    impl.FREE_MODELS = list(impl.FREE_MODELS)
    impl.FREE_MODEL_OPTIMAL_PARAMS = {k: dict(v) for k, v in impl.FREE_MODEL_OPTIMAL_PARAMS.items()}
    impl._FREE_PARAMS_FALLBACK = dict(impl._FREE_PARAMS_FALLBACK)


def no_temperature(impl):
    del impl.FREE_MODEL_OPTIMAL_PARAMS["laguna-s-2.1-free"]["temperature"]


# name -> (change, whether the entries change with full rows, and with a row
# that lacks its temperature).  A change the entries do not show still has to
# give what a fresh build gives.
CHANGES = {
    "parameter-row-value": (
        lambda impl: impl.FREE_MODEL_OPTIMAL_PARAMS["hy3-free"].update(max_tokens=4096),
        True,
        True,
    ),
    "parameter-row-key-removed": (
        lambda impl: impl.FREE_MODEL_OPTIMAL_PARAMS["nemotron-3-ultra-free"].pop("max_tokens"),
        True,
        True,
    ),
    "parameter-row-key-removed-same-fallback": (
        lambda impl: impl.FREE_MODEL_OPTIMAL_PARAMS["nemotron-3-ultra-free"].pop("top_p"),
        False,
        False,
    ),
    "parameter-table-row-replaced": (
        lambda impl: impl.FREE_MODEL_OPTIMAL_PARAMS.update({"hy3-free": {"temperature": 0.1}}),
        True,
        True,
    ),
    "parameter-table-row-removed": (
        lambda impl: impl.FREE_MODEL_OPTIMAL_PARAMS.pop("nemotron-3-ultra-free"),
        True,
        True,
    ),
    "fallback-value": (
        lambda impl: impl._FREE_PARAMS_FALLBACK.update(temperature=0.3),
        False,
        True,
    ),
    "fallback-key-removed": (
        lambda impl: impl._FREE_PARAMS_FALLBACK.pop("temperature"),
        True,
        True,
    ),
    "list-row-replaced": (
        lambda impl: impl.FREE_MODELS.__setitem__(1, ("Laguna", "laguna-s-2.1-free", 1000)),
        True,
        True,
    ),
    "list-row-replaced-by-equal": (
        lambda impl: impl.FREE_MODELS.__setitem__(0, tuple(list(impl.FREE_MODELS[0]))),
        False,
        False,
    ),
    "list-appended": (lambda impl: impl.FREE_MODELS.append(("Hy", "hy3-free", 5)), True, True),
    "list-shortened": (lambda impl: impl.FREE_MODELS.pop(), True, True),
    "list-reordered": (lambda impl: impl.FREE_MODELS.reverse(), True, True),
    "list-row-not-a-tuple": (
        lambda impl: impl.FREE_MODELS.__setitem__(2, ["Nemotron", "nemotron-3-ultra-free", 7]),
        True,
        True,
    ),
    "list-row-id-not-normal": (
        lambda impl: impl.FREE_MODELS.__setitem__(3, ("Upper", "HY3-FREE", 7)),
        True,
        True,
    ),
}


def fresh_namespace_version(impl):
    """Any change of the module namespace: every cached entry is dropped."""
    namespace = vars(impl)
    namespace["_probe"] = None
    del namespace["_probe"]


@pytest.mark.parametrize(
    "prepare", [None, no_temperature], ids=["full-rows", "row-lacks-temperature"]
)
@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("function", ["get_free_model_choices", "resolve_free_model"])
def test_in_place_change_between_calls(fm, twin, change, prepare, function):
    """A first call builds the entries from the tables; the change is made in
    place (the module namespace is untouched); the next calls see it, as a
    build from scratch does."""
    make_change, shows_full, shows_lacking = CHANGES[change]

    def call(impl):
        try:
            if function == "get_free_model_choices":
                return impl.get_free_model_choices()
            return [impl.resolve_free_model(900000 + i, {"system_prompt": "s"}) for i in range(5)]
        except KeyError as exc:
            return "KeyError: %s" % exc

    def scenario(impl):
        own_tables(impl)
        if prepare:
            prepare(impl)
        first = call(impl)
        make_change(impl)
        second, third = call(impl), call(impl)
        fresh_namespace_version(impl)
        return lambda: (first, second, third, call(impl))

    outcome = on_both(fm, twin, scenario)
    first, second, third, rebuilt = outcome.result
    same(second, rebuilt)
    same(third, rebuilt)
    assert (second != first) == (shows_lacking if prepare else shows_full)


# -- builtins failing to import ----------------------------------------------


def test_import_fails_when_builtins_cannot_be_imported():
    code = textwrap.dedent("""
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
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=ROOT
    )
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got == {
        "failure": ["ImportError", "no builtins today"],
        "left": False,
        "builtins": True,
        "works": "https://opencode.ai/zen/v1/chat/completions",
    }
