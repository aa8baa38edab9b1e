"""A stream that the browser closes before its end (the page's Stop button):
the host closes the relay's answer instead of reading it to its end.

The stand-in spaces its events (``stream_pause``) and records whether the
host took the stream whole or closed the connection before its end.
"""

from __future__ import annotations

import logging
import time

import pytest

pytest.importorskip("flask")
requests = pytest.importorskip("requests")

WORDS = 40  # the stand-in's reply: "Stand-in reply from <model>:" and these words
PAUSE = 0.1  # seconds between the stand-in's events: the whole stream takes over 4 s


def stream_end(record, limit):
    """The record's stream_end once set, polled for up to ``limit`` seconds."""
    deadline = time.monotonic() + limit
    while record.stream_end is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return record.stream_end


def closed_log(caplog):
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == "orvanta.host"
        and r.levelno == logging.INFO
        and "closed by the browser" in r.getMessage()
    ]


@pytest.mark.parametrize(
    "events_read", [1, 5, None], ids=["after-one-event", "after-five-events", "whole"]
)
def test_closing_the_stream_closes_the_relay_answer(host, relay, caplog, events_read):
    relay.stream_pause = PAUSE
    caplog.set_level(logging.INFO, logger="orvanta.host")
    text = " ".join(f"w{i}" for i in range(WORDS))
    with requests.post(
        host.url + "/api/chat/stream",
        stream=True,
        timeout=10,
        json={"model_index": 900000, "messages": [{"role": "user", "content": text}]},
    ) as answer:
        assert answer.status_code == 200
        lines = (line for line in answer.iter_lines() if line)
        events = list(lines) if events_read is None else [next(lines) for _ in range(events_read)]
        closed_at = time.monotonic()
    assert events[0] == b'data: {"delta": "Stand-in"}'
    (record,) = relay.completions()
    if events_read is None:
        assert events[-1] == b"data: [DONE]"
        assert stream_end(record, 5) == "whole" and closed_log(caplog) == []
        return
    # The rest of the stream would take (WORDS - events_read) pauses; the host
    # lets go of it within a few of them.
    assert stream_end(record, 5) == "closed"
    assert time.monotonic() - closed_at < 10 * PAUSE
    assert closed_log(caplog) == [
        "stream closed by the browser before its end: model=hy3-free; relay answer closed"
    ]
