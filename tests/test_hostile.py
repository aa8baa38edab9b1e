"""Hostile callers: arguments and rebound globals whose special methods raise,
answer with the wrong type, rebind or delete the module's globals in the
middle of a call, or call back into the module.

Every scenario runs against the extension and against the pure-Python twin
(the same algorithm written in Python); both must end alike (result or
exception type and message, log records, the state left behind, the order of
the hooks called), and the extension must end as documented.  A crash of the
interpreter fails the whole run.
"""

import functools

import pytest
from _compare import on_both, same
from hostile import CollidesWith, LooksLike


class _Nothing:
    """ "No expectation": one object, kept by copy and deepcopy."""

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __repr__(self):
        return "NOTHING"


NOTHING = _Nothing()
FALLBACK = {"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384}
LAGUNA_ROW = {"temperature": 0.2, "top_p": 0.9, "max_tokens": 16384}
ATTRIBUTION = {"HTTP-Referer": "https://orvanta.app", "X-Title": "Orvanta"}
DEFAULT_URL = "https://opencode.ai/zen/v1/chat/completions"


def boom(exc_type=RuntimeError, text="boom"):
    def method(*args, **kwargs):
        raise exc_type(text)

    return method


def klass(name="Hostile", bases=(), **methods):
    """A new class ``name`` with the given methods."""
    return type(name, bases, methods)


def obj(name="Hostile", bases=(), **methods):
    """An instance of a new class ``name`` with the given methods."""
    return klass(name, bases, **methods)()


class Recorder:
    """A dict-like configuration that records its hooks in ``events``."""

    def __init__(self, events, data=None, fail_set=None, fail_update=None):
        self.events, self.data = events, dict(data or {})
        self.fail_set, self.fail_update = fail_set, fail_update

    def __bool__(self):
        return True

    def get(self, key, *default):
        self.events.append(("get", key) + default)
        return self.data.get(key, *default)

    def update(self, other):
        self.events.append(("update", dict(other)))
        if self.fail_update:
            raise self.fail_update
        self.data.update(other)

    def __setitem__(self, key, value):
        self.events.append(("set", key, value))
        if self.fail_set:
            raise self.fail_set
        self.data[key] = value


class Verbatim(str):
    """A str subclass that survives str() and strip(), so that its own lower() runs."""

    def __str__(self):
        return self

    def strip(self, *chars):
        return self


class Grow(str):
    """A model id of a row appended while the rows are walked."""


class Opt(dict):
    """A parameter dict whose ``items`` answers with ``pairs``."""

    pairs = ()

    def items(self):
        return self.pairs


# -- the table of scenarios ----------------------------------------------------
#
# A scenario is ``fn(ns, events)``: it prepares its hostile objects against the
# namespace ``ns`` (the module or the twin) and returns the call to make and a
# function that reports the state left behind.  ``case`` records what the
# algorithm gives.

CASES = []


def case(
    raises=None, message=None, returns=NOTHING, state=NOTHING, events=NOTHING, records=0, check=None
):
    expected = dict(
        raises=raises,
        message=message,
        returns=returns,
        state=state,
        events=events,
        records=records,
        check=check,
    )

    def register(fn):
        CASES.append(pytest.param(fn, expected, id=fn.__name__))
        return fn

    return register


@case(raises=TypeError, message="__bool__ should return bool, returned int")
def optimal_bool_returns_int(ns, events):
    model_id = obj(__bool__=lambda self: 1)
    return lambda: ns.get_optimal_params(model_id), None


@case(raises=ValueError, message="__len__() should return >= 0")
def optimal_len_negative(ns, events):
    model_id = obj(__len__=lambda self: -1)
    return lambda: ns.get_optimal_params(model_id), None


@case(raises=AttributeError, message="'int' object has no attribute 'lower'")
def optimal_strip_returns_int(ns, events):
    text = klass("Text", (str,), strip=lambda self: 7)("hy3-free")
    model_id = obj(__str__=lambda self: text)
    return lambda: ns.get_optimal_params(model_id), None


@case(returns=LAGUNA_ROW, events=["eq", "eq"])  # membership test, then subscription
def optimal_exact_match_uses_the_ids_hash_and_eq(ns, events):
    class Alias(str):
        def __hash__(self):
            return hash("laguna-s-2.1-free")

        def __eq__(self, other):
            events.append("eq")
            return other == "laguna-s-2.1-free"

    model_id = klass("Text", (Verbatim,), lower=lambda self: Alias("an alias"))("An Alias")
    return lambda: ns.get_optimal_params(model_id), None


@case(raises=NameError, message="name '_FREE_MODEL_FAMILY_PARAMS' is not defined")
def optimal_str_deletes_the_family_table(ns, events):
    def convert(self):
        del vars(ns)["_FREE_MODEL_FAMILY_PARAMS"]
        return "unknown"

    model_id = obj(__str__=convert)
    return lambda: ns.get_optimal_params(model_id), None


@case(raises=NameError, message="name 'FREE_MODEL_OPTIMAL_PARAMS' is not defined")
def optimal_str_clears_the_namespace(ns, events):
    def convert(self):
        vars(ns).clear()
        return "hy3-free"

    model_id = obj(__str__=convert)
    return lambda: ns.get_optimal_params(model_id), None


@case(returns={"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384})
def optimal_str_deletes_the_running_function(ns, events):
    def convert(self):
        del vars(ns)["get_optimal_params"]
        return "hy3-free"

    model_id = obj(__str__=convert)
    function = ns.get_optimal_params
    return lambda: function(model_id), None


@case(raises=KeyError, message="'gone'")
def optimal_table_contains_but_cannot_subscript(ns, events):
    ns.FREE_MODEL_OPTIMAL_PARAMS = obj(
        __contains__=lambda self, key: True, __getitem__=boom(KeyError, "gone")
    )
    return lambda: ns.get_optimal_params("hy3-free"), None


@case(raises=RuntimeError, message="walk")
def optimal_family_walk_raises(ns, events):
    def walk():
        yield ("zzz", {})
        raise RuntimeError("walk")

    ns._FREE_MODEL_FAMILY_PARAMS = walk()
    return lambda: ns.get_optimal_params("abc"), None


@case(raises=TypeError, message="iter() returned non-iterator of type 'int'")
def optimal_family_entry_iter_returns_int(ns, events):
    ns._FREE_MODEL_FAMILY_PARAMS = [obj(__iter__=lambda self: 5)]
    return lambda: ns.get_optimal_params("abc"), None


@case(raises=TypeError, message="cannot unpack non-iterable Entry object")
def optimal_family_entry_not_iterable(ns, events):
    ns._FREE_MODEL_FAMILY_PARAMS = [obj("Entry")]
    return lambda: ns.get_optimal_params("abc"), None


@case(raises=ValueError, message="too many values to unpack (expected 2)", events=[0, 1, 2])
def optimal_family_entry_iterator_too_long_stops_after_one_extra(ns, events):
    def entry():
        for i in range(10):
            events.append(i)
            yield "hy"

    ns._FREE_MODEL_FAMILY_PARAMS = [entry()]
    return lambda: ns.get_optimal_params("abc"), None


@case(returns={"seed": 1, "top_p": 0.5})
def optimal_family_walk_rebinds_the_fallback(ns, events):
    def walk():
        ns._FREE_PARAMS_FALLBACK = {"seed": 1}
        yield ("hy", {"top_p": 0.5})

    ns._FREE_MODEL_FAMILY_PARAMS = walk()
    return lambda: ns.get_optimal_params("hyper"), None


@case(returns={"temperature": 0.7, "top_p": 0.1})
def optimal_family_entry_list_subclass_is_iterated(ns, events):
    class Pair(list):
        def __iter__(self):
            return iter(("hy", {"top_p": 0.1}))

    ns._FREE_MODEL_FAMILY_PARAMS = [Pair()]
    return lambda: ns.get_optimal_params("hyper"), None


@case(raises=ValueError, message="need more than 1 value to unpack")
def optimal_family_entry_tuple_subclass_iterates_short(ns, events):
    class Pair(tuple):
        def __iter__(self):
            return iter(("hy",))

    ns._FREE_MODEL_FAMILY_PARAMS = [Pair(("hy", {}, None))]
    return lambda: ns.get_optimal_params("hyper"), None


@case(raises=LookupError, message="keys")
def optimal_family_params_keys_raises(ns, events):
    ns._FREE_MODEL_FAMILY_PARAMS = [("hy", obj(keys=boom(LookupError, "keys")))]
    return lambda: ns.get_optimal_params("hyper"), None


@case(raises=LookupError, message="item")
def optimal_family_params_getitem_raises(ns, events):
    ns._FREE_MODEL_FAMILY_PARAMS = [
        ("hy", obj(keys=lambda self: ["a"], __getitem__=boom(LookupError, "item")))
    ]
    return lambda: ns.get_optimal_params("hyper"), None


@case(raises=TypeError, message="tuple for startswith must only contain str, not NoneType")
def optimal_family_prefix_tuple_with_none(ns, events):
    ns._FREE_MODEL_FAMILY_PARAMS = [(("x", None), {})]
    return lambda: ns.get_optimal_params("hyper"), None


@case(returns={"temperature": 0.7, "top_p": 0.95, "max_tokens": 16384})
def optimal_family_prefix_empty_tuple_matches_nothing(ns, events):
    ns._FREE_MODEL_FAMILY_PARAMS = [((), {"top_p": 0})]
    return lambda: ns.get_optimal_params("hyper"), None


@case(raises=RecursionError)
def optimal_runaway_recursion_through_a_family_entry(ns, events):
    ns._FREE_MODEL_FAMILY_PARAMS = [obj(__iter__=lambda self: iter(ns.get_optimal_params("zz")))]
    return lambda: ns.get_optimal_params("zz"), None


@case(
    raises=ValueError,
    message="update",
    state={"model": "x"},
    events=[("get", "model"), ("update", FALLBACK)],
)
def apply_update_raises(ns, events):
    cfg = Recorder(events, {"model": "x"}, fail_update=ValueError("update"))
    return lambda: ns.apply_optimal_params(cfg), lambda: cfg.data


@case(raises=TypeError, message="'int' object is not callable")
def apply_logger_info_not_callable(ns, events):
    ns.log = obj("Logger", info=5)
    cfg = {"model": "hy"}
    return lambda: ns.apply_optimal_params(cfg), None


@case(
    raises=LookupError,
    message="late",
    state={
        "model": "hy3-free",
        "temperature": 0.7,
        "top_p": 0.95,
        "max_tokens": 16384,
        "_free_top_p": 0.95,
    },
)
def apply_update_rebinds_the_logger(ns, events):
    cfg = Recorder(events, {"model": "hy3-free"})
    original_update = cfg.update

    def update(other):
        ns.log = obj("Logger", info=boom(LookupError, "late"))
        original_update(other)

    cfg.update = update
    return lambda: ns.apply_optimal_params(cfg), lambda: cfg.data


@case(
    raises=ValueError,
    message="need more than 1 value to unpack",
    state={"model": "m", "top_p": 0.5, "_free_top_p": 0.5},
)
def apply_params_items_too_short(ns, events):
    params = Opt(top_p=0.5)
    params.pairs = [("top_p",)]
    ns.get_optimal_params = lambda model_id: params
    cfg = {"model": "m"}
    return lambda: ns.apply_optimal_params(cfg), lambda: cfg


@case(raises=ValueError, message="too many values to unpack (expected 2)")
def apply_params_items_too_long(ns, events):
    params = Opt(top_p=0.5)
    params.pairs = [("top_p", 0.5, 1)]
    ns.get_optimal_params = lambda model_id: params
    return lambda: ns.apply_optimal_params({"model": "m"}), None


@case(raises=TypeError, message="cannot unpack non-iterable int object")
def apply_params_items_not_pairs(ns, events):
    params = Opt(top_p=0.5)
    params.pairs = [3]
    ns.get_optimal_params = lambda model_id: params
    return lambda: ns.apply_optimal_params({"model": "m"}), None


@case(raises=TypeError, message="'int' object is not iterable")
def apply_params_items_not_iterable(ns, events):
    params = Opt(top_p=0.5)
    params.pairs = 3
    ns.get_optimal_params = lambda model_id: params
    return lambda: ns.apply_optimal_params({"model": "m"}), None


@case(
    returns=NOTHING,
    records=1,
    events=[("[FREE MODELS] auto-filled optimal params for %s: %s", "m", {"top_p": 0.5, "k": 1})],
)
def apply_logs_a_snapshot_of_the_params(ns, events):
    params = Opt(top_p=0.5)
    params.pairs = [("top_p", 0.5), ["k", 1]]
    ns.get_optimal_params = lambda model_id: params
    real_log = ns.log

    def info(self, *args):
        events.append(args)
        assert args[2] is not params and type(args[2]) is dict
        real_log.info(*args)

    ns.log = obj("Logger", info=info)
    return lambda: ns.apply_optimal_params({"model": "m"}), None


@case(raises=RecursionError, state=["model"])
def apply_runaway_recursion_in_c_through_a_rebound_lookup(ns, events):
    cfg = {}
    cfg["model"] = cfg  # cfg.get("model") is cfg itself
    ns.get_optimal_params = ns.apply_optimal_params
    return lambda: ns.apply_optimal_params(cfg), lambda: list(cfg)


@case(raises=RecursionError)
def apply_update_calls_back_into_the_module(ns, events):
    cfg = Recorder(events, {"model": "hy"})
    cfg.update = lambda other: ns.apply_optimal_params(cfg)
    return lambda: ns.apply_optimal_params(cfg), None


@case(raises=ValueError, message="too many values to unpack (expected 3)", events=[0, 1, 2, 3])
def choices_row_generator_too_long(ns, events):
    def row():
        for i in range(6):
            events.append(i)
            yield i

    ns.FREE_MODELS = [row()]
    return ns.get_free_model_choices, None


@case(
    raises=NameError, message="name 'get_optimal_params' is not defined", events=["row 0", "row 1"]
)
def choices_rows_delete_the_lookup_between_rows(ns, events):
    def rows():
        events.append("row 0")
        yield ("A", "a", 1)
        del vars(ns)["get_optimal_params"]
        events.append("row 1")
        yield ("B", "b", 2)

    ns.FREE_MODELS = rows()
    return ns.get_free_model_choices, None


@case(returns=NOTHING, events=[("max_tokens", 16384), ("temperature", 0.0), ("top_p", 0.95)] * 4)
def choices_params_get_rebinds_the_fallback_between_reads(ns, events):
    def opt_get(self, key, default):
        events.append((key, default))
        if key == "max_tokens":
            ns._FREE_PARAMS_FALLBACK = {"temperature": 0.0, "top_p": 0.95}
        return default

    ns.get_optimal_params = lambda model_id: obj("Opt", get=opt_get)
    return ns.get_free_model_choices, None


def reads_after_the_lookup(outcome):
    # Each row's constants are read after its parameter lookup ran.
    assert [(e["provider"], e["api_type"], e["api_base"]) for e in outcome.result] == [
        (0, 0, "moved:" + e["model"]) for e in outcome.result
    ]


@case(check=reads_after_the_lookup)
def choices_lookup_rebinds_the_constants_of_its_row(ns, events):
    def lookup(model_id):
        ns.FREE_API_BASE = "moved:" + model_id
        ns.FREE_PROVIDER_TYPE = 0
        return {}

    ns.get_optimal_params = lookup
    return ns.get_free_model_choices, None


@case(returns=NOTHING)
def choices_rows_list_grows_and_shrinks_while_walked(ns, events):
    rows = [("A", "hy3-free", 1)]

    def lookup(model_id):
        if len(rows) < 3:
            rows.append(("N", Grow("n%d" % len(rows)), len(rows)))
        else:
            rows.clear()
        return {}

    ns.FREE_MODELS = rows
    ns.get_optimal_params = lookup
    return ns.get_free_model_choices, lambda: list(rows)


@case(raises=RecursionError)
def choices_runaway_recursion_through_the_lookup(ns, events):
    ns.get_optimal_params = lambda model_id: ns.get_free_model_choices()
    return ns.get_free_model_choices, None


# resolve_free_model ----------------------------------------------------------


def index(**methods):
    return obj("Index", **methods)


@case(raises=NameError, message="name 'FREE_MODEL_BASE' is not defined")
def resolve_int_deletes_the_base(ns, events):
    def convert(self):
        del vars(ns)["FREE_MODEL_BASE"]
        return 900001

    return lambda: ns.resolve_free_model(index(__int__=convert)), None


@case(returns=None)
def resolve_int_deletes_the_choices_function_below_the_base(ns, events):
    def convert(self):
        del vars(ns)["get_free_model_choices"]
        return 5

    return lambda: ns.resolve_free_model(index(__int__=convert)), None


@case(raises=LookupError, message="cmp")
def resolve_base_comparison_raises(ns, events):
    ns.FREE_MODEL_BASE = obj("Base", __gt__=boom(LookupError, "cmp"))
    return lambda: ns.resolve_free_model(900001), None


@case(raises=ZeroDivisionError, message="truth")
def resolve_base_comparison_answer_truth_raises(ns, events):
    answer = obj(__bool__=boom(ZeroDivisionError, "truth"))
    ns.FREE_MODEL_BASE = obj("Base", __gt__=lambda self, other: answer)
    return lambda: ns.resolve_free_model(900001), None


@case(
    returns=NOTHING,
    records=1,
    events=[("gt", 7), ("rsub", 7)],
    check=lambda outcome: outcome.result["model"] == "laguna-s-2.1-free",
)
def resolve_base_with_its_own_arithmetic(ns, events):
    ns.FREE_MODEL_BASE = obj(
        "Base",
        __gt__=lambda self, other: events.append(("gt", other)) or False,
        __rsub__=lambda self, other: events.append(("rsub", other)) or 1,
    )
    return lambda: ns.resolve_free_model(7), None


@case(raises=TypeError, message="'>=' not supported between instances of 'str' and 'int'")
def resolve_offset_of_the_wrong_type(ns, events):
    ns.FREE_MODEL_BASE = obj(
        "Base", __gt__=lambda self, other: False, __rsub__=lambda self, other: "1"
    )
    return lambda: ns.resolve_free_model(7), None


class OneArgConfig:
    def get(self, key):
        return "prompt"


@case(raises=TypeError, message="OneArgConfig.get() takes 2 positional arguments but 3 were given")
def resolve_all_config_get_takes_one_argument(ns, events):
    config = OneArgConfig()
    return lambda: ns.resolve_free_model(900001, config), None


@case(raises=ValueError, message="get", records=0)
def resolve_all_config_get_raises_a_value_error(ns, events):
    # Only the index conversion is guarded; this ValueError propagates.
    config = obj(get=boom(ValueError, "get"))
    return lambda: ns.resolve_free_model(900001, config), None


@case(raises=ValueError, message="__len__() should return >= 0")
def resolve_choices_negative_len(ns, events):
    ns.get_free_model_choices = lambda: obj("Choices", __len__=lambda self: -1)
    return lambda: ns.resolve_free_model(900001), None


@case(raises=OverflowError, message="cannot fit 'int' into an index-sized integer")
def resolve_choices_huge_len(ns, events):
    ns.get_free_model_choices = lambda: obj("Choices", __len__=lambda self: 2**70)
    return lambda: ns.resolve_free_model(900001), None


@case(raises=IndexError, message="item")
def resolve_choices_getitem_raises(ns, events):
    ns.get_free_model_choices = lambda: obj(
        "Choices", __len__=lambda self: 5, __getitem__=boom(IndexError, "item")
    )
    return lambda: ns.resolve_free_model(900001), None


@case(raises=RecursionError)
def resolve_runaway_recursion_in_c(ns, events):
    ns.get_free_model_choices = functools.partial(ns.resolve_free_model, 900000)
    return lambda: ns.resolve_free_model(900000), None


@case(raises=RecursionError)
def resolve_runaway_recursion_through_the_logger(ns, events):
    ns.log = obj("Logger", info=lambda self, *args: ns.resolve_free_model(900000))
    return lambda: ns.resolve_free_model(900000), None


@case(raises=AttributeError, message="'int' object has no attribute 'endswith'")
def endpoint_rstrip_returns_int(ns, events):
    api_base = klass("Base", (str,), rstrip=lambda self, chars: 7)("x")
    return lambda: ns.build_endpoint(api_base, None), None


@case(raises=LookupError, message="truth")
def endpoint_endswith_answer_truth_raises(ns, events):
    answer = obj(__bool__=boom(LookupError, "truth"))
    stripped = klass("Stripped", (str,), endswith=lambda self, suffix: answer)("x")
    api_base = klass("Base", (str,), rstrip=lambda self, chars: stripped)("x")
    return lambda: ns.build_endpoint(api_base, None), None


@case(
    returns=(("joined", "/chat/completions"), ATTRIBUTION),
    events=[("rstrip", "/"), ("endswith", "/v1")],
)
def endpoint_base_methods_answer_with_other_types(ns, events):
    class Stripped(str):
        def endswith(self, suffix):
            events.append(("endswith", suffix))
            return "yes"

        def __add__(self, other):
            return ("joined", other)

    api_base = klass(
        "Base", (str,), rstrip=lambda self, chars: events.append(("rstrip", chars)) or Stripped("x")
    )("x")
    return lambda: ns.build_endpoint(api_base, {}), None


@case(raises=LookupError, message="keys", state={"a": 1})
def endpoint_headers_keys_raises(ns, events):
    data = {"a": 1}
    headers = obj("Headers", keys=boom(LookupError, "keys"), __getitem__=lambda self, k: data[k])
    return lambda: ns.build_endpoint(None, headers), lambda: data


@case(raises=KeyError, message="'b'")
def endpoint_headers_getitem_raises(ns, events):
    headers = obj("Headers", keys=lambda self: ["a", "b"], __getitem__=lambda self, k: {"a": 1}[k])
    return lambda: ns.build_endpoint(None, headers), None


@case(raises=TypeError, message="Headers.keys() returned a non-iterable (type int)")
def endpoint_headers_keys_not_iterable(ns, events):
    headers = obj("Headers", keys=lambda self: 5)
    return lambda: ns.build_endpoint(None, headers), None


@case(
    raises=ValueError, message="dictionary update sequence element #1 has length 3; 2 is required"
)
def endpoint_headers_pairs_of_three(ns, events):
    return lambda: ns.build_endpoint(None, [("a", 1), ("b", 2, 3)]), None


@case(raises=LookupError, message="hash")
def endpoint_headers_key_hash_raises(ns, events):
    key = obj("Key", __hash__=boom(LookupError, "hash"))
    return lambda: ns.build_endpoint(None, [(key, 1)]), None


@case(
    returns=(
        DEFAULT_URL,
        {"x": 1, "z": 2, "HTTP-Referer": "https://orvanta.app", "X-Title": "Orvanta"},
    ),
    state=[("Authorization", "t"), ("x", 1), ("AUTHORIZATION", "u"), ("z", 2)],
)
def endpoint_dict_subclass_with_its_own_iteration(ns, events):
    class Headers(dict):
        def __iter__(self):
            return iter(["x", "AUTHORIZATION", "z", "Authorization"])

        def keys(self):
            return list(iter(self))

    headers = Headers(Authorization="t", x=1, AUTHORIZATION="u", z=2)
    return lambda: ns.build_endpoint(None, headers), lambda: list(dict.items(headers))


@case(returns=(DEFAULT_URL, {"HTTP-Referer": "h", "X-Title": "x"}))
def endpoint_attribution_mapping_deletes_names_while_merged(ns, events):
    def keys(self):
        for name in ("build_endpoint", "FREE_API_BASE", "FREE_ATTRIBUTION_HEADERS"):
            vars(ns).pop(name, None)
        return ["HTTP-Referer", "X-Title"]

    ns.FREE_ATTRIBUTION_HEADERS = obj(
        "Attribution", keys=keys, __getitem__=lambda self, k: k[0].lower()
    )
    function = ns.build_endpoint
    return lambda: function(None, {"authorization": "a", "Authorization": "b"}), None


class Sensitive(str):
    """A header name whose comparisons raise: the case rule reads its characters only."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise AssertionError("compared")

    def lower(self):
        raise AssertionError("lowered")


@case(raises=LookupError, message="compared", state=1)
def endpoint_exact_removal_compares_a_colliding_key(ns, events):
    headers = {CollidesWith("Authorization"): 1}
    return lambda: ns.build_endpoint(None, headers), lambda: len(headers)


@case(returns=(DEFAULT_URL, {"a": 1, "Late": "yes"}))
def endpoint_headers_copy_rebinds_the_attribution(ns, events):
    def getitem(self, key):
        ns.FREE_ATTRIBUTION_HEADERS = {"Late": "yes", "authorization": "no"}
        return 1

    headers = obj("Headers", keys=lambda self: ["a"], __getitem__=getitem)
    return lambda: ns.build_endpoint(None, headers), None


def keeps_near_misses(outcome):
    url, headers = outcome.result
    assert url == "/v1/chat/completions"
    assert [type(k) for k in headers] == [str, LooksLike, tuple, bytes, str, str, str]
    assert list(headers.values()) == [2, 3, 4, 5, 6, "https://orvanta.app", "Orvanta"]


@case(check=keeps_near_misses)
def endpoint_case_rule_reads_characters_only(ns, events):
    # Removed: the str subclass; kept: a non-ASCII "ı", a non-str key equal
    # to "authorization", a tuple, bytes and a name with a trailing blank.
    headers = {
        Sensitive("AuthoriZation"): 1,
        "Authorızation": 2,
        LooksLike("authorization"): 3,
        ("authorization",): 4,
        b"authorization": 5,
        "authorization ": 6,
    }
    return lambda: ns.build_endpoint("/v1", headers), None


class Clearing:
    """A header name that empties the merged dict when compared while it is
    being cleaned (it shares its hash with the credential keys)."""

    def __hash__(self):
        return 42

    def __eq__(self, other):
        import gc

        if isinstance(other, Credential):
            for referrer in gc.get_referrers(self):
                if type(referrer) is dict and "X-Title" in referrer:
                    referrer.clear()
        return False


class Credential(str):
    def __hash__(self):
        return 42

    __eq__ = str.__eq__


@case(returns=(DEFAULT_URL, {}), state=3)
def endpoint_key_comparison_empties_the_dict_during_cleaning(ns, events):
    headers = {Clearing(): 0, Credential("AUTHORIZATION"): 1, Credential("authorization"): 2}
    return lambda: ns.build_endpoint(None, headers), lambda: len(headers)


@case(raises=RecursionError)
def endpoint_runaway_recursion_through_rstrip(ns, events):
    api_base = klass("Base", (str,), rstrip=lambda self, chars: ns.build_endpoint(self, None))("x")
    return lambda: ns.build_endpoint(api_base, None), None


# -- the runner ----------------------------------------------------------------


@pytest.mark.parametrize("scenario, expected", CASES)
def test_hostile(scenario, expected):
    def prepare(impl):
        events = []
        call, report = scenario(impl, events)
        return call, lambda: (report() if report else None, events)

    # Runaway recursion stops at a depth of its own in each: there only the
    # exception types and the log records are compared.
    recursion = expected["raises"] is RecursionError
    outcomes = on_both(prepare, exact=not recursion)
    # And the module ends as the algorithm says.
    for outcome in outcomes:
        outcome.state, outcome.events = outcome.state
        if expected["raises"] is not None:
            assert type(outcome.error) is expected["raises"], outcome.describe()
            if expected["message"] is not None:
                assert str(outcome.error) == expected["message"]
        else:
            assert outcome.error is None, outcome.describe()
            if expected["returns"] is not NOTHING:
                same(outcome.result, expected["returns"], "result")
        if expected["state"] is not NOTHING:
            same(outcome.state, expected["state"], "state")
        if expected["events"] is not NOTHING:
            same(outcome.events, expected["events"], "events")
        assert len(outcome.records) == expected["records"]
        if expected["check"] is not None:
            expected["check"](outcome)
