"""The reference host as a WSGI application for gunicorn.

Every worker imports this file, and with it the host and routes.free_models
(no preloading: one module per worker process).  Settings come from the
environment that benchmarks/load/run.py sets:

- LOAD_HOST_DIR: the host's folder (default: examples/host of this checkout)
- LOAD_RELAY_BASE: the relay base URL (the loopback stand-in)
- LOAD_HOST_TIMEOUT: seconds the host allows each request to the relay
- LOAD_SYSTEM_PROMPT: the host's global system prompt
"""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path

HOST_DIR = Path(
    os.environ.get("LOAD_HOST_DIR") or Path(__file__).resolve().parents[2] / "examples" / "host"
)
SYSTEM_PROMPT = os.environ.get("LOAD_SYSTEM_PROMPT", "Be brief.")

# The host's own routes package (routes.chat) lives in its folder; the
# module (routes.free_models) comes from site-packages: routes is a namespace
# package spread over both.
if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))
_spec = importlib.util.spec_from_file_location("reference_host_app", HOST_DIR / "app.py")
assert _spec is not None and _spec.loader is not None
_host = importlib.util.module_from_spec(_spec)
sys.modules["reference_host_app"] = _host
_spec.loader.exec_module(_host)

from routes import free_models  # noqa: E402  (after the host put its folder on the path)

if not str(getattr(free_models, "__file__", "")).endswith(".so"):
    raise ImportError(
        f"routes.free_models is not the built module: {getattr(free_models, '__file__', None)!r}; "
        "run gunicorn outside the project root"
    )

app = _host.create_app(
    {"system_prompt": SYSTEM_PROMPT, "models": []},
    relay_base=os.environ["LOAD_RELAY_BASE"],
    timeout=float(os.environ.get("LOAD_HOST_TIMEOUT", "60")),
)
