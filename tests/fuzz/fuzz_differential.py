#!/usr/bin/env python3
"""Differential fuzzing: routes.free_models against its pure-Python twin.

Each input (a byte string) is decoded into a short scenario: calls of the five
functions with ids, configurations, header sets, indices and hostile objects,
interleaved with rebinding, deleting and changing in place the module's
globals (tables, the logger, the functions themselves), some of it from
inside a call.  Every step runs on the module and on the twin, each with its
own freshly built objects, and the two must agree on the result (types and
key order included), the exception type and message, the log records, and
the module's tables afterwards.  A difference raises Divergence.

The decoding needs nothing but the standard library, so an input can be
replayed anywhere (a debug or sanitizer build, where atheris cannot run);
atheris only drives the search, guided by the coverage of this harness and of
the twin.

    python tests/fuzz/fuzz_differential.py [libFuzzer options] CORPUS_DIR...
        # atheris: e.g. -max_total_time=150 build/fuzz/corpus tests/fuzz/corpus
    python tests/fuzz/fuzz_differential.py --replay PATH...
        # every file under the given files/directories, without atheris
    python tests/fuzz/fuzz_differential.py --show FILE
        # the scenario an input decodes to
"""

import logging
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from _compare import captured_records  # noqa: E402
from _twin_loader import load_twin  # noqa: E402

import routes.free_models as fm  # noqa: E402

twin = load_twin()

FUNCTIONS = (
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
)
PARAMETERS = {
    "get_optimal_params": ("model_id",),
    "apply_optimal_params": ("cfg",),
    "get_free_model_choices": (),
    "resolve_free_model": ("model_index", "all_config"),
    "build_endpoint": ("api_base", "headers"),
}
TABLES = (
    "FREE_MODEL_BASE",
    "FREE_PROVIDER_TYPE",
    "FREE_API_BASE",
    "FREE_KEYLESS_PLACEHOLDER",
    "FREE_ATTRIBUTION_HEADERS",
    "FREE_MODELS",
    "FREE_MODEL_OPTIMAL_PARAMS",
    "_FREE_MODEL_FAMILY_PARAMS",
    "_FREE_PARAMS_FALLBACK",
    "_FREE_MAX_TOKENS_FALLBACK",
)
GLOBALS = TABLES + ("log",) + FUNCTIONS

IDS = (
    "hy3-free",
    "laguna-s-2.1-free",
    "nemotron-3-ultra-free",
    "nemotron-3.5-lightning-free",
    "HY3-FREE",
    " hy3-free ",
    "\thy3-free\n",
    "nemotron",
    "nemotron-9",
    "laguna",
    "laguna-x",
    "hy",
    "h",
    "",
    " ",
    "gpt-x",
    "Ünïcode-hy",
    "İstanbul",
    "ß",
    "\u3000hy3-free",
    "\x1chy",
    "ＨＹ3",
    "hy3-free\x00",
    "Nemotron-3-Ultra-Free",
    "model",
    "temperature",
    "top_p",
    "max_tokens",
    "system_prompt",
    "\U0001f600hy",
)
URLS = (
    "https://opencode.ai/zen/v1",
    "https://r/v1/",
    "https://r/v1//",
    "http://127.0.0.1:8081",
    "/v1",
    "/",
    "",
    "v1",
    "https://r/V1",
    "https://r/v1 ",
    "ü/v1",
    "\U0001f600/",
)
HEADER_KEYS = (
    "Authorization",
    "authorization",
    "AUTHORIZATION",
    "AuThOrIzAtIoN",
    "Authorizatio",
    "Authorızation",
    "X-Title",
    "HTTP-Referer",
    "Content-Type",
    "model",
    "system_prompt",
    "get",
    "ＡＵＴＨＯＲＩＺＡＴＩＯＮ",
    "authorization ",
)
STRINGS = IDS + URLS + HEADER_KEYS
NUMBERS = (
    0,
    1,
    -1,
    2,
    16384,
    192000,
    899999,
    900000,
    900001,
    900002,
    900003,
    900004,
    900005,
    2**63,
    -(2**63),
    10**30,
)
FLOATS = (0.0, -0.0, 0.5, 900001.5, 900000.0, float("nan"), float("inf"), -float("inf"), 1e300)
METHODS = (
    "__bool__",
    "__str__",
    "__eq__",
    "__hash__",
    "__len__",
    "__iter__",
    "__getitem__",
    "get",
    "update",
    "keys",
    "items",
    "__index__",
    "__int__",
    "__lt__",
    "__ge__",
    "__sub__",
    "strip",
    "lower",
    "rstrip",
    "endswith",
    "__add__",
    "__contains__",
    "__setitem__",
)
BASES = {"object": object, "str": str, "int": int, "dict": dict, "list": list, "tuple": tuple}


class Divergence(AssertionError):
    pass


class Reader:
    """Bytes read as small choices; past the end every choice is 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def below(self, n):
        return self.byte() % n if n <= 256 else (self.byte() << 8 | self.byte()) % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def more(self):
        return self.pos < len(self.data)


# -- recipes: plain data that builds the same objects for either side ---------


def gen_value(r, depth=0):
    kind = r.below(24 if depth < 3 else 10)
    if kind == 0:
        return ("none",)
    if kind == 1:
        return ("bool", r.below(2) == 1)
    if kind == 2:
        return ("int", r.pick(NUMBERS))
    if kind == 3:
        return ("float", r.pick(FLOATS))
    if kind in (4, 5, 6):
        return ("str", r.pick(STRINGS))
    if kind == 7:
        return ("bytes", r.pick(URLS).encode())
    if kind == 8:
        return ("fn", r.pick(FUNCTIONS))
    if kind == 9:
        return ("row", r.pick(IDS), r.pick(IDS), r.pick(NUMBERS))
    if kind in (10, 11):
        return (
            "list" if kind == 10 else "tuple",
            tuple(gen_value(r, depth + 1) for _ in range(r.below(4))),
        )
    if kind in (12, 13, 14):
        return ("dict", tuple((gen_key(r), gen_value(r, depth + 1)) for _ in range(r.below(5))))
    if kind == 15:
        return ("params", r.pick(FLOATS + (0.7, 0.2)), r.pick(FLOATS + (0.95,)), r.pick(NUMBERS))
    return gen_hostile(r, depth)


def gen_key(r):
    kind = r.below(8)
    if kind < 6:
        return ("str", r.pick(STRINGS))
    if kind == 6:
        return ("int", r.pick(NUMBERS))
    return ("hostile", "str", (("__eq__", ("raise",)),), ("str", r.pick(HEADER_KEYS)))


def gen_hostile(r, depth):
    """An object of a new class (maybe a subclass of a builtin) whose chosen
    methods raise, return odd values, change the module's globals or call a
    module function, on the k-th call or every call."""
    base = r.pick(tuple(BASES))
    methods = []
    for _ in range(r.below(4)):
        name = r.pick(METHODS)
        how = r.below(8)
        if name == "__hash__" and how not in (0, 2, 3):
            how = 7  # a key's hash must stay the same while it is in a dict
        if how == 0:
            behaviour = ("raise",)
        elif how == 1:
            behaviour = ("raise_on", 1 + r.below(3))
        elif how in (2, 3) and name == "__hash__":
            # An int: CPython 3.11 keeps a reference to any other value that
            # __hash__ gives (besides raising TypeError).
            behaviour = ("return", ("int", r.pick(NUMBERS)))
        elif how in (2, 3):
            behaviour = ("return", gen_value(r, depth + 1))
        elif how == 4:
            behaviour = ("set", r.pick(GLOBALS), gen_value(r, depth + 1))
        elif how == 5:
            behaviour = ("del", r.pick(GLOBALS))
        elif how == 6 and depth < 2:
            function = r.pick(FUNCTIONS)
            behaviour = (
                "call",
                function,
                tuple(gen_value(r, depth + 1) for _ in PARAMETERS[function]),
            )
        else:
            behaviour = ("delegate",)
        methods.append((name, behaviour))
    value = {
        "str": ("str", r.pick(STRINGS)),
        "int": ("int", r.pick(NUMBERS)),
        "object": ("none",),
    }.get(base, (base, ()))
    if base in ("dict", "list", "tuple") and r.below(2):
        filled = gen_value(r, depth + 1)
        if filled[0] == base:
            value = filled
    return ("hostile", base, tuple(dict(methods).items()), value)


class Side:
    """The module or the twin, with the functions it started with."""

    def __init__(self, name, module):
        self.name = name
        self.module = module
        self.namespace = vars(module)
        self.saved = dict(self.namespace)
        self.functions = {name: self.saved[name] for name in FUNCTIONS}
        self.function_names = {id(f): name for name, f in self.functions.items()}

    def restore(self):
        self.namespace.clear()
        self.namespace.update(self.saved)


_classes = {}


class HostileError(LookupError):
    pass


def hostile_class(base_name, methods):
    key = (base_name, methods)
    cls = _classes.get(repr(key))  # repr: a recipe may hold a NaN
    if cls is not None:
        return cls
    base = BASES[base_name]
    namespace = {"__repr__": lambda self: "<hostile %s>" % base_name, "_recipe": key}
    for name, behaviour in methods:
        namespace[name] = make_method(name, behaviour, base)
        if name == "__eq__" and "__hash__" not in dict(methods):
            namespace["__hash__"] = base.__hash__ if base is not object else object.__hash__
    cls = type("Hostile" + base_name.capitalize(), (base,), namespace)
    if len(_classes) > 2000:  # a long run meets many recipes
        _classes.clear()
    _classes[repr(key)] = cls
    return cls


def make_method(name, behaviour, base):
    kind = behaviour[0]

    def method(self, *args):
        side = object.__getattribute__(self, "_side")
        counts = object.__getattribute__(self, "_counts")
        counts[name] = counts.get(name, 0) + 1
        if kind == "raise" or (kind == "raise_on" and counts[name] == behaviour[1]):
            raise HostileError("hostile %s" % name)
        if name == "__getitem__" and counts[name] > 16:
            # An endless sequence would keep dict() and unpacking busy for ever.
            raise IndexError("hostile sequence ends")
        if kind == "return":
            return build(behaviour[1], side)
        if kind == "set":
            side.namespace[behaviour[1]] = build(behaviour[2], side)
        elif kind == "del":
            side.namespace.pop(behaviour[1], None)
        elif kind == "call":
            getattr(side.module, behaviour[1])(*[build(v, side) for v in behaviour[2]])
        original = getattr(base, name, None)
        if original is None:
            raise AttributeError(name)
        return original(self, *args)

    method.__name__ = name
    return method


def build(recipe, side):
    kind = recipe[0]
    if kind == "none":
        return None
    if kind in ("bool", "int", "float", "str", "bytes"):
        return recipe[1]
    if kind == "fn":
        return side.functions[recipe[1]]
    if kind == "row":
        return (recipe[1], recipe[2], recipe[3])
    if kind == "list":
        return [build(v, side) for v in recipe[1]]
    if kind == "tuple":
        return tuple(build(v, side) for v in recipe[1])
    if kind == "dict":
        out = {}
        for k, v in recipe[1]:
            try:
                out[build(k, side)] = build(v, side)
            except RecursionError:
                # Built inside a hostile method of a recursive scenario, this
                # dict may be where the recursion limit falls; swallowed, it
                # would let that innermost call succeed and the scenario end
                # in whatever the hostile method does next.  Where the limit
                # falls differs between the two sides (the module's calls are
                # not Python frames), so it must reach the caller as it is.
                raise
            except Exception:  # noqa: BLE001 - an unhashable key is left out
                pass
        return out
    if kind == "params":
        return {"temperature": recipe[1], "top_p": recipe[2], "max_tokens": recipe[3]}
    if kind == "hostile":
        _, base_name, methods, value = recipe
        cls = hostile_class(base_name, methods)
        inner = build(value, side)
        if base_name in ("str", "int", "tuple"):
            obj = cls.__new__(cls, inner) if inner is not None else cls.__new__(cls)
        else:
            obj = cls.__new__(cls)
            if base_name == "dict":
                dict.update(obj, inner)
            elif base_name == "list":
                list.extend(obj, inner)
        attributes = object.__getattribute__(obj, "__dict__")
        attributes["_side"] = side
        attributes["_counts"] = {}
        return obj
    raise ValueError(recipe)


# -- comparing what came out -----------------------------------------------


def canon(x, side, depth=0):
    """A plain, comparable description of `x` that runs none of its code."""
    if depth > 20:
        return ("deep",)
    t = type(x)
    if x is None or t is bool:
        return (t.__name__, x)
    if t is float:
        return ("float", repr(x))
    if t in (int, str, bytes):
        return (t.__name__, x)
    if id(x) in side.function_names and x is side.functions[side.function_names[id(x)]]:
        return ("fn", side.function_names[id(x)])
    if t is side.module.__class__ and x is side.module:
        return ("module",)
    recipe = t.__dict__.get("_recipe")
    if recipe is not None:
        base = BASES[recipe[0]]
        if base is dict:
            inner = [
                (canon(k, side, depth + 1), canon(v, side, depth + 1)) for k, v in dict.items(x)
            ]
        elif base in (list, tuple):
            inner = [canon(v, side, depth + 1) for v in base.__iter__(x)]
        elif base in (str, int):
            inner = base.__repr__(x)
        else:
            inner = None
        return ("hostile", recipe, inner)
    if t is dict:
        return (
            "dict",
            [(canon(k, side, depth + 1), canon(v, side, depth + 1)) for k, v in dict.items(x)],
        )
    if t in (list, tuple):
        return (t.__name__, [canon(v, side, depth + 1) for v in x])
    if isinstance(x, logging.Logger):
        return ("logger", x.name)
    return ("other", t.__name__)


def error_text(exc):
    try:
        text = str(exc)
    except Exception as inner:  # noqa: BLE001
        return "<str failed: %s>" % type(inner).__name__
    # The module's functions are of its own type; the twin's are Python's;
    # and the twin is a module of another name.
    return text.replace("routes.free_models.function", "function").replace(
        "'%s'" % twin.__name__, "'routes.free_models'"
    )


def run_call(side, function, style, args, kwargs):
    target = (
        side.namespace.get(function, side.functions[function])
        if style == "global"
        else side.functions[function]
    )
    with captured_records() as records:
        try:
            result = ("ok", canon(target(*args, **kwargs), side))
        except RecursionError:
            result = ("recursion",)
        except Exception as exc:  # noqa: BLE001 - compared
            text = error_text(exc)
            if type(exc) is TypeError and text.startswith(tuple(f + "() " for f in FUNCTIONS)):
                # Binding errors: the twin binds as Python functions do, the
                # module words its messages as builtin functions do.
                text = "binding error of " + text.split("(")[0]
            result = ("raised", type(exc).__name__, text)
    logged = []
    for record in records:
        logged.append(
            (record.levelno, record.name, canon(record.msg, side), canon(record.args, side))
        )
    return result, logged


def tables(side):
    return [
        (name, canon(side.namespace[name], side)) if name in side.namespace else (name,)
        for name in GLOBALS
    ]


# -- scenarios --------------------------------------------------------------


def gen_argument(r, parameter):
    """Mostly an argument of the kind the parameter takes, else anything."""
    if r.below(3) == 0:
        return gen_value(r)
    if parameter == "model_id":
        return ("str", r.pick(IDS))
    if parameter in ("cfg", "all_config"):
        items = [(("str", "model"), ("str", r.pick(IDS)))] if r.below(4) else []
        for _ in range(r.below(3)):
            items.append(
                (("str", r.pick(("system_prompt", "temperature", "top_p", "x"))), gen_value(r, 2))
            )
        return ("dict", tuple(items))
    if parameter == "model_index":
        return ("int", r.pick(NUMBERS))
    if parameter == "api_base":
        return ("str", r.pick(URLS)) if r.below(4) else ("none",)
    if parameter == "headers":
        return (
            "dict",
            tuple((("str", r.pick(HEADER_KEYS)), ("str", r.pick(IDS))) for _ in range(r.below(5))),
        )
    return gen_value(r)


def gen_scenario(r):
    steps = []
    for _ in range(1 + r.below(6)):
        op = r.below(10)
        if op < 6:
            function = r.pick(FUNCTIONS)
            arity = len(PARAMETERS[function])
            style = r.below(8)
            args = [gen_argument(r, p) for p in PARAMETERS[function]]
            kwargs = ()
            if style == 5 and arity:  # by keyword
                kwargs = tuple(zip(PARAMETERS[function], args))
                args = []
            elif style == 6:  # one argument too many, or too few
                args = args + [gen_value(r)] if r.below(2) or not args else args[:-1]
            elif style == 7:
                kwargs = ((r.pick(PARAMETERS[function] + ("x", "cfg", "self")), gen_value(r)),)
            steps.append(
                ("call", function, "global" if r.below(4) == 0 else "direct", tuple(args), kwargs)
            )
        elif op == 6:
            steps.append(("set", r.pick(GLOBALS), gen_value(r)))
        elif op == 7:
            steps.append(("del", r.pick(GLOBALS)))
        elif op == 8:
            steps.append(("set", r.pick(FUNCTIONS), ("fn", r.pick(FUNCTIONS))))
        else:
            steps.append(("change", r.pick(TABLES[4:9]), r.below(6), gen_value(r), gen_value(r)))
    return steps


def plain_copy(x):
    """A copy of nested exact lists, tuples and dicts; anything else shared."""
    if type(x) is dict:
        return {k: plain_copy(v) for k, v in dict.items(x)}
    if type(x) is list:
        return [plain_copy(v) for v in x]
    if type(x) is tuple:
        return tuple(plain_copy(v) for v in x)
    return x


def change_in_place(side, name, how, a, b):
    """Rebinds `name` to a copy of its table, then changes that copy."""
    if name not in side.namespace:
        return None
    value = plain_copy(side.namespace[name])
    side.namespace[name] = value
    try:
        x, y = build(a, side), build(b, side)
        if isinstance(value, list):
            if how == 0:
                value.append(x)
            elif how == 1 and value:
                value[len(value) // 2] = x
            elif how == 2 and value:
                del value[0]
            elif how == 3:
                value.reverse()
            elif (
                value
                and isinstance(value[0], tuple)
                and len(value[0]) > 1
                and isinstance(value[0][1], dict)
            ):
                value[0][1][x if isinstance(x, str) else "temperature"] = y
        elif isinstance(value, dict):
            if how == 0:
                value[x] = y
            elif how == 1 and value:
                del value[next(iter(value))]
            elif how == 2:
                value.clear()
            elif value:
                inner = value[next(iter(value))]
                if isinstance(inner, dict):
                    inner[x if isinstance(x, str) else "max_tokens"] = y
                    if how == 5:
                        inner.pop("top_p", None)
    except Exception as exc:  # noqa: BLE001 - the same on both sides
        return ("raised", type(exc).__name__, error_text(exc))
    return None


SIDES = (Side("module", fm), Side("twin", twin))


def run_scenario(steps):
    for side in SIDES:
        side.restore()
    try:
        for number, step in enumerate(steps):
            outcomes = []
            for side in SIDES:
                if step[0] == "call":
                    _, function, style, args, kwargs = step
                    got = run_call(
                        side,
                        function,
                        style,
                        [build(a, side) for a in args],
                        {k: build(v, side) for k, v in kwargs},
                    )
                elif step[0] == "set":
                    side.namespace[step[1]] = build(step[2], side)
                    got = None
                elif step[0] == "del":
                    side.namespace.pop(step[1], None)
                    got = None
                else:
                    got = change_in_place(side, *step[1:])
                outcomes.append((got, tables(side)))
            if outcomes[0] != outcomes[1]:
                (got_m, tables_m), (got_t, tables_t) = outcomes
                if got_m != got_t:
                    detail = "outcome\n  module: %r\n  twin:   %r" % (got_m, got_t)
                else:
                    detail = "globals afterwards\n" + "\n".join(
                        "  module: %r\n  twin:   %r" % (m, t)
                        for m, t in zip(tables_m, tables_t)
                        if m != t
                    )
                raise Divergence("step %d of %r\n%s" % (number, steps, detail))
    finally:
        for side in SIDES:
            side.restore()


def TestOneInput(data):
    run_scenario(gen_scenario(Reader(data)))


# -- entry points ------------------------------------------------------------


def corpus_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if os.path.isfile(full):
                    yield full
        else:
            yield path


def replay(paths):
    count = 0
    for path in corpus_files(paths):
        with open(path, "rb") as f:
            data = f.read()
        try:
            TestOneInput(data)
        except Exception:
            print("input %s failed" % path, file=sys.stderr)
            raise
        count += 1
    print("replayed %d inputs, no divergence" % count)
    return count


def main(argv):
    logging.getLogger("orvanta.free_models").propagate = False
    if argv[1:2] == ["--replay"]:
        replay(argv[2:])
        return
    if argv[1:2] == ["--show"]:
        with open(argv[2], "rb") as f:
            for step in gen_scenario(Reader(f.read())):
                print(step)
        return
    import atheris

    for module in (twin, sys.modules[__name__]):
        for value in list(vars(module).values()):
            if type(value).__name__ == "function" and value.__module__ == module.__name__:
                atheris.instrument_func(value)
    atheris.Setup(argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
