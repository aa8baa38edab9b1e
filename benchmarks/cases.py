"""What the benchmarks measure: the three implementations, the calls, the loops.

Shared by run.py and its two workers (_callgrind_worker.py, _pyperf_worker.py).

Implementations, side by side:
  module  the installed extension `routes.free_models` (or another build of it,
          given with --module-path DIR, DIR holding routes/free_models*.so)
  twin    the pure-Python twin tests/twin.py, loaded by path
  floor   bench_floor (benchmarks/floor/floor.c): the same results from tables
          held in C, the limit of a plain C module; built for each CPython
          version into build/floor-<tag> (build/floor-cp312, ...) by run.py
"""

from __future__ import annotations

import copy
import importlib
import importlib.util
import logging
import os
import sys
import traceback
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_TWIN = os.path.join(ROOT, "tests", "twin.py")
# The running interpreter's tag: every build and result of the benchmarks is
# per CPython version (the floor and the module are compiled against its headers).
TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
DEFAULT_FLOOR_DIR = os.path.join(ROOT, "build", f"floor-{TAG}")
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


HEADERS_LOWER = {
    "Content-Type": "application/json",
    "Accept": "text/event-stream",
    "authorization": "Bearer sk-user-key",
}
CONFIG_NO_MODEL = {k: v for k, v in LLM_CONFIG.items() if k != "model"}

# What the "met" column asks of a case (module instructions against the floor's):
FLOOR = "floor"  # module <= 1.00x floor
ERROR = "error"  # binding errors, index below the base: <= 1.20x and <= +200


@dataclass(frozen=True)
class Case:
    """One benchmarked call.  The loop holds make_args() in locals a0, a1, ...
    and evaluates `call` (an argument list over them) on every iteration, so
    an argument built in `call` (a new str, a new dict) is a new object on
    every call; the empty-call loop evaluates the same `call` around an empty
    C function, so the construction is measured there and subtracted."""

    function: str
    label: str
    make_args: Callable[[], tuple]  # the loop's locals, fresh per implementation
    call: str = ""  # argument list over a0, a1, ...; default all of them
    error: bool = False  # the call raises (the loop catches it)
    standard: bool = False  # one of the six standard calls (bold)
    target: str | None = None  # FLOOR, ERROR or None (no target)
    log_info: bool = False  # INFO records on a discarding handler
    key: str = field(default="")

    @property
    def arity(self) -> int:
        return len(self.make_args())

    @property
    def call_text(self) -> str:
        return self.call or ", ".join(f"a{i}" for i in range(self.arity))

    @property
    def shape(self) -> str:
        """What the empty-call loop of this case evaluates (for the notes)."""
        return f"noop({self.call_text})" + (" in try" if self.error else "")


def _case(function, key, label, make_args, **kw):
    return Case(function, label, make_args, key=f"{function}/{key}", **kw)


CASES = [
    # get_optimal_params
    _case(
        "get_optimal_params",
        "exact",
        "exact id 'hy3-free' (a constant)",
        lambda: ("hy3-free",),
        standard=True,
        target=FLOOR,
    ),
    _case(
        "get_optimal_params",
        "exact-new",
        "exact id 'hy3-free', a new str each call",
        lambda: ("hy3-", "free"),
        call="a0 + a1",
        target=FLOOR,
    ),
    _case("get_optimal_params", "none", "None", lambda: (None,), target=FLOOR),
    _case(
        "get_optimal_params",
        "unknown-new",
        "unknown id 'gpt-4o-mini', a new str each call",
        lambda: ("gpt-4o-", "mini"),
        call="a0 + a1",
        target=FLOOR,
    ),
    _case(
        "get_optimal_params",
        "family",
        "family id in capitals 'LAGUNA-M-3-FREE'",
        lambda: ("LAGUNA-M-3-FREE",),
        standard=True,
        target=FLOOR,
    ),
    _case(
        "get_optimal_params",
        "err-noarg",
        "binding error: no argument (TypeError)",
        lambda: (),
        error=True,
        target=ERROR,
    ),
    _case(
        "get_optimal_params",
        "err-keyword",
        "binding error: keyword 'model' (TypeError)",
        lambda: ("hy3-free",),
        call="model=a0",
        error=True,
        target=ERROR,
    ),
    # apply_optimal_params
    _case(
        "apply_optimal_params",
        "config",
        "14-key llm_config of 900001",
        lambda: (copy.deepcopy(LLM_CONFIG),),
        standard=True,
        target=FLOOR,
    ),
    _case(
        "apply_optimal_params",
        "model-new",
        "{'model': 'laguna-s-2.1-free'}, a new dict and str each call",
        lambda: ("laguna-s-2.1-", "free"),
        call="{'model': a0 + a1}",
        target=FLOOR,
    ),
    _case(
        "apply_optimal_params",
        "no-model",
        "13-key config without 'model'",
        lambda: (copy.deepcopy(CONFIG_NO_MODEL),),
        target=FLOOR,
    ),
    _case(
        "apply_optimal_params",
        "config-info",
        "14-key llm_config, INFO records on a NullHandler",
        lambda: (copy.deepcopy(LLM_CONFIG),),
        log_info=True,
    ),
    _case(
        "apply_optimal_params",
        "err-list",
        "error: a list as cfg (AttributeError)",
        lambda: (["laguna-s-2.1-free"],),
        error=True,
    ),
    # get_free_model_choices
    _case(
        "get_free_model_choices", "noargs", "no arguments", lambda: (), standard=True, target=FLOOR
    ),
    _case(
        "get_free_model_choices",
        "err-arg",
        "binding error: one argument (TypeError)",
        lambda: (1,),
        error=True,
        target=ERROR,
    ),
    # resolve_free_model
    _case(
        "resolve_free_model",
        "900001",
        "900001, all_config with system_prompt",
        lambda: (900001, dict(ALL_CONFIG)),
        standard=True,
        target=FLOOR,
    ),
    _case(
        "resolve_free_model",
        "900001-info",
        "900001, INFO records on a NullHandler",
        lambda: (900001, dict(ALL_CONFIG)),
        log_info=True,
    ),
    _case(
        "resolve_free_model",
        "below-base",
        "index 5, below the base -> None",
        lambda: (5, dict(ALL_CONFIG)),
        target=ERROR,
    ),
    _case(
        "resolve_free_model",
        "err-abc",
        "index 'abc' -> None (ValueError caught)",
        lambda: ("abc", dict(ALL_CONFIG)),
    ),
    # build_endpoint
    _case(
        "build_endpoint",
        "slash-auth",
        "base URL with '/', headers with 'Authorization'",
        lambda: ("https://opencode.ai/zen/v1/", dict(HEADERS)),
        standard=True,
        target=FLOOR,
    ),
    _case(
        "build_endpoint",
        "headers-none",
        "base URL, headers None",
        lambda: ("https://opencode.ai/zen/v1", None),
        target=FLOOR,
    ),
    _case(
        "build_endpoint",
        "lower-auth",
        "base URL, headers with lower-case 'authorization'",
        lambda: ("https://opencode.ai/zen/v1", dict(HEADERS_LOWER)),
        target=FLOOR,
    ),
    _case(
        "build_endpoint",
        "err-keyword",
        "binding error: unexpected keyword 'url' (TypeError)",
        lambda: ("https://opencode.ai/zen/v1", None, "x"),
        call="a0, a1, url=a2",
        error=True,
        target=ERROR,
    ),
    _case(
        "build_endpoint",
        "err-int",
        "error: api_base 42 (AttributeError)",
        lambda: (42, dict(HEADERS)),
        error=True,
    ),
]
CASES_BY_KEY = {c.key: c for c in CASES}


def select_cases(only: list[str] | None) -> list[Case]:
    """The cases named by key, function name or a shell-style pattern over
    keys ("get_optimal_params/*-new"), or all of them."""
    if not only:
        return list(CASES)
    import fnmatch

    names = [n for o in only for n in o.split(",") if n]
    chosen = [
        c
        for c in CASES
        if any(c.key == o or c.function == o or fnmatch.fnmatchcase(c.key, o) for o in names)
    ]
    if not chosen:
        raise SystemExit(f"no case matches {names}; cases: {[c.key for c in CASES]}")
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
    return {"twin": load_twin(twin_path), "module": load_module(module_path), "floor": floor}, probe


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

def once(f, args):
    {unpack}
    return capture(f, {call})
"""


def _capture(f, *args, **kwargs):
    return f(*args, **kwargs), args


_loop_cache: dict = {}


def make_loop(case: Case, fresh: bool = False):
    """(loop, once) for a case.  loop(n, f, args): n evaluations of
    f(<call>) with the arguments in locals; an error loop catches the
    exception (a try block costs nothing in 3.11 when nothing is raised, so
    the empty-call loop has the same shape).  once(f, args): one call,
    returning (result, the positional arguments it was given).

    fresh: new code objects, not shared with any other caller.  The
    interpreter specialises a call site for the callables it meets, so a loop
    that called the module and then calls the empty C function may run the
    unspecialised path: every measured loop gets its own code."""
    key = (case.arity, case.call_text, case.error)
    if fresh or key not in _loop_cache:
        arity, call, error = key
        names = [f"a{i}" for i in range(arity)]
        unpack = (", ".join(names) + ("," if arity == 1 else "") + " = args") if names else "pass"
        if error:
            body = (
                f"        try:\n            f({call})\n        except Exception:\n            pass"
            )
        else:
            body = f"        f({call})"
        ns = {"repeat": __import__("itertools").repeat, "capture": _capture}
        exec(_LOOP.format(unpack=unpack, body=body, call=call), ns)
        if fresh:
            return ns["loop"], ns["once"]
        _loop_cache[key] = (ns["loop"], ns["once"])
    return _loop_cache[key]


# -- the same results ----------------------------------------------------------


def _shape(obj) -> Any:
    """A comparable form that keeps dict key order and value types."""
    if isinstance(obj, dict):
        return ("dict", [(_shape(k), _shape(v)) for k, v in obj.items()])
    if isinstance(obj, (list, tuple)):
        return (type(obj).__name__, [_shape(x) for x in obj])
    return (type(obj).__name__, obj)


def outcome(impl_mod, case: Case):
    _, once = make_loop(case)
    try:
        result, args = once(getattr(impl_mod, case.function), case.make_args())
    except Exception as exc:  # noqa: BLE001 - the error paths are measured too
        entries = traceback.extract_tb(exc.__traceback__)
        return ("raises", type(exc).__name__, str(exc), entries[-1].name if entries else None)
    if case.function == "apply_optimal_params" and result is not args[0]:
        return ("not the same cfg object", _shape(result))
    return ("returns", _shape(result))


def check_same(impls, cases) -> list[str]:
    """Differences between the implementations on the benchmark calls: the
    result (keys, order, value types), or the exception's type, message and
    last traceback entry (the twin's messages and entries are Python's own:
    only its exception type is compared)."""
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
