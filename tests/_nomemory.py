"""Allocation-failure injection: a worker process run by test_nomemory.py.

For one public path (a function of routes.free_models with one set of
arguments, or the import itself) the worker fails the n-th memory allocation
(``_testcapi.set_nomemory(n, n + 1)``) for n = 0, 1, 2, ... and stops at the
first n that lies beyond the path: the call made fewer allocations than that,
which the worker sees when the failure lands on the allocations that it makes
itself right after the call.  Every attempt must end in success with the
reference result or in MemoryError; afterwards the module's tables, and the
results of every path, must be what they were.  Under a debug interpreter the
total reference count must not grow on each of two repeated passes.

    python tests/_nomemory.py PATH [PATH ...]    # or "all"; --list to list them

prints one JSON line per path:
``{"path", "points", "memory_errors", "recovered", "problems", "refs"}``
where ``points`` is the number of allocations the path makes (the values of n
tried), ``recovered`` counts the attempts that succeeded although one of
their allocations failed (the module recovered, e.g. by taking the long road
when its dropdown templates could not be built) and ``problems`` lists any
outcome that is neither.  A crash shows as the process's exit status, with
the last path and n on stderr.
"""

import _testcapi
import copy
import gc
import importlib
import importlib.util
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _compare import same  # noqa: E402

# Allocations the worker makes right after the call, to find out whether the
# failure was still ahead (then the call is done with: it made at most n).
SENTINELS = tuple(range(64))
LIMIT = 20000  # no path comes near this many allocations


def drained():
    """Objects that empty CPython's free lists of dicts (and their key tables),
    lists, small tuples and floats: held through an attempt, they make each
    new container of the call a real allocation that can fail."""
    return (
        [{i: i} for i in range(100)],
        [[i] for i in range(100)],
        [(i,) for i in range(2100)],
        [(i, i) for i in range(2100)],
        [(i, i, i) for i in range(2100)],
        [(i, i, i, i) for i in range(2100)],
        [i + 0.5 for i in range(120)],
    )


class Mapping:
    """A configuration that is not a dict: get, update, item assignment."""

    def __init__(self, **items):
        self.data = dict(items)

    def __bool__(self):
        return bool(self.data)

    def get(self, key, default=None):
        return self.data.get(key, default)

    def update(self, other):
        self.data.update(other)

    def __setitem__(self, key, value):
        self.data[key] = value

    def __eq__(self, other):
        return type(other) is Mapping and self.data == other.data

    def __repr__(self):
        return "Mapping(%r)" % (self.data,)


class Text(str):
    pass


class Headers(dict):
    pass


def build_paths():
    """name -> (function name, factory of a fresh argument tuple)."""
    P = {}

    def add(name, function, factory):
        P[name] = (function, factory)

    for label, arg in [
        ("exact", "hy3-free"),
        ("spaced-upper", "  HY3-Free\t"),
        ("family", "nemotron-9"),
        ("family-laguna", "laguna-x"),
        ("fallback", "gpt-x"),
        ("none", None),
        ("empty", ""),
        ("int", 42),
        ("non-ascii", "Ünïcode-hy"),
        ("str-subclass", Text("Hy3-free")),
    ]:
        add("get_optimal_params/" + label, "get_optimal_params", lambda arg=arg: (arg,))
    add(
        "apply_optimal_params/dict",
        "apply_optimal_params",
        lambda: ({"model": "hy3-free", "temperature": 1.0},),
    )
    add(
        "apply_optimal_params/dict-family",
        "apply_optimal_params",
        lambda: ({"model": "Nemotron-Next"},),
    )
    add("apply_optimal_params/dict-no-model", "apply_optimal_params", lambda: ({"x": 1},))
    add(
        "apply_optimal_params/mapping",
        "apply_optimal_params",
        lambda: (Mapping(model="laguna-s-2.1-free"),),
    )
    add("apply_optimal_params/none", "apply_optimal_params", lambda: (None,))
    add("apply_optimal_params/empty", "apply_optimal_params", lambda: ({},))
    add("get_free_model_choices/warm", "get_free_model_choices", lambda: ())
    add("get_free_model_choices/cold", "get_free_model_choices", lambda: ())
    for label, args in [
        ("first", (900000,)),
        ("last-with-prompt", (900003, {"system_prompt": "be brief"})),
        ("own-prompt-mapping", (900001, Mapping(system_prompt="m"))),
        ("empty-config", (900002, {})),
        ("below", (899999,)),
        ("past-end", (900004,)),
        ("str", ("900001",)),
        ("float", (900002.7,)),
        ("not-a-number", ("abc",)),
        ("huge", (10**30,)),
        ("bool", (True,)),
    ]:
        add(
            "resolve_free_model/" + label,
            "resolve_free_model",
            lambda args=args: copy.deepcopy(args),
        )
    add("resolve_free_model/cold", "resolve_free_model", lambda: (900001, {"system_prompt": "p"}))
    for label, args in [
        ("defaults", (None, None)),
        ("v1-slash", ("https://relay.example/v1/", {"Accept": "x"})),
        ("no-v1", ("http://127.0.0.1:8081", {})),
        (
            "credentials",
            (
                "https://r/zen/v1",
                {"Authorization": "Bearer k", "AUTHORIZATION": "k", "authorization": "k", "X": "y"},
            ),
        ),
        ("str-subclass", (Text("https://r/v1//"), Headers(a="b"))),
        ("pairs", ("https://r", [("Authorization", "k"), ("b", "c")])),
        ("bad-base", (b"https://r/v1", None)),
    ]:
        add("build_endpoint/" + label, "build_endpoint", lambda args=args: copy.deepcopy(args))
    return P


PATHS = build_paths()


def rows_as_lists(ns):
    ns["FREE_MODELS"] = [list(row) for row in ns["FREE_MODELS"]]


def families_with_own_keys(ns):
    ns["_FREE_MODEL_FAMILY_PARAMS"] = [
        (prefix, dict(params, max_tokens=1)) for prefix, params in ns["_FREE_MODEL_FAMILY_PARAMS"]
    ]


def tables_as_mappings(ns):
    ns["FREE_MODEL_OPTIMAL_PARAMS"] = Mapping(**ns["FREE_MODEL_OPTIMAL_PARAMS"])
    ns["FREE_ATTRIBUTION_HEADERS"] = list(ns["FREE_ATTRIBUTION_HEADERS"].items())


def api_base_deleted(ns):
    del ns["FREE_API_BASE"]


# Catalogues that the ready-made dropdown entries cannot stand for, that
# take the general road of a lookup, or that lack a name: name -> (rebinding
# of module globals, the paths run under it).
ARRANGEMENTS = {
    "rows-as-lists": (
        rows_as_lists,
        [("get_free_model_choices", ()), ("resolve_free_model", (900002, {"system_prompt": "s"}))],
    ),
    "families-own-keys": (
        families_with_own_keys,
        [("get_optimal_params", ("nemotron-x",)), ("apply_optimal_params", ({"model": "hy-9"},))],
    ),
    "tables-as-mappings": (tables_as_mappings, [("build_endpoint", ("https://r", {"a": "b"}))]),
    "api-base-deleted": (api_base_deleted, [("build_endpoint", (None, None))]),
}
for arrangement, (_, calls) in ARRANGEMENTS.items():
    for function, args in calls:
        PATHS["%s/%s" % (function, arrangement)] = (function, lambda args=args: copy.deepcopy(args))


class Arranged:
    """The module's globals as path `name` needs them, restored afterwards."""

    def __init__(self, fm, name):
        self.namespace = vars(fm)
        self.setup = ARRANGEMENTS.get(name.split("/")[-1], (None,))[0]

    def __enter__(self):
        self.saved = dict(self.namespace)
        if self.setup:
            self.setup(self.namespace)

    def __exit__(self, *exc):
        self.namespace.clear()
        self.namespace.update(self.saved)


# Paths whose reference growth is CPython's own, not the module's: where the
# call raises an exception other than MemoryError, the total grows by one per
# measured pass, and it does the same when the function under injection is a
# plain Python function that raises KeyError.
CPYTHON_GROWTH = (
    "the call raises %s; a plain Python function raising an exception "
    "under the same injection gains the same reference per pass"
)
REFS_NOT_CHECKED = {
    "build_endpoint/bad-base": CPYTHON_GROWTH % "TypeError (bytes.rstrip of a str)",
    "build_endpoint/api-base-deleted": CPYTHON_GROWTH % "NameError",
}
TABLES = (
    "FREE_MODEL_BASE",
    "FREE_PROVIDER_TYPE",
    "FREE_API_BASE",
    "FREE_KEYLESS_PLACEHOLDER",
    "FREE_ATTRIBUTION_HEADERS",
    "FREE_MODELS",
    "FREE_MODEL_OPTIMAL_PARAMS",
    "_FREE_MODEL_FAMILY_PARAMS",
    "_FREE_PARAMS_FALLBACK",
    "_FREE_MAX_TOKENS_FALLBACK",
)


def outcome(fm, function, factory):
    args = factory()
    try:
        return ("ok", getattr(fm, function)(*args))
    except Exception as exc:  # noqa: BLE001 - compared
        return ("raised", type(exc).__name__, str(exc))


def normalise(result):
    if result[0] == "ok" and type(result[1]) is Mapping:
        return ("ok", result[1].data)
    return result


def invalidate(fm):
    """A new version of the module namespace: cached lookups and templates go."""
    namespace = vars(fm)
    namespace["_nomemory_probe"] = None
    del namespace["_nomemory_probe"]


class Capture(logging.Handler):
    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        self.count += 1


def window_ahead():
    """Whether the failing allocation is still to come (one of the next
    allocations fails); call it with the hooks set."""
    try:
        for _ in SENTINELS:
            bytearray(8)
    except MemoryError:
        return True
    return False


# Set by WindowLogger.info: None when the call did not reach the logger, else
# whether the failure was still ahead when it did.
REACHED_LOGGER = [None]


class WindowLogger(logging.Logger):
    """The module's logger with the logging package's own allocations kept
    out of the injected window.  CPython 3.11 cannot take a failed allocation
    while a LogRecord is made: it gives SystemError "<class
    'logging.LogRecord'> returned a result with an exception set" (an
    assertion failure in a debug build), for plain Python code calling the
    logger as for this module.  The record is made and emitted as usual, with
    the hooks removed."""

    def info(self, msg, *args, **kwargs):
        REACHED_LOGGER[0] = window_ahead()
        _testcapi.remove_mem_hooks()
        return super().info(msg, *args, **kwargs)


def attempt(fm, function, args, n):
    """One call with the (n+1)-th allocation from now failing.  Returns
    (result or None, exception or None, whether the failure lay beyond)."""
    result = error = None
    call = getattr(fm, function)
    hold = drained()  # noqa: F841 - released after the attempt
    REACHED_LOGGER[0] = None
    _testcapi.set_nomemory(n, n + 1)
    try:
        try:
            result = call(*args)
        except BaseException as exc:  # noqa: BLE001 - judged by the caller
            error = exc
        beyond = window_ahead()
    finally:
        _testcapi.remove_mem_hooks()
    return result, error, beyond or bool(REACHED_LOGGER[0])


def judge(result, error, expected):
    """None when the outcome is allowed, else what is wrong with it."""
    if type(error) is MemoryError:
        return None
    got = (
        normalise(("ok", result)) if error is None else ("raised", type(error).__name__, str(error))
    )
    if equal(got, expected):
        return None
    # A path that raises anyway may lose its message when making the message
    # is what failed (CPython's own formatting): the type must still match.
    if got[0] == expected[0] == "raised" and got[1] == expected[1]:
        return None
    return "gave %r, expected %r" % (got, expected)


def run_path(fm, name, references, tables, logging_on):
    function, factory = PATHS[name]
    cold = name.endswith("/cold")
    expected = normalise(references[name])
    trace = os.environ.get("NOMEMORY_TRACE")
    memory_errors = recovered = 0
    problems = []
    n = 0
    while n <= LIMIT:
        args = factory()
        if cold:
            invalidate(fm)
        else:
            outcome(fm, function, factory)  # warm caches, as in steady use
        if trace:
            print(name, n, file=sys.stderr, flush=True)
        result, error, beyond = attempt(fm, function, args, n)
        wrong = judge(result, error, expected)
        if wrong:
            problems.append([n, wrong])
        elif type(error) is MemoryError:
            memory_errors += 1
        elif not beyond:
            recovered += 1
        result = error = None
        # Nothing of the module changed, and the path gives what it gave.
        try:
            same(snapshot(fm), tables, "tables")
        except AssertionError as exc:
            problems.append([n, "tables changed: %s" % exc])
            break
        again = normalise(outcome(fm, function, factory))
        if not equal(again, expected):
            problems.append([n, "next call gave %r" % (again,)])
        if beyond:
            break
        n += 1
    else:
        problems.append("no end after %d allocations" % LIMIT)
    return {
        "path": name,
        "logging": logging_on,
        "points": n,
        "memory_errors": memory_errors,
        "recovered": recovered,
        "problems": problems,
    }


def equal(a, b):
    try:
        same(a, b)
        return True
    except AssertionError:
        return False


def snapshot(fm):
    namespace = vars(fm)
    return {
        "tables": {name: copy.deepcopy(namespace[name]) for name in TABLES if name in namespace},
        "names": sorted(namespace),
        "functions": [
            type(namespace[name]).__name__
            for name in (
                "get_optimal_params",
                "apply_optimal_params",
                "get_free_model_choices",
                "resolve_free_model",
                "build_endpoint",
            )
        ],
        "log": namespace["log"] is logging.getLogger("orvanta.free_models"),
    }


def references_added(fn):
    gc.collect()
    before = sys.gettotalrefcount()
    fn()
    gc.collect()
    return sys.gettotalrefcount() - before


def run_functions(names, logging_on):
    import routes.free_models as fm

    logger = logging.getLogger("orvanta.free_models")
    handler = Capture()
    if logging_on:
        logger.__class__ = WindowLogger
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False
    else:
        logger.setLevel(logging.WARNING)
    references = {}
    for name in PATHS:
        with Arranged(fm, name):
            references[name] = outcome(fm, *PATHS[name])
    # Logging makes its caches and the log records' shared state on first use.
    for name in names:
        with Arranged(fm, name):
            outcome(fm, *PATHS[name])
    reports = []
    for name in names:
        with Arranged(fm, name):
            tables = snapshot(fm)
            report = run_path(fm, name, references, tables, logging_on)
            if hasattr(sys, "gettotalrefcount"):
                # Two more passes, measured: the first made what is made once
                # (traceback entries' code objects, logging's caches).
                overhead = references_added(lambda: None)
                deltas = [
                    references_added(
                        lambda name=name, tables=tables: run_path(
                            fm, name, references, tables, logging_on
                        )
                    )
                    - overhead
                    for _ in range(2)
                ]
                # A leak grows on every pass; one-off noise does not.
                report["refs"] = min(deltas) if min(deltas) > 0 else 0
                if name in REFS_NOT_CHECKED:
                    report["refs_not_checked"] = REFS_NOT_CHECKED[name]
                report["ref_deltas"] = deltas
        reports.append(report)
        print(json.dumps(report), flush=True)
    # Afterwards every path still gives its reference outcome.
    for name in PATHS:
        with Arranged(fm, name):
            got = normalise(outcome(fm, *PATHS[name]))
        if not equal(got, normalise(references[name])):
            print(json.dumps({"path": "after-all", "problems": [[name, repr(got)]]}), flush=True)
    if logging_on and handler.count == 0:
        print(json.dumps({"path": "after-all", "problems": [["logging", "no records"]]}))


def import_child(spec, n, write):
    """In a forked child: the import with the (n+1)-th allocation failing
    (none when n is None), then a full import and every path's outcome."""
    status = 3
    try:
        error = None
        beyond = False
        if n is not None:
            _testcapi.set_nomemory(n, n + 1)
        try:
            try:
                module = importlib.util.module_from_spec(spec)
                sys.modules[spec.name] = module
                spec.loader.exec_module(module)
            except BaseException as exc:  # noqa: BLE001 - reported
                error = exc
            beyond = window_ahead()
        finally:
            _testcapi.remove_mem_hooks()
        if error is not None:
            sys.modules.pop(spec.name, None)
        fm = importlib.import_module(spec.name)
        check = {}
        for name in sorted(PATHS):
            with Arranged(fm, name):
                check[name] = repr(normalise(outcome(fm, *PATHS[name])))
        check["tables"] = repr(snapshot(fm))
        os.write(
            write,
            json.dumps(
                [
                    type(error).__name__ if error else "ok",
                    str(error) if error else "",
                    beyond,
                    check,
                ]
            ).encode(),
        )
        status = 0
    except BaseException:  # noqa: BLE001 - the parent sees the status
        traceback.print_exc()
    os.close(write)
    # The child ends as an interpreter does, finalisation included (so an
    # instrumented build writes its counters), never returning to the
    # parent's loop.
    sys.stdout.flush()
    raise SystemExit(status)


def fork_import(spec, n, debugger=False):
    """The import in a forked child failing at n; with `debugger`, gdb is
    attached to the child before it starts, and its report comes back too.
    The child waits for a byte on a pipe either way, so that both runs make
    the same allocations."""
    read, write = os.pipe()
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.close(go_write)
        os.read(go_read, 1)
        os.close(go_read)
        import_child(spec, n, write)
    os.close(write)
    os.close(go_read)
    if not debugger:
        LAST_CHILD[0] = pid
    gdb = attach_gdb(pid) if debugger else None
    try:
        os.write(go_write, b"g")
    except BrokenPipeError:  # the child was ended: gdb did not attach
        pass
    os.close(go_write)
    chunks = []
    while chunk := os.read(read, 65536):
        chunks.append(chunk)
    os.close(read)
    report = gdb.communicate(timeout=300)[0] if gdb else None
    _, status = os.waitpid(pid, 0)
    got = json.loads(b"".join(chunks)) if chunks else None
    return (status, got, report) if debugger else (status, got)


# CPython 3.13.0's PyDict_SetDefaultRef does not fail when the dict it inserts
# into cannot grow (the allocation of the larger table fails): it returns 0
# ("inserted") with MemoryError set, and counts the entry in ma_used although
# the table does not hold it.  The next growth of that dict copies ma_used
# entries, one past the last stored: SIGSEGV in dictresize, reading past the
# entries, or in build_indices_unicode, hashing a garbage key (which one
# depends on the allocator's layout).  PyType_Ready fills a type's dict with it, so the import
# crashes when the failing allocation is a growth of the dict of the module's
# function type (type_add_methods/members/getset); a 3.13.0 build of _decimal or
# _json crashes the same way.  Fixed in CPython by python/cpython#136338
# (gh-109700, "fix memory error handling in PyDict_SetDefault").  On 3.13.0 a
# child that dies is run again at the same point with gdb attached, and the
# point is excused only when gdb shows that crash.
LAST_CHILD = [0]  # the pid of the last child of an ordinary attempt
SETDEFAULT_GROWTH_BUG = sys.version_info[:3] == (3, 13, 0)
SETDEFAULT_CRASH_FRAMES = ("dictresize", "dict_setdefault_ref_lock_held", "type_ready")


def attach_gdb(pid):
    """gdb attached to `pid` (waits until it is), continuing it and printing
    the backtrace where it stops."""
    gdb = subprocess.Popen(
        [
            shutil.which("gdb") or "gdb",
            "-q",
            "-nx",
            "-batch",
            "-p",
            str(pid),
            "-ex",
            "continue",
            "-ex",
            "bt",
            "-ex",
            "kill",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
        text=True,
        # gdb itself without the sanitizer runtime that the sanitizer run
        # preloads into every process it starts.
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
    )
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline and gdb.poll() is None:
        with open("/proc/%d/status" % pid) as f:
            if any(line.split() == ["TracerPid:", str(gdb.pid)] for line in f):
                return gdb
        time.sleep(0.05)
    # Not attached: the child must not run its attempt unwatched.
    os.kill(pid, signal.SIGKILL)
    if gdb.poll() is None:
        gdb.kill()
    return gdb


def setdefault_growth_crash(spec, n, status):
    """Whether the child that ended with `status` at point n died of CPython
    3.13.0's PyDict_SetDefaultRef crash: its point run again under gdb."""
    import shutil

    if not SETDEFAULT_GROWTH_BUG or status == 0 or shutil.which("gdb") is None:
        return False
    _, _, report = fork_import(spec, n, debugger=True)
    crashed = "SIGSEGV" in report and all(frame in report for frame in SETDEFAULT_CRASH_FRAMES)
    if crashed:
        # AddressSanitizer's report of the first run's crash (its SEGV handler
        # ends the child with status 1) is a report of that same crash.
        for option in os.environ.get("ASAN_OPTIONS", "").split(":"):
            if option.startswith("log_path="):
                path = "%s.%d" % (option[len("log_path=") :], LAST_CHILD[0])
                if os.path.exists(path):
                    os.remove(path)
    return crashed


def run_import():
    """Each n in a forked child that has not imported the module yet."""
    spec = importlib.util.find_spec("routes.free_models")
    assert spec.name not in sys.modules
    status, reference = fork_import(spec, None)
    assert status == 0 and reference[0] == "ok", (status, reference)
    expected = reference[3]
    memory_errors = recovered = 0
    problems = []
    excused = []
    n = 0
    while n <= LIMIT:
        status, got = fork_import(spec, n)
        if status != 0 or got is None:
            if setdefault_growth_crash(spec, n, status):
                excused.append([n, "CPython 3.13.0: PyDict_SetDefaultRef ignores a failed growth"])
            elif (
                SETDEFAULT_GROWTH_BUG
                and shutil.which("gdb") is None
                and os.WIFSIGNALED(status)
                and os.WTERMSIG(status) == signal.SIGSEGV
            ):
                # Where no gdb can tell it (a developer's machine; CI has gdb),
                # a segmentation fault of the import on 3.13.0 is taken for
                # that crash, and said to be unconfirmed.
                excused.append([n, "CPython 3.13.0: a segmentation fault, unconfirmed (no gdb)"])
            else:
                problems.append([n, "child ended with status %d" % status])
            n += 1
            continue
        kind, message, beyond, check = got
        if kind == "MemoryError":
            memory_errors += 1
        elif kind != "ok":
            problems.append([n, "%s: %s" % (kind, message)])
        elif not beyond:
            recovered += 1
        if check != expected:
            diff = sorted(k for k in expected if check.get(k) != expected[k])
            problems.append([n, "later import differs in %s" % diff])
        if beyond:
            break
        n += 1
    print(
        json.dumps(
            {
                "path": "import",
                "logging": None,
                "points": n,
                "memory_errors": memory_errors,
                "recovered": recovered,
                "problems": problems,
                "excused": excused,
            }
        ),
        flush=True,
    )


def main(argv):
    if argv == ["--list"]:
        print("\n".join(["import"] + list(PATHS)))
        return
    names = ["import"] + list(PATHS) if argv == ["all"] else argv
    if "import" in names:
        run_import()
        names = [name for name in names if name != "import"]
    if names:
        run_functions(names, logging_on=os.environ.get("NOMEMORY_LOGGING") == "1")


if __name__ == "__main__":
    main(sys.argv[1:])
