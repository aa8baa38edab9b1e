"""Driving the reference host's chat page in headless Chromium (selenium)."""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path
from typing import Any

import pytest
from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ROOT = Path(__file__).resolve().parents[2]
ARTIFACTS = Path(os.environ.get("ARTIFACTS_DIR") or ROOT / "build" / "artifacts")


def find_executable(*names: str) -> str | None:
    for name in names:
        path = shutil.which(name) or next(
            (p for p in (f"/usr/bin/{name}", f"/usr/lib/chromium/{name}") if os.access(p, os.X_OK)),
            None,
        )
        if path:
            return path
    return None


def start_browser() -> Any:
    """Headless Chromium (skips the test where Debian's chromium is missing)."""
    chromium = find_executable("chromium", "chromium-browser")
    driver_path = find_executable("chromedriver")
    if chromium is None or driver_path is None:
        pytest.skip(
            "no system browser: install Debian's chromium and chromium-driver "
            "(apt-get install chromium chromium-driver)"
        )
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1100,800",
        "--no-first-run",
        "--disable-extensions",
    ):
        options.add_argument(arg)
    # An explicit driver path: selenium must not try to download one.
    return webdriver.Chrome(
        service=webdriver.ChromeService(executable_path=driver_path), options=options
    )


def set_viewport(browser: Any, width: int, height: int) -> None:
    """Make the page's viewport exactly width x height CSS pixels (a phone's below 600 px)."""
    browser.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600},
    )


def poll(condition: Any, limit: float = 10.0) -> Any:
    """The first true value of condition() within ``limit`` seconds, else its last value."""
    deadline = time.monotonic() + limit
    while not (value := condition()) and time.monotonic() < deadline:
        time.sleep(0.05)
    return value


class ChatPage:
    """The chat page in the browser, driven as a user drives it."""

    def __init__(self, browser: Any, url: str) -> None:
        self.browser = browser
        self.wait = WebDriverWait(browser, 20)
        browser.get(url + "/")
        self.loaded()

    def loaded(self) -> None:
        self.wait.until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#model-select option")) == 4
        )

    def reload(self) -> None:
        self.browser.refresh()
        self.loaded()

    def el(self, element_id: str) -> Any:
        return self.browser.find_element(By.ID, element_id)

    def js(self, script: str, *args: Any) -> Any:
        return self.browser.execute_script(script, *args)

    def choose(self, model_label: str) -> None:
        Select(self.el("model-select")).select_by_visible_text(model_label)

    def model(self) -> str:
        return str(Select(self.el("model-select")).first_selected_option.text)

    def type(self, text: str) -> None:
        """Type into the message box as a user does: a line break is Shift+Enter."""
        self.el("message-input").click()
        actions = ActionChains(self.browser)
        for n, line in enumerate(text.split("\n")):
            if n:
                actions.key_down(Keys.SHIFT).send_keys(Keys.ENTER).key_up(Keys.SHIFT)
            actions.send_keys(line)
        actions.perform()

    def press(self, *keys: str) -> None:
        ActionChains(self.browser).send_keys(*keys).perform()

    def send(self, model_label: str, text: str) -> str:
        self.choose(model_label)
        self.el("message-input").send_keys(text)
        self.el("send-button").click()
        return self.settle()

    def enter(self, text: str) -> str:
        """Type the text and press Enter; the request's outcome."""
        self.type(text)
        self.press(Keys.ENTER)
        return self.settle()

    def status(self) -> str:
        return str(self.el("status").text)

    def settle(self, outcomes: tuple[str, ...] = ("Done", "Failed")) -> str:
        """Wait for the request to end; the status line then says "Done" or "Failed"."""
        self.wait.until(lambda d: self.status() in outcomes and self.el("send-button").is_enabled())
        return self.status()

    def bubbles(self) -> list[tuple[str, str]]:
        """(kind, text) of every bubble, in order; kind "user failed" for an unanswered turn."""
        out = []
        for e in self.browser.find_elements(By.CSS_SELECTOR, "#messages .message"):
            kind = " ".join(c for c in e.get_attribute("class").split() if c != "message")
            text = e.find_element(
                By.CSS_SELECTOR, ".error-text" if kind == "error" else ".message-body"
            ).text
            out.append((kind, text))
        return out

    def reply_text(self) -> str:
        """The text of the newest reply so far."""
        replies = self.browser.find_elements(
            By.CSS_SELECTOR, "#messages .message.assistant .message-body"
        )
        return str(replies[-1].text) if replies else ""

    def retry(self, position: int = 0) -> str:
        self.browser.find_elements(By.CLASS_NAME, "retry-button")[position].click()
        return self.settle()

    def screenshot(self, name: str) -> None:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        assert self.browser.save_screenshot(str(ARTIFACTS / name))
