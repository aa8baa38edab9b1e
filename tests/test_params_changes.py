"""get_optimal_params after the parameter tables change in place between
calls, with ids of every shape: each change must show in the very next call,
exactly as the plain Python functions see it (the extension answers from an
index of the tables while they are unchanged)."""

import copy

import pytest
from _twin_loader import load_twin, restored

import routes.free_models as module

twin = load_twin()

IDS = [
    "hy3-free",
    "  HY3-FREE\n",
    "laguna-s-2.1-free",
    "Laguna-X",
    "nemotron",
    "nemo",
    "hy",
    "h",
    "",
    "gpt-4o",
    "ÉCLAIR",
    "hy3-frée",
    "tab\tid",
    "x" * 300,
    None,
    False,
    42,
]

CHANGES = {
    "row value": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS["hy3-free"].update(temperature=1.5),
    "row key added": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS["hy3-free"].update(seed=7),
    "id added": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS.update(
        {"gpt-4o": {"temperature": 0.1, "top_p": 0.2, "max_tokens": 3}}
    ),
    "empty id added": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS.update({"": {"top_p": 0.5}}),
    "id removed": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS.pop("laguna-s-2.1-free"),
    "id in capitals": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS.update({"GPT-4O": {"top_p": 0.4}}),
    "row not a dict": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS.update(
        {"hy3-free": [("temperature", 0.3), ("top_p", 0.3)]}
    ),
    "many ids": lambda m: m.FREE_MODEL_OPTIMAL_PARAMS.update(
        {"id-%d" % i: {"top_p": i / 100} for i in range(40)}
    ),
    "family appended": lambda m: m._FREE_MODEL_FAMILY_PARAMS.append(("gpt", {"top_p": 0.6})),
    "family first": lambda m: m._FREE_MODEL_FAMILY_PARAMS.insert(0, ("h", {"temperature": 2.0})),
    "family replaced": lambda m: m._FREE_MODEL_FAMILY_PARAMS.__setitem__(
        2, ("hy", {"temperature": 0.0, "max_tokens": 9})
    ),
    "family removed": lambda m: m._FREE_MODEL_FAMILY_PARAMS.pop(0),
    "family params changed": lambda m: m._FREE_MODEL_FAMILY_PARAMS[1][1].update(top_p=0.01),
    "family prefix empty": lambda m: m._FREE_MODEL_FAMILY_PARAMS.append(("", {"top_p": 0.3})),
    "family prefix in capitals": lambda m: m._FREE_MODEL_FAMILY_PARAMS.insert(
        0, ("HY", {"top_p": 0.3})
    ),
    "family prefix tuple": lambda m: m._FREE_MODEL_FAMILY_PARAMS.insert(
        0, (("gpt", "nemo"), {"top_p": 0.3})
    ),
    "family value odd": lambda m: m._FREE_MODEL_FAMILY_PARAMS[0][1].update(top_p=[0.9]),
    "fallback changed": lambda m: m._FREE_PARAMS_FALLBACK.update(temperature=0.25),
    "fallback key added": lambda m: m._FREE_PARAMS_FALLBACK.update(seed=1),
    "max tokens rebound": lambda m: setattr(m, "_FREE_MAX_TOKENS_FALLBACK", 99),
    "table rebound": lambda m: setattr(m, "FREE_MODEL_OPTIMAL_PARAMS", {"gpt-4o": {"top_p": 1}}),
    "families rebound": lambda m: setattr(m, "_FREE_MODEL_FAMILY_PARAMS", [("g", {"top_p": 1})]),
}


TABLES = ("FREE_MODEL_OPTIMAL_PARAMS", "_FREE_MODEL_FAMILY_PARAMS", "_FREE_PARAMS_FALLBACK")


def own_tables(mod):
    """Gives `mod` copies of its tables, so that changes in place stay in the test."""
    for name in TABLES:
        setattr(mod, name, copy.deepcopy(getattr(mod, name)))


def answers(mod):
    return [(repr(model_id), mod.get_optimal_params(model_id)) for model_id in IDS]


@pytest.mark.parametrize("change", list(CHANGES))
def test_change_shows_in_the_next_call(change):
    results = []
    for mod in (module, twin):
        with restored(mod):
            own_tables(mod)
            before = answers(mod)
            CHANGES[change](mod)
            after = answers(mod)
            again = answers(mod)
            results.append((before, after, again))
    assert results[0] == results[1]
    before, after, again = results[0]
    assert after == again


def test_changes_one_after_another():
    """Every change in turn on one catalogue, each followed by calls."""
    results = []
    for mod in (module, twin):
        with restored(mod):
            own_tables(mod)
            seen = []
            for change in CHANGES:
                if change in ("table rebound", "families rebound", "row not a dict"):
                    continue
                CHANGES[change](mod)
                seen.append(answers(mod))
            results.append(seen)
    assert results[0] == results[1]


def test_results_are_new_dicts_each_call(fm):
    first = fm.get_optimal_params("hy3-free")
    second = fm.get_optimal_params("hy3-free")
    assert first == second and first is not second
    first["temperature"] = 9.0
    assert fm.get_optimal_params("hy3-free")["temperature"] == 0.7
    family = fm.get_optimal_params("nemotron-9")
    family["top_p"] = 0.0
    assert fm.get_optimal_params("nemotron-9")["top_p"] == 0.95
    assert fm._FREE_MODEL_FAMILY_PARAMS[0][1]["top_p"] == 0.95
    generic = fm.get_optimal_params(None)
    generic["max_tokens"] = 1
    assert fm.get_optimal_params(None)["max_tokens"] == 16384
    assert "max_tokens" not in fm._FREE_PARAMS_FALLBACK


@pytest.mark.parametrize("model_id", ["hy3-free", "nemotron-9", "ÉCLAIR"])
def test_a_replaced_family_pair_is_let_go_by_the_next_call(model_id):
    """A family pair taken out of the list is freed at once by the plain
    Python functions; the extension, which keeps the pairs it answers from,
    lets it go at the next call, whichever way that call is answered."""
    freed = []

    class Finalized(float):
        def __del__(self):
            freed.append(True)

    for mod in (module, twin):
        with restored(mod):
            own_tables(mod)
            mod.get_optimal_params("nemotron-9")
            mod._FREE_MODEL_FAMILY_PARAMS[0][1]["top_p"] = Finalized(0.5)
            mod._FREE_MODEL_FAMILY_PARAMS[0] = ("nemotron", {"top_p": 0.1})
            mod.get_optimal_params(model_id)
            assert freed == [True], mod
            freed.clear()
