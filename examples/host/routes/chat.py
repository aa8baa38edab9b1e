"""The chat routes of the reference host.

The host's own models live in the global configuration (``ALL_CONFIG`` in the
app config, list ``models``) and are addressed by their position; the free
models come from ``routes.free_models`` and are addressed by
``FREE_MODEL_BASE`` + their position in the dropdown list.

Every line that belongs to the free-models feature carries a
``[FREE MODELS]`` comment: deleting those lines removes the feature and leaves
a working host with its own models only.

The chat request
----------------
``POST /api/chat/send`` and ``POST /api/chat/stream`` take the same body, a
JSON object (``Content-Type: application/json``)::

    {"model_index": 900001,                                  # required
     "messages": [{"role": "user", "content": "Hello"}]}     # or "message": "Hello"

=============  ==============================  ==========================================
field          type                            meaning
=============  ==============================  ==========================================
model_index    integer (a string of digits is  the model: a host model's position in
               read as one)                    ``models``, or ``FREE_MODEL_BASE`` + the
                                               position of a free model in the dropdown
messages       array of objects, not empty     the conversation, oldest first; each item
                                               ``{"role": "system" | "user" |
                                               "assistant", "content": <string>}``
message        string                          one user message: the same as
                                               ``"messages": [{"role": "user",
                                               "content": <message>}]``; used only when
                                               ``messages`` is absent or null
=============  ==============================  ==========================================

Other fields are ignored.  A body that is no JSON object, or a field that is
missing or of the wrong type, is answered with the 400 ``bad_request`` error
below, whose sentence names every such field (and any unknown field beside
them, which is often a misspelt one): ``{"model": 900000, "message": "hi"}``
gets "The request was refused: missing field 'model_index' (an integer);
unknown field 'model'."  An index of the right type that names no model gets
the 400 ``unknown_model`` error, naming the index.

The host's error answer
-----------------------
When ``POST /api/chat/send`` or ``POST /api/chat/stream`` cannot give a reply,
it answers with a JSON object (``Content-Type: application/json``) of exactly
these keys::

    {"error": "Could not get a reply from hy3-free: the model service answered HTTP 500: overloaded.",
     "model": "hy3-free",            # the model id; null when no model was resolved
     "cause": "relay_status",        # one of the causes below
     "status": 502,                  # the HTTP status of this answer
     "relay_status": 500,            # the relay's HTTP status; null when it sent none
     "relay_message": "overloaded"}  # the relay's own error message; null when it gave none

======  ==============  ====================================================
status  cause           when
======  ==============  ====================================================
400     bad_request     the body is no JSON object, or a field of it is
                        missing or of the wrong type (see above)
400     unknown_model   ``model_index`` names no model
502     unreachable     the relay could not be reached (refused, no route,
                        name not resolved, malformed URL)
502     relay_status    the relay answered with an HTTP status other than 200
502     bad_answer      the relay's answer is no chat completion (not JSON,
                        no message, a malformed stream event)
502     interrupted     the relay's answer broke off before its end
504     timeout         the relay's answer was not complete within the
                        host's timeout
======  ==============  ====================================================

``error`` is one short sentence for people.  For the 502 and 504 answers it
begins "Could not get a reply from <model id>: " and names the cause; when the
relay answered, it gives the relay's HTTP status and the relay's own error
message (taken from its JSON ``error.message``, ``error``, ``message`` or
``detail``), never the relay's raw body.  The 400 answers begin "The request
was refused: ".

The stream endpoint answers in the same way while it has sent no text yet.
Once its event stream has begun (status 200, ``text/event-stream``), the
stream is ``data: {"delta": "<text>"}`` events ended by ``data: [DONE]``; a
failure after that point sends one ``data: {<the error object above>}`` event
(its ``status`` is the one a non-streamed answer would have had) and then
``data: [DONE]``.  So every stream ends with ``data: [DONE]``, and a failed
one has an ``error`` event just before it.

A browser that closes the stream before its end (the page's Stop button)
ends the exchange with the relay: the server notices when it next writes an
event, closes the relay's answer unread and logs that at INFO.

Timeout: every exchange with the relay ends within the host's timeout
(``RELAY_TIMEOUT`` in the app config, ``--timeout`` on the command line):
connecting, and then waiting for the head of the answer, are each bounded by
it, and the whole answer, streamed or not, must be complete within it,
counted from the start of the request; a relay that is slower gets the 504
answer (or, in a stream that has begun, the timeout event).

Every failure of the relay is logged at WARNING on the logger "orvanta.host",
with the model, the cause (exception or HTTP status), the URL and the elapsed
time.
"""

from __future__ import annotations

import json
import logging
import socket
import threading
import time
from collections.abc import Generator, Iterator
from typing import Any
from urllib.parse import urlsplit

import requests
import urllib3
from flask import (
    Blueprint,
    Response,
    current_app,
    jsonify,
    render_template,
    request,
    stream_with_context,
)

from routes import free_models as _free_models  # [FREE MODELS]

bp = Blueprint("chat", __name__)
log = logging.getLogger("orvanta.host")

DEFAULT_TEMPERATURE = 0.7
DEFAULT_MAX_TOKENS = 4096
_MAX_ERROR_BODY = 64 * 1024  # bytes of a relay's error answer that are read
_MAX_RELAY_MESSAGE = 200  # characters of the relay's own message that are shown


class RelayError(Exception):
    """A chat request that ends without a reply; ``answer()`` is the host's error answer."""

    def __init__(self, status: int, cause: str, message: str, *, model: str | None = None,
                 relay_status: int | None = None, relay_message: str | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.cause = cause
        self.message = message
        self.model = model
        self.relay_status = relay_status
        self.relay_message = relay_message

    def answer(self) -> dict[str, Any]:
        return {"error": self.message, "model": self.model, "cause": self.cause, "status": self.status,
                "relay_status": self.relay_status, "relay_message": self.relay_message}


def _refused(cause: str, detail: str) -> RelayError:
    return RelayError(400, cause, f"The request was refused: {detail}.")


def _all_config() -> dict[str, Any]:
    config: dict[str, Any] = current_app.config["ALL_CONFIG"]
    return config


def _own_model_config(model_index: object) -> dict[str, Any] | None:
    """The host's own model at this index, or None."""
    models = _all_config().get("models") or []
    try:
        idx = int(model_index)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        return None
    if not 0 <= idx < len(models):
        return None
    cfg = dict(models[idx])
    cfg.setdefault("system_prompt", _all_config().get("system_prompt", ""))
    return cfg


def _resolve_model(model_index: object) -> dict[str, Any] | None:
    llm_config: Any = _own_model_config(model_index)
    llm_config = llm_config or _free_models.resolve_free_model(model_index, _all_config())  # [FREE MODELS]
    llm_config = _free_models.apply_optimal_params(llm_config)  # [FREE MODELS]
    return llm_config  # type: ignore[no-any-return]


def _get_llm_endpoint(llm_config: dict[str, Any]) -> tuple[str, dict[str, str]]:
    """URL and headers of the chat-completions call for this configuration."""
    headers = {"Content-Type": "application/json"}
    if llm_config.get("free"):  # [FREE MODELS]
        return _free_models.build_endpoint(current_app.config.get("FREE_RELAY_BASE") or llm_config.get("api_base"), headers)  # [FREE MODELS]
    headers["Authorization"] = "Bearer " + str(llm_config.get("api_key", ""))
    return str(llm_config["api_base"]).rstrip("/") + "/chat/completions", headers


def _messages(llm_config: dict[str, Any], history: list[dict[str, str]]) -> list[dict[str, str]]:
    system_prompt = llm_config.get("system_prompt") or ""
    head = [{"role": "system", "content": system_prompt}] if system_prompt else []
    return head + history


def _payload(llm_config: dict[str, Any], history: list[dict[str, str]], stream: bool) -> dict[str, Any]:
    return {
        "model": llm_config["model"],
        "messages": _messages(llm_config, history),
        "temperature": llm_config.get("temperature", DEFAULT_TEMPERATURE),
        "max_tokens": llm_config.get("max_tokens", DEFAULT_MAX_TOKENS),
        "stream": stream,
    }


# -- one exchange with the relay ------------------------------------------------


def _causes(exc: BaseException) -> Iterator[BaseException]:
    """The exception and every exception it wraps (arguments, reason, cause, context)."""
    stack, seen = [exc], set()
    while stack:
        current = stack.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        inner = [a for a in current.args if isinstance(a, BaseException)]
        inner += [e for e in (getattr(current, "reason", None), current.__cause__, current.__context__)
                  if isinstance(e, BaseException)]
        stack.extend(reversed(inner))


def _network_reason(exc: BaseException) -> str:
    """A few words on why a connection failed: "connection refused", ..."""
    for inner in _causes(exc):
        if isinstance(inner, socket.gaierror):
            return "host name not resolved"
        if isinstance(inner, OSError) and inner.strerror:
            return inner.strerror[:1].lower() + inner.strerror[1:]
    if isinstance(exc, (requests.exceptions.InvalidURL, requests.exceptions.MissingSchema,
                        requests.exceptions.InvalidSchema)):
        return "malformed URL"
    return exc.__class__.__name__


def _is_read_timeout(exc: BaseException) -> bool:
    return any(isinstance(e, (urllib3.exceptions.ReadTimeoutError, TimeoutError, requests.Timeout))
               for e in _causes(exc))


def _relay_message(data: bytes) -> str | None:
    """The relay's own error message in its error answer, or None."""
    text: Any = None
    try:
        body = json.loads(data)
    except ValueError:
        plain = data.decode("utf-8", "replace").strip()
        if plain and len(plain) <= _MAX_RELAY_MESSAGE and "\n" not in plain and not plain.startswith("<"):
            text = plain  # a short plain-text answer, not a page
    else:
        if isinstance(body, dict):
            error = body.get("error")
            for candidate in ((error.get("message") if isinstance(error, dict) else error),
                              body.get("message"), body.get("detail")):
                if isinstance(candidate, str) and candidate.strip():
                    text = candidate
                    break
    if not isinstance(text, str):
        return None
    shown = " ".join(text.split())
    return shown if len(shown) <= _MAX_RELAY_MESSAGE else shown[:_MAX_RELAY_MESSAGE - 1] + "\u2026"


def _sentence(text: str) -> str:
    return text if text.endswith((".", "!", "?", "\u2026")) else text + "."


def _socket_of(response: requests.Response) -> socket.socket | None:
    """The socket that the response's body is read from, when it can be found."""
    raw: Any = response.raw
    candidates = (getattr(getattr(raw, "connection", None), "sock", None),
                  getattr(getattr(getattr(getattr(raw, "_fp", None), "fp", None), "raw", None), "_sock", None))
    return next((s for s in candidates if isinstance(s, socket.socket)), None)


def _shut(sock: socket.socket) -> None:
    """End the reads of another thread on this socket: they see the end of the stream.

    The plain socket's shutdown, also for a TLS socket, whose own shutdown
    would unwrap the TLS layer under the reader's feet.
    """
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


class _RelayCall:
    """One POST to the model service, bounded by the host's timeout.

    Every failure becomes a RelayError (the host's error answer) and is logged
    at WARNING with the model, the cause, the URL and the elapsed time.
    """

    def __init__(self, llm_config: dict[str, Any]) -> None:
        self.url, self.headers = _get_llm_endpoint(llm_config)
        self.model = str(llm_config.get("model"))
        self.timeout = float(current_app.config["RELAY_TIMEOUT"])
        self.started = time.monotonic()
        self.deadline = self.started + self.timeout
        self._watchdog: threading.Timer | None = None

    def fail(self, status: int, cause: str, what: str, logged: str, *, relay_status: int | None = None,
             relay_message: str | None = None) -> RelayError:
        elapsed = time.monotonic() - self.started
        log.warning("relay request failed (%s): model=%s url=%s cause=%s elapsed=%.3fs",
                    cause, self.model, self.url, logged, elapsed)
        return RelayError(status, cause, _sentence(f"Could not get a reply from {self.model}: {what}"),
                          model=self.model, relay_status=relay_status, relay_message=relay_message)

    def _unreachable(self, exc: BaseException) -> RelayError:
        reason = _network_reason(exc)
        where = urlsplit(self.url).netloc or self.url
        return self.fail(502, "unreachable", f"the model service at {where} is unreachable ({reason})",
                         f"{exc.__class__.__name__}: {reason}")

    def broken(self, exc: BaseException) -> RelayError:
        """The error for a network exception raised while the answer was being read."""
        name = exc.__class__.__name__
        if time.monotonic() >= self.deadline or _is_read_timeout(exc):
            return self.fail(504, "timeout", f"the model service did not complete its answer within {self.timeout:g} s",
                             f"{name}: timed out after {self.timeout:g} s")
        return self.fail(502, "interrupted", "the model service's answer broke off before its end",
                         f"{name}: {exc}")

    def bad_answer(self, logged: str) -> RelayError:
        return self.fail(502, "bad_answer", "the model service's answer is no chat completion", logged)

    def open(self, payload: dict[str, Any]) -> requests.Response:
        """POST the payload; the response of a 200 answer, whose body must then be read."""
        try:
            response = requests.post(self.url, json=payload, headers=self.headers, stream=True,
                                     timeout=(self.timeout, self.timeout))
        except requests.Timeout as exc:
            raise self.fail(504, "timeout", f"the model service did not answer within {self.timeout:g} s",
                            f"{exc.__class__.__name__}: timed out after {self.timeout:g} s") from exc
        except (requests.RequestException, ValueError) as exc:
            raise self._unreachable(exc) from exc
        # The head has come; the whole body must follow before the deadline.
        sock = _socket_of(response)
        if sock is not None:
            self._watchdog = threading.Timer(max(0.0, self.deadline - time.monotonic()), _shut, (sock,))
            self._watchdog.daemon = True
            self._watchdog.start()
        if response.status_code != 200:
            with response:
                data = b""
                try:
                    for chunk in response.iter_content(8192):
                        data += chunk
                        if len(data) >= _MAX_ERROR_BODY:
                            break
                except (requests.RequestException, urllib3.exceptions.HTTPError, OSError):
                    pass  # the status alone is still worth reporting
                finally:
                    self.close()
            message = _relay_message(data)
            status = response.status_code
            what = f"the model service answered HTTP {status}" + (f": {message}" if message else "")
            raise self.fail(502, "relay_status", what, f"HTTP {status}" + (f": {message}" if message else ""),
                            relay_status=status, relay_message=message)
        return response

    def close(self) -> None:
        if self._watchdog is not None:
            self._watchdog.cancel()


def _call_llm_api(llm_config: dict[str, Any], history: list[dict[str, str]]) -> str:
    payload = _payload(llm_config, history, stream=False)
    payload["top_p"] = llm_config.get("_free_top_p", llm_config.get("top_p"))  # [FREE MODELS]
    call = _RelayCall(llm_config)
    try:
        with call.open(payload) as response:
            try:
                data = response.content
            except (requests.RequestException, urllib3.exceptions.HTTPError, OSError) as exc:
                raise call.broken(exc) from exc
        try:
            return str(json.loads(data)["choices"][0]["message"]["content"])
        except (ValueError, KeyError, IndexError, TypeError) as exc:
            raise call.bad_answer(f"{exc.__class__.__name__}: {exc}") from exc
    finally:
        call.close()


def _call_llm_stream_raw(llm_config: dict[str, Any], history: list[dict[str, str]]) -> Generator[str, None, None]:
    """Yield the text deltas of a streamed completion; a failure raises RelayError."""
    payload = _payload(llm_config, history, stream=True)
    payload["top_p"] = llm_config.get("_free_top_p", llm_config.get("top_p"))  # [FREE MODELS]
    call = _RelayCall(llm_config)
    try:
        with call.open(payload) as response:
            events = 0
            finished = False
            try:
                for line in response.iter_lines(decode_unicode=True):
                    if not line or not line.startswith("data:"):
                        continue
                    data = line[len("data:"):].strip()
                    if data == "[DONE]":
                        return
                    events += 1
                    chunk = json.loads(data)
                    for choice in chunk.get("choices") or []:
                        finished = finished or bool(choice.get("finish_reason"))
                        text = (choice.get("delta") or {}).get("content")
                        if text:
                            yield text
            except (requests.RequestException, urllib3.exceptions.HTTPError, OSError) as exc:
                raise call.broken(exc) from exc
            except (ValueError, AttributeError, TypeError) as exc:  # an event that is no completion chunk
                raise call.bad_answer(f"{exc.__class__.__name__}: {exc}") from exc
            if not events:
                raise call.bad_answer("the answer holds no completion event")
            if not finished:
                raise call.fail(502, "interrupted", "the model service's answer broke off before its end",
                                "the stream ended without [DONE] or a finish reason")
    finally:
        call.close()


_BODY_FIELDS = ("model_index", "message", "messages")
_ROLES = ("system", "user", "assistant")


def _json_type(value: object) -> str:
    """The JSON name of a parsed value's type, for error messages."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    return "an array" if isinstance(value, list) else "an object"


def _history_problems(body: dict[str, Any]) -> tuple[list[dict[str, str]], list[str]]:
    """The conversation of the body, and what is wrong with its fields."""
    if body.get("messages") is None:
        if "message" not in body:
            return [], ["missing field 'message' (a string) or 'messages' (a non-empty array)"]
        message = body["message"]
        if not isinstance(message, str):
            return [], [f"field 'message' must be a string, not {_json_type(message)}"]
        return [{"role": "user", "content": message}], []
    messages = body["messages"]
    if not isinstance(messages, list):
        return [], [f"field 'messages' must be an array, not {_json_type(messages)}"]
    if not messages:
        return [], ["field 'messages' must not be empty"]
    history: list[dict[str, str]] = []
    problems: list[str] = []
    for i, item in enumerate(messages):
        if not isinstance(item, dict):
            problems.append(f"field 'messages[{i}]' must be an object with 'role' and 'content', "
                            f"not {_json_type(item)}")
            continue
        role, content = item.get("role"), item.get("content")
        if role not in _ROLES:
            shown = "missing" if "role" not in item else f"{role!r}" if isinstance(role, str) else _json_type(role)
            problems.append(f"field 'messages[{i}].role' must be one of {', '.join(map(repr, _ROLES))}, not {shown}")
        if not isinstance(content, str):
            shown = "missing" if "content" not in item else _json_type(content)
            problems.append(f"field 'messages[{i}].content' must be a string, not {shown}")
        if not problems:
            history.append({"role": str(role), "content": str(content)})
    return history, problems


def _request_body() -> tuple[object, list[dict[str, str]]]:
    """The model index and the conversation of a chat request's body (see the
    module's doc); a body that is not such a request is refused with a 400
    answer that names every wrong or missing field."""
    body = request.get_json(silent=True)
    if not isinstance(body, dict):
        shown = _json_type(body) if body is not None else "no valid JSON" if request.get_data() else "no body"
        raise _refused("bad_request", f"expected a JSON object with 'model_index' and 'message' or 'messages', "
                                      f"got {shown}")
    problems: list[str] = []
    if "model_index" not in body:
        problems.append("missing field 'model_index' (an integer)")
    elif isinstance(body["model_index"], bool) or not isinstance(body["model_index"], (int, str)):
        problems.append(f"field 'model_index' must be an integer, not {_json_type(body['model_index'])}")
    history, history_problems = _history_problems(body)
    problems += history_problems
    if problems:
        unknown = [name for name in body if name not in _BODY_FIELDS]
        if unknown:
            problems.append("unknown field" + ("s " if len(unknown) > 1 else " ") + ", ".join(map(repr, unknown)))
        raise _refused("bad_request", "; ".join(problems))
    return body["model_index"], history


def _chosen_model(model_index: object) -> dict[str, Any]:
    llm_config = _resolve_model(model_index)
    if llm_config is None:
        raise _refused("unknown_model", f"unknown model index {model_index!r}")
    return llm_config


def _error(exc: RelayError) -> tuple[Response, int]:
    return jsonify(exc.answer()), exc.status


@bp.get("/")
def index() -> str:
    return render_template("chat.html")


@bp.get("/api/llm/config")
def llm_config_view() -> Response:
    config: dict[str, Any] = {
        "models": [{"name": m.get("name"), "model": m.get("model")} for m in _all_config().get("models") or []],
    }
    config.update(free_models=_free_models.get_free_model_choices(), free_model_base=_free_models.FREE_MODEL_BASE)  # [FREE MODELS]
    return jsonify(config)


@bp.post("/api/chat/send")
def send() -> Any:
    """One reply: ``{"model": <id>, "reply": <text>}``, or the host's error answer (see the module's doc)."""
    try:
        model_index, history = _request_body()
        llm_config = _chosen_model(model_index)
        reply = _call_llm_api(llm_config, history)
    except RelayError as exc:
        return _error(exc)
    return jsonify({"model": llm_config["model"], "reply": reply})


@bp.post("/api/chat/stream")
def stream() -> Any:
    """The reply as server-sent events, or the host's error answer (see the module's doc).

    An error before the first text is a JSON error answer; one after it is an
    ``error`` event; every stream ends with ``data: [DONE]``.
    """
    try:
        model_index, history = _request_body()
        llm_config = _chosen_model(model_index)
        deltas = _call_llm_stream_raw(llm_config, history)
        first = next(deltas, None)  # errors of the model service surface here, before streaming starts
    except RelayError as exc:
        return _error(exc)

    def events() -> Iterator[str]:
        try:
            if first is not None:
                yield "data: " + json.dumps({"delta": first}) + "\n\n"
            for text in deltas:
                yield "data: " + json.dumps({"delta": text}) + "\n\n"
        except RelayError as exc:
            yield "data: " + json.dumps(exc.answer()) + "\n\n"
        except GeneratorExit:  # the browser went away: stop reading the relay's answer
            log.info("stream closed by the browser before its end: model=%s; relay answer closed",
                     llm_config.get("model"))
            raise
        finally:
            deltas.close()
        yield "data: [DONE]\n\n"

    return Response(stream_with_context(events()), mimetype="text/event-stream",
                    headers={"Cache-Control": "no-cache"})
