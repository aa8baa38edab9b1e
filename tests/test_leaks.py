"""Memory: repeated calls of each function, on its main paths and on its error
paths, leave the number of allocated memory blocks where it was."""

import ctypes
import gc
import logging
import sys

import pytest
from hostile import Boom, Raising

pytestmark = [
    pytest.mark.extension_only("memory of the extension's own allocations"),
    # With PYTHONMALLOC=malloc (the sanitizer build's run) CPython counts no
    # blocks: there AddressSanitizer watches the memory instead.
    pytest.mark.skipif(
        sys.getallocatedblocks() == 0, reason="CPython counts no blocks (PYTHONMALLOC=malloc)"
    ),
]

CALLS = 1000
ROUNDS = 3
TOLERANCE = 30  # blocks; a leak of one block per call shows as >= CALLS


def growth(call):
    """The smallest growth of allocated blocks over ROUNDS runs of CALLS calls,
    after a warm-up."""
    for _ in range(200):
        call()
    grown = []
    for _ in range(ROUNDS):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(CALLS):
            call()
        gc.collect()
        grown.append(sys.getallocatedblocks() - before)
    return min(grown)


def raises(exc_type, func, *args, **kwargs):
    def call():
        try:
            func(*args, **kwargs)
        except exc_type:
            pass
        else:
            raise AssertionError("no %s" % exc_type.__name__)

    return call


def returns(func, *args, **kwargs):
    def call():
        func(*args, **kwargs)

    return call


class Name(str):
    pass


def raw_vectorcall(func, kwnames):
    fn = ctypes.pythonapi.PyObject_Vectorcall
    fn.restype = ctypes.py_object
    fn.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    array = (ctypes.py_object * len(kwnames))(*[None] * len(kwnames))

    def call():
        try:
            fn(func, array, 0, kwnames)
        except TypeError:
            pass

    return call


# name -> (deleted or rebound names, maker of the call from the module)
SCENARIOS = {
    # get_optimal_params
    "G-exact": ({}, lambda m: returns(m.get_optimal_params, "hy3-free")),
    "G-family": ({}, lambda m: returns(m.get_optimal_params, " Nemotron-9\n")),
    "G-fallback": ({}, lambda m: returns(m.get_optimal_params, None)),
    "G-int": ({}, lambda m: returns(m.get_optimal_params, 42)),
    "G-keyword": ({}, lambda m: returns(m.get_optimal_params, model_id="laguna-z")),
    "G-str-subclass-keyword": (
        {},
        lambda m: returns(m.get_optimal_params, **{Name("model_id"): "hy"}),
    ),
    "G-tuple-prefix": (
        {"_FREE_MODEL_FAMILY_PARAMS": [(("x", "hy"), {"top_p": 0.5})]},
        lambda m: returns(m.get_optimal_params, "hy9"),
    ),
    "G-no-args": ({}, lambda m: raises(TypeError, m.get_optimal_params)),
    "G-too-many": ({}, lambda m: raises(TypeError, m.get_optimal_params, 1, 2)),
    "G-multiple": ({}, lambda m: raises(TypeError, m.get_optimal_params, 1, model_id=2)),
    "G-unexpected": ({}, lambda m: raises(TypeError, m.get_optimal_params, mid=2)),
    "G-raw-non-str-keyword": ({}, lambda m: raw_vectorcall(m.get_optimal_params, (1,))),
    "G-bool-raises": ({}, lambda m: raises(Boom, m.get_optimal_params, Raising("bool"))),
    "G-str-raises": ({}, lambda m: raises(Boom, m.get_optimal_params, Raising("str"))),
    "G-name-error": (
        {"_FREE_MAX_TOKENS_FALLBACK": None},
        lambda m: raises(NameError, m.get_optimal_params, "zzz"),
    ),
    "G-short-family": (
        {"_FREE_MODEL_FAMILY_PARAMS": [("a",)]},
        lambda m: raises(ValueError, m.get_optimal_params, "zzz"),
    ),
    "G-long-family": (
        {"_FREE_MODEL_FAMILY_PARAMS": [("a", {}, "extra")]},
        lambda m: raises(ValueError, m.get_optimal_params, "zzz"),
    ),
    "G-bad-prefix": (
        {"_FREE_MODEL_FAMILY_PARAMS": [(1, {})]},
        lambda m: raises(TypeError, m.get_optimal_params, "zzz"),
    ),
    "G-non-iterable-family": (
        {"_FREE_MODEL_FAMILY_PARAMS": [5]},
        lambda m: raises(TypeError, m.get_optimal_params, "zzz"),
    ),
    "G-bad-family-params": (
        {"_FREE_MODEL_FAMILY_PARAMS": [("z", 5)]},
        lambda m: raises(TypeError, m.get_optimal_params, "zzz"),
    ),
    # apply_optimal_params
    "A-fill": ({}, lambda m: returns(m.apply_optimal_params, {"model": "hy3-free"})),
    "A-none": ({}, lambda m: returns(m.apply_optimal_params, None)),
    "A-arg-error": ({}, lambda m: raises(TypeError, m.apply_optimal_params, {}, {})),
    "A-get-raises": ({}, lambda m: raises(Boom, m.apply_optimal_params, Raising())),
    "A-name-error": (
        {"log": None},
        lambda m: raises(NameError, m.apply_optimal_params, {"model": "x"}),
    ),
    "A-lookup-raises": (
        {},
        lambda m: raises(Boom, m.apply_optimal_params, {"model": Raising("str")}),
    ),
    # get_free_model_choices
    "C-list": ({}, lambda m: returns(m.get_free_model_choices)),
    "C-positional": ({}, lambda m: raises(TypeError, m.get_free_model_choices, 1)),
    "C-keyword": ({}, lambda m: raises(TypeError, m.get_free_model_choices, x=1)),
    "C-bad-row": (
        {"FREE_MODELS": [("Hy3", "hy3-free", 1), ("x", "y")]},
        lambda m: raises(ValueError, m.get_free_model_choices),
    ),
    "C-name-error": (
        {"FREE_API_BASE": None},
        lambda m: raises(NameError, m.get_free_model_choices),
    ),
    # resolve_free_model
    "R-hit": ({}, lambda m: returns(m.resolve_free_model, 900001, {"system_prompt": "P"})),
    "R-hit-no-config": ({}, lambda m: returns(m.resolve_free_model, "900002")),
    "R-below": ({}, lambda m: returns(m.resolve_free_model, 5)),
    "R-past-end": ({}, lambda m: returns(m.resolve_free_model, 10**30)),
    "R-not-a-number": ({}, lambda m: returns(m.resolve_free_model, "abc")),
    "R-overflow": ({}, lambda m: raises(OverflowError, m.resolve_free_model, float("inf"))),
    "R-index-raises": ({}, lambda m: raises(Boom, m.resolve_free_model, Raising())),
    "R-config-raises": ({}, lambda m: raises(Boom, m.resolve_free_model, 900000, Raising())),
    "R-arg-error": ({}, lambda m: raises(TypeError, m.resolve_free_model, 1, 2, 3)),
    "R-keyword-error": ({}, lambda m: raises(TypeError, m.resolve_free_model, all_config={})),
    "R-name-error": (
        {"FREE_MODEL_BASE": None},
        lambda m: raises(NameError, m.resolve_free_model, 900000),
    ),
    # build_endpoint
    "B-defaults": ({}, lambda m: returns(m.build_endpoint, "", None)),
    "B-strip-credentials": (
        {},
        lambda m: returns(
            m.build_endpoint,
            "https://h/v1/",
            {"authorization": "a", "Authorization": "b", Name("AUTHORIZATION"): "c", 1: 2},
        ),
    ),
    "B-pairs": ({}, lambda m: returns(m.build_endpoint, "https://h", [("A", "1")])),
    "B-keywords": (
        {},
        lambda m: returns(m.build_endpoint, headers={"A": "1"}, api_base="https://h"),
    ),
    "B-base-not-str": ({}, lambda m: raises(AttributeError, m.build_endpoint, 5, {})),
    "B-headers-not-mapping": ({}, lambda m: raises(TypeError, m.build_endpoint, "h", 5)),
    "B-short-pair": ({}, lambda m: raises(ValueError, m.build_endpoint, "h", [("a",)])),
    "B-keys-raises": ({}, lambda m: raises(Boom, m.build_endpoint, "h", Raising())),
    "B-arg-error": ({}, lambda m: raises(TypeError, m.build_endpoint, "h")),
    "B-multiple": ({}, lambda m: raises(TypeError, m.build_endpoint, "h", {}, headers={})),
    "B-name-error": (
        {"FREE_ATTRIBUTION_HEADERS": None},
        lambda m: raises(NameError, m.build_endpoint, "h", {}),
    ),
    # attributes
    "attributes": (
        {},
        lambda m: returns(
            lambda: [
                (f.__code__, f.__annotations__, f.__defaults__, repr(f), f.__reduce__())
                for f in (m.get_optimal_params, m.resolve_free_model)
            ]
        ),
    ),
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_no_growth(fm, scenario):
    changes, make = SCENARIOS[scenario]
    # Records are made and dropped at once, whatever the test run's logging.
    quiet = logging.Logger("leak-check", logging.DEBUG)
    quiet.addHandler(logging.NullHandler())
    fm.log = quiet
    for name, value in changes.items():
        if value is None:
            delattr(fm, name)
        else:
            setattr(fm, name, value)
    assert growth(make(fm)) < TOLERANCE


def test_the_count_sees_a_leak():
    """The measure is live on this interpreter: a call that keeps one object
    more each time shows as (nearly) one block per call, far above the
    tolerance of the checks above (free lists may hand back a few)."""
    kept = []
    assert growth(lambda: kept.append(object())) > CALLS - TOLERANCE
