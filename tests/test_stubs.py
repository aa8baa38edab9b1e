"""The type stubs (routes/free_models.pyi) agree with the extension.

stubtest cannot compare the call signatures of the module's own function
type, so these tests read the stub's callable protocols and compare them with
inspect.signature of the installed functions; they also pin the TypedDict key
orders to the dicts that the functions build.  (CI also runs
``python -m mypy.stubtest routes.free_models`` and mypy on a host file.)
"""

from __future__ import annotations

import ast
import inspect
from pathlib import Path

import pytest

import routes.free_models as _module

ROOT = Path(__file__).resolve().parents[1]
SOURCE_STUB = ROOT / "routes" / "free_models.pyi"
FUNCTIONS = [
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
]


@pytest.fixture(scope="module")
def stub() -> ast.Module:
    return ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))


def classes(tree: ast.Module) -> dict[str, ast.ClassDef]:
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def declarations(tree: ast.Module) -> dict[str, ast.AnnAssign]:
    return {
        node.target.id: node
        for node in tree.body
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
    }


def typeddict_keys(tree: ast.Module, name: str) -> list[str]:
    cls = classes(tree)[name]
    return [
        node.target.id
        for node in cls.body
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
    ]


def test_installed_stub_matches_the_source():
    installed = Path(_module.__file__).parent
    if not (installed / "free_models.pyi").exists():
        pytest.skip("the stubs are not installed beside the extension")
    assert (installed / "free_models.pyi").read_bytes() == SOURCE_STUB.read_bytes()
    assert (installed / "py.typed").exists()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_call_signatures_match_the_functions(stub, name):
    protocol = classes(stub)[ast.unparse(declarations(stub)[name].annotation)]
    calls = [
        node
        for node in protocol.body
        if isinstance(node, ast.FunctionDef) and node.name == "__call__"
    ]
    assert calls
    runtime = inspect.signature(getattr(_module, name))
    expected = [(p.name, p.kind, p.default) for p in runtime.parameters.values()]
    for call in calls:
        args = call.args
        assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs)
        params = args.args[1:]  # without self
        defaults = [inspect.Parameter.empty] * (len(params) - len(args.defaults)) + [
            ast.literal_eval(d) for d in args.defaults
        ]
        declared = [
            (p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, d) for p, d in zip(params, defaults)
        ]
        assert declared == expected, ast.unparse(call)


def test_every_runtime_name_is_declared_with_its_value(stub):
    declared = declarations(stub)
    runtime = {
        n
        for n in vars(_module)
        if n
        not in {
            "__builtins__",
            "__doc__",
            "__file__",
            "__loader__",
            "__name__",
            "__package__",
            "__spec__",
            "logging",
        }
    }
    assert runtime <= set(declared)
    for name, node in declared.items():
        if ast.unparse(node.annotation) == "Final":  # NAME: Final = value
            assert ast.literal_eval(node.value) == getattr(_module, name), name


def test_typeddict_keys_follow_the_built_dicts(stub):
    entry = _module.get_free_model_choices()[0]
    assert typeddict_keys(stub, "FreeModelEntry") == list(entry)
    config = _module.apply_optimal_params(
        _module.resolve_free_model(_module.FREE_MODEL_BASE, {"system_prompt": "s"})
    )
    assert typeddict_keys(stub, "FreeModelEntry") + typeddict_keys(stub, "LlmConfig") == list(
        config
    )
    assert typeddict_keys(stub, "SamplingParams") == list(_module.get_optimal_params("hy3-free"))
    assert "max_tokens" not in _module.get_optimal_params("hy9")  # hence NotRequired


def test_literal_members_hold_the_runtime_values(stub):
    entry = _module.get_free_model_choices()[0]
    fields = {
        n.target.id: ast.unparse(n.annotation)
        for n in classes(stub)["FreeModelEntry"].body
        if isinstance(n, ast.AnnAssign)
    }
    for key, annotation in fields.items():
        if annotation.startswith("Literal["):
            assert ast.literal_eval(annotation[len("Literal[") : -1]) == entry[key], key
