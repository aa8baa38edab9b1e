#!/usr/bin/env bash
# Reference-leak hunt: the test suite under Debian's debug build of CPython
# 3.11 (python3.11-dbg), with the module built against its headers; every test
# is repeated (3 warm-up + 3 measured runs) and sys.gettotalrefcount(),
# sys.getallocatedblocks() and the open file descriptors are compared across
# the measured runs (tools/pytest_refleaks.py).  Any leak fails.
#
# Run from anywhere: bash .ci/steps/20-refleaks.sh
# REFLEAKS_BUILD overrides the build directory (default build/refleaks);
# extra arguments go to pytest (e.g. tests/test_build_endpoint.py).
# Budget, 2 cores shared with the other lane of .ci/run: about 14 min (the
# longest step; the collection injection's full sweep runs here, counting
# references, as well as under ASan).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${REFLEAKS_BUILD:-build/refleaks}
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
DBG=/usr/bin/python3.11-dbg

# What it needs: the debug interpreter with its headers, venv support, a
# compiler and CMake (Debian's; FindPython must see the debug interpreter).
need=(python3.11-dbg python3.11-venv cmake g++ binutils)
if ! dpkg -s "${need[@]}" >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi
CMAKE=/usr/bin/cmake

# pytest (and hypothesis, which some test files import) for the debug
# interpreter, and what the reference host's HTTP tests and the probe's need
# (Flask, requests, werkzeug: pure Python).
mkdir -p "$BUILD"
if [ ! -x "$BUILD/venv/bin/python" ]; then
    "$DBG" -m venv "$BUILD/venv"
fi
quietly() { "$@" >"$BUILD/step.log" 2>&1 || { cat "$BUILD/step.log"; return 1; }; }
quietly "$BUILD/venv/bin/python" -m pip install --disable-pip-version-check \
    'pytest>=8' 'hypothesis>=6.100' 'flask>=3.0' 'requests>=2.31' 'werkzeug>=3.0'

# The module for the debug ABI.  CMAKE_NO_SYSTEM_FROM_IMPORTED: Debian's
# /usr/include/python3.11d holds symlinks into /usr/include/python3.11, and
# GCC resolves the symlinks of a -isystem header, so Python.h would pick up
# the release pyconfig.h: no Py_DEBUG, no reference counting of the total.
quietly "$CMAKE" -S . -B "$BUILD" -DPython_EXECUTABLE="$DBG" -DFREE_MODELS_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON
quietly "$CMAKE" --build "$BUILD" -j2
so=$(ls "$BUILD"/free_models.cpython-311d-*.so)
if ! grep -q ' U _Py_RefTotal$' <<<"$(nm -D "$so")"; then
    echo "$so was not compiled for the debug ABI (it does not count references)" >&2
    exit 1
fi
# Installed into the venv's site-packages as a wheel installs it (routes/ is a
# namespace package), so that the processes that tests start (the probe tool,
# the host run from its own folder) import this build too.
site=$("$BUILD/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
rm -rf "$site/routes" && mkdir -p "$site/routes" && cp "$so" "$site/routes/"
# The type stubs go beside the extension, as an installation puts them.
for extra in routes/free_models.pyi routes/py.typed; do
    if [ -e "$extra" ]; then cp "$extra" "$site/routes/"; fi
done

# Not here: the browser test.  Its work happens in Chromium and chromedriver,
# processes whose counters these are not (a test that starts a process runs
# once, unrepeated); the host routes that it drives are repeated here through
# tests/host/test_host_http.py.
echo "refleaks: not run under the debug interpreter: tests/host/test_host_browser.py (its work is in Chromium; test_host_http.py drives the same routes)"
PYTHONPATH="$PWD/tools" "$BUILD/venv/bin/python" -m pytest -q \
    -p pytest_refleaks -p no:cacheprovider --refleaks-report="$BUILD/refleaks.json" \
    --ignore=tests/host/test_host_browser.py "$@"
