"""Threads: several threads call all five functions while another thread
rebinds (or deletes) the module's globals and restores them.

Nothing may crash, and every result must be one that the algorithm gives for
some state of the globals at each of its reads: the pure-Python twin
(tests/twin.py) computes those results for every combination of the two
states of each global.  The arguments carry Python-level methods, so that the
interpreter can switch threads in the middle of a call, between two reads of
the module's globals.
"""

import itertools
import sys
import threading
import time

import pytest
from _compare import same
from _twin_loader import load_twin, restored

pytestmark = pytest.mark.extension_only("the extension under threads; the twin is the oracle")

twin = load_twin()

RUN_SECONDS = 1.0
WORKERS = 4
IDS = ("hy3-free", "Nemotron-Next", "unknown-model")
ENTRY_KEYS = [
    "name",
    "model",
    "provider",
    "api_type",
    "api_base",
    "api_key",
    "enabled",
    "modalities",
    "max_context",
    "max_tokens",
    "temperature",
    "top_p",
    "free",
]

# The second state of every global that the mutator rebinds.  Keys and
# shapes match the catalogue's, so that any mixture of the two states is a
# valid catalogue and no call can fail.
ALTERNATIVE = {
    "FREE_MODEL_OPTIMAL_PARAMS": {
        "hy3-free": {"temperature": 1.7, "top_p": 0.5, "max_tokens": 1},
        "laguna-s-2.1-free": {"temperature": 1.2, "top_p": 0.4, "max_tokens": 2},
        "nemotron-3-ultra-free": {"temperature": 1.6, "top_p": 0.3, "max_tokens": 3},
        "nemotron-3.5-lightning-free": {"temperature": 1.4, "top_p": 0.2, "max_tokens": 4},
    },
    "_FREE_MODEL_FAMILY_PARAMS": [
        ("nemotron", {"temperature": 1.0, "top_p": 0.1}),
        ("laguna", {"top_p": 0.6, "temperature": 1.1, "max_tokens": 5}),
        ("hy", {"temperature": 1.3}),
    ],
    "_FREE_PARAMS_FALLBACK": {"temperature": 0.0, "top_p": 1.0},
    "_FREE_MAX_TOKENS_FALLBACK": 7,
    "FREE_MODELS": [("X One", "hy3-free", 11), ("X Two", "nemotron-next", 22)],
    "FREE_MODEL_BASE": 899999,
    "FREE_PROVIDER_TYPE": "x-provider",
    "FREE_API_BASE": "http://relay.test/x/",
    "FREE_KEYLESS_PLACEHOLDER": "x-key",
    "FREE_ATTRIBUTION_HEADERS": {"X-Title": "X", "Authorization": "leak", "X-Extra": "1"},
}
PARAM_TABLES = (
    "FREE_MODEL_OPTIMAL_PARAMS",
    "_FREE_MODEL_FAMILY_PARAMS",
    "_FREE_PARAMS_FALLBACK",
    "_FREE_MAX_TOKENS_FALLBACK",
)


# Arguments with Python-level methods: thread switches can happen inside them.


class SlowText:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class SlowConfig(dict):
    def get(self, key, *default):
        return dict.get(self, key, *default)


class SlowIndex:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class SlowGlobalConfig:
    def get(self, key, default):
        return "prompt"


class SlowHeaders:
    def keys(self):
        return ["authorization", "Accept"]

    def __getitem__(self, key):
        return {"authorization": "token", "Accept": "json"}[key]


def is_same(a, b):
    try:
        same(a, b)
    except AssertionError:
        return False
    return True


def under_states(names, compute):
    """``compute()`` with the twin under every combination of the original and
    alternative values of ``names``."""
    results = []
    with restored(twin):
        original = {name: getattr(twin, name) for name in names}
        for choice in itertools.product((False, True), repeat=len(names)):
            for name, alternative in zip(names, choice):
                setattr(twin, name, ALTERNATIVE[name] if alternative else original[name])
            results.append(compute())
    return results


class Oracle:
    """What the algorithm can give, under any mixture of the two states."""

    def __init__(self):
        self.optimal = {}
        for model_id in set(IDS) | {
            row[1] for row in twin.FREE_MODELS + ALTERNATIVE["FREE_MODELS"]
        }:
            self.optimal[model_id] = under_states(
                PARAM_TABLES, lambda model_id=model_id: twin.get_optimal_params(model_id)
            )
        self.applied = {
            model_id: under_states(
                PARAM_TABLES,
                lambda model_id=model_id: twin.apply_optimal_params({"model": model_id, "keep": 1}),
            )
            for model_id in IDS
        }
        self.endpoints = under_states(
            ("FREE_API_BASE", "FREE_ATTRIBUTION_HEADERS"),
            lambda: twin.build_endpoint(None, SlowHeaders()),
        )
        self.row_lists = [list(twin.FREE_MODELS), ALTERNATIVE["FREE_MODELS"]]

    def check_optimal(self, model_id, result):
        assert any(is_same(result, r) for r in self.optimal[model_id]), result

    def check_applied(self, model_id, cfg, result):
        assert result is cfg
        assert any(is_same(dict(cfg), r) for r in self.applied[model_id]), cfg

    def check_endpoint(self, result):
        assert any(is_same(result, r) for r in self.endpoints), result

    def check_entry(self, entry, rows):
        assert list(entry) == ENTRY_KEYS, entry
        assert any(
            entry["name"] == d and entry["model"] == m and entry["max_context"] == c
            for d, m, c in rows
        ), entry
        for key in ("provider", "api_type", "api_base", "api_key"):
            constant = {
                "provider": "FREE_PROVIDER_TYPE",
                "api_type": "FREE_PROVIDER_TYPE",
                "api_base": "FREE_API_BASE",
                "api_key": "FREE_KEYLESS_PLACEHOLDER",
            }[key]
            assert entry[key] in (getattr(twin, constant), ALTERNATIVE[constant]), entry
        assert entry["enabled"] is True and entry["free"] is True
        assert entry["modalities"] == ["text"]
        opts = self.optimal[entry["model"]]
        fallbacks = (twin._FREE_PARAMS_FALLBACK, ALTERNATIVE["_FREE_PARAMS_FALLBACK"])
        token_fallbacks = (twin._FREE_MAX_TOKENS_FALLBACK, ALTERNATIVE["_FREE_MAX_TOKENS_FALLBACK"])
        assert any(
            entry["max_tokens"] == o.get("max_tokens", f) for o in opts for f in token_fallbacks
        )
        for key in ("temperature", "top_p"):
            assert any(entry[key] == o.get(key, f[key]) for o in opts for f in fallbacks), entry

    def check_choices(self, choices):
        rows = self.row_lists[0] if len(choices) == len(self.row_lists[0]) else self.row_lists[1]
        assert len(choices) == len(rows)
        for entry, row in zip(choices, rows):
            self.check_entry(entry, [row])

    def check_resolved(self, result):
        if result is None:
            return
        assert list(result)[-1] == "system_prompt" and result["system_prompt"] == "prompt"
        entry = {k: v for k, v in result.items() if k != "system_prompt"}
        self.check_entry(entry, self.row_lists[0] + self.row_lists[1])


def call_everything(fm, oracle):
    for model_id in IDS:
        oracle.check_optimal(model_id, fm.get_optimal_params(SlowText(model_id)))
        cfg = SlowConfig(model=model_id, keep=1)
        oracle.check_applied(model_id, cfg, fm.apply_optimal_params(cfg))
    oracle.check_choices(fm.get_free_model_choices())
    for value in (900000, 900001, 900003):
        oracle.check_resolved(fm.resolve_free_model(SlowIndex(value), SlowGlobalConfig()))
    oracle.check_endpoint(fm.build_endpoint(None, SlowHeaders()))


def run_threads(worker, mutator):
    stop = threading.Event()
    failures, counts = [], []

    def guarded(target, *args):
        try:
            counts.append(target(stop, *args))
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)
            stop.set()

    threads = [threading.Thread(target=guarded, args=(worker,)) for _ in range(WORKERS)]
    threads.append(threading.Thread(target=guarded, args=(mutator,)))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + RUN_SECONDS
        while time.monotonic() < deadline and not stop.is_set():
            time.sleep(0.01)
        stop.set()
        for thread in threads:
            thread.join(timeout=30)
        assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    finally:
        sys.setswitchinterval(interval)
    if failures:
        raise failures[0]
    return counts


def test_threads_call_while_globals_are_rebound(fm):
    oracle = Oracle()
    original = {name: vars(fm)[name] for name in ALTERNATIVE}

    def worker(stop):
        calls = 0
        while True:  # at least one round, however slow the interpreter
            call_everything(fm, oracle)
            calls += 1
            if stop.is_set():
                return calls

    def mutator(stop):
        flips = 0
        while not stop.is_set():
            for state in (ALTERNATIVE, original):
                for name, value in state.items():
                    setattr(fm, name, value)
                    flips += 1
        return flips

    counts = run_threads(worker, mutator)
    assert all(counts), counts  # every worker completed rounds
    # Restored, the module answers as before.
    for name, value in original.items():
        setattr(fm, name, value)
    assert fm.get_free_model_choices() == twin.get_free_model_choices()


DELETED = (
    "FREE_API_BASE",
    "_FREE_PARAMS_FALLBACK",
    "get_optimal_params",
    "log",
    "FREE_MODEL_BASE",
    "FREE_ATTRIBUTION_HEADERS",
)


def test_threads_call_while_globals_are_deleted(fm):
    # A call either sees every name it reads, and gives the usual result, or
    # fails with NameError for one of the deleted names.
    expected = {
        "optimal": {m: twin.get_optimal_params(m) for m in IDS},
        "applied": {m: twin.apply_optimal_params({"model": m}) for m in IDS},
        "choices": twin.get_free_model_choices(),
        "resolved": twin.resolve_free_model(900002, {"system_prompt": "p"}),
        "endpoint": twin.build_endpoint(None, {"Authorization": "t"}),
    }
    original = {name: vars(fm)[name] for name in DELETED}
    lookup = fm.get_optimal_params

    def worker(stop):
        results = {"ok": 0, "NameError": 0}
        calls = [
            ("optimal", lambda m: lookup(SlowText(m))),
            ("applied", lambda m: fm.apply_optimal_params(SlowConfig(model=m))),
            ("choices", lambda m: fm.get_free_model_choices()),
            (
                "resolved",
                lambda m: fm.resolve_free_model(SlowIndex(900002), {"system_prompt": "p"}),
            ),
            ("endpoint", lambda m: fm.build_endpoint(None, {"Authorization": "t"})),
        ]
        while not (stop.is_set() and results["ok"]):
            for kind, call in calls:
                for model_id in IDS:
                    try:
                        result = call(model_id)
                    except NameError as exc:
                        assert exc.name in DELETED
                        assert str(exc) == "name '%s' is not defined" % exc.name
                        results["NameError"] += 1
                        continue
                    want = expected[kind]
                    want = want[model_id] if kind in ("optimal", "applied") else want
                    same(dict(result) if kind == "applied" else result, want)
                    results["ok"] += 1
        return results

    def mutator(stop):
        flips = 0
        while not stop.is_set():
            for name in DELETED:
                vars(fm).pop(name, None)
                time.sleep(0)
                vars(fm)[name] = original[name]
                flips += 1
        return flips

    counts = run_threads(worker, mutator)
    outcomes = [c for c in counts if isinstance(c, dict)]
    assert len(outcomes) == WORKERS and all(c["ok"] for c in outcomes), counts


def test_threads_share_no_result_objects(fm):
    # Results built concurrently are new objects: no list or dict is shared
    # between two results, or with the catalogue.
    seen, lock = [], threading.Lock()

    def worker():
        mine = []
        for _ in range(200):
            mine.append(fm.get_free_model_choices())
            mine.append(fm.resolve_free_model(900001))
            mine.append(fm.get_optimal_params("hy3-free"))
        with lock:
            seen.extend(mine)

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    mutable = [
        fm.FREE_MODELS,
        fm.FREE_MODEL_OPTIMAL_PARAMS,
        *fm.FREE_MODEL_OPTIMAL_PARAMS.values(),
        fm._FREE_MODEL_FAMILY_PARAMS,
        fm._FREE_PARAMS_FALLBACK,
        fm.FREE_ATTRIBUTION_HEADERS,
    ]
    for result in seen:
        if isinstance(result, list):
            mutable.append(result)
            for entry in result:
                mutable.extend((entry, entry["modalities"]))
        else:
            mutable.append(result)
            if "modalities" in result:
                mutable.append(result["modalities"])
    assert len({id(o) for o in mutable}) == len(mutable)
