"""tools/probe_relay.py run as maintainers run it, against the relay stand-in."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("werkzeug")

from host_helpers import closed_port  # noqa: E402

PROBE = Path(__file__).resolve().parents[2] / "tools" / "probe_relay.py"
CATALOGUE = ["hy3-free", "laguna-s-2.1-free", "nemotron-3-ultra-free", "nemotron-3.5-lightning-free"]


def run_probe(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    # Run from outside the project root, and without it on the path, so that the
    # source folder routes/free_models/ cannot pass for the module; a build that
    # PYTHONPATH points at (the sanitizer and debug builds) stays importable.
    root = PROBE.parents[1]
    env = dict(os.environ)
    kept = [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
            if p and Path(p).resolve() != root]
    env["PYTHONPATH"] = os.pathsep.join(kept)
    return subprocess.run([sys.executable, str(PROBE), *args], capture_output=True, text=True,
                          timeout=timeout, cwd=PROBE.parent, env=env)


def summary_rows(stdout: str) -> dict[str, list[str]]:
    table = stdout.split("------  ", 1)[1].splitlines()[1:]
    return {line.split()[0]: line.split(None, 2)[1:] for line in table if line.split()[:1] and line.split()[0] in CATALOGUE}


def test_all_free_exits_zero_and_sends_keyless_tool_requests(relay):
    result = run_probe("--base", relay.base, "--timeout", "5")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    for n, model in enumerate(CATALOGUE, 1):
        assert f"[{n}/4] {model} ... 200 free and anonymous" in out
    assert {m: row[0] for m, row in summary_rows(out).items()} == dict.fromkeys(CATALOGUE, "200")
    assert "Every catalogued model is free and anonymous." in out

    listing, *completions = relay.requests
    assert (listing.method, listing.path) == ("GET", "/zen/v1/models")
    assert [r.body["model"] for r in completions] == CATALOGUE
    for r in relay.requests:
        assert "authorization" not in {n.lower() for n in r.raw_header_names}
        assert r.headers.get("HTTP-Referer") and r.headers.get("X-Title")
    for r in completions:
        assert r.path == "/zen/v1/chat/completions"
        assert r.body["tools"][0]["type"] == "function" and r.body["stream"] is False


@pytest.mark.parametrize(("statuses", "code", "verdicts"), [
    ({"laguna-s-2.1-free": 401}, 1, {"laguna-s-2.1-free": "now paid"}),
    ({"hy3-free": 403, "nemotron-3.5-lightning-free": 500}, 1,
     {"hy3-free": "region-restricted", "nemotron-3.5-lightning-free": "other (HTTP 500)"}),
    ({"nemotron-3-ultra-free": 429}, 2, {"nemotron-3-ultra-free": "other (HTTP 429)"}),
])
def test_answers_are_classified_and_set_the_exit_status(relay, statuses, code, verdicts):
    relay.statuses.update(statuses)
    result = run_probe("--base", relay.base, "--timeout", "5")
    assert result.returncode == code, result.stdout
    rows = summary_rows(result.stdout)
    assert set(rows) == set(CATALOGUE)
    for model in CATALOGUE:
        status, verdict = rows[model]
        if model in statuses:
            assert status == str(statuses[model]) and verdict.startswith(verdicts[model])
        else:
            assert (status, verdict) == ("200", "free and anonymous")


def test_model_list_differences_are_reported(relay):
    relay.models = ["hy3-free", "laguna-s-2.1-free", "nemotron-3.5-lightning-free",
                    "new-model-free", "big-pickle", "x-preview-f-free", "some-paid-model"]
    result = run_probe("--base", relay.base, "--timeout", "5")
    out = result.stdout
    assert "new free model not in the catalogue: new-model-free" in out
    assert "left out on purpose: big-pickle" in out and "left out on purpose: x-preview-f-free" in out
    assert "some-paid-model" not in out
    assert "catalogued but not listed by the relay: nemotron-3-ultra-free" in out
    # The stand-in no longer serves the unlisted model: that is no confirmation.
    assert summary_rows(out)["nemotron-3-ultra-free"][0] == "404"
    assert result.returncode == 2


def test_timeout_applies_to_each_request(relay):
    relay.delay = 2.0
    result = run_probe("--base", relay.base, "--timeout", "0.5")
    assert result.returncode == 2
    assert result.stdout.count("other (timed out after 0.5 s)") == 2 * len(CATALOGUE)  # progress + table


def test_unreachable_relay_is_one_line_and_exit_3():
    port = closed_port()
    result = run_probe("--base", f"http://127.0.0.1:{port}/zen/v1", "--timeout", "2")
    assert result.returncode == 3
    assert result.stderr == f"probe_relay: cannot reach the relay at http://127.0.0.1:{port}/zen/v1 " \
                            "(connection refused)\n"
    assert "[1/4]" not in result.stdout  # nothing was probed


@pytest.mark.parametrize(("base", "problem"), [
    ("relay.example/zen/v1", "it does not begin with http:// or https://"),
    ("ftp://relay.example/zen/v1", "it does not begin with http:// or https://"),
    ("http://", "it names no host"),
    ("http:///zen/v1", "it names no host"),
    ("http://[::1/zen/v1", "Invalid IPv6 URL"),
    ("http://127.0.0.1:port/zen/v1", "Port could not be cast to integer value as 'port'"),
    ("http://127.0.0.1:99999/zen/v1", "Port out of range 0-65535"),
    ("http://relay example/zen/v1", "it holds a space or a control character"),
    ("http://127.0.0.1:1/zen/v1\n", "it holds a space or a control character"),
])
def test_malformed_base_is_one_line_and_exit_4(base, problem):
    result = run_probe("--base", base)
    assert result.returncode == 4
    assert result.stderr == f"probe_relay: error: --base {base!r} is no relay URL: {problem} (see --help)\n"
    assert result.stdout == ""


@pytest.mark.parametrize(("args", "message"), [
    (["--timeout", "0"], "--timeout must be positive"),
    (["--timeout", "-1"], "--timeout must be positive"),
    (["--timeout", "nan"], "--timeout must be positive"),
    (["--timeout", "soon"], "argument --timeout: invalid float value: 'soon'"),
    (["--bogus"], "unrecognized arguments: --bogus"),
])
def test_other_usage_errors_exit_4(args, message):
    result = run_probe(*args)
    assert result.returncode == 4
    assert result.stderr == f"probe_relay: error: {message} (see --help)\n"


def test_help_lists_every_exit_status():
    result = run_probe("--help")
    assert result.returncode == 0
    listed = result.stdout.split("exit status:\n", 1)[1]
    codes = [line.split()[0] for line in listed.splitlines() if line.startswith("  ") and line.split()[0].isdigit()]
    assert codes == ["0", "1", "2", "3", "4"]
    assert "401 or 403" in " ".join(listed.split())
