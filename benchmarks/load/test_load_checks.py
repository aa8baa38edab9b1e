"""The load run's after-the-run checks catch what they are there to catch.

A small consistent run (a page load, a reply, a fault answered as documented,
an unknown index, flat RSS) passes; each change below breaks one check.
"""

from __future__ import annotations

import copy
import importlib.util
import sys
from pathlib import Path
from typing import Any

import pytest

# benchmarks/load/run.py, under a name of its own (benchmarks/run.py is another "run").
_spec = importlib.util.spec_from_file_location(
    "load_run", Path(__file__).resolve().parent / "run.py"
)
assert _spec is not None and _spec.loader is not None
run = importlib.util.module_from_spec(_spec)
sys.modules["load_run"] = run
_spec.loader.exec_module(run)

fm = pytest.importorskip("routes.free_models")
if not str(getattr(fm, "__file__", "")).endswith(".so"):
    pytest.skip("routes.free_models is not the installed module", allow_module_level=True)

MODEL = fm.FREE_MODELS[1][1]
DISPLAY = fm.FREE_MODELS[1][0]


def settings(*extra: str) -> Any:
    return run.parse_args(
        ["--duration", "60", "--warmup", "20", "--workers", "1", "--fault-rate", "0", *extra]
    )


def relay_record(
    token: str,
    *,
    fault: str | None = None,
    stream: bool = False,
    model: str = MODEL,
    **changes: Any,
) -> dict[str, Any]:
    params = fm.get_optimal_params(model)
    body = {
        "model": model,
        "messages": [
            {"role": "system", "content": run.SYSTEM_PROMPT},
            {"role": "user", "content": f"Hello, this is load message {token}."},
        ],
        "temperature": params["temperature"],
        "max_tokens": params["max_tokens"],
        "stream": stream,
        "top_p": params["top_p"],
    }
    headers = {
        "Content-Type": "application/json",
        **{k.title(): v for k, v in fm.FREE_ATTRIBUTION_HEADERS.items()},
    }
    rec = {
        "method": "POST",
        "path": "/zen/v1/chat/completions",
        "raw_header_names": [h.upper() for h in headers],
        "headers": headers,
        "body": body,
        "fault": fault,
    }
    for key, value in changes.items():
        if key in body:
            body[key] = value
        else:
            rec[key] = value
    return rec


def baseline() -> dict[str, Any]:
    error = {
        "error": f"Could not get a reply from {MODEL}: the model service answered HTTP 500.",
        "model": MODEL,
        "cause": "relay_status",
        "status": 502,
        "relay_status": 500,
        "relay_message": None,
    }
    outcomes = [
        {
            "t": 1000.0,
            "name": "GET /api/llm/config",
            "elapsed": 0.01,
            "status": 200,
            "kind": "ok",
            "token": None,
        },
        {
            "t": 1001.0,
            "name": "POST /api/chat/send",
            "elapsed": 0.02,
            "status": 200,
            "kind": "ok",
            "token": "u0m0",
            "index": 900001,
            "model": MODEL,
        },
        {
            "t": 1002.0,
            "name": "POST /api/chat/stream",
            "elapsed": 0.02,
            "status": 502,
            "kind": "error-answer",
            "token": "u0m1",
            "index": 900001,
            "model": MODEL,
            "error": error["error"],
            "answer": error,
        },
        {
            "t": 1003.0,
            "name": "POST /api/chat/send [unknown index]",
            "elapsed": 0.01,
            "status": 400,
            "kind": "error-answer",
            "token": "u0m2",
            "index": 900004,
            "model": None,
            "error": "The request was refused: unknown model index 900004.",
            "answer": {
                "error": "The request was refused: unknown model index 900004.",
                "cause": "unknown_model",
            },
        },
    ]
    relay = [relay_record("u0m0"), relay_record("u0m1", fault="http500", stream=True)]
    # A correct reply from every free model by both endpoints, and the other unknown index.
    for i, (name, model) in enumerate(
        (n, row[1])
        for n in ("POST /api/chat/send", "POST /api/chat/stream")
        for row in fm.FREE_MODELS
    ):
        token = f"u1m{i}"
        outcomes.append(
            {
                "t": 1004.0 + i,
                "name": name,
                "elapsed": 0.02,
                "status": 200,
                "kind": "ok",
                "token": token,
                "index": 900000,
                "model": model,
            }
        )
        relay.append(relay_record(token, model=model, stream="stream" in name))
    unknown = copy.deepcopy(outcomes[3])
    unknown.update(name="POST /api/chat/stream [unknown index]", token="u2m0")
    outcomes.append(unknown)
    rss = [{"t": float(t), "pid": 7, "rss": 40 * 2**20 + (t < 5) * 2**20} for t in range(0, 61)]
    return {"outcomes": outcomes, "relay": relay, "rss": rss, "events": [], "log": ""}


def analyse(run_data: dict[str, Any], *extra: str) -> dict[str, Any]:
    return run.analyse(
        settings(*extra),
        run_data["outcomes"],
        run_data["relay"],
        run_data["rss"],
        run_data["events"],
        run_data["log"],
        1000.0,
        1060.0,
        fm,
    )


def test_a_consistent_run_passes():
    result = analyse(baseline())
    assert result["passed"], result
    assert result["handled_faults"] == {
        "http500: error answer 502 relay_status": 1,
        "unknown index: 4xx naming the index": 2,
    }


def _set(path: str, value: Any) -> Any:
    def change(d: dict[str, Any]) -> None:
        *keys, last = path.split(".")
        target: Any = d
        for k in keys:
            target = target[int(k)] if k.isdigit() else target[k]
        target[last if not last.isdigit() else int(last)] = value

    return change


@pytest.mark.parametrize(
    ("change", "check"),
    [
        # credentials, in any letter case, in the raw names or the header dict
        (
            lambda d: d["relay"][0]["raw_header_names"].append("AUTHORIZATION"),
            "credentials seen by the relay",
        ),
        (
            lambda d: d["relay"][1]["headers"].update(authorization="Bearer x"),
            "credentials seen by the relay",
        ),
        # a request lost, sent twice, or sent with other parameters than the module's
        (lambda d: d["relay"].pop(0), "lost or duplicated chat requests"),
        (
            lambda d: d["relay"].append(copy.deepcopy(d["relay"][0])),
            "lost or duplicated chat requests",
        ),
        (_set("relay.0.body.top_p", 0.5), "relay requests not matching the module"),
        (
            _set("relay.0.body.model", fm.FREE_MODELS[0][1]),
            "relay requests not matching the module",
        ),
        (_set("relay.0.body.max_tokens", 4096), "relay requests not matching the module"),
        (
            lambda d: d["relay"][0]["headers"].pop("X-Title"),
            "relay requests not matching the module",
        ),
        # an unknown index that reached the relay
        (lambda d: d["relay"].append(relay_record("u0m2")), "unexpected answers"),
        # answers that are not what they should be
        (_set("outcomes.1.kind", "incomplete-stream"), "unexpected answers"),
        (
            _set("relay.0.fault", "delay"),
            "unexpected answers",
        ),  # a reply although the relay was too slow
        (_set("relay.1.fault", None), "unexpected answers"),  # an error although the relay answered
        (_set("outcomes.2.answer.error", "model service answered 500"), "unexpected answers"),
        (_set("outcomes.2.answer.cause", "timeout"), "unexpected answers"),
        (_set("outcomes.2.status", 500), "unexpected answers"),
        (_set("outcomes.3.answer.cause", "bad_request"), "unexpected answers"),
        (_set("outcomes.0.kind", "wrong-config"), "unexpected answers"),
        (_set("outcomes.1.kind", "hang"), "hung requests"),
        # workers lost, replaced, or failing
        (
            lambda d: d["events"].append({"t": 1030.0, "event": "exit", "pid": 7}),
            "worker deaths or restarts",
        ),
        (
            lambda d: d["rss"].append({"t": 61.0, "pid": 8, "rss": 40 * 2**20}),
            "worker deaths or restarts",
        ),
        (
            _set(
                "log", "[2026-12-13 01:55:25,527] ERROR in app: Exception on /api/chat/send [POST]"
            ),
            "errors in the server log",
        ),
        (_set("log", "[CRITICAL] WORKER TIMEOUT (pid:7)"), "errors in the server log"),
        # memory that grows after the warm-up
        (
            lambda d: [s.update(rss=s["rss"] + int(s["t"]) * 2**17) for s in d["rss"]],
            "RSS growth above 2.0 MiB",
        ),
    ],
)
def test_each_fault_of_the_run_fails_its_check(change, check):
    run_data = baseline()
    change(run_data)
    result = analyse(run_data)
    assert not result["passed"]
    assert result["checks"][check] > 0, result["checks"]


@pytest.mark.parametrize(
    ("position", "missing"),
    [(0, "GET /api/llm/config"), (-1, "POST /api/chat/stream [unknown index]")],
)
def test_a_run_that_skips_a_path_fails(position, missing):
    run_data = baseline()
    run_data["outcomes"].pop(position)
    result = analyse(run_data)
    assert result["not_exercised"] == [missing] and not result["passed"]


def test_a_run_that_misses_a_model_or_a_fault_kind_fails():
    run_data = baseline()
    dropped = [
        o
        for o in run_data["outcomes"]
        if o.get("model") == fm.FREE_MODELS[3][1] and "stream" in o["name"]
    ]
    run_data["outcomes"].remove(dropped[0])
    result = analyse(run_data)
    assert result["not_exercised"] == [f"POST /api/chat/stream {fm.FREE_MODELS[3][1]}"]
    assert not result["passed"]
    # Each kind of fault must have come up once 10 of each were to be expected.
    run_data = baseline()
    assert analyse(run_data, "--fault-rate", "0.14")["passed"]  # too few requests to expect any
    for i in range(500):
        outcome = copy.deepcopy(run_data["outcomes"][2])
        outcome["token"] = f"u3m{i}"
        run_data["outcomes"].append(outcome)
        run_data["relay"].append(relay_record(f"u3m{i}", fault="http500", stream=True))
    result = analyse(run_data, "--fault-rate", "0.14")
    assert result["not_exercised"] == [
        f"relay fault {k}" for k in run.EXPECTED_CAUSES if k != "http500"
    ]


def test_the_end_of_the_run_is_not_a_worker_death():
    run_data = baseline()
    run_data["events"].append({"t": 1061.0, "event": "exit", "pid": 7})
    assert analyse(run_data)["passed"]
