"""The module's function objects: their attributes, how a call's arguments are
bound to parameters, the TypeError of every wrong call and its traceback
entry, and pickling/copying.

The signatures, docstrings and keyword binding are the five functions' own
and run against the twin too (``impl``); the function type, its binding
messages and its traceback entries are the extension's (``fm``, marked
``extension_only``)."""

import copy
import ctypes
import inspect
import pickle
import re
import weakref

import pytest
from _compare import on_both
from _fresh_interpreter import run_python
from _tracebacks import definition, module_entries, source_line, source_path
from _twin_loader import load_twin

EXTENSION_ONLY = pytest.mark.extension_only(
    "the extension's function type and its binding; the twin's are Python's own"
)

FUNCTIONS = [
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
]

DOCS = {
    "get_optimal_params": "\n".join(
        [
            "get_optimal_params(model_id)",
            "",
            "按型号返回最优采样参数副本：精确匹配 -> 族前缀 -> 通用兜底。",
        ]
    ),
    "apply_optimal_params": "\n".join(
        [
            "apply_optimal_params(cfg)",
            "",
            "把该型号的最优参数自动填充进 llm_config（None 安全透传）。",
            "",
            "在 chat 的两个端点里紧跟 resolve_free_model 调用：",
            "    llm_config = _free_models.apply_optimal_params(llm_config)",
            "填充结果随 llm_config 流入 _call_llm_api/_call_llm_stream_raw 的载荷构建，",
            "以及 run_agent_loop 内部所有继承该配置的子调用。",
        ]
    ),
    "get_free_model_choices": "\n".join(
        [
            "get_free_model_choices()",
            "",
            "返回注入给前端下拉的免费模型配置列表（不落盘、不进用户配置）。",
            "",
            "每个条目的 temperature/max_tokens 取自该型号的最优参数表 ——",
            "设置面板若展示这些字段会直接显示已填好的最优值。",
        ]
    ),
    "resolve_free_model": "\n".join(
        [
            "resolve_free_model(model_index, all_config=None)",
            "",
            "把 FREE_MODEL_BASE 偏移的索引解析为可直接使用的 llm_config。",
            "",
            "非免费索引返回 None（调用方回退到原有报错路径）。",
            "all_config 用于继承全局 system_prompt，与普通模型行为一致。",
        ]
    ),
    "build_endpoint": "\n".join(
        [
            "build_endpoint(api_base, headers)",
            "",
            "为 _get_llm_endpoint 构建免费层的 (url, headers)。",
            "",
            "关键: 不设置 Authorization 头 —— Zen relay 免费层接受匿名请求，",
            "对未知 Bearer 返回 401（与 tolvane 的 keyless 策略一致）。",
        ]
    ),
}

SIGNATURES = {
    "get_optimal_params": "(model_id)",
    "apply_optimal_params": "(cfg)",
    "get_free_model_choices": "()",
    "resolve_free_model": "(model_index, all_config=None)",
    "build_endpoint": "(api_base, headers)",
}

VARNAMES = {
    "get_optimal_params": (1, ("model_id", "mid", "prefix", "family_params", "params")),
    "apply_optimal_params": (1, ("cfg", "params", "k", "v")),
    "get_free_model_choices": (0, ("choices", "display", "model_id", "max_ctx", "opt")),
    "resolve_free_model": (2, ("model_index", "all_config", "idx", "choices", "offset", "cfg")),
    "build_endpoint": (2, ("api_base", "headers", "base", "url")),
}


# -- helpers -----------------------------------------------------------------


def call_literal(func, args, kwargs):
    """`func(args[0], ..., name=value, ...)` written out, so the interpreter
    makes a vectorcall with keyword names rather than spreading a dict."""
    parts = ["a[%d]" % i for i in range(len(args))]
    parts += ["%s=k[%r]" % (name, name) for name in kwargs]
    return eval("f(%s)" % ", ".join(parts), {"f": func, "a": args, "k": kwargs})


def call_spread(func, args, kwargs):
    return func(*args, **kwargs)


def call_dunder(func, args, kwargs):
    return func.__call__(*args, **kwargs)


CALL_ROUTES = [call_literal, call_spread, call_dunder]


def vectorcall(func, positional, kwnames, kwvalues):
    """A raw vectorcall with any keyword-name tuple, even one that Python code
    cannot produce (names that are no str)."""
    fn = ctypes.pythonapi.PyObject_Vectorcall
    fn.restype = ctypes.py_object
    fn.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    items = list(positional) + list(kwvalues)
    array = (ctypes.py_object * max(len(items), 1))(*items)
    return fn(func, array, len(positional), tuple(kwnames))


class Spy:
    """An argument that records every use the function makes of it."""

    def __init__(self):
        object.__setattr__(self, "uses", [])

    def __getattribute__(self, name):
        if name != "uses":
            object.__getattribute__(self, "uses").append(name)
        return object.__getattribute__(self, name)

    def __bool__(self):
        self.uses.append("__bool__")
        return True

    def __str__(self):
        self.uses.append("__str__")
        return "spy"

    def __iter__(self):
        self.uses.append("__iter__")
        return iter(())

    def __index__(self):
        self.uses.append("__index__")
        return 900000

    def __int__(self):
        self.uses.append("__int__")
        return 900000


# -- attributes --------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(impl, name):
    func = getattr(impl, name)
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__doc__ == DOCS[name]
    assert func.__defaults__ == ((None,) if name == "resolve_free_model" else None)
    assert func.__kwdefaults__ is None
    assert func.__globals__ is vars(impl)
    assert type(func.__annotations__) is dict and not func.__annotations__
    assert type(func.__dict__) is dict
    assert weakref.ref(func)() is func
    assert re.fullmatch(r"<function %s at 0x[0-9a-f]+>" % name, repr(func))
    assert callable(func)


@EXTENSION_ONLY
@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_type(fm, name):
    func = getattr(fm, name)
    assert type(func).__name__ == "function"
    assert type(func).__module__ == "routes.free_models"
    assert func.__module__ == "routes.free_models"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature(impl, name):
    sig = inspect.signature(getattr(impl, name))
    assert str(sig) == SIGNATURES[name]
    for param in sig.parameters.values():
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert param.annotation is inspect.Parameter.empty


@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_object(impl, name):
    code = getattr(impl, name).__code__
    argcount, varnames = VARNAMES[name]
    assert code.co_argcount == argcount
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames[:argcount] == varnames[:argcount]
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)


@pytest.mark.extension_only("a Python function's code object lists its own locals")
@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_object_names_the_working_values(fm, name):
    assert getattr(fm, name).__code__.co_varnames == VARNAMES[name][1]


@EXTENSION_ONLY
def test_function_type_cannot_be_instantiated(fm):
    with pytest.raises(TypeError):
        type(fm.build_endpoint)()


@EXTENSION_ONLY
def test_name_and_qualname_are_writable_str(fm):
    func = fm.get_optimal_params
    try:
        func.__name__ = "renamed"
        func.__qualname__ = "Outer.renamed"
        assert (func.__name__, func.__qualname__) == ("renamed", "Outer.renamed")
        with pytest.raises(TypeError):
            func.__name__ = 1
        with pytest.raises(TypeError):
            del func.__qualname__
        assert func("hy3-free") == {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384}
    finally:
        func.__name__ = func.__qualname__ = "get_optimal_params"


@EXTENSION_ONLY
@pytest.mark.parametrize(
    "attribute", ["__vectorcalloffset__", "__weaklistoffset__", "__dictoffset__"]
)
def test_function_objects_expose_no_addresses(fm, attribute):
    for name in FUNCTIONS:
        assert not hasattr(getattr(fm, name), attribute)
    assert not hasattr(len, attribute)  # as with builtin functions


@pytest.fixture
def annotations_restored(fm):
    saved = [
        (getattr(impl, name), getattr(impl, name).__annotations__)
        for impl in (fm, load_twin())
        for name in ("get_optimal_params", "build_endpoint")
    ]
    yield
    for func, value in saved:
        func.__annotations__ = value


@pytest.mark.parametrize("value", [{"model_id": str}, {}, None, "delete"])
def test_annotations_can_be_set_and_cleared_like_a_python_function(value, annotations_restored):
    def scenario(impl):
        func = impl.get_optimal_params
        before = func.__annotations__
        if value == "delete":
            del func.__annotations__
        else:
            func.__annotations__ = value
        after = func.__annotations__
        return lambda: (
            type(after).__name__,
            after,
            after is value,
            after is before,
            func.__annotations__ is after,
        )

    outcome, _ = on_both(scenario)
    if isinstance(value, dict):
        assert outcome.result[2]  # the very dict set
    else:
        assert outcome.result[1] == {} and not outcome.result[3]  # a new empty dict


@pytest.mark.parametrize("value", [[("model_id", str)], "x", 0, ("a", "b")])
def test_annotations_refuse_what_is_not_a_dict(value, annotations_restored):
    def scenario(impl):
        impl.build_endpoint.__annotations__ = {"kept": 1}

        def attempt():
            try:
                impl.build_endpoint.__annotations__ = value
            finally:
                assert impl.build_endpoint.__annotations__ == {"kept": 1}

        return attempt

    outcome, _ = on_both(scenario)
    assert type(outcome.error) is TypeError
    assert str(outcome.error) == "__annotations__ must be set to a dict object"


def test_function_freed_while_weakly_referenced():
    got = run_python("""
        import gc, json, weakref
        import routes.free_models as fm
        calls = []
        func = fm.build_endpoint
        ref = weakref.ref(func, lambda r: calls.append(r() is None))
        func.attribute = "kept in its __dict__"
        del fm.build_endpoint
        del func
        after_del = [ref() is None, calls]
        gc.collect()
        try:
            fm.resolve_free_model(900000)
            other = "works"
        except Exception as exc:
            other = repr(exc)
        print(json.dumps({"freed": after_del, "other": other,
                          "missing": "build_endpoint" in vars(fm)}))
    """)
    assert got == {"freed": [True, [True]], "other": "works", "missing": False}


# -- correct calls -----------------------------------------------------------


@pytest.mark.parametrize("route", CALL_ROUTES, ids=lambda r: r.__name__)
@pytest.mark.parametrize(
    "name, args, kwargs, same_as",
    [
        ("get_optimal_params", (), {"model_id": "hy3-free"}, ("hy3-free",)),
        (
            "build_endpoint",
            (),
            {"headers": {"A": "1"}, "api_base": "https://h/x"},
            ("https://h/x", {"A": "1"}),
        ),
        ("build_endpoint", ("https://h/x",), {"headers": {"A": "1"}}, ("https://h/x", {"A": "1"})),
        ("resolve_free_model", (), {"model_index": 900001}, (900001, None)),
        ("resolve_free_model", (900001,), {}, (900001, None)),
        (
            "resolve_free_model",
            (),
            {"all_config": {"system_prompt": "P"}, "model_index": 900002},
            (900002, {"system_prompt": "P"}),
        ),
        ("get_free_model_choices", (), {}, ()),
    ],
)
def test_keywords_bind_like_positions(impl, route, name, args, kwargs, same_as):
    func = getattr(impl, name)
    assert route(func, args, kwargs) == func(*same_as)


def test_keyword_binds_the_very_object(impl):
    cfg = {"model": "hy3-free"}
    assert impl.apply_optimal_params(cfg=cfg) is cfg
    assert cfg["max_tokens"] == 16384


@pytest.mark.parametrize("kwargs", [{}, {"all_config": None}])
def test_omitted_all_config_is_none(impl, kwargs):
    expected = impl.resolve_free_model(900000, None)
    assert "system_prompt" not in expected
    assert impl.resolve_free_model(900000, **kwargs) == expected
    assert impl.resolve_free_model(model_index=900000, **kwargs) == expected


@EXTENSION_ONLY
@pytest.mark.parametrize("defaults", [({"system_prompt": "from defaults"},), (), None, (1, 2, 3)])
def test_defaults_changes_do_not_affect_binding(fm, defaults):
    resolve = fm.resolve_free_model
    expected = resolve(900000)
    try:
        resolve.__defaults__ = defaults
        assert resolve.__defaults__ == defaults
        assert resolve(900000) == expected
        assert "system_prompt" not in resolve(model_index=900000)
        with pytest.raises(
            TypeError,
            match=re.escape("resolve_free_model() takes at least 1 positional argument (0 given)"),
        ):
            resolve()
    finally:
        resolve.__defaults__ = (None,)


@EXTENSION_ONLY
def test_defaults_on_other_functions_make_nothing_optional(fm):
    build = fm.build_endpoint
    try:
        build.__defaults__ = ({},)
        with pytest.raises(
            TypeError,
            match=re.escape("build_endpoint() takes exactly 2 positional arguments (1 given)"),
        ):
            build("https://h")
    finally:
        build.__defaults__ = None
    with pytest.raises(TypeError):
        build.__defaults__ = [None]


@EXTENSION_ONLY
def test_str_subclass_keyword_names(fm):
    class Name(str):
        pass

    class Denier(str):
        """Claims to equal nothing; its text still names a parameter."""

        __hash__ = str.__hash__

        def __eq__(self, other):
            return False

    class Liar(str):
        """Claims to equal everything; its text names no parameter."""

        __hash__ = str.__hash__

        def __eq__(self, other):
            return True

    exact = {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384}
    assert fm.get_optimal_params(**{Name("model_id"): "hy3-free"}) == exact
    assert fm.get_optimal_params(**{Denier("model_id"): "hy3-free"}) == exact
    url, headers = fm.build_endpoint("https://h", **{Denier("headers"): {"A": "1"}})
    assert headers["A"] == "1"
    with pytest.raises(TypeError) as info:
        fm.build_endpoint("https://h", **{Liar("url"): {}})
    assert str(info.value) == "build_endpoint() got an unexpected keyword argument 'url'"
    with pytest.raises(TypeError) as info:
        fm.build_endpoint("https://h", {}, **{Name("headers"): {}})
    assert str(info.value) == "build_endpoint() got multiple values for keyword argument 'headers'"


# -- wrong calls -------------------------------------------------------------

G, A, C, R, B = FUNCTIONS[0], FUNCTIONS[1], FUNCTIONS[2], FUNCTIONS[3], FUNCTIONS[4]

WRONG_CALLS = [
    (G, (), {}, "get_optimal_params() takes exactly 1 positional argument (0 given)"),
    (G, ("a", "b"), {}, "get_optimal_params() takes exactly 1 positional argument (2 given)"),
    (
        G,
        ("a", "b"),
        {"model_id": "c"},
        "get_optimal_params() takes exactly 1 positional argument (2 given)",
    ),
    (
        G,
        ("a",),
        {"model_id": "b"},
        "get_optimal_params() got multiple values for keyword argument 'model_id'",
    ),
    (G, (), {"mid": "a"}, "get_optimal_params() got an unexpected keyword argument 'mid'"),
    (
        G,
        (),
        {"Model_id": "a"},
        "get_optimal_params() got an unexpected keyword argument 'Model_id'",
    ),
    (A, (), {}, "apply_optimal_params() takes exactly 1 positional argument (0 given)"),
    (A, ({}, {}), {}, "apply_optimal_params() takes exactly 1 positional argument (2 given)"),
    (
        A,
        ({},),
        {"cfg": {}},
        "apply_optimal_params() got multiple values for keyword argument 'cfg'",
    ),
    (A, (), {"config": {}}, "apply_optimal_params() got an unexpected keyword argument 'config'"),
    (A, (), {"CFG": {}}, "apply_optimal_params() got an unexpected keyword argument 'CFG'"),
    (R, (), {}, "resolve_free_model() takes at least 1 positional argument (0 given)"),
    (
        R,
        (),
        {"all_config": {}},
        "resolve_free_model() takes at least 1 positional argument (0 given)",
    ),
    (R, (1, 2, 3), {}, "resolve_free_model() takes at most 2 positional arguments (3 given)"),
    (
        R,
        (1, 2, 3),
        {"bogus": 1},
        "resolve_free_model() takes at most 2 positional arguments (3 given)",
    ),
    (
        R,
        (1,),
        {"model_index": 1},
        "resolve_free_model() got multiple values for keyword argument 'model_index'",
    ),
    (
        R,
        (1, None),
        {"all_config": None},
        "resolve_free_model() got multiple values for keyword argument 'all_config'",
    ),
    (
        R,
        (1,),
        {"All_config": None},
        "resolve_free_model() got an unexpected keyword argument 'All_config'",
    ),
    (
        R,
        (1,),
        {"url": 1, "model_index": 2},
        "resolve_free_model() got an unexpected keyword argument 'url'",
    ),
    (B, (), {}, "build_endpoint() takes exactly 2 positional arguments (0 given)"),
    (B, ("a", {}, 3), {}, "build_endpoint() takes exactly 2 positional arguments (3 given)"),
    (
        B,
        ("a", {}, 3),
        {"url": 1},
        "build_endpoint() takes exactly 2 positional arguments (3 given)",
    ),
    (B, (), {"headers": {}}, "build_endpoint() takes exactly 2 positional arguments (0 given)"),
    (B, ("a",), {}, "build_endpoint() takes exactly 2 positional arguments (1 given)"),
    (B, (), {"api_base": "a"}, "build_endpoint() takes exactly 2 positional arguments (1 given)"),
    (
        B,
        ("a", {}),
        {"headers": {}},
        "build_endpoint() got multiple values for keyword argument 'headers'",
    ),
    (
        B,
        ("a",),
        {"headers": {}, "api_base": "b"},
        "build_endpoint() got multiple values for keyword argument 'api_base'",
    ),
    (B, ("a",), {"url": 1}, "build_endpoint() got an unexpected keyword argument 'url'"),
    (B, ("a",), {"Headers": {}}, "build_endpoint() got an unexpected keyword argument 'Headers'"),
    (B, (), {"zzz": 1, "aaa": 2}, "build_endpoint() got an unexpected keyword argument 'zzz'"),
    (
        B,
        ("a", {}),
        {"headers": 1, "url": 2},
        "build_endpoint() got multiple values for keyword argument 'headers'",
    ),
    (
        B,
        ("a", {}),
        {"url": 2, "headers": 1},
        "build_endpoint() got an unexpected keyword argument 'url'",
    ),
    (C, (1,), {}, "get_free_model_choices() takes no arguments (1 given)"),
    (C, (1, 2), {}, "get_free_model_choices() takes no arguments (2 given)"),
    (C, (), {"x": 1}, "get_free_model_choices() takes no keyword arguments"),
    (C, (1,), {"x": 1}, "get_free_model_choices() takes no keyword arguments"),
]


@EXTENSION_ONLY
@pytest.mark.parametrize("route", CALL_ROUTES, ids=lambda r: r.__name__)
@pytest.mark.parametrize("name, args, kwargs, message", WRONG_CALLS)
def test_wrong_call_messages(fm, route, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        route(getattr(fm, name), args, kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@EXTENSION_ONLY
@pytest.mark.parametrize("name, args, kwargs, message", WRONG_CALLS)
def test_wrong_calls_run_nothing(fm, name, args, kwargs, message, caplog):
    """The computation does not start: the arguments are never used and
    nothing is logged."""
    spies = [Spy() for _ in args]
    kwspies = {k: Spy() for k in kwargs}
    caplog.set_level("DEBUG", logger="orvanta.free_models")
    with pytest.raises(TypeError, match=re.escape(message)):
        getattr(fm, name)(*spies, **kwspies)
    assert [s.uses for s in spies + list(kwspies.values())] == [[]] * (len(args) + len(kwargs))
    assert caplog.records == []


@EXTENSION_ONLY
@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        (G, (), {1: "a"}),
        (G, ("a", "b"), {1: "a"}),  # before the positional count
        (B, ("a",), {"url": 1, 2: 3}),  # before any keyword is looked at
        (C, (), {1: 2}),
        (R, (900000,), {None: 1}),
    ],
)
def test_spread_mapping_with_non_str_keys(fm, name, args, kwargs):
    func = getattr(fm, name)
    for route in (call_spread, call_dunder):
        with pytest.raises(TypeError) as info:
            route(func, args, kwargs)
        assert str(info.value) == "keywords must be strings"


@EXTENSION_ONLY
@pytest.mark.parametrize(
    "name, positional, kwnames, message",
    [
        (G, (), (1,), "get_optimal_params() keywords must be strings"),
        (G, (), (b"model_id",), "get_optimal_params() keywords must be strings"),
        (B, ("a",), ("zz", 1), "build_endpoint() got an unexpected keyword argument 'zz'"),
        (B, ("a",), (1, "zz"), "build_endpoint() keywords must be strings"),
        (
            B,
            ("a", {}),
            ("headers", 1),
            "build_endpoint() got multiple values for keyword argument 'headers'",
        ),
        (R, (1, 2, 3), (1,), "resolve_free_model() takes at most 2 positional arguments (3 given)"),
        (C, (), (1,), "get_free_model_choices() takes no keyword arguments"),
    ],
)
def test_raw_keyword_names_that_are_not_str(fm, name, positional, kwnames, message):
    """Keyword names are checked one by one in call order; one that is no str
    fails with the function's name in the message."""
    with pytest.raises(TypeError) as info:
        vectorcall(getattr(fm, name), positional, kwnames, [{}] * len(kwnames))
    assert str(info.value) == message


@EXTENSION_ONLY
def test_raw_vectorcall_binds_keywords(fm):
    result = vectorcall(fm.get_optimal_params, (), ("model_id",), ("hy3-free",))
    assert result == fm.get_optimal_params("hy3-free")


@EXTENSION_ONLY
def test_empty_mapping_spread_is_no_keywords(fm):
    with pytest.raises(TypeError) as info:
        fm.get_optimal_params(**{})
    assert str(info.value) == "get_optimal_params() takes exactly 1 positional argument (0 given)"
    assert fm.get_optimal_params("hy3-free", **{}) == fm.get_optimal_params("hy3-free")
    assert fm.get_free_model_choices(**{}) == fm.get_free_model_choices()
    assert fm.get_free_model_choices(*[], **{}) == fm.get_free_model_choices()


# -- traceback entries -------------------------------------------------------


@EXTENSION_ONLY
@pytest.mark.parametrize("name, args, kwargs, message", [c for c in WRONG_CALLS if c[0] != C])
def test_argument_error_entry_points_at_the_definition(fm, name, args, kwargs, message):
    """One entry, the innermost, named for the function, at the line of its
    definition in a C++ source file of the module."""
    with pytest.raises(TypeError) as info:
        getattr(fm, name)(*args, **kwargs)
    entries = module_entries(info.value)
    assert len(entries) == 1
    func_name, filename, lineno, globals_ = entries[0]
    assert func_name == "routes.free_models." + name
    source_path(filename)  # relative to the project root, an existing .cpp of the module
    assert (filename, lineno) == definition(fm, name)
    assert re.search(r"\b%s\b" % name, source_line(filename, lineno))
    assert globals_ is vars(fm)
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == func_name


@EXTENSION_ONLY
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((1,), {"x": 1})])
def test_choices_argument_errors_have_no_entry(fm, args, kwargs):
    with pytest.raises(TypeError) as info:
        fm.get_free_model_choices(*args, **kwargs)
    assert module_entries(info.value) == []


# -- pickle and copy ---------------------------------------------------------


@EXTENSION_ONLY
@pytest.mark.parametrize("name", FUNCTIONS)
def test_pickle_and_copy_by_reference(fm, name):
    func = getattr(fm, name)
    assert func.__reduce__() == name
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(func, protocol)
        assert b"routes.free_models" in data
        assert pickle.loads(data) is func
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func
    nested = copy.deepcopy({"f": [func]})
    assert nested["f"][0] is func
