"""Fixtures for the client adapters' tests (examples/clients): the relay
stand-in on 127.0.0.1, and the adapters themselves.

The adapters need the real openai, litellm and httpx packages (the
``clients`` extra, at the versions pinned there).  Where they are missing the
tests skip, saying so, unless ``FREE_MODELS_REQUIRE_CLIENTS=1`` (as in CI),
where a missing package is an error.
"""

from __future__ import annotations

import importlib.metadata
import os
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

ROOT = Path(__file__).resolve().parents[2]
for folder in (ROOT / "examples" / "clients", ROOT / "tests" / "host"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

# litellm fetches its model cost map from the network at import unless told not to.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

CLIENT_PACKAGES = ("openai", "litellm", "httpx", "requests")


def pytest_report_header() -> str:
    versions = []
    for name in CLIENT_PACKAGES:
        try:
            versions.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            versions.append(f"{name} missing")
    return "client adapters against: " + ", ".join(versions)


@pytest.fixture
def relay() -> Iterator[Any]:
    from client_helpers import require

    require("werkzeug")
    from relay_standin import RelayStandIn

    with RelayStandIn() as standin:
        yield standin
