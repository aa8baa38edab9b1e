#!/usr/bin/env python3
"""Benchmarks of routes.free_models against its pure-Python twin and a C floor.

    python3 benchmarks/run.py            # full run: callgrind + pyperf, writes
                                         # benchmarks/results.{md,json,svg}
    python3 benchmarks/run.py --quick    # callgrind only (a few minutes),
                                         # writes build/bench/quick-results.*
    python3 benchmarks/run.py --callgrind-only --impls module,floor --cases KEY[,KEY...]
                                         # a few cases, module and floor only:
                                         # seconds; build/bench/quick-results.*
    python3 benchmarks/run.py --smoke    # seconds: same results check, tiny
                                         # loops (CI), build/bench/smoke-results.*

Every run first builds the floor (benchmarks/floor, into build/floor) and
checks that the implementations give the same results on the benchmark calls.
Measures, per call:

  Ir    instructions from valgrind --tool=callgrind (PYTHONHASHSEED=0),
        counted only around a loop of --calls calls (client requests), minus
        the same loop around an empty C call with the same argument
        expressions: the net cost of the function, with the construction of
        a new argument per call (a new str, a new dict) netted out.  One
        valgrind process per case, one loop code object per implementation:
        a case measured alone counts the same as in the full table.
  time  pyperf wall clock of the same loop; median (and std dev) per call,
        net of the empty-call loop's median.

Ratios: module/floor is the distance from the plain-C limit (lower is better);
"met" is module <= 1.00x floor, or for binding errors and an index below the
base <= 1.20x floor and at most 200 instructions above it.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import glob
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cases as C  # noqa: E402

ROOT = C.ROOT
TARGET_FLOOR = 1.00  # module/floor for the cases with target FLOOR
TARGET_ERROR = 1.20  # module/floor for the cases with target ERROR ...
TARGET_ERROR_IR = 200  # ... and at most this many instructions above the floor


def sh(cmd, quiet=False, **kw):
    print("+", " ".join(cmd if not quiet else cmd[:1] + ["...", *cmd[-2:]]), flush=True)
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


def build_module(build_dir):
    """An unstripped Release build of the module (the flags of `pip install .`
    plus -g), for --module-path and callgrind_annotate; never installed."""
    sh(
        [
            "cmake",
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
    sh(["cmake", "--build", build_dir, "-j2"], stdout=subprocess.DEVNULL)
    site = os.path.join(build_dir, "site", "routes")
    os.makedirs(site, exist_ok=True)
    for so in glob.glob(os.path.join(build_dir, "free_models*.so")):
        shutil.copy2(so, site)
    return os.path.join(build_dir, "site")


def digest(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


def fresh_workdir():
    """build/bench/run-<pid>/ for this run's callgrind dumps and pyperf file,
    so that runs side by side do not clobber each other.  The directories of
    finished runs are removed when the next run starts."""
    base = os.path.join(ROOT, "build", "bench")
    os.makedirs(base, exist_ok=True)
    for old in glob.glob(os.path.join(base, "run-*")):
        try:
            os.kill(int(old.rsplit("-", 1)[1]), 0)
            continue  # still running
        except (ValueError, ProcessLookupError):
            pass
        except PermissionError:
            continue
        shutil.rmtree(old, ignore_errors=True)
    workdir = os.path.join(base, f"run-{os.getpid()}")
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
    # it gets this interpreter's import path, and the worker checks that it
    # loaded the very module file that the results check used.
    python = os.path.realpath(sys.executable)
    path = [p for p in sys.path if p and os.path.isdir(p)]
    env = dict(
        os.environ,
        PYTHONHASHSEED="0",
        PYTHONPATH=os.pathsep.join([*path, os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep),
    )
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
                python,
                os.path.join(HERE, "_callgrind_worker.py"),
                "--calls",
                str(a.calls),
                "--warmup",
                str(a.warmup),
                "--expect-module",
                a.module_file,
                "--twin",
                a.twin,
                "--floor-dir",
                a.floor_dir,
                "--impls",
                ",".join(a.impls),
                "--only",
                ",".join(keys),
                *(["--module-path", a.module_path] if a.module_path else []),
            ],
            env=env,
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
        json.dump(index, fh, indent=1, sort_keys=True)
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
        "# Benchmark results",
        "",
        f"{now}, {a.mode_text} run of `{a.command}`; CPython "
        f"{platform.python_version()}, {platform.machine()}, {os.cpu_count()} cores; "
        f"load average {a.load_before:.1f} before, {os.getloadavg()[0]:.1f} after "
        "(wall clock is only as quiet as the machine; callgrind counts are not affected).",
        f"Module: `{os.path.relpath(fm.__file__, ROOT) if fm.__file__.startswith(ROOT) else fm.__file__}`; "
        f"twin: `{os.path.relpath(a.twin, ROOT)}`; floor: `benchmarks/floor/floor.c`.",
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
        "Rerun: `python3 benchmarks/run.py` (`--quick` for callgrind only, "
        "`--cases KEY,...` for some cases, `--list` for the keys, `--help` for options).",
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
    """An SVG of one run: left, instructions per call of module, twin and floor
    for every case (log scale when the spread needs it); right, module/floor on
    a linear scale with each case's target and its verdict.  meta: "mode",
    "date" (or None) and "notes" (how Ir was measured).  False when matplotlib
    is missing or nothing was measured."""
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
    fig.suptitle(
        f"routes.free_models: module, pure-Python twin and plain-C floor ({meta['mode']} run{when})\n"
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
    date = data.get("date")
    md = json_path[: -len(".json")] + ".md"
    if date is None and os.path.exists(md):  # results written before the JSON kept the date
        with open(md, encoding="utf-8") as fh:
            found = re.search(r"^(\d{4}-\d{2}-\d{2}) \d{2}:\d{2} UTC", fh.read(), re.M)
        date = found and found.group(1)
    meta = {
        "mode": data["mode"],
        "date": date,
        "notes": [t for t in data.get("notes", []) if t.startswith("Ir:")],
    }
    svg = json_path[: -len(".json")] + ".svg"
    if not plot(meta, data["rows"], svg):
        return 1
    print("written:", os.path.relpath(svg))
    return 0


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
        help="callgrind only, no pyperf",
    )
    mode.add_argument(
        "--smoke",
        action="store_true",
        help="results check and tiny loops, for CI (not a measurement)",
    )
    mode.add_argument("--pyperf-only", action="store_true", help="pyperf only, no callgrind")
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
    p.add_argument(
        "--module-path",
        metavar="DIR",
        help="benchmark the module found in DIR/routes/ instead of the installed one",
    )
    p.add_argument(
        "--build-module",
        metavar="DIR",
        nargs="?",
        const="build/bench-module",
        help="build the module unstripped (Release, -g) into DIR "
        "(default build/bench-module) and benchmark that build",
    )
    p.add_argument("--twin", default=C.DEFAULT_TWIN, help="the pure-Python twin (tests/twin.py)")
    p.add_argument(
        "--floor-dir",
        help="where the floor is built (build/floor; "
        "build/floor-log-always with BENCH_FLOOR_LOG_ALWAYS=1, "
        "a floor that calls log.info even when INFO is off)",
    )
    p.add_argument("--calls", type=int, help="calls per callgrind loop (2000; smoke 20)")
    p.add_argument("--warmup", type=int, help="warm-up calls before each callgrind loop")
    p.add_argument("--processes", type=int, default=8, help="pyperf worker processes")
    p.add_argument("--values", type=int, default=3, help="pyperf values per process")
    p.add_argument(
        "--output-dir",
        help="where the results go (default: benchmarks/ "
        "for a full run of every case, build/bench/ otherwise)",
    )
    p.add_argument("--no-plot", action="store_true", help="no SVG chart")
    p.add_argument(
        "--replot",
        metavar="JSON",
        nargs="?",
        const=os.path.join(HERE, "results.json"),
        help="only redraw the chart of a results JSON (default benchmarks/results.json) "
        "beside it, from that file alone",
    )
    p.add_argument(
        "--no-check",
        action="store_true",
        help="measure even if the implementations' results differ",
    )
    a = p.parse_args()
    if a.replot:
        return replot(os.path.abspath(a.replot))
    if a.list:
        for c in C.CASES:
            print(f"{c.key:40} {c.function}({c.call_text})  {c.label}")
        return 0
    a.command = " ".join(["python3", "benchmarks/run.py", *sys.argv[1:]])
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
    full = not (a.quick or a.smoke or a.pyperf_only or a.only) and len(a.impls) == 3
    a.mode_text = (
        "smoke"
        if a.smoke
        else "quick (callgrind only)"
        if a.quick
        else "pyperf-only"
        if a.pyperf_only
        else "full"
        if full
        else "partial"
    )
    outdir = os.path.abspath(
        a.output_dir or (HERE if full else os.path.join(ROOT, "build", "bench"))
    )
    workdir = fresh_workdir()
    os.makedirs(outdir, exist_ok=True)
    if a.build_module:
        a.module_path = build_module(os.path.abspath(os.path.join(ROOT, a.build_module)))
    if a.module_path:
        a.module_path = os.path.abspath(a.module_path)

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
    print(f"results check: the three implementations agree on {len(cases)} calls")

    t0 = time.monotonic()
    ir = None if a.pyperf_only else run_callgrind(a, workdir)
    t1 = time.monotonic()
    times = None if a.quick else run_pyperf(a, workdir)
    t2 = time.monotonic()
    print(f"callgrind part {t1 - t0:.0f} s, pyperf part {t2 - t1:.0f} s")
    if digest(a.module_file) != module_digest:
        # The workers load the module afresh: a reinstall during the run
        # mixes two builds in one table.
        print("ERROR: the module file changed during the run; measure again")
        return 1
    text, rows = build_report(a, cases, ir, times, problems)
    stem = (
        "results"
        if full or a.output_dir
        else {"smoke": "smoke-results", "quick (callgrind only)": "quick-results"}.get(
            a.mode_text, "partial-results"
        )
    )
    md = os.path.join(outdir, stem + ".md")
    svg = os.path.join(outdir, stem + ".svg")
    try:
        meta = {
            "mode": a.mode_text,
            "date": f"{_dt.datetime.now(_dt.UTC):%Y-%m-%d}",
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
                "module": a.module_file,
                "module_sha256": module_digest,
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
            "(index.json maps case|impl to a dump for callgrind_annotate)"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
