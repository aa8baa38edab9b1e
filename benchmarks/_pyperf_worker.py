"""The pyperf half of run.py: one benchmark "<case key>|<impl>" per case and
implementation, plus "<shape>|noop" empty-call loops (one per loop shape).
Each value is the time of `loops` calls in a loop; pyperf spawns the worker
processes and reports the time per call."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases as C  # noqa: E402
import pyperf  # noqa: E402


def forward(cmd, args):
    if args.module_path:
        cmd.extend(("--module-path", args.module_path))
    cmd.extend(("--twin", args.twin, "--floor-dir", args.floor_dir))
    for o in args.only or ():
        cmd.extend(("--only", o))
    if args.standard_only:
        cmd.append("--standard-only")
    cmd.extend(("--impls", args.impls))


runner = pyperf.Runner(add_cmdline_args=forward)
runner.argparser.add_argument("--module-path")
runner.argparser.add_argument("--twin", default=C.DEFAULT_TWIN)
runner.argparser.add_argument("--floor-dir", default=C.DEFAULT_FLOOR_DIR)
runner.argparser.add_argument("--only", action="append")
runner.argparser.add_argument("--standard-only", action="store_true")
runner.argparser.add_argument("--impls", default=",".join(C.IMPLS))
args = runner.parse_args()
impls, probe = C.load_all(args.module_path, args.twin, args.floor_dir)
timer = time.perf_counter


def timed(loops, f, case, info):
    a = case.make_args()
    loop, _ = C.make_loop(case)
    C.set_logging(impls, info)
    t0 = timer()
    loop(loops, f, a)
    dt = timer() - t0
    C.set_logging(impls, False)
    return dt


shapes = {}
chosen = [i for i in C.IMPLS if i in args.impls.split(",")]
for case in C.select_cases(args.only):
    if args.standard_only and not case.standard:
        continue
    for impl in chosen:
        runner.bench_time_func(
            f"{case.key}|{impl}", timed, getattr(impls[impl], case.function), case, case.log_info
        )
    shapes.setdefault(case.shape, case)
for shape, case in shapes.items():
    runner.bench_time_func(f"{shape}|noop", timed, probe.noop, case, False)
