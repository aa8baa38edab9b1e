#!/usr/bin/env python3
"""Benchmarks of routes.free_models against its pure-Python twin and a C floor,
on the CPython version that runs this script (or on each of several).

    python3 benchmarks/run.py            # callgrind, every case: this version's
                                         # results, benchmarks/results-cp3XY.{md,json,svg},
                                         # and the table across versions in
                                         # benchmarks/README.md
    python3 benchmarks/run.py --python all
                                         # the same on 3.11, 3.12 and 3.13, each
                                         # from a venv of its own (build/bench-venv-cp3XY)
    python3 benchmarks/run.py --pyperf   # callgrind and pyperf wall clock (a quiet
                                         # machine only), the same files
    python3 benchmarks/run.py --quick    # callgrind only, not the committed files:
                                         # build/bench/quick-results-cp3XY.*
    python3 benchmarks/run.py --impls module,floor --cases KEY[,KEY...]
                                         # a few cases, module and floor only:
                                         # seconds; build/bench/partial-results-cp3XY.*
    python3 benchmarks/run.py --smoke    # seconds: same results check, tiny
                                         # loops (CI), build/bench/smoke-results-cp3XY.*

Every run first builds, for the running interpreter's version, the floor
(benchmarks/floor, into build/floor-cp3XY) and the module from this source
tree (an unstripped Release build, into build/bench-module-cp3XY; --installed
measures the installed module instead), and checks that the implementations
give the same results on the benchmark calls.  Measures, per call:

  Ir    instructions from valgrind --tool=callgrind (PYTHONHASHSEED=0),
        counted only around a loop of --calls calls (client requests), minus
        the same loop around an empty C call with the same argument
        expressions: the net cost of the function, with the construction of
        a new argument per call (a new str, a new dict) netted out.  One
        valgrind process per case, one loop code object per implementation:
        a case measured alone counts the same as in the full table.
  time  (--pyperf) pyperf wall clock of the same loop; median (and std dev)
        per call, net of the empty-call loop's median.

Ratios: module/floor is the distance from the plain-C limit of the same
CPython version (lower is better); "met" is module <= 1.00x floor, or for
binding errors and an index below the base <= 1.20x floor and at most 200
instructions above it.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import glob
import hashlib
import importlib.util
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cases as C  # noqa: E402

ROOT = C.ROOT
TARGET_FLOOR = 1.00  # module/floor for the cases with target FLOOR
TARGET_ERROR = 1.20  # module/floor for the cases with target ERROR ...
TARGET_ERROR_IR = 200  # ... and at most this many instructions above the floor


def sh(cmd, quiet=False, label=None, **kw):
    shown = cmd if not quiet else cmd[:1] + ["...", *cmd[-2:]]
    print("+", " ".join(shown), f"({label})" if label else "", flush=True)
    return subprocess.run(cmd, check=True, **kw)


def build_floor(floor_dir):
    sh(
        [
            sys.executable,
            os.path.join(HERE, "floor", "setup.py"),
            "-q",
            "build_ext",
            "--build-lib",
            floor_dir,
            "--build-temp",
            os.path.join(floor_dir, "tmp"),
        ],
        stdout=subprocess.DEVNULL,
    )


def cmake_program():
    """cmake: beside this interpreter (a venv's pip-installed cmake), on PATH,
    or Debian's."""
    for found in (
        shutil.which("cmake", path=os.path.dirname(sys.executable)),
        shutil.which("cmake"),
        "/usr/bin/cmake",
    ):
        if found and os.access(found, os.X_OK):
            return found
    raise SystemExit("cmake not found (apt-get install cmake, or pip install cmake)")


def build_module(build_dir):
    """An unstripped Release build of the module from this source tree for the
    running interpreter (the flags of `pip install .` plus -g), for
    --module-path and callgrind_annotate; never installed.  Incremental: a run
    after no change to the sources rebuilds nothing."""
    cmake = cmake_program()
    sh(
        [
            cmake,
            "-S",
            ROOT,
            "-B",
            build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_CXX_FLAGS=-g",
            "-DPython_EXECUTABLE=" + sys.executable,
        ],
        stdout=subprocess.DEVNULL,
    )
    sh([cmake, "--build", build_dir, "-j2"], stdout=subprocess.DEVNULL)
    site = os.path.join(build_dir, "site", "routes")
    os.makedirs(site, exist_ok=True)
    for old in glob.glob(os.path.join(site, "free_models*.so")):
        os.remove(old)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = glob.glob(os.path.join(build_dir, "free_models" + suffix))
    if not built:
        raise SystemExit(f"no free_models{suffix} in {build_dir}")
    for so in built:
        shutil.copy2(so, site)
    return os.path.join(build_dir, "site")


def digest(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


def fresh_workdir():
    """build/bench/run-<tag>-<pid>/ for this run's callgrind dumps and pyperf
    file, so that runs side by side do not clobber each other.  The
    directories of finished runs on the same version are removed when the
    next run on that version starts (a run on every version keeps the dumps
    of each)."""
    base = os.path.join(ROOT, "build", "bench")
    os.makedirs(base, exist_ok=True)
    for old in glob.glob(os.path.join(base, f"run-{C.TAG}-*")):
        try:
            os.kill(int(old.rsplit("-", 1)[1]), 0)
            continue  # still running
        except (ValueError, ProcessLookupError):
            pass
        except PermissionError:
            continue
        shutil.rmtree(old, ignore_errors=True)
    workdir = os.path.join(base, f"run-{C.TAG}-{os.getpid()}")
    os.makedirs(workdir, exist_ok=True)
    return workdir


def git_head():
    try:
        head = subprocess.run(
            ["git", "-C", ROOT, "log", "-1", "--format=%h %s"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", ROOT, "status", "--porcelain", "--", "routes"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "(no git)"
    return f"`{head[:70]}`" + (" with changes under routes/" if dirty else "")


def worker_args(a):
    out = ["--twin", a.twin, "--floor-dir", a.floor_dir, "--impls", ",".join(a.impls)]
    if a.module_path:
        out += ["--module-path", a.module_path]
    for o in a.only or ():
        out += ["--only", o]
    return out


# -- callgrind ---------------------------------------------------------------

CLIENT_REQUEST = "desc: Trigger: Client Request: "


def run_callgrind(a, outdir):
    valgrind = shutil.which("valgrind")
    if not valgrind:
        if a.smoke:
            print("valgrind not found: callgrind part skipped")
            return None
        raise SystemExit("valgrind not found (apt-get install valgrind)")
    cgdir = os.path.join(outdir, "callgrind")
    shutil.rmtree(cgdir, ignore_errors=True)
    os.makedirs(cgdir)
    # valgrind needs the real interpreter binary (python3 may be a shim, and
    # a venv's python a symlink); the real binary does not know the venv, so
    # the worker is given this interpreter's import path, and it checks that
    # it loaded the very module file that the results check used.
    python = os.path.realpath(sys.executable)
    # The same command line and environment for every worker, whatever the
    # run, its options and the caller's environment: the parameters go in on
    # stdin, paths in this tree relative to it (the worker runs in it).  The
    # sizes of what the worker is given move the addresses and alignment of
    # what the interpreter allocates and copies after them, enough to move a
    # case's count by tens of instructions between a run of one case and the
    # full table.  So the counts repeat exactly in one checkout; in another
    # (other paths), the error paths may differ by a few tens.
    env = {"PYTHONHASHSEED": "0", "LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"}
    worker = [python, os.path.join("benchmarks", "_callgrind_worker.py")]

    def here(path):
        inside = path and os.path.abspath(path).startswith(ROOT + os.sep)
        return os.path.relpath(path, ROOT) if inside else path

    params = {
        "path": [here(p) for p in sys.path if p and os.path.isdir(p) and p != HERE],
        "calls": a.calls,
        "warmup": a.warmup,
        "expect_module": a.module_file,
        "twin": here(a.twin),
        "floor_dir": here(a.floor_dir),
        # which of C.IMPLS to measure, as "1" or "0" each: a string of one
        # length whichever are chosen (the worker's own allocations too stay
        # the same from run to run)
        "impls": "".join("1" if i in a.impls else "0" for i in C.IMPLS),
        "module_path": here(a.module_path),
    }
    # One process per case, so that a case's count does not depend on which
    # cases ran before it in the same interpreter (the adaptive interpreter's
    # state in Python code that the calls reach, such as Logger.info, does):
    # a case measured alone gives the number it has in the full table.
    # Uncompressed names: every dump reads on its own with callgrind_annotate.
    # The smoke run, which measures nothing, runs every case in one process.
    cases = C.select_cases(a.only)
    groups = [[c.key for c in cases]] if a.smoke else [[c.key] for c in cases]
    for n, keys in enumerate(groups):
        sh(
            [
                valgrind,
                "--tool=callgrind",
                "--quiet",
                "--compress-strings=no",
                f"--callgrind-out-file={os.path.join(cgdir, f'case{n:02d}.out')}",
                *worker,
            ],
            label=", ".join(keys) if len(keys) == 1 else f"{len(keys)} cases",
            env=env,
            cwd=ROOT,
            input=json.dumps({**params, "only": keys}),
            text=True,
            quiet=True,
        )
    counts, index = {}, {}
    for path in glob.glob(os.path.join(cgdir, "case*.out.*")):
        label = total = None
        with open(path, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                if line.startswith(CLIENT_REQUEST):
                    label = line[len(CLIENT_REQUEST) :].strip()
                elif line.startswith("summary:"):
                    total = int(line.split()[1])
                    break
        if label and total is not None:
            counts[label] = total
            index[label] = os.path.relpath(path, ROOT)
    with open(os.path.join(cgdir, "index.json"), "w") as fh:
        json.dump({"calls_per_loop": a.calls, "dumps": index}, fh, indent=1, sort_keys=True)
    ir = {}
    for case in C.select_cases(a.only):
        noop = counts[f"{case.key}|noop"]
        for impl in a.impls:
            ir[(case.key, impl)] = (counts[f"{case.key}|{impl}"] - noop) / a.calls
        ir[(case.key, "noop")] = noop / a.calls
        typed = counts.get(f"{case.key}|noop_typed")
        if typed is not None:
            ir[(case.key, "call_type_extra")] = (typed - noop) / a.calls
    return ir


# -- pyperf --------------------------------------------------------------------


def run_pyperf(a, outdir):
    try:
        import pyperf
    except ImportError:
        raise SystemExit("pyperf is missing: python3 -m pip install pyperf") from None
    out = os.path.join(outdir, "pyperf.json")
    if os.path.exists(out):
        os.remove(out)
    # smoke: one value of each typical call, only to prove the pipeline works
    opts = (
        ["--debug-single-value", "--standard-only"]
        if a.smoke
        else ["--processes", str(a.processes), "--values", str(a.values), "--warmups", "1"]
    )
    sh(
        [
            sys.executable,
            os.path.join(HERE, "_pyperf_worker.py"),
            "--quiet",
            "-o",
            out,
            *opts,
            *worker_args(a),
        ]
    )
    suite = pyperf.BenchmarkSuite.load(out)
    raw = {}
    for bench in suite.get_benchmarks():
        values = bench.get_values()
        stdev = bench.stdev() if len(values) > 1 else 0.0
        raw[bench.get_name()] = (bench.median(), stdev)
    times = {}
    for case in C.select_cases(a.only):
        if f"{case.key}|{a.impls[0]}" not in raw:
            continue
        noop = raw[f"{case.shape}|noop"][0]
        for impl in a.impls:
            med, sd = raw[f"{case.key}|{impl}"]
            times[(case.key, impl)] = (med - noop, sd)
        times[(case.key, "noop")] = (noop, 0.0)
    return times


# -- report --------------------------------------------------------------------


def ratio(x, y):
    return x / y if x is not None and y and y > 0 else None


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}×"


def fmt_ir(v):
    return "—" if v is None else f"{v:,.0f}"


def fmt_time(t):
    if t is None:
        return "—"
    med, sd = t
    return f"{med * 1e9:,.0f} ± {sd * 1e9:,.0f}"


def met(case, ir_module, ir_floor):
    """(text of the target, met or not) for a case with a target."""
    if case.target is None or ir_module is None or ir_floor is None:
        return "", None
    if case.target == C.FLOOR:
        return f"≤ {TARGET_FLOOR:.2f}×", ir_module <= TARGET_FLOOR * ir_floor
    return (
        f"≤ {TARGET_ERROR:.2f}×, +{TARGET_ERROR_IR}",
        ir_module <= TARGET_ERROR * ir_floor and ir_module - ir_floor <= TARGET_ERROR_IR,
    )


def notes(a, ir, times):
    """What this run measured, in words (the table's and the chart's legend)."""
    out = []
    if ir:
        out.append(
            f"Ir: callgrind instructions per call, {a.calls:,} calls per loop after "
            f"{a.warmup:,} warm-up calls, net of the same loop around an empty C call "
            "(argument construction included there, so netted out); PYTHONHASHSEED=0."
        )
    if times:
        how = (
            "one value per benchmark (--debug-single-value): not a measurement"
            if a.smoke
            else f"{a.processes} processes × {a.values} values, 1 warm-up"
        )
        out.append(
            f"ns: pyperf wall clock per call, median ± std dev, net of the "
            f"empty-call loop's median; {how}."
        )
    if a.floor_dir.endswith("-log-always"):
        out.append(
            "Floor built with FLOOR_LOG_ALWAYS: it calls log.info even when INFO is "
            "off (by default the floor skips that call, as a plain C module would)."
        )
    if a.smoke:
        out.append("Smoke run: tiny loops, only to prove the pipeline works; not a measurement.")
    return out


def build_report(a, cases, ir, times, problems):
    rows, lines = [], []
    now = _dt.datetime.now(_dt.UTC).strftime("%Y-%m-%d %H:%M UTC")
    import routes.free_models as fm  # already imported by the check

    lines += [
        f"# Benchmark results: CPython {platform.python_version()}",
        "",
        f"{now}, {a.mode_text} run of `{a.command}`; CPython "
        f"{platform.python_version()}, {platform.machine()}, {os.cpu_count()} cores; "
        f"load average {a.load_before:.1f} before, {os.getloadavg()[0]:.1f} after "
        "(wall clock is only as quiet as the machine; callgrind counts are not affected).",
        f"Module: `{os.path.relpath(fm.__file__, ROOT) if fm.__file__.startswith(ROOT) else fm.__file__}`; "
        f"twin: `{os.path.relpath(a.twin, ROOT)}`; floor: `benchmarks/floor/floor.c`, "
        f"built for this version into `{os.path.relpath(a.floor_dir, ROOT)}`.",
        f"Module file built {_dt.datetime.fromtimestamp(os.path.getmtime(fm.__file__), _dt.UTC):%Y-%m-%d %H:%M UTC}, "
        f"sha256 {digest(fm.__file__)[:12]}; source tree at {git_head()}.",
        "",
        *[f"- {n}" for n in notes(a, ir, times)],
        "- floor: the same results from tables held in C, the limit of a plain C module "
        "(benchmarks/floor/floor.c says what it does per call); module/floor is the "
        "distance from that limit.",
        f"- met: module ≤ {TARGET_FLOOR:.2f}× floor; for binding errors and an index below "
        f"the base ≤ {TARGET_ERROR:.2f}× floor and at most {TARGET_ERROR_IR} instructions "
        "above it. Standard calls in bold.",
        "- Logging: the module's logger at WARNING (INFO records dropped), except "
        "rows marked INFO (records made and given to a `logging.NullHandler`).",
        "",
    ]
    if problems:
        lines += ["**Results differ between implementations:**", ""]
        lines += [f"- {p}" for p in problems] + [""]
    for c in cases:
        i = {k: (ir or {}).get((c.key, k)) for k in C.IMPLS}
        t = {k: (times or {}).get((c.key, k)) for k in C.IMPLS}
        tm = {k: (v[0] if v else None) for k, v in t.items()}
        target, ok = met(c, i["module"], i["floor"])
        rows.append(
            {
                "key": c.key,
                "function": c.function,
                "call": c.label,
                "expression": f"{c.function}({c.call_text})",
                "standard": c.standard,
                "error": c.error,
                "log_info": c.log_info,
                "target": c.target,
                "met": ok,
                "ir": i,
                "ir_empty_call": (ir or {}).get((c.key, "noop")),
                "ir_call_type_extra": (ir or {}).get((c.key, "call_type_extra")),
                "time_s": {
                    k: (None if v is None else {"median": v[0], "stdev": v[1]})
                    for k, v in t.items()
                },
                "time_empty_call_s": ((times or {}).get((c.key, "noop")) or (None,))[0],
                "ir_twin_over_module": ratio(i["twin"], i["module"]),
                "ir_module_over_floor": ratio(i["module"], i["floor"]),
                "time_twin_over_module": ratio(tm["twin"], tm["module"]),
                "time_module_over_floor": ratio(tm["module"], tm["floor"]),
            }
        )
    if ir:
        lines += [
            "## Instructions per call (callgrind)",
            "",
            "| call | module | twin | floor | module/floor | target | met |",
            "|---|---:|---:|---:|---:|:-:|:-:|",
        ]
        for c, r in zip(cases, rows):
            label = f"`{c.function}` " + (f"**{c.label}**" if c.standard else c.label)
            i = r["ir"]
            lines.append(
                f"| {label} | {fmt_ir(i['module'])} | {fmt_ir(i['twin'])} | "
                f"{fmt_ir(i['floor'])} | {fmt_ratio(r['ir_module_over_floor'])} | "
                f"{met(c, 1, 1)[0] or '—'} | "
                f"{'' if r['met'] is None else 'yes' if r['met'] else '**no**'} |"
            )
        judged = [r for r in rows if r["met"] is not None]
        lines += [
            "",
            f"Met on {sum(r['met'] for r in judged)} of {len(judged)} cases with a target.",
        ]
        empties: dict[str, list[float]] = {}
        for c in cases:
            empties.setdefault(c.shape, []).append(ir[(c.key, "noop")])
        lines += [
            "",
            "Empty-call loop subtracted (Ir per iteration, measured beside each case): "
            + "; ".join(
                f"`{sh_}` {min(v):,.0f}"
                + (f"–{max(v):,.0f}" if round(max(v)) != round(min(v)) else "")
                for sh_, v in sorted(empties.items())
            )
            + ".",
        ]
        extra = [ir[(c.key, "call_type_extra")] for c in cases if (c.key, "call_type_extra") in ir]
        if extra:
            lines += [
                "",
                "The same empty call through a callable type of its own (vectorcall, "
                "not a builtin function, as the module's functions are) costs "
                f"{min(extra):,.0f}–{max(extra):,.0f} Ir more per call: the interpreter "
                "specialises call sites only for its own callable types, so that much of "
                "module − floor is the call path of the function type.",
            ]
    if not times and not a.smoke:
        lines += [
            "",
            "Wall clock: not measured in this run. Callgrind's counts do not depend on "
            "what else the machine runs; pyperf's times on a shared machine do, so they "
            "are measured only on request (`--pyperf`, on a quiet machine).",
        ]
    if times:
        lines += [
            "",
            "## Wall clock per call (pyperf)",
            "",
            "| call | module ns | twin ns | floor ns | module/floor |",
            "|---|---:|---:|---:|---:|",
        ]
        for c, r in zip(cases, rows):
            if r["time_s"]["module"] is None and r["time_s"]["floor"] is None:
                continue
            t = {
                k: (None if v is None else (v["median"], v["stdev"]))
                for k, v in r["time_s"].items()
            }
            label = f"`{c.function}` " + (f"**{c.label}**" if c.standard else c.label)
            lines.append(
                f"| {label} | {fmt_time(t['module'])} | {fmt_time(t['twin'])} | "
                f"{fmt_time(t['floor'])} | {fmt_ratio(r['time_module_over_floor'])} |"
            )
    lines += [
        "",
        f"Rerun: `python3 benchmarks/run.py` from a venv of CPython {sys.version_info[0]}."
        f"{sys.version_info[1]}, or `python3 benchmarks/run.py --python all` for every "
        "version (`--cases KEY,...` for some cases, `--list` for the keys, `--help` for "
        "options).",
    ]
    return "\n".join(lines) + "\n", rows


IMPL_LEGEND = {
    "module": "module: routes.free_models, the C++ extension measured here",
    "twin": "twin: tests/twin.py, the same functions in pure Python (the tests' oracle)",
    "floor": "floor: benchmarks/floor/floor.c, the best plain-C implementation (the limit)",
}
IMPL_COLOURS = {"module": "#1f77b4", "twin": "#c7c7c7", "floor": "#505050"}
VERDICT_COLOURS = {True: "#2ca02c", False: "#d62728", None: "#8c8c8c"}


def verdict_text(row):
    """The verdict of one chart row: met, not met (and by how much), or why it has no target."""
    if row["met"] is True:
        return "met"
    if row["met"] is False:
        allowed, extra = row_target(row)
        return f"NOT MET (≤ {allowed:.2f}×" + (f", ≤ +{extra} Ir)" if extra is not None else ")")
    if row["target"] is not None:
        return "not measured"
    if row.get("log_info"):
        return "no target: logging's own cost"
    return "no target: the exception's cost"


def row_target(row):
    """(module/floor ratio allowed, extra instructions allowed or None) of a chart row."""
    if row["target"] == C.FLOOR:
        return TARGET_FLOOR, None
    if row["target"] == C.ERROR:
        return TARGET_ERROR, TARGET_ERROR_IR
    return None, None


def plot(meta, rows, path):
    """An SVG of one run on one CPython version: left, instructions per call of
    module, twin and floor for every case (log scale when the spread needs
    it); right, module/floor on a linear scale with each case's target and its
    verdict.  meta: "mode", "date" (or None), "python" (the version, or None)
    and "notes" (how Ir was measured).  False when matplotlib is missing or
    nothing was measured."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch
    except ImportError:
        print("matplotlib is missing (pip install '.[bench]'): no chart")
        return False
    matplotlib.rcParams["svg.hashsalt"] = "routes.free_models"  # stable ids in the SVG
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: small, diffable
    impls = [
        i for i in ("module", "twin", "floor") if any(r["ir"].get(i) is not None for r in rows)
    ]
    values = {i: [r["ir"].get(i) for r in rows] for i in impls}
    known = [v for i in impls for v in values[i] if v is not None and v > 0]
    if not known:
        return False
    log = max(known) / min(known) > 20
    n = len(rows)
    height = 0.8 / len(impls)
    fig, (ax, axr) = plt.subplots(
        1,
        2,
        sharey=True,
        gridspec_kw={"width_ratios": [3.2, 1.25], "wspace": 0.04},
        figsize=(15, 2.6 + 0.42 * n * max(1, len(impls) / 3)),
    )
    labels = [f"{r['function']}: {r['call']}" + ("  ★" if r["standard"] else "") for r in rows]
    for j, r in enumerate(rows):
        if r["met"] is False:  # a miss: a band across both panels
            for a_ in (ax, axr):
                a_.axhspan(j - 0.5, j + 0.5, color=VERDICT_COLOURS[False], alpha=0.09, lw=0)
    for k, impl in enumerate(impls):
        ys = [j + (k - (len(impls) - 1) / 2) * height for j in range(n)]
        xs = [max(v, 1.0) if v is not None else 0 for v in values[impl]]
        ax.barh(ys, xs, height=height, color=IMPL_COLOURS[impl], label=IMPL_LEGEND[impl])
    for j, r in enumerate(rows):
        if r["met"] is False and r["ir"].get("module") and r["ir"].get("floor"):
            x = max(v for v in (r["ir"].get(i) for i in impls) if v is not None)
            ax.text(
                x * (1.15 if log else 1.02),
                j,
                f"module {r['ir']['module']:,.0f} Ir against floor {r['ir']['floor']:,.0f} Ir",
                va="center",
                fontsize=8,
                color=VERDICT_COLOURS[False],
                fontweight="bold",
            )
    ax.set_yticks(range(n))
    ax.set_yticklabels(labels, fontsize=8)
    for tick, r in zip(ax.get_yticklabels(), rows):
        if r["met"] is False:
            tick.set_color(VERDICT_COLOURS[False])
            tick.set_fontweight("bold")
    ax.invert_yaxis()
    if log:
        ax.set_xscale("log")
    ax.set_xlim(right=max(known) * (3 if log else 1.15))
    ax.set_xlabel("instructions per call" + (" (log scale)" if log else ""))
    ax.grid(axis="x", which="both", alpha=0.3)
    ax.set_title("instructions per call", fontsize=9)

    ratios = [r["ir_module_over_floor"] for r in rows]
    top = max([2.0] + [x * 1.1 for x in ratios if x is not None])
    for j, r in enumerate(rows):
        ratio_, (allowed, _) = ratios[j], row_target(r)
        if allowed is not None:
            axr.plot(
                [allowed, allowed],
                [j - 0.38, j + 0.38],
                color="black",
                lw=1.6,
                solid_capstyle="butt",
            )
        if ratio_ is not None:
            axr.plot([0, ratio_], [j, j], color=VERDICT_COLOURS[r["met"]], lw=1, alpha=0.6)
            axr.plot([ratio_], [j], "o", color=VERDICT_COLOURS[r["met"]], ms=6)
        text = (f"{ratio_:.2f}×  " if ratio_ is not None else "") + verdict_text(r)
        axr.text(
            top * 1.03,
            j,
            text,
            va="center",
            fontsize=8,
            color=VERDICT_COLOURS[r["met"]],
            fontweight="bold" if r["met"] is False else "normal",
            clip_on=False,
        )
    axr.axvline(1.0, color="grey", lw=0.6, ls=":")
    axr.set_xlim(0, top)
    axr.set_xlabel("module / floor (linear)")
    axr.grid(axis="x", alpha=0.3)
    axr.set_title("module / floor, target and verdict", fontsize=9)
    axr.tick_params(axis="y", left=False)

    judged = [r for r in rows if r["met"] is not None]
    when = f", {meta['date']}" if meta.get("date") else ""
    on = f" on CPython {meta['python']}" if meta.get("python") else ""
    fig.suptitle(
        f"routes.free_models{on}: module, pure-Python twin and plain-C floor of that version "
        f"({meta['mode']} run{when})\n"
        f"target met on {sum(r['met'] for r in judged)} of {len(judged)} calls with a target; "
        "★ standard call",
        fontsize=10,
    )
    handles = [Patch(color=IMPL_COLOURS[i], label=IMPL_LEGEND[i]) for i in impls] + [
        Line2D(
            [],
            [],
            color="black",
            lw=1.6,
            label=f"target: module ≤ {TARGET_FLOOR:.2f}× floor; binding errors "
            f"and an index below the base ≤ {TARGET_ERROR:.2f}× and ≤ +{TARGET_ERROR_IR} Ir",
        ),
        Line2D([], [], marker="o", ls="", color=VERDICT_COLOURS[True], label="met"),
        Line2D([], [], marker="o", ls="", color=VERDICT_COLOURS[False], label="not met"),
        Line2D(
            [],
            [],
            marker="o",
            ls="",
            color=VERDICT_COLOURS[None],
            label="no target: the time goes to logging's records or to raising an exception",
        ),
    ]
    note = "\n".join(textwrap.fill(t, 150) for t in meta.get("notes", []))
    fig.legend(
        handles=handles,
        loc="lower center",
        ncol=2,
        fontsize=8,
        frameon=False,
        bbox_to_anchor=(0.5, 0.0),
        title=note or None,
        title_fontsize=7,
    )
    fig.subplots_adjust(
        left=0.29, right=0.82, top=1 - 0.9 / fig.get_figheight(), bottom=1.55 / fig.get_figheight()
    )
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    return True


def replot(json_path):
    """Redraw the chart of a results JSON (beside it, same stem) without measuring."""
    with open(json_path, encoding="utf-8") as fh:
        data = json.load(fh)
    date = (data.get("date") or "")[:10] or None  # the day, as the run drew it
    md = json_path[: -len(".json")] + ".md"
    if date is None and os.path.exists(md):  # results written before the JSON kept the date
        with open(md, encoding="utf-8") as fh:
            found = re.search(r"^(\d{4}-\d{2}-\d{2}) \d{2}:\d{2} UTC", fh.read(), re.M)
        date = found and found.group(1)
    meta = {
        "mode": data["mode"],
        "date": date,
        "python": python_version_of(data),
        "notes": [t for t in data.get("notes", []) if t.startswith("Ir:")],
    }
    svg = json_path[: -len(".json")] + ".svg"
    if not plot(meta, data["rows"], svg):
        return 1
    print("written:", os.path.relpath(svg))
    return 0


# -- the results of every version ----------------------------------------------

SUMMARY_BEGIN = "<!-- results per CPython version: written by benchmarks/run.py, do not edit -->"
SUMMARY_END = "<!-- end of the results per CPython version -->"


def python_version_of(data):
    """ "3.12.1" of a results JSON (older files only kept sys.version)."""
    return data.get("python_version") or (data.get("python") or "").split(" ")[0] or None


def committed_results():
    """{tag: results} of the committed results files benchmarks/results-cp3XY.json,
    oldest version first."""
    found = {}
    for path in glob.glob(os.path.join(HERE, "results-cp3*.json")):
        tag = os.path.basename(path)[len("results-") : -len(".json")]
        with open(path, encoding="utf-8") as fh:
            found[tag] = json.load(fh)
    return dict(sorted(found.items(), key=lambda kv: int(kv[0][3:])))


def summary_markdown(results):
    """The table across versions: module and floor instructions per call, the
    ratio and the verdict of every case on every version measured, and the
    cases at or under the floor on 3.11 that are above their own floor on a
    newer version."""
    if not results:
        return "No per-version results yet: `python3 benchmarks/run.py --python all`."
    tags = list(results)
    versions = {t: python_version_of(results[t]) or t for t in tags}
    keys = []
    for t in tags:
        keys += [r["key"] for r in results[t]["rows"] if r["key"] not in keys]
    by_key = {t: {r["key"]: r for r in results[t]["rows"]} for t in tags}
    lines = [
        "Instructions per call (callgrind), module / floor of the same version, "
        "module/floor and the verdict; standard calls in bold.",
        "",
        "| call | target | " + " | ".join(f"CPython {versions[t]}" for t in tags) + " |",
        "|---|:-:|" + "---:|" * len(tags),
    ]
    for key in keys:
        first = next(by_key[t][key] for t in tags if key in by_key[t])
        label = f"`{first['function']}` " + (
            f"**{first['call']}**" if first["standard"] else first["call"]
        )
        allowed, extra = row_target(first)
        target = "—" if allowed is None else f"≤ {allowed:.2f}×" + (f", +{extra}" if extra else "")
        cells = []
        for t in tags:
            r = by_key[t].get(key)
            ir = (r or {}).get("ir") or {}
            if ir.get("module") is None or ir.get("floor") is None:
                cells.append("—")
                continue
            verdict = {True: " yes", False: " **no**", None: ""}[r["met"]]
            cells.append(
                f"{ir['module']:,.0f} / {ir['floor']:,.0f}: "
                f"{fmt_ratio(r['ir_module_over_floor'])}{verdict}"
            )
        lines.append(f"| {label} | {target} | " + " | ".join(cells) + " |")
    met_cells = []
    for t in tags:
        judged = [r for r in results[t]["rows"] if r["met"] is not None]
        met_cells.append(f"met on {sum(r['met'] for r in judged)} of {len(judged)}")
    lines.append("| | | " + " | ".join(met_cells) + " |")
    base = "cp311" if "cp311" in tags else None
    if base:
        slipped = []
        for t in tags:
            if t == base:
                continue
            for key in keys:
                old, new = by_key[base].get(key), by_key[t].get(key)
                if not old or not new:
                    continue
                r_old, r_new = old["ir_module_over_floor"], new["ir_module_over_floor"]
                if r_old is not None and r_new is not None and r_old <= 1.0 < r_new:
                    over = new["ir"]["module"] - new["ir"]["floor"]
                    slipped.append(f"`{key}` on {versions[t]} ({r_new:.2f}×, +{over:,.0f} Ir)")
        lines += [
            "",
            "At or under the floor on 3.11 and above its own floor on a newer version: "
            + ("; ".join(slipped) if slipped else "none")
            + ".",
        ]
    lines += ["", "Runs:", ""]
    for t in tags:
        d = results[t]
        sha = (d.get("module_sha256") or "")[:12]
        lines.append(
            f"- CPython {versions[t]}: [results-{t}.md](results-{t}.md), "
            f"[chart](results-{t}.svg); {d['mode']} run, {d.get('date', 'undated')}"
            + (f", module sha256 {sha}" if sha else "")
            + (f", source tree at {d['source_tree']}" if d.get("source_tree") else "")
            + "."
        )
    return "\n".join(lines)


def write_summary(readme=None):
    """Rewrites the section of benchmarks/README.md between the two markers
    from the committed results files of every version."""
    readme = readme or os.path.join(HERE, "README.md")
    with open(readme, encoding="utf-8") as fh:
        text = fh.read()
    start, end = text.find(SUMMARY_BEGIN), text.find(SUMMARY_END)
    if start < 0 or end < start:
        print(f"{os.path.relpath(readme, ROOT)}: no section for the table across versions")
        return False
    body = summary_markdown(committed_results())
    new = text[: start + len(SUMMARY_BEGIN)] + "\n" + body + "\n" + text[end:]
    if new != text:
        with open(readme, "w", encoding="utf-8") as fh:
            fh.write(new)
    print("written:", os.path.relpath(readme, ROOT), "(the table across versions)")
    return True


# -- several versions -------------------------------------------------------

VERSIONS = ("3.11", "3.12", "3.13")


def find_interpreter(version):
    """The interpreter of a version "3.12": FREE_MODELS_PYTHON312 if set, else
    pyenv's newest 3.12.x, else python3.12 on PATH."""
    named = os.environ.get("FREE_MODELS_PYTHON" + version.replace(".", ""))
    if named:
        return named
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = glob.glob(os.path.join(pyenv, "versions", f"{version}.*", "bin", f"python{version}"))
    found = [f for f in found if re.search(rf"/{re.escape(version)}\.\d+/bin/", f)]
    if found:
        return max(found, key=lambda f: int(f.split(os.sep)[-3].split(".")[2]))
    on_path = shutil.which(f"python{version}")
    if on_path:
        return on_path
    raise SystemExit(f"no CPython {version}: set FREE_MODELS_PYTHON{version.replace('.', '')}")


def bench_requirements():
    import tomllib

    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as fh:
        return tomllib.load(fh)["project"]["optional-dependencies"]["bench"]


def bench_venv(version):
    """build/bench-venv-cp3XY: a venv of that version with the bench extra's
    packages (pyperf, matplotlib, setuptools), made once and then reused."""
    interpreter = find_interpreter(version)
    venv = os.path.join(ROOT, "build", "bench-venv-cp" + version.replace(".", ""))
    python = os.path.join(venv, "bin", "python")
    want = subprocess.run(
        [interpreter, "-c", "import sys; print(sys.version)"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    have = (
        subprocess.run(
            [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
        ).stdout
        if os.path.exists(python)
        else None
    )
    if have != want:  # missing, or made from another build of that version
        shutil.rmtree(venv, ignore_errors=True)
        sh([interpreter, "-m", "venv", venv])
    probe = "import pyperf, matplotlib, setuptools"
    if subprocess.run([python, "-c", probe], capture_output=True).returncode != 0:
        sh(
            [
                python,
                "-m",
                "pip",
                "install",
                "--quiet",
                "--disable-pip-version-check",
                *bench_requirements(),
            ]
        )
    return python


def without_option(argv, option):
    """argv without `option VALUE` and `option=VALUE`."""
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg == option:
            skip = True
        elif not arg.startswith(option + "="):
            out.append(arg)
    return out


def run_versions(a, argv):
    """This script once per version, each from its own venv, with the other
    arguments; then the table across versions.  Every version runs even if
    one fails; the exit status says whether all passed."""
    wanted = VERSIONS if a.python.strip() == "all" else [v for v in a.python.split(",") if v]
    forwarded = without_option(argv, "--python")
    failed, took = [], {}
    for item in wanted:
        if os.sep in item:  # an interpreter (a venv's python) given by path
            python = item
        elif re.fullmatch(r"3\.\d+", item):
            python = bench_venv(item)
        else:
            raise SystemExit(
                f"--python: 3.11, 3.12, 3.13, all, or an interpreter's path; not {item}"
            )
        print(f"=== {item}: {python}", flush=True)
        t0 = time.monotonic()
        rc = subprocess.run([python, os.path.abspath(__file__), *forwarded]).returncode
        took[item] = time.monotonic() - t0
        if rc != 0:
            failed.append(item)
    if write_summary_wanted(a):
        write_summary()
    print("time per version: " + ", ".join(f"{v} {s:.0f} s" for v, s in took.items()))
    if failed:
        print(
            "FAILED on: "
            + ", ".join(failed)
            + (
                " (their results files, and their columns of the table across versions, "
                "are those of an earlier run)"
                if write_summary_wanted(a)
                else ""
            )
        )
        return 1
    return 0


def write_summary_wanted(a):
    """Whether a run writes the committed results (and so the table across versions)."""
    measured = set(a.impls if isinstance(a.impls, list) else a.impls.split(","))
    return not (a.quick or a.smoke or a.pyperf_only or a.only or a.output_dir) and measured >= set(
        C.IMPLS
    )


def main():
    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    mode = p.add_mutually_exclusive_group()
    mode.add_argument(
        "--quick",
        "--callgrind-only",
        dest="quick",
        action="store_true",
        help="callgrind only, written to build/bench/ (not the committed results)",
    )
    mode.add_argument(
        "--smoke",
        action="store_true",
        help="results check and tiny loops, for CI (not a measurement)",
    )
    mode.add_argument("--pyperf-only", action="store_true", help="pyperf only, no callgrind")
    mode.add_argument(
        "--pyperf",
        action="store_true",
        help="pyperf wall clock too (meaningful on a quiet machine only)",
    )
    p.add_argument(
        "--python",
        metavar="VERSIONS",
        help="run on each of these CPython versions, comma-separated (3.11,3.12,3.13), "
        "or 'all': each from its venv build/bench-venv-cp3XY (made from pyenv's "
        "interpreter, or FREE_MODELS_PYTHON3XY), with the other arguments; an item "
        "with a slash is an interpreter to use as it is",
    )
    p.add_argument(
        "--cases",
        "--only",
        dest="only",
        action="append",
        metavar="NAMES",
        help="comma-separated case keys, function names or patterns "
        "('get_optimal_params/*-new'); repeatable; see --list",
    )
    p.add_argument(
        "--impls",
        default=",".join(C.IMPLS),
        help="which implementations to measure, of twin,module,floor "
        "(the results check always compares all three)",
    )
    p.add_argument("--list", action="store_true", help="list the case keys and exit")
    which = p.add_mutually_exclusive_group()
    which.add_argument(
        "--build-module",
        metavar="DIR",
        help="where the module is built from this source tree (Release, -g) and "
        f"benchmarked; default build/bench-module-{C.TAG}",
    )
    which.add_argument(
        "--module-path",
        metavar="DIR",
        help="benchmark the module found in DIR/routes/ instead of a build of this tree",
    )
    which.add_argument(
        "--installed",
        action="store_true",
        help="benchmark the module installed for this interpreter instead of a build of this tree",
    )
    p.add_argument("--twin", default=C.DEFAULT_TWIN, help="the pure-Python twin (tests/twin.py)")
    p.add_argument(
        "--floor-dir",
        help=f"where the floor is built (build/floor-{C.TAG}; "
        f"build/floor-{C.TAG}-log-always with BENCH_FLOOR_LOG_ALWAYS=1, "
        "a floor that calls log.info even when INFO is off)",
    )
    p.add_argument("--calls", type=int, help="calls per callgrind loop (2000; smoke 20)")
    p.add_argument("--warmup", type=int, help="warm-up calls before each callgrind loop")
    p.add_argument("--processes", type=int, default=8, help="pyperf worker processes")
    p.add_argument("--values", type=int, default=3, help="pyperf values per process")
    p.add_argument(
        "--output-dir",
        help=f"where the results go, as results-{C.TAG}.* (default: benchmarks/ for a run "
        "of every case and implementation, build/bench/ otherwise)",
    )
    p.add_argument("--no-plot", action="store_true", help="no SVG chart")
    p.add_argument(
        "--replot",
        metavar="JSON",
        nargs="*",
        help="only redraw the chart of results JSONs (default: every "
        "benchmarks/results-cp3XY.json) beside them, from those files alone",
    )
    p.add_argument(
        "--summary",
        action="store_true",
        help="only rewrite the table across versions in benchmarks/README.md "
        "from the committed results files",
    )
    p.add_argument(
        "--no-check",
        action="store_true",
        help="measure even if the implementations' results differ",
    )
    argv = sys.argv[1:]
    a = p.parse_args(argv)
    if a.replot is not None:
        paths = a.replot or sorted(glob.glob(os.path.join(HERE, "results-cp3*.json")))
        return max([replot(os.path.abspath(path)) for path in paths] or [0])
    if a.summary:
        return 0 if write_summary() else 1
    if a.list:
        for c in C.CASES:
            print(f"{c.key:40} {c.function}({c.call_text})  {c.label}")
        return 0
    if a.python:
        return run_versions(a, argv)
    committed = write_summary_wanted(a)
    a.command = " ".join(["python3", "benchmarks/run.py", *argv])
    a.impls = [i for i in C.IMPLS if i in a.impls.split(",")]
    if not a.impls:
        raise SystemExit(f"--impls: choose among {','.join(C.IMPLS)}")
    a.twin = os.path.abspath(a.twin)
    if a.floor_dir is None:
        a.floor_dir = C.DEFAULT_FLOOR_DIR + (
            "-log-always" if os.environ.get("BENCH_FLOOR_LOG_ALWAYS") == "1" else ""
        )
    a.floor_dir = os.path.abspath(a.floor_dir)
    a.calls = a.calls or (20 if a.smoke else 2000)
    a.warmup = a.warmup if a.warmup is not None else (5 if a.smoke else 200)
    every = not a.only and len(a.impls) == 3
    a.mode_text = (
        "smoke"
        if a.smoke
        else "quick (callgrind only)"
        if a.quick
        else "pyperf-only"
        if a.pyperf_only
        else ("full (callgrind and pyperf)" if a.pyperf else "callgrind")
        if every
        else "partial"
    )
    outdir = os.path.abspath(
        a.output_dir or (HERE if committed else os.path.join(ROOT, "build", "bench"))
    )
    workdir = fresh_workdir()
    os.makedirs(outdir, exist_ok=True)
    if not (a.module_path or a.installed):
        a.module_path = build_module(
            os.path.abspath(os.path.join(ROOT, a.build_module or f"build/bench-module-{C.TAG}"))
        )
    if a.module_path:
        a.module_path = os.path.abspath(a.module_path)
    elif importlib.util.find_spec("routes") is None or (
        importlib.util.find_spec("routes.free_models") is None
    ):
        raise SystemExit(f"--installed: routes.free_models is not installed for {sys.executable}")

    a.load_before = os.getloadavg()[0]
    build_floor(a.floor_dir)
    impls, _ = C.load_all(a.module_path, a.twin, a.floor_dir)
    a.module_file = impls["module"].__file__
    print("module:", a.module_file)
    module_digest = digest(a.module_file)
    cases = C.select_cases(a.only)
    problems = C.check_same(impls, cases)
    for prob in problems:
        print("DIFFERENT:", prob)
    if problems and not a.no_check:
        print("the implementations disagree on the benchmark calls; --no-check to measure anyway")
        return 1
    if not problems:
        print(f"results check: the three implementations agree on {len(cases)} calls")

    t0 = time.monotonic()
    ir = None if a.pyperf_only else run_callgrind(a, workdir)
    t1 = time.monotonic()
    times = run_pyperf(a, workdir) if (a.pyperf or a.pyperf_only or a.smoke) else None
    t2 = time.monotonic()
    print(f"callgrind part {t1 - t0:.0f} s, pyperf part {t2 - t1:.0f} s")
    if digest(a.module_file) != module_digest:
        # The workers load the module afresh: a rebuild during the run
        # mixes two builds in one table.
        print("ERROR: the module file changed during the run; measure again")
        return 1
    text, rows = build_report(a, cases, ir, times, problems)
    stem = (
        "results"
        if committed or a.output_dir
        else {"smoke": "smoke-results", "quick (callgrind only)": "quick-results"}.get(
            a.mode_text, "partial-results"
        )
    ) + f"-{C.TAG}"
    md = os.path.join(outdir, stem + ".md")
    svg = os.path.join(outdir, stem + ".svg")
    day = f"{_dt.datetime.now(_dt.UTC):%Y-%m-%d}"
    try:
        meta = {
            "mode": a.mode_text,
            "date": day,
            "python": platform.python_version(),
            "notes": notes(a, True, None),
        }
        plotted = bool(ir) and not a.no_plot and plot(meta, rows, svg)
    except Exception as exc:  # noqa: BLE001 - a chart is no reason to lose a run
        print(f"no chart: {type(exc).__name__}: {exc}")
        plotted = False
    if plotted:
        text = text.replace(
            "\n\n## Instructions per call",
            f"\n\n![instructions per call]({stem}.svg)\n\n## Instructions per call",
            1,
        )
    with open(md, "w", encoding="utf-8") as fh:
        fh.write(text)
    with open(os.path.join(outdir, stem + ".json"), "w", encoding="utf-8") as fh:
        json.dump(
            {
                "mode": a.mode_text,
                "command": a.command,
                "date": f"{_dt.datetime.now(_dt.UTC):%Y-%m-%d %H:%M UTC}",
                "notes": notes(a, ir, times),
                "python": sys.version,
                "python_version": platform.python_version(),
                "tag": C.TAG,
                "module": os.path.relpath(a.module_file, ROOT)
                if a.module_file.startswith(ROOT + os.sep)
                else a.module_file,
                "module_sha256": module_digest,
                "source_tree": git_head(),
                "floor": os.path.relpath(a.floor_dir, ROOT),
                "hash_seed": 0,
                "calls_per_loop": a.calls,
                "warmup_calls": a.warmup,
                "pyperf": None
                if not times
                else {"processes": a.processes, "values": a.values, "single_value": a.smoke},
                "rows": rows,
            },
            fh,
            indent=1,
        )
    print(text)
    written = [md, md[:-3] + ".json"] + ([svg] if plotted else [])
    print("written:", ", ".join(os.path.relpath(w, ROOT) for w in written))
    if ir:
        print(
            f"callgrind dumps: {os.path.relpath(workdir, ROOT)}/callgrind/ "
            "(index.json maps case|impl to a dump for callgrind_annotate and cgtop.py)"
        )
    if committed and outdir == HERE:
        write_summary()
    return 0


if __name__ == "__main__":
    sys.exit(main())
