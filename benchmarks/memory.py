"""Memory over many calls: sys.getallocatedblocks() and RSS stay flat.

For each benchmark call (typical calls and error paths alike), runs the call
N times (10**6 by default) in rounds and reports the allocated blocks and the
resident set size after the first round and after the last one.  Exits 1 when
either grows by more than a small allowance.

    python3 benchmarks/memory.py                 # 10**6 calls of every case
    python3 benchmarks/memory.py --calls 100000 --cases resolve_free_model
"""

from __future__ import annotations

import argparse
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402

ROUNDS = 10
BLOCK_ALLOWANCE = 100  # interpreter caches (type attribute cache, free lists)
RSS_ALLOWANCE_KB = 1024


def rss_kb() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def measure(module, case: cases.Case, calls: int) -> tuple[int, int]:
    f = getattr(module, case.function)
    loop, _ = cases.make_loop(case)
    per_round = max(calls // ROUNDS, 1)
    args = case.make_args()
    loop(per_round, f, args)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_kb()
    for _ in range(ROUNDS - 1):
        loop(per_round, f, args)
    gc.collect()
    return sys.getallocatedblocks() - blocks, rss_kb() - rss


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--calls", type=int, default=10**6)
    parser.add_argument(
        "--cases",
        "--only",
        dest="only",
        action="append",
        help="comma-separated case keys, function names or patterns",
    )
    parser.add_argument("--module-path")
    options = parser.parse_args()
    module = cases.load_module(options.module_path)
    cases.set_logging({"module": module}, info=False)
    failed = False
    print(f"{'call':<90} {'blocks':>8} {'RSS kB':>8}")
    for case in cases.select_cases(options.only):
        if case.log_info:
            continue
        blocks, rss = measure(module, case, options.calls)
        bad = blocks > BLOCK_ALLOWANCE or rss > RSS_ALLOWANCE_KB
        failed |= bad
        label = f"{case.function}: {case.label}"
        print(f"{label:<90} {blocks:>+8} {rss:>+8}{'  GROWS' if bad else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
