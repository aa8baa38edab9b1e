#!/usr/bin/env python3
"""Check the free-model catalogue of routes.free_models against the relay.

1. Reads the relay's model list and reports free models (ids ending in
   "-free") that the catalogue does not list, and catalogued models that the
   relay no longer lists.
2. Sends each catalogued model one anonymous chat-completions request that
   carries a tools parameter, with the URL and headers of build_endpoint (no
   Authorization header), and reports what the relay answered:
   200 free and anonymous, 401 now paid, 403 region-restricted, or other.

Exit status (also listed by --help):
  0  every catalogued model answered 200: free and anonymous;
  1  a catalogued model answered 401 or 403: no longer free for anonymous callers;
  2  an answer could not be confirmed (another status, a network error or a
     timeout), or the model list could not be read;
  3  the relay could not be reached at all (connection refused, host name not
     resolved, no route): nothing was probed;
  4  wrong usage: a malformed --base, a --timeout that is not positive, an
     unknown option.
Problems that stop the probe (3 and 4) are one line on stderr.

    python3 tools/probe_relay.py                     # the real relay
    python3 tools/probe_relay.py --base http://127.0.0.1:8081/zen/v1 --timeout 5
"""

from __future__ import annotations

import argparse
import json
import socket
import sys
import textwrap
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from typing import Any, NoReturn
from urllib.parse import urlsplit

import routes.free_models as free_models

# Free models left out of the catalogue on purpose, and why.
KNOWN_EXCLUDED = {
    "x-preview-f-free": "paid (401)",
    "muse-spark-1.2-contributor-free": "region-restricted (403)",
    "mimo-v2.5-free": "gated on the relay's own client",
    "big-pickle": "gated on the relay's own client",
}

VERDICTS = {200: "free and anonymous", 401: "now paid", 403: "region-restricted"}

EXIT_FREE, EXIT_NOT_FREE, EXIT_UNCONFIRMED, EXIT_UNREACHABLE, EXIT_USAGE = 0, 1, 2, 3, 4
EXIT_CODES = {
    EXIT_FREE: "every catalogued model answered 200 (free and anonymous)",
    EXIT_NOT_FREE: "a catalogued model answered 401 or 403 (no longer free for anonymous callers)",
    EXIT_UNCONFIRMED: "an answer could not be confirmed (another status, a network error or a timeout), "
                      "or the model list could not be read",
    EXIT_UNREACHABLE: "the relay could not be reached at all (connection refused, host name not resolved, "
                      "no route); nothing was probed",
    EXIT_USAGE: "wrong usage: a malformed --base, a --timeout that is not positive, an unknown option",
}
PROG = "probe_relay"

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


class RelayUnreachable(Exception):
    """No connection to the relay could be made; the argument says why."""


def _connection_failure(exc: BaseException) -> str:
    """A few words on why no connection was made: "connection refused", ..."""
    reason = exc.reason if isinstance(exc, urllib.error.URLError) else exc
    if isinstance(reason, socket.gaierror):
        return f"host name not resolved: {reason.strerror or reason}"
    if isinstance(reason, OSError) and reason.strerror:
        return reason.strerror[:1].lower() + reason.strerror[1:]
    return str(reason)


def _request(url: str, headers: dict[str, str], body: Any, timeout: float) -> tuple[int | None, str]:
    """(HTTP status, body text or error description); the status is None without an answer.

    Raises RelayUnreachable when no connection could be made at all.
    """
    data = json.dumps(body).encode() if body is not None else None
    try:
        request = urllib.request.Request(url, data=data, headers=headers, method="POST" if data else "GET")
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as exc:
        return exc.code, exc.read().decode("utf-8", "replace")
    except (TimeoutError, socket.timeout):
        return None, f"timed out after {timeout:g} s"
    except urllib.error.URLError as exc:
        if isinstance(exc.reason, (TimeoutError, socket.timeout)):
            return None, f"timed out after {timeout:g} s"
        if isinstance(exc.reason, OSError):
            raise RelayUnreachable(_connection_failure(exc)) from exc
        return None, f"unreachable: {exc.reason}"
    except ValueError as exc:  # a URL that urllib or http.client refuses
        return None, f"invalid request: {exc}"
    except OSError as exc:
        return None, f"network error: {exc}"


def base_problem(base: str) -> str | None:
    """Why this relay base URL cannot be used, or None when it looks right."""
    if any(ch.isspace() or ord(ch) < 0x20 or ord(ch) == 0x7F for ch in base):
        return "it holds a space or a control character"
    try:
        parts = urlsplit(base)
        parts.port  # noqa: B018  # raises ValueError for a port that is no number in range
    except ValueError as exc:
        return str(exc)
    if parts.scheme not in ("http", "https"):
        return "it does not begin with http:// or https://"
    if not parts.hostname:
        return "it names no host"
    return None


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
    try:
        status, text = _request(url, headers, body, timeout)
    except RelayUnreachable as exc:  # the relay went away after the model list
        status, text = None, f"unreachable: {exc}"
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


class _Parser(argparse.ArgumentParser):
    """Usage errors are one line on stderr and exit status 4."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see --help)\n")


def _epilog() -> str:
    return "exit status:\n" + "\n".join(
        textwrap.fill(meaning, 78, initial_indent=f"  {code}  ", subsequent_indent="     ")
        for code, meaning in EXIT_CODES.items())


def main(argv: list[str] | None = None) -> int:
    parser = _Parser(prog=PROG, description=(__doc__ or "").split("\n\n")[0], epilog=_epilog(),
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base", default=free_models.FREE_API_BASE,
                        help="relay base URL, http:// or https:// (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds allowed for each request (default: %(default)s)")
    args = parser.parse_args(argv)
    if not args.timeout > 0:
        parser.error("--timeout must be positive")
    problem = base_problem(args.base)
    if problem is not None:
        parser.error(f"--base {args.base!r} is no relay URL: {problem}")

    catalogue = [row[1] for row in free_models.FREE_MODELS]
    print(f"Relay: {args.base}")
    print(f"Catalogue: {len(catalogue)} models")

    try:
        listed, problem = list_models(args.base, args.timeout)
    except RelayUnreachable as exc:
        sys.stdout.flush()
        print(f"{PROG}: cannot reach the relay at {args.base} ({exc})", file=sys.stderr)
        return EXIT_UNREACHABLE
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
        return EXIT_NOT_FREE
    if list_failed or any(o.status != 200 for o in outcomes):
        print("\nSome answers could not be confirmed.")
        return EXIT_UNCONFIRMED
    print("\nEvery catalogued model is free and anonymous.")
    return EXIT_FREE


if __name__ == "__main__":
    sys.exit(main())
