"""Helpers of the client adapters' tests."""

from __future__ import annotations

import importlib
import os
from types import ModuleType

import pytest


def require(module: str) -> ModuleType:
    """Import an adapter (or a client package), or skip; in CI, fail."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        if os.environ.get("FREE_MODELS_REQUIRE_CLIENTS") == "1":
            raise
        pytest.skip(f"{module} needs the clients extra (pip install '.[test,clients]'): {exc}")
