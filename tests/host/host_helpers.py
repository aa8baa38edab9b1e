"""Helpers shared by the reference host's tests (standard library only)."""

from __future__ import annotations

import importlib.util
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
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_port}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)
