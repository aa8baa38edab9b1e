"""Allocation-failure injection on every public path.

Each case runs tests/_nomemory.py in a fresh interpreter: for each path (the
import, and each function with common and unusual arguments) it fails the
n-th allocation for every n until the path makes no more, and requires
MemoryError or the normal result each time (never SystemError, never another
result), the module's tables and every later result unchanged, and, under a
debug interpreter, no growth of the total reference count over a repeated
pass.  Functions run with the module's logger quiet and with it emitting
records to a handler.

The injection points and their outcomes are written to
build/nomemory/injection.md (and .json); NOMEMORY_ARTIFACTS overrides the
directory.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
WORKER = Path(__file__).resolve().with_name("_nomemory.py")
ARTIFACTS = Path(os.environ.get("NOMEMORY_ARTIFACTS", ROOT / "build" / "nomemory"))

try:
    import _testcapi

    HAVE_HOOKS = hasattr(_testcapi, "set_nomemory") and hasattr(_testcapi, "remove_mem_hooks")
except ImportError:
    HAVE_HOOKS = False

pytestmark = pytest.mark.skipif(
    not HAVE_HOOKS, reason="this interpreter has no _testcapi.set_nomemory"
)

FUNCTIONS = [
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
]


def path_names():
    proc = subprocess.run(
        [sys.executable, str(WORKER), "--list"],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=ROOT,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


@pytest.fixture(scope="module")
def table():
    reports = []
    yield reports
    if not reports:
        return
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    reports.sort(key=lambda r: (r["path"] != "import", r["path"], bool(r["logging"])))
    (ARTIFACTS / "injection.json").write_text(json.dumps(reports, indent=1))
    lines = [
        "| path | logging | points | MemoryError | recovered | refs | problems |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in reports:
        lines.append(
            "| %s | %s | %d | %d | %d | %s | %d |"
            % (
                r["path"],
                {None: "-", False: "off", True: "on"}[r["logging"]],
                r["points"],
                r["memory_errors"],
                r["recovered"],
                r.get("refs", "-"),
                len(r["problems"]),
            )
        )
    for r in reports:
        for n, reason in r.get("excused", []):
            lines.append("\n%s, point %d: crash excused (%s)" % (r["path"], n, reason))
    (ARTIFACTS / "injection.md").write_text(
        "Allocation-failure injection (%s)\n\n" % sys.version.split()[0] + "\n".join(lines) + "\n"
    )


def run_worker(names, logging_on):
    env = dict(os.environ, NOMEMORY_TRACE="1", NOMEMORY_LOGGING="1" if logging_on else "0")
    proc = subprocess.run(
        [sys.executable, str(WORKER), *names],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=ROOT,
        env=env,
    )
    trace = [line for line in proc.stderr.splitlines() if line.strip()]
    assert proc.returncode == 0, "worker ended with status %d; last attempt: %s\n%s" % (
        proc.returncode,
        trace[-1] if trace else "-",
        "\n".join(trace[-30:]),
    )
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


@pytest.mark.parametrize("logging_on", [False, True], ids=["quiet", "logging"])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_function_under_failed_allocations(function, logging_on, table):
    names = [name for name in path_names() if name.startswith(function + "/")]
    assert names
    reports = run_worker(names, logging_on)
    table.extend(r for r in reports if r["path"] != "after-all")
    assert {r["path"] for r in reports} >= set(names)
    problems = {r["path"]: r["problems"] for r in reports if r["problems"]}
    assert problems == {}
    # Each path has failure points, apart from those that allocate nothing.
    assert sum(r["points"] for r in reports) > 0
    assert all(r["memory_errors"] + r["recovered"] == r["points"] for r in reports)
    if hasattr(sys, "gettotalrefcount"):
        assert {
            r["path"]: r["refs"] for r in reports if r["refs"] != 0 and "refs_not_checked" not in r
        } == {}


def test_import_under_failed_allocations(table):
    """Each n in a forked child that has not imported the module: the import
    fails with MemoryError or succeeds, and a later import in the same process
    gives the whole module with every path's normal result."""
    if not hasattr(os, "fork"):
        pytest.skip("needs os.fork")
    [report] = run_worker(["import"], False)
    table.append(report)
    assert report["problems"] == []
    assert report["points"] > 50 and report["memory_errors"] > 0
    # Only CPython 3.13.0's own crash is excused (see _nomemory.py), each
    # point confirmed under gdb; everywhere else each point is a pass.
    if sys.version_info[:3] != (3, 13, 0):
        assert report["excused"] == []
