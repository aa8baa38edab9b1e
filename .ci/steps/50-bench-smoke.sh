#!/usr/bin/env bash
# Benchmark smoke test: builds the benchmark floor (build/floor) and runs the
# whole benchmark pipeline once with tiny loops -- the results check of the
# module, the twin and the floor, callgrind (when valgrind is present) and
# pyperf in single-value mode, and the SVG chart.  Not a measurement; writes
# build/bench/smoke-results.{md,json,svg}.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The `bench` extra's packages, without reinstalling the module itself.
python3 -m pip install --quiet 'pyperf>=2.6' 'matplotlib>=3.7' 'setuptools>=64'
if ! command -v valgrind >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    # valgrind (and its callgrind.h) for the callgrind part; without it the
    # smoke run skips that part.
    apt-get install -y -qq --no-install-recommends valgrind >/dev/null 2>&1 \
        || echo "valgrind not installed: callgrind part will be skipped"
fi
python3 benchmarks/run.py --smoke
if command -v valgrind >/dev/null 2>&1; then
    test -s build/bench/smoke-results.svg  # the chart plots the callgrind counts
fi
