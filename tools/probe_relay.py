#!/usr/bin/env python3
"""Check the free-model catalogue of routes.free_models against the relay.

1. Reads the relay's model list and reports free models (ids ending in
   "-free") that the catalogue does not list, and catalogued models that the
   relay no longer lists.
2. Sends each catalogued model, and each free model that the relay lists but
   the catalogue lacks, one anonymous chat-completions request that carries a
   tools parameter, with the URL and headers of build_endpoint (no
   Authorization header), a few requests at a time (--jobs).  Verdicts:
   free (200 with a chat completion), paid (401), restricted (403), or
   unconfirmed (any other answer, a broken one, a network error or a
   timeout).  A 429 is asked again after its Retry-After, when that is no
   longer than --timeout, twice at most.
3. For each uncatalogued model that is free, prints the row to add to
   FREE_MODELS and the parameters that get_optimal_params gives it today.

A progress bar goes to stderr when that is a terminal.  --json prints one
JSON object instead of the report: {"relay", "model_list", "models": [{"id",
"catalogued", "listed", "status", "verdict", "detail"}, ...], "rows": [...],
"exit_status"}.

Exit status (also listed by --help):
  0  every catalogued model answered 200: free and anonymous;
  1  a catalogued model answered 401 or 403: no longer free for anonymous callers;
  2  a catalogued model's answer could not be confirmed (another status, a
     broken answer, a network error or a timeout), or the model list could
     not be read;
  3  the relay could not be reached at all (connection refused, host name not
     resolved, no route): nothing was probed;
  4  wrong usage: a malformed --base, a --timeout that is not positive, a
     --jobs out of range, an unknown option;
  5  the catalogued models are all free, and the relay offers a free model
     that the catalogue lacks (it answered 200): add its row.
When more than one holds, the first of 1, 2, 5 wins.  Problems that stop the
probe (3 and 4) are one line on stderr.

    python3 tools/probe_relay.py                     # the real relay
    python3 tools/probe_relay.py --base http://127.0.0.1:8081/zen/v1 --timeout 5
    python3 tools/probe_relay.py --json | jq '.models[] | select(.verdict != "free")'
"""

from __future__ import annotations

import argparse
import email.utils
import http.client
import json
import queue
import shutil
import socket
import sys
import textwrap
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any, NoReturn, TextIO
from urllib.parse import urlsplit

import routes.free_models as free_models

# Free models left out of the catalogue on purpose, and why.
KNOWN_EXCLUDED = {
    "x-preview-f-free": "paid (401)",
    "muse-spark-1.2-contributor-free": "region-restricted (403)",
    "mimo-v2.5-free": "gated on the relay's own client",
    "big-pickle": "gated on the relay's own client",
}

FREE, PAID, RESTRICTED, UNCONFIRMED = "free", "paid", "restricted", "unconfirmed"
VERDICT_OF_STATUS = {401: PAID, 403: RESTRICTED}
VERDICT_TEXT = {
    FREE: "free and anonymous",
    PAID: "now paid",
    RESTRICTED: "region-restricted",
    UNCONFIRMED: "unconfirmed",
}

EXIT_FREE, EXIT_NOT_FREE, EXIT_UNCONFIRMED, EXIT_UNREACHABLE, EXIT_USAGE, EXIT_NEW_FREE = (
    0,
    1,
    2,
    3,
    4,
    5,
)
EXIT_CODES = {
    EXIT_FREE: "every catalogued model answered 200 (free and anonymous)",
    EXIT_NOT_FREE: "a catalogued model answered 401 or 403 (no longer free for anonymous callers)",
    EXIT_UNCONFIRMED: "a catalogued model's answer could not be confirmed (another status, a broken answer, "
    "a network error or a timeout), or the model list could not be read",
    EXIT_UNREACHABLE: "the relay could not be reached at all (connection refused, host name not resolved, "
    "no route); nothing was probed",
    EXIT_USAGE: "wrong usage: a malformed --base, a --timeout that is not positive, a --jobs out of range, "
    "an unknown option",
    EXIT_NEW_FREE: "the catalogued models are all free, and the relay offers a free model that the catalogue "
    "lacks (it answered 200): add its row",
}
PROG = "probe_relay"
MAX_JOBS = 16
RETRIES_429 = 2  # a 429 is asked again this many times at most
DEFAULT_RETRY_AFTER = 1.0  # seconds to wait after a 429 without a usable Retry-After

PROBE_TOOLS = [
    {
        "type": "function",
        "function": {
            "name": "get_time",
            "description": "Return the current time in a time zone.",
            "parameters": {
                "type": "object",
                "properties": {
                    "timezone": {"type": "string", "description": "IANA time zone name"}
                },
                "required": ["timezone"],
            },
        },
    }
]


@dataclass
class Answer:
    status: int | None  # None: no HTTP answer
    text: str  # the body, or what went wrong when there is none
    headers: Mapping[str, str] = field(default_factory=dict)
    broken: str | None = None  # the body could not be read whole: why


@dataclass
class Outcome:
    model: str
    catalogued: bool
    listed: bool | None  # None: the model list could not be read
    status: int | None  # None: no HTTP answer
    verdict: str
    detail: str
    seconds: float

    def as_json(self) -> dict[str, Any]:
        return {
            "id": self.model,
            "catalogued": self.catalogued,
            "listed": self.listed,
            "status": self.status,
            "verdict": self.verdict,
            "detail": self.detail,
        }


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


def _read_body(response: Any, timeout: float) -> tuple[str, str | None]:
    """(body text, None) or (what was read, why the body is not whole)."""
    try:
        return response.read().decode("utf-8", "replace"), None
    except http.client.IncompleteRead as exc:
        expected = f" of {len(exc.partial) + exc.expected}" if exc.expected is not None else ""
        return exc.partial.decode(
            "utf-8", "replace"
        ), f"the answer broke off after {len(exc.partial)}{expected} bytes"
    except TimeoutError:
        return "", f"the answer stalled: timed out after {timeout:g} s"
    except (OSError, http.client.HTTPException) as exc:
        return "", f"the answer broke off: {_connection_failure(exc) or type(exc).__name__}"


def _request(url: str, headers: dict[str, str], body: Any, timeout: float) -> Answer:
    """One request.  Raises RelayUnreachable when no connection could be made at all."""
    data = json.dumps(body).encode() if body is not None else None
    try:
        request = urllib.request.Request(
            url, data=data, headers=headers, method="POST" if data else "GET"
        )
        response = urllib.request.urlopen(request, timeout=timeout)
    except urllib.error.HTTPError as exc:
        with exc:
            text, broken = _read_body(exc, timeout)
            return Answer(exc.code, text, exc.headers or {}, broken)
    except TimeoutError:
        return Answer(None, f"timed out after {timeout:g} s")
    except urllib.error.URLError as exc:
        if isinstance(exc.reason, (TimeoutError, socket.timeout)):
            return Answer(None, f"timed out after {timeout:g} s")
        if isinstance(exc.reason, OSError):
            raise RelayUnreachable(_connection_failure(exc)) from exc
        return Answer(None, f"unreachable: {exc.reason}")
    except ValueError as exc:  # a URL that urllib or http.client refuses
        return Answer(None, f"invalid request: {exc}")
    except http.client.HTTPException as exc:  # no status line, or a garbled one
        return Answer(None, f"no HTTP answer: {type(exc).__name__} {exc}".rstrip())
    except OSError as exc:
        return Answer(None, f"network error: {_connection_failure(exc)}")
    with response:
        text, broken = _read_body(response, timeout)
        return Answer(response.status, text, response.headers, broken)


def retry_after(headers: Mapping[str, str], now: float | None = None) -> float | None:
    """Seconds that a Retry-After header asks to wait (delay-seconds or an
    HTTP-date), or None when there is none or it cannot be read."""
    value = (headers.get("Retry-After") or "").strip()
    if value.isdigit():
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError, IndexError):
        return None
    if when.tzinfo is None:
        return None
    return max(0.0, when.timestamp() - (time.time() if now is None else now))


def _request_patiently(url: str, headers: dict[str, str], body: Any, timeout: float) -> Answer:
    """_request, asked again after a 429 whose Retry-After is no longer than the timeout."""
    answer = _request(url, headers, body, timeout)
    for _ in range(RETRIES_429):
        if answer.status != 429:
            break
        wait = retry_after(answer.headers)
        wait = DEFAULT_RETRY_AFTER if wait is None else wait
        if wait > timeout:
            break
        time.sleep(wait)
        answer = _request(url, headers, body, timeout)
    return answer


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


def list_models(base: str, timeout: float) -> tuple[dict[str, dict[str, Any]] | None, str]:
    """({model id: its entry in the relay's list}, "") or (None, why not)."""
    url, headers = free_models.build_endpoint(base, None)
    models_url = url[: -len("/chat/completions")] + "/models"
    answer = _request_patiently(models_url, headers, None, timeout)
    if answer.status != 200 or answer.broken:
        if answer.status is None:
            return None, answer.text
        return None, f"HTTP {answer.status}: {answer.broken or answer.text[:200]}"
    try:
        entries = json.loads(answer.text)["data"]
        return {str(item["id"]): item for item in entries}, ""
    except (ValueError, KeyError, TypeError) as exc:
        return None, f"unreadable model list: {exc!r}"


def is_free(model: str) -> bool:
    return model.endswith("-free") or model in KNOWN_EXCLUDED


def probe_model(
    base: str, model: str, timeout: float, *, catalogued: bool = True, listed: bool | None = True
) -> Outcome:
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
        answer = _request_patiently(url, headers, body, timeout)
    except RelayUnreachable as exc:  # the relay went away after the model list
        answer = Answer(None, f"unreachable: {exc}")
    verdict, detail = classify(answer)
    return Outcome(
        model, catalogued, listed, answer.status, verdict, detail, time.monotonic() - started
    )


def classify(answer: Answer) -> tuple[str, str]:
    """(verdict, detail) of one answer to a chat-completions request."""
    if answer.status is None:
        return UNCONFIRMED, answer.text
    if answer.broken:
        return UNCONFIRMED, answer.broken
    if answer.status == 200:
        problem = _completion_problem(answer.text)
        return (
            (FREE, "")
            if problem is None
            else (UNCONFIRMED, f"HTTP 200 without a chat completion: {problem}")
        )
    detail = _error_message(answer.text)
    if answer.status == 429:
        wait = answer.headers.get("Retry-After")
        detail += f" (rate-limited; Retry-After: {wait})" if wait else " (rate-limited)"
    return VERDICT_OF_STATUS.get(answer.status, UNCONFIRMED), detail.strip()


def _completion_problem(text: str) -> str | None:
    """Why this 200 body is no chat completion, or None when it is one."""
    try:
        reply = json.loads(text)
    except ValueError:
        return f"the body is no JSON: {text[:60]!r}"
    choices = reply.get("choices") if isinstance(reply, dict) else None
    if not isinstance(choices, list) or not choices:
        return "no choices"
    if not isinstance(choices[0], dict) or not isinstance(choices[0].get("message"), dict):
        return "the first choice has no message"
    return None


def _error_message(text: str) -> str:
    try:
        error = json.loads(text).get("error")
    except (ValueError, AttributeError):
        return text[:120]
    if isinstance(error, dict):
        return str(error.get("message") or error.get("type") or "")[:120]
    return str(error or "")[:120]


# -- what to add ---------------------------------------------------------------------


def display_name(model: str) -> str:
    """The name a catalogue row would show: "laguna-m-3-free" -> "Laguna M 3"."""
    stem = model.removesuffix("-free")
    return " ".join(word[:1].upper() + word[1:] for word in stem.split("-") if word)


def context_window(entry: Mapping[str, Any]) -> int | None:
    """The context window that a model-list entry gives, if any."""
    for key in ("context_length", "context_window", "max_context", "max_context_length"):
        value = entry.get(key)
        if isinstance(value, int) and not isinstance(value, bool) and value > 0:
            return value
    return None


def parameter_source(model: str) -> tuple[str, str | None]:
    """Which level of get_optimal_params answers for this id today: ("exact", None),
    ("family", prefix) or ("generic", None), as the lookup normalises the id."""
    mid = model.strip().lower()
    if mid in free_models.FREE_MODEL_OPTIMAL_PARAMS:
        return "exact", None
    for prefix, _ in free_models._FREE_MODEL_FAMILY_PARAMS:
        if mid.startswith(prefix):
            return "family", prefix if isinstance(prefix, str) else str(prefix)
    return "generic", None


def proposed_row(model: str, entry: Mapping[str, Any]) -> dict[str, Any]:
    level, family = parameter_source(model)
    return {
        "display": display_name(model),
        "model_id": model,
        "max_ctx": context_window(entry),
        "params": free_models.get_optimal_params(model),
        "params_from": level,
        "family": family,
    }


def _row_text(row: Mapping[str, Any]) -> list[str]:
    ctx = row["max_ctx"]
    line = f"    ({row['display']!r}, {row['model_id']!r}, {ctx if ctx is not None else '...'}),"
    if ctx is None:
        line += "  # the context window: the model list does not give it"
    source = {
        "exact": "its own entry",
        "generic": "the generic fallback",
        "family": f"the family {row['family']!r}",
    }[row["params_from"]]
    return [line, f"      get_optimal_params gives it today: {row['params']} ({source})"]


# -- running the probes ----------------------------------------------------------------


class ProgressBar:
    """One line on a terminal, redrawn in place: [#####.....] 5/10 models, 3.2 s."""

    def __init__(self, stream: TextIO, total: int) -> None:
        self.stream, self.total, self.done = stream, total, 0
        self.started = time.monotonic()
        self.width = 0

    def draw(self) -> None:
        columns = shutil.get_terminal_size((80, 24)).columns
        tail = f" {self.done}/{self.total} models, {time.monotonic() - self.started:.1f} s"
        cells = max(10, min(40, columns - len(tail) - 12))
        filled = cells * self.done // max(self.total, 1)
        line = f"probing [{'#' * filled}{'.' * (cells - filled)}]{tail}"[: max(columns - 1, 1)]
        self.stream.write("\r" + line.ljust(self.width))
        self.stream.flush()
        self.width = len(line)

    def close(self) -> None:
        self.stream.write("\r" + " " * self.width + "\r")
        self.stream.flush()


def run_all(
    jobs: list[Callable[[], Outcome]], workers: int, bar: ProgressBar | None
) -> list[Outcome]:
    """Run the jobs, at most `workers` at once, on daemon threads (so that an
    interrupt does not wait for hanging requests); results in the jobs' order."""
    todo: queue.SimpleQueue[int] = queue.SimpleQueue()
    done: queue.SimpleQueue[tuple[int, Outcome | BaseException]] = queue.SimpleQueue()
    for n in range(len(jobs)):
        todo.put(n)

    def work() -> None:
        while True:
            try:
                n = todo.get_nowait()
            except queue.Empty:
                return
            try:
                done.put((n, jobs[n]()))
            except BaseException as exc:  # noqa: BLE001  (re-raised in the main thread)
                done.put((n, exc))

    for _ in range(min(workers, len(jobs))):
        threading.Thread(target=work, name="probe", daemon=True).start()
    results: dict[int, Outcome] = {}
    try:
        while len(results) < len(jobs):
            if bar is not None:
                bar.draw()
            try:
                n, result = done.get(timeout=0.25)
            except queue.Empty:
                continue
            if isinstance(result, BaseException):
                raise result
            results[n] = result
            if bar is not None:
                bar.done += 1
                bar.draw()
    finally:
        if bar is not None:
            bar.close()
    return [results[n] for n in range(len(jobs))]


class _Parser(argparse.ArgumentParser):
    """Usage errors are one line on stderr and exit status 4."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see --help)\n")


def _epilog() -> str:
    return (
        "exit status:\n"
        + "\n".join(
            textwrap.fill(meaning, 78, initial_indent=f"  {code}  ", subsequent_indent="     ")
            for code, meaning in EXIT_CODES.items()
        )
        + "\n  When more than one holds, the first of 1, 2, 5 wins."
    )


def exit_status(outcomes: list[Outcome], list_failed: bool) -> int:
    catalogued = [o for o in outcomes if o.catalogued]
    if any(o.verdict in (PAID, RESTRICTED) for o in catalogued):
        return EXIT_NOT_FREE
    if list_failed or any(o.verdict != FREE for o in catalogued):
        return EXIT_UNCONFIRMED
    if any(o.verdict == FREE for o in outcomes if not o.catalogued):
        return EXIT_NEW_FREE
    return EXIT_FREE


def _table(outcomes: list[Outcome]) -> list[str]:
    width = max([len("model")] + [len(o.model) for o in outcomes])
    lines = [
        f"{'model':<{width}}  catalogued  status  verdict",
        f"{'-' * width}  ----------  ------  {'-' * 22}",
    ]
    for o in outcomes:
        shown = str(o.status) if o.status is not None else "---"
        line = f"{o.model:<{width}}  {'yes' if o.catalogued else 'no':<10}  {shown:<6}  {VERDICT_TEXT[o.verdict]}"
        if o.verdict != FREE and o.detail:
            line += f": {o.detail}"
        if not o.catalogued and o.model in KNOWN_EXCLUDED:
            line += f" [left out on purpose: {KNOWN_EXCLUDED[o.model]}]"
        lines.append(line)
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = _Parser(
        prog=PROG,
        description=(__doc__ or "").split("\n\n")[0],
        epilog=_epilog(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--base",
        default=free_models.FREE_API_BASE,
        help="relay base URL, http:// or https:// (default: %(default)s)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=30.0,
        help="seconds allowed for each request (default: %(default)s)",
    )
    parser.add_argument(
        "--jobs",
        "-j",
        type=int,
        default=4,
        help=f"requests at once, 1 to {MAX_JOBS} (default: %(default)s)",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print one JSON object (models, verdicts, rows to add) instead of the report",
    )
    parser.add_argument(
        "--no-progress",
        action="store_true",
        help="no progress bar (there is none anyway when stderr is no terminal)",
    )
    args = parser.parse_args(argv)
    if not args.timeout > 0:
        parser.error("--timeout must be positive")
    if not 1 <= args.jobs <= MAX_JOBS:
        parser.error(f"--jobs must lie between 1 and {MAX_JOBS}")
    problem = base_problem(args.base)
    if problem is not None:
        parser.error(f"--base {args.base!r} is no relay URL: {problem}")

    report: list[str] = []

    def say(line: str = "") -> None:
        if not args.json:
            print(line, flush=True)

    catalogue = [row[1] for row in free_models.FREE_MODELS]
    say(f"Relay: {args.base}")
    say(f"Catalogue: {len(catalogue)} models")

    try:
        listing, problem = list_models(args.base, args.timeout)
    except RelayUnreachable as exc:
        sys.stdout.flush()
        print(f"{PROG}: cannot reach the relay at {args.base} ({exc})", file=sys.stderr)
        if args.json:
            print(
                json.dumps(
                    {
                        "relay": args.base,
                        "model_list": f"unreachable: {exc}",
                        "models": [],
                        "rows": [],
                        "exit_status": EXIT_UNREACHABLE,
                    },
                    indent=1,
                )
            )
        return EXIT_UNREACHABLE
    new: list[str] = []
    if listing is None:
        say(f"Model list: could not be read ({problem})")
    else:
        free_listed = [m for m in listing if is_free(m)]
        new = [m for m in free_listed if m not in catalogue]
        say(f"Model list: {len(listing)} models, {len(free_listed)} free")
        for m in new:
            if m in KNOWN_EXCLUDED:
                say(f"  left out on purpose: {m} ({KNOWN_EXCLUDED[m]})")
            else:
                say(f"  new free model not in the catalogue: {m}")
        for m in catalogue:
            if m not in listing:
                say(f"  catalogued but not listed by the relay: {m}")

    def job(model: str, catalogued: bool) -> Callable[[], Outcome]:
        listed = None if listing is None else model in listing
        return lambda: probe_model(
            args.base, model, args.timeout, catalogued=catalogued, listed=listed
        )

    jobs = [job(m, True) for m in catalogue] + [job(m, False) for m in new]
    say(f"Probing {len(jobs)} models, {min(args.jobs, len(jobs))} at a time ...")
    bar = (
        ProgressBar(sys.stderr, len(jobs)) if sys.stderr.isatty() and not args.no_progress else None
    )
    outcomes = run_all(jobs, args.jobs, bar)
    rows = [
        proposed_row(o.model, (listing or {}).get(o.model, {}))
        for o in outcomes
        if not o.catalogued and o.verdict == FREE
    ]
    code = exit_status(outcomes, listing is None)

    if args.json:
        print(
            json.dumps(
                {
                    "relay": args.base,
                    "model_list": None if listing is not None else problem,
                    "models": [o.as_json() for o in outcomes],
                    "rows": rows,
                    "exit_status": code,
                },
                indent=1,
            )
        )
        return code

    report += ["", *_table(outcomes)]
    if rows:
        report += ["", "Rows to add to FREE_MODELS (free and anonymous, not yet catalogued):"]
        for row in rows:
            report += _row_text(row)
    report.append("")
    report.append(
        {
            EXIT_NOT_FREE: "A catalogued model is no longer free for anonymous callers: update FREE_MODELS.",
            EXIT_UNCONFIRMED: "Some answers could not be confirmed.",
            EXIT_NEW_FREE: "Every catalogued model is free and anonymous, and the relay offers free models "
            "that the catalogue lacks: see the rows above.",
            EXIT_FREE: "Every catalogued model is free and anonymous.",
        }[code]
    )
    print("\n".join(report), flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
