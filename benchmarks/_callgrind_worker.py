"""Run under `valgrind --tool=callgrind` by run.py (once per case): for every
case and every implementation (module, floor, twin, then the empty call, as a
builtin and through a callable type of its own), a
warm-up loop, then callgrind's counters are zeroed, the measured loop runs,
and the counters are dumped with the label "<case key>|<impl>".  Only the
measured loops are counted.

Its parameters come as JSON on stdin (run.py gives every worker the same
command line and environment): "path" (put before the import path), "calls",
"warmup", "expect_module", "twin", "floor_dir", "impls" ("1" or "0" for each
of cases.IMPLS), "module_path" and "only" (case keys)."""

import json
import os
import sys

a = json.load(sys.stdin)
# benchmarks/ (this script's folder) stays first; paths are relative to the
# project root, where run.py starts the worker
sys.path[1:1] = [p for p in a["path"] if p not in sys.path]
import cases as C  # noqa: E402

impls, probe = C.load_all(a["module_path"], a["twin"], a["floor_dir"])
if not probe.on_valgrind():
    sys.exit("run me under valgrind --tool=callgrind (run.py does)")
if a["expect_module"] and os.path.realpath(impls["module"].__file__) != os.path.realpath(
    a["expect_module"]
):
    sys.exit(f"the worker loaded {impls['module'].__file__}, not {a['expect_module']}")
# the module first, so that its count never depends on whether the twin ran
wanted = {impl for impl, flag in zip(C.IMPLS, a["impls"]) if flag == "1"}
chosen = [i for i in ("module", "floor", "twin") if i in wanted]
for case in C.select_cases(a["only"]):
    C.set_logging(impls, case.log_info)
    for impl in chosen + ["noop", "noop_typed"]:
        loop, _ = C.make_loop(case, fresh=True)
        f = getattr(probe, impl) if impl.startswith("noop") else getattr(impls[impl], case.function)
        args = case.make_args()
        loop(a["warmup"], f, args)
        probe.zero_stats()
        loop(a["calls"], f, args)
        probe.dump_stats(f"{case.key}|{impl}")
    C.set_logging(impls, False)
