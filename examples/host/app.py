"""The reference host: a minimal Flask chat application using routes.free_models.

Run it from this directory (so that its own ``routes`` package is found next to
the installed ``routes.free_models``)::

    python3 app.py                      # the real relay
    python3 app.py --relay-base http://127.0.0.1:8081/zen/v1 --port 5000

``routes`` here is a namespace package (it has no ``__init__.py``), so
``routes.chat`` comes from this directory while ``routes.free_models`` comes
from site-packages, or from this ``routes/`` folder when the built module is
dropped in beside ``chat.py``.

A chat request that gets no reply is answered with the JSON error answer
described in ``routes/chat.py`` (status 400, 502 or 504, a one-sentence
``error`` naming the model and the cause), and the cause is logged at WARNING
on the logger "orvanta.host".
"""

from __future__ import annotations

import argparse
import logging
import os
from typing import Any

from flask import Flask
from routes.chat import bp as chat_bp

DEFAULT_SYSTEM_PROMPT = "You are a helpful assistant."


def create_app(
    all_config: dict[str, Any] | None = None,
    *,
    relay_base: str | None = None,
    timeout: float = 60.0,
) -> Flask:
    """Make the application.

    all_config: the host's global configuration (``system_prompt`` and the
    host's own ``models``); relay_base: the base URL of the relay for the free
    models (None: the one each free model carries, the real relay); timeout:
    seconds allowed for each request to a model service: for connecting, for
    the head of its answer, and for the whole answer counted from the start.
    """
    app = Flask(__name__)
    app.json.sort_keys = False  # type: ignore[attr-defined]  # keep the entries' key order
    app.config["ALL_CONFIG"] = (
        all_config
        if all_config is not None
        else {"system_prompt": DEFAULT_SYSTEM_PROMPT, "models": []}
    )
    app.config["FREE_RELAY_BASE"] = relay_base
    app.config["RELAY_TIMEOUT"] = timeout
    app.register_blueprint(chat_bp)
    return app


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5000)
    parser.add_argument(
        "--relay-base",
        default=os.environ.get("FREE_RELAY_BASE") or None,
        help="base URL of the relay (default: $FREE_RELAY_BASE, else the real relay)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=60.0,
        help="seconds allowed for each answer of the relay, streamed or not (default 60)",
    )
    parser.add_argument("--system-prompt", default=DEFAULT_SYSTEM_PROMPT)
    args = parser.parse_args(argv)
    logging.basicConfig(
        level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s"
    )
    app = create_app(
        {"system_prompt": args.system_prompt, "models": []},
        relay_base=args.relay_base,
        timeout=args.timeout,
    )
    app.run(host=args.host, port=args.port, threaded=True)


if __name__ == "__main__":
    main()
