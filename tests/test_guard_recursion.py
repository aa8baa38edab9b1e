"""Guard of a shortcut: the recursion check of the module's own calls.

The shortcut: a function of this module runs its body with the recursion
check it makes itself (the interpreter's recursion count and, deep in a
recursion, the room left on the thread's C stack) rather than through a
Python frame, also when one function enters another directly.  It would
show as a crash or as an answer instead of RecursionError when a call
recurses without end (through a caller's object, a rebound table or global,
in a thread, under a raised recursion limit), or as a function left unusable
or a state left half-changed after the RecursionError.
"""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

BASE = "https://opencode.ai/zen/v1"
FILLED = {
    "model": "hy3-free",
    "temperature": 0.7,
    "top_p": 0.95,
    "max_tokens": 16384,
    "_free_top_p": 0.95,
}


def test_runaway_recursion_in_get_optimal_params(impl):
    class Table(dict):
        def __contains__(self, key):
            return impl.get_optimal_params(key) is None

    impl.FREE_MODEL_OPTIMAL_PARAMS = Table()
    with pytest.raises(RecursionError):
        impl.get_optimal_params("x")
    assert impl.get_optimal_params.__name__ == "get_optimal_params"


def test_runaway_recursion_in_apply_optimal_params(impl, records):
    class Config(dict):
        def get(self, *args):
            return impl.apply_optimal_params(self)

    cfg = Config(model="hy3-free")
    with pytest.raises(RecursionError):
        impl.apply_optimal_params(cfg)
    assert dict(cfg) == {"model": "hy3-free"}
    assert records() == []
    assert impl.apply_optimal_params({"model": "hy3-free"}) == FILLED


def test_runaway_recursion_in_get_free_model_choices(impl):
    impl.get_optimal_params = lambda model_id: impl.get_free_model_choices()
    with pytest.raises(RecursionError):
        impl.get_free_model_choices()


def test_runaway_recursion_in_resolve_free_model(impl, records):
    impl.get_free_model_choices = lambda: [impl.resolve_free_model(900000)]
    with pytest.raises(RecursionError):
        impl.resolve_free_model(900000)
    assert records() == []


def test_runaway_recursion_in_build_endpoint(impl):
    class Headers(dict):
        def __bool__(self):
            return bool(impl.build_endpoint(None, self))

    with pytest.raises(RecursionError):
        impl.build_endpoint(None, Headers(A=1))
    assert impl.build_endpoint(None, None)[0] == BASE + "/chat/completions"


def test_runaway_recursion_through_globals(impl):
    impl.get_optimal_params = lambda model_id: impl.apply_optimal_params({"model": model_id})
    with pytest.raises(RecursionError):
        impl.apply_optimal_params({"model": "hy3-free"})


RECURSION = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, {tests!r})
    if sys.argv[1] == "routes.free_models":
        import routes.free_models as fm
    else:
        from _twin_loader import load_twin
        fm = load_twin()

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


@pytest.mark.parametrize("limit", [30000, 50000])
def test_unbounded_recursion_through_a_config_raises_recursion_error(impl, limit):
    """With a raised recursion limit, in the main thread and in a thread
    (whose C stack is smaller): RecursionError, never a crash."""
    tests = str(Path(__file__).resolve().parent)
    proc = subprocess.run(
        [sys.executable, "-c", RECURSION.format(tests=tests), impl.__name__, str(limit)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["RecursionError", "RecursionError"]
