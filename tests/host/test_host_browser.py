"""End to end in headless Chromium: the reference host's page, its model
selector and its chat box, against the relay stand-in.

Needs selenium (PyPI) and Debian's chromium and chromium-driver; skipped
when any of them is missing.  The screenshot is kept as a test artefact in
build/artifacts/ (or $ARTIFACTS_DIR).
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

pytest.importorskip("flask")
pytest.importorskip("requests")
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
ARTIFACTS = Path(os.environ.get("ARTIFACTS_DIR") or ROOT / "build" / "artifacts")


def find_executable(*names: str) -> str | None:
    for name in names:
        path = shutil.which(name) or next((p for p in (f"/usr/bin/{name}", f"/usr/lib/chromium/{name}")
                                           if os.access(p, os.X_OK)), None)
        if path:
            return path
    return None


@pytest.fixture
def browser():
    chromium = find_executable("chromium", "chromium-browser")
    driver_path = find_executable("chromedriver")
    if chromium is None or driver_path is None:
        pytest.skip("chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1100,800", "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    # An explicit driver path: selenium must not try to download one.
    driver = webdriver.Chrome(service=webdriver.ChromeService(executable_path=driver_path), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def test_pick_a_free_model_and_chat(fm, browser, host, relay):
    wait = WebDriverWait(browser, 20)
    browser.get(host.url + "/")

    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#model-select option")) == 4)
    select = Select(browser.find_element(By.ID, "model-select"))
    expected = [(str(fm.FREE_MODEL_BASE + p), f"{row[0]} (free)") for p, row in enumerate(fm.FREE_MODELS)]
    assert [(o.get_attribute("value"), o.text) for o in select.options] == expected

    select.select_by_visible_text("Nemotron 3 Ultra (free)")
    browser.find_element(By.ID, "message-input").send_keys("What is the weather?")
    browser.find_element(By.ID, "send-button").click()

    answer = "Stand-in reply from nemotron-3-ultra-free: What is the weather?"
    wait.until(ec.text_to_be_present_in_element((By.CSS_SELECTOR, ".message.assistant"), answer))
    wait.until(ec.text_to_be_present_in_element((By.ID, "status"), "Done"))
    user_messages = [e.text for e in browser.find_elements(By.CSS_SELECTOR, ".message.user")]
    assert user_messages == ["What is the weather?"]
    assert browser.find_elements(By.CSS_SELECTOR, ".message.error") == []

    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(ARTIFACTS / "host-chat.png"))

    (recorded,) = relay.completions()
    assert recorded.body["model"] == "nemotron-3-ultra-free" and recorded.body["stream"] is True
    assert recorded.headers.get("Authorization") is None
    assert recorded.body["top_p"] == fm.FREE_MODEL_OPTIMAL_PARAMS["nemotron-3-ultra-free"]["top_p"]
