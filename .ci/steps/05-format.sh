#!/usr/bin/env bash
# Source format: the C++ sources of the module follow .clang-format
# (clang-format 14, Debian's) and no line is longer than 100 characters.
# Budget: under 1 min (lane 1 of .ci/run).
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang-format >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq clang-format >/dev/null
fi
sources=(routes/free_models/*.cpp routes/free_models/*.hpp)
clang-format --dry-run --Werror "${sources[@]}"
python3 - "${sources[@]}" <<'PY'
import sys
long = [f"{path}:{number}: {len(line)} characters"
        for path in sys.argv[1:]
        for number, line in enumerate(open(path, encoding="utf-8").read().splitlines(), 1)
        if len(line) > 100]
print("\n".join(long) or "format: all lines within 100 characters")
sys.exit(1 if long else 0)
PY

# Layers: each file of the module includes only headers of its own layer or
# of layers below it.
python3 - <<'PY'
import pathlib, re, sys
layers = ["ref", "boundary", "names", "pyops", "runtime", "catalogue", "cache", "entries",
          "log_info", "params_index", "functions", "params", "dropdown", "endpoint", "function_type",
          "module"]
bad = []
for path in sorted(pathlib.Path("routes/free_models").glob("*.[ch]pp")):
    own = layers.index(path.stem)
    for header in re.findall(r'#include "([^"]+)\.hpp"', path.read_text(encoding="utf-8")):
        if header not in layers or layers.index(header) > own:
            bad.append(f"{path} includes {header}.hpp, a layer above it")
print("\n".join(bad) or "layers: every include points down")
sys.exit(1 if bad else 0)
PY

# The boundary: CPython's private and version-specific API (`_Py` names, the
# fields of interpreter structs read in place) is used in boundary.hpp only.
python3 - <<'PY'
import pathlib, re, sys
internals = re.compile(
    r"\b(_Py\w*|ma_version_tag|ma_keys|ma_values|ma_used|dk_\w+|me_hash|ob_digit|lv_tag|long_value"
    r"|\w*recursion_remaining|recursion_limit|recursion_depth|c_profilefunc|c_tracefunc"
    r"|tp_version_tag|Py_TPFLAGS_VALID_VERSION_TAG|PyASCIIObject|PyCompactUnicodeObject"
    r"|PyDictObject|PyDictKeysObject|PyLongObject|PyCode_New\w*|PyUnstable_\w+)\b")
bad = []
for path in sorted(pathlib.Path("routes/free_models").glob("*.[ch]pp")):
    if path.name == "boundary.hpp":
        continue
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        code = line.split("//", 1)[0]
        for name in internals.findall(code):
            bad.append(f"{path}:{number}: {name} outside boundary.hpp")
print("\n".join(bad) or "boundary: no CPython internals outside boundary.hpp")
sys.exit(1 if bad else 0)
PY

# Python: lint and format with ruff (pinned; its settings in pyproject.toml),
# over every Python file of the project.
python3 -m pip install --quiet --disable-pip-version-check 'ruff==0.17.7'
python3 -m ruff check --quiet .
python3 -m ruff format --check --quiet .
echo "python: ruff check and format clean"
