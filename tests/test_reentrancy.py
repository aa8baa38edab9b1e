"""Code that runs in the middle of a call: finalizers of a replaced catalogue,
weakref callbacks, other threads, and recursion back into the module.

The module keeps ready-made dropdown entries while the catalogue is
unchanged.  Releasing entries made for a replaced catalogue can drop the last
reference to its rows and so run their finalizers, which may change the
catalogue again and call the module.  Every such call must give what the
pure-Python twin gives, and none may crash.
"""

import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest
from _twin_loader import load_twin, restored

twin = load_twin()

ENTRY_LIST_ROW = [["Hy3", "hy3-free", 1]]  # a row of a shape no cache holds


def run_both(scenario):
    """scenario(mod) -> result, run on the module and on the twin."""
    import routes.free_models as fm

    results = []
    for mod in (fm, twin):
        with restored(mod):
            results.append(scenario(mod))
            gc.collect()
    return results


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

    module_result, twin_result = run_both(scenario)
    assert module_result == twin_result
    inner, outer, after = module_result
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

    module_result, twin_result = run_both(scenario)
    assert module_result == twin_result
    seen, result = module_result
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

    module_result, twin_result = run_both(scenario)
    assert module_result == twin_result
    assert value in str(module_result)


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

    module_result, twin_result = run_both(scenario)
    assert module_result == twin_result
    assert module_result[0] is None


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

    with restored(fm):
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


def test_finalizer_of_a_removed_credential_removes_another():
    # The first credential's value dies with its entry, and its finalizer
    # removes the second credential from the new dict, whose key then has no
    # other owner: the removal of that key must not touch it freed.
    def scenario(mod):
        class Grabby:
            def __del__(self):
                for o in gc.get_objects():
                    if type(o) is dict and o.get("X-Marker") == "m" and "AUTHORIZATION" in o:
                        del o["AUTHORIZATION"]

        def pairs():
            yield "X-Marker", "m"
            yield "".join(["Author", "ization"]), Grabby()
            yield "".join(["AUTHOR", "IZATION"]), "".join(["Bearer ", "x"])

        return mod.build_endpoint("https://relay.test/v1", pairs())

    module_result, twin_result = run_both(scenario)
    assert module_result == twin_result
    assert list(module_result[1]) == ["X-Marker", "HTTP-Referer", "X-Title"]


@pytest.mark.parametrize(
    "attribute", ["__vectorcalloffset__", "__weaklistoffset__", "__dictoffset__"]
)
def test_function_objects_expose_no_addresses(fm, attribute):
    for name in (
        "get_optimal_params",
        "apply_optimal_params",
        "get_free_model_choices",
        "resolve_free_model",
        "build_endpoint",
    ):
        assert not hasattr(getattr(fm, name), attribute)
    assert not hasattr(len, attribute)  # as with builtin functions


RECURSION = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, {tests!r})
    if sys.argv[1] == "twin":
        from _twin_loader import load_twin
        fm = load_twin()
    else:
        import routes.free_models as fm

    class Config(dict):
        def get(self, key, *default):
            return fm.apply_optimal_params(Config(model="x"))

    sys.setrecursionlimit(int(sys.argv[2]))

    def run():
        try:
            fm.apply_optimal_params(Config(model="x"))
        except RecursionError:
            print("RecursionError")

    run()
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
""")


@pytest.mark.parametrize("impl", ["module", "twin"])
@pytest.mark.parametrize("limit", [30000, 50000])
def test_unbounded_recursion_through_a_config_raises_recursion_error(impl, limit):
    tests = str(__import__("pathlib").Path(__file__).resolve().parent)
    proc = subprocess.run(
        [sys.executable, "-c", RECURSION.format(tests=tests), impl, str(limit)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["RecursionError", "RecursionError"]
