#!/usr/bin/env bash
# Benchmark smoke test on each CPython version the module supports (3.11,
# 3.12, 3.13): for each, from a venv of that version (build/bench-venv-cp3XY,
# with the `bench` extra's packages), the floor and the module built for it
# (build/floor-cp3XY, build/bench-module-cp3XY), then the whole benchmark
# pipeline once with tiny loops -- the results check of the module, the twin
# and the floor, callgrind (when valgrind is present) and pyperf in
# single-value mode, and the SVG chart.  Not a measurement; writes
# build/bench/smoke-results-cp3XY.{md,json,svg}.  The interpreters are
# pyenv's unless named by FREE_MODELS_PYTHON311, ...312, ...313; a missing
# one fails the step.
# Budget: about 3 min, three versions (lane 1 of .ci/run).
set -euo pipefail
cd "$(dirname "$0")/../.."

if command -v apt-get >/dev/null 2>&1; then
    missing=()
    command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
    command -v cmake >/dev/null 2>&1 || missing+=(cmake)
    if [ ${#missing[@]} -gt 0 ]; then
        # valgrind (and its callgrind.h) for the callgrind part, without which
        # the smoke run skips that part; cmake for the module's build.
        export DEBIAN_FRONTEND=noninteractive
        apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null 2>&1 \
            || echo "could not install ${missing[*]}"
    fi
fi
python3 benchmarks/run.py --python all --smoke
if command -v valgrind >/dev/null 2>&1; then
    for tag in cp311 cp312 cp313; do
        test -s "build/bench/smoke-results-$tag.svg"  # the chart plots the callgrind counts
    done
fi
