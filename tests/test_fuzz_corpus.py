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


def at_depth(frames, function, *args):
    """`function(*args)` called `frames` Python frames deeper."""
    if frames == 0:
        return function(*args)
    return at_depth(frames - 1, function, *args)


@pytest.mark.parametrize("frames", range(4))
def test_endless_recursion_through_a_hostile_fallback(harness, frames):
    """A fallback whose `keys` calls the module again recurses until the
    limit, wherever the limit falls (the starting depth moves it across the
    frames of one round): RecursionError on both sides, never what the
    innermost `keys` would do had its call returned."""
    for side in harness.SIDES:

        class Fallback(tuple):
            def keys(self, module=side.module):
                module.apply_optimal_params({899999: None})
                raise AttributeError("keys")

        side.namespace["_FREE_PARAMS_FALLBACK"] = Fallback()
        try:
            with pytest.raises(RecursionError):
                at_depth(frames, side.module.get_optimal_params, None)
        finally:
            side.restore()
