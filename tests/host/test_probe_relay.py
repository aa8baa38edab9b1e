"""tools/probe_relay.py run as maintainers run it, against the relay stand-in."""

from __future__ import annotations

import importlib.util
import json
import math
import os
import pty
import subprocess
import sys
import threading
import time
from collections import Counter
from collections.abc import Iterator
from datetime import UTC, datetime, timedelta
from email.utils import format_datetime
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("werkzeug")

from host_helpers import closed_port  # noqa: E402

PROBE = Path(__file__).resolve().parents[2] / "tools" / "probe_relay.py"
CATALOGUE = [
    "hy3-free",
    "laguna-s-2.1-free",
    "nemotron-3-ultra-free",
    "nemotron-3.5-lightning-free",
]


def probe_env() -> dict[str, str]:
    # Run from outside the project root, and without it on the path, so that the
    # source folder routes/free_models/ cannot pass for the module; a build that
    # PYTHONPATH points at (the sanitizer and debug builds) stays importable.
    root = PROBE.parents[1]
    env = dict(os.environ)
    kept = [
        p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p and Path(p).resolve() != root
    ]
    env["PYTHONPATH"] = os.pathsep.join(kept)
    return env


def run_probe(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(PROBE), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=PROBE.parent,
        env=probe_env(),
    )


def run_json(relay_base: str, *args: str) -> tuple[int, dict[str, Any]]:
    result = run_probe("--base", relay_base, "--json", *args)
    assert result.stderr == "", result.stderr
    report = json.loads(result.stdout)  # the whole of stdout is one object
    assert report["exit_status"] == result.returncode
    return result.returncode, report


def table_rows(stdout: str) -> dict[str, list[str]]:
    """The summary table: model -> [catalogued, status, verdict and detail]."""
    lines = stdout.split("----------  ------  ", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
    return {line.split()[0]: line.split(None, 3)[1:] for line in lines}


def verdicts(report: dict[str, Any]) -> dict[str, tuple[bool, int | None, str]]:
    return {m["id"]: (m["catalogued"], m["status"], m["verdict"]) for m in report["models"]}


@pytest.fixture(scope="module")
def probe_tool() -> Iterator[Any]:
    """The probe imported as a module, for its helpers."""
    spec = importlib.util.spec_from_file_location("probe_relay_under_test", PROBE)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


def test_all_free_exits_zero_and_sends_keyless_tool_requests(relay):
    result = run_probe("--base", relay.base, "--timeout", "5")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert table_rows(out) == {m: ["yes", "200", "free and anonymous"] for m in CATALOGUE}
    assert out.rstrip().endswith("Every catalogued model is free and anonymous.")
    assert "Rows to add" not in out
    assert result.stderr == ""  # piped: no progress bar

    listing, *completions = relay.requests
    assert (listing.method, listing.path) == ("GET", "/zen/v1/models")
    assert sorted(r.body["model"] for r in completions) == CATALOGUE  # each once, in any order
    for r in relay.requests:
        assert "authorization" not in {n.lower() for n in r.raw_header_names}
        assert r.headers.get("HTTP-Referer") and r.headers.get("X-Title")
    for r in completions:
        assert r.path == "/zen/v1/chat/completions"
        assert r.body["tools"][0]["type"] == "function" and r.body["stream"] is False


FREE_200 = (200, "free")
# (extra listed ids, forced statuses, scripted answers, expected {id: (status, verdict)} for
# the models off the default, exit status).  The stand-in's "delay" stalls 3 s; the probe waits 1 s.
CASES = {
    "catalogued 401 is paid": (
        [],
        {"laguna-s-2.1-free": 401},
        {},
        {"laguna-s-2.1-free": (401, "paid")},
        1,
    ),
    "403 outranks an unconfirmed 500": (
        [],
        {"hy3-free": 403, "nemotron-3.5-lightning-free": 500},
        {},
        {"hy3-free": (403, "restricted"), "nemotron-3.5-lightning-free": (500, "unconfirmed")},
        1,
    ),
    "429 asking for longer than the timeout is not waited for": (
        [],
        {},
        {"nemotron-3-ultra-free": [(429, {"Retry-After": "120"})]},
        {"nemotron-3-ultra-free": (429, "unconfirmed")},
        2,
    ),
    "slow answer times out": (
        [],
        {},
        {"hy3-free": ["delay"]},
        {"hy3-free": (None, "unconfirmed")},
        2,
    ),
    "malformed 200 is no confirmation": (
        [],
        {},
        {"hy3-free": ["malformed"]},
        {"hy3-free": (200, "unconfirmed")},
        2,
    ),
    "truncated 200 is no confirmation": (
        [],
        {},
        {"laguna-s-2.1-free": ["truncated"]},
        {"laguna-s-2.1-free": (200, "unconfirmed")},
        2,
    ),
    "connection reset mid-answer": (
        [],
        {},
        {"laguna-s-2.1-free": ["reset"]},
        {"laguna-s-2.1-free": (200, "unconfirmed")},
        2,
    ),
    "new free model answering 200": (
        ["laguna-m-3-free", "some-paid-model"],
        {},
        {},
        {"laguna-m-3-free": FREE_200},
        5,
    ),
    "a catalogued failure outranks a new free model": (
        ["laguna-m-3-free"],
        {"hy3-free": 500},
        {},
        {"laguna-m-3-free": FREE_200, "hy3-free": (500, "unconfirmed")},
        2,
    ),
    "uncatalogued models that are not free do not count": (
        ["big-pickle", "x-preview-f-free", "solar-9-free", "orca-2-free"],
        {"big-pickle": 400, "x-preview-f-free": 401},
        {"solar-9-free": ["malformed"], "orca-2-free": ["delay"]},
        {
            "big-pickle": (400, "unconfirmed"),
            "x-preview-f-free": (401, "paid"),
            "solar-9-free": (200, "unconfirmed"),
            "orca-2-free": (None, "unconfirmed"),
        },
        0,
    ),
    "a model left out on purpose that answers 200 is news": (
        ["muse-spark-1.2-contributor-free"],
        {},
        {},
        {"muse-spark-1.2-contributor-free": FREE_200},
        5,
    ),
}


@pytest.mark.parametrize(
    ("extra", "statuses", "script", "expected", "code"), CASES.values(), ids=CASES.keys()
)
def test_listed_and_unlisted_models_are_classified(relay, extra, statuses, script, expected, code):
    relay.models += extra
    relay.statuses.update(statuses)
    relay.script.update(script)
    relay.fault_delay = 3.0
    status, report = run_json(relay.base, "--timeout", "1")
    assert status == code
    free_extra = [m for m in extra if m.endswith("-free") or m == "big-pickle"]
    want = {m: (True, *expected.get(m, FREE_200)) for m in CATALOGUE}
    want |= {m: (False, *expected[m]) for m in free_extra}
    assert verdicts(report) == want
    assert list(verdicts(report)) == CATALOGUE + free_extra  # catalogue order, then the list's
    assert [r["model_id"] for r in report["rows"]] == [
        m for m in free_extra if expected[m] == FREE_200
    ]
    for entry in report["models"]:
        assert entry["listed"] is True
        assert bool(entry["detail"]) == (entry["verdict"] != "free")
    assert Counter(r.body["model"] for r in relay.completions()) == dict.fromkeys(
        want, 1
    )  # each asked once


def test_rows_to_add_carry_the_lookup_parameters_of_today(relay):
    import routes.free_models as fm

    relay.models += ["laguna-m-3-free", "solar-9-free", "hy4-mini-free"]
    status, report = run_json(relay.base, "--timeout", "5")
    assert status == 5
    rows = {r["model_id"]: r for r in report["rows"]}
    assert rows["laguna-m-3-free"] == {
        "display": "Laguna M 3",
        "model_id": "laguna-m-3-free",
        "max_ctx": None,
        "params": {"temperature": 0.2, "top_p": 0.9},
        "params_from": "family",
        "family": "laguna",
    }
    assert rows["solar-9-free"]["params"] == {
        "temperature": 0.7,
        "top_p": 0.95,
        "max_tokens": 16384,
    }
    assert (rows["solar-9-free"]["params_from"], rows["solar-9-free"]["family"]) == (
        "generic",
        None,
    )
    assert (rows["hy4-mini-free"]["display"], rows["hy4-mini-free"]["family"]) == ("Hy4 Mini", "hy")
    for model, row in rows.items():
        assert row["params"] == fm.get_optimal_params(model)

    out = run_probe("--base", relay.base, "--timeout", "5").stdout
    rows_text = out.split("Rows to add to FREE_MODELS", 1)[1]
    assert "('Laguna M 3', 'laguna-m-3-free', ...)," in rows_text
    assert "{'temperature': 0.2, 'top_p': 0.9} (the family 'laguna')" in rows_text
    assert "(the generic fallback)" in rows_text
    assert out.rstrip().endswith(
        "the relay offers free models that the catalogue lacks: see the rows above."
    )


@pytest.mark.parametrize(
    ("retry_after", "answers", "verdict", "asked"),
    [
        (["0", "1"], 2, "free", 3),  # waits as asked (1 s for the second), then gets its answer
        (["0", "0", "0"], 3, "unconfirmed", 3),  # asked again twice at most
        ([None], 1, "free", 2),  # no Retry-After: a short wait
    ],
)
def test_429_is_asked_again_after_retry_after(relay, retry_after, answers, verdict, asked):
    relay.script["hy3-free"] = [
        (429, {"Retry-After": v} if v is not None else {}) for v in retry_after
    ]
    started = time.monotonic()
    status, report = run_json(relay.base, "--timeout", "5")
    elapsed = time.monotonic() - started
    assert verdicts(report)["hy3-free"] == (True, 200 if verdict == "free" else 429, verdict)
    assert [r.body["model"] for r in relay.completions()].count("hy3-free") == asked
    assert status == (0 if verdict == "free" else 2)
    assert elapsed >= sum(float(v) if v is not None else 1.0 for v in retry_after[: asked - 1])
    if verdict != "free":
        assert "rate-limited; Retry-After: 0" in report["models"][0]["detail"]


@pytest.mark.parametrize("jobs", [1, 3])
def test_requests_run_a_bounded_number_at_once(jobs):
    from relay_standin import RelayStandIn

    class CountingRelay(RelayStandIn):
        """Counts the requests in progress (a completion's delay included)."""

        def __post_init__(self) -> None:
            super().__post_init__()
            self.now = self.peak = 0
            self.count_lock = threading.Lock()

        def _app(self, environ: dict[str, Any], start_response: Any) -> Any:
            with self.count_lock:
                self.now += 1
                self.peak = max(self.peak, self.now)
            try:
                return super()._app(environ, start_response)
            finally:
                with self.count_lock:
                    self.now -= 1

    extra = ["laguna-m-3-free", "solar-9-free"]
    with CountingRelay(models=CATALOGUE + extra, delay=0.5) as relay:
        started = time.monotonic()
        status, report = run_json(relay.base, "--timeout", "5", "--jobs", str(jobs))
        elapsed = time.monotonic() - started
    assert status == 5 and len(report["models"]) == 6
    assert relay.peak == jobs
    rounds = math.ceil(6 / jobs)
    assert elapsed >= rounds * 0.5
    if jobs > 1:
        assert elapsed < 6 * 0.5  # not one at a time


def test_a_hanging_relay_costs_about_one_timeout_per_round(relay):
    relay.models += ["laguna-m-3-free", "solar-9-free", "orca-2-free", "hy4-free"]
    relay.delay = 3.0
    started = time.monotonic()
    result = run_probe("--base", relay.base, "--timeout", "0.5")  # 8 models, 4 at a time
    elapsed = time.monotonic() - started
    assert result.returncode == 2
    assert result.stdout.count("unconfirmed: timed out after 0.5 s") == 8
    assert elapsed < 3.0  # one at a time: 4 s at least


@pytest.mark.parametrize(
    ("script", "list_problem", "detail"),
    [
        (
            [
                b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\nnot json!"
            ],
            "unreadable model list: JSONDecodeError",
            "HTTP 200 without a chat completion: the body is no JSON: 'not json!'",
        ),
        (
            [
                b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{"data": []'
            ],
            "HTTP 200: the answer broke off after 11 of 20 bytes",
            "the answer broke off after 11 of 20 bytes",
        ),
        (
            [b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"],
            "unreadable model list: KeyError('data')",
            "HTTP 200 without a chat completion: no choices",
        ),
        (
            [b"SOMETHING ELSE\r\n\r\n"],
            "no HTTP answer: BadStatusLine",
            "no HTTP answer: BadStatusLine",
        ),
        ([None], "no HTTP answer: RemoteDisconnected", "no HTTP answer: RemoteDisconnected"),
        ([b"HTTP/1.1 200 OK\r\n", 10.0], "timed out after 1 s", "timed out after 1 s"),
    ],
)
def test_a_relay_that_answers_nonsense_is_unconfirmed(scripted_relay, script, list_problem, detail):
    relay = scripted_relay(script)
    status, report = run_json(relay.base, "--timeout", "1")
    assert status == 2
    assert report["model_list"].startswith(list_problem)
    assert [(m["id"], m["listed"], m["verdict"]) for m in report["models"]] == [
        (m, None, "unconfirmed") for m in CATALOGUE
    ]
    assert all(m["detail"].startswith(detail) for m in report["models"]), report["models"]


def test_model_list_differences_are_reported(relay):
    relay.models = [
        "hy3-free",
        "laguna-s-2.1-free",
        "nemotron-3.5-lightning-free",
        "new-model-free",
        "big-pickle",
        "x-preview-f-free",
        "some-paid-model",
    ]
    relay.statuses.update({"big-pickle": 400, "x-preview-f-free": 401})
    result = run_probe("--base", relay.base, "--timeout", "5")
    out = result.stdout
    assert "new free model not in the catalogue: new-model-free" in out
    assert (
        "left out on purpose: big-pickle" in out and "left out on purpose: x-preview-f-free" in out
    )
    assert "some-paid-model" not in out
    assert "catalogued but not listed by the relay: nemotron-3-ultra-free" in out
    # The stand-in no longer serves the unlisted model: that is no confirmation.
    rows = table_rows(out)
    assert rows["nemotron-3-ultra-free"] == [
        "yes",
        "404",
        "unconfirmed: model nemotron-3-ultra-free not found",
    ]
    assert rows["x-preview-f-free"][:2] == ["no", "401"]
    assert rows["x-preview-f-free"][2].startswith("now paid: ")
    assert rows["x-preview-f-free"][2].endswith("[left out on purpose: paid (401)]")
    assert list(rows) == [
        "hy3-free",
        "laguna-s-2.1-free",
        "nemotron-3-ultra-free",
        "nemotron-3.5-lightning-free",
        "new-model-free",
        "big-pickle",
        "x-preview-f-free",
    ]
    assert result.returncode == 2


def read_pty(fd: int) -> bytes:
    out = b""
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:  # the other end closed
            return out
        if not data:
            return out
        out += data


@pytest.mark.parametrize("json_output", [False, True])
def test_progress_bar_on_a_terminal_only(relay, json_output):
    relay.delay = 0.3
    args = ["--base", relay.base, "--timeout", "5", "--jobs", "2"] + (
        ["--json"] if json_output else []
    )
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(
            [sys.executable, str(PROBE), *args],
            stdout=subprocess.PIPE,
            stderr=slave,
            cwd=PROBE.parent,
            env=probe_env(),
        )
        os.close(slave)
        bar = read_pty(master)
        stdout = proc.stdout.read().decode() if proc.stdout else ""
        assert proc.wait(timeout=30) == 0
    finally:
        os.close(master)
        if proc.stdout:
            proc.stdout.close()
    text = bar.decode()
    assert "probing [" in text and "4/4 models" in text
    assert (
        text.endswith("\r") and text.rsplit("\r", 2)[1].strip() == ""
    )  # the bar is wiped at the end
    assert "\r" not in stdout and "probing [" not in stdout
    if json_output:
        assert json.loads(stdout)["exit_status"] == 0


def test_no_progress_bar_when_asked(relay):
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen(
            [sys.executable, str(PROBE), "--base", relay.base, "--no-progress", "--json"],
            stdout=subprocess.DEVNULL,
            stderr=slave,
            cwd=PROBE.parent,
            env=probe_env(),
        )
        os.close(slave)
        assert read_pty(master) == b""
        assert proc.wait(timeout=30) == 0
    finally:
        os.close(master)


def test_unreachable_relay_is_one_line_and_exit_3():
    port = closed_port()
    base = f"http://127.0.0.1:{port}/zen/v1"
    result = run_probe("--base", base, "--timeout", "2")
    assert result.returncode == 3
    assert result.stderr == f"probe_relay: cannot reach the relay at {base} (connection refused)\n"
    assert "Probing" not in result.stdout  # nothing was probed

    result = run_probe("--base", base, "--timeout", "2", "--json")
    assert result.returncode == 3
    assert json.loads(result.stdout) == {
        "relay": base,
        "model_list": "unreachable: connection refused",
        "models": [],
        "rows": [],
        "exit_status": 3,
    }


@pytest.mark.parametrize(
    ("base", "problem"),
    [
        ("relay.example/zen/v1", "it does not begin with http:// or https://"),
        ("ftp://relay.example/zen/v1", "it does not begin with http:// or https://"),
        ("http://", "it names no host"),
        ("http:///zen/v1", "it names no host"),
        ("http://[::1/zen/v1", "Invalid IPv6 URL"),
        ("http://127.0.0.1:port/zen/v1", "Port could not be cast to integer value as 'port'"),
        ("http://127.0.0.1:99999/zen/v1", "Port out of range 0-65535"),
        ("http://relay example/zen/v1", "it holds a space or a control character"),
        ("http://127.0.0.1:1/zen/v1\n", "it holds a space or a control character"),
    ],
)
def test_malformed_base_is_one_line_and_exit_4(base, problem):
    result = run_probe("--base", base)
    assert result.returncode == 4
    assert (
        result.stderr
        == f"probe_relay: error: --base {base!r} is no relay URL: {problem} (see --help)\n"
    )
    assert result.stdout == ""


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--timeout", "0"], "--timeout must be positive"),
        (["--timeout", "-1"], "--timeout must be positive"),
        (["--timeout", "nan"], "--timeout must be positive"),
        (["--timeout", "soon"], "argument --timeout: invalid float value: 'soon'"),
        (["--jobs", "0"], "--jobs must lie between 1 and 16"),
        (["--jobs", "17"], "--jobs must lie between 1 and 16"),
        (["--jobs", "2.5"], "argument --jobs/-j: invalid int value: '2.5'"),
        (["--bogus"], "unrecognized arguments: --bogus"),
    ],
)
def test_other_usage_errors_exit_4(args, message):
    result = run_probe(*args)
    assert result.returncode == 4
    assert result.stderr == f"probe_relay: error: {message} (see --help)\n"


def test_help_lists_every_exit_status():
    result = run_probe("--help")
    assert result.returncode == 0
    listed = result.stdout.split("exit status:\n", 1)[1]
    codes = [
        line.split()[0]
        for line in listed.splitlines()
        if line.startswith("  ") and line.split()[0].isdigit()
    ]
    assert codes == ["0", "1", "2", "3", "4", "5"]
    text = " ".join(listed.split())
    assert "401 or 403" in text and "a free model that the catalogue lacks" in text


NOW = datetime(2026, 12, 13, 8, 0, 0, tzinfo=UTC)


@pytest.mark.parametrize(
    ("value", "seconds"),
    [
        ("7", 7.0),
        (" 0 ", 0.0),
        (format_datetime(NOW + timedelta(seconds=90), usegmt=True), 90.0),
        (format_datetime(NOW - timedelta(seconds=90), usegmt=True), 0.0),  # a date gone by: now
        ("Sun, 13 Dec 2026 08:01:30", None),  # no zone
        ("-3", None),
        ("1.5", None),
        ("soon", None),
        ("", None),
    ],
)
def test_retry_after_values(probe_tool, value, seconds):
    assert probe_tool.retry_after({"Retry-After": value}, now=NOW.timestamp()) == seconds


@pytest.mark.parametrize(
    ("model", "display"),
    [
        ("laguna-m-3-free", "Laguna M 3"),
        ("nemotron-3.5-lightning-free", "Nemotron 3.5 Lightning"),
        ("hy3-free", "Hy3"),
        ("big-pickle", "Big Pickle"),
        ("x--odd-free", "X Odd"),
    ],
)
def test_display_names_of_proposed_rows(probe_tool, model, display):
    assert probe_tool.display_name(model) == display


@pytest.mark.parametrize(
    ("entry", "max_ctx"),
    [
        ({"id": "m", "context_length": 131072}, 131072),
        ({"id": "m", "context_window": 65536}, 65536),
        ({"id": "m", "context_length": "131072"}, None),
        ({"id": "m", "context_length": True}, None),
        ({"id": "m", "context_length": 0}, None),
        ({"id": "m"}, None),
    ],
)
def test_context_window_from_the_model_list(probe_tool, entry, max_ctx):
    assert probe_tool.context_window(entry) == max_ctx
