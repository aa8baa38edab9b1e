"""Collection injection: a worker process run by test_collection_injection.py.

An allocation can start a garbage collection, and a collection runs the
finalizers of whatever garbage it finds: any code at all, in the middle of a
call.  For one public path (a function with one set of arguments, from the
table of tests/_nomemory.py) and one action from ACTIONS, the worker makes the
n-th memory allocation of the call start a collection (the next allocation of
a tracked object then collects, as a full young generation would; see
tests/_gcinject.c) that finds one unreachable object whose finalizer performs
the action, for n = 1, 2, ... until the call makes no n-th allocation.

Each attempt passes when the call's result or exception (with the log
records it made) is one that the pure-Python twin gives with the same action
done between two of its bytecodes (or before or after the call), and the next
call without injection gives what the twin gives with the action done once.
A crash shows as the process's exit status, with the last attempt on stderr;
under a debug interpreter a path's total reference count must not grow over
two repeated sweeps.

    python tests/_collection_injection.py [--logging] [--actions A,B] PATH [PATH ...]
    python tests/_collection_injection.py --list | --list-actions

prints one JSON line per path and action:
``{"path", "action", "logging", "points", "fired", "outcomes", "problems"}``
where ``points`` is the number of allocations the call made (the values of n
tried), ``fired`` the attempts in which the finalizer ran inside the call, and
``outcomes`` counts the attempts by which twin outcome they matched: the
action "after" the call, "before" it, or "between" two bytecodes.
"""

import copy
import gc
import itertools
import json
import logging
import os
import re
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _gcinject_loader  # noqa: E402
from _nomemory import PATHS as FAILURE_PATHS  # noqa: E402
from _nomemory import (  # noqa: E402
    TABLES,
    Arranged,
    drained,
    equal,
    invalidate,
    normalise,
    references_added,
)
from _twin_loader import load_twin  # noqa: E402

LIMIT = 5000

# The paths of the allocation-failure table, and two more kinds: "/cold",
# where the call finds every cache stale (so it builds them), and
# "/new-logger", where the module's logger is a new instance whose __dict__
# the call is the first to ask for.
PATHS = dict(FAILURE_PATHS)
for _name in (
    "get_optimal_params/exact",
    "get_optimal_params/family",
    "get_optimal_params/none",
    "apply_optimal_params/dict",
    "resolve_free_model/first",
    "build_endpoint/credentials",
):
    PATHS[_name.split("/")[0] + "/cold-" + _name.split("/")[1]] = FAILURE_PATHS[_name]
for _name in ("apply_optimal_params/dict", "resolve_free_model/last-with-prompt"):
    PATHS[_name.split("/")[0] + "/new-logger"] = FAILURE_PATHS[_name]


_NEW_LOGGERS = itertools.count()


def new_logger():
    """A new logger of the current logger's class, below the module's logger
    (whose handler takes its records); nothing has asked for its __dict__."""
    parent = logging.getLogger(LOGGER)
    name = "%s.new%d" % (LOGGER, next(_NEW_LOGGERS))
    logger = type(parent)(name)  # (a __class__ assignment would make its __dict__)
    logger.parent = parent
    parent.manager.loggerDict[name] = logger  # its level cache cleared with the others
    return logger


LOGGER = "orvanta.free_models"
FUNCTIONS = (
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
)


# -- the actions ---------------------------------------------------------------


def _fixed_params(model_id):
    return {"temperature": 0.25, "top_p": 0.5, "max_tokens": 99}


def _fixed_choices():
    return [
        {
            "name": "Fixed",
            "model": "fixed-free",
            "provider": "p",
            "api_type": "p",
            "api_base": "b",
            "api_key": "k",
            "enabled": True,
            "modalities": ["text"],
            "max_context": 1,
            "max_tokens": 2,
            "temperature": 0.3,
            "top_p": 0.4,
            "free": True,
        }
    ]


# Another value for each module-level name the functions read.
REBINDS = {
    "log": lambda: logging.getLogger(LOGGER + ".other"),
    "FREE_MODEL_BASE": lambda: 900002,
    "FREE_PROVIDER_TYPE": lambda: "other-type",
    "FREE_API_BASE": lambda: "http://127.0.0.1:9/v1/",
    "FREE_KEYLESS_PLACEHOLDER": lambda: "other-key",
    "FREE_ATTRIBUTION_HEADERS": lambda: {"X-Title": "Other", "Authorization": "x"},
    "FREE_MODELS": lambda: [("Other", "laguna-s-2.1-free", 1000)],
    "FREE_MODEL_OPTIMAL_PARAMS": lambda: {
        "hy3-free": {"temperature": 0.1, "top_p": 0.2, "max_tokens": 3}
    },
    "_FREE_MODEL_FAMILY_PARAMS": lambda: [("nemo", {"temperature": 0.3}), ("hy", {"top_p": 0.4})],
    "_FREE_PARAMS_FALLBACK": lambda: {"temperature": 0.5, "top_p": 0.6},
    "_FREE_MAX_TOKENS_FALLBACK": lambda: 7,
    "get_optimal_params": lambda: _fixed_params,
    "get_free_model_choices": lambda: _fixed_choices,
}

# The globals each function reads, its own and those of the functions it calls.
READS = {
    "get_optimal_params": (
        "FREE_MODEL_OPTIMAL_PARAMS",
        "_FREE_MODEL_FAMILY_PARAMS",
        "_FREE_PARAMS_FALLBACK",
        "_FREE_MAX_TOKENS_FALLBACK",
    ),
    "build_endpoint": ("FREE_API_BASE", "FREE_ATTRIBUTION_HEADERS"),
}
READS["apply_optimal_params"] = READS["get_optimal_params"] + ("log", "get_optimal_params")
READS["get_free_model_choices"] = READS["get_optimal_params"] + (
    "FREE_MODELS",
    "get_optimal_params",
    "FREE_PROVIDER_TYPE",
    "FREE_API_BASE",
    "FREE_KEYLESS_PLACEHOLDER",
)
READS["resolve_free_model"] = READS["get_free_model_choices"] + (
    "FREE_MODEL_BASE",
    "get_free_model_choices",
    "log",
)


def _in_place(table, change):
    return lambda ns: change(ns[table])


def _set(key, value):
    def change(d):
        d[key] = value

    return change


def _family_params_changed(families):
    families[0][1]["top_p"] = 0.5


def _row_changed(optimal):
    optimal["hy3-free"]["temperature"] = 0.01


# Changes of the tables in place: name -> function of the namespace.
IN_PLACE = {
    "FREE_MODELS.append": _in_place("FREE_MODELS", lambda t: t.append(("New", "new-free", 5))),
    "FREE_MODELS.clear": _in_place("FREE_MODELS", list.clear),
    "FREE_MODELS[0]=": _in_place("FREE_MODELS", _set(0, ("First", "hy3-free", 7))),
    "FREE_MODELS[-1]=": _in_place("FREE_MODELS", _set(-1, ("Last", "nemotron-x", 8))),
    "OPTIMAL[hy3]=": _in_place(
        "FREE_MODEL_OPTIMAL_PARAMS",
        _set("hy3-free", {"temperature": 0.3, "top_p": 0.3, "max_tokens": 3}),
    ),
    "OPTIMAL[hy3][temperature]=": _in_place("FREE_MODEL_OPTIMAL_PARAMS", _row_changed),
    "OPTIMAL.del-hy3": _in_place("FREE_MODEL_OPTIMAL_PARAMS", lambda t: t.pop("hy3-free", None)),
    "OPTIMAL.clear": _in_place("FREE_MODEL_OPTIMAL_PARAMS", dict.clear),
    "OPTIMAL[gpt-x]=": _in_place(
        "FREE_MODEL_OPTIMAL_PARAMS",
        _set("gpt-x", {"temperature": 0.4, "top_p": 0.4, "max_tokens": 4}),
    ),
    "FAMILIES.append-20": _in_place(
        "_FREE_MODEL_FAMILY_PARAMS",
        lambda t: t.extend(("extra%d" % i, {"temperature": 0.1}) for i in range(20)),
    ),
    "FAMILIES.clear": _in_place("_FREE_MODEL_FAMILY_PARAMS", list.clear),
    "FAMILIES[0]=": _in_place(
        "_FREE_MODEL_FAMILY_PARAMS", _set(0, ("nemotron", {"temperature": 0.9}))
    ),
    "FAMILIES.insert-empty": _in_place(
        "_FREE_MODEL_FAMILY_PARAMS", lambda t: t.insert(0, ("", {"top_p": 0.2}))
    ),
    "FAMILIES[0].params[top_p]=": _in_place("_FREE_MODEL_FAMILY_PARAMS", _family_params_changed),
    "FALLBACK[temperature]=": _in_place("_FREE_PARAMS_FALLBACK", _set("temperature", 0.11)),
    "FALLBACK.clear": _in_place("_FREE_PARAMS_FALLBACK", dict.clear),
    "ATTRIBUTION[Authorization]=": _in_place(
        "FREE_ATTRIBUTION_HEADERS", _set("Authorization", "Bearer k")
    ),
    "ATTRIBUTION.clear": _in_place("FREE_ATTRIBUTION_HEADERS", dict.clear),
}

# Which tables each in-place change touches (to pick those a function reads).
IN_PLACE_TABLE = {
    "FREE_MODELS": "FREE_MODELS",
    "OPTIMAL": "FREE_MODEL_OPTIMAL_PARAMS",
    "FAMILIES": "_FREE_MODEL_FAMILY_PARAMS",
    "FALLBACK": "_FREE_PARAMS_FALLBACK",
    "ATTRIBUTION": "FREE_ATTRIBUTION_HEADERS",
}


def _recording_info(self, msg, *args, **kwargs):
    RECORDS.append(("replaced info", msg, repr(args)))


def _logger_class_info(ns):
    type(logging.getLogger(LOGGER)).info = _recording_info


def _silent_info(self, msg, *args, **kwargs):
    return None


def _logger_info_code(ns):
    type(logging.getLogger(LOGGER)).info.__code__ = _silent_info.__code__


def _logger_level_flip(ns):
    logger = logging.getLogger(LOGGER)
    logger.setLevel(logging.WARNING if logger.level == logging.INFO else logging.INFO)


def _logger_disabled(ns):
    logging.getLogger(LOGGER).disabled = True


LOGGER_ACTIONS = {
    "log-class.info=": _logger_class_info,
    "log-class.info.__code__=": _logger_info_code,
    "log.level-flip": _logger_level_flip,
    "log.disabled": _logger_disabled,
}

CALLS = {
    "get_optimal_params": ("hy3-free",),
    "apply_optimal_params": ({"model": "nemotron-x"},),
    "get_free_model_choices": (),
    "resolve_free_model": (900001, {"system_prompt": "s"}),
    "build_endpoint": (None, {"Authorization": "k"}),
}


def _reentrant(function):
    def call(ns):
        ns[function](*copy.deepcopy(CALLS[function]))

    return call


def _quietly(action):
    """The action, which does nothing where it does not apply (a table of
    another type, a name deleted): a finalizer's error would go unraised."""

    def run(ns):
        try:
            action(ns)
        except Exception:  # noqa: BLE001 - the same on both implementations
            pass

    return run


def build_actions():
    """name -> (function of the namespace, the globals it touches or None)."""
    actions = _build_actions()
    return {name: (_quietly(action), touches) for name, (action, touches) in actions.items()}


def _build_actions():
    actions = {}
    for name, value in REBINDS.items():
        actions["rebind:" + name] = (
            (lambda ns, name=name, value=value: ns.__setitem__(name, value())),
            name,
        )
        actions["delete:" + name] = ((lambda ns, name=name: ns.pop(name, None)), name)
    for name, change in IN_PLACE.items():
        actions["change:" + name] = (change, IN_PLACE_TABLE[name.split(".")[0].split("[")[0]])
    for name, change in LOGGER_ACTIONS.items():
        actions["logger:" + name] = (change, "log")
    for function in FUNCTIONS:
        actions["call:" + function] = (_reentrant(function), None)
    # A change, then a call that finds the caches stale and drops them while
    # the interrupted call may still be using what they held.
    for name in ("FAMILIES[0]=", "OPTIMAL[hy3]=", "FREE_MODELS[0]="):
        change = IN_PLACE[name]
        for function, args in (("get_optimal_params", (None,)), ("get_free_model_choices", ())):
            actions["change+call:%s;%s" % (name, function)] = (
                (
                    lambda ns, change=change, function=function, args=args: (
                        change(ns),
                        ns[function](*args),
                    )
                ),
                IN_PLACE_TABLE[name.split("[")[0]],
            )
    return actions


ACTIONS = build_actions()


def actions_for(function):
    reads = READS[function]
    return [name for name, (_, touches) in ACTIONS.items() if touches is None or touches in reads]


# -- state ---------------------------------------------------------------------

RECORDS = []


class Capture(logging.Handler):
    def emit(self, record):
        # Every new logger of the "/new-logger" paths has a name of its own.
        name = re.sub(r"\.new\d+$", ".new", record.name)
        RECORDS.append((name, record.msg, repr(record.args)))


PRISTINE = {}


def fresh(namespace, logging_on):
    """Every table new (equal to the pristine ones), the functions and the
    logger as at the start; the logger of a class of its own."""
    for name, value in PRISTINE[id(namespace)].items():
        namespace[name] = copy.deepcopy(value) if name in TABLES else value
    logger = logging.getLogger(LOGGER)
    # The new loggers of the "/new-logger" paths, made for one attempt each.
    registered = logger.manager.loggerDict
    for name in [name for name in registered if name.startswith(LOGGER + ".new")]:
        del registered[name]
    stock = logging.Logger.info
    cls = type(
        "TestLogger",
        (logging.Logger,),
        {
            "info": types.FunctionType(
                stock.__code__, stock.__globals__, "info", stock.__defaults__, stock.__closure__
            )
        },
    )
    logger.__class__ = cls
    logger.disabled = False
    logger.setLevel(logging.INFO if logging_on else logging.WARNING)


def outcome(call):
    """(result or exception, records) of call(), comparable across both."""
    RECORDS.clear()
    try:
        got = normalise(("ok", call()))
    except Exception as exc:  # noqa: BLE001 - compared
        got = ("raised", type(exc).__name__, str(exc))
    return got, list(RECORDS)


# -- the twin's possible outcomes ------------------------------------------------


def _ask_for_opcode_events():
    # CPython 3.12.1 turns opcode events on at sys.settrace() only once some
    # frame has asked for them before (f_trace_opcodes): the first traced run
    # would see none.  Ask once, here.
    sys._getframe().f_trace_opcodes = True


_ask_for_opcode_events()


class TwinOracle:
    """What plain Python gives for one path with one action done at some
    moment: after the call, before it, or between two of its bytecodes."""

    def __init__(self, twin, function, factory, action, logging_on, new_logger):
        self.twin, self.function, self.factory = twin, function, factory
        self.action, self.logging_on = action, logging_on
        self.ns = vars(twin)
        self.new_logger = new_logger
        self._between = None
        self.after = self.run(None)
        self.before = self.run(0)
        # The next call after the action done once.
        self.fresh()
        self.action(self.ns)
        self.next = outcome(lambda: getattr(self.twin, self.function)(*self.factory()))

    def fresh(self):
        fresh(self.ns, self.logging_on)
        if self.new_logger:
            self.ns["log"] = new_logger()

    def run(self, at):
        """The outcome with the action before bytecode number `at` (None: never)."""
        self.fresh()
        args = self.factory()
        if at == 0:
            self.action(self.ns)
        if not at:
            return outcome(lambda: getattr(self.twin, self.function)(*args))
        seen = [0]
        done = [False]

        def tracer(frame, event, arg):
            frame.f_trace_opcodes = True
            if event == "opcode" and not done[0]:
                seen[0] += 1
                if seen[0] == at:
                    done[0] = True
                    sys.settrace(None)
                    self.action(self.ns)
                    sys.settrace(tracer)
            return tracer

        def traced():
            sys.settrace(tracer)
            try:
                return getattr(self.twin, self.function)(*args)
            finally:
                sys.settrace(None)

        result = outcome(traced)
        return result if done[0] else None

    def between(self):
        if self._between is None:
            self._between = []
            at = 1
            while at <= LIMIT:
                got = self.run(at)
                if got is None:
                    break
                self._between.append(got)
                at += 1
        return self._between

    def judge(self, got):
        """Which twin outcome `got` matches, or None."""
        if equal(got, self.after):
            return "after"
        if equal(got, self.before):
            return "before"
        if any(equal(got, other) for other in self.between()):
            return "between"
        return None


# -- the sweep -----------------------------------------------------------------

STATE = {"in_call": False, "fired": False}


class Finalizing:
    """Unreachable garbage (a cycle) whose finalizer performs the action
    when it runs inside the call."""

    def __init__(self, action, namespace):
        self.action, self.namespace = action, namespace
        self.cycle = self

    def __del__(self):
        if STATE["in_call"] and not STATE["fired"]:
            STATE["fired"] = True
            self.action(self.namespace)


def attempt(inject, fm, function, factory, action, n, logging_on, kind):
    namespace = vars(fm)
    fresh(namespace, logging_on)
    outcome(lambda: getattr(fm, function)(*factory()))  # caches warm, as in steady use
    if kind.startswith("cold"):
        invalidate(fm)
    elif kind == "new-logger":
        namespace["log"] = new_logger()
    args = factory()
    gc.collect()
    hold = drained()  # each new container of the call a real allocation
    Finalizing(action, namespace)
    STATE["fired"] = False
    STATE["in_call"] = True
    inject.arm(n)
    try:
        got = outcome(lambda: getattr(fm, function)(*args))
    finally:
        STATE["in_call"] = False
        reached = inject.disarm()
    fired = STATE["fired"]
    del hold
    gc.collect()  # the finalizer, if it has not run, runs now and does nothing
    return got, reached, fired


def sweep(inject, fm, twin, name, action_name, logging_on):
    function, factory = PATHS[name]
    action = ACTIONS[action_name][0]
    trace = os.environ.get("COLLECTIONS_TRACE")
    with Arranged(fm, name), Arranged(twin, name):
        PRISTINE[id(vars(fm))] = dict(vars(fm))
        PRISTINE[id(vars(twin))] = dict(vars(twin))
        oracle = TwinOracle(
            twin, function, factory, action, logging_on, name.endswith("/new-logger")
        )
        counts = {"after": 0, "before": 0, "between": 0}
        problems = []
        fired_count = 0
        n = 1
        while n <= LIMIT:
            if trace:
                print(name, action_name, n, file=sys.stderr, flush=True)
            got, reached, fired = attempt(
                inject, fm, function, factory, action, n, logging_on, name.split("/")[-1]
            )
            if not reached:
                break
            if fired:
                fired_count += 1
                matched = oracle.judge(got)
                if matched is None:
                    problems.append([n, "gave %r" % (got,)])
                else:
                    counts[matched] += 1
                    # The next call, on the state the action left.
                    again = outcome(lambda: getattr(fm, function)(*factory()))
                    if not equal(again, oracle.next):
                        problems.append(
                            [n, "next call gave %r, the twin %r" % (again, oracle.next)]
                        )
            n += 1
        else:
            problems.append("no end after %d allocations" % LIMIT)
        fresh(vars(fm), logging_on)
        fresh(vars(twin), logging_on)
    return {
        "path": name,
        "action": action_name,
        "logging": logging_on,
        "points": n - 1,
        "fired": fired_count,
        "outcomes": counts,
        "problems": problems,
    }


def main(argv):
    if argv == ["--list"]:
        print("\n".join(PATHS))
        return
    if argv == ["--list-actions"]:
        print("\n".join(ACTIONS))
        return
    logging_on = "--logging" in argv
    argv = [arg for arg in argv if arg != "--logging"]
    only = None
    if argv[:1] == ["--actions"]:
        only = argv[1].split(",")
        argv = argv[2:]
    names = list(PATHS) if argv == ["all"] else argv
    inject = _gcinject_loader.load()
    import routes.free_models as fm

    twin = load_twin()
    logger = logging.getLogger(LOGGER)
    logger.addHandler(Capture())
    logger.propagate = False
    gc.freeze()  # collections look at what the attempts make, not at the whole heap
    for name in names:
        function = PATHS[name][0]
        for action_name in only or actions_for(function):
            report = sweep(inject, fm, twin, name, action_name, logging_on)
            if hasattr(sys, "gettotalrefcount"):
                overhead = references_added(lambda: None)
                again = lambda name=name, action_name=action_name: sweep(  # noqa: E731
                    inject, fm, twin, name, action_name, logging_on
                )
                deltas = [references_added(again) - overhead for _ in range(2)]
                report["refs"] = min(deltas) if min(deltas) > 0 else 0
            print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
