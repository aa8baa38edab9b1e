"""The module's function objects: their attributes, how a call's arguments are
bound to parameters, the TypeError of every wrong call, the traceback entries
of exceptions leaving a function, and pickling/copying."""

import builtins
import copy
import ctypes
import inspect
import pickle
import re
import weakref
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

FUNCTIONS = ["get_optimal_params", "apply_optimal_params", "get_free_model_choices",
             "resolve_free_model", "build_endpoint"]

DOCS = {
    "get_optimal_params": "\n".join([
        "get_optimal_params(model_id)",
        "",
        "按型号返回最优采样参数副本：精确匹配 -> 族前缀 -> 通用兜底。",
    ]),
    "apply_optimal_params": "\n".join([
        "apply_optimal_params(cfg)",
        "",
        "把该型号的最优参数自动填充进 llm_config（None 安全透传）。",
        "",
        "在 chat 的两个端点里紧跟 resolve_free_model 调用：",
        "    llm_config = _free_models.apply_optimal_params(llm_config)",
        "填充结果随 llm_config 流入 _call_llm_api/_call_llm_stream_raw 的载荷构建，",
        "以及 run_agent_loop 内部所有继承该配置的子调用。",
    ]),
    "get_free_model_choices": "\n".join([
        "get_free_model_choices()",
        "",
        "返回注入给前端下拉的免费模型配置列表（不落盘、不进用户配置）。",
        "",
        "每个条目的 temperature/max_tokens 取自该型号的最优参数表 ——",
        "设置面板若展示这些字段会直接显示已填好的最优值。",
    ]),
    "resolve_free_model": "\n".join([
        "resolve_free_model(model_index, all_config=None)",
        "",
        "把 FREE_MODEL_BASE 偏移的索引解析为可直接使用的 llm_config。",
        "",
        "非免费索引返回 None（调用方回退到原有报错路径）。",
        "all_config 用于继承全局 system_prompt，与普通模型行为一致。",
    ]),
    "build_endpoint": "\n".join([
        "build_endpoint(api_base, headers)",
        "",
        "为 _get_llm_endpoint 构建免费层的 (url, headers)。",
        "",
        "关键: 不设置 Authorization 头 —— Zen relay 免费层接受匿名请求，",
        "对未知 Bearer 返回 401（与 tolvane 的 keyless 策略一致）。",
    ]),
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

SOURCE = "routes/free_models/services.cpp"


# -- helpers -----------------------------------------------------------------


def module_entries(exc):
    """The traceback entries of `exc` that the module added, outermost first:
    (function name, file, line, frame globals)."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith("routes.free_models"):
            entries.append((code.co_name, code.co_filename, tb.tb_lineno,
                            tb.tb_frame.f_globals))
        tb = tb.tb_next
    return entries


def source_line(filename, lineno):
    path = ROOT / filename
    assert path.is_file(), filename
    lines = path.read_text(encoding="utf-8").splitlines()
    assert 1 <= lineno <= len(lines)
    return lines[lineno - 1]


def definition_line(name):
    """The line of services.cpp where the computation of `name` is defined."""
    lines = (ROOT / SOURCE).read_text(encoding="utf-8").splitlines()
    found = [i + 1 for i, line in enumerate(lines)
             if line.startswith("PyObject *%s(" % name)]
    assert len(found) == 1
    return found[0]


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
    fn.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                   ctypes.py_object]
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
def test_function_attributes(fm, name):
    func = getattr(fm, name)
    assert type(func).__name__ == "function"
    assert type(func).__module__ == "routes.free_models"
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == "routes.free_models"
    assert func.__doc__ == DOCS[name]
    assert func.__defaults__ == ((None,) if name == "resolve_free_model" else None)
    assert func.__kwdefaults__ is None
    assert func.__globals__ is vars(fm)
    assert type(func.__annotations__) is dict and not func.__annotations__
    assert type(func.__dict__) is dict
    assert weakref.ref(func)() is func
    assert re.fullmatch(r"<function %s at 0x[0-9a-f]+>" % name, repr(func))
    assert callable(func)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature(fm, name):
    sig = inspect.signature(getattr(fm, name))
    assert str(sig) == SIGNATURES[name]
    for param in sig.parameters.values():
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert param.annotation is inspect.Parameter.empty


@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_object(fm, name):
    code = getattr(fm, name).__code__
    argcount, varnames = VARNAMES[name]
    assert code.co_argcount == argcount
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames == varnames
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)


def test_function_type_cannot_be_instantiated(fm):
    with pytest.raises(TypeError):
        type(fm.build_endpoint)()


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


# -- correct calls -----------------------------------------------------------


@pytest.mark.parametrize("route", CALL_ROUTES, ids=lambda r: r.__name__)
@pytest.mark.parametrize("name, args, kwargs, same_as", [
    ("get_optimal_params", (), {"model_id": "hy3-free"}, ("hy3-free",)),
    ("build_endpoint", (), {"headers": {"A": "1"}, "api_base": "https://h/x"},
     ("https://h/x", {"A": "1"})),
    ("build_endpoint", ("https://h/x",), {"headers": {"A": "1"}}, ("https://h/x", {"A": "1"})),
    ("resolve_free_model", (), {"model_index": 900001}, (900001, None)),
    ("resolve_free_model", (900001,), {}, (900001, None)),
    ("resolve_free_model", (), {"all_config": {"system_prompt": "P"}, "model_index": 900002},
     (900002, {"system_prompt": "P"})),
    ("get_free_model_choices", (), {}, ()),
])
def test_keywords_bind_like_positions(fm, route, name, args, kwargs, same_as):
    func = getattr(fm, name)
    assert route(func, args, kwargs) == func(*same_as)


def test_keyword_binds_the_very_object(fm):
    cfg = {"model": "hy3-free"}
    assert fm.apply_optimal_params(cfg=cfg) is cfg
    assert cfg["max_tokens"] == 16384


@pytest.mark.parametrize("kwargs", [{}, {"all_config": None}])
def test_omitted_all_config_is_none(fm, kwargs):
    expected = fm.resolve_free_model(900000, None)
    assert "system_prompt" not in expected
    assert fm.resolve_free_model(900000, **kwargs) == expected
    assert fm.resolve_free_model(model_index=900000, **kwargs) == expected


@pytest.mark.parametrize("defaults", [({"system_prompt": "from defaults"},), (), None,
                                      (1, 2, 3)])
def test_defaults_changes_do_not_affect_binding(fm, defaults):
    resolve = fm.resolve_free_model
    expected = resolve(900000)
    try:
        resolve.__defaults__ = defaults
        assert resolve.__defaults__ == defaults
        assert resolve(900000) == expected
        assert "system_prompt" not in resolve(model_index=900000)
        with pytest.raises(TypeError, match=re.escape(
                "resolve_free_model() takes at least 1 positional argument (0 given)")):
            resolve()
    finally:
        resolve.__defaults__ = (None,)


def test_defaults_on_other_functions_make_nothing_optional(fm):
    build = fm.build_endpoint
    try:
        build.__defaults__ = ({},)
        with pytest.raises(TypeError, match=re.escape(
                "build_endpoint() takes exactly 2 positional arguments (1 given)")):
            build("https://h")
    finally:
        build.__defaults__ = None
    with pytest.raises(TypeError):
        build.__defaults__ = [None]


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
    assert str(info.value) == \
        "build_endpoint() got multiple values for keyword argument 'headers'"


# -- wrong calls -------------------------------------------------------------

G, A, C, R, B = FUNCTIONS[0], FUNCTIONS[1], FUNCTIONS[2], FUNCTIONS[3], FUNCTIONS[4]

WRONG_CALLS = [
    (G, (), {}, "get_optimal_params() takes exactly 1 positional argument (0 given)"),
    (G, ("a", "b"), {}, "get_optimal_params() takes exactly 1 positional argument (2 given)"),
    (G, ("a", "b"), {"model_id": "c"},
     "get_optimal_params() takes exactly 1 positional argument (2 given)"),
    (G, ("a",), {"model_id": "b"},
     "get_optimal_params() got multiple values for keyword argument 'model_id'"),
    (G, (), {"mid": "a"}, "get_optimal_params() got an unexpected keyword argument 'mid'"),
    (G, (), {"Model_id": "a"},
     "get_optimal_params() got an unexpected keyword argument 'Model_id'"),
    (A, (), {}, "apply_optimal_params() takes exactly 1 positional argument (0 given)"),
    (A, ({}, {}), {}, "apply_optimal_params() takes exactly 1 positional argument (2 given)"),
    (A, ({},), {"cfg": {}},
     "apply_optimal_params() got multiple values for keyword argument 'cfg'"),
    (A, (), {"config": {}}, "apply_optimal_params() got an unexpected keyword argument 'config'"),
    (A, (), {"CFG": {}}, "apply_optimal_params() got an unexpected keyword argument 'CFG'"),
    (R, (), {}, "resolve_free_model() takes at least 1 positional argument (0 given)"),
    (R, (), {"all_config": {}},
     "resolve_free_model() takes at least 1 positional argument (0 given)"),
    (R, (1, 2, 3), {}, "resolve_free_model() takes at most 2 positional arguments (3 given)"),
    (R, (1, 2, 3), {"bogus": 1},
     "resolve_free_model() takes at most 2 positional arguments (3 given)"),
    (R, (1,), {"model_index": 1},
     "resolve_free_model() got multiple values for keyword argument 'model_index'"),
    (R, (1, None), {"all_config": None},
     "resolve_free_model() got multiple values for keyword argument 'all_config'"),
    (R, (1,), {"All_config": None},
     "resolve_free_model() got an unexpected keyword argument 'All_config'"),
    (R, (1,), {"url": 1, "model_index": 2},
     "resolve_free_model() got an unexpected keyword argument 'url'"),
    (B, (), {}, "build_endpoint() takes exactly 2 positional arguments (0 given)"),
    (B, ("a", {}, 3), {}, "build_endpoint() takes exactly 2 positional arguments (3 given)"),
    (B, ("a", {}, 3), {"url": 1},
     "build_endpoint() takes exactly 2 positional arguments (3 given)"),
    (B, (), {"headers": {}}, "build_endpoint() takes exactly 2 positional arguments (0 given)"),
    (B, ("a",), {}, "build_endpoint() takes exactly 2 positional arguments (1 given)"),
    (B, (), {"api_base": "a"}, "build_endpoint() takes exactly 2 positional arguments (1 given)"),
    (B, ("a", {}), {"headers": {}},
     "build_endpoint() got multiple values for keyword argument 'headers'"),
    (B, ("a",), {"headers": {}, "api_base": "b"},
     "build_endpoint() got multiple values for keyword argument 'api_base'"),
    (B, ("a",), {"url": 1}, "build_endpoint() got an unexpected keyword argument 'url'"),
    (B, ("a",), {"Headers": {}}, "build_endpoint() got an unexpected keyword argument 'Headers'"),
    (B, (), {"zzz": 1, "aaa": 2}, "build_endpoint() got an unexpected keyword argument 'zzz'"),
    (B, ("a", {}), {"headers": 1, "url": 2},
     "build_endpoint() got multiple values for keyword argument 'headers'"),
    (B, ("a", {}), {"url": 2, "headers": 1},
     "build_endpoint() got an unexpected keyword argument 'url'"),
    (C, (1,), {}, "get_free_model_choices() takes no arguments (1 given)"),
    (C, (1, 2), {}, "get_free_model_choices() takes no arguments (2 given)"),
    (C, (), {"x": 1}, "get_free_model_choices() takes no keyword arguments"),
    (C, (1,), {"x": 1}, "get_free_model_choices() takes no keyword arguments"),
]


@pytest.mark.parametrize("route", CALL_ROUTES, ids=lambda r: r.__name__)
@pytest.mark.parametrize("name, args, kwargs, message", WRONG_CALLS)
def test_wrong_call_messages(fm, route, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        route(getattr(fm, name), args, kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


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


@pytest.mark.parametrize("name, args, kwargs", [
    (G, (), {1: "a"}),
    (G, ("a", "b"), {1: "a"}),  # before the positional count
    (B, ("a",), {"url": 1, 2: 3}),  # before any keyword is looked at
    (C, (), {1: 2}),
    (R, (900000,), {None: 1}),
])
def test_spread_mapping_with_non_str_keys(fm, name, args, kwargs):
    func = getattr(fm, name)
    for route in (call_spread, call_dunder):
        with pytest.raises(TypeError) as info:
            route(func, args, kwargs)
        assert str(info.value) == "keywords must be strings"


@pytest.mark.parametrize("name, positional, kwnames, message", [
    (G, (), (1,), "get_optimal_params() keywords must be strings"),
    (G, (), (b"model_id",), "get_optimal_params() keywords must be strings"),
    (B, ("a",), ("zz", 1), "build_endpoint() got an unexpected keyword argument 'zz'"),
    (B, ("a",), (1, "zz"), "build_endpoint() keywords must be strings"),
    (B, ("a", {}), ("headers", 1),
     "build_endpoint() got multiple values for keyword argument 'headers'"),
    (R, (1, 2, 3), (1,), "resolve_free_model() takes at most 2 positional arguments (3 given)"),
    (C, (), (1,), "get_free_model_choices() takes no keyword arguments"),
])
def test_raw_keyword_names_that_are_not_str(fm, name, positional, kwnames, message):
    """Keyword names are checked one by one in call order; one that is no str
    fails with the function's name in the message."""
    with pytest.raises(TypeError) as info:
        vectorcall(getattr(fm, name), positional, kwnames, [{}] * len(kwnames))
    assert str(info.value) == message


def test_raw_vectorcall_binds_keywords(fm):
    result = vectorcall(fm.get_optimal_params, (), ("model_id",), ("hy3-free",))
    assert result == fm.get_optimal_params("hy3-free")


def test_empty_mapping_spread_is_no_keywords(fm):
    with pytest.raises(TypeError) as info:
        fm.get_optimal_params(**{})
    assert str(info.value) == "get_optimal_params() takes exactly 1 positional argument (0 given)"
    assert fm.get_optimal_params("hy3-free", **{}) == fm.get_optimal_params("hy3-free")
    assert fm.get_free_model_choices(**{}) == fm.get_free_model_choices()
    assert fm.get_free_model_choices(*[], **{}) == fm.get_free_model_choices()


# -- traceback entries -------------------------------------------------------


@pytest.mark.parametrize("name, args, kwargs, message",
                         [c for c in WRONG_CALLS if c[0] != C])
def test_argument_error_entry_points_at_the_definition(fm, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(fm, name)(*args, **kwargs)
    entries = module_entries(info.value)
    assert len(entries) == 1
    func_name, filename, lineno, globals_ = entries[0]
    assert func_name == "routes.free_models." + name
    assert filename == SOURCE
    assert lineno == definition_line(name)
    assert source_line(filename, lineno).startswith("PyObject *%s(" % name)
    assert globals_ is vars(fm)
    # The entry is the innermost one.
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == func_name


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((1,), {"x": 1})])
def test_choices_argument_errors_have_no_entry(fm, args, kwargs):
    with pytest.raises(TypeError) as info:
        fm.get_free_model_choices(*args, **kwargs)
    assert module_entries(info.value) == []


class Boom(Exception):
    pass


class Raising:
    """Raises `error` from the named special method or attribute."""

    def __init__(self, error, **methods):
        self.error = error
        self.methods = methods

    def __bool__(self):
        if "bool" in self.methods:
            raise self.error
        return True

    def __str__(self):
        if "str" in self.methods:
            raise self.error
        return "raising"

    def __index__(self):
        raise self.error

    def __getattr__(self, name):
        if name in ("get", "keys", "rstrip"):
            raise self.error
        raise AttributeError(name)


def _raising(**methods):
    def make():
        error = Boom("from the caller")
        return error, Raising(error, **methods)
    return make


# (function, arguments built from the raising object, words the failing line holds)
COMPUTATION_ERRORS = [
    pytest.param(G, lambda x: (x,), ["truth", "model_id"], _raising(bool=True), id="G-bool"),
    pytest.param(G, lambda x: (x,), ["str", "model_id"], _raising(str=True), id="G-str"),
    pytest.param(A, lambda x: (x,), ["truth", "cfg"], _raising(bool=True), id="A-bool"),
    pytest.param(A, lambda x: (x,), ["cfg", "get", "model"], _raising(), id="A-get"),
    pytest.param(R, lambda x: (900000, x), ["all_config"], _raising(bool=True),
                 id="R-all_config-bool"),
    pytest.param(R, lambda x: (900000, x), ["all_config", "get", "system_prompt"],
                 _raising(), id="R-all_config-get"),
    pytest.param(R, lambda x: (x, None), ["model_index"], _raising(), id="R-index"),
    pytest.param(B, lambda x: (x, {}), ["truth", "api_base"], _raising(bool=True),
                 id="B-api_base-bool"),
    pytest.param(B, lambda x: (x, {}), ["rstrip"], _raising(), id="B-api_base-rstrip"),
    pytest.param(B, lambda x: ("https://h", x), ["truth", "headers"], _raising(bool=True),
                 id="B-headers-bool"),
    pytest.param(B, lambda x: ("https://h", x), ["headers"], _raising(), id="B-headers-keys"),
]


@pytest.mark.parametrize("name, make_args, words, make", COMPUTATION_ERRORS)
def test_computation_error_entry(fm, name, make_args, words, make):
    """An exception raised by a caller's object leaves unchanged, with one
    entry of the function at the line of the failing statement."""
    error, obj = make()
    with pytest.raises(Boom) as info:
        getattr(fm, name)(*make_args(obj))
    assert info.value is error
    entries = module_entries(info.value)
    assert [e[0] for e in entries] == ["routes.free_models." + name]
    _, filename, lineno, globals_ = entries[0]
    assert filename == SOURCE
    assert globals_ is vars(fm)
    line = source_line(filename, lineno)
    assert lineno != definition_line(name)
    for word in words:
        assert word in line, (word, line)


def test_index_conversion_error_propagates(fm):
    with pytest.raises(OverflowError):
        fm.resolve_free_model(float("inf"))
    error = Boom()
    with pytest.raises(Boom) as info:
        fm.resolve_free_model(Raising(error))
    assert info.value is error


def test_nested_calls_add_one_entry_each(fm):
    """apply_optimal_params -> get_optimal_params: the outer entry first,
    the inner one at the line that failed inside get_optimal_params."""
    with pytest.raises(Boom) as direct:
        fm.get_optimal_params(Raising(Boom(), str=True))
    with pytest.raises(Boom) as nested:
        fm.apply_optimal_params({"model": Raising(Boom(), str=True)})
    outer, inner = module_entries(nested.value)
    assert outer[0] == "routes.free_models.apply_optimal_params"
    assert inner[0] == "routes.free_models.get_optimal_params"
    assert inner[1:3] == module_entries(direct.value)[0][1:3]
    assert outer[2] != definition_line(A)


def test_choices_computation_error_has_an_entry(fm):
    fm.FREE_MODELS = [("Hy3", "hy3-free")]
    with pytest.raises(ValueError) as info:
        fm.get_free_model_choices()
    assert str(info.value) == "need more than 2 values to unpack"
    entries = module_entries(info.value)
    assert [e[0] for e in entries] == ["routes.free_models.get_free_model_choices"]
    assert "unpack" in source_line(entries[0][1], entries[0][2])


# -- deleted globals ---------------------------------------------------------

# (function, arguments, deleted name, function whose statement looks it up)
DELETED_GLOBALS = [
    (G, ("hy3-free",), "FREE_MODEL_OPTIMAL_PARAMS", G),
    (G, ("nemotron-9",), "_FREE_MODEL_FAMILY_PARAMS", G),
    (G, ("nemotron-9",), "_FREE_PARAMS_FALLBACK", G),
    (G, ("unknown",), "_FREE_MAX_TOKENS_FALLBACK", G),
    (A, ({"model": "hy3-free"},), "get_optimal_params", A),
    (A, ({"model": "hy3-free"},), "log", A),
    (C, (), "FREE_MODELS", C),
    (C, (), "get_optimal_params", C),
    (C, (), "FREE_PROVIDER_TYPE", C),
    (C, (), "FREE_API_BASE", C),
    (C, (), "FREE_KEYLESS_PLACEHOLDER", C),
    (R, (900000,), "FREE_MODEL_BASE", R),
    (R, (900000,), "get_free_model_choices", R),
    (R, (900000,), "log", R),
    (R, (900001,), "FREE_MODELS", C),
    (B, ("", {}), "FREE_API_BASE", B),
    (B, ("https://h", {}), "FREE_ATTRIBUTION_HEADERS", B),
]


@pytest.mark.parametrize("name, args, deleted, failing", DELETED_GLOBALS)
def test_deleted_global_raises_name_error(fm, name, args, deleted, failing):
    delattr(fm, deleted)
    with pytest.raises(NameError) as info:
        getattr(fm, name)(*args)
    assert type(info.value) is NameError
    assert str(info.value) == "name '%s' is not defined" % deleted
    assert info.value.name == deleted
    entries = module_entries(info.value)
    assert entries[0][0] == "routes.free_models." + name
    func_name, filename, lineno, _ = entries[-1]
    assert func_name == "routes.free_models." + failing
    assert filename == SOURCE
    assert deleted in source_line(filename, lineno)


def test_deleted_global_falls_back_to_builtins(fm, monkeypatch):
    monkeypatch.setattr(builtins, "FREE_ATTRIBUTION_HEADERS", {"X-From": "builtins"},
                        raising=False)
    del fm.FREE_ATTRIBUTION_HEADERS
    url, headers = fm.build_endpoint("https://h", {})
    assert headers == {"X-From": "builtins"}


def test_runaway_recursion_through_globals(fm):
    fm.get_optimal_params = lambda model_id: fm.apply_optimal_params({"model": model_id})
    with pytest.raises(RecursionError):
        fm.apply_optimal_params({"model": "hy3-free"})


# -- pickle and copy ---------------------------------------------------------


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
