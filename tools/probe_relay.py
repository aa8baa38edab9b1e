#!/usr/bin/env python3
"""Check the free-model catalogue of routes.free_models against the relay.

1. Reads the relay's model list and reports free models (ids ending in
   "-free") that the catalogue does not list, and catalogued models that the
   relay no longer lists.
2. Sends each catalogued model one anonymous chat-completions request that
   carries a tools parameter, with the URL and headers of build_endpoint (no
   Authorization header), and reports what the relay answered:
   200 free and anonymous, 401 now paid, 403 region-restricted, or other.

Exit status: 0 when every catalogued model answered 200; 1 when one answered
401 or 403 (it is no longer free for anonymous callers); 2 when one could not
be confirmed (another status, a network error or a timeout) or the model
list could not be read.

    python3 tools/probe_relay.py                     # the real relay
    python3 tools/probe_relay.py --base http://127.0.0.1:8081/zen/v1 --timeout 5
"""

from __future__ import annotations

import argparse
import json
import socket
import sys
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from typing import Any

import routes.free_models as free_models

# Free models left out of the catalogue on purpose, and why.
KNOWN_EXCLUDED = {
    "x-preview-f-free": "paid (401)",
    "muse-spark-1.2-contributor-free": "region-restricted (403)",
    "mimo-v2.5-free": "gated on the relay's own client",
    "big-pickle": "gated on the relay's own client",
}

VERDICTS = {200: "free and anonymous", 401: "now paid", 403: "region-restricted"}

PROBE_TOOLS = [{
    "type": "function",
    "function": {
        "name": "get_time",
        "description": "Return the current time in a time zone.",
        "parameters": {
            "type": "object",
            "properties": {"timezone": {"type": "string", "description": "IANA time zone name"}},
            "required": ["timezone"],
        },
    },
}]


@dataclass
class Outcome:
    model: str
    status: int | None  # None: no HTTP answer
    detail: str
    seconds: float

    @property
    def verdict(self) -> str:
        if self.status in VERDICTS:
            return VERDICTS[self.status]
        return f"other (HTTP {self.status})" if self.status is not None else f"other ({self.detail})"


def _request(url: str, headers: dict[str, str], body: Any, timeout: float) -> tuple[int | None, str]:
    """(HTTP status, body text or error description); the status is None without an answer."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, headers=headers, method="POST" if data else "GET")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode("utf-8", "replace")
    except (TimeoutError, socket.timeout):
        return None, f"timed out after {timeout:g} s"
    except urllib.error.URLError as exc:
        if isinstance(exc.reason, (TimeoutError, socket.timeout)):
            return None, f"timed out after {timeout:g} s"
        return None, f"unreachable: {exc.reason}"
    except OSError as exc:
        return None, f"network error: {exc}"


def list_models(base: str, timeout: float) -> tuple[list[str] | None, str]:
    url, headers = free_models.build_endpoint(base, None)
    models_url = url[: -len("/chat/completions")] + "/models"
    status, text = _request(models_url, headers, None, timeout)
    if status != 200:
        return None, f"HTTP {status}: {text[:200]}" if status is not None else text
    try:
        return [str(item["id"]) for item in json.loads(text)["data"]], ""
    except (ValueError, KeyError, TypeError) as exc:
        return None, f"unreadable model list: {exc!r}"


def probe_model(base: str, model: str, timeout: float) -> Outcome:
    url, headers = free_models.build_endpoint(base, {"Content-Type": "application/json"})
    body = {
        "model": model,
        "messages": [{"role": "user", "content": "Reply with the single word: ok"}],
        "max_tokens": 16,
        "stream": False,
        "tools": PROBE_TOOLS,
    }
    started = time.monotonic()
    status, text = _request(url, headers, body, timeout)
    detail = text if status is None else _error_message(text)
    return Outcome(model, status, detail, time.monotonic() - started)


def _error_message(text: str) -> str:
    try:
        error = json.loads(text).get("error")
    except (ValueError, AttributeError):
        return text[:120]
    if isinstance(error, dict):
        return str(error.get("message") or error.get("type") or "")[:120]
    return str(error or "")[:120]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base", default=free_models.FREE_API_BASE,
                        help="relay base URL (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds allowed for each request (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.timeout <= 0:
        parser.error("--timeout must be positive")

    catalogue = [row[1] for row in free_models.FREE_MODELS]
    print(f"Relay: {args.base}")
    print(f"Catalogue: {len(catalogue)} models")

    listed, problem = list_models(args.base, args.timeout)
    list_failed = listed is None
    if listed is None:
        print(f"Model list: could not be read ({problem})")
    else:
        free_listed = [m for m in listed if m.endswith("-free") or m in KNOWN_EXCLUDED]
        missing = [m for m in free_listed if m not in catalogue and m not in KNOWN_EXCLUDED]
        excluded = [m for m in free_listed if m in KNOWN_EXCLUDED]
        unlisted = [m for m in catalogue if m not in listed]
        print(f"Model list: {len(listed)} models, {len(free_listed)} free")
        for m in missing:
            print(f"  new free model not in the catalogue: {m}")
        for m in excluded:
            print(f"  left out on purpose: {m} ({KNOWN_EXCLUDED[m]})")
        for m in unlisted:
            print(f"  catalogued but not listed by the relay: {m}")

    outcomes = []
    for n, model in enumerate(catalogue, 1):
        print(f"[{n}/{len(catalogue)}] {model} ... ", end="", flush=True)
        outcome = probe_model(args.base, model, args.timeout)
        outcomes.append(outcome)
        shown = outcome.status if outcome.status is not None else "---"
        print(f"{shown} {outcome.verdict} ({outcome.seconds:.2f} s)", flush=True)

    width = max([len("model")] + [len(o.model) for o in outcomes])
    print()
    print(f"{'model':<{width}}  status  verdict")
    print(f"{'-' * width}  ------  {'-' * 22}")
    for o in outcomes:
        shown = str(o.status) if o.status is not None else "---"
        line = f"{o.model:<{width}}  {shown:<6}  {o.verdict}"
        if o.status not in (200, None) and o.detail:
            line += f": {o.detail}"
        print(line)

    if any(o.status in (401, 403) for o in outcomes):
        print("\nA catalogued model is no longer free for anonymous callers: update FREE_MODELS.")
        return 1
    if list_failed or any(o.status != 200 for o in outcomes):
        print("\nSome answers could not be confirmed.")
        return 2
    print("\nEvery catalogued model is free and anonymous.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
