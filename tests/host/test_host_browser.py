"""End to end in headless Chromium: the reference host's page, its model
selector and its chat box, against the relay stand-in.

Needs selenium (PyPI) and Debian's chromium and chromium-driver; skipped
when any of them is missing.  The screenshots of a chat (host-chat.png) and
of a failed turn (host-chat-error.png) are kept as test artefacts in
build/artifacts/ (or $ARTIFACTS_DIR).
"""

from __future__ import annotations

import pytest

pytest.importorskip("flask")
pytest.importorskip("requests")
pytest.importorskip("selenium.webdriver")

from browser_helpers import ARTIFACTS, ChatPage  # noqa: E402
from host_helpers import ScriptedRelay, closed_port, delta_event, sse_head  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402


def test_pick_a_free_model_and_chat(fm, browser, host, relay):
    wait = WebDriverWait(browser, 20)
    browser.get(host.url + "/")

    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#model-select option")) == 4)
    select = Select(browser.find_element(By.ID, "model-select"))
    expected = [
        (str(fm.FREE_MODEL_BASE + p), f"{row[0]} (free)") for p, row in enumerate(fm.FREE_MODELS)
    ]
    assert [(o.get_attribute("value"), o.text) for o in select.options] == expected

    select.select_by_visible_text("Nemotron 3 Ultra (free)")
    browser.find_element(By.ID, "message-input").send_keys("What is the weather?")
    browser.find_element(By.ID, "send-button").click()

    answer = "Stand-in reply from nemotron-3-ultra-free: What is the weather?"
    wait.until(
        ec.text_to_be_present_in_element(
            (By.CSS_SELECTOR, ".message.assistant .message-body"), answer
        )
    )
    wait.until(ec.text_to_be_present_in_element((By.ID, "status"), "Done"))
    user_messages = [
        e.text for e in browser.find_elements(By.CSS_SELECTOR, ".message.user .message-body")
    ]
    assert user_messages == ["What is the weather?"]
    assert browser.find_elements(By.CSS_SELECTOR, ".message.error") == []

    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(ARTIFACTS / "host-chat.png"))

    (recorded,) = relay.completions()
    assert recorded.body["model"] == "nemotron-3-ultra-free" and recorded.body["stream"] is True
    assert recorded.headers.get("Authorization") is None
    assert recorded.body["top_p"] == fm.FREE_MODEL_OPTIMAL_PARAMS["nemotron-3-ultra-free"]["top_p"]


SYSTEM = {"role": "system", "content": "Be brief."}


def user(text):
    return {"role": "user", "content": text}


def assistant(model, text):
    return {"role": "assistant", "content": f"Stand-in reply from {model}: {text}"}


def test_unreachable_relay_leaves_the_turn_failed_with_a_retry(browser, host_factory):
    port = closed_port()
    host = host_factory(relay_base=f"http://127.0.0.1:{port}/zen/v1", timeout=5.0)
    page = ChatPage(browser, host.url)
    assert page.send("Hy3 (free)", "first") == "Failed"
    assert page.bubbles() == [
        ("user failed", "first"),
        (
            "error",
            f"Could not get a reply from hy3-free: the model service at 127.0.0.1:{port} "
            "is unreachable (connection refused).",
        ),
    ]
    (retry,) = browser.find_elements(By.CLASS_NAME, "retry-button")
    assert retry.text == "Retry" and retry.is_enabled()
    # Retrying against the same dead relay fails the same way, once.
    assert page.retry() == "Failed"
    assert [kind for kind, _ in page.bubbles()] == ["user failed", "error"]


def test_relay_500_then_another_model_carries_only_answered_turns(browser, host, relay):
    relay.statuses["hy3-free"] = 500
    page = ChatPage(browser, host.url)
    assert page.send("Hy3 (free)", "first") == "Failed"
    assert page.send("Laguna S 2.1 (free)", "second") == "Done"
    assert page.bubbles() == [
        ("user failed", "first"),
        (
            "error",
            "Could not get a reply from hy3-free: the model service answered HTTP 500: "
            "forced status 500 for hy3-free.",
        ),
        ("user", "second"),
        ("assistant", "Stand-in reply from laguna-s-2.1-free: second"),
    ]
    page.screenshot("host-chat-error.png")
    assert [r.body["messages"] for r in relay.completions()] == [
        [SYSTEM, user("first")],
        [SYSTEM, user("second")],
    ]


def test_retry_sends_the_failed_turn_after_the_answered_ones_and_new_chat_clears(
    browser, host, relay
):
    relay.statuses["hy3-free"] = 500
    page = ChatPage(browser, host.url)
    assert page.send("Hy3 (free)", "first") == "Failed"
    assert page.send("Laguna S 2.1 (free)", "second") == "Done"
    del relay.statuses["hy3-free"]
    Select(browser.find_element(By.ID, "model-select")).select_by_visible_text("Hy3 (free)")
    assert page.retry() == "Done"
    assert page.bubbles() == [
        ("user", "second"),
        ("assistant", "Stand-in reply from laguna-s-2.1-free: second"),
        ("user", "first"),
        ("assistant", "Stand-in reply from hy3-free: first"),
    ]
    assert relay.completions()[-1].body["messages"] == [
        SYSTEM,
        user("second"),
        assistant("laguna-s-2.1-free", "second"),
        user("first"),
    ]

    browser.find_element(By.ID, "new-chat-button").click()
    assert page.bubbles() == []
    assert page.send("Hy3 (free)", "third") == "Done"
    assert relay.completions()[-1].body["messages"] == [SYSTEM, user("third")]


def test_stream_broken_after_text_drops_the_partial_reply(browser, host_factory, relay):
    """A failure after some text has been shown: the partial reply goes, the turn is failed,
    and the next request does not carry it."""
    with ScriptedRelay([sse_head(), delta_event("Half an"), 30.0]) as bad:
        broken = host_factory(relay_base=bad.base, timeout=1.0)
        page = ChatPage(browser, broken.url)
        assert page.send("Hy3 (free)", "first") == "Failed"
    assert page.bubbles() == [
        ("user failed", "first"),
        (
            "error",
            "Could not get a reply from hy3-free: the model service did not complete its answer within 1 s.",
        ),
    ]


def test_new_chat_during_a_request_drops_its_reply(browser, host, relay):
    relay.delay = 1.0
    page = ChatPage(browser, host.url)
    Select(browser.find_element(By.ID, "model-select")).select_by_visible_text("Hy3 (free)")
    browser.find_element(By.ID, "message-input").send_keys("first")
    browser.find_element(By.ID, "send-button").click()
    page.wait.until(lambda d: len(relay.completions()) == 1)  # the request is with the relay
    browser.find_element(By.ID, "new-chat-button").click()
    assert page.bubbles() == [] and browser.find_element(By.ID, "status").text == "New chat"
    # The relay still waits as long, so the first answer would be in before this one.
    assert page.send("Hy3 (free)", "second") == "Done"
    # The first request's late answer neither showed up nor joined the conversation.
    assert page.bubbles() == [
        ("user", "second"),
        ("assistant", "Stand-in reply from hy3-free: second"),
    ]
    assert relay.completions()[-1].body["messages"] == [SYSTEM, user("second")]
    relay.delay = 0.0
    assert page.send("Hy3 (free)", "third") == "Done"
    assert relay.completions()[-1].body["messages"] == [
        SYSTEM,
        user("second"),
        assistant("hy3-free", "second"),
        user("third"),
    ]
