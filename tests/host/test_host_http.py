"""The reference host (examples/host) driven over HTTP, against the relay stand-in.

What reaches the stand-in is what the host would send to the real relay.
"""

from __future__ import annotations

import ast
import json
import re
import shutil
import subprocess
import sys
import time
import types
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("flask")
requests = pytest.importorskip("requests")
pytest.importorskip("werkzeug")

from host_helpers import (  # noqa: E402 - after the skips for missing packages
    HOST_DIR,
    chunk,
    closed_port,
    delta_event,
    load_host_app_module,  # noqa: E402
    sse_head,
)

MARK = "[FREE MODELS]"
CHAT_PY = HOST_DIR / "routes" / "chat.py"
CHAT_JS = HOST_DIR / "static" / "js" / "chat.js"


def post(host: Any, path: str, body: Any) -> Any:
    return requests.post(host.url + path, json=body, timeout=15)


def stream_deltas(response: Any) -> tuple[list[str], list[dict[str, Any]]]:
    """The text deltas and the other events of the host's event stream."""
    deltas, others = [], []
    for line in response.iter_lines(decode_unicode=True):
        if not line.startswith("data: "):
            continue
        data = line[6:]
        if data == "[DONE]":
            others.append({"done": True})
            continue
        event = json.loads(data)
        if "delta" in event:
            deltas.append(event["delta"])
        else:
            others.append(event)
    return deltas, others


def assert_relay_request(fm: Any, recorded: Any, position: int, *, stream: bool) -> None:
    """The one request that reached the stand-in is a keyless free-tier call."""
    model_id = fm.FREE_MODELS[position][1]
    assert recorded.method == "POST"
    assert recorded.path.endswith("/zen/v1/chat/completions")
    assert "authorization" not in {name.lower() for name in recorded.raw_header_names}
    assert recorded.headers.get("Authorization") is None
    for name, value in fm.FREE_ATTRIBUTION_HEADERS.items():
        assert recorded.headers.get(name) == value
    params = fm.FREE_MODEL_OPTIMAL_PARAMS[model_id]
    body = recorded.body
    assert body["model"] == model_id
    assert body["stream"] is stream
    assert (body["temperature"], body["top_p"], body["max_tokens"]) == (
        params["temperature"],
        params["top_p"],
        params["max_tokens"],
    )
    assert body["messages"][0] == {"role": "system", "content": "Be brief."}


def test_config_injects_the_free_models(fm, host, relay):
    response = requests.get(host.url + "/api/llm/config", timeout=15)
    assert response.status_code == 200
    config = response.json()
    assert config["free_models"] == fm.get_free_model_choices()
    assert config["free_model_base"] == fm.FREE_MODEL_BASE
    assert config["models"] == []
    assert relay.requests == []


def test_page_serves_selector_and_script(host):
    page = requests.get(host.url + "/", timeout=15)
    assert page.status_code == 200
    assert 'id="model-select"' in page.text and "js/chat.js" in page.text
    script = requests.get(host.url + "/static/js/chat.js", timeout=15)
    assert script.status_code == 200 and "/api/llm/config" in script.text


@pytest.mark.parametrize("position", range(4))
def test_send_reaches_relay_keyless_with_model_params(fm, host, relay, position):
    index = fm.FREE_MODEL_BASE + position
    response = post(host, "/api/chat/send", {"model_index": index, "message": "Hello there"})
    assert response.status_code == 200, response.text
    model_id = fm.FREE_MODELS[position][1]
    assert response.json() == {
        "model": model_id,
        "reply": f"Stand-in reply from {model_id}: Hello there",
    }
    (recorded,) = relay.requests
    assert_relay_request(fm, recorded, position, stream=False)
    assert recorded.body["messages"][1:] == [{"role": "user", "content": "Hello there"}]


@pytest.mark.parametrize("position", [0, 2])
def test_stream_relays_the_event_stream(fm, host, relay, position):
    history = [
        {"role": "user", "content": "first"},
        {"role": "assistant", "content": "ok"},
        {"role": "user", "content": "tell me more"},
    ]
    with requests.post(
        host.url + "/api/chat/stream",
        stream=True,
        timeout=15,
        json={"model_index": str(fm.FREE_MODEL_BASE + position), "messages": history},
    ) as response:
        assert response.status_code == 200
        assert response.headers["Content-Type"].startswith("text/event-stream")
        deltas, others = stream_deltas(response)
    model_id = fm.FREE_MODELS[position][1]
    assert "".join(deltas) == f"Stand-in reply from {model_id}: tell me more"
    assert len(deltas) > 1
    assert others == [{"done": True}]
    (recorded,) = relay.requests
    assert_relay_request(fm, recorded, position, stream=True)
    assert recorded.body["messages"][1:] == history


def test_top_p_follows_a_rebound_parameter_table(fm, host, relay):
    """The payload's top_p is the one apply_optimal_params wrote, not a constant."""
    fm.FREE_MODEL_OPTIMAL_PARAMS = {
        "hy3-free": {"temperature": 0.3, "top_p": 0.5, "max_tokens": 99}
    }
    response = post(host, "/api/chat/send", {"model_index": fm.FREE_MODEL_BASE, "message": "x"})
    assert response.status_code == 200
    body = relay.requests[0].body
    assert (body["temperature"], body["top_p"], body["max_tokens"]) == (0.3, 0.5, 99)


ENDPOINTS = ["/api/chat/send", "/api/chat/stream"]
ANSWER_KEYS = ["error", "model", "cause", "status", "relay_status", "relay_message"]


def error_answer(response: Any) -> dict[str, Any]:
    """The host's error answer: a JSON object of the documented keys, its status in the body too."""
    assert response.headers["Content-Type"] == "application/json"
    body = response.json()
    assert list(body) == ANSWER_KEYS
    assert body["status"] == response.status_code
    return body


def failed(
    model: str,
    what: str,
    status: int,
    cause: str,
    relay_status: int | None = None,
    relay_message: str | None = None,
) -> dict[str, Any]:
    return {
        "error": f"Could not get a reply from {model}: {what}",
        "model": model,
        "cause": cause,
        "status": status,
        "relay_status": relay_status,
        "relay_message": relay_message,
    }


@pytest.mark.parametrize("endpoint", ENDPOINTS)
@pytest.mark.parametrize("index", [899999, 900004, -1, 10**20, "abc", "900000.0"])
def test_index_that_is_no_model_is_refused_before_the_relay(host, relay, endpoint, index):
    response = post(host, endpoint, {"model_index": index, "message": "hi"})
    assert response.status_code == 400
    assert error_answer(response) == {
        "error": f"The request was refused: unknown model index {index!r}.",
        "model": None,
        "cause": "unknown_model",
        "status": 400,
        "relay_status": None,
        "relay_message": None,
    }
    assert relay.requests == []


@pytest.mark.parametrize("endpoint", ENDPOINTS)
@pytest.mark.parametrize(
    ("body", "refusal"),
    [
        ([], "expected a JSON object with 'model_index' and 'message' or 'messages', got an array"),
        (
            "text",
            "expected a JSON object with 'model_index' and 'message' or 'messages', got a string",
        ),
        # A misnamed field: the missing one is named, and the unknown one beside it.
        (
            {"model": 900000, "message": "hi"},
            "missing field 'model_index' (an integer); unknown field 'model'",
        ),
        ({"message": "hi"}, "missing field 'model_index' (an integer)"),
        (
            {"model_index": None, "message": "hi"},
            "field 'model_index' must be an integer, not null",
        ),
        (
            {"model_index": True, "message": "hi"},
            "field 'model_index' must be an integer, not a boolean",
        ),
        (
            {"model_index": 900000.0, "message": "hi"},
            "field 'model_index' must be an integer, not a number",
        ),
        (
            {"model_index": [900000], "message": "hi"},
            "field 'model_index' must be an integer, not an array",
        ),
        (
            {"model_index": 900000},
            "missing field 'message' (a string) or 'messages' (a non-empty array)",
        ),
        ({"model_index": 900000, "messages": []}, "field 'messages' must not be empty"),
        (
            {"model_index": 900000, "messages": {"role": "user"}},
            "field 'messages' must be an array, not an object",
        ),
        (
            {"model_index": 900000, "message": ["hi"]},
            "field 'message' must be a string, not an array",
        ),
        (
            {
                "model_index": 900000,
                "messages": ["hi", {"role": "bot", "content": "x"}, {"role": "user"}],
            },
            "field 'messages[0]' must be an object with 'role' and 'content', not a string; "
            "field 'messages[1].role' must be one of 'system', 'user', 'assistant', not 'bot'; "
            "field 'messages[2].content' must be a string, not missing",
        ),
        # Every problem at once, the unknown fields last.
        (
            {"modelIndex": 900000, "text": "hi"},
            "missing field 'model_index' (an integer); missing field 'message' (a string) or 'messages' "
            "(a non-empty array); unknown fields 'modelIndex', 'text'",
        ),
    ],
)
def test_body_that_is_no_chat_request_is_refused_naming_the_field(
    host, relay, endpoint, body, refusal
):
    response = post(host, endpoint, body)
    assert response.status_code == 400
    assert error_answer(response) == {
        "error": f"The request was refused: {refusal}.",
        "model": None,
        "cause": "bad_request",
        "status": 400,
        "relay_status": None,
        "relay_message": None,
    }
    assert relay.requests == []


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_fields_beside_a_valid_request_are_ignored(host, relay, endpoint):
    response = post(
        host, endpoint, {"model_index": 900000, "message": "hi", "client": "page", "stream": True}
    )
    assert response.status_code == 200
    [recorded] = relay.requests
    assert recorded.body["messages"][-1] == {"role": "user", "content": "hi"}


@pytest.mark.parametrize("endpoint", ENDPOINTS)
@pytest.mark.parametrize("status", [401, 403, 500])
def test_relay_error_status_gives_its_own_message(
    fm, host, relay, relay_warnings, endpoint, status
):
    relay.statuses["laguna-s-2.1-free"] = status
    response = post(host, endpoint, {"model_index": fm.FREE_MODEL_BASE + 1, "message": "hi"})
    assert response.status_code == 502
    message = f"forced status {status} for laguna-s-2.1-free"
    assert error_answer(response) == failed(
        "laguna-s-2.1-free",
        f"the model service answered HTTP {status}: {message}.",
        502,
        "relay_status",
        status,
        message,
    )
    assert len(relay.requests) == 1
    (record,) = relay_warnings()
    text = record.getMessage()
    assert (
        f"url={relay.base}/chat/completions " in text and f"cause=HTTP {status}: {message} " in text
    )
    assert "model=laguna-s-2.1-free" in text and "elapsed=" in text


def raw_answer(status: str, content_type: str, body: bytes) -> bytes:
    return (
        f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
        "Connection: close\r\n\r\n"
    ).encode() + body


@pytest.mark.parametrize(
    ("content_type", "body", "message"),
    [
        (
            "application/json",
            b'{"error": {"message": "upstream overloaded", "type": "server_error"}}',
            "upstream overloaded",
        ),
        ("application/json", b'{"error": "rate limited"}', "rate limited"),
        ("application/json", b'{"message": "try again later"}', "try again later"),
        ("application/json", b'{"detail": "Not Found"}', "Not Found"),
        ("application/json", b'{"error": {"message": "two\\n   lines"}}', "two lines"),
        (
            "application/json",
            b'{"error": {"message": "' + b"x" * 500 + b'"}}',
            "x" * 199 + "\u2026",
        ),
        ("application/json", b'{"error": {"code": 17}}', None),
        ("application/json", b"[1, 2]", None),
        ("text/plain", b"Service temporarily unavailable\n", "Service temporarily unavailable"),
        ("text/html", b"<html><body><h1>503 Service Unavailable</h1></body></html>", None),
        ("text/plain", b"", None),
    ],
    ids=[
        "error.message",
        "error-str",
        "message",
        "detail",
        "whitespace",
        "long",
        "no-message",
        "json-list",
        "plain-text",
        "html-page",
        "empty",
    ],
)
def test_relay_message_is_taken_from_its_answer_never_the_raw_body(
    fm, host_factory, scripted_relay, content_type, body, message
):
    bad = scripted_relay([raw_answer("503 Service Unavailable", content_type, body)])
    host = host_factory(relay_base=bad.base)
    response = post(host, "/api/chat/send", {"model_index": fm.FREE_MODEL_BASE, "message": "hi"})
    what = (
        "the model service answered HTTP 503"
        + (f": {message}" if message else "")
        + ("" if message and message.endswith("\u2026") else ".")
    )
    assert error_answer(response) == failed("hy3-free", what, 502, "relay_status", 503, message)


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_unreachable_relay_names_the_address_and_the_cause(
    fm, host_factory, relay_warnings, endpoint
):
    port = closed_port()
    host = host_factory(relay_base=f"http://127.0.0.1:{port}/zen/v1", timeout=2.0)
    response = post(host, endpoint, {"model_index": fm.FREE_MODEL_BASE, "message": "hi"})
    assert response.status_code == 502
    assert error_answer(response) == failed(
        "hy3-free",
        f"the model service at 127.0.0.1:{port} is unreachable (connection refused).",
        502,
        "unreachable",
    )
    (record,) = relay_warnings()
    text = record.getMessage()
    assert f"url=http://127.0.0.1:{port}/zen/v1/chat/completions " in text
    assert "cause=ConnectionError: connection refused " in text and "elapsed=" in text


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_relay_slower_than_the_timeout_gets_504(fm, host_factory, relay, relay_warnings, endpoint):
    relay.delay = 1.5  # the stand-in would answer 200 after this
    host = host_factory(timeout=0.5)
    started = time.monotonic()
    response = post(host, endpoint, {"model_index": fm.FREE_MODEL_BASE + 2, "message": "hi"})
    assert response.status_code == 504
    assert error_answer(response) == failed(
        "nemotron-3-ultra-free", "the model service did not answer within 0.5 s.", 504, "timeout"
    )
    assert "timed out after 0.5 s" in relay_warnings()[0].getMessage()
    # Let the stand-in's late answer end, so that its thread and socket are gone
    # before the next test (the leak hunt counts them).
    time.sleep(max(0.0, relay.delay + 0.3 - (time.monotonic() - started)))


STALL = 30.0  # longer than any test waits: only the host's timeout ends it
KEEP_ALIVE = [chunk(b": keep-alive\n\n"), 0.2] * 150


@pytest.mark.parametrize(
    ("script", "cause", "status", "what"),
    [
        ([STALL], "timeout", 504, "the model service did not complete its answer within 1 s."),
        (KEEP_ALIVE, "timeout", 504, "the model service did not complete its answer within 1 s."),
        ([None], "interrupted", 502, "the model service's answer broke off before its end."),
        (
            [chunk(b""), None],
            "interrupted",
            502,
            "the model service's answer broke off before its end.",
        ),
        (
            [chunk(b"data: {not json\n\n"), STALL],
            "bad_answer",
            502,
            "the model service's answer is no chat completion.",
        ),
    ],
    ids=["stalls", "trickles", "hangs-up", "ends-early", "malformed-event"],
)
def test_stream_failing_after_text_ends_with_an_error_event(
    fm, host_factory, scripted_relay, relay_warnings, script, cause, status, what
):
    """Once text has been streamed, a failure of the relay is the last event before [DONE]."""
    bad = scripted_relay([sse_head(), delta_event("Hello"), *script])
    host = host_factory(relay_base=bad.base, timeout=1.0)
    with requests.post(
        host.url + "/api/chat/stream",
        stream=True,
        timeout=15,
        json={"model_index": fm.FREE_MODEL_BASE, "message": "hi"},
    ) as response:
        assert response.status_code == 200
        deltas, others = stream_deltas(response)
    assert deltas == ["Hello"]
    assert others == [failed("hy3-free", what, status, cause), {"done": True}]
    (record,) = relay_warnings()
    assert (
        f"({cause})" in record.getMessage()
        and f"url={bad.base}/chat/completions" in record.getMessage()
    )


@pytest.mark.parametrize("endpoint", ENDPOINTS)
@pytest.mark.parametrize(
    ("answer", "cause", "status"),
    [
        (raw_answer("200 OK", "application/json", b"hello"), "bad_answer", 502),
        (raw_answer("200 OK", "application/json", b'{"choices": []}'), "bad_answer", 502),
        (sse_head() + chunk(b"data: [1]\n\n") + chunk(b""), "bad_answer", 502),
        (
            sse_head() + chunk(b'data: {"choices": [{"delta": "oops"}]}\n\n') + chunk(b""),
            "bad_answer",
            502,
        ),
        (
            b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{"choices"',
            "timeout",
            504,
        ),
        (sse_head() + chunk(b": keep-alive\n\n"), "timeout", 504),
    ],
    ids=[
        "not-json",
        "no-choices",
        "list-event",
        "malformed-delta",
        "stalled-body",
        "stalled-stream",
    ],
)
def test_answer_that_gives_no_text_is_an_error_answer(
    fm, host_factory, scripted_relay, relay_warnings, endpoint, answer, cause, status
):
    """Before any text the stream endpoint answers like the send endpoint."""
    bad = scripted_relay([answer, STALL])
    host = host_factory(relay_base=bad.base, timeout=1.0)
    response = post(host, endpoint, {"model_index": fm.FREE_MODEL_BASE, "message": "hi"})
    assert response.status_code == status
    assert error_answer(response)["cause"] == cause
    assert len(relay_warnings()) == 1


def test_failed_turn_leaves_no_trace_in_the_next_request(fm, host, relay):
    """The host keeps no conversation: after a failure, a request to another model
    carries exactly the turns the page sends."""
    relay.statuses["hy3-free"] = 500
    first = post(
        host,
        "/api/chat/stream",
        {"model_index": fm.FREE_MODEL_BASE, "messages": [{"role": "user", "content": "first"}]},
    )
    assert first.status_code == 502 and error_answer(first)["relay_status"] == 500
    with requests.post(
        host.url + "/api/chat/stream",
        stream=True,
        timeout=15,
        json={
            "model_index": fm.FREE_MODEL_BASE + 1,
            "messages": [{"role": "user", "content": "second"}],
        },
    ) as response:
        deltas, others = stream_deltas(response)
    assert "".join(deltas) == "Stand-in reply from laguna-s-2.1-free: second" and others == [
        {"done": True}
    ]
    assert [r.body["messages"] for r in relay.completions()] == [
        [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "first"}],
        [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "second"}],
    ]


def test_own_model_sends_its_key_and_the_relay_refuses_it(fm, host_factory, relay):
    """The host's ordinary path adds Authorization; the relay answers such a call 401,
    which is why free models must go through build_endpoint."""
    own = {"name": "Mine", "model": "hy3-free", "api_base": relay.base, "api_key": "sk-own"}
    host = host_factory({"system_prompt": "Be brief.", "models": [own]})
    assert requests.get(host.url + "/api/llm/config", timeout=15).json()["models"] == [
        {"name": "Mine", "model": "hy3-free"}
    ]
    response = post(host, "/api/chat/send", {"model_index": 0, "message": "hi"})
    assert response.status_code == 502 and response.json()["relay_status"] == 401
    (recorded,) = relay.requests
    assert recorded.headers.get("Authorization") == "Bearer sk-own"
    assert recorded.body["top_p"] == fm.FREE_MODEL_OPTIMAL_PARAMS["hy3-free"]["top_p"]


@pytest.mark.parametrize(
    "name", ["Authorization", "authorization", "AUTHORIZATION", "aUtHoRiZaTiOn"]
)
def test_standin_refuses_authorization_in_any_case(relay, name):
    response = requests.post(
        relay.base + "/chat/completions",
        headers={name: "Bearer x"},
        timeout=15,
        json={"model": "hy3-free", "messages": [{"role": "user", "content": "hi"}]},
    )
    assert response.status_code == 401
    assert response.json()["error"]["type"] == "authentication_error"


def test_default_relay_base_is_the_real_relay(fm):
    """Without a configured base the host sends free models to the module's relay URL."""
    module = load_host_app_module()
    app = module.create_app()
    chat = sys.modules["routes.chat"]
    with app.app_context():
        llm_config = chat._resolve_model(fm.FREE_MODEL_BASE)
        url, headers = chat._get_llm_endpoint(llm_config)
    assert url == fm.FREE_API_BASE + "/chat/completions"
    assert (
        "Authorization" not in headers
        and headers["X-Title"] == fm.FREE_ATTRIBUTION_HEADERS["X-Title"]
    )


def module_lines(source: str) -> set[int]:
    """Numbers of the lines whose code uses the module or what it writes."""
    lines: set[int] = set()
    for node in ast.walk(ast.parse(source)):
        uses = (
            (
                isinstance(node, ast.ImportFrom)
                and node.module == "routes"
                and any(a.name == "free_models" for a in node.names)
            )
            or (isinstance(node, ast.Name) and node.id == "_free_models")
            or (isinstance(node, ast.Constant) and node.value in ("_free_top_p", "free"))
        )
        if uses:
            lines.update(range(node.lineno, (node.end_lineno or node.lineno) + 1))
    return lines


def test_every_line_touching_the_module_is_marked():
    source = CHAT_PY.read_text(encoding="utf-8")
    lines = source.splitlines()
    touching = module_lines(source)
    assert len(touching) >= 8, (
        "import, injection, resolve and fill, endpoint branch, two top_p lines"
    )
    unmarked = [
        lines[n - 1] for n in sorted(touching) if not lines[n - 1].rstrip().endswith("# " + MARK)
    ]
    assert unmarked == []
    js_lines = CHAT_JS.read_text(encoding="utf-8").splitlines()
    js_unmarked = [line for line in js_lines if re.search(r"free", line, re.I) and MARK not in line]
    assert js_unmarked == []


def test_deleting_the_marked_lines_leaves_a_working_host(relay):
    """The feature comes out as a unit: without its marked lines the host still
    serves its own models and refuses free-model indices."""
    flask = pytest.importorskip("flask")
    source = "\n".join(
        line for line in CHAT_PY.read_text(encoding="utf-8").splitlines() if MARK not in line
    )
    assert module_lines(source) == set()
    module = types.ModuleType("chat_without_free_models")
    module.__file__ = str(CHAT_PY)
    sys.modules[module.__name__] = module
    try:
        exec(compile(source, str(CHAT_PY), "exec"), module.__dict__)
        app = flask.Flask("chat_without_free_models", root_path=str(HOST_DIR))
        own = {"name": "Mine", "model": "m", "api_base": relay.base, "api_key": "k"}
        app.config.update(
            ALL_CONFIG={"system_prompt": "", "models": [own]},
            FREE_RELAY_BASE=None,
            RELAY_TIMEOUT=10.0,
        )
        app.register_blueprint(module.bp)
        client = app.test_client()
        assert client.get("/api/llm/config").get_json() == {
            "models": [{"name": "Mine", "model": "m"}]
        }
        assert (
            client.post("/api/chat/send", json={"model_index": 900000, "message": "x"}).status_code
            == 400
        )
        assert (
            client.post("/api/chat/send", json={"model_index": 0, "message": "x"}).status_code
            == 502
        )
        (recorded,) = relay.requests
        assert recorded.headers.get("Authorization") == "Bearer k" and "top_p" not in recorded.body
    finally:
        del sys.modules[module.__name__]


@pytest.mark.parametrize("drop_in", [False, True], ids=["installed", "dropped-in"])
def test_host_routes_package_finds_the_module(fm, tmp_path, drop_in):
    """The host's own routes package neither hides the installed module nor
    stops a built module dropped in beside chat.py from being used."""
    host_dir = tmp_path / "host"
    shutil.copytree(HOST_DIR, host_dir, ignore=shutil.ignore_patterns("__pycache__"))
    expected = Path(fm.__file__)
    if drop_in:
        expected = host_dir / "routes" / expected.name
        shutil.copy2(fm.__file__, expected)
    code = "import app, routes.chat, routes.free_models as m; print(m.__file__)"
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=host_dir, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert Path(result.stdout.strip()) == expected
