"""A loopback stand-in for the relay: an OpenAI-compatible chat-completions
service on 127.0.0.1, served by werkzeug's threaded HTTP server.

- ``GET  <prefix>/models``: the model list (``{"object": "list", "data": [...]}``).
- ``POST <prefix>/chat/completions``: a completion, or a stream of
  ``chat.completion.chunk`` server-sent events when the body has ``"stream": true``.
- Any request that carries an ``Authorization`` header, in any letter case,
  is answered 401, as the relay answers a bearer token it does not know.
- ``statuses`` forces the answer for a model id (401, 403, 500, ...).

Every request is recorded (method, path, headers, parsed JSON body) before
it is answered.  Run it by hand with ``python3 relay_standin.py [PORT]``.
"""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

from werkzeug.datastructures import Headers
from werkzeug.serving import BaseWSGIServer, make_server
from werkzeug.wrappers import Request, Response

PREFIX = "/zen/v1"
DEFAULT_MODELS = ("hy3-free", "laguna-s-2.1-free", "nemotron-3-ultra-free", "nemotron-3.5-lightning-free")


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: Headers
    raw_header_names: list[str]
    body: Any  # the parsed JSON body, or None


@dataclass
class RelayStandIn:
    models: Iterable[str] = DEFAULT_MODELS
    statuses: dict[str, int] = field(default_factory=dict)
    prefix: str = PREFIX
    delay: float = 0.0  # seconds to wait before answering a completion

    def __post_init__(self) -> None:
        self.models = list(self.models)
        self.requests: list[RecordedRequest] = []
        self._lock = threading.Lock()
        self._server: BaseWSGIServer | None = None
        self._thread: threading.Thread | None = None

    # -- life cycle --------------------------------------------------------

    def start(self, port: int = 0) -> RelayStandIn:
        self._server = make_server("127.0.0.1", port, self._app, threaded=True)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="relay-standin", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self) -> RelayStandIn:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def origin(self) -> str:
        assert self._server is not None, "not started"
        return f"http://127.0.0.1:{self._server.server_port}"

    @property
    def base(self) -> str:
        """The relay base URL, like the real relay's (ends in /zen/v1)."""
        return self.origin + self.prefix

    def completions(self) -> list[RecordedRequest]:
        return [r for r in self.requests if r.path.endswith("/chat/completions")]

    # -- the service -------------------------------------------------------

    @staticmethod
    def reply_text(model: str, messages: list[Any]) -> str:
        last = next((m.get("content") for m in reversed(messages)
                     if isinstance(m, dict) and m.get("role") == "user"), "")
        return f"Stand-in reply from {model}: {last}"

    def _app(self, environ: dict[str, Any], start_response: Any) -> Iterable[bytes]:
        request = Request(environ)
        try:
            body = json.loads(request.get_data(as_text=True)) if request.get_data() else None
        except ValueError:
            body = None
        raw_names = [key[5:].replace("_", "-") for key in environ if key.startswith("HTTP_")]
        with self._lock:
            self.requests.append(RecordedRequest(request.method, request.path, Headers(request.headers),
                                                 raw_names, body))
        response = self._answer(request, body)
        return response(environ, start_response)

    def _answer(self, request: Request, body: Any) -> Response:
        # Header names are case-insensitive: werkzeug's lookup ignores case.
        if "Authorization" in request.headers:
            return _error(401, "authentication_error", "Invalid API key.")
        if request.path == self.prefix + "/models" and request.method == "GET":
            return Response(json.dumps({"object": "list", "data": [
                {"id": m, "object": "model", "created": 0, "owned_by": "stand-in"} for m in self.models]}),
                mimetype="application/json")
        if request.path != self.prefix + "/chat/completions":
            return _error(404, "not_found", f"no route {request.path}")
        if request.method != "POST":
            return _error(405, "invalid_request_error", "use POST")
        if not isinstance(body, dict) or not isinstance(body.get("messages"), list) \
                or not isinstance(body.get("model"), str):
            return _error(400, "invalid_request_error", "expected model and messages")
        model = body["model"]
        if model in self.statuses:
            status = self.statuses[model]
            kinds = {401: "authentication_error", 403: "permission_error"}
            return _error(status, kinds.get(status, "api_error"), f"forced status {status} for {model}")
        if model not in self.models:
            return _error(404, "model_not_found", f"model {model} not found")
        if self.delay:
            time.sleep(self.delay)
        text = self.reply_text(model, body["messages"])
        if body.get("stream"):
            return Response(_stream(model, text), mimetype="text/event-stream")
        return Response(json.dumps({
            "id": "chatcmpl-standin", "object": "chat.completion", "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": len(text.split()),
                      "total_tokens": 1 + len(text.split())},
        }), mimetype="application/json")


def _error(status: int, kind: str, message: str) -> Response:
    return Response(json.dumps({"error": {"type": kind, "message": message}}), status=status,
                    mimetype="application/json")


def _stream(model: str, text: str) -> Iterator[bytes]:
    def chunk(delta: dict[str, str], finish: str | None) -> bytes:
        event = {"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": int(time.time()),
                 "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
        return b"data: " + json.dumps(event).encode() + b"\n\n"

    yield chunk({"role": "assistant", "content": ""}, None)
    words = text.split(" ")
    for i, word in enumerate(words):
        yield chunk({"content": word if i == 0 else " " + word}, None)
    yield chunk({}, "stop")
    yield b"data: [DONE]\n\n"


if __name__ == "__main__":
    import sys

    standin = RelayStandIn().start(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print("relay stand-in at", standin.base, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        standin.stop()
