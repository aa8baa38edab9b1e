"""Helpers shared by the reference host's tests (standard library only)."""

from __future__ import annotations

import importlib.util
import json
import socket
import socketserver
import sys
import threading
from pathlib import Path
from typing import Any

HOST_DIR = Path(__file__).resolve().parents[2] / "examples" / "host"


def load_host_app_module() -> Any:
    """Import examples/host/app.py (and with it the host's routes.chat)."""
    name = "reference_host_app"
    if name in sys.modules:
        return sys.modules[name]
    if str(HOST_DIR) not in sys.path:
        sys.path.insert(0, str(HOST_DIR))
    spec = importlib.util.spec_from_file_location(name, HOST_DIR / "app.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


class ServedApp:
    """A WSGI application served on 127.0.0.1 by werkzeug, in a thread."""

    def __init__(self, app: Any) -> None:
        from werkzeug.serving import make_server

        self.app = app
        self.server = make_server("127.0.0.1", 0, app, threaded=True)
        self.thread = threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_port}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


def closed_port() -> int:
    """A loopback port on which nothing listens (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def sse_head() -> bytes:
    return (
        b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
        b"Connection: close\r\n\r\n"
    )


def chunk(data: bytes) -> bytes:
    """One piece of a chunked body."""
    return b"%x\r\n%s\r\n" % (len(data), data)


def delta_event(text: str) -> bytes:
    event = {
        "object": "chat.completion.chunk",
        "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}],
    }
    return chunk(b"data: " + json.dumps(event).encode() + b"\n\n")


class ScriptedRelay:
    """A misbehaving relay on 127.0.0.1: it reads each request, records its JSON
    body and answers with a fixed script of raw bytes, pauses (float seconds)
    and a hang-up (None; the connection is closed after the script anyway).
    Pauses end at once when the relay is stopped."""

    def __init__(self, script: list[Any]) -> None:
        self.script = script
        self.bodies: list[Any] = []
        self._stopping = threading.Event()
        relay = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self) -> None:
                length = 0
                while (line := self.rfile.readline()) not in (b"\r\n", b"\n", b""):
                    name, _, value = line.decode("latin-1").partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                relay.bodies.append(json.loads(self.rfile.read(length)) if length else None)
                for step in relay.script:
                    if step is None:
                        return
                    if isinstance(step, (int, float)):
                        if relay._stopping.wait(step):
                            return
                        continue
                    try:
                        self.wfile.write(step)
                        self.wfile.flush()
                    except OSError:
                        return

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/zen/v1"

    def close(self) -> None:
        self._stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)

    def __enter__(self) -> ScriptedRelay:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
