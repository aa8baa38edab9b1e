"""The chat page as a user meets it, in headless Chromium against the relay
stand-in: a conversation that scrolls under an input that stays in view,
Enter to send, Stop, replies rendered from markdown (and never run as HTML),
the conversation kept across reloads, the empty page, narrow screens, and
what a keyboard and a screen reader find.

Screenshots kept in build/artifacts/ (or $ARTIFACTS_DIR), at 1280 and 390 px
wide: host-page-<width>-empty.png (the empty page) and
host-page-<width>-conversation.png (eight turns and a reply in markdown).
"""

from __future__ import annotations

import pytest

pytest.importorskip("flask")
pytest.importorskip("requests")
pytest.importorskip("selenium.webdriver")

from browser_helpers import ChatPage, poll, set_viewport  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SYSTEM = {"role": "system", "content": "Be brief."}
WIDTHS = {1280: 800, 390: 844}  # the screenshots' viewports: a laptop, a phone


def user(text):
    return {"role": "user", "content": text}


def assistant(model, text):
    return {"role": "assistant", "content": f"Stand-in reply from {model}: {text}"}


MARKDOWN_REPLY = """Here is **bold**, *italic*, `inline code` and a [link](https://example.org/docs).

## Steps

1. Install it
2. Run it with `--help`
   - on a phone too

```python
def greet(name):
    if name:
        return f"<b>Hello</b>, {name}!"

    return None
```

> Quoted text.

| Model | Context |
|:------|--------:|
| Hy3 | 256k |"""

CODE = 'def greet(name):\n    if name:\n        return f"<b>Hello</b>, {name}!"\n\n    return None'


def replying(relay, text):
    """Make the stand-in answer every completion with this text."""
    relay.reply_text = lambda model, messages: text


def pane_state(page):
    """The conversation pane's scroll position and what of the page is in view."""
    return page.js("""
        const pane = document.getElementById("conversation");
        const input = document.getElementById("message-input").getBoundingClientRect();
        const send = document.getElementById("send-button").getBoundingClientRect();
        return {top: pane.scrollTop, gap: pane.scrollHeight - pane.scrollTop - pane.clientHeight,
                scrolls: pane.scrollHeight > pane.clientHeight + 50,
                input_in_view: input.top >= 0 && input.bottom <= innerHeight && send.bottom <= innerHeight,
                page_scrolls: document.documentElement.scrollHeight > innerHeight
                              || document.documentElement.scrollWidth > innerWidth,
                jump: !document.getElementById("jump-button").hidden};""")


def resting_top(page):
    """The pane's scroll position once a (smooth) scroll has come to rest."""
    last = None
    for _ in range(50):
        top = page.js(
            "return new Promise((done) => setTimeout("
            "() => done(document.getElementById('conversation').scrollTop), 150))"
        )
        if top == last:
            return top
        last = top
    raise AssertionError("the conversation pane never came to rest")


# -- a long conversation ------------------------------------------------------


@pytest.mark.parametrize("width", list(WIDTHS))
def test_long_conversation_scrolls_under_the_input_and_follows_the_newest_reply(
    browser, host, relay, width
):
    set_viewport(browser, width, WIDTHS[width])
    page = ChatPage(browser, host.url)
    for n in range(7):
        assert page.enter(f"turn {n}\nwith a second line") == "Done"
        state = pane_state(page)
        assert state["input_in_view"] and not state["page_scrolls"], (n, state)
        assert state["gap"] <= 2, (n, state)  # the newest reply is in view
    replying(relay, MARKDOWN_REPLY)
    assert page.enter("Show me some markdown") == "Done"
    state = pane_state(page)
    assert (
        state["scrolls"]
        and state["input_in_view"]
        and not state["page_scrolls"]
        and state["gap"] <= 2
    )
    assert not state["jump"]
    page.screenshot(f"host-page-{width}-conversation.png")

    # A reply that streams while the user reads further up stays out of the way.
    del relay.reply_text
    relay.stream_pause = 0.1
    page.type(" ".join(f"word{i}" for i in range(60)))
    page.press(Keys.ENTER)
    page.wait.until(lambda d: page.reply_text().startswith("Stand-in reply"))
    pane = page.el("conversation")
    ActionChains(browser).scroll_from_origin(ScrollOrigin.from_element(pane), 0, -400).perform()
    page.wait.until(lambda d: pane_state(page)["gap"] > 200)
    held = resting_top(page)
    assert page.el("stop-button").is_displayed()  # the reply is still coming
    assert page.settle() == "Done"
    state = pane_state(page)
    assert state["top"] == held and state["gap"] > 200 and state["jump"]
    page.el("jump-button").click()
    state = pane_state(page)
    assert state["gap"] <= 2 and not state["jump"]


# -- the keyboard -------------------------------------------------------------


def test_enter_sends_and_shift_enter_adds_a_line(browser, host, relay):
    page = ChatPage(browser, host.url)
    page.type("first line\nsecond line")
    assert page.el("message-input").get_attribute("value") == "first line\nsecond line"
    assert page.bubbles() == [] and relay.completions() == []

    page.press(Keys.ENTER)
    assert page.settle() == "Done"
    assert page.bubbles() == [
        ("user", "first line\nsecond line"),
        ("assistant", "Stand-in reply from hy3-free: first line\nsecond line"),
    ]
    assert relay.completions()[-1].body["messages"] == [SYSTEM, user("first line\nsecond line")]
    assert page.el("message-input").get_attribute("value") == ""
    assert page.js("return document.activeElement.id") == "message-input"

    # Enter on blank text sends nothing, and keeps the blank lines out.
    page.type("   \n  ")
    page.press(Keys.ENTER)
    assert len(relay.completions()) == 1

    # Enter while a reply streams sends nothing and keeps what was typed.
    page.el("message-input").clear()
    relay.stream_pause = 0.05
    page.type(" ".join(f"w{i}" for i in range(40)))
    page.press(Keys.ENTER)
    page.wait.until(lambda d: page.reply_text().startswith("Stand-in reply"))
    page.type("next question")
    page.press(Keys.ENTER)
    assert page.settle() == "Done"
    assert len(relay.completions()) == 2
    assert page.el("message-input").get_attribute("value") == "next question"


@pytest.mark.parametrize("how", ["stop-button", "escape-key"])
def test_stop_keeps_the_text_so_far_and_the_host_stops_reading_the_relay(browser, host, relay, how):
    relay.stream_pause = 0.1
    page = ChatPage(browser, host.url)
    words = " ".join(f"w{i}" for i in range(60))
    page.type(words)
    page.press(Keys.ENTER)
    page.wait.until(lambda d: page.el("stop-button").is_displayed())
    assert not page.el("send-button").is_displayed()
    page.wait.until(lambda d: "w0" in page.reply_text())
    if how == "stop-button":
        page.el("stop-button").click()
    else:
        page.press(Keys.ESCAPE)
    assert page.settle(("Stopped",)) == "Stopped"

    (record,) = relay.completions()
    assert poll(lambda: record.stream_end, 5) == "closed"  # not read to its end
    partial = page.reply_text()
    whole = f"Stand-in reply from hy3-free: {words}"
    assert whole.startswith(partial) and len(partial) < len(whole)
    assert (
        browser.find_element(By.CSS_SELECTOR, ".message.assistant.stopped .message-note").text
        == "Stopped"
    )
    assert page.el("send-button").is_displayed() and not page.el("stop-button").is_displayed()
    assert page.js("return document.activeElement.id") == "message-input"

    # The text that came stays in the conversation, also after a reload.
    relay.stream_pause = 0.0
    page.reload()
    assert [kind for kind, _ in page.bubbles()] == ["user", "assistant stopped"]
    assert page.enter("go on") == "Done"
    assert relay.completions()[-1].body["messages"] == [
        SYSTEM,
        user(words),
        {"role": "assistant", "content": partial},
        user("go on"),
    ]


def test_stop_before_any_text_leaves_the_turn_unanswered_with_a_retry(browser, host, relay):
    relay.delay = 1.5
    relay.stream_pause = 0.1
    page = ChatPage(browser, host.url)
    page.type("first")
    page.press(Keys.ENTER)
    page.wait.until(lambda d: len(relay.completions()) == 1)  # the request is with the relay
    page.el("stop-button").click()
    assert page.settle(("Stopped",)) == "Stopped"
    assert page.bubbles() == [
        ("user failed", "first"),
        ("error", "Stopped before Hy3 (free) replied."),
    ]
    assert poll(lambda: relay.completions()[0].stream_end, 10) == "closed"
    relay.delay = relay.stream_pause = 0.0
    assert page.retry() == "Done"
    assert relay.completions()[-1].body["messages"] == [SYSTEM, user("first")]


# -- markdown, safely -----------------------------------------------------------


def test_markdown_reply_is_rendered_and_its_code_block_copies(browser, host, relay):
    replying(relay, MARKDOWN_REPLY)
    page = ChatPage(browser, host.url)
    assert page.enter("markdown please") == "Done"
    reply = browser.find_element(By.CSS_SELECTOR, ".message.assistant .message-body")
    texts = lambda css: [e.text for e in reply.find_elements(By.CSS_SELECTOR, css)]  # noqa: E731
    assert texts("p > strong") == ["bold"] and texts("p > em") == ["italic"]
    assert texts("p > code") == ["inline code"]
    (link,) = reply.find_elements(By.CSS_SELECTOR, "a")
    assert (
        link.text,
        link.get_attribute("href"),
        link.get_attribute("target"),
        link.get_attribute("rel"),
    ) == ("link", "https://example.org/docs", "_blank", "noopener noreferrer nofollow")
    assert texts("h4") == ["Steps"]
    assert texts("ol > li > code") == ["--help"] and texts("ol > li > ul > li") == [
        "on a phone too"
    ]
    assert texts("blockquote") == ["Quoted text."]
    assert texts("table th") == ["Model", "Context"] and texts("table td") == ["Hy3", "256k"]
    assert (
        page.js(
            "return getComputedStyle(arguments[0]).textAlign",
            reply.find_elements(By.CSS_SELECTOR, "td")[1],
        )
        == "right"
    )
    assert texts(".code-lang") == ["python"]
    assert page.js("return arguments[0].querySelector('pre code').textContent", reply) == CODE

    browser.execute_cdp_cmd(
        "Browser.grantPermissions",
        {"origin": host.url, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]},
    )
    copy = reply.find_element(By.CSS_SELECTOR, ".code-block .copy-button")
    assert copy.accessible_name == "Copy code (python)"
    copy.click()
    page.wait.until(lambda d: copy.text == "Copied")
    clipboard = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "navigator.clipboard.readText().then(done, (e) => done('no clipboard: ' + e));"
    )
    assert clipboard == CODE


HOSTILE = "\n\n".join(
    [
        "<script>window.__ran = 'script'</script>",
        "<img src=x onerror=\"window.__ran = 'img'\">",
        "<svg onload=\"window.__ran = 'svg'\"></svg><iframe src=\"javascript:parent.__ran = 'iframe'\"></iframe>",
        "[click](javascript:window.__ran='link') [spaced]( JavaScript:window.__ran='link2') "
        "[data](data:text/html,<script>window.__ran='data'</script>)",
        "![pic](javascript:window.__ran='image') <a href=\"javascript:window.__ran='a'\">raw</a>",
        "```html\n<script>window.__ran = 'code'</script>\n```",
        "`<b onmouseover=\"window.__ran='inline'\">hover</b>` **<style>body{display:none}</style>**",
        "| <img src=x onerror=\"window.__ran='cell'\"> |\n|---|\n| <form action=https://evil.example> |",
        '```"><img src=x onerror="window.__ran=\'fence\'">\ncode\n```',
    ]
)

SAFETY = """
    const messages = document.getElementById("messages");
    const tags = new Set(Array.from(messages.querySelectorAll("*"), (e) => e.tagName.toLowerCase()));
    const handlers = Array.from(messages.querySelectorAll("*")).flatMap(
        (e) => Array.from(e.attributes, (a) => a.name).filter((n) => n.startsWith("on")));
    const links = Array.from(messages.querySelectorAll("a"), (a) => a.getAttribute("href"));
    return {ran: window.__ran === undefined ? null : window.__ran, tags: Array.from(tags).sort(), handlers,
            links, hidden: getComputedStyle(document.body).display === "none",
            text: messages.querySelector(".message.assistant .message-body").textContent};
"""
ALLOWED_TAGS = {
    "p",
    "br",
    "strong",
    "em",
    "del",
    "code",
    "pre",
    "a",
    "ul",
    "ol",
    "li",
    "h3",
    "h4",
    "h5",
    "h6",
    "blockquote",
    "hr",
    "div",
    "span",
    "button",
    "table",
    "thead",
    "tbody",
    "tr",
    "th",
    "td",
}


def test_hostile_reply_is_shown_as_text_and_never_runs(browser, host, relay):
    replying(relay, HOSTILE)
    page = ChatPage(browser, host.url)
    assert page.enter("hello") == "Done"
    for moment in ("as it came", "after a reload"):
        page.js(
            "return new Promise((done) => setTimeout(done, 300))"
        )  # time for an onerror to fire
        seen = page.js(SAFETY)
        assert seen["ran"] is None, moment
        assert set(seen["tags"]) <= ALLOWED_TAGS, (moment, seen["tags"])
        assert seen["handlers"] == [] and not seen["hidden"], (moment, seen)
        # Only the plain web address is a link; none of the script or data ones.
        assert seen["links"] == ["https://evil.example/"], (moment, seen["links"])
        for shown in (
            "<script>window.__ran = 'script'</script>",
            "<img src=x onerror=\"window.__ran = 'img'\">",
            "[click](javascript:window.__ran='link')",
            "<style>body{display:none}</style>",
        ):
            assert shown in seen["text"], (moment, shown)
        page.reload()


LINK = 'target="_blank" rel="noopener noreferrer nofollow"'


def code_block(text, lang=""):
    label = f"Copy code ({lang})" if lang else "Copy code"
    css = f' class="language-{lang}"' if lang else ""
    return (
        f'<div class="code-block"><div class="code-head"><span class="code-lang">{lang or "code"}</span>'
        f'<button class="copy-button" type="button" aria-label="{label}">Copy</button></div>'
        f"<pre><code{css}>{text}</code></pre></div>"
    )


@pytest.fixture(scope="module")
def rendered():
    """renderMarkdown(text) of the page, as HTML: one browser for the whole table."""
    from browser_helpers import start_browser
    from host_helpers import ServedApp, load_host_app_module
    from relay_standin import RelayStandIn

    with RelayStandIn() as relay:
        served = ServedApp(load_host_app_module().create_app(None, relay_base=relay.base))
        driver = start_browser()
        try:
            ChatPage(driver, served.url)
            yield lambda text: driver.execute_script(
                "const box = document.createElement('div'); box.append(renderMarkdown(arguments[0]));"
                "return box.innerHTML;",
                text,
            )
        finally:
            driver.quit()
            served.close()


@pytest.mark.parametrize(
    "markdown, html",
    [
        (
            "**bold** and *it* and `x < y`",
            "<p><strong>bold</strong> and <em>it</em> and <code>x &lt; y</code></p>",
        ),
        (
            "***both*** ~~gone~~ ~single~",
            "<p><strong><em>both</em></strong> <del>gone</del> ~single~</p>",
        ),
        # Delimiters that open nothing stay as they are.
        ("snake_case_name, 2 * 3 * 4 and a_b_c", "<p>snake_case_name, 2 * 3 * 4 and a_b_c</p>"),
        ("unclosed **bold and *it", "<p>unclosed **bold and *it</p>"),
        ("\\*not italic\\* and \\`not code\\`", "<p>*not italic* and `not code`</p>"),
        ("``code with ` inside``", "<p><code>code with ` inside</code></p>"),
        ("line one\nline two", "<p>line one<br>line two</p>"),
        # Links: only absolute web and mail addresses, opened apart from the page.
        (
            '[site](https://example.org/a?b=1&c=2 "title")',
            f'<p><a href="https://example.org/a?b=1&amp;c=2" {LINK}>site</a></p>',
        ),
        (
            "see https://example.org/x. and (https://example.org/y)",
            f'<p>see <a href="https://example.org/x" {LINK}>https://example.org/x</a>. and '
            f'(<a href="https://example.org/y" {LINK}>https://example.org/y</a>)</p>',
        ),
        (
            "[x](javascript:alert(1)) [y](JAVASCRIPT:alert(1)) [z](/relative) [w](data:text/html,x)",
            "<p>[x](javascript:alert(1)) [y](JAVASCRIPT:alert(1)) [z](/relative) [w](data:text/html,x)</p>",
        ),
        (
            "<https://example.org/auto> <javascript:alert(1)>",
            f'<p><a href="https://example.org/auto" {LINK}>https://example.org/auto</a> &lt;javascript:alert(1)&gt;</p>',
        ),
        (
            "[https://a.example](https://b.example) [**bold link**](https://c.example)",
            f'<p><a href="https://b.example/" {LINK}>https://a.example</a> '
            f'<a href="https://c.example/" {LINK}><strong>bold link</strong></a></p>',
        ),
        # An image is a link to it: the page loads nothing that a reply names.
        (
            "![pic](https://example.org/p.png)",
            f'<p><a href="https://example.org/p.png" {LINK}>pic</a></p>',
        ),
        ("<img src=x onerror=alert(1)>", "<p>&lt;img src=x onerror=alert(1)&gt;</p>"),
        # Blocks; a reply's headings rank below the page's own.
        (
            "# Title\n## Sub\n####### seven",
            '<h3 class="md-heading">Title</h3><h4 class="md-heading">Sub</h4><p>####### seven</p>',
        ),
        (
            "- a\n- b\n  - c\n\n1. one\n2. two",
            "<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul><ol><li>one</li><li>two</li></ol>",
        ),
        ("3. three\n4. four", '<ol start="3"><li>three</li><li>four</li></ol>'),
        ("- loose\n\n- items", "<ul><li><p>loose</p></li><li><p>items</p></li></ul>"),
        ("  1. indented\n     item continues", "<ol><li>indented<br>item continues</li></ol>"),
        ("> quoted\n> more\n\n---", "<blockquote><p>quoted<br>more</p></blockquote><hr>"),
        (
            "| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 \\| x |",
            '<div class="table-wrap"><table><thead><tr><th style="text-align: left;">a</th>'
            '<th style="text-align: right;">b</th></tr></thead><tbody><tr><td style="text-align: left;">1</td>'
            '<td style="text-align: right;">2</td></tr><tr><td style="text-align: left;">3 | x</td>'
            '<td style="text-align: right;"></td></tr></tbody></table></div>',
        ),
        # Code keeps every character, a tab included; a fence still open (a reply
        # still streaming) runs to the end; an info string that is no language is dropped.
        (
            "```\n<b>x</b>\n\tindented with a tab\n```",
            code_block("&lt;b&gt;x&lt;/b&gt;\n\tindented with a tab"),
        ),
        ("```js\nstill streaming", code_block("still streaming", "js")),
        ('```"><script>\nx\n```', code_block("x")),
        ("text\n```\nright after text\n```", "<p>text</p>" + code_block("right after text")),
    ],
)
def test_markdown_renders_to_these_elements(rendered, markdown, html):
    assert rendered(markdown) == html


# -- keeping the conversation ---------------------------------------------------


def test_conversation_survives_a_reload_and_new_chat_clears_it(browser, host, relay):
    relay.statuses["nemotron-3-ultra-free"] = 500
    page = ChatPage(browser, host.url)
    assert page.send("Hy3 (free)", "first") == "Done"
    assert page.send("Nemotron 3 Ultra (free)", "lost") == "Failed"
    replying(relay, "**bold** answer")
    assert page.send("Laguna S 2.1 (free)", "second") == "Done"
    answered = [
        ("user", "first"),
        ("assistant", "Stand-in reply from hy3-free: first"),
        ("user", "second"),
        ("assistant", "bold answer"),
    ]

    page.reload()
    # The answered turns come back, rendered; the failed one was never part of the conversation.
    assert page.bubbles() == answered
    assert page.model() == "Laguna S 2.1 (free)"
    assert [
        e.text for e in browser.find_elements(By.CSS_SELECTOR, ".message.assistant .message-author")
    ] == ["Hy3 (free)", "Laguna S 2.1 (free)"]
    assert browser.find_element(By.CSS_SELECTOR, ".message.assistant strong").text == "bold"
    assert not page.el("empty-state").is_displayed()
    assert page.enter("third") == "Done"
    assert relay.completions()[-1].body["messages"] == [
        SYSTEM,
        user("first"),
        assistant("hy3-free", "first"),
        user("second"),
        {"role": "assistant", "content": "**bold** answer"},
        user("third"),
    ]

    page.el("new-chat-button").click()
    page.reload()
    assert page.bubbles() == [] and page.el("empty-state").is_displayed()
    assert page.enter("fresh") == "Done"
    assert relay.completions()[-1].body["messages"] == [SYSTEM, user("fresh")]


@pytest.mark.parametrize(
    "kept",
    [
        "not json",
        '"a string"',
        '{"turns": "not a list"}',
        '{"turns": [{"role": "user", "content": "a question without its answer"}]}',
        '{"turns": [{"role": "system", "content": "x"}, {"role": "assistant", "content": "y"}]}',
        '{"turns": [{"role": "user", "content": 5}, {"role": "assistant", "content": "y"}]}',
        '{"model": 900001, "turns": [{"role": "user"}, {"role": "assistant", "content": "y"}]}',
    ],
    ids=[
        "not-json",
        "not-an-object",
        "turns-not-a-list",
        "odd-turn-count",
        "wrong-roles",
        "content-not-text",
        "missing-content",
    ],
)
def test_a_kept_conversation_that_is_not_one_gives_an_empty_page(browser, host, relay, kept):
    page = ChatPage(browser, host.url)
    page.js("localStorage.setItem('orvanta-chat/conversation', arguments[0])", kept)
    page.reload()
    assert page.bubbles() == [] and page.el("empty-state").is_displayed()
    assert page.model() == "Hy3 (free)"
    assert page.enter("hello") == "Done"
    assert relay.completions()[-1].body["messages"] == [SYSTEM, user("hello")]
    assert browser.get_log("browser") == []


# -- the empty page, narrow screens, keyboard and screen reader -------------------


@pytest.mark.parametrize("width", list(WIDTHS))
def test_empty_page_names_the_free_models(fm, browser, host, relay, width):
    set_viewport(browser, width, WIDTHS[width])
    page = ChatPage(browser, host.url)
    empty = page.el("empty-state")
    assert empty.is_displayed()
    choices = empty.find_elements(By.CSS_SELECTOR, ".model-choice")
    assert [c.find_element(By.TAG_NAME, "strong").text for c in choices] == [
        row[0] for row in fm.FREE_MODELS
    ]
    assert [c.find_element(By.CLASS_NAME, "model-id").text for c in choices] == [
        row[1] for row in fm.FREE_MODELS
    ]
    assert "free" in empty.text and "Enter" in empty.text
    page.screenshot(f"host-page-{width}-empty.png")

    # A model named there is one click from a conversation with it.
    choices[2].click()
    assert page.model() == f"{fm.FREE_MODELS[2][0]} (free)"
    assert page.js("return document.activeElement.id") == "message-input"
    assert page.enter("hello") == "Done"
    assert not empty.is_displayed()
    assert relay.completions()[-1].body["model"] == fm.FREE_MODELS[2][1]
    page.el("new-chat-button").click()
    assert empty.is_displayed()


@pytest.mark.parametrize("width", [360, 390, 1280])
def test_page_fits_the_width(browser, host, relay, width):
    set_viewport(browser, width, 740)
    replying(
        relay,
        "A long line: " + "x" * 300 + "\n\n```\n" + "y = 1  # " + "z" * 300 + "\n```\n\n"
        "| a | b | c | d | e | f |\n|---|---|---|---|---|---|\n| "
        + " | ".join(["wide cell text"] * 6)
        + " |",
    )
    page = ChatPage(browser, host.url)
    assert page.enter("http://example.org/" + "q" * 200) == "Done"
    layout = page.js("""
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const label = document.querySelector("label[for=model-select]").getBoundingClientRect();
        const select = box("model-select");
        const inView = (r) => r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;
        return {overflow: document.documentElement.scrollWidth - innerWidth,
                label_beside_select: label.right <= select.left
                    && Math.abs((label.top + label.bottom) / 2 - (select.top + select.bottom) / 2) < 4,
                select_width: select.width,
                in_view: ["model-select", "new-chat-button", "message-input", "send-button"].filter(
                    (id) => !inView(box(id))),
                smallest_button: Math.min(...["new-chat-button", "send-button"].map((id) => box(id).height))};""")
    assert layout["overflow"] == 0
    assert layout["label_beside_select"] and layout["select_width"] >= 150
    assert layout["in_view"] == []
    assert layout["smallest_button"] >= 32


def test_keyboard_order_and_names_for_a_screen_reader(browser, host, relay):
    page = ChatPage(browser, host.url)
    # From the top of the page, Tab walks the page in reading order.
    page.js("document.activeElement.blur()")
    order = []
    for _ in range(9):
        page.press(Keys.TAB)
        order.append(
            page.js(
                "const e = document.activeElement;"
                "return e.id || e.className || e.tagName.toLowerCase()"
            )
        )
    assert order == [
        "model-select",
        "new-chat-button",
        "conversation",
        "model-choice",
        "model-choice",
        "model-choice",
        "model-choice",
        "message-input",
        "send-button",
    ]

    relay.stream_pause = 0.5  # the reply streams for over 3 s: Stop is there to be found
    page.type("hello there, model")
    page.press(Keys.ENTER)
    page.wait.until(lambda d: page.el("stop-button").is_displayed())
    browser.execute_cdp_cmd("Accessibility.enable", {})
    nodes = browser.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
    named = {}
    for node in nodes:
        if node.get("ignored"):
            continue
        role = node.get("role", {}).get("value")
        name = node.get("name", {}).get("value", "")
        named.setdefault(role, []).append(name)
    assert "" not in named.get("button", []) + named.get("combobox", []) + named.get("textbox", [])
    assert "Model" in named["combobox"] and "Message" in named["textbox"]
    assert {"New chat", "Stop"} <= set(named["button"])
    assert "Messages" in named["log"] and "Conversation" in named["region"]
    assert page.el("message-input").get_attribute("aria-describedby") == "input-hint"
    assert page.el("status").get_attribute("role") == "status"
    busy = browser.find_element(By.CSS_SELECTOR, ".message.assistant")
    assert (
        busy.get_attribute("aria-busy") == "true"
    )  # a streaming reply is read out when it is complete
    assert page.settle() == "Done"
    assert busy.get_attribute("aria-busy") is None
