"""The relay stand-in's fault modes, seen from a client as the host sees them.

Run with ``python3 -m pytest benchmarks/load`` (needs werkzeug and requests).
"""

from __future__ import annotations

import json
import sys
from collections import Counter
from pathlib import Path
from typing import Any

import pytest

requests = pytest.importorskip("requests")
pytest.importorskip("werkzeug")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "host"))

from relay_standin import FAULT_KINDS, RelayStandIn, spread_faults  # noqa: E402

MODEL = "hy3-free"
BODY = {"model": MODEL, "messages": [{"role": "user", "content": "hello there"}]}
FULL_TEXT = f"Stand-in reply from {MODEL}: hello there"


def post(relay: RelayStandIn, stream: bool, timeout: float = 5.0) -> Any:
    return requests.post(
        relay.base + "/chat/completions",
        json={**BODY, "stream": stream},
        stream=stream,
        timeout=timeout,
    )


def read_events(response: Any) -> tuple[list[Any], bool]:
    """The parsed data of every event (the raw text when it is no JSON), and whether [DONE] came."""
    events: list[Any] = []
    done = False
    for line in response.iter_lines(decode_unicode=True):
        if line.startswith("data: "):
            data = line[6:]
            if data == "[DONE]":
                done = True
                continue
            try:
                events.append(json.loads(data))
            except ValueError:
                events.append(data)
    return events, done


def text_of(events: list[Any]) -> str:
    return "".join(
        e["choices"][0]["delta"].get("content", "") for e in events if isinstance(e, dict)
    )


@pytest.fixture
def relay_with(tmp_path: Path) -> Any:
    started: list[RelayStandIn] = []

    def start(**kwargs: Any) -> RelayStandIn:
        kwargs.setdefault("record_path", str(tmp_path / "relay.jsonl"))
        started.append(RelayStandIn(**kwargs).start())
        return started[-1]

    yield start
    for r in started:
        r.stop()


@pytest.mark.parametrize(
    "fault,status,kind",
    [
        ("http500", 500, "api_error"),
        ("http401", 401, "authentication_error"),
        ("http403", 403, "permission_error"),
    ],
)
@pytest.mark.parametrize("stream", [False, True])
def test_http_faults_answer_a_json_error_that_does_not_name_the_model(
    relay_with, fault, status, kind, stream
):
    relay = relay_with(faults={fault: 1.0})
    response = post(relay, stream)
    assert response.status_code == status
    error = response.json()["error"]
    assert error["type"] == kind and error["message"] and MODEL not in error["message"]
    assert relay.completions()[0].fault == fault


def test_a_delay_fault_holds_a_completion_past_a_shorter_timeout(relay_with):
    relay = relay_with(faults={"delay": 1.0}, fault_delay=1.0)
    with pytest.raises(requests.Timeout):
        post(relay, stream=False, timeout=0.3)
    assert relay.completions()[0].fault == "delay"


def test_a_delay_fault_stalls_a_stream_before_or_between_its_events(relay_with):
    relay = relay_with(faults={"delay": 1.0}, fault_delay=0.6, seed=3)
    before = between = 0
    for _ in range(12):
        events: list[Any] = []
        with pytest.raises((requests.Timeout, requests.ConnectionError)):
            with post(relay, stream=True, timeout=0.3) as response:
                for line in response.iter_lines(decode_unicode=True):
                    events.append(line)
        before += not events
        between += bool(events)
    assert before and between
    # Unhurried, the stalled stream is whole.
    with post(relay, stream=True, timeout=5) as response:
        events, done = read_events(response)
    assert done and text_of(events) == FULL_TEXT


def test_a_reset_breaks_a_completion_mid_body(relay_with):
    relay = relay_with(faults={"reset": 1.0})
    with pytest.raises(requests.RequestException):
        post(relay, stream=False)


def test_a_truncated_completion_stops_short_of_its_length(relay_with):
    relay = relay_with(faults={"truncated": 1.0})
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        post(relay, stream=False)


def test_a_malformed_completion_is_200_without_json(relay_with):
    relay = relay_with(faults={"malformed": 1.0})
    response = post(relay, stream=False)
    assert response.status_code == 200
    with pytest.raises(ValueError):
        response.json()


def test_stream_faults_strike_at_every_point_of_the_stream(relay_with):
    """Over many requests, each stream fault strikes before the first word, between
    words and after the last one; a reset always breaks the connection, a
    truncated stream ends cleanly without [DONE], a malformed one has exactly
    one event that is no JSON and is otherwise complete."""
    relay = relay_with(faults={"reset": 1 / 3, "truncated": 1 / 3, "malformed": 1 / 3}, seed=1)
    words = len(FULL_TEXT.split(" "))
    seen: dict[str, set[int]] = {k: set() for k in ("reset", "truncated", "malformed")}
    for _ in range(90):
        try:
            with post(relay, stream=True) as response:
                events, done = read_events(response)
            broken = False
        except requests.RequestException:
            broken, events, done = True, [], False
        fault = relay.completions()[-1].fault
        assert fault in seen
        if fault == "reset":
            assert broken
            continue
        assert not broken
        if fault == "truncated":
            assert not done and FULL_TEXT.startswith(text_of(events))
            seen[fault].add(len(text_of(events).split()))
        else:
            bad = [e for e in events if not isinstance(e, dict)]
            assert done and len(bad) == 1 and text_of(events) == FULL_TEXT
            seen[fault].add(events.index(bad[0]))
    assert min(seen["truncated"]) == 0 and max(seen["truncated"]) == words
    assert min(seen["malformed"]) == 0 and max(seen["malformed"]) >= words


def test_faults_follow_their_probabilities_and_leave_other_requests_alone(relay_with):
    faults = spread_faults(0.35, {"http500": 0.3})
    assert faults["http500"] == 0.3 and all(
        faults[k] == pytest.approx(0.35 / 6) for k in FAULT_KINDS if k != "http500"
    )
    relay = relay_with(faults={"http500": 0.5, "http403": 0.25}, seed=7)
    for _ in range(400):
        post(relay, stream=False)
    counts = Counter(r.fault for r in relay.completions())
    assert 160 <= counts["http500"] <= 240 and 70 <= counts["http403"] <= 130
    assert counts[None] == 400 - counts["http500"] - counts["http403"]
    # Requests that are not completions never get a fault.
    assert requests.get(relay.base + "/models", timeout=5).status_code == 200
    assert (
        requests.post(
            relay.base + "/chat/completions", json={"model": MODEL}, timeout=5
        ).status_code
        == 400
    )
    assert relay.requests[-1].fault is None and relay.requests[-2].fault is None


def test_every_request_is_recorded_with_its_fault_and_raw_header_names(relay_with, tmp_path):
    relay = relay_with(faults={"http500": 1.0})
    requests.post(
        relay.base + "/chat/completions",
        json=BODY,
        headers={"authorization": "Bearer x"},
        timeout=5,
    )
    post(relay, stream=False)
    requests.post(relay.base + "/chat/completions", data=b"not json", timeout=5)
    lines = [json.loads(line) for line in (tmp_path / "relay.jsonl").read_text().splitlines()]
    assert [line["fault"] for line in lines] == [
        None,
        "http500",
        None,
    ]  # a credential is refused first
    assert "AUTHORIZATION" in lines[0]["raw_header_names"] and lines[1]["body"]["model"] == MODEL
    assert lines[2]["body"] is None and lines[2]["raw_body"] == "not json"
    assert [r.fault for r in relay.requests] == [None, "http500", None]


@pytest.mark.parametrize("faults", [{"nope": 0.1}, {"delay": 1.5}, {"delay": 0.6, "reset": 0.6}])
def test_impossible_fault_settings_are_refused(faults):
    with pytest.raises(ValueError):
        RelayStandIn(faults=faults)


def test_the_command_line_serves_on_loopback_with_faults_and_stops_by_itself(tmp_path):
    import subprocess

    script = Path(__file__).resolve().parents[2] / "tests" / "host" / "relay_standin.py"
    record = tmp_path / "relay.jsonl"
    proc = subprocess.Popen(
        [
            sys.executable,
            str(script),
            "--fault",
            "http403=1",
            "--record",
            str(record),
            "--lifetime",
            "3",
            "--quiet",
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout is not None
        base = proc.stdout.readline().split()[-1]
        assert base.startswith("http://127.0.0.1:") and base.endswith("/zen/v1")
        assert requests.post(base + "/chat/completions", json=BODY, timeout=5).status_code == 403
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)
    assert [json.loads(line)["fault"] for line in record.read_text().splitlines()] == ["http403"]
