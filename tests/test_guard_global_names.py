"""Guard of a shortcut: module-level names read through a cache.

The shortcut: each function reads a module-level name through a cache keyed
by the module namespace's version tag; while the namespace is unchanged, the
cached value is what a lookup finds, and any store into the namespace, from
anywhere, changes the tag.  It would show if a lookup skipped the comparisons
a plain lookup makes (a key of equal hash whose `__eq__` raises or rebinds
another global), if a name read twice in one call were answered the second
time from the first read, if a value were answered after the namespace
changed in the middle of a lookup, or if a name missing from the module were
not looked up among the builtins as Python does.
"""

import pytest
from _compare import on_both
from hostile import RaisingKey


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
def test_namespace_key_whose_eq_raises(name, call):
    """The name is found under a key of equal hash that raises when compared:
    the lookup fails with that error, and after the key is put back the
    module (its caches included) gives its usual results."""
    function, args = call

    def raising_key(impl):
        key = RaisingKey(name)
        vars(impl)[key] = vars(impl).pop(name)
        return key

    def scenario(impl):
        raising_key(impl)
        return lambda: getattr(impl, function)(*args)

    outcome, _ = on_both(scenario)
    assert type(outcome.error) is RuntimeError
    assert str(outcome.error) == "compared " + name

    def put_back(impl):
        key = raising_key(impl)
        with pytest.raises(RuntimeError):
            getattr(impl, function)(*args)
        vars(impl)[name] = vars(impl).pop(key)  # found by identity: no comparison
        return lambda: getattr(impl, function)(*args)

    outcome, _ = on_both(put_back)
    assert outcome.error is None


class RebindingKey(str):
    """Equal to its own text, and rebinding a module global when compared."""

    __hash__ = str.__hash__
    namespace = None

    def __eq__(self, other):
        self.namespace["FREE_ATTRIBUTION_HEADERS"] = {"X-Changed": "during the lookup"}
        return str.__eq__(self, other)


def test_namespace_changed_while_a_name_is_looked_up():
    """A key's comparison rebinds another global in the middle of a lookup:
    the call sees the value it found, and the next call the new binding."""

    def scenario(impl):
        namespace = vars(impl)
        key = RebindingKey("FREE_API_BASE")
        key.namespace = namespace
        namespace[key] = namespace.pop("FREE_API_BASE")
        return lambda: [impl.build_endpoint(None, {"a": "b"}) for _ in range(3)]

    outcome, _ = on_both(scenario)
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


def test_builtins_lookup_that_raises(builtins_key):
    """A global missing from the module is looked up among the builtins; a
    key there that raises on comparison makes the lookup fail with its error."""
    builtins_key[RaisingKey("FREE_API_BASE")] = "https://from-builtins/v1"

    def scenario(impl):
        del impl.FREE_API_BASE
        return lambda: impl.build_endpoint(None, None)

    outcome, _ = on_both(scenario)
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
def test_global_whose_second_lookup_fails(name, call):
    function, args = call

    def scenario(impl):
        impl.FREE_MODELS = [list(row) for row in impl.FREE_MODELS]
        key = type("Key", (RaisesOnSecondComparison,), {"compared": 0})(name)
        namespace = vars(impl)
        namespace[key] = namespace.pop(name)
        return lambda: getattr(impl, function)(*args)

    outcome, _ = on_both(scenario)
    assert str(outcome.error) == "second comparison of " + name
