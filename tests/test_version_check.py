"""The interpreter-version check of the exec step, against a build of the
module that pretends to be made for Python 3.10.

This file builds the module with CMake into a temporary directory (a few
seconds on two cores); deselect it with ``--ignore=tests/test_version_check.py``
or ``-k 'not version_check'`` where no compiler is at hand.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The build pretends to be made for this minor version of Python 3; the
# warning names it, and the running interpreter's version.
PRETEND_MINOR = 10
MESSAGE = "compile time Python version 3.%d of module 'routes.free_models' " % PRETEND_MINOR + (
    "does not match runtime version %d.%d" % sys.version_info[:2]
)


@pytest.fixture(scope="module")
def pretend_310_build(tmp_path_factory):
    """The module built with FREE_MODELS_TARGET_MINOR=10: the path of its .so."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    build = tmp_path_factory.mktemp("pretend-3.10")
    python = os.path.realpath(sys.executable)
    steps = [
        [
            cmake,
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-DFREE_MODELS_TARGET_MINOR=%d" % PRETEND_MINOR,
            "-DPython_EXECUTABLE=" + python,
        ],
        [cmake, "--build", str(build), "-j2"],
    ]
    for step in steps:
        proc = subprocess.run(step, capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    found = sorted(build.glob("free_models*.so"))
    assert len(found) == 1, found
    return found[0]


def load(path, *options, attempts=1):
    """Loads the build at `path` as routes.free_models in a fresh interpreter,
    `attempts` times, recording warnings and errors of each attempt."""
    code = textwrap.dedent(f"""
        import importlib.util, json, sys, warnings
        results = []
        for attempt in range({attempts}):
            spec = importlib.util.spec_from_file_location("routes.free_models", {str(path)!r})
            module = importlib.util.module_from_spec(spec)
            sys.modules[spec.name] = module
            with warnings.catch_warnings(record=True) as caught:
                if attempt > 0:
                    warnings.simplefilter("always")
                try:
                    spec.loader.exec_module(module)
                    error = None
                except BaseException as exc:
                    error = [type(exc).__name__, str(exc)]
                    sys.modules.pop(spec.name, None)
            works = None if error else module.get_optimal_params("hy3-free")["max_tokens"]
            results.append({{"warnings": [[w.category.__name__, str(w.message)]
                                         for w in caught],
                            "error": error, "works": works}})
        print(json.dumps(results))
    """)
    proc = subprocess.run(
        [sys.executable, *options, "-c", code],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_version_mismatch_warns_and_imports(pretend_310_build):
    got = load(pretend_310_build, "-W", "always::RuntimeWarning")
    assert got == [{"warnings": [["RuntimeWarning", MESSAGE]], "error": None, "works": 16384}]


def test_version_mismatch_as_error_fails_the_import(pretend_310_build):
    """With warnings as errors the import fails with the warning itself; the
    failure leaves nothing recorded, so a later attempt (warnings now only
    shown) initialises the module."""
    got = load(pretend_310_build, "-W", "error::RuntimeWarning", attempts=2)
    assert got[0] == {"warnings": [], "error": ["RuntimeWarning", MESSAGE], "works": None}
    assert got[1] == {"warnings": [["RuntimeWarning", MESSAGE]], "error": None, "works": 16384}
