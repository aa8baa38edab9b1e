"""Guard of a shortcut: one module function entering another directly.

The shortcut: when a function of this module calls a module-level name (as
`apply_optimal_params` calls `get_optimal_params`, `resolve_free_model` calls
`get_free_model_choices`) and finds there one of the module's own functions
called with exactly its parameters, it runs that function's body at once,
past argument binding.  It would show if a name rebound to another of the
module's functions (which takes other parameters, or none) ran the function
the name was bound to before, or skipped the binding error the other
function's own call gives.
"""

import pytest
from _compare import on_both

# (rebound name, the function put there, call, compare messages).  A call with
# the wrong number of arguments reaches the other function's binding, whose
# messages are the module's own (worded as a builtin function's).
REBINDINGS = {
    "lookup-is-build_endpoint": (
        "get_optimal_params",
        "build_endpoint",
        ("apply_optimal_params", ({"model": "hy3-free"},)),
        False,
    ),
    "lookup-is-choices": (
        "get_optimal_params",
        "get_free_model_choices",
        ("apply_optimal_params", ({"model": "hy3-free"},)),
        False,
    ),
    "lookup-is-apply": (
        "get_optimal_params",
        "apply_optimal_params",
        ("apply_optimal_params", ({"model": "hy3-free"},)),
        True,
    ),
    "lookup-is-resolve": (
        "get_optimal_params",
        "resolve_free_model",
        ("get_free_model_choices", ()),
        True,
    ),
    "lookup-is-resolve-index": (
        "get_optimal_params",
        "resolve_free_model",
        ("apply_optimal_params", ({"model": 900001},)),
        True,
    ),
    "choices-is-lookup": (
        "get_free_model_choices",
        "get_optimal_params",
        ("resolve_free_model", (900000,)),
        False,
    ),
    "choices-is-build_endpoint": (
        "get_free_model_choices",
        "build_endpoint",
        ("resolve_free_model", (900001, {"system_prompt": "s"})),
        False,
    ),
}


@pytest.mark.parametrize("case", REBINDINGS)
def test_module_function_rebound_to_another(case):
    name, other, (function, args), compare_message = REBINDINGS[case]

    def scenario(impl):
        setattr(impl, name, getattr(impl, other))
        return lambda: getattr(impl, function)(*[dict(a) if type(a) is dict else a for a in args])

    outcome, _ = on_both(scenario, compare_message)
    if not compare_message:
        assert type(outcome.error) is TypeError
        assert str(outcome.error).startswith(other + "() takes ")
