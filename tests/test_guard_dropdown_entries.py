"""Guard of a shortcut: the dropdown entries kept ready-made.

The shortcut: `get_free_model_choices` (and `resolve_free_model` through it)
keeps the entries it made while everything they are made from is unchanged
(the module namespace, the catalogue list and its rows, the parameter tables
and their rows), and copies them instead of building them again.  It would
show if a change in place of any of those (the namespace untouched) were not
seen by the next call, if a stale set of entries kept a replaced row alive
past the next call, or if the release of stale entries, which can run a row's
finalizer (and so rebind globals, call the module again or switch threads),
left the call working from what was read before.
"""

import functools
import threading
import time
import weakref

import pytest
from _compare import on_both, same
from _twin_loader import load_twin

twin = load_twin()

ENTRY_LIST_ROW = [["Hy3", "hy3-free", 1]]  # a row of a shape no cache holds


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
def test_in_place_change_between_calls(change, prepare, function):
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

    outcome, _ = on_both(scenario)
    first, second, third, rebuilt = outcome.result
    same(second, rebuilt)
    same(third, rebuilt)
    assert (second != first) == (shows_lacking if prepare else shows_full)


# -- code run while stale entries are released ---------------------------------


def finalizing_int(callback):
    """An int whose finalizer calls callback()."""

    class Finalizing(int):
        def __del__(self):
            callback()

    return Finalizing


def test_finalizer_of_a_replaced_row_rebuilds_the_catalogue_and_calls_again():
    def scenario(mod):
        orig = mod.FREE_MODELS
        inner = []

        def replace():
            mod.FREE_MODELS = [list(row) for row in ENTRY_LIST_ROW]
            inner.append(mod.get_free_model_choices())

        mod.FREE_MODELS = [("Hy3", "hy3-free", finalizing_int(replace)(192000))]
        mod.get_free_model_choices()
        mod.FREE_MODELS = orig
        outer = mod.get_free_model_choices()
        return inner, outer, mod.get_free_model_choices()

    outcome, _ = on_both(lambda impl: functools.partial(scenario, impl))
    inner, outer, after = outcome.result
    assert [e["max_context"] for e in outer] == [1]
    assert after == outer


def test_weakref_callback_during_resolution_changes_the_catalogue():
    def scenario(mod):
        class Context:
            """A context size that can be weakly referenced."""

        mod.FREE_MODELS = [("Hy3", "hy3-free", Context()), ("Two", "nemotron-x", 5)]
        mod.resolve_free_model(900001)
        seen = []

        def on_collect():
            mod.FREE_MODELS = [("Swapped", "laguna-new", 7)]
            seen.append(mod.resolve_free_model(900000))

        weakref.finalize(mod.FREE_MODELS[0][2], on_collect)
        mod.FREE_MODELS = [("Hy3", "hy3-free", 192000)]
        result = mod.resolve_free_model(900000, {"system_prompt": "p"})
        return seen, result

    outcome, _ = on_both(lambda impl: functools.partial(scenario, impl))
    seen, result = outcome.result
    assert result["name"] == "Swapped" and result["max_context"] == 7
    assert result["system_prompt"] == "p"


@pytest.mark.parametrize(
    "name, value, field",
    [
        ("FREE_API_BASE", "https://other.test/v1", "api_base"),
        ("FREE_PROVIDER_TYPE", "other-provider", "provider"),
        ("FREE_KEYLESS_PLACEHOLDER", "other-key", "api_key"),
    ],
)
@pytest.mark.parametrize("call", ["choices", "resolve"])
def test_global_rebound_by_a_finalizer_is_seen_by_the_same_call(name, value, field, call):
    def scenario(mod):
        def rebind():
            setattr(mod, name, value)

        rows = list(mod.FREE_MODELS)
        mod.FREE_MODELS = rows + [("Extra", "hy3-free", finalizing_int(rebind)(1))]
        mod.get_free_model_choices()
        mod.FREE_MODELS = rows
        if call == "choices":
            return [entry[field] for entry in mod.get_free_model_choices()]
        return mod.resolve_free_model(900002)[field]

    outcome, _ = on_both(lambda impl: functools.partial(scenario, impl))
    assert value in str(outcome.result)


def test_base_rebound_while_stale_entries_are_released_is_seen_by_the_same_call():
    # The catalogue changes in place (the namespace does not), so the call
    # starts with the base it had; releasing the stale entries runs a row's
    # finalizer, which moves the base before the call reads it again.
    def scenario(mod):
        def rebind():
            mod.FREE_MODEL_BASE = 900001

        rows = list(mod.FREE_MODELS)
        mod.FREE_MODELS = rows + [("Extra", "hy3-free", finalizing_int(rebind)(1))]
        mod.resolve_free_model(900000)  # the base as the module last read it
        mod.FREE_MODELS[:] = rows
        return [mod.resolve_free_model(index) for index in (900000, 900001, 900002)]

    outcome, _ = on_both(lambda impl: functools.partial(scenario, impl))
    assert outcome.result[0] is None


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.get_free_model_choices(),
        lambda m: m.resolve_free_model(900000),
        lambda m: m.resolve_free_model(5),
        lambda m: m.resolve_free_model("abc"),
    ],
    ids=["choices", "resolve", "resolve-below-base", "resolve-no-int"],
)
@pytest.mark.parametrize("in_place", [False, True], ids=["rebound", "in-place"])
def test_replaced_catalogue_object_is_released_by_the_next_call(fm, call, in_place):
    class Context:
        """A context size that can be weakly referenced."""

    rows = list(fm.FREE_MODELS)
    fm.FREE_MODELS = rows + [("Extra", "hy3-free", Context())]
    fm.resolve_free_model(900000)  # entries made, holding the row
    released = []
    weakref.finalize(fm.FREE_MODELS[-1][2], released.append, True)
    if in_place:
        fm.FREE_MODELS[:] = rows  # the namespace itself unchanged
    else:
        fm.FREE_MODELS = rows
    call(fm)
    assert released == [True]


def test_thread_switch_while_a_replaced_catalogue_is_released(fm):
    """While a call releases entries made for a replaced catalogue, a row's
    finalizer lets other threads run, and one of them switches to a
    catalogue whose ids are in capitals (which no ready-made entries can
    stand for) and calls the module."""
    normal = list(fm.FREE_MODELS)
    capitals = [(name, model_id.upper(), ctx) for name, model_id, ctx in normal]

    class Yielding(int):
        def __del__(self):
            time.sleep(0.0001)

    deadline = time.monotonic() + 2.0
    errors = []

    def caller():
        try:
            while time.monotonic() < deadline:
                for entry in fm.get_free_model_choices():
                    assert len(entry) == 13
                result = fm.resolve_free_model(900001)
                assert result is None or result["name"] == normal[1][0]
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=caller) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        while time.monotonic() < deadline:
            fm.FREE_MODELS = [(n, i, Yielding(c)) for n, i, c in normal]
            fm.get_free_model_choices()
            fm.FREE_MODELS = list(normal)
            time.sleep(0.0002)
            fm.FREE_MODELS = capitals
            fm.get_free_model_choices()
    finally:
        for thread in threads:
            thread.join()
    assert not errors, errors[:3]


def allocations(call):
    """The number of allocations a call makes: the least n such that it
    succeeds when every allocation from the n-th on fails."""
    import _testcapi

    for n in range(1000):
        _testcapi.set_nomemory(n, 0)
        try:
            call()
        except MemoryError:
            continue
        finally:
            _testcapi.remove_mem_hooks()
        return n
    raise AssertionError("never succeeded")


def test_entries_are_cached_again_after_a_build_that_ran_out_of_memory(fm):
    _testcapi = pytest.importorskip("_testcapi")
    fm.get_free_model_choices()
    cached = allocations(fm.get_free_model_choices)
    for k in range(40):
        fm.FREE_MODELS = list(fm.FREE_MODELS)  # the entries must be made anew
        _testcapi.set_nomemory(k, k + 1)
        try:
            fm.get_free_model_choices()
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        assert fm.get_free_model_choices() == twin.get_free_model_choices()
        assert allocations(fm.get_free_model_choices) == cached, k
