"""Reference-leak hunt: a pytest plugin for a debug build of CPython.

Each test first has its ordinary, reported run.  When that run passes (or
fails as expected), the test runs ``warmups + runs`` more times unreported,
the way CPython's own ``regrtest -R`` repeats a test.  After each repetition
the plugin restores a few interpreter-wide registries, clears the standard
library's caches, collects garbage and reads three counters:
``sys.gettotalrefcount()`` (references), ``sys.getallocatedblocks()``
(memory blocks) and the number of open file descriptors.  A test leaks when a
counter grows on every one of the ``runs`` measured repetitions (``[1, 1, 1]``,
``[5, 5, 6]``); one-off noise (``[3, 0, 0]``, ``[8, -8, 1]``) passes.  A
leaking test is reported as failed, with the deltas (its reports are logged
after the repetitions).

Each repetition gets fresh deep copies of the test's parameters as they were
before the reported run (where they can be copied), so that a parameter that
records what happened to it, or an iterator that a run exhausts, starts each
repetition as it started the reported run; exceptions held by parameters
lose the traceback that the previous raise gave them (re-raising an
exception instance prepends to its old traceback, which would otherwise grow
on every run).

Not repeated, and listed in the summary:
- tests that use hypothesis: deselected (generated inputs differ on every
  run, so the counters cannot settle; the sanitizer run covers them);
- tests that start a process (found by an audit hook): their work happens in
  a process whose counters these are not;
- tests with a parameter that is an iterator that cannot be copied (a
  generator);
- tests run against the pure-Python twin (the ``impl`` fixture's "twin"):
  nothing of the extension runs in them;
- tests that pass once but fail when run again in the same process (state
  kept between runs that the plugin cannot reset); noted, not failed;
- the tests named in ``NOT_REPEATED`` below.

Use, with tools/ and the debug build of the module on PYTHONPATH::

    python3.11-dbg -m pytest -p pytest_refleaks [--refleaks-warmups=3]
        [--refleaks-runs=3] [--refleaks-report=FILE]

(Give option values with "=": pytest takes a separate word that looks like a
path for one of the paths that decide its root directory.)
"""

from __future__ import annotations

import collections
import collections.abc
import copy
import fnmatch
import gc
import json
import os
import sys
import time
import types
import warnings

import pytest
from _pytest.runner import runtestprotocol

# Tests not worth repeating, as node-id patterns (fnmatch) with the reason.
# Keep this list short; the kinds of test listed in the docstring above are
# found without it.
NOT_REPEATED: dict[str, str] = {
    "tests/clients/*": "drives HTTP client packages (openai, litellm, httpx, requests), whose objects "
    "and caches these counters would measure, not the extension's",
}

# Audit events of a process being started.
SPAWN_EVENTS = frozenset(
    {
        "subprocess.Popen",
        "os.system",
        "os.posix_spawn",
        "os.spawn",
        "os.exec",
        "os.fork",
        "os.forkpty",
    }
)


def pytest_addoption(parser):
    group = parser.getgroup("refleaks", "reference-leak hunt (debug build of CPython)")
    group.addoption(
        "--refleaks-warmups",
        type=int,
        default=3,
        metavar="N",
        help="unmeasured repetitions of each test (default 3)",
    )
    group.addoption(
        "--refleaks-runs",
        type=int,
        default=3,
        metavar="N",
        help="measured repetitions of each test (default 3)",
    )
    group.addoption(
        "--refleaks-report",
        default=None,
        metavar="FILE",
        help="write every test's deltas to FILE as JSON",
    )


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError(
            "pytest_refleaks needs a debug build of CPython "
            "(sys.gettotalrefcount); run it with python3.11-dbg"
        )
    if config.option.refleaks_runs < 1 or config.option.refleaks_warmups < 0:
        raise pytest.UsageError("--refleaks-runs must be >= 1, --refleaks-warmups >= 0")
    config.pluginmanager.register(RefleakHunt(config), "refleak-hunt")


def uses_hypothesis(item) -> bool:
    """True for a test driven by hypothesis (@given or a state machine)."""
    if item.get_closest_marker("hypothesis") is not None:
        return True
    func = getattr(item, "obj", None)
    if getattr(func, "is_hypothesis_test", False) or hasattr(func, "hypothesis"):
        return True
    # A RuleBasedStateMachine's TestCase runs from hypothesis.stateful.
    return getattr(func, "__module__", "").startswith("hypothesis")


def not_repeated_reason(item) -> str | None:
    callspec = getattr(item, "callspec", None)
    if callspec is not None and callspec.params.get("impl") == "twin":
        return "runs the pure-Python twin, not the extension"
    for pattern, reason in NOT_REPEATED.items():
        if fnmatch.fnmatchcase(item.nodeid, pattern):
            return reason
    return None


def _reachable(roots, depth=4):
    """Objects reachable from `roots` through containers, instance and class
    attributes, and functions' defaults and closures (a bounded walk)."""
    seen = {}
    todo = [(root, 0) for root in roots]
    while todo:
        obj, level = todo.pop()
        if id(obj) in seen or level > depth:
            continue
        seen[id(obj)] = obj
        nxt = level + 1
        if isinstance(obj, (str, bytes, int, float, complex, bool, type(None), types.ModuleType)):
            continue
        if isinstance(obj, dict):
            todo.extend((v, nxt) for pair in obj.items() for v in pair)
        elif isinstance(obj, (list, tuple, set, frozenset)):
            todo.extend((v, nxt) for v in obj)
        elif isinstance(obj, types.FunctionType):
            todo.extend(
                (cell.cell_contents, nxt)
                for cell in obj.__closure__ or ()
                if cell.cell_contents is not None
            )
            todo.extend((v, nxt) for v in obj.__defaults__ or ())
        elif isinstance(obj, type):
            if obj.__module__ not in ("builtins",):
                todo.extend((v, nxt) for v in vars(obj).values())
        else:
            todo.append((type(obj), nxt))
            todo.extend((v, nxt) for v in getattr(obj, "__dict__", {}).values())
    return list(seen.values())


def _copied(value):
    try:
        return copy.deepcopy(value)
    except Exception:
        return value


def _fd_count() -> int:
    return len(os.listdir("/proc/self/fd"))


class _Cleanup:
    """Puts back what tests and the interpreter fill as a side effect, so
    that only real leaks stay visible in the counters."""

    def __init__(self):
        import copyreg
        from inspect import isabstract

        self.filters = warnings.filters[:]
        self.dispatch_table = copyreg.dispatch_table.copy()
        self.importer_cache = sys.path_importer_cache.copy()
        self.abcs = [
            cls
            for name in collections.abc.__all__
            for cls in [getattr(collections.abc, name)]
            if isabstract(cls)
        ]

    def __call__(self):
        import copyreg

        warnings.filters[:] = self.filters
        copyreg.dispatch_table.clear()
        copyreg.dispatch_table.update(self.dispatch_table)
        sys.path_importer_cache.clear()
        sys.path_importer_cache.update(self.importer_cache)
        for abc in self.abcs:
            for cls in abc.__subclasses__() + [abc]:
                cls._abc_caches_clear()
        for mod in list(sys.modules.values()):
            if hasattr(mod, "__warningregistry__"):
                try:
                    del mod.__warningregistry__
                except (AttributeError, TypeError):
                    pass
        for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
            if stream is not None:
                stream.flush()
        mods = sys.modules
        if "re" in mods:
            mods["re"].purge()
        if "linecache" in mods:
            mods["linecache"].clearcache()
        if "struct" in mods:
            mods["struct"]._clearcache()
        if "typing" in mods:
            for clear in mods["typing"]._cleanups:
                clear()
        if "urllib.parse" in mods:
            mods["urllib.parse"].clear_cache()
        if "_strptime" in mods:
            mods["_strptime"]._regex_cache.clear()
        if "doctest" in mods:
            mods["doctest"].master = None
        sys._clear_type_cache()
        gc.collect()


class _NotRepeatable(Exception):
    pass


class RefleakHunt:
    def __init__(self, config):
        self.config = config
        self.warmups = config.option.refleaks_warmups
        self.runs = config.option.refleaks_runs
        self.report_path = config.option.refleaks_report
        self.results: dict[str, dict] = {}  # nodeid -> deltas of the measured runs
        self.not_repeated: dict[str, str] = {}
        self.deselected = 0
        self.leaks: list[str] = []
        self.cleanup = None
        # One int object per small value, so storing a delta allocates nothing.
        self.int_pool = {value: value for value in range(-1000, 1000)}
        self.spawned = False
        sys.addaudithook(self._audit)

    def _audit(self, event, args):
        if event in SPAWN_EVENTS:
            self.spawned = True

    # -- collection ------------------------------------------------------

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, config, items):
        keep, drop = [], []
        for item in items:
            (drop if uses_hypothesis(item) else keep).append(item)
        if drop:
            config.hook.pytest_deselected(items=drop)
            items[:] = keep
            self.deselected = len(drop)

    def pytest_report_header(self, config):
        module = sys.modules.get("routes.free_models")
        where = getattr(module, "__file__", "not imported yet")
        return [
            f"refleaks: {self.warmups} warm-up + {self.runs} measured repetitions per test; "
            f"routes.free_models from {where}"
        ]

    # -- running ---------------------------------------------------------

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        reason = not_repeated_reason(item)
        if reason is not None:
            self.not_repeated[item.nodeid] = reason
            return None  # the ordinary protocol: one run
        if self.cleanup is None:
            self.cleanup = _Cleanup()
            # Objects that exist before the first test (pytest, the collected
            # test modules, hypothesis...) are never garbage that a test makes:
            # moving them out of the collector's sight makes each collection
            # cost only what the tests allocate.
            gc.collect()
            gc.freeze()
        ihook = item.ihook
        ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        # Copies of the parameters as they are before any run.
        params = {
            name: _copied(value)
            for name, value in getattr(getattr(item, "callspec", None), "params", {}).items()
        }
        # The reported run, an ordinary one; its reports are logged after the
        # repetitions, so that a leak can still fail the test.
        self.spawned = False
        reports = runtestprotocol(item, nextitem=nextitem, log=False)
        if self.spawned:
            self.not_repeated[item.nodeid] = "starts a process"
        elif len(reports) == 3 and all(r.passed or hasattr(r, "wasxfail") for r in reports):
            try:
                verdict = self.repeat(item, params)
            except _NotRepeatable as why:
                self.not_repeated[item.nodeid] = str(why)
            else:
                if verdict:
                    call = reports[1]
                    if hasattr(call, "wasxfail"):
                        del call.wasxfail
                    call.outcome = "failed"
                    call.longrepr = f"reference leak found by repeating the test:\n{verdict}"
            finally:
                # The repetitions keep the module's and class's fixtures:
                # tear down what the next item does not share, as the
                # reported run did.
                try:
                    item.session._setupstate.teardown_exact(nextitem)
                except Exception as exc:
                    self.not_repeated.setdefault(
                        item.nodeid, f"teardown failed after repetition: {exc!r}"
                    )
        for report in reports:
            ihook.pytest_runtest_logreport(report=report)
        ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def run_once(self, item, params, exceptions):
        """One unreported run, on fresh copies of the parameters."""
        callspec = getattr(item, "callspec", None)
        for exc in exceptions:
            exc.__traceback__ = None
        originals = dict(callspec.params) if params else None
        if params:
            for name, value in params.items():
                callspec.params[name] = _copied(value)
        sections = item._report_sections
        item._report_sections = []
        try:
            with warnings.catch_warnings(record=True):
                reports = runtestprotocol(item, nextitem=item.parent, log=False)
        finally:
            item._report_sections = sections
            if params:
                callspec.params.update(originals)
        for report in reports:
            if report.failed or (report.skipped and not hasattr(report, "wasxfail")):
                return report
        return None

    def repeat(self, item, params) -> str | None:
        for value in _reachable(params.values()):
            if isinstance(value, collections.abc.Iterator):
                try:
                    copy.deepcopy(value)
                except Exception:
                    raise _NotRepeatable(
                        "a parameter is an iterator that cannot be copied"
                    ) from None
        exceptions = [e for e in _reachable(params.values()) if isinstance(e, BaseException)]
        total = self.warmups + self.runs
        pool = self.int_pool.setdefault
        rc_deltas = [0] * total
        block_deltas = [0] * total
        fd_deltas = [0] * total
        gettotalrefcount = sys.gettotalrefcount
        getallocatedblocks = sys.getallocatedblocks
        getquickenedcount = getattr(sys, "_getquickenedcount", lambda: 0)
        cleanup = self.cleanup
        started = time.perf_counter()
        cleanup()
        rc_before = gettotalrefcount()
        blocks_before = getallocatedblocks() - getquickenedcount()
        fd_before = _fd_count()
        for i in range(total):
            bad = self.run_once(item, params, exceptions)
            if bad is not None:
                first = (bad.longreprtext.strip().splitlines() or [""])[-1]
                raise _NotRepeatable(f"{bad.outcome} in {bad.when} when run again: {first[:160]}")
            cleanup()
            blocks_after = getallocatedblocks() - getquickenedcount()
            rc_after = gettotalrefcount()
            fd_after = _fd_count()
            rc_deltas[i] = pool(rc_after - rc_before, rc_after - rc_before)
            block_deltas[i] = pool(blocks_after - blocks_before, blocks_after - blocks_before)
            fd_deltas[i] = pool(fd_after - fd_before, fd_after - fd_before)
            rc_before, blocks_before, fd_before = rc_after, blocks_after, fd_after
        measured = {
            "references": rc_deltas[self.warmups :],
            "memory blocks": block_deltas[self.warmups :],
            "file descriptors": fd_deltas[self.warmups :],
        }
        self.results[item.nodeid] = dict(measured, seconds=round(time.perf_counter() - started, 3))
        found = [
            f"{item.nodeid} leaked {deltas} {what}, sum={sum(deltas)}"
            for what, deltas in measured.items()
            if all(delta >= 1 for delta in deltas)
        ]
        if found:
            self.leaks.extend(found)
            return "\n".join(found)
        return None

    # -- summary ---------------------------------------------------------

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.section("reference-leak hunt")
        worst = {what: 0 for what in ("references", "memory blocks", "file descriptors")}
        nonzero = []
        for nodeid, result in self.results.items():
            for what in worst:
                worst[what] = max(worst[what], max(abs(d) for d in result[what]))
            if any(any(result[what]) for what in worst):
                nonzero.append(
                    f"  {nodeid}: "
                    + ", ".join(f"{what} {result[what]}" for what in worst if any(result[what]))
                )
        tr.write_line(
            f"{len(self.results)} tests repeated {self.warmups}+{self.runs} times; "
            f"{len(self.not_repeated)} run once; {self.deselected} hypothesis tests deselected"
        )
        tr.write_line(
            "largest |delta| over the measured runs: "
            + ", ".join(f"{what} {value}" for what, value in worst.items())
        )
        if nonzero:
            tr.write_line(
                f"non-zero deltas in {len(nonzero)} tests "
                "(a leak only where every measured run grows):"
            )
            for line in nonzero:
                tr.write_line(line)
        by_reason = collections.Counter(self.not_repeated.values())
        for nodeid, reason in self.not_repeated.items():
            if by_reason[reason] <= 5:
                tr.write_line(f"  run once: {nodeid} ({reason})")
        for reason, count in by_reason.items():
            if count > 5:
                tr.write_line(f"  run once: {count} tests ({reason})")
        if self.leaks:
            tr.write_line(f"LEAKS: {len(self.leaks)}", red=True, bold=True)
            for line in self.leaks:
                tr.write_line("  " + line, red=True)
        else:
            tr.write_line("no leaks found", green=True)
        if self.report_path:
            with open(self.report_path, "w", encoding="utf-8") as out:
                json.dump(
                    {
                        "warmups": self.warmups,
                        "runs": self.runs,
                        "tests": self.results,
                        "not_repeated": self.not_repeated,
                        "hypothesis_deselected": self.deselected,
                        "leaks": self.leaks,
                    },
                    out,
                    indent=1,
                )
