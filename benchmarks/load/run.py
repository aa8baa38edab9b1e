"""Load and fault benchmark of the reference host, served as in production.

    python3 benchmarks/load/run.py                          # 6 minutes, 64 users, faults on
    python3 benchmarks/load/run.py --ci                     # about 30 seconds, 24 users, faults on

Three processes, all on 127.0.0.1: the relay stand-in (tests/host/relay_standin.py,
failing a set share of completions in the ways listed in its FAULT_KINDS and
recording every request it receives), the reference host under gunicorn with
threaded workers (every worker imports the host and routes.free_models), and
locust in headless mode as the chat users (benchmarks/load/locustfile.py).
While the users run, every worker's RSS is sampled each second.

Afterwards it checks, and exits 1 unless every check holds:

- every answer is what it should be: the right reply, or, when the relay
  failed, the host's error answer (HTTP 4xx/5xx, JSON {"error": message}, a
  short message naming the model), or a stream that ends with one error
  event; an index that resolves to nothing gets a 4xx error answer naming the
  index and reaches no relay;
- nothing hangs past the host's timeout plus a margin;
- no worker dies or is restarted;
- nothing is lost or duplicated: every chat request for a free model reaches
  the relay exactly once, with the model, top_p, temperature and max_tokens
  that routes.free_models gives for it, the host's system prompt and the
  attribution headers; no relay request carries an Authorization header in
  any letter case;
- each worker's RSS grows by no more than --rss-bound MiB from the end of
  the warm-up to the end of the run.

It writes to --out (default build/load): results.json, results.md, load.svg
(latency, throughput and RSS over time), the raw records (outcomes.jsonl,
relay.jsonl, rss.jsonl, workers.jsonl), locust's CSV files and the servers'
logs; --publish copies the first three elsewhere (benchmarks/load/results/
holds the latest long run).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from collections import Counter, defaultdict
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
RELAY_SCRIPT = ROOT / "tests" / "host" / "relay_standin.py"
SYSTEM_PROMPT = "Be brief."
TOKEN = re.compile(r"load message (u\d+m\d+)\.")
# Faults that a stream can meet after its first words went out: the host can
# only end such a stream with an error event.
MID_STREAM_FAULTS = {"delay", "reset", "truncated", "malformed"}
HTTP_FAULT_STATUS = {"http500": 500, "http401": 401, "http403": 403}
LOG_ALARM = re.compile(r"\[(ERROR|CRITICAL)\]|ERROR in |WORKER TIMEOUT|SIGKILL")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument(
        "--ci",
        action="store_true",
        help="the short CI run: 30 s, 24 users, 2x4 workers, 10 s warm-up (explicit options win)",
    )
    p.add_argument("--duration", type=float, help="seconds of load (default 360; --ci 30)")
    p.add_argument("--users", type=int, help="concurrent users (default 64; --ci 24)")
    p.add_argument("--spawn-rate", type=float, help="users started per second (default 16)")
    p.add_argument("--workers", type=int, help="gunicorn workers (default 4; --ci 2)")
    p.add_argument("--threads", type=int, help="threads per worker (default 8; --ci 4)")
    p.add_argument(
        "--wait",
        type=float,
        nargs=2,
        default=[0.5, 1.5],
        metavar=("MIN", "MAX"),
        help="think time of a user between requests, seconds (default 0.5 1.5)",
    )
    p.add_argument(
        "--host-timeout",
        type=float,
        default=2.0,
        help="the host's timeout for each relay request, seconds (default 2)",
    )
    p.add_argument(
        "--margin",
        type=float,
        default=3.0,
        help="a request not finished within host timeout + margin counts as hung (default 3)",
    )
    p.add_argument(
        "--fault-rate",
        type=float,
        default=0.14,
        help="share of relay completions that fail, spread evenly over the fault kinds (default 0.14)",
    )
    p.add_argument(
        "--fault-delay",
        type=float,
        default=None,
        help="seconds a delay fault waits (default host timeout + 1.5)",
    )
    p.add_argument(
        "--warmup",
        type=float,
        help="seconds of warm-up before the RSS baseline (default 60; --ci 10)",
    )
    p.add_argument(
        "--rss-bound",
        type=float,
        default=None,
        help="allowed RSS growth of a worker after the warm-up, MiB (default 2)",
    )
    p.add_argument("--seed", type=int, default=13)
    p.add_argument(
        "--host-dir",
        type=Path,
        default=ROOT / "examples" / "host",
        help="the reference host's folder (default examples/host)",
    )
    p.add_argument("--out", type=Path, default=ROOT / "build" / "load")
    p.add_argument(
        "--publish",
        type=Path,
        default=None,
        help="also copy results.md, results.json and load.svg into this folder",
    )
    p.add_argument(
        "--replot",
        type=Path,
        nargs="?",
        const=HERE / "results",
        default=None,
        metavar="DIR",
        help="only redraw DIR/load.svg from DIR/results.json (default benchmarks/load/results)",
    )
    a = p.parse_args(argv)
    short = a.ci
    a.duration = a.duration if a.duration is not None else (30.0 if short else 360.0)
    a.users = a.users if a.users is not None else (24 if short else 64)
    a.spawn_rate = a.spawn_rate if a.spawn_rate is not None else 16.0
    a.workers = a.workers if a.workers is not None else (2 if short else 4)
    a.threads = a.threads if a.threads is not None else (4 if short else 8)
    a.warmup = a.warmup if a.warmup is not None else (10.0 if short else 60.0)
    a.rss_bound = a.rss_bound if a.rss_bound is not None else 2.0
    a.fault_delay = a.fault_delay if a.fault_delay is not None else a.host_timeout + 1.5
    a.fault_kinds = list(EXPECTED_CAUSES)
    if a.fault_delay <= a.host_timeout:
        p.error("--fault-delay must lie past --host-timeout")
    if a.warmup >= a.duration:
        p.error("--warmup must be shorter than --duration")
    return a


# -- processes -----------------------------------------------------------------


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def read_line(proc: subprocess.Popen[str], timeout: float) -> str:
    """The first line the process prints, within the timeout."""
    import selectors

    assert proc.stdout is not None
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        if not sel.select(timeout):
            raise RuntimeError(f"no output within {timeout} s from {proc.args!r}")
        return proc.stdout.readline()
    finally:
        sel.close()


def stop(proc: subprocess.Popen[Any] | None, grace: float = 15.0) -> None:
    """SIGTERM, then SIGKILL after the grace period (this process's own child only)."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def wait_ready(url: str, deadline: float) -> None:
    import requests

    last: Exception | None = None
    while time.monotonic() < deadline:
        try:
            if requests.get(url, timeout=2).status_code == 200:
                return
        except requests.RequestException as exc:
            last = exc
        time.sleep(0.2)
    raise RuntimeError(f"the host did not answer {url} in time: {last!r}")


def workers_of(master: int) -> dict[int, Any]:
    import psutil

    try:
        return {c.pid: c for c in psutil.Process(master).children()}
    except psutil.NoSuchProcess:
        return {}


def sample_rss(master: int, t0: float) -> list[dict[str, Any]]:
    import psutil

    out = []
    for pid, proc in workers_of(master).items():
        try:
            cpu = proc.cpu_times()
            out.append(
                {
                    "t": time.time() - t0,
                    "pid": pid,
                    "rss": proc.memory_info().rss,
                    "cpu": cpu.user + cpu.system,
                }
            )
        except psutil.NoSuchProcess:
            pass
    return out


# -- analysis --------------------------------------------------------------------


def read_jsonl(path: Path) -> list[dict[str, Any]]:
    if not path.exists():
        return []
    out = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip():
            try:
                out.append(json.loads(line))
            except ValueError:
                out.append({"unparsable": line[:200]})
    return out


def percentile(values: list[float], q: float) -> float:
    """The q-th percentile (0..100), nearest rank."""
    if not values:
        return math.nan
    ordered = sorted(values)
    rank = max(1, math.ceil(q / 100.0 * len(ordered)))
    return ordered[rank - 1]


# The host's documented error answer (examples/host/routes/chat.py): a JSON
# object {"error": sentence, "model": id, "cause": ..., "status": ...,
# "relay_status": ..., "relay_message": ...}, with these causes for the
# relay's faults.  A reset before the answer's head reads as "unreachable";
# a stream cut before its first event holds no completion ("bad_answer").
EXPECTED_CAUSES = {
    "delay": {"timeout"},
    "http500": {"relay_status"},
    "http401": {"relay_status"},
    "http403": {"relay_status"},
    "reset": {"interrupted", "unreachable"},
    "truncated": {"interrupted", "bad_answer"},
    "malformed": {"bad_answer"},
}
EXPECTED_STATUS = {"timeout": 504}  # every other relay failure: 502


def error_answer_problems(
    answer: dict[str, Any], http_status: int | None, fault: str, model: str, display: str
) -> list[str]:
    """How an error answer (or a stream's error event) for a failed relay call
    falls short of the host's documented error answer."""
    problems = []
    message = str(answer.get("error", ""))
    if model not in message and display not in message:
        problems.append("does not name the model")
    if len(message) > 500:
        problems.append("is not short")
    if answer.get("model") != model:
        problems.append(f"model {answer.get('model')!r}")
    cause = answer.get("cause")
    if cause not in EXPECTED_CAUSES[fault]:
        problems.append(f"cause {cause!r} for a {fault} fault")
    status = EXPECTED_STATUS.get(str(cause), 502)
    if answer.get("status") != status or (http_status is not None and http_status != status):
        problems.append(f"status {http_status}/{answer.get('status')!r}, not {status}")
    if fault in HTTP_FAULT_STATUS and answer.get("relay_status") != HTTP_FAULT_STATUS[fault]:
        problems.append(f"relay_status {answer.get('relay_status')!r}")
    return problems


def relay_request_problems(
    rec: dict[str, Any], expected_model: str, stream: bool, fm: Any
) -> list[str]:
    """How one relay request differs from what the host must send for this model."""
    problems = []
    body = rec.get("body") or {}
    params = fm.get_optimal_params(expected_model)
    if rec.get("method") != "POST" or not str(rec.get("path", "")).endswith(
        "/zen/v1/chat/completions"
    ):
        problems.append(f"route {rec.get('method')} {rec.get('path')}")
    if body.get("model") != expected_model:
        problems.append(f"model {body.get('model')!r} != {expected_model!r}")
    for key in ("temperature", "top_p", "max_tokens"):
        if key in params and body.get(key) != params[key]:
            problems.append(f"{key} {body.get(key)!r} != {params[key]!r}")
    if body.get("stream") is not stream:
        problems.append(f"stream {body.get('stream')!r}")
    messages = body.get("messages") or []
    if not messages or messages[0] != {"role": "system", "content": SYSTEM_PROMPT}:
        problems.append("system prompt missing")
    headers = {k.lower(): v for k, v in (rec.get("headers") or {}).items()}
    for name, value in fm.FREE_ATTRIBUTION_HEADERS.items():
        if headers.get(name.lower()) != value:
            problems.append(f"header {name} {headers.get(name)!r}")
    return problems


def has_credentials(rec: dict[str, Any]) -> bool:
    names = [n.lower() for n in rec.get("raw_header_names") or []]
    names += [n.lower() for n in (rec.get("headers") or {})]
    return any(n == "authorization" for n in names)


def analyse(
    a: argparse.Namespace,
    outcomes: list[dict[str, Any]],
    relay: list[dict[str, Any]],
    rss: list[dict[str, Any]],
    worker_events: list[dict[str, Any]],
    gunicorn_log: str,
    load_start: float,
    load_end: float,
    fm: Any,
) -> dict[str, Any]:
    choices = fm.get_free_model_choices()
    by_model = {c["model"]: c for c in choices}
    limit = a.host_timeout + a.margin

    # The relay's records, by the token of the chat request they carry.
    relay_by_token: dict[str, list[dict[str, Any]]] = defaultdict(list)
    untokened = []
    for rec in relay:
        messages = (rec.get("body") or {}).get("messages") or []
        last = (
            messages[-1].get("content", "") if messages and isinstance(messages[-1], dict) else ""
        )
        m = TOKEN.search(str(last))
        if m:
            relay_by_token[m.group(1)].append(rec)
        else:
            untokened.append(rec)

    unexpected: Counter[str] = Counter()
    examples: dict[str, dict[str, Any]] = {}
    handled: Counter[str] = Counter()  # expected non-ok outcomes, by fault and answer
    faults_seen: Counter[str] = Counter()
    wrong_relay_requests = 0
    lost = duplicated = 0

    def bad(kind: str, outcome: dict[str, Any], **extra: Any) -> None:
        unexpected[kind] += 1
        examples.setdefault(kind, {**outcome, **extra})

    tokens_seen = set()
    for o in outcomes:
        kind = o["kind"]
        if o["name"].startswith("GET"):
            if kind != "ok":
                bad(kind, o)
            continue
        token = o["token"]
        tokens_seen.add(token)
        recs = relay_by_token.get(token, [])
        if o.get("model") is None:  # an index that resolves to nothing
            if recs:
                bad("unknown index reached the relay", o)
            answer = o.get("answer") or {}
            # An index of the right type that names no model: unknown_model,
            # naming it; one of the wrong type (null): bad_request, naming the field.
            names_it = (
                answer.get("cause") == "unknown_model" and str(o.get("index")) in o.get("error", "")
            ) or (answer.get("cause") == "bad_request" and "'model_index'" in o.get("error", ""))
            if kind == "error-answer" and o.get("status") == 400 and names_it:
                handled["unknown index: 4xx naming the index"] += 1
            else:
                bad(f"unknown index: {kind}", o)
            continue
        stream = "stream" in o["name"]
        if len(recs) != 1:
            if not recs:
                lost += 1
                bad("chat request never reached the relay", o)
            else:
                duplicated += 1
                bad("chat request reached the relay more than once", o, copies=len(recs))
            continue
        rec = recs[0]
        problems = relay_request_problems(rec, o["model"], stream, fm)
        if problems:
            wrong_relay_requests += 1
            bad("relay request not what the module gives", o, problems=problems)
        fault = rec.get("fault")
        faults_seen[fault or "none"] += 1
        if kind == "ok":
            if fault == "delay":
                bad("answered although the relay took longer than the host's timeout", o)
            elif fault in HTTP_FAULT_STATUS or (fault and not stream):
                bad(f"ok although the relay failed ({fault})", o)
            elif fault:
                handled[f"{fault}: complete answer (fault after the last word)"] += 1
            continue
        if fault is None:
            bad(f"{kind} although the relay answered correctly", o)
            continue
        if kind == "error-answer" or (
            kind == "stream-error" and stream and fault in MID_STREAM_FAULTS
        ):
            answer = o.get("answer") or {}
            problems = error_answer_problems(
                answer,
                o.get("status") if kind == "error-answer" else None,
                fault,
                o["model"],
                by_model[o["model"]]["name"],
            )
            if problems:
                bad(f"{kind}: " + "; ".join(problems), o)
            elif kind == "error-answer":
                handled[f"{fault}: error answer {o['status']} {answer.get('cause')}"] += 1
            else:
                handled[f"{fault}: stream ended with an error event ({answer.get('cause')})"] += 1
            continue
        bad(f"{kind} (relay fault {fault})", o)

    orphans = [t for t in relay_by_token if t not in tokens_seen]
    if orphans:
        unexpected["relay request with no answer recorded"] += len(orphans)
    if untokened:
        unexpected["relay request the users did not send"] += len(untokened)
    credentials = sum(has_credentials(r) for r in relay)

    # Workers: every exit or abort before the shutdown is a lost worker; so
    # is a worker pid that appears or disappears between the samples.
    deaths = [e for e in worker_events if e.get("event") in ("exit", "abort") and e["t"] < load_end]
    pids_by_sample: dict[float, set[int]] = defaultdict(set)
    for s in rss:
        pids_by_sample[s["t"]].add(s["pid"])
    pid_sets = [pids_by_sample[t] for t in sorted(pids_by_sample)]
    all_pids = set().union(*pid_sets) if pid_sets else set()
    replaced = len(all_pids) - a.workers if pid_sets else 0
    # Errors of gunicorn or of the application (Flask logs an unhandled
    # exception as "ERROR in app"), and any boot past the first one per worker.
    lines = gunicorn_log.splitlines()
    log_alarms = [line for line in lines if LOG_ALARM.search(line)]
    log_alarms += [line for line in lines if "Booting worker" in line][a.workers :]

    # RSS per worker: at start (before any load), at the end of the warm-up
    # (median of the 10 s after it), at the end (median of the last 10 s).
    rss_by_pid: dict[int, list[tuple[float, int]]] = defaultdict(list)
    cpu_by_pid: dict[int, list[float]] = defaultdict(list)
    for s in rss:
        rss_by_pid[s["pid"]].append((s["t"], s["rss"]))
        cpu_by_pid[s["pid"]].append(s.get("cpu", math.nan))
    duration = a.duration  # the users' time; after it they only wait to be stopped
    per_worker = []
    for pid, series in sorted(rss_by_pid.items()):

        def med(lo: float, hi: float, series: list[tuple[float, int]] = series) -> float:
            vals = [r for t, r in series if lo <= t <= hi]
            return statistics.median(vals) if vals else math.nan

        start = series[0][1]
        warm = med(a.warmup, a.warmup + 10)
        end = med(duration - 10, duration)
        per_worker.append(
            {
                "pid": pid,
                "start_mib": start / 2**20,
                "after_warmup_mib": warm / 2**20,
                "end_mib": end / 2**20,
                "max_mib": max(r for _, r in series) / 2**20,
                "growth_after_warmup_mib": (end - warm) / 2**20,
                "cpu_s": cpu_by_pid[pid][-1] - cpu_by_pid[pid][0],
            }
        )
    rss_growth = max((w["growth_after_warmup_mib"] for w in per_worker), default=math.nan)

    # Latency and throughput, per endpoint and over all.
    endpoints: dict[str, dict[str, Any]] = {}
    names = sorted({o["name"] for o in outcomes})
    for name in names + ["all"]:
        sel = [o for o in outcomes if name in ("all", o["name"])]
        lat = [o["elapsed"] * 1000 for o in sel]
        lat_ok = [o["elapsed"] * 1000 for o in sel if o["kind"] == "ok"]
        endpoints[name] = {
            "requests": len(sel),
            "rps": len(sel) / duration if duration > 0 else math.nan,
            "ok": sum(o["kind"] == "ok" for o in sel),
            "p50_ms": percentile(lat, 50),
            "p95_ms": percentile(lat, 95),
            "p99_ms": percentile(lat, 99),
            "max_ms": max(lat, default=math.nan),
            "ok_p99_ms": percentile(lat_ok, 99),
            "answers": dict(Counter(o["kind"] for o in sel).most_common()),
        }
    hangs = sum(o["kind"] == "hang" for o in outcomes)

    # What the run must have exercised: a page load, a correct reply from
    # every free model by both endpoints, an unknown index on both, and every
    # kind of relay fault (when faults are on).
    covered = {(o["name"], o.get("model")) for o in outcomes if o["kind"] == "ok"}
    needed = {("GET /api/llm/config", None)} | {
        (n, c["model"]) for n in ("POST /api/chat/send", "POST /api/chat/stream") for c in choices
    }
    missing = [f"{n} {m or ''}".strip() for n, m in sorted(needed - covered, key=str)]
    missing += [
        n
        for n in ("POST /api/chat/send [unknown index]", "POST /api/chat/stream [unknown index]")
        if n not in endpoints
    ]
    # Each kind of fault, once the run made it likely: with 10 expected, the
    # chance that one of seven kinds is never drawn is below 1 in 3000.
    expected_per_fault = a.fault_rate / len(a.fault_kinds) * sum(faults_seen.values())
    if expected_per_fault >= 10:
        missing += [f"relay fault {k}" for k in a.fault_kinds if k not in faults_seen]

    checks = {
        "unexpected answers": sum(unexpected.values()),
        "paths not exercised": len(missing),
        "hung requests": hangs,
        "worker deaths or restarts": len(deaths) + max(replaced, 0) + (len(all_pids) < a.workers),
        "errors in the server log": len(log_alarms),
        "credentials seen by the relay": credentials,
        "lost or duplicated chat requests": lost + duplicated + len(orphans),
        "relay requests not matching the module": wrong_relay_requests,
        f"RSS growth above {a.rss_bound} MiB": int(not rss_growth <= a.rss_bound),
    }
    return {
        "passed": all(v == 0 for v in checks.values()),
        "checks": checks,
        "unexpected": dict(unexpected.most_common()),
        "unexpected_examples": examples,
        "not_exercised": missing,
        "handled_faults": dict(sorted(handled.items())),
        "relay": {"requests": len(relay), "faults": dict(faults_seen.most_common())},
        "endpoints": endpoints,
        "workers": {
            "rss": per_worker,
            "max_growth_after_warmup_mib": rss_growth,
            "exit_events_during_run": deaths,
            "pids_seen": sorted(all_pids),
            "log_alarms": log_alarms[:20],
        },
        "hang_limit_s": limit,
        "host_cpu_ms_per_request": 1000
        * sum(w["cpu_s"] for w in per_worker)
        / max(1, len(outcomes)),
    }


# -- report ----------------------------------------------------------------------------


def chart_series(
    outcomes: list[dict[str, Any]], rss: list[dict[str, Any]], load_start: float, duration: float
) -> dict[str, Any]:
    """What load.svg draws, as plain numbers (kept in results.json, so that --replot
    can redraw the chart without the raw records)."""
    bin_s = max(1.0, round(duration / 60))
    nbins = int(
        duration // bin_s
    )  # whole bins within the load; the tail of stopping users is left out
    ok_bins: dict[int, list[float]] = defaultdict(list)
    worst: dict[int, float] = defaultdict(float)
    answers: Counter[int] = Counter()
    not_ok: Counter[int] = Counter()
    for o in outcomes:
        b = int((o["t"] + o["elapsed"] - load_start) // bin_s)
        if not 0 <= b < nbins:
            continue
        answers[b] += 1
        worst[b] = max(worst[b], o["elapsed"] * 1000)
        if o["kind"] == "ok":
            ok_bins[b].append(o["elapsed"] * 1000)
        else:
            not_ok[b] += 1
    xs = [b for b in range(nbins) if answers[b]]
    by_pid: dict[int, list[tuple[float, float]]] = defaultdict(list)
    for s in rss:
        by_pid[s["pid"]].append((s["t"], s["rss"] / 2**20))
    return {
        "bin_s": bin_s,
        "t_s": [(b + 0.5) * bin_s for b in xs],
        **{f"p{q}_ok_ms": [percentile(ok_bins[b], q) for b in xs] for q in (50, 95, 99)},
        "slowest_ms": [worst[b] for b in xs],
        "answers_per_s": [answers[b] / bin_s for b in xs],
        "error_answers_per_s": [not_ok[b] / bin_s for b in xs],
        "rss_mib": [
            {"t_s": [t for t, _ in series], "mib": [round(r, 4) for _, r in series]}
            for _, series in sorted(by_pid.items())
        ],
    }


def chart_title(settings: dict[str, Any], started: str) -> str:
    return (
        f"reference host under gunicorn {settings['workers']}x{settings['threads']}, {settings['users']} users, "
        f"relay faults {settings['fault_rate']:.0%}, {started}"
    )


def draw_load_chart(
    path: Path, chart: dict[str, Any], settings: dict[str, Any], title: str
) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    matplotlib.rcParams["svg.hashsalt"] = "routes.free_models load"  # stable ids in the SVG
    timeout_ms = settings["host_timeout"] * 1000
    limit_ms = (settings["host_timeout"] + settings["margin"]) * 1000
    mid = chart["t_s"]
    fig, (ax1, ax2, ax3) = plt.subplots(
        3, 1, figsize=(9, 9.5), sharex=True, gridspec_kw={"height_ratios": [1.25, 1, 1]}
    )
    fig.suptitle(title, fontsize=10)
    # The limits first, underneath: the timeout a wide pale band, the hang limit
    # dashed, each named at its right end; the slowest answers, which end at the
    # timeout when the relay stalls, are red markers on top of the band.
    ax1.axhline(timeout_ms, color="#b0b0b0", lw=7, alpha=0.45, zorder=1, label="host timeout")
    ax1.axhline(
        limit_ms, color="black", lw=0.9, ls="--", zorder=1, label="hang limit (timeout + margin)"
    )
    for y, text in (
        (timeout_ms, f"host timeout {settings['host_timeout']:g} s"),
        (limit_ms, f"hang limit {settings['host_timeout'] + settings['margin']:g} s"),
    ):
        ax1.annotate(
            text,
            (1, y),
            xycoords=("axes fraction", "data"),
            xytext=(4, 0),
            textcoords="offset points",
            va="center",
            fontsize=7,
            annotation_clip=False,
        )
    for q, style, colour in (
        (50, "-", "tab:blue"),
        (95, "--", "tab:orange"),
        (99, ":", "tab:green"),
    ):
        ax1.plot(
            mid,
            chart[f"p{q}_ok_ms"],
            style,
            color=colour,
            zorder=2,
            label=f"p{q} of correct replies",
        )
    ax1.plot(
        mid,
        chart["slowest_ms"],
        "-",
        color="tab:red",
        lw=0.8,
        marker="v",
        ms=3.5,
        zorder=3,
        label="slowest answer of any kind (per bin)",
    )
    ax1.set_yscale("log")
    ax1.set_ylim(top=limit_ms * 20)  # room for the legend above the lines
    ax1.set_ylabel(f"latency per {chart['bin_s']:g} s, ms")
    ax1.legend(fontsize=7, loc="upper left", ncol=3)
    ax2.plot(mid, chart["answers_per_s"], color="tab:blue", label="answers/s")
    ax2.plot(
        mid,
        chart["error_answers_per_s"],
        color="tab:purple",
        ls="--",
        label="of which error answers (relay faults, unknown indices)",
    )
    ax2.set_ylabel("requests/s")
    ax2.set_ylim(bottom=0)
    ax2.legend(fontsize=7, loc="lower right")
    for i, worker in enumerate(chart["rss_mib"]):
        ax3.plot(worker["t_s"], worker["mib"], lw=1, label=f"worker {i + 1}")
    ax3.axvline(settings["warmup"], color="grey", lw=0.8, ls="--", label="end of warm-up")
    ax3.set_ylabel("worker RSS, MiB")
    ax3.set_xlabel("seconds since the users started")
    ax3.legend(fontsize=8, loc="lower right", ncol=3)
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def replot(folder: Path) -> int:
    """Redraw folder/load.svg from folder/results.json alone."""
    result = json.loads((folder / "results.json").read_text(encoding="utf-8"))
    if "chart" not in result:
        print(
            f"{folder / 'results.json'} holds no chart series (written before they were kept)",
            file=sys.stderr,
        )
        return 2
    draw_load_chart(
        folder / "load.svg",
        result["chart"],
        result["settings"],
        chart_title(result["settings"], result["started"]),
    )
    print(f"written: {folder / 'load.svg'}")
    return 0


def fmt(x: float) -> str:
    return "n/a" if math.isnan(x) else f"{x:.0f}" if abs(x) >= 100 else f"{x:.1f}"


def write_markdown(path: Path, result: dict[str, Any]) -> None:
    s = result["settings"]
    r = result
    lines = [
        f"Load run of {r['started']}: {s['duration']:.0f} s, {s['users']} users, gunicorn {s['workers']} workers "
        f"x {s['threads']} threads, host timeout {s['host_timeout']} s, relay faults on "
        f"{s['fault_rate'] * 100:.0f} % of completions ({', '.join(s['fault_kinds'])}; delay {s['fault_delay']} s); "
        f"{r['machine']}.",
        "",
        f"Verdict: **{'pass' if r['passed'] else 'FAIL'}**",
        "",
        "| check | count |",
        "|---|---:|",
    ]
    lines += [f"| {k} | {v} |" for k, v in r["checks"].items()]
    lines += [
        "",
        "| endpoint | requests | req/s | ok | p50 ms | p95 ms | p99 ms | max ms | p99 of ok ms |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, e in r["endpoints"].items():
        lines.append(
            f"| {name} | {e['requests']} | {e['rps']:.1f} | {e['ok']} | {fmt(e['p50_ms'])} | "
            f"{fmt(e['p95_ms'])} | {fmt(e['p99_ms'])} | {fmt(e['max_ms'])} | {fmt(e['ok_p99_ms'])} |"
        )
    lines += [
        "",
        "Relay faults and how the host answered them (expected outcomes):",
        "",
        "| fault: answer | count |",
        "|---|---:|",
    ]
    lines += [f"| {k} | {v} |" for k, v in r["handled_faults"].items()]
    if r["unexpected"]:
        lines += ["", "Unexpected answers:", "", "| kind | count |", "|---|---:|"]
        lines += [f"| {k} | {v} |" for k, v in r["unexpected"].items()]
    lines += [
        "",
        "| worker | RSS at start MiB | after warm-up MiB | at end MiB | growth after warm-up MiB | CPU s |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for i, w in enumerate(r["workers"]["rss"]):
        lines.append(
            f"| {i + 1} | {w['start_mib']:.1f} | {w['after_warmup_mib']:.1f} | {w['end_mib']:.1f} | "
            f"{w['growth_after_warmup_mib']:+.2f} | {w['cpu_s']:.1f} |"
        )
    lines += [
        "",
        f"Host CPU per request (all workers' CPU time over all answers): "
        f"{r['host_cpu_ms_per_request']:.2f} ms.",
    ]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


# -- the run -----------------------------------------------------------------------------


def run(a: argparse.Namespace) -> int:
    from routes import free_models as fm

    if not str(getattr(fm, "__file__", "")).endswith(".so"):
        print(
            f"routes.free_models is not the built module ({getattr(fm, '__file__', None)}): "
            "install it (pip install .) and run from a folder without routes/",
            file=sys.stderr,
        )
        return 2
    out = a.out.resolve()
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    limit = a.host_timeout + a.margin
    relay_port, host_port = free_port(), free_port()
    host_url = f"http://127.0.0.1:{host_port}"
    overall = time.monotonic() + a.duration + limit + 180  # the run ends by then whatever happens
    sys.path.insert(0, str(RELAY_SCRIPT.parent))
    from relay_standin import FAULT_KINDS

    if set(FAULT_KINDS) != set(EXPECTED_CAUSES):
        raise RuntimeError(
            f"the checks know the faults {sorted(EXPECTED_CAUSES)}, the stand-in {FAULT_KINDS}"
        )

    env = {**os.environ, "PYTHONUNBUFFERED": "1"}
    env.pop("PYTHONPATH", None)
    relay_proc = host_proc = locust_proc = None
    logs: list[Any] = []

    def log(name: str) -> Any:
        logs.append(open(out / name, "w", encoding="utf-8"))  # noqa: SIM115  (closed below)
        return logs[-1]

    rss: list[dict[str, Any]] = []
    load_start = load_end = time.time()
    t_start = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_before = os.getloadavg()
    try:
        relay_cmd = [
            sys.executable,
            str(RELAY_SCRIPT),
            str(relay_port),
            "--quiet",
            "--fault-rate",
            str(a.fault_rate),
            "--fault-delay",
            str(a.fault_delay),
            "--seed",
            str(a.seed),
            "--record",
            str(out / "relay.jsonl"),
            "--lifetime",
            str(overall - time.monotonic()),
        ]
        relay_proc = subprocess.Popen(
            relay_cmd, cwd=out, env=env, text=True, stdout=subprocess.PIPE, stderr=log("relay.log")
        )
        relay_base = read_line(relay_proc, 30).split()[-1]
        if not relay_base.startswith("http://127.0.0.1:"):
            raise RuntimeError(f"unexpected relay address {relay_base!r}")
        print(
            f"relay stand-in at {relay_base}, faults on {a.fault_rate:.0%} of completions",
            flush=True,
        )

        host_env = {
            **env,
            "LOAD_HOST_DIR": str(a.host_dir.resolve()),
            "LOAD_RELAY_BASE": relay_base,
            "LOAD_HOST_TIMEOUT": str(a.host_timeout),
            "LOAD_SYSTEM_PROMPT": SYSTEM_PROMPT,
            "LOAD_BIND": f"127.0.0.1:{host_port}",
            "LOAD_WORKERS": str(a.workers),
            "LOAD_THREADS": str(a.threads),
            "LOAD_EVENTS": str(out / "workers.jsonl"),
        }
        # Started in the output folder, so that no routes/ source folder hides the built module.
        host_proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "gunicorn",
                "-c",
                str(HERE / "gunicorn_conf.py"),
                "--pythonpath",
                str(HERE),
                "--error-logfile",
                str(out / "gunicorn.log"),
                "host_wsgi:app",
            ],
            cwd=out,
            env=host_env,
            stdout=subprocess.DEVNULL,
            stderr=log("host-stderr.log"),
        )
        wait_ready(host_url + "/api/llm/config", time.monotonic() + 60)
        boot_deadline = time.monotonic() + 30
        while len(workers_of(host_proc.pid)) < a.workers and time.monotonic() < boot_deadline:
            time.sleep(0.2)
        print(
            f"host at {host_url}: gunicorn {a.workers} workers x {a.threads} threads, "
            f"timeout {a.host_timeout} s",
            flush=True,
        )

        plan = {
            "choices": fm.get_free_model_choices(),
            "base": fm.FREE_MODEL_BASE,
            "invalid": [
                fm.FREE_MODEL_BASE - 1,
                fm.FREE_MODEL_BASE + len(fm.FREE_MODELS),
                -1,
                10**20,
                "nine",
                None,
            ],
            "limit": limit,
            "wait": a.wait,
            "seed": a.seed,
            "system_prompt": SYSTEM_PROMPT,
        }
        locust_env = {
            **env,
            "LOAD_PLAN": json.dumps(plan),
            "LOAD_OUTCOMES": str(out / "outcomes.jsonl"),
        }
        load_start = time.time()
        # The users start no request after stop_at; locust runs on for the
        # longest a request may take, so it only ever stops idle users.
        plan["stop_at"] = load_start + a.duration
        locust_env["LOAD_PLAN"] = json.dumps(plan)
        rss += sample_rss(host_proc.pid, load_start)  # before any chat request
        locust_proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "locust",
                "-f",
                str(HERE / "locustfile.py"),
                "--headless",
                "-u",
                str(a.users),
                "-r",
                str(a.spawn_rate),
                "-t",
                f"{a.duration + limit + 3:.0f}s",
                "--host",
                host_url,
                "--csv",
                str(out / "locust"),
                "--stop-timeout",
                f"{limit + 2:.0f}",
                "--only-summary",
                "--loglevel",
                "WARNING",
                "--exit-code-on-error",
                "0",
            ],
            cwd=out,
            env=locust_env,
            stdout=log("locust.log"),
            stderr=subprocess.STDOUT,
        )
        print(f"locust: {a.users} users for {a.duration:.0f} s ...", flush=True)
        locust_deadline = time.monotonic() + a.duration + 2 * limit + 60
        next_sample = time.monotonic() + 1
        while locust_proc.poll() is None and time.monotonic() < locust_deadline:
            time.sleep(max(0.0, next_sample - time.monotonic()))
            next_sample += 1
            rss += sample_rss(host_proc.pid, load_start)
        load_end = time.time()
        rss += sample_rss(host_proc.pid, load_start)
        if locust_proc.poll() is None:
            print("locust overran its time: stopped", file=sys.stderr)
            stop(locust_proc)
            overran = True
        else:
            overran = locust_proc.returncode != 0
    finally:
        for proc in (locust_proc, host_proc, relay_proc):
            stop(proc)
        for f in logs:
            f.close()
    if time.monotonic() > overall:
        print("the run overran its time bound", file=sys.stderr)
        overran = True
    load_after = os.getloadavg()

    outcomes = read_jsonl(out / "outcomes.jsonl")
    relay = read_jsonl(out / "relay.jsonl")
    (out / "rss.jsonl").write_text("".join(json.dumps(s) + "\n" for s in rss), encoding="utf-8")
    gunicorn_log = (out / "gunicorn.log").read_text(encoding="utf-8", errors="replace")
    result = analyse(
        a,
        outcomes,
        relay,
        rss,
        read_jsonl(out / "workers.jsonl"),
        gunicorn_log,
        load_start,
        load_end,
        fm,
    )
    if overran:
        result["checks"]["load generator or run overran"] = 1
        result["passed"] = False
    result.update(
        {
            "started": t_start,
            "machine": f"{os.cpu_count()} CPUs shared with other work (load average {load_before[0]:.1f} before, "
            f"{load_after[0]:.1f} after)",
            "settings": {
                "duration": a.duration,
                "users": a.users,
                "spawn_rate": a.spawn_rate,
                "workers": a.workers,
                "threads": a.threads,
                "wait": a.wait,
                "host_timeout": a.host_timeout,
                "margin": a.margin,
                "fault_rate": a.fault_rate,
                "fault_kinds": a.fault_kinds,
                "fault_delay": a.fault_delay,
                "warmup": a.warmup,
                "rss_bound_mib": a.rss_bound,
                "seed": a.seed,
                "host_dir": str(a.host_dir),
            },
        }
    )
    result["chart"] = chart_series(outcomes, rss, load_start, a.duration)
    (out / "results.json").write_text(
        json.dumps(result, indent=1, default=str) + "\n", encoding="utf-8"
    )
    write_markdown(out / "results.md", result)
    draw_load_chart(
        out / "load.svg",
        result["chart"],
        result["settings"],
        chart_title(result["settings"], t_start),
    )
    if a.publish:
        a.publish.mkdir(parents=True, exist_ok=True)
        for name in ("results.md", "results.json", "load.svg"):
            shutil.copyfile(out / name, a.publish / name)
    print((out / "results.md").read_text(encoding="utf-8"))
    for kind, example in result["unexpected_examples"].items():
        print(f"example of {kind}: {json.dumps(example)[:600]}")
    print(f"results in {out}")
    return 0 if result["passed"] else 1


def main(argv: list[str] | None = None) -> int:
    a = parse_args(argv)
    return replot(a.replot) if a.replot is not None else run(a)


if __name__ == "__main__":
    sys.exit(main())
