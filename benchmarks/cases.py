"""What the benchmarks measure: the three implementations, the calls, the loops.

Shared by run.py and its two workers (_callgrind_worker.py, _pyperf_worker.py).

Implementations, side by side:
  module  the installed extension `routes.free_models` (or another build of it,
          given with --module-path DIR, DIR holding routes/free_models*.so)
  twin    the pure-Python twin tests/twin.py, loaded by path
  floor   bench_floor, the plainest C version (benchmarks/floor/floor.c), built
          into build/floor by run.py
"""
from __future__ import annotations

import copy
import importlib
import importlib.util
import logging
import os
import sys
from dataclasses import dataclass, field
from typing import Any, Callable

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_TWIN = os.path.join(ROOT, "tests", "twin.py")
DEFAULT_FLOOR_DIR = os.path.join(ROOT, "build", "floor")
LOGGER_NAME = "orvanta.free_models"
IMPLS = ("twin", "module", "floor")
FUNCTIONS = (
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
)

# -- the calls --------------------------------------------------------------

# The host's global configuration and one resolved llm_config (the entry of
# index 900001 with the inherited system prompt), as a chat request has them.
ALL_CONFIG = {
    "system_prompt": "You are a helpful assistant. Answer concisely.",
    "theme": "dark",
    "language": "en",
}
LLM_CONFIG = {
    "name": "Laguna S 2.1",
    "model": "laguna-s-2.1-free",
    "provider": "opencode-free",
    "api_type": "opencode-free",
    "api_base": "https://opencode.ai/zen/v1",
    "api_key": "aalt-idqylgv-jyghx-vhfrbp",
    "enabled": True,
    "modalities": ["text"],
    "max_context": 256000,
    "max_tokens": 16384,
    "temperature": 0.2,
    "top_p": 0.9,
    "free": True,
    "system_prompt": "You are a helpful assistant. Answer concisely.",
}
HEADERS = {
    "Content-Type": "application/json",
    "Accept": "text/event-stream",
    "Authorization": "Bearer sk-user-key",
}


@dataclass(frozen=True)
class Case:
    function: str
    label: str
    make_args: Callable[[], tuple]  # fresh arguments for one implementation
    error: bool = False             # the call raises (the loop catches it)
    typical: bool = False           # counts for the targets
    log_info: bool = False          # INFO records on a discarding handler
    key: str = field(default="")

    @property
    def arity(self) -> int:
        return len(self.make_args())


def _case(function, key, label, make_args, **kw):
    return Case(function, label, make_args, key=f"{function}/{key}", **kw)


CASES = [
    _case("get_optimal_params", "exact", "exact id 'hy3-free'",
          lambda: ("hy3-free",), typical=True),
    _case("get_optimal_params", "family", "family id in capitals 'LAGUNA-M-3-FREE'",
          lambda: ("LAGUNA-M-3-FREE",), typical=True),
    _case("get_optimal_params", "err-noarg", "error: no argument (TypeError)",
          lambda: (), error=True),
    _case("apply_optimal_params", "config", "14-key llm_config of 900001",
          lambda: (copy.deepcopy(LLM_CONFIG),), typical=True),
    _case("apply_optimal_params", "config-info", "same, INFO records on a NullHandler",
          lambda: (copy.deepcopy(LLM_CONFIG),), log_info=True),
    _case("apply_optimal_params", "err-list", "error: a list as cfg (AttributeError)",
          lambda: (["laguna-s-2.1-free"],), error=True),
    _case("get_free_model_choices", "noargs", "no arguments",
          lambda: (), typical=True),
    _case("get_free_model_choices", "err-arg", "error: one argument (TypeError)",
          lambda: (1,), error=True),
    _case("resolve_free_model", "900001", "900001, all_config with system_prompt",
          lambda: (900001, dict(ALL_CONFIG)), typical=True),
    _case("resolve_free_model", "900001-info", "same, INFO records on a NullHandler",
          lambda: (900001, dict(ALL_CONFIG)), log_info=True),
    _case("resolve_free_model", "user-index", "index 5 (not free) -> None",
          lambda: (5, dict(ALL_CONFIG))),
    _case("resolve_free_model", "err-abc", "error: index 'abc' -> None (ValueError caught)",
          lambda: ("abc", dict(ALL_CONFIG))),
    _case("build_endpoint", "slash-auth", "base URL with '/', headers with Authorization",
          lambda: ("https://opencode.ai/zen/v1/", dict(HEADERS)), typical=True),
    _case("build_endpoint", "err-int", "error: api_base 42 (AttributeError)",
          lambda: (42, dict(HEADERS)), error=True),
]
CASES_BY_KEY = {c.key: c for c in CASES}


def select_cases(only: list[str] | None) -> list[Case]:
    if not only:
        return list(CASES)
    chosen = [c for c in CASES if any(c.key == o or c.function == o for o in only)]
    if not chosen:
        raise SystemExit(f"no case matches {only}; cases: {[c.key for c in CASES]}")
    return chosen


# -- the implementations ------------------------------------------------------

def load_module(module_path: str | None):
    if module_path:
        sys.path.insert(0, os.path.abspath(module_path))
    return importlib.import_module("routes.free_models")


def load_twin(path: str):
    if not os.path.exists(path):
        raise SystemExit(f"twin not found: {path} (give another with --twin PATH)")
    spec = importlib.util.spec_from_file_location("free_models_twin", path)
    twin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(twin)
    return twin


def load_floor(floor_dir: str):
    sys.path.insert(0, os.path.abspath(floor_dir))
    import bench_floor
    import bench_probe
    return bench_floor, bench_probe


def load_all(module_path=None, twin_path=DEFAULT_TWIN, floor_dir=DEFAULT_FLOOR_DIR):
    """{impl: module object}, and the probe (noop + callgrind requests)."""
    floor, probe = load_floor(floor_dir)
    return {"twin": load_twin(twin_path), "module": load_module(module_path),
            "floor": floor}, probe


# -- logging as a host has it -------------------------------------------------

def _loggers(impls) -> list[logging.Logger]:
    found = [logging.getLogger(LOGGER_NAME)]
    for mod in impls.values():
        lg = getattr(mod, "log", None)
        if isinstance(lg, logging.Logger) and all(lg is not f for f in found):
            found.append(lg)
    return found


def set_logging(impls, info: bool) -> None:
    """WARNING: the module's logger drops INFO records (the host's usual
    setting).  INFO: records are made and handed to a NullHandler, which
    discards them; no propagation to the root logger."""
    for lg in _loggers(impls):
        for h in list(lg.handlers):
            lg.removeHandler(h)
        if info:
            lg.setLevel(logging.INFO)
            lg.addHandler(logging.NullHandler())
            lg.propagate = False
        else:
            lg.setLevel(logging.WARNING)
            lg.propagate = True


# -- the loops ---------------------------------------------------------------

_LOOP = """\
def loop(n, f, args):
    {unpack}
    for _ in repeat(None, n):
{body}
"""


def make_loop(arity: int, error: bool):
    """loop(n, f, args): n calls f(*args) with the arguments in locals; an
    error loop catches the exception (a try block costs nothing in 3.11 when
    nothing is raised, so the empty-call loop has the same shape)."""
    names = [f"a{i}" for i in range(arity)]
    unpack = (", ".join(names) + ("," if arity == 1 else "") + " = args") if names else "pass"
    call = f"f({', '.join(names)})"
    if error:
        body = f"        try:\n            {call}\n        except Exception:\n            pass"
    else:
        body = f"        {call}"
    ns = {"repeat": __import__("itertools").repeat}
    exec(_LOOP.format(unpack=unpack, body=body), ns)
    return ns["loop"]


# -- the same results ----------------------------------------------------------

def _shape(obj) -> Any:
    """A comparable form that keeps dict key order and value types."""
    if isinstance(obj, dict):
        return ("dict", [(_shape(k), _shape(v)) for k, v in obj.items()])
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, [_shape(x) for x in obj])
    return (type(obj).__name__, obj)


def outcome(impl_mod, case: Case):
    args = case.make_args()
    try:
        result = getattr(impl_mod, case.function)(*args)
    except Exception as exc:  # noqa: BLE001 - the error paths are measured too
        return ("raises", type(exc).__name__, str(exc))
    if case.function == "apply_optimal_params" and result is not args[0]:
        return ("not the same cfg object", _shape(result))
    return ("returns", _shape(result))


def check_same(impls, cases) -> list[str]:
    """Differences between the implementations on the benchmark calls (the
    twin's argument-error messages are Python's own and may differ)."""
    problems = []
    set_logging(impls, info=False)
    for case in cases:
        want = outcome(impls["module"], case)
        for name in ("twin", "floor"):
            got = outcome(impls[name], case)
            if got == want:
                continue
            if want[0] == got[0] == "raises" and want[1] == got[1] and name == "twin":
                continue
            problems.append(f"{case.key}: {name} gives {got!r}, module gives {want!r}")
    return problems
