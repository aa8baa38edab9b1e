"""gunicorn settings for the load benchmark: threaded workers on loopback.

Set by benchmarks/load/run.py through the environment (LOAD_BIND, LOAD_WORKERS,
LOAD_THREADS, LOAD_EVENTS).  Worker exits and aborts are appended to the
LOAD_EVENTS file as JSON lines, so that a worker lost during the run is seen
even when gunicorn replaces it at once.
"""

from __future__ import annotations

import json
import os
import time
from typing import Any

bind = os.environ.get("LOAD_BIND", "127.0.0.1:8000")
if not bind.startswith(("127.0.0.1:", "[::1]:")):
    raise SystemExit(f"the load benchmark serves on loopback only, not {bind}")
worker_class = "gthread"
workers = int(os.environ.get("LOAD_WORKERS", "4"))
threads = int(os.environ.get("LOAD_THREADS", "8"))
timeout = 30  # heartbeat of a worker; a request never takes this long here
graceful_timeout = 10
keepalive = 5
max_requests = 0  # never recycle a worker: a restart would be a fault
preload_app = False  # each worker imports the host and the module itself
accesslog = None
control_socket_disable = (
    True  # gunicorn >= 25.1: no control socket under $HOME to collide with another run
)
loglevel = "info"

_EVENTS = os.environ.get("LOAD_EVENTS")


def _event(kind: str, worker: Any) -> None:
    if _EVENTS:
        with open(_EVENTS, "a", encoding="utf-8") as f:
            f.write(json.dumps({"t": time.time(), "event": kind, "pid": worker.pid}) + "\n")


def post_fork(server: Any, worker: Any) -> None:
    _event("fork", worker)


def worker_abort(worker: Any) -> None:
    _event("abort", worker)


def child_exit(server: Any, worker: Any) -> None:
    _event("exit", worker)
