"""Builds the benchmark-only extensions in place; never installed.

python3 benchmarks/floor/setup.py -q build_ext --build-lib build/floor --build-temp build/floor/tmp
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
