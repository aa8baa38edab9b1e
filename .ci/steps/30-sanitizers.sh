#!/usr/bin/env bash
# Memory errors: the whole test suite, with the bounded hypothesis profile,
# against the module built with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DFREE_MODELS_SANITIZE=ON) on the ordinary interpreter.  Python's own
# allocator is switched off (PYTHONMALLOC=malloc) so that every object is a
# malloc block that ASan guards.  Any report fails: ASan and UBSan stop the
# process at the first one (halt_on_error, -fno-sanitize-recover).
#
# Run from anywhere: bash .ci/steps/30-sanitizers.sh
# SANITIZE_PYTHON: the interpreter (default: the one that runs python3; CI
# runs this step with 3.11 and with 3.13); SANITIZE_BUILD overrides the build
# directory (default build/refleaks-asan for 3.11, which 60-fuzz.sh reuses,
# build/asan-3XX for another version); extra arguments go to pytest.
#
# The collection injection's full sweep runs here for 3.11, where a reference
# held across a collection that a finalizer ends shows as a use after free; for
# another version its scenarios only (the sweep under ASan took 26 min on 3.13:
# 12-python-versions.sh runs it there without the sanitizer).
# Budget, 2 cores shared with the other lane of .ci/run: about 15 min for
# 3.11, 6 for 3.13.
set -euo pipefail
cd "$(dirname "$0")/../.."
BASE_PYTHON=${SANITIZE_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}
VERSION=$("$BASE_PYTHON" -c 'import sys; print("%d%d" % sys.version_info[:2])')
if [ "$VERSION" = 311 ]; then
    BUILD=${SANITIZE_BUILD:-build/refleaks-asan}
else
    BUILD=${SANITIZE_BUILD:-build/asan-$VERSION}
fi
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac

# gdb: on CPython 3.13.0 the allocation-failure injection of the import tells
# CPython's own crash there (tests/_nomemory.py) by a backtrace.
need=(cmake g++ binutils gdb)
if ! dpkg -s "${need[@]}" >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi
CMAKE=/usr/bin/cmake

# An interpreter of its own: a virtual environment made from the interpreter
# that runs python3 (a venv's own, never the system one behind it, whose pip
# may be refused as externally managed), holding only what the tests need:
# pytest, hypothesis, and what the reference host's HTTP tests and the
# probe's import.  Its python is the interpreter binary itself (a symlink to
# it), not a launcher such as pyenv's shim: the preloaded sanitizer runtime
# must be in the process that loads the module.
mkdir -p "$BUILD"
quietly() { "$@" >"$BUILD/step.log" 2>&1 || { cat "$BUILD/step.log"; return 1; }; }
if [ ! -x "$BUILD/venv/bin/python" ]; then
    quietly "$BASE_PYTHON" -m venv "$BUILD/venv"
fi
PY="$BUILD/venv/bin/python"
quietly "$PY" -m pip install --disable-pip-version-check 'pytest>=8' 'hypothesis>=6.100' \
    'flask>=3.0' 'requests>=2.31' 'werkzeug>=3.0'

quietly "$CMAKE" -S . -B "$BUILD" -DPython_EXECUTABLE="$PY" -DFREE_MODELS_WERROR=ON -DFREE_MODELS_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
quietly "$CMAKE" --build "$BUILD" -j2
so=$(ls "$BUILD"/free_models.cpython-"$VERSION"-*.so)
if ! grep -q ' U __asan_init' <<<"$(nm -D "$so")"; then
    echo "$so was not built with AddressSanitizer" >&2
    exit 1
fi
rm -rf "$BUILD/site" && mkdir -p "$BUILD/site/routes" && cp "$so" "$BUILD/site/routes/"
for extra in routes/free_models.pyi routes/py.typed; do
    if [ -e "$extra" ]; then cp "$extra" "$BUILD/site/routes/"; fi
done

export PYTHONPATH="$BUILD/site"
export PYTHONMALLOC=malloc
export LD_PRELOAD="$(g++ -print-file-name=libasan.so)"
# detect_leaks=0: the interpreter itself does not free everything at exit.
# allocator_may_return_null=1: a huge request gives MemoryError, as without ASan.
# log_path: reports go to files (pytest's capture would swallow a report on
# stderr when the process stops, and so would a test that runs a subprocess).
REPORTS="$BUILD/reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export HYPOTHESIS_PROFILE=ci

# The module that the tests will import must be this build.
"$PY" -c 'import os, sys, routes.free_models as m
where = os.path.realpath(m.__file__)
sys.exit(0 if where.startswith(sys.argv[1] + os.sep) else "imported " + where)' "$(realpath "$BUILD/site")"

# Not here: the browser test, whose Chromium and chromedriver cannot start
# with the ASan runtime preloaded (the host routes that it drives run under
# ASan in tests/host/test_host_http.py).
options=()
if [ "$VERSION" != 311 ]; then
    options+=(--deselect tests/test_collection_injection.py::test_collection_at_every_allocation)
fi
status=0
GCINJECT_BUILD="$BUILD/gcinject" NOMEMORY_ARTIFACTS="$BUILD/nomemory" COLLECTIONS_ARTIFACTS="$BUILD/collections" \
    "$PY" -m pytest -q -p no:cacheprovider --durations=15 --ignore=tests/host/test_host_browser.py \
    "${options[@]}" "$@" || status=$?
if [ -n "$(ls -A "$REPORTS")" ]; then
    for report in "$REPORTS"/*; do
        echo "=== sanitizer report $report"
        cat "$report"
    done
    exit 1
fi
exit "$status"
