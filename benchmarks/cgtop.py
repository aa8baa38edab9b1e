#!/usr/bin/env python3
"""Where one benchmark loop's instructions go: self cost per function (and the
inclusive cost of the calls each function makes) from one callgrind dump of
run.py, per call of the measured loop.

    python3 benchmarks/cgtop.py 'get_optimal_params/exact|module'   # latest run
    python3 benchmarks/cgtop.py 'get_optimal_params/exact|module' --tag cp313
    python3 benchmarks/cgtop.py build/bench/run-cp311-123/callgrind/case04.out.4 --calls 2000
    python3 benchmarks/cgtop.py 'build_endpoint/headers-none|floor' --top 40

A label "<case key>|<impl>" is looked up in the index.json of the newest
build/bench/run-<tag>-*/callgrind/ directory that has it (of any CPython
version, or of the one --tag names).  Loop overhead (the interpreter's
loop, the call path) is included: compare with the "|noop" dump of the same
case.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COST = re.compile(r"^[+\-*]?\d*\s+(\d+)")


def resolve(target: str, tag: str = "*") -> tuple[str, int | None]:
    if os.path.exists(target):
        return target, None
    runs = sorted(
        glob.glob(os.path.join(ROOT, "build", "bench", f"run-{tag}-*", "callgrind", "index.json")),
        key=os.path.getmtime,
        reverse=True,
    )
    for index in runs:
        with open(index) as fh:
            data = json.load(fh)
        found = data.get("dumps", data).get(target)
        if found:
            return os.path.join(ROOT, found), data.get("calls_per_loop")
    raise SystemExit(f"no dump {target!r} in {len(runs)} run(s) under build/bench/")


def parse(path: str):
    """(self cost per function, inclusive cost of calls per (caller, callee))"""
    names: dict[str, str] = {}
    self_cost: dict[str, int] = defaultdict(int)
    calls: dict[tuple[str, str], int] = defaultdict(int)
    fn = cfn = None
    pending_call = False

    def name(rest: str) -> str:
        # "(12) name" defines an id, "(12)" uses it, "name" has none
        m = re.match(r"\((\d+)\)(?:\s+(.*))?$", rest)
        if not m:
            return rest
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), rest)

    with open(path, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            if line.startswith("fn="):
                fn = name(line[3:].strip())
            elif line.startswith("cfn="):
                cfn = name(line[4:].strip())
            elif line.startswith("calls="):
                pending_call = True
            else:
                m = COST.match(line)
                if not m or fn is None:
                    continue
                cost = int(m.group(1))
                if pending_call:
                    calls[(fn, cfn)] += cost
                    pending_call = False
                else:
                    self_cost[fn] += cost
    return self_cost, calls


def main() -> int:
    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("dump", help="a dump file, or a label '<case key>|<impl>'")
    p.add_argument(
        "--calls",
        type=int,
        help="calls in the measured loop (default: the run's, or 2000 for a dump file)",
    )
    p.add_argument("--top", type=int, default=25)
    p.add_argument("--tag", default="*", help="the CPython version's runs only: cp311, cp312...")
    a = p.parse_args()
    path, calls = resolve(a.dump, a.tag)
    a.calls = a.calls or calls or 2000
    self_cost, calls = parse(path)
    total = sum(self_cost.values())
    print(f"{path}: {total / a.calls:,.0f} Ir per call (loop overhead included)")
    print(f"{'self/call':>10}  function")
    for fn, cost in sorted(self_cost.items(), key=lambda kv: -kv[1])[: a.top]:
        print(f"{cost / a.calls:>10,.1f}  {fn}")
    print(f"\n{'incl/call':>10}  caller -> callee")
    # the interpreter's frames above the loop carry the whole total: left out
    inner = {k: v for k, v in calls.items() if v < 0.9 * total}
    for (fn, cfn), cost in sorted(inner.items(), key=lambda kv: -kv[1])[: a.top]:
        print(f"{cost / a.calls:>10,.1f}  {fn} -> {cfn}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
