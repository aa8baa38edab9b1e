"""Guard of a shortcut: the index of the parameter tables.

The shortcut: `get_optimal_params` answers from an index of
FREE_MODEL_OPTIMAL_PARAMS, _FREE_MODEL_FAMILY_PARAMS and
_FREE_PARAMS_FALLBACK (ids matched by their characters, answers copied
ready-made) while the namespace, the tables and their rows are unchanged;
and, where the table is an exact dict of exact str keys, the id an exact str
and the namespace of exact str keys, `mid in FREE_MODEL_OPTIMAL_PARAMS` and
the subscription that follows are one lookup.  It would show if a change in
place of a table or of a row (the namespace untouched) were not seen by the
very next call, with ids of every shape; if an answer shared an object with
the index or the tables; if a pair taken out of the family list were kept
alive past the next call; or if the exact level did not read the table again
when the membership test ran code that rebound or deleted it.
"""

import copy

import pytest
from _compare import on_both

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
    def scenario(mod):
        own_tables(mod)
        before = answers(mod)
        CHANGES[change](mod)
        return lambda: (before, answers(mod), answers(mod))

    outcome, _ = on_both(scenario)
    before, after, again = outcome.result
    assert after == again


def test_changes_one_after_another():
    """Every change in turn on one catalogue, each followed by calls."""

    def scenario(mod):
        own_tables(mod)
        seen = []
        for change in CHANGES:
            if change in ("table rebound", "families rebound", "row not a dict"):
                continue
            CHANGES[change](mod)
            seen.append(answers(mod))
        return seen

    on_both(lambda mod: lambda: scenario(mod))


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
def test_a_replaced_family_pair_is_let_go_by_the_next_call(impl, model_id):
    """A family pair taken out of the list is freed at once by the plain
    Python functions; the extension, which keeps the pairs it answers from,
    lets it go at the next call, whichever way that call is answered."""
    freed = []

    class Finalized(float):
        def __del__(self):
            freed.append(True)

    own_tables(impl)
    impl.get_optimal_params("nemotron-9")
    impl._FREE_MODEL_FAMILY_PARAMS[0][1]["top_p"] = Finalized(0.5)
    impl._FREE_MODEL_FAMILY_PARAMS[0] = ("nemotron", {"top_p": 0.1})
    impl.get_optimal_params(model_id)
    assert freed == [True]


def test_row_added_in_place_is_found(impl):
    impl.FREE_MODEL_OPTIMAL_PARAMS = dict(impl.FREE_MODEL_OPTIMAL_PARAMS)
    impl.FREE_MODEL_OPTIMAL_PARAMS["hy9-free"] = {"temperature": 0.0, "top_p": 1.0, "max_tokens": 1}
    assert impl.get_optimal_params("HY9-FREE") == {
        "temperature": 0.0,
        "top_p": 1.0,
        "max_tokens": 1,
    }


def test_exact_level_reads_the_table_again_for_the_row(impl):
    other = {"hy3-free": {"temperature": 0.01}}

    class Table(dict):
        def __contains__(self, key):
            impl.FREE_MODEL_OPTIMAL_PARAMS = other
            return True

    impl.FREE_MODEL_OPTIMAL_PARAMS = Table()
    assert impl.get_optimal_params("hy3-free") == {"temperature": 0.01}

    class Vanishing(dict):
        def __contains__(self, key):
            del impl.FREE_MODEL_OPTIMAL_PARAMS
            return True

    impl.FREE_MODEL_OPTIMAL_PARAMS = Vanishing()
    with pytest.raises(NameError, match="'FREE_MODEL_OPTIMAL_PARAMS'"):
        impl.get_optimal_params("hy3-free")
