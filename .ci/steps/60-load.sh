#!/usr/bin/env bash
# Load and fault benchmark, short run: the reference host under gunicorn
# (2 workers x 4 threads), 24 locust users for 30 s, the relay stand-in
# failing 14 % of completions.  Fails on any unexpected answer, hung request,
# lost worker, credential at the relay, lost or duplicated relay request, or
# worker RSS growth beyond the bound.  Installs the `load` extra's packages
# (the module itself is installed by .ci/run); everything stays on 127.0.0.1.
# Budget: about 1 min (lane 1 of .ci/run).
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["load"]))' \
    > "$work/load-requirements.txt"
python3 -m pip install --quiet --disable-pip-version-check -r "$work/load-requirements.txt"

echo "--- relay stand-in fault modes"
python3 -m pytest -p no:cacheprovider -q benchmarks/load
echo "--- load run (results and SVG in build/artifacts/load)"
python3 benchmarks/load/run.py --ci --out build/artifacts/load
