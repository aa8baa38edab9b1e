"""Code that a garbage collection runs in the middle of a call.

Any allocation can start a collection, and a collection runs the finalizers
of the garbage it finds: any code at all.  The module's shortcuts (the
parameter index, the ready-made dropdown entries, the logger facts, the
in-place reads of dicts) must hold nothing across an allocation that such
code could free or change.

tests/_collection_injection.py, run here in a fresh interpreter, starts a collection
at the n-th allocation of each call path for every n, with a finalizer that
performs one action of a table (rebinding or deleting a global the function
reads, changing a table in place, replacing the logger's method or its code,
calling the module again); each outcome must be one the pure-Python twin
gives with that action done between two of its bytecodes.  The table of
paths, points, actions and outcomes goes to build/collections/injection.md
(COLLECTIONS_ARTIFACTS overrides the directory).

The scenarios below are the shapes of fault that the injection finds, each
pinned as a case of its own.
"""

import gc
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
WORKER = Path(__file__).resolve().with_name("_collection_injection.py")
ARTIFACTS = Path(os.environ.get("COLLECTIONS_ARTIFACTS", ROOT / "build" / "collections"))
FUNCTIONS = [
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
]

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "getrefcount") or sys.implementation.name != "cpython",
    reason="CPython's collector",
)


def run_worker(*args):
    env = dict(os.environ, COLLECTIONS_TRACE="1")
    proc = subprocess.run(
        [sys.executable, str(WORKER), *args],
        capture_output=True,
        text=True,
        timeout=1800,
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


def problems_of(reports):
    return {(r["path"], r["action"]): r["problems"] for r in reports if r["problems"]}


@pytest.fixture(scope="module")
def table():
    reports = []
    yield reports
    if not reports:
        return
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    (ARTIFACTS / "injection.json").write_text(json.dumps(reports, indent=1))
    lines = [
        "| path | logging | actions | points | collections in the call | after | before "
        "| between | problems |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    by_path = {}
    for r in reports:
        by_path.setdefault((r["path"], r["logging"]), []).append(r)
    for (path, logging_on), rows in sorted(by_path.items()):
        lines.append(
            "| %s | %s | %d | %d | %d | %d | %d | %d | %d |"
            % (
                path,
                "on" if logging_on else "off",
                len(rows),
                sum(r["points"] for r in rows),
                sum(r["fired"] for r in rows),
                sum(r["outcomes"]["after"] for r in rows),
                sum(r["outcomes"]["before"] for r in rows),
                sum(r["outcomes"]["between"] for r in rows),
                sum(len(r["problems"]) for r in rows),
            )
        )
    (ARTIFACTS / "injection.md").write_text(
        "Collection injection (%s)\n\n" % sys.version.split()[0] + "\n".join(lines) + "\n"
    )


# With records emitted as well as dropped for the functions that log; the
# others log nothing of their own (their reentrant calls of the logging
# functions run in both tables of those).
SWEEPS = [(function, False) for function in FUNCTIONS] + [
    ("apply_optimal_params", True),
    ("resolve_free_model", True),
]


@pytest.mark.parametrize(
    "function, logging_on",
    SWEEPS,
    ids=["%s-%s" % (f, "logging" if on else "quiet") for f, on in SWEEPS],
)
def test_collection_at_every_allocation(function, logging_on, table):
    if logging_on and hasattr(sys, "gettotalrefcount"):
        pytest.skip(
            "under the debug interpreter the quiet sweeps count references; the "
            "sweeps with records emitted run in the release and sanitizer builds"
        )
    names = [name for name in path_names() if name.startswith(function + "/")]
    reports = run_worker(*(["--logging"] if logging_on else []), *names)
    table.extend(reports)
    assert {r["path"] for r in reports} == set(names)
    assert problems_of(reports) == {}
    # The finalizer ran inside the call on every path that allocates.
    assert sum(r["fired"] for r in reports) > 0
    if hasattr(sys, "gettotalrefcount"):
        assert {(r["path"], r["action"]): r["refs"] for r in reports if r["refs"]} == {}


# -- the scenarios ---------------------------------------------------------------

SCENARIOS = {
    # Building the parameter index copies dicts; a finalizer that lengthens
    # the family list past what the index takes must not make it write past
    # its table of pairs.
    "family list grows while the index is made": (
        ["change:FAMILIES.append-20", "change:FAMILIES.clear"],
        [
            "get_optimal_params/cold-exact",
            "get_optimal_params/cold-family",
            "get_optimal_params/cold-none",
        ],
        False,
    ),
    # An answer is a copy of a dict the index does not own (a table row) or
    # owns alone (the generic answer): a finalizer that deletes the row, or a
    # call that drops the stale index, must not free it under the copy.
    "answer's source freed while it is copied": (
        [
            "change:OPTIMAL.del-hy3",
            "change:OPTIMAL[hy3]=",
            "change:OPTIMAL.clear",
            "change+call:FAMILIES[0]=;get_optimal_params",
            "change+call:OPTIMAL[hy3]=;get_optimal_params",
        ],
        [
            "get_optimal_params/exact",
            "get_optimal_params/none",
            "get_optimal_params/empty",
            "get_optimal_params/cold-none",
            "apply_optimal_params/dict",
        ],
        False,
    ),
    # dict(d) and list snapshots read their source after they allocate.
    "table changed while it is copied": (
        [
            "change:FALLBACK.clear",
            "change:FREE_MODELS.clear",
            "change:ATTRIBUTION.clear",
            "change:FAMILIES[0].params[top_p]=",
        ],
        [
            "get_optimal_params/non-ascii",
            "get_optimal_params/fallback",
            "get_free_model_choices/cold",
            "build_endpoint/defaults",
            "apply_optimal_params/dict-family",
        ],
        False,
    ),
    # The logger's class facts are checked after the instance's __dict__ is
    # made (an allocation), which may take `info` off the class.
    "logger's method replaced while its instance dict is made": (
        [
            "logger:log-class.info=",
            "logger:log-class.info.__code__=",
            "logger:log.disabled",
            "rebind:log",
        ],
        ["apply_optimal_params/new-logger", "resolve_free_model/new-logger"],
        True,
    ),
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_scenario(scenario):
    actions, paths, logging_on = SCENARIOS[scenario]
    reports = run_worker(
        *(["--logging"] if logging_on else []), "--actions", ",".join(actions), *paths
    )
    assert len(reports) == len(actions) * len(paths)
    assert problems_of(reports) == {}
    assert all(r["fired"] > 0 for r in reports)


@pytest.mark.parametrize(
    "prefix, params",
    [
        ("hy ", {"temperature": 0.11, "top_p": 0.12}),
        ("hy\x1f", {"temperature": 0.13}),
        ("hy 3\t", {"top_p": 0.14}),
        (" hy", {"temperature": 0.15}),
        ("HY", {"temperature": 0.16}),
        ("", {"temperature": 0.17}),
    ],
)
def test_family_prefix_that_is_not_normalised(impl, prefix, params):
    """A prefix is tried on the normalised id as it stands: one ending in
    white space can match an id with white space inside; one that starts
    with white space or holds capitals never matches."""
    impl._FREE_MODEL_FAMILY_PARAMS = [(prefix, params)] + impl._FREE_MODEL_FAMILY_PARAMS
    ids = ["HY 3", " hy 3\t", "hy\x1f3", "hy 3\t x", "hy3-x", "gpt", ""]
    got = [impl.get_optimal_params(i) for i in ids]
    expected = []
    for model_id in ids:
        mid = model_id.strip().lower()
        if mid.startswith(prefix):
            expected.append(dict(impl._FREE_PARAMS_FALLBACK, **params))
        else:
            expected.append(None)
    for model_id, answer, wanted in zip(ids, got, expected):
        if wanted is not None:
            assert answer == wanted, model_id
        else:
            assert all(answer.get(k) != v for k, v in params.items()), model_id


class Finalizing(str):
    """A str whose finalizer runs a callback."""

    def __del__(self):
        self.callback()


REPLACED_EFFECTS = {
    # function: (call, the global its finalizer rebinds, the new value, what shows it)
    "get_optimal_params": (
        lambda m: m.get_optimal_params("gpt-x"),
        "_FREE_MAX_TOKENS_FALLBACK",
        1,
        lambda r: r["max_tokens"],
    ),
    "apply_optimal_params": (
        lambda m: m.apply_optimal_params({"model": "gpt-x"}),
        "_FREE_MAX_TOKENS_FALLBACK",
        1,
        lambda r: r["max_tokens"],
    ),
    "get_free_model_choices": (
        lambda m: m.get_free_model_choices(),
        "FREE_PROVIDER_TYPE",
        "changed",
        lambda r: r[-1]["provider"],
    ),
    "resolve_free_model": (
        lambda m: m.resolve_free_model(900001),
        "FREE_PROVIDER_TYPE",
        "changed",
        lambda r: r["provider"],
    ),
    "build_endpoint": (
        lambda m: m.build_endpoint(None, None),
        "FREE_API_BASE",
        "http://changed/v1",
        lambda r: r[0].rpartition("/chat/")[0],
    ),
}


@pytest.mark.parametrize("replaced", ["row", "family pair"])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_replaced_table_entries_are_released_before_the_next_call(impl, function, replaced):
    """Plain Python releases a row or family pair that the host replaces at
    once, and its finalizer runs before the next call of any function reads
    anything; caches made from the old tables must not keep it alive."""
    call, name, value, shows = REPLACED_EFFECTS[function]
    ns = vars(impl)

    def finalizer():
        ns[name] = value

    # Caches made from the tables, then one object of theirs replaced.
    if replaced == "row":
        display = Finalizing("Hy3")
        display.callback = finalizer
        impl.FREE_MODELS = [(display, "hy3-free", 1)] + impl.FREE_MODELS[1:]
        del display
        impl.get_free_model_choices()
        impl.resolve_free_model(900000)
        impl.FREE_MODELS[0] = ("Hy3", "hy3-free", 1)
    else:
        impl._FREE_MODEL_FAMILY_PARAMS = [("zz", {"temperature": 0.5})] + list(
            impl._FREE_MODEL_FAMILY_PARAMS
        )
        impl.get_optimal_params("zz-1")
        impl.get_free_model_choices()
        marker = Finalizing("v")
        marker.callback = finalizer
        impl._FREE_MODEL_FAMILY_PARAMS[0][1]["marker"] = marker
        del marker
        impl._FREE_MODEL_FAMILY_PARAMS[0] = ("zz", {"temperature": 0.5})
    assert shows(call(impl)) == value
    gc.collect()
