#!/usr/bin/env bash
# The newer CPython versions the module supports (3.12; 3.13 builds, but
# its suite does not pass yet): for each, a fresh virtual environment from
# that interpreter, then the test command of README.md in it (the module
# built from this tree against that version's headers).  The interpreter is
# pyenv's unless named by FREE_MODELS_PYTHON312; a missing one fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

interpreters=(
    "${FREE_MODELS_PYTHON312:-/root/.pyenv/versions/3.12.1/bin/python3.12}"
)
for python in "${interpreters[@]}"; do
    if [ ! -x "$python" ]; then
        echo "python-versions: $python not found" >&2
        exit 1
    fi
    version=$("$python" -c 'import sys; print("%d%d" % sys.version_info[:2])')
    venv="build/ci-py$version"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    echo "=== CPython $("$venv/bin/python3" -c 'import sys; print(sys.version.split()[0])')"
    "$venv/bin/python3" -m pip install --quiet '.[test]'
    "$venv/bin/python3" -m pytest -q -p no:cacheprovider
done
