"""Import-level behaviour: module attributes, re-import and reload, the create
and exec steps, the one-interpreter guard, import failures and the exported
symbols.  Most checks run in a fresh interpreter, since the module can be
initialised only once per process."""

import builtins
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest
from _tracebacks import mentions, source_line, source_path, statement_text

pytestmark = pytest.mark.extension_only("the extension's import and initialisation")

ROOT = Path(__file__).resolve().parent.parent
NAME = "routes.free_models"
REINIT = "Module 'free_models' has already been imported. Re-initialisation is not supported."
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

PRELUDE = """
import importlib.machinery, json, sys

def out(**values):
    print(json.dumps(values))

def check_extension(module):
    assert isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader), module

def module_entries(exc):
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith("init routes.free_models") or \\
                code.co_name.startswith("routes.free_models"):
            entries.append([code.co_name, code.co_filename, tb.tb_lineno])
        tb = tb.tb_next
    return entries
"""


def run_python(code, *options):
    """Runs `code` in a fresh interpreter from the project root; returns the
    JSON object printed on its last line of output."""
    proc = subprocess.run(
        [sys.executable, *options, "-c", PRELUDE + textwrap.dedent(code)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# -- module attributes -------------------------------------------------------


def test_module_attributes(fm):
    spec = fm.__spec__
    assert fm.__name__ == NAME == spec.name
    assert fm.__package__ == "routes"
    assert fm.__loader__ is spec.loader
    assert fm.__file__ == spec.origin
    assert os.path.isfile(fm.__file__)
    # Built for the running interpreter's version (so its import warns of none).
    assert fm.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert spec.submodule_search_locations is None
    assert not hasattr(fm, "__path__")
    assert fm.__builtins__ is builtins
    assert sys.modules[NAME] is fm
    import routes

    assert routes.free_models is fm


def test_create_step_copies_spec_attributes():
    """The create step copies loader, origin and parent even when they are
    None, __path__ only when it is not None, skips attributes a spec lacks,
    and fails with any other error met while reading the import spec."""
    got = run_python("""
        import _imp, importlib.util, types
        origin = importlib.util.find_spec("routes.free_models").origin

        def create(**attributes):
            return vars(_imp.create_dynamic(types.SimpleNamespace(
                name="routes.free_models", origin=origin, **attributes)))

        full = create(loader="L", parent="P", submodule_search_locations=["S"])
        nones = create(loader=None, parent=None, submodule_search_locations=None)
        bare = create()

        class Broken:
            name = "routes.free_models"
            @property
            def origin(self):
                return origin
            @property
            def parent(self):
                raise LookupError("no parent here")
        try:
            _imp.create_dynamic(Broken())
            broken = None
        except LookupError as exc:
            broken = str(exc)

        def view(d):
            return {k: d[k] for k in ("__name__", "__loader__", "__file__", "__package__",
                                      "__path__") if k in d}
        out(full=view(full), nones=view(nones), bare=view(bare), broken=broken,
            fresh="routes.free_models" not in sys.modules, empty="FREE_MODELS" not in full)
    """)
    assert got["full"] == {
        "__name__": NAME,
        "__loader__": "L",
        "__file__": got["full"]["__file__"],
        "__package__": "P",
        "__path__": ["S"],
    }
    assert got["full"]["__file__"].endswith(".so")
    assert got["nones"] == {
        "__name__": NAME,
        "__loader__": None,
        "__file__": got["full"]["__file__"],
        "__package__": None,
    }
    assert got["bare"]["__name__"] == NAME and "__path__" not in got["bare"]
    assert got["bare"]["__file__"] == got["full"]["__file__"]
    assert got["broken"] == "no parent here"
    assert got["fresh"] and got["empty"]


def test_plain_import_issues_no_warning():
    got = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import routes.free_models as m
        check_extension(m)
        out(warnings=[str(w.message) for w in caught])
    """,
        "-W",
        "error",
    )
    assert got == {"warnings": []}


# -- re-import and reload ----------------------------------------------------


def test_reimport_after_removal_gives_the_same_module():
    got = run_python("""
        import importlib
        import routes.free_models as first
        check_extension(first)
        lookup = first.get_optimal_params
        first.FREE_MODEL_BASE = 7
        first.FREE_MODELS.append(("X", "x-free", 1))
        del first.__test__
        del sys.modules["routes.free_models"]
        import routes.free_models as second
        third = importlib.import_module("routes.free_models")
        out(same=[second is first, third is first,
                  sys.modules["routes.free_models"] is first],
            base=second.FREE_MODEL_BASE, rows=len(second.FREE_MODELS),
            function_kept=second.get_optimal_params is lookup,
            test_gone=not hasattr(second, "__test__"),
            resolves=second.resolve_free_model(7)["name"])
    """)
    assert got == {
        "same": [True, True, True],
        "base": 7,
        "rows": 5,
        "function_kept": True,
        "test_gone": True,
        "resolves": "Hy3",
    }


def test_reload_runs_nothing():
    got = run_python("""
        import importlib, logging
        import routes.free_models as m
        check_extension(m)
        before = dict(vars(m))
        m.FREE_MODEL_BASE = 5
        m.FREE_MODEL_OPTIMAL_PARAMS["hy3-free"]["temperature"] = 1.25
        del m.__test__
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger().addHandler(Keep())
        reloaded = importlib.reload(m)
        again = importlib.reload(m)
        out(same=[reloaded is m, again is m],
            base=m.FREE_MODEL_BASE,
            temperature=m.get_optimal_params("hy3-free")["temperature"],
            test_gone=not hasattr(m, "__test__"),
            objects_kept=all(vars(m)[k] is v for k, v in before.items()
                             if not k.startswith("__") and k != "FREE_MODEL_BASE"),
            records=len(records))
    """)
    assert got == {
        "same": [True, True],
        "base": 5,
        "temperature": 1.25,
        "test_gone": True,
        "objects_kept": True,
        "records": 0,
    }


# -- create and exec steps ---------------------------------------------------


def test_exec_step_on_a_second_module_object():
    got = run_python("""
        import _imp, importlib.util
        spec = importlib.util.find_spec("routes.free_models")
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)
        distinct = first is not second
        assert "routes.free_models" not in sys.modules
        ok = _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
            error = None
        except RuntimeError as exc:
            error = [type(exc).__name__, str(exc)]
        import routes.free_models as imported
        out(distinct=distinct, ok=ok, error=error,
            registered=sys.modules["routes.free_models"] is first,
            imported=imported is first,
            second_empty="FREE_MODELS" not in vars(second),
            create_again=_imp.create_dynamic(spec) is first,
            exec_again=_imp.exec_dynamic(first),
            still_works=first.get_optimal_params("laguna-x"))
    """)
    assert got == {
        "distinct": True,
        "ok": 0,
        "error": ["RuntimeError", REINIT],
        "registered": True,
        "imported": True,
        "second_empty": True,
        "create_again": True,
        "exec_again": 0,
        "still_works": {"temperature": 0.2, "top_p": 0.9},
    }


@pytest.mark.parametrize("preset", [False, True], ids=["no-entry", "entry"])
@pytest.mark.parametrize("block_logging", [False, True], ids=["succeeds", "fails"])
def test_exec_step_and_the_module_table(preset, block_logging):
    """The exec step registers the module only where sys.modules has no entry
    of its name, and a failed exec step removes only the entry it made."""
    got = run_python(f"""
        import _imp, importlib.util
        spec = importlib.util.find_spec("routes.free_models")
        placeholder = object()
        if {preset!r}:
            sys.modules["routes.free_models"] = placeholder
        module = _imp.create_dynamic(spec)
        if {block_logging!r}:
            saved = sys.modules.pop("logging", None)
            sys.modules["logging"] = None
        try:
            _imp.exec_dynamic(module)
            failed = False
        except ImportError:
            failed = True
        entry = sys.modules.get("routes.free_models")
        out(failed=failed, entry="placeholder" if entry is placeholder else
                                 "module" if entry is module else repr(entry))
    """)
    expected = "placeholder" if preset else "None" if block_logging else "module"
    assert got == {"failed": block_logging, "entry": expected}


# -- one interpreter per process ---------------------------------------------

# A second interpreter of either kind: "legacy" shares the main interpreter's
# GIL (as mod_wsgi's do), "isolated" has a GIL of its own from 3.12 on (the
# default of _interpreters.create() in 3.13 and _xxsubinterpreters.create() in
# 3.12, which CPython would refuse before asking the module, were the module
# not declared to take any interpreter and decide itself).
SUBINTERPRETERS = """
try:
    import _interpreters as interpreters  # 3.13

    def create(kind):
        return interpreters.create(kind)
except ImportError:
    import _xxsubinterpreters as interpreters

    def create(kind):
        return interpreters.create(isolated=kind == "isolated")

def run_in(sub, code):
    # The failure as text, or None: 3.13 gives it back, 3.11 and 3.12 raise it.
    try:
        failure = interpreters.run_string(sub, code)
        return failure and f"<class '{failure.type.__qualname__}'>: {failure.msg}"
    except getattr(interpreters, "RunFailedError", ()) as exc:
        return str(exc)
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_second_interpreter_is_refused(main_first, kind):
    got = run_python(
        SUBINTERPRETERS
        + f"""
main_first = {main_first!r}
if main_first:
    import routes.free_models as m
    check_extension(m)
sub = create({kind!r})
sub_error = run_in(sub, "import routes.free_models as m; m.get_optimal_params('hy3-free')")
try:
    import routes.free_models as m
    main = m.get_optimal_params("nemotron-z")
except ImportError as exc:
    main = [type(exc).__name__, str(exc)]
if main_first:
    interpreters.destroy(sub)
out(sub_error=sub_error, main=main)
"""
    )
    if main_first:
        assert got == {
            "sub_error": "<class 'ImportError'>: " + INTERPRETER_CHANGE,
            "main": {"temperature": 0.6, "top_p": 0.95},
        }
    else:
        assert got == {"sub_error": None, "main": ["ImportError", INTERPRETER_CHANGE]}


def test_interpreters_importing_at_once_claim_the_module_once():
    """Isolated interpreters importing at the same time, each in a thread of
    its own (from 3.12 each under a GIL of its own): exactly one of them gets
    the module, every other one and the main interpreter the refusal."""
    got = run_python(
        SUBINTERPRETERS
        + """
import os, threading
subs = [create("isolated") for _ in range(4)]
start = threading.Barrier(len(subs))
outcomes = [None] * len(subs)

def attempt(i):
    start.wait()
    outcomes[i] = run_in(subs[i], "import routes.free_models as m; m.get_optimal_params('x')")

threads = [threading.Thread(target=attempt, args=(i,)) for i in range(len(subs))]
for t in threads:
    t.start()
for t in threads:
    t.join()
try:
    import routes.free_models
    main = "imported"
except ImportError as exc:
    main = str(exc)
out(outcomes=sorted(outcomes, key=str), main=main)
# 3.11 and 3.12 cannot end an interpreter whose threading module was imported
# in another thread (Py_EndInterpreter waits for that thread's lock for ever):
# this process ends without ending them.
sys.stdout.flush()
os._exit(0)
"""
    )
    refusal = "<class 'ImportError'>: " + INTERPRETER_CHANGE
    assert got == {"outcomes": [refusal] * 3 + [None], "main": INTERPRETER_CHANGE}


# -- import failures ---------------------------------------------------------

FAILURES = {
    "logging-blocked": (
        'sys.modules["logging"] = None',
        "ModuleNotFoundError",
        "import of logging halted; None in sys.modules",
        ["logging"],
        [],
    ),
    "getLogger-fails": (
        "import types\n"
        'fake = types.ModuleType("logging")\n'
        "def getLogger(name):\n"
        '    raise LookupError("no logger " + name)\n'
        "fake.getLogger = getLogger\n"
        'sys.modules["logging"] = fake',
        "LookupError",
        "no logger orvanta.free_models",
        ["getLogger"],
        ["getLogger"],
    ),
}


@pytest.mark.parametrize("case", FAILURES)
def test_failed_body_fails_the_import_and_a_later_import_works(case):
    setup, exc_type, message, words, called = FAILURES[case]
    got = run_python(
        textwrap.dedent("""
        import routes
        saved = sys.modules.pop("logging", None)
        #SETUP
        try:
            import routes.free_models
            failure = None
        except BaseException as exc:
            tb = exc.__traceback__
            while tb.tb_frame.f_code.co_name != "init routes.free_models":
                tb = tb.tb_next
            failed_namespace = tb.tb_frame.f_globals
            inner = []
            while tb.tb_next is not None:
                tb = tb.tb_next
                inner.append(tb.tb_frame.f_code.co_name)
            failure = [type(exc).__name__, str(exc), module_entries(exc), inner,
                       "FREE_MODELS" in failed_namespace]
        left = ["routes.free_models" in sys.modules, hasattr(routes, "free_models")]
        sys.modules.pop("logging", None)
        if saved is not None:
            sys.modules["logging"] = saved
        import logging
        import routes.free_models as m
        check_extension(m)
        out(failure=failure, left=left,
            fresh=vars(m) is not failed_namespace,
            log=[m.log is logging.getLogger("orvanta.free_models"), m.log.name],
            names=[n for n in ("logging", "log", "FREE_MODELS", "build_endpoint", "__test__")
                   if n in vars(m)],
            works=m.get_free_model_choices()[1]["model"])
    """).replace("#SETUP", setup)
    )
    name, text, entries, inner, had_tables = got["failure"]
    assert [name, text] == [exc_type, message]
    # One entry of the module's initialisation, at the failing binding; only
    # the frames of what that binding called lie further in.
    assert inner == called
    assert len(entries) == 1
    func, filename, lineno = entries[0]
    assert func == "init routes.free_models"
    source_path(filename)  # relative to the project root, an existing .cpp of the module
    text = statement_text(filename, lineno)
    for word in words:
        assert mentions(text, word), (word, source_line(filename, lineno))
    assert not had_tables  # stopped before the catalogue
    assert got["left"] == [False, False]
    assert got["fresh"]
    assert got["log"] == [True, "orvanta.free_models"]
    assert got["names"] == ["logging", "log", "FREE_MODELS", "build_endpoint", "__test__"]
    assert got["works"] == "laguna-s-2.1-free"


# -- the exported symbol -----------------------------------------------------


def test_only_the_init_function_is_exported(fm):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    proc = subprocess.run(
        [nm, "-D", "--defined-only", fm.__file__], capture_output=True, text=True, check=True
    )
    symbols = [line.split()[-1] for line in proc.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_free_models"]
    kinds = [line.split()[-2] for line in proc.stdout.splitlines() if line.strip()]
    assert kinds == ["T"]


def test_init_function_only_hands_over_the_definition(fm):
    got = run_python(f"""
        import ctypes
        library = ctypes.PyDLL({fm.__file__!r})
        init = library.PyInit_free_models
        init.restype = ctypes.c_void_p
        init.argtypes = []
        address = init()
        definition = ctypes.cast(address, ctypes.py_object).value
        out(type=type(definition).__name__, same=init() == address,
            loaded="routes.free_models" in sys.modules)
    """)
    assert got == {"type": "moduledef", "same": True, "loaded": False}
