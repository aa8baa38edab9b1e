#!/usr/bin/env bash
# Differential fuzzing: atheris drives tests/fuzz/fuzz_differential.py (the
# module against its pure-Python twin) for FUZZ_SECONDS (default 120) on the
# installed module, starting from the committed corpus tests/fuzz/corpus and
# writing what it adds to build/fuzz/corpus; then both corpora are replayed
# against the AddressSanitizer + UBSan build (atheris itself cannot run with
# GCC's ASan runtime preloaded).  A divergence, crash or sanitizer report fails;
# the failing input is kept as build/fuzz/crash-*.
#
# Run from anywhere: bash .ci/steps/60-fuzz.sh
# Longer, on demand: FUZZ_SECONDS=1800 bash .ci/steps/60-fuzz.sh
# SANITIZE_BUILD: the ASan build directory (default build/refleaks-asan, as
# made by 30-sanitizers.sh; built here when missing); FUZZ_PYTHON: the
# interpreter (default: python3's own, a venv's included), with the module
# installed.
# Budget: about 3 min, 2 of them fuzzing (lane 1 of .ci/run, after the ASan
# build of 3.11 that its replay reuses).
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN=${FUZZ_SECONDS:-120}
OUT=build/fuzz
BUILD=${SANITIZE_BUILD:-build/refleaks-asan}
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
# The interpreter that runs python3, with the module installed: a venv's own
# (never the system one behind it); its path is the interpreter binary or a
# symlink to it, not a launcher such as pyenv's shim.
PY=${FUZZ_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}
HARNESS=tests/fuzz/fuzz_differential.py

mkdir -p "$OUT/corpus"
quietly() { "$@" >"$OUT/step.log" 2>&1 || { cat "$OUT/step.log"; return 1; }; }
quietly "$PY" -m pip install --disable-pip-version-check 'atheris==3.0.0'

echo "--- fuzzing for ${SECONDS_TO_RUN}s"
status=0
# -rss_limit_mb: the interpreter and its caches, with room; -timeout: a
# scenario is a few calls, so one second is already a hang.
nice -n 10 "$PY" "$HARNESS" -max_total_time="$SECONDS_TO_RUN" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$OUT/" \
    "$OUT/corpus" tests/fuzz/corpus >"$OUT/fuzz.log" 2>&1 || status=$?
grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$OUT/fuzz.log" || true
if [ "$status" -ne 0 ]; then
    tail -n 60 "$OUT/fuzz.log"
    echo "fuzzing found a divergence or crash (input kept under $OUT/)" >&2
    exit "$status"
fi

echo "--- corpus replay under ASan/UBSan"
need=(cmake g++ binutils)
if ! dpkg -s "${need[@]}" >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi
if ! ls "$BUILD"/site/routes/free_models.cpython-311-*.so >/dev/null 2>&1; then
    quietly /usr/bin/cmake -S . -B "$BUILD" -DPython_EXECUTABLE="$PY" -DFREE_MODELS_WERROR=ON -DFREE_MODELS_SANITIZE=ON \
        -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
    quietly /usr/bin/cmake --build "$BUILD" -j2
    rm -rf "$BUILD/site" && mkdir -p "$BUILD/site/routes"
    cp "$BUILD"/free_models.cpython-311-*.so "$BUILD/site/routes/"
fi
REPORTS="$OUT/asan-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
status=0
PYTHONPATH="$BUILD/site" PYTHONMALLOC=malloc LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$REPORTS/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan" \
    "$PY" -c 'import os, runpy, sys
import routes.free_models as m
where = os.path.realpath(m.__file__)
if not where.startswith(os.path.realpath(sys.argv[1]) + os.sep):
    sys.exit("imported " + where)
sys.argv = [sys.argv[2], "--replay"] + sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")' \
    "$BUILD/site" "$HARNESS" tests/fuzz/corpus "$OUT/corpus" || status=$?
if [ -n "$(ls -A "$REPORTS")" ]; then
    for report in "$REPORTS"/*; do
        echo "=== sanitizer report $report"
        cat "$report"
    done
    exit 1
fi
exit "$status"
