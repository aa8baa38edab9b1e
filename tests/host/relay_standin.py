"""A loopback stand-in for the relay: an OpenAI-compatible chat-completions
service on 127.0.0.1, served by werkzeug's threaded HTTP server.

- ``GET  <prefix>/models``: the model list (``{"object": "list", "data": [...]}``).
- ``POST <prefix>/chat/completions``: a completion, or a stream of
  ``chat.completion.chunk`` server-sent events when the body has ``"stream": true``.
- Any request that carries an ``Authorization`` header, in any letter case,
  is answered 401, as the relay answers a bearer token it does not know.
- ``statuses`` forces the answer for a model id (401, 403, 500, ...).
- ``faults`` makes a completion that would succeed fail instead, with a set
  probability per kind of fault, chosen afresh for every request (all off by
  default; see ``FAULT_KINDS``).
- ``script`` scripts the answers to a model's next completions, one step per
  request (a fault kind, or an HTTP status with headers such as 429 with
  Retry-After); once its steps run out the model answers as usual.
- ``stream_pause`` spaces the events of a stream; the record of a stream
  answered without a fault says in ``stream_end`` whether the caller took it
  whole or closed the connection before its end.

Every request is recorded (method, path, headers, parsed JSON body, the fault
chosen for it) before it is answered, in ``requests`` and, when
``record_path`` is set, as one JSON line per request in that file.  Run it by
hand with ``python3 relay_standin.py [PORT]``; ``--help`` lists the options
(faults, seed, record file, lifetime).
"""

from __future__ import annotations

import argparse
import json
import random
import socket
import struct
import threading
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

from werkzeug.datastructures import Headers
from werkzeug.serving import BaseWSGIServer, make_server
from werkzeug.wrappers import Request, Response

PREFIX = "/zen/v1"
DEFAULT_MODELS = (
    "hy3-free",
    "laguna-s-2.1-free",
    "nemotron-3-ultra-free",
    "nemotron-3.5-lightning-free",
)

# The faults a completion can be given, each with its own probability:
#   delay      answer correctly, but stall for ``fault_delay`` seconds (set it
#              past the caller's timeout): before the answer for a completion,
#              after a random number of events for a stream
#   http500    HTTP 500 with a JSON error body
#   http401    HTTP 401 with a JSON error body (as for an unknown key)
#   http403    HTTP 403 with a JSON error body
#   reset      start the answer, then abort the connection (SO_LINGER 0: its
#              close sends a TCP reset): mid-body for a completion, after a
#              random number of events (one at least) for a stream
#   truncated  a completion whose body stops short of its Content-Length; a
#              stream that ends cleanly after a random number of events,
#              without its finishing event and "[DONE]"
#   malformed  HTTP 200 with a body that is not JSON; in a stream, one event
#              at a random position whose data is not JSON
FAULT_KINDS = ("delay", "http500", "http401", "http403", "reset", "truncated", "malformed")

# The error bodies of the injected HTTP faults.  None of them names the model:
# a caller that names it in its own error message did so itself.
_FAULT_ERRORS = {
    "http500": (500, "api_error", "The server had an error while processing your request."),
    "http401": (401, "authentication_error", "Invalid API key."),
    "http403": (403, "permission_error", "You are not allowed to use this resource."),
}


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: Headers
    raw_header_names: list[str]
    body: Any  # the parsed JSON body, or None
    fault: str | None = None  # the fault injected into the answer, if any
    # A stream answered without a fault: "whole" once its last event was sent,
    # "closed" when the caller closed the connection before that; else None.
    stream_end: str | None = None


@dataclass
class RelayStandIn:
    models: Iterable[str] = DEFAULT_MODELS
    statuses: dict[str, int] = field(default_factory=dict)
    prefix: str = PREFIX
    delay: float = 0.0  # seconds to wait before answering a completion
    faults: dict[str, float] = field(
        default_factory=dict
    )  # fault kind -> probability per completion
    fault_delay: float = 5.0  # seconds a "delay" fault stalls the answer
    seed: int | None = None  # seed of the fault choice
    record_path: str | None = None  # also append every request to this file, one JSON line each
    keep_records: bool = True  # keep the records in ``requests`` (off for long runs)
    # model id -> the answers to its next completions, one step each: a fault
    # kind of FAULT_KINDS, an HTTP status, or (status, {header: value})
    script: dict[str, list[Any]] = field(default_factory=dict)
    stream_pause: float = 0.0  # seconds between the events of a stream

    def __post_init__(self) -> None:
        self.models = list(self.models)
        unknown = set(self.faults) - set(FAULT_KINDS)
        if unknown:
            raise ValueError(
                f"unknown fault kinds {sorted(unknown)}; known: {', '.join(FAULT_KINDS)}"
            )
        if (
            any(not 0.0 <= p <= 1.0 for p in self.faults.values())
            or sum(self.faults.values()) > 1.0 + 1e-9
        ):
            raise ValueError(
                f"fault probabilities must lie in [0, 1] and add up to at most 1: {self.faults}"
            )
        self.requests: list[RecordedRequest] = []
        self._lock = threading.Lock()
        self._rng = random.Random(self.seed)
        self._record_file = (
            open(self.record_path, "a", encoding="utf-8") if self.record_path else None
        )
        self._server: BaseWSGIServer | None = None
        self._thread: threading.Thread | None = None

    # -- life cycle --------------------------------------------------------

    def start(self, port: int = 0) -> RelayStandIn:
        self._server = make_server("127.0.0.1", port, self._app, threaded=True)
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name="relay-standin",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
        if self._record_file is not None:
            with self._lock:
                self._record_file.close()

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
        last = next(
            (
                m.get("content")
                for m in reversed(messages)
                if isinstance(m, dict) and m.get("role") == "user"
            ),
            "",
        )
        return f"Stand-in reply from {model}: {last}"

    def _pick_fault(self) -> str | None:
        """One fault kind drawn with the set probabilities, or None (call under the lock)."""
        if not self.faults:
            return None
        x = self._rng.random()
        for kind in FAULT_KINDS:
            x -= self.faults.get(kind, 0.0)
            if x < 0:
                return kind
        return None

    def _app(self, environ: dict[str, Any], start_response: Any) -> Iterable[bytes]:
        request = Request(environ)
        data = request.get_data()
        try:
            body = json.loads(data.decode()) if data else None
        except ValueError:
            body = None
        raw_names = [key[5:].replace("_", "-") for key in environ if key.startswith("HTTP_")]
        with self._lock:
            step = self._next_step(body) if _is_completion(request, self.prefix, body) else None
            fault = (
                step
                if isinstance(step, str)
                else (self._pick_fault() if _is_completion(request, self.prefix, body) else None)
            )
            response, fault = self._answer(
                request,
                body,
                fault,
                environ.get("werkzeug.socket"),
                status=None if isinstance(step, str) else step,
            )
            record = RecordedRequest(
                request.method, request.path, Headers(request.headers), raw_names, body, fault
            )
            if self.keep_records:
                self.requests.append(record)
            if self._record_file is not None:
                line = {
                    "t": time.time(),
                    "method": request.method,
                    "path": request.path,
                    "raw_header_names": raw_names,
                    "headers": dict(request.headers.items()),
                    "body": body,
                    "fault": fault,
                }
                if body is None and data:
                    line["raw_body"] = data.decode("utf-8", "replace")
                self._record_file.write(json.dumps(line) + "\n")
                self._record_file.flush()
        if (
            fault is None
            and response.status_code == 200
            and response.mimetype == "text/event-stream"
        ):
            response.response = _watched_stream(record, response.response, self.stream_pause)
        wait = self.delay if _is_completion(request, self.prefix, body) else 0.0
        if fault == "delay" and not (isinstance(body, dict) and body.get("stream")):
            wait += self.fault_delay
        if wait and response.status_code == 200:
            time.sleep(wait)
        return response(environ, start_response)

    def _next_step(self, body: dict[str, Any]) -> Any:
        """The next scripted step for this completion's model, or None (call under the lock)."""
        steps = self.script.get(body["model"])
        return steps.pop(0) if steps else None

    def _answer(
        self,
        request: Request,
        body: Any,
        fault: str | None,
        sock: socket.socket | None,
        status: Any = None,
    ) -> tuple[Response, str | None]:
        """The answer, and the fault that it really carries (None when the
        request fails for another reason first); ``status``: a scripted
        status, or (status, headers)."""
        # Header names are case-insensitive: werkzeug's lookup ignores case.
        if "Authorization" in request.headers:
            return _error(401, "authentication_error", "Invalid API key."), None
        if request.path == self.prefix + "/models" and request.method == "GET":
            return Response(
                json.dumps(
                    {
                        "object": "list",
                        "data": [
                            {"id": m, "object": "model", "created": 0, "owned_by": "stand-in"}
                            for m in self.models
                        ],
                    }
                ),
                mimetype="application/json",
            ), None
        if request.path != self.prefix + "/chat/completions":
            return _error(404, "not_found", f"no route {request.path}"), None
        if request.method != "POST":
            return _error(405, "invalid_request_error", "use POST"), None
        if not _is_completion(request, self.prefix, body):
            return _error(400, "invalid_request_error", "expected model and messages"), None
        model = body["model"]
        if status is not None:
            code, headers = status if isinstance(status, tuple) else (status, {})
            response = _error(
                code, "rate_limit_error" if code == 429 else "api_error", f"scripted status {code}"
            )
            response.headers.update(headers)
            return response, None
        if model in self.statuses:
            status = self.statuses[model]
            kinds = {401: "authentication_error", 403: "permission_error"}
            return _error(
                status, kinds.get(status, "api_error"), f"forced status {status} for {model}"
            ), None
        if model not in self.models:
            return _error(404, "model_not_found", f"model {model} not found"), None
        if fault in _FAULT_ERRORS:
            return _error(*_FAULT_ERRORS[fault]), fault
        text = self.reply_text(model, body["messages"])
        if body.get("stream"):
            events = _stream_events(model, text)
            if fault == "delay":
                # The stall comes after k events (k = 0: before the answer's head).
                k = self._rng.randrange(len(events))
                return Response(
                    _send(events[:k], stall=self.fault_delay, then=events[k:]),
                    mimetype="text/event-stream",
                ), fault
            if fault in ("reset", "truncated", "malformed"):
                # k: the events sent intact before the fault, up to all but the
                # last; a reset comes after one event at least, once the head
                # of the answer is out (before it, the server would wait for
                # another request instead of closing the connection).
                k = self._rng.randrange(1 if fault == "reset" else 0, len(events))
                if fault == "malformed":
                    events = (
                        events[:k]
                        + [b'data: {"id": "chatcmpl-standin", "choices": [{"delta": \n\n']
                        + events[k:]
                    )
                else:
                    events = events[:k]
            return Response(
                _send(events, reset=sock if fault == "reset" else None),
                mimetype="text/event-stream",
            ), fault
        payload = json.dumps(
            {
                "id": "chatcmpl-standin",
                "object": "chat.completion",
                "created": int(time.time()),
                "model": model,
                "choices": [
                    {
                        "index": 0,
                        "message": {"role": "assistant", "content": text},
                        "finish_reason": "stop",
                    }
                ],
                "usage": {
                    "prompt_tokens": 1,
                    "completion_tokens": len(text.split()),
                    "total_tokens": 1 + len(text.split()),
                },
            }
        ).encode()
        if fault == "malformed":
            return Response(payload.replace(b'"', b"'"), mimetype="application/json"), fault
        if fault in ("reset", "truncated"):
            # The declared length is the whole body; only its first half is sent.
            return Response(
                _send(
                    [payload[: len(payload) // 2]],
                    reset=sock if fault == "reset" else None,
                    abort=True,
                ),
                mimetype="application/json",
                headers={"Content-Length": str(len(payload))},
            ), fault
        return Response(payload, mimetype="application/json"), fault


def _is_completion(request: Request, prefix: str, body: Any) -> bool:
    return (
        request.method == "POST"
        and request.path == prefix + "/chat/completions"
        and isinstance(body, dict)
        and isinstance(body.get("messages"), list)
        and isinstance(body.get("model"), str)
    )


def _send(
    chunks: list[bytes],
    *,
    reset: socket.socket | None = None,
    abort: bool = False,
    stall: float = 0.0,
    then: list[bytes] | None = None,
) -> Iterator[bytes]:
    """Yield the chunks; then, with ``stall``, wait that long and yield
    ``then``; with ``reset``, abort the connection with a TCP reset; with
    ``abort``, drop it (the server closes it without ending the body)."""
    yield from chunks
    if stall:
        time.sleep(stall)
        yield from then or []
    if reset is not None:
        # Linger 0: the server's close of this connection sends a reset.
        reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raise ConnectionResetError("injected reset")
    if abort:
        # The server treats a ConnectionError as a dropped connection and
        # closes it quietly, with the body still short of its length.
        raise ConnectionAbortedError("injected truncation")


def _watched_stream(
    record: RecordedRequest, events: Iterable[bytes], pause: float
) -> Iterator[bytes]:
    """The events, ``pause`` seconds apart; notes in the record whether the
    caller took them all or closed the connection first (the server then
    closes this generator at the event it could not send)."""
    whole = False
    try:
        for n, event in enumerate(events):
            if n and pause:
                time.sleep(pause)
            yield event
        whole = True
    finally:
        record.stream_end = "whole" if whole else "closed"


def _error(status: int, kind: str, message: str) -> Response:
    return Response(
        json.dumps({"error": {"type": kind, "message": message}}),
        status=status,
        mimetype="application/json",
    )


def _stream_events(model: str, text: str) -> list[bytes]:
    def chunk(delta: dict[str, str], finish: str | None) -> bytes:
        event = {
            "id": "chatcmpl-standin",
            "object": "chat.completion.chunk",
            "created": int(time.time()),
            "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
        }
        return b"data: " + json.dumps(event).encode() + b"\n\n"

    events = [chunk({"role": "assistant", "content": ""}, None)]
    words = text.split(" ")
    for i, word in enumerate(words):
        events.append(chunk({"content": word if i == 0 else " " + word}, None))
    events.append(chunk({}, "stop"))
    events.append(b"data: [DONE]\n\n")
    return events


def _parse_fault(text: str) -> tuple[str, float]:
    kind, sep, p = text.partition("=")
    if not sep or kind not in FAULT_KINDS:
        raise argparse.ArgumentTypeError(
            f"expected KIND=PROBABILITY with KIND one of {', '.join(FAULT_KINDS)}"
        )
    return kind, float(p)


def spread_faults(rate: float, given: dict[str, float]) -> dict[str, float]:
    """The given probabilities, plus ``rate`` spread evenly over the other kinds."""
    faults = dict(given)
    rest = [k for k in FAULT_KINDS if k not in faults]
    if rate and rest:
        faults.update({k: rate / len(rest) for k in rest})
    return faults


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description="A loopback stand-in for the relay (127.0.0.1 only)."
    )
    parser.add_argument("port", nargs="?", type=int, default=0, help="port (default: any free one)")
    parser.add_argument(
        "--fault",
        action="append",
        type=_parse_fault,
        default=[],
        metavar="KIND=P",
        help=f"inject this fault with probability P per completion; KIND: {', '.join(FAULT_KINDS)}",
    )
    parser.add_argument(
        "--fault-rate",
        type=float,
        default=0.0,
        help="total probability of a fault per completion, spread evenly over the kinds "
        "not given with --fault",
    )
    parser.add_argument(
        "--fault-delay", type=float, default=5.0, help="seconds a delay fault stalls (default 5)"
    )
    parser.add_argument("--seed", type=int, default=None, help="seed of the fault choice")
    parser.add_argument(
        "--stream-pause",
        type=float,
        default=0.0,
        help="seconds between the events of a stream (default 0)",
    )
    parser.add_argument(
        "--record", default=None, help="append every request to this file as a JSON line"
    )
    parser.add_argument(
        "--lifetime", type=float, default=None, help="stop by itself after this many seconds"
    )
    parser.add_argument("--quiet", action="store_true", help="do not log every request")
    args = parser.parse_args(argv)
    faults = spread_faults(args.fault_rate, dict(args.fault))
    if args.quiet:
        import logging

        logging.getLogger("werkzeug").setLevel(logging.WARNING)
    standin = RelayStandIn(
        faults=faults,
        fault_delay=args.fault_delay,
        seed=args.seed,
        record_path=args.record,
        stream_pause=args.stream_pause,
        keep_records=args.record is None,
    ).start(args.port)
    print("relay stand-in at", standin.base, flush=True)
    try:
        threading.Event().wait(args.lifetime)
    except KeyboardInterrupt:
        pass
    finally:
        standin.stop()


if __name__ == "__main__":
    main()
