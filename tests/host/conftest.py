"""Fixtures for the reference host's tests: the relay stand-in and the host,
each a real HTTP server on 127.0.0.1."""

from __future__ import annotations

import logging
from collections.abc import Iterator
from typing import Any

import pytest
from host_helpers import ServedApp, load_host_app_module

# Nothing outside the standard library is imported at module level: the test
# modules skip themselves (pytest.importorskip) when Flask, requests or
# werkzeug are missing, so that the rest of the suite runs on a bare machine.


@pytest.fixture
def relay() -> Iterator[Any]:
    pytest.importorskip("werkzeug")
    from relay_standin import RelayStandIn

    with RelayStandIn() as standin:
        yield standin


@pytest.fixture
def host_factory(relay: Any) -> Iterator[Any]:
    """Start hosts against the stand-in: host_factory(all_config=None, **create_app kwargs)."""
    served: list[ServedApp] = []

    def start(all_config: dict[str, Any] | None = None, **kwargs: Any) -> ServedApp:
        kwargs.setdefault("relay_base", relay.base)
        kwargs.setdefault("timeout", 10.0)
        app = load_host_app_module().create_app(all_config, **kwargs)
        served.append(ServedApp(app))
        return served[-1]

    yield start
    for s in served:
        s.close()


@pytest.fixture
def host(host_factory: Any) -> ServedApp:
    return host_factory({"system_prompt": "Be brief.", "models": []})


@pytest.fixture
def scripted_relay() -> Iterator[Any]:
    """Start misbehaving relays: scripted_relay(script) (see host_helpers.ScriptedRelay)."""
    from host_helpers import ScriptedRelay

    made: list[ScriptedRelay] = []

    def start(script: list[Any]) -> ScriptedRelay:
        made.append(ScriptedRelay(script))
        return made[-1]

    yield start
    for r in made:
        r.close()


@pytest.fixture
def relay_warnings(caplog: pytest.LogCaptureFixture) -> Any:
    """The WARNING records of the host's logger, captured from here on."""
    caplog.set_level(logging.WARNING, logger="orvanta.host")
    return lambda: [
        r for r in caplog.records if r.name == "orvanta.host" and r.levelno == logging.WARNING
    ]


@pytest.fixture
def browser() -> Iterator[Any]:
    """Headless Chromium for one test (skipped without selenium or Debian's chromium)."""
    pytest.importorskip("selenium.webdriver")
    from browser_helpers import start_browser

    driver = start_browser()
    try:
        yield driver
    finally:
        driver.quit()
