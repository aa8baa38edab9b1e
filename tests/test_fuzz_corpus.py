"""The differential fuzzer's committed corpus, replayed: every input decodes to
a scenario of calls, rebound and deleted globals, in-place table changes and
hostile objects, run on the module and on the twin, which must agree step by
step.  (The fuzzing itself, which grows the corpus, is .ci/steps/60-fuzz.sh.)
"""

import importlib.util
import logging
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parent / "fuzz"
CORPUS = FUZZ / "corpus"


@pytest.fixture(scope="module")
def harness():
    spec = importlib.util.spec_from_file_location(
        "fuzz_differential", FUZZ / "fuzz_differential.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_corpus_replays_without_divergence(harness, fm):
    inputs = sorted(p for p in CORPUS.iterdir() if p.is_file())
    assert len(inputs) >= 20
    logger = logging.getLogger("orvanta.free_models")
    failures = []
    for path in inputs:
        try:
            harness.TestOneInput(path.read_bytes())
        except harness.Divergence as exc:
            failures.append("%s: %s" % (path.name, str(exc)[:2000]))
    assert failures == []
    assert logger.handlers == []


def test_a_divergence_is_caught(harness, fm):
    """The comparison is live: a twin that keeps credentials in any letter
    case but lower is told apart by the corpus."""
    twin_side = harness.SIDES[1]
    original = twin_side.saved["_is_authorization"]
    twin_side.saved["_is_authorization"] = lambda key: key == "authorization"
    try:
        caught = 0
        for path in sorted(CORPUS.iterdir()):
            try:
                harness.TestOneInput(path.read_bytes())
            except harness.Divergence:
                caught += 1
                break
    finally:
        twin_side.saved["_is_authorization"] = original
        twin_side.restore()
    assert caught > 0
