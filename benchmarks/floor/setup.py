r"""Builds the benchmark-only extensions in place; never installed.  run.py
builds them for the running interpreter into build/floor-cp3XY:

    python3 benchmarks/floor/setup.py -q build_ext \
        --build-lib "$PWD/build/floor-cp311" --build-temp "$PWD/build/floor-cp311/tmp"

(absolute paths: the build runs in benchmarks/floor/)
"""

import os

from setuptools import Extension, setup

here = os.path.dirname(os.path.abspath(__file__))
os.chdir(here)

setup(
    name="bench-floor",
    version="0",
    ext_modules=[
        Extension(
            "bench_floor",
            ["floor.c"],
            define_macros=[("FLOOR_LOG_ALWAYS", "1")]
            if os.environ.get("BENCH_FLOOR_LOG_ALWAYS") == "1"
            else [],
        ),
        Extension("bench_probe", ["probe.c"]),
    ],
)
