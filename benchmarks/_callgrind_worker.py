"""Run under `valgrind --tool=callgrind` by run.py (once per case): for every
case and every implementation (module, floor, twin, then the empty call, as a
builtin and through a callable type of its own), a
warm-up loop, then callgrind's counters are zeroed, the measured loop runs,
and the counters are dumped with the label "<case key>|<impl>".  Only the
measured loops are counted."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases as C  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--module-path")
p.add_argument("--twin", default=C.DEFAULT_TWIN)
p.add_argument("--floor-dir", default=C.DEFAULT_FLOOR_DIR)
p.add_argument("--calls", type=int, default=2000)
p.add_argument("--warmup", type=int, default=200)
p.add_argument("--only", action="append")
p.add_argument("--impls", default=",".join(C.IMPLS))
p.add_argument("--expect-module", help="fail unless the module is loaded from this file")
a = p.parse_args()

impls, probe = C.load_all(a.module_path, a.twin, a.floor_dir)
if not probe.on_valgrind():
    sys.exit("run me under valgrind --tool=callgrind (run.py does)")
if a.expect_module and os.path.realpath(impls["module"].__file__) != os.path.realpath(
    a.expect_module
):
    sys.exit(f"the worker loaded {impls['module'].__file__}, not {a.expect_module}")
# the module first, so that its count never depends on whether the twin ran
chosen = [i for i in ("module", "floor", "twin") if i in a.impls.split(",")]
for case in C.select_cases(a.only):
    C.set_logging(impls, case.log_info)
    for impl in chosen + ["noop", "noop_typed"]:
        loop, _ = C.make_loop(case, fresh=True)
        f = getattr(probe, impl) if impl.startswith("noop") else getattr(impls[impl], case.function)
        args = case.make_args()
        loop(a.warmup, f, args)
        probe.zero_stats()
        loop(a.calls, f, args)
        probe.dump_stats(f"{case.key}|{impl}")
    C.set_logging(impls, False)
