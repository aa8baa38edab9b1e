#!/usr/bin/env python3
"""Benchmarks of routes.free_models against its pure-Python twin and a C floor.

    python3 benchmarks/run.py            # full run: callgrind + pyperf,
                                         # writes benchmarks/results.{md,json}
    python3 benchmarks/run.py --quick    # callgrind only (about a minute),
                                         # writes build/bench/quick-results.*
    python3 benchmarks/run.py --smoke    # seconds: same results check, tiny
                                         # loops (CI), build/bench/smoke-results.*

Every run first builds the floor (benchmarks/floor, into build/floor) and
checks that the three implementations give the same results on the
benchmark calls.  Measures, per call:

  Ir    instructions from valgrind --tool=callgrind, counted only around a
        loop of --calls calls (client requests), minus the same loop around an
        empty C call with the same arguments: the net cost of the function.
  time  pyperf wall clock of the same loop; median (and std dev) per call,
        net of the empty-call loop's median.

Ratios: twin/module (how much the C++ buys over Python) and module/floor
(how far the module is from a plain C implementation; lower is better).
"""
from __future__ import annotations

import argparse
import datetime as _dt
import glob
import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cases as C  # noqa: E402

ROOT = C.ROOT
TARGET_FLOOR = 1.10        # module/floor, typical calls, every function
TARGET_BELOW_FLOOR = ("get_free_model_choices", "resolve_free_model")
TARGET_TWIN = 1.5          # twin/module, typical calls


def sh(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, check=True, **kw)


def build_floor(floor_dir):
    sh([sys.executable, os.path.join(HERE, "floor", "setup.py"), "-q", "build_ext",
        "--build-lib", floor_dir, "--build-temp", os.path.join(floor_dir, "tmp")],
       stdout=subprocess.DEVNULL)


def build_module(build_dir):
    """An unstripped Release build of the module (the flags of `pip install .`
    plus -g), for --module-path and callgrind_annotate; never installed."""
    sh(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
        "-DCMAKE_CXX_FLAGS=-g", "-DPython_EXECUTABLE=" + sys.executable],
       stdout=subprocess.DEVNULL)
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
        head = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "routes"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "(no git)"
    return f"`{head[:70]}`" + (" with changes under routes/" if dirty else "")


def worker_args(a):
    out = ["--twin", a.twin, "--floor-dir", a.floor_dir]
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
    python = os.path.realpath(sys.executable)
    env = dict(os.environ, PYTHONHASHSEED="0")
    sh([valgrind, "--tool=callgrind", "--quiet",
        f"--callgrind-out-file={os.path.join(cgdir, 'cg.out')}",
        python, os.path.join(HERE, "_callgrind_worker.py"),
        "--calls", str(a.calls), "--warmup", str(a.warmup), *worker_args(a)], env=env)
    counts, index = {}, {}
    for path in glob.glob(os.path.join(cgdir, "cg.out.*")):
        label = total = None
        with open(path, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                if line.startswith(CLIENT_REQUEST):
                    label = line[len(CLIENT_REQUEST):].strip()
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
        for impl in C.IMPLS:
            ir[(case.key, impl)] = (counts[f"{case.key}|{impl}"] - noop) / a.calls
        ir[(case.key, "noop")] = noop / a.calls
    return ir


# -- pyperf --------------------------------------------------------------------

def run_pyperf(a, outdir):
    try:
        import pyperf
    except ImportError:
        raise SystemExit("pyperf is missing: python3 -m pip install pyperf")
    out = os.path.join(outdir, "pyperf.json")
    if os.path.exists(out):
        os.remove(out)
    # smoke: one value of each typical call, only to prove the pipeline works
    opts = ["--debug-single-value", "--typical-only"] if a.smoke else [
        "--processes", str(a.processes), "--values", str(a.values), "--warmups", "1"]
    sh([sys.executable, os.path.join(HERE, "_pyperf_worker.py"), "--quiet", "-o", out,
        *opts, *worker_args(a)])
    suite = pyperf.BenchmarkSuite.load(out)
    raw = {}
    for bench in suite.get_benchmarks():
        values = bench.get_values()
        stdev = bench.stdev() if len(values) > 1 else 0.0
        raw[bench.get_name()] = (bench.median(), stdev)
    times = {}
    for case in C.select_cases(a.only):
        arity = len(case.make_args())
        if f"{case.key}|module" not in raw:
            continue
        noop = raw[f"shape-{arity}-{int(case.error)}|noop"][0]
        for impl in C.IMPLS:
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


def build_report(a, cases, ir, times, problems):
    rows, lines = [], []
    now = _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    import routes.free_models as fm  # already imported by the check
    mode = "smoke" if a.smoke else "quick (callgrind only)" if a.quick else "full"
    lines += [
        "# Benchmark results",
        "",
        f"{now}, {mode} run of `python3 benchmarks/run.py`; CPython "
        f"{platform.python_version()}, {platform.machine()}, {os.cpu_count()} cores; "
        f"load average {a.load_before:.1f} before, {os.getloadavg()[0]:.1f} after "
        "(wall clock is only as quiet as the machine; callgrind counts are not affected).",
        f"Module: `{os.path.relpath(fm.__file__, ROOT) if fm.__file__.startswith(ROOT) else fm.__file__}`; "
        f"twin: `{os.path.relpath(a.twin, ROOT)}`; floor: `benchmarks/floor/floor.c`.",
        f"Module file built {_dt.datetime.fromtimestamp(os.path.getmtime(fm.__file__), _dt.timezone.utc):%Y-%m-%d %H:%M UTC}, "
        f"sha256 {digest(fm.__file__)[:12]}; source tree at {git_head()}.",
        "",
        "- **Ir**: instructions per call from callgrind "
        f"({a.calls} calls in a loop, minus the same loop around an empty C call).",
        "- **ns**: pyperf wall clock per call, median ± std dev, net of the "
        "empty-call loop's median"
        + ("" if a.smoke else f" ({a.processes} processes × {a.values} values).")
        + (" Smoke run: one value, not a measurement." if a.smoke else ""),
        "- twin/module above 1 means the module is faster than the twin; "
        "module/floor below 1 means the module beats the plain C floor.",
        "- Logging: the module's logger at WARNING (INFO records dropped), except "
        "rows marked INFO (records made and given to a `logging.NullHandler`).",
        "",
    ]
    if problems:
        lines += ["**Results differ between implementations:**", ""]
        lines += [f"- {p}" for p in problems] + [""]
    for function in C.FUNCTIONS:
        fcases = [c for c in cases if c.function == function]
        if not fcases:
            continue
        lines += [f"## {function}", "",
                  "| call | twin Ir | module Ir | floor Ir | twin/module | module/floor "
                  "| twin ns | module ns | floor ns | twin/module | module/floor |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for c in fcases:
            i = {k: (ir or {}).get((c.key, k)) for k in C.IMPLS}
            t = {k: (times or {}).get((c.key, k)) for k in C.IMPLS}
            tm = {k: (v[0] if v else None) for k, v in t.items()}
            row = {
                "key": c.key, "function": function, "call": c.label,
                "typical": c.typical, "error": c.error, "log_info": c.log_info,
                "ir": i, "ir_empty_call": (ir or {}).get((c.key, "noop")),
                "time_s": {k: (None if v is None else {"median": v[0], "stdev": v[1]})
                           for k, v in t.items()},
                "time_empty_call_s": ((times or {}).get((c.key, "noop")) or (None,))[0],
                "ir_twin_over_module": ratio(i["twin"], i["module"]),
                "ir_module_over_floor": ratio(i["module"], i["floor"]),
                "time_twin_over_module": ratio(tm["twin"], tm["module"]),
                "time_module_over_floor": ratio(tm["module"], tm["floor"]),
            }
            rows.append(row)
            label = ("**" + c.label + "**") if c.typical else c.label
            lines.append(
                f"| {label} | {fmt_ir(i['twin'])} | {fmt_ir(i['module'])} | "
                f"{fmt_ir(i['floor'])} | {fmt_ratio(row['ir_twin_over_module'])} | "
                f"{fmt_ratio(row['ir_module_over_floor'])} | {fmt_time(t['twin'])} | "
                f"{fmt_time(t['module'])} | {fmt_time(t['floor'])} | "
                f"{fmt_ratio(row['time_twin_over_module'])} | "
                f"{fmt_ratio(row['time_module_over_floor'])} |")
        lines.append("")
    lines += targets(rows)
    if ir:
        empties = sorted({(len(c.make_args()), c.error, round(ir[(c.key, 'noop')]))
                          for c in cases})
        lines += ["", "Empty-call loop subtracted (Ir per iteration, by loop shape): "
                  + ", ".join(f"{n} args{' in try' if e else ''}: {v}" for n, e, v in empties)
                  + "."]
    lines += ["", "Typical calls in bold. Rerun: `python3 benchmarks/run.py` "
              "(`--quick` for callgrind only, `--help` for options)."]
    return "\n".join(lines) + "\n", rows


def targets(rows):
    typical = [r for r in rows if r["typical"] and r["ir"]["module"] is not None]
    if not typical:
        return []
    out = ["## Targets (typical calls, callgrind)", "",
           "| call | module/floor | target | twin/module | target | met |",
           "|---|---:|---:|---:|---:|:-:|"]
    for r in typical:
        limit = 1.00 if r["function"] in TARGET_BELOW_FLOOR else TARGET_FLOOR
        mf, tm = r["ir_module_over_floor"], r["ir_twin_over_module"]
        below = mf is not None and (mf < limit if limit == 1.00 else mf <= limit)
        met = below and tm is not None and tm >= TARGET_TWIN
        op = "<" if limit == 1.00 else "≤"
        out.append(f"| {r['function']}: {r['call']} | {fmt_ratio(mf)} | {op} {limit:.2f}× | "
                   f"{fmt_ratio(tm)} | ≥ {TARGET_TWIN:.1f}× | {'yes' if met else 'no'} |")
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="callgrind only, no pyperf")
    mode.add_argument("--smoke", action="store_true",
                      help="results check and tiny loops, for CI (not a measurement)")
    mode.add_argument("--pyperf-only", action="store_true", help="pyperf only, no callgrind")
    p.add_argument("--only", action="append", metavar="NAME",
                   help="a function name or a case key (repeatable); see --list")
    p.add_argument("--list", action="store_true", help="list the case keys and exit")
    p.add_argument("--module-path", metavar="DIR",
                   help="benchmark the module found in DIR/routes/ instead of the installed one")
    p.add_argument("--build-module", metavar="DIR", nargs="?", const="build/bench-module",
                   help="build the module unstripped (Release, -g) into DIR "
                        "(default build/bench-module) and benchmark that build")
    p.add_argument("--twin", default=C.DEFAULT_TWIN, help="the pure-Python twin (tests/twin.py)")
    p.add_argument("--floor-dir", default=C.DEFAULT_FLOOR_DIR)
    p.add_argument("--calls", type=int, help="calls per callgrind loop (2000; smoke 20)")
    p.add_argument("--warmup", type=int, help="warm-up calls before each callgrind loop")
    p.add_argument("--processes", type=int, default=8, help="pyperf worker processes")
    p.add_argument("--values", type=int, default=3, help="pyperf values per process")
    p.add_argument("--output-dir", help="where results.md/json go (default: benchmarks/ "
                   "for a full run, build/bench/ otherwise)")
    p.add_argument("--no-check", action="store_true",
                   help="measure even if the implementations' results differ")
    a = p.parse_args()
    if a.list:
        for c in C.CASES:
            print(f"{c.key:40} {c.label}")
        return 0
    a.twin = os.path.abspath(a.twin)
    a.floor_dir = os.path.abspath(a.floor_dir)
    a.calls = a.calls or (20 if a.smoke else 2000)
    a.warmup = a.warmup if a.warmup is not None else (5 if a.smoke else 200)
    full = not (a.quick or a.smoke or a.pyperf_only or a.only)
    outdir = os.path.abspath(a.output_dir or (HERE if full else os.path.join(ROOT, "build", "bench")))
    workdir = fresh_workdir()
    os.makedirs(outdir, exist_ok=True)
    if a.build_module:
        a.module_path = build_module(os.path.abspath(os.path.join(ROOT, a.build_module)))
    if a.module_path:
        a.module_path = os.path.abspath(a.module_path)

    a.load_before = os.getloadavg()[0]
    build_floor(a.floor_dir)
    impls, _ = C.load_all(a.module_path, a.twin, a.floor_dir)
    print("module:", impls["module"].__file__)
    module_digest = digest(impls["module"].__file__)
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
    if digest(impls["module"].__file__) != module_digest:
        # The workers load the module afresh: a reinstall during the run
        # mixes two builds in one table.
        print("ERROR: the module file changed during the run; measure again")
        return 1
    text, rows = build_report(a, cases, ir, times, problems)
    stem = "results" if full or a.output_dir else \
        ("smoke-results" if a.smoke else "quick-results" if a.quick else "partial-results")
    md = os.path.join(outdir, stem + ".md")
    with open(md, "w", encoding="utf-8") as fh:
        fh.write(text)
    with open(os.path.join(outdir, stem + ".json"), "w", encoding="utf-8") as fh:
        json.dump({"mode": "smoke" if a.smoke else "quick" if a.quick else "full",
                   "python": sys.version, "module": impls["module"].__file__,
                   "module_sha256": module_digest,
                   "calls_per_loop": a.calls, "rows": rows}, fh, indent=1)
    print(text)
    print("written:", os.path.relpath(md, ROOT), "and", stem + ".json")
    if ir:
        print(f"callgrind dumps: {os.path.relpath(workdir, ROOT)}/callgrind/ "
              "(index.json maps case|impl to a dump for callgrind_annotate)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
