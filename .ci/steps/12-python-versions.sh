#!/usr/bin/env bash
# The newer CPython versions the module supports, 3.12 and 3.13: for each, a
# fresh virtual environment from that interpreter, then the test command of
# README.md in it (the module built from this tree against that version's
# headers).  The interpreters are pyenv's unless named by FREE_MODELS_PYTHON312
# and FREE_MODELS_PYTHON313; a missing one fails the step.  PYTHON_VERSIONS
# picks some of them (default "3.12 3.13"; .ci/run runs each on its own).
#
# The whole suite, the collection injection's full sweep included (under
# AddressSanitizer it would take half an hour on 3.13; the sanitizer step runs
# its scenarios there).  PYTEST_WORKERS (default 0): pytest-xdist
# workers (0: none).  Extra arguments go to pytest.
#
# Budget, 2 cores shared with the other lane of .ci/run: about 6 min each.
set -euo pipefail
cd "$(dirname "$0")/../.."

declare -A interpreters=(
    [3.12]="${FREE_MODELS_PYTHON312:-/root/.pyenv/versions/3.12.1/bin/python3.12}"
    [3.13]="${FREE_MODELS_PYTHON313:-/root/.pyenv/versions/3.13.0/bin/python3.13}"
)

# gdb: on CPython 3.13.0 the allocation-failure injection of the import tells
# CPython's own crash there (tests/_nomemory.py) by a backtrace.
if ! command -v gdb >/dev/null && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq gdb >/dev/null
fi

for version in ${PYTHON_VERSIONS:-3.12 3.13}; do
    python=${interpreters[$version]:-}
    if [ -z "$python" ] || [ ! -x "$python" ]; then
        echo "python-versions: no interpreter for $version (${python:-not configured})" >&2
        exit 1
    fi
    venv="build/ci-py${version/./}"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    echo "=== CPython $("$venv/bin/python3" -c 'import sys; print(sys.version.split()[0])')"
    "$venv/bin/python3" -m pip install --quiet '.[test]'
    # Artifacts and the compiled injection helper of this run in its own folder:
    # the other lane of .ci/run may run the suite at the same time.
    GCINJECT_BUILD="$venv/gcinject" NOMEMORY_ARTIFACTS="$venv/nomemory" \
        COLLECTIONS_ARTIFACTS="$venv/collections" \
        "$venv/bin/python3" -m pytest -q -p no:cacheprovider -n "${PYTEST_WORKERS:-0}" \
        --durations=15 "$@"
done
