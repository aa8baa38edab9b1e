"""Builds (once per interpreter) and imports the collection-injection helper
tests/_gcinject.c, a test-only extension compiled with the system's C
compiler against the running interpreter's headers."""

import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

SOURCE = Path(__file__).resolve().with_name("_gcinject.c")
ROOT = SOURCE.parent.parent


def _target():
    tag = sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag
    where = Path(os.environ.get("GCINJECT_BUILD", ROOT / "build" / "gcinject")) / tag
    return where / ("_gcinject" + sysconfig.get_config_var("EXT_SUFFIX"))


def build():
    """The helper's path, compiled if it is missing or older than its source."""
    target = _target()
    if target.exists() and target.stat().st_mtime >= SOURCE.stat().st_mtime:
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    compiler = os.environ.get("CC") or shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        raise RuntimeError("no C compiler for the collection-injection helper")
    include = sysconfig.get_paths()["include"]
    partial = target.with_suffix(".tmp")
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-I", include, str(SOURCE), "-o", str(partial)],
        check=True,
        capture_output=True,
        text=True,
    )
    os.replace(partial, target)
    return target


def load():
    """The helper module, built if need be."""
    if "_gcinject" in sys.modules:
        return sys.modules["_gcinject"]
    spec = importlib.util.spec_from_file_location("_gcinject", build())
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["_gcinject"] = module
    return module
