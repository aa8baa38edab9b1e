"""The load of the benchmark: chat users of the reference host, for locust.

Each user does what the chat page does: it fetches the model list when the
page loads, then sends messages to free models, plain or streamed, now and
then with an index that resolves to nothing (a stale page, a hand-made
request).  Every message carries a token of its own, which the relay
stand-in echoes in its reply: after the run, benchmarks/load/run.py matches
each answer with the relay requests that carry its token.

Every request is timed to its last byte (a stream to its end) and classified
on the spot; the record goes to the file LOAD_OUTCOMES, one JSON line each.
Settings come from the JSON in LOAD_PLAN (written by run.py):
``choices`` (the expected model list), ``base`` (FREE_MODEL_BASE),
``invalid`` (indices that resolve to nothing), ``limit`` (seconds after which
a request counts as hung), ``wait`` ([min, max] think time), ``seed``, and
``stop_at`` (a time.time() after which no user starts a request: run locust a
little longer than that, so that it stops users that are idle, never one in
the middle of a request).
"""

from __future__ import annotations

import itertools
import json
import math
import os
import random
import time
from typing import Any

import requests
from locust import User, events, task

PLAN: dict[str, Any] = json.loads(os.environ.get("LOAD_PLAN") or "{}")
CHOICES: list[dict[str, Any]] = PLAN.get("choices", [])
BASE: int = PLAN.get("base", 900000)
INVALID: list[Any] = PLAN.get("invalid", [BASE - 1, BASE + 4])
LIMIT: float = PLAN.get("limit", 10.0)
WAIT: list[float] = PLAN.get("wait", [0.5, 1.5])
SYSTEM_PROMPT: str = PLAN.get("system_prompt", "Be brief.")
STOP_AT: float = PLAN.get("stop_at", math.inf)

_outcomes = open(os.environ.get("LOAD_OUTCOMES", os.devnull), "a", encoding="utf-8")
_user_ids = itertools.count()
_rng = random.Random(PLAN.get("seed"))

CONFIG = "GET /api/llm/config"
SEND = "POST /api/chat/send"
STREAM = "POST /api/chat/stream"
SEND_UNKNOWN = "POST /api/chat/send [unknown index]"
STREAM_UNKNOWN = "POST /api/chat/stream [unknown index]"


@events.quitting.add_listener
def _close_outcomes(**_: Any) -> None:
    _outcomes.flush()


def expected_reply(model: str, message: str) -> str:
    """What the relay stand-in answers to a last user message."""
    return f"Stand-in reply from {model}: {message}"


def _json(response: requests.Response) -> Any:
    try:
        return response.json()
    except ValueError:
        return None


def _bounded(obj: dict[str, Any]) -> dict[str, Any]:
    """The answer's fields, each cut to a length that keeps the record small."""
    return {
        str(k)[:40]: (
            v[:600]
            if isinstance(v, str)
            else v
            if isinstance(v, (int, float, bool)) or v is None
            else repr(v)[:200]
        )
        for k, v in list(obj.items())[:12]
    }


def classify_answer(
    response: requests.Response, model: str | None, message: str
) -> tuple[str, dict[str, Any]]:
    """Classify a complete, non-streamed answer of the chat endpoints."""
    body = _json(response)
    if response.status_code == 200:
        if (
            model is not None
            and isinstance(body, dict)
            and body.get("model") == model
            and body.get("reply") == expected_reply(model, message)
        ):
            return "ok", {}
        return "wrong-reply", {"body": response.text[:300]}
    if (
        400 <= response.status_code < 600
        and isinstance(body, dict)
        and isinstance(body.get("error"), str)
        and body["error"].strip()
    ):
        return "error-answer", {"error": body["error"], "answer": _bounded(body)}
    return "bad-error-answer", {
        "content_type": response.headers.get("Content-Type"),
        "body": response.text[:300],
    }


def read_stream(
    response: requests.Response, model: str | None, message: str, deadline: float
) -> tuple[str, dict[str, Any]]:
    """Read the host's event stream to its end and classify it."""
    if response.status_code != 200 or not response.headers.get("Content-Type", "").startswith(
        "text/event-stream"
    ):
        response.content  # noqa: B018  (read it all)
        return classify_answer(response, model, message)
    deltas: list[str] = []
    errors: list[Any] = []
    done = False
    bad: list[str] = []
    for line in response.iter_lines(decode_unicode=True):
        if time.perf_counter() > deadline:
            return "hang", {"deltas": len(deltas)}
        if not line or not line.startswith("data:"):
            continue
        data = line[len("data:") :].strip()
        if data == "[DONE]":
            done = True
            continue
        if done:
            bad.append(data[:100])  # anything after [DONE]
            continue
        try:
            event = json.loads(data)
        except ValueError:
            bad.append(data[:100])
            continue
        if isinstance(event, dict) and isinstance(event.get("delta"), str):
            if errors:
                bad.append("text after the error event")
            deltas.append(event["delta"])
        elif isinstance(event, dict) and "error" in event:
            errors.append(event)
        else:
            bad.append(data[:100])
    text = "".join(deltas)
    info: dict[str, Any] = {"chars": len(text)}
    if bad:
        return "bad-stream", {**info, "bad": bad[:3]}
    if errors:
        # A stream that fails after it started ends with one error event, then [DONE].
        first = errors[0]
        good = (
            len(errors) == 1
            and done
            and isinstance(first["error"], str)
            and bool(first["error"].strip())
        )
        return ("stream-error" if good else "bad-stream"), {
            **info,
            "error": str(first["error"])[:600],
            "answer": _bounded(first),
        }
    if not done:
        return "unterminated-stream", info
    if model is not None and text == expected_reply(model, message):
        return "ok", {}
    return "incomplete-stream", {**info, "text_tail": text[-80:]}


class ChatPageUser(User):
    """One person with the chat page open."""

    def wait_time(self) -> float:
        if time.time() >= STOP_AT:
            return 3600.0  # done: idle until locust stops this user
        return _rng.uniform(*WAIT)

    def on_start(self) -> None:
        self.uid = next(_user_ids)
        self.seq = itertools.count()
        self.session = requests.Session()
        self.page_load()

    def on_stop(self) -> None:
        self.session.close()

    # -- what the page does --------------------------------------------------

    @task(1)
    def page_load(self) -> None:
        def check(response: requests.Response) -> tuple[str, dict[str, Any]]:
            body = _json(response)
            if (
                response.status_code == 200
                and isinstance(body, dict)
                and body.get("free_models") == CHOICES
                and body.get("free_model_base") == BASE
            ):
                return "ok", {}
            return "wrong-config", {"status": response.status_code, "body": response.text[:300]}

        self._request(CONFIG, "GET", "/api/llm/config", None, check, stream=False, token=None)

    @task(4)
    def send(self) -> None:
        self._chat(SEND, "/api/chat/send", _rng.randrange(len(CHOICES)), stream=False)

    @task(4)
    def stream(self) -> None:
        self._chat(STREAM, "/api/chat/stream", _rng.randrange(len(CHOICES)), stream=True)

    @task(1)
    def unknown_index(self) -> None:
        streamed = _rng.random() < 0.5
        self._chat(
            STREAM_UNKNOWN if streamed else SEND_UNKNOWN,
            "/api/chat/stream" if streamed else "/api/chat/send",
            None,
            stream=streamed,
        )

    # -- plumbing ------------------------------------------------------------

    def _chat(self, name: str, path: str, position: int | None, *, stream: bool) -> None:
        token = f"u{self.uid}m{next(self.seq)}"
        message = f"Hello, this is load message {token}."
        if position is None:
            index: Any = _rng.choice(INVALID)
            model = None
        else:
            index = BASE + position
            model = CHOICES[position]["model"]
        body = {"model_index": index, "messages": [{"role": "user", "content": message}]}

        def check(response: requests.Response) -> tuple[str, dict[str, Any]]:
            if stream:
                return read_stream(response, model, message, self._deadline)
            return classify_answer(response, model, message)

        self._request(
            name,
            "POST",
            path,
            body,
            check,
            stream=stream,
            token=token,
            extra={"index": index, "model": model},
        )

    def _request(
        self,
        name: str,
        method: str,
        path: str,
        body: Any,
        check: Any,
        *,
        stream: bool,
        token: str | None,
        extra: dict[str, Any] | None = None,
    ) -> None:
        start = time.time()
        if start >= STOP_AT:
            return
        t0 = time.perf_counter()
        self._deadline = t0 + LIMIT
        info: dict[str, Any] = {}
        status = None
        length = 0
        try:
            with self.session.request(
                method, f"{self.host}{path}", json=body, stream=stream, timeout=(LIMIT, LIMIT)
            ) as response:
                status = response.status_code
                kind, info = check(response)
                length = len(response.content) if not stream else 0
        except requests.Timeout as exc:
            kind, info = "hang", {"exception": repr(exc)[:200]}
        except requests.RequestException as exc:
            kind, info = "host-connection-error", {"exception": repr(exc)[:200]}
        elapsed = time.perf_counter() - t0
        if elapsed > LIMIT and kind != "hang":
            info["was"] = kind
            kind = "hang"
        record = {
            "t": start,
            "name": name,
            "elapsed": elapsed,
            "status": status,
            "kind": kind,
            "token": token,
            **(extra or {}),
            **info,
        }
        _outcomes.write(json.dumps(record) + "\n")
        self.environment.events.request.fire(
            request_type=method,
            name=name,
            response_time=elapsed * 1000.0,
            response_length=length,
            response=None,
            context={},
            exception=None if kind == "ok" else _Outcome(kind, status),
        )


class _Outcome(Exception):
    """How locust's failure table names an answer that is not a plain success."""

    def __init__(self, kind: str, status: int | None) -> None:
        super().__init__(f"{kind} ({status})" if status is not None else kind)
