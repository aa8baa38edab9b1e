#!/usr/bin/env bash
# Branch coverage of the C++ sources: the module built with gcov
# instrumentation (-DFREE_MODELS_COVERAGE=ON, -O0), the whole test suite (the
# allocation-failure injection tests included) run against it, and one more
# instrumented build that pretends to target Python 3.10, imported once with
# the version warning shown and once with it as an error.  gcovr prints one
# line per source file (lines and branches; branches that only exception
# unwinding or unreachable code would take are left out).
#
# Run from anywhere: bash .ci/steps/35-coverage.sh
# COVERAGE_BUILD overrides the build directory (default build/coverage),
# COVERAGE_PYTHON the interpreter (default: a venv of its own, made from python3's);
# extra arguments go to pytest.  Writes $COVERAGE_BUILD/coverage.txt and
# coverage.json (gcovr's summary).
# Budget: about 2 min (lane 1 of .ci/run).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${COVERAGE_BUILD:-build/coverage}
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac

need=(cmake g++ binutils)
if ! dpkg -s "${need[@]}" >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi
CMAKE=/usr/bin/cmake
mkdir -p "$BUILD"
quietly() { "$@" >"$BUILD/step.log" 2>&1 || { cat "$BUILD/step.log"; return 1; }; }
# An interpreter of its own unless COVERAGE_PYTHON names one: a virtual
# environment made from the interpreter that runs python3 (a venv's own, never
# the system one behind it, whose pip may be refused as externally managed),
# with pytest, hypothesis, gcovr and what the host's HTTP tests import.
if [ -n "${COVERAGE_PYTHON:-}" ]; then
    PY=$COVERAGE_PYTHON
else
    if [ ! -x "$BUILD/venv/bin/python" ]; then
        quietly "$(python3 -c 'import sys; print(sys.executable)')" -m venv "$BUILD/venv"
    fi
    PY="$BUILD/venv/bin/python"
fi
quietly "$PY" -m pip install --disable-pip-version-check 'pytest>=8' 'hypothesis>=6.100' gcovr \
    'flask>=3.0' 'requests>=2.31' 'werkzeug>=3.0'

# gcov must match the compiler that wrote the notes files.
GCOV=$(command -v "gcov-$(g++ -dumpversion | cut -d. -f1)" || command -v gcov)

# -DNDEBUG: the assertions inside CPython's inline accessors (PyTuple_GET_ITEM
# and the like) would otherwise count as branches that nothing can take.
build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    quietly "$CMAKE" -S . -B "$dir" -DPython_EXECUTABLE="$PY" -DFREE_MODELS_WERROR=ON -DFREE_MODELS_COVERAGE=ON \
        -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O0 -DNDEBUG" "$@"
    quietly "$CMAKE" --build "$dir" -j2
    # Counters from an earlier run would add to this one.
    find "$dir" -name '*.gcda' -delete
}
build "$BUILD/obj"
build "$BUILD/minor10" -DFREE_MODELS_TARGET_MINOR=10
for dir in "$BUILD/obj" "$BUILD/minor10"; do
    if ! grep -q ' __gcov0\.' <<<"$(nm "$(ls "$dir"/free_models.cpython-311-*.so)")"; then
        echo "$dir was not built with coverage instrumentation" >&2
        exit 1
    fi
done
rm -rf "$BUILD/site" && mkdir -p "$BUILD/site/routes"
cp "$BUILD"/obj/free_models.cpython-311-*.so "$BUILD/site/routes/"
for extra in routes/free_models.pyi routes/py.typed; do
    if [ -e "$extra" ]; then cp "$extra" "$BUILD/site/routes/"; fi
done

# The module that the tests import must be this build.
PYTHONPATH="$BUILD/site" "$PY" -c 'import os, sys, routes.free_models as m
where = os.path.realpath(m.__file__)
sys.exit(0 if where.startswith(sys.argv[1] + os.sep) else "imported " + where)' \
    "$(realpath "$BUILD/site")"

# The collection injection's full sweep runs in the other steps; here (where
# every call is several times slower) its scenarios stand for it.
status=0
PYTHONPATH="$BUILD/site" HYPOTHESIS_PROFILE=ci "$PY" -m pytest -q -p no:cacheprovider \
    --ignore=tests/host/test_host_browser.py \
    --deselect tests/test_collection_injection.py::test_collection_at_every_allocation \
    "$@" || status=$?

# The version check's other branches: the pretend-3.10 build, warned and refused.
so10=$(ls "$BUILD"/minor10/free_models.cpython-311-*.so)
for option in always error; do
    "$PY" -W "$option::RuntimeWarning" -c '
import importlib.util, sys
spec = importlib.util.spec_from_file_location("routes.free_models", sys.argv[1])
module = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = module
try:
    spec.loader.exec_module(module)
except RuntimeWarning as exc:
    print("refused:", exc)
else:
    print("imported:", module.get_optimal_params("hy3-free"))
' "$so10"
done

# One line per source file, whatever the files are called.  Each build is read
# on its own, with the branches of exception unwinding and unreachable code
# left out (gcovr loses the "throw" mark of a branch when it merges the gcov
# data of two builds), then the two are merged.
for dir in obj minor10; do
    "$PY" -m gcovr --root . --gcov-executable "$GCOV" --filter 'routes/free_models/' \
        --exclude-unreachable-branches --exclude-throw-branches \
        --json "$BUILD/$dir.json" "$BUILD/$dir"
done
# The pretend-3.10 build ran only its import: gcov marks no branch of a line
# that never ran as unwinding, so only the lines it ran are taken from it.
"$PY" - "$BUILD/minor10.json" <<'PYTHON'
import json, sys
with open(sys.argv[1]) as f:
    data = json.load(f)
for entry in data["files"]:
    entry["lines"] = [line for line in entry["lines"] if line["count"] > 0]
    entry["functions"] = [fn for fn in entry.get("functions", []) if fn.get("execution_count")]
with open(sys.argv[1], "w") as f:
    json.dump(data, f)
PYTHON
"$PY" -m gcovr --root . --add-tracefile "$BUILD/obj.json" --add-tracefile "$BUILD/minor10.json" \
    --txt-metric line --txt-metric branch --txt "$BUILD/coverage.txt" \
    --json-summary-pretty --json-summary "$BUILD/coverage.json" \
    --json "$BUILD/coverage-detail.json" --print-summary
cat "$BUILD/coverage.txt"
exit "$status"
