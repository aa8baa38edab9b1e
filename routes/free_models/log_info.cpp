#include "log_info.hpp"

namespace free_models {

namespace {

// The logging package's Logger.info and Logger.isEnabledFor as this
// version of CPython ships them, compiled here to compare their code with
// the code of the methods a logger's class has.  Docstrings stand in for
// theirs (text not compared).  The tests check, on every version, that
// the logging package's own are recognised.
#define FREE_MODELS_REFERENCE_INFO            \
    "def info(self, msg, *args, **kwargs):\n" \
    "    'doc'\n"                             \
    "    if self.isEnabledFor(INFO):\n"       \
    "        self._log(INFO, msg, args, **kwargs)\n"

// isEnabledFor up to the point where the versions differ (the lock).
#define FREE_MODELS_REFERENCE_IS_ENABLED_HEAD \
    "def isEnabledFor(self, level):\n"        \
    "    'doc'\n"                             \
    "    if self.disabled:\n"                 \
    "        return False\n"                  \
    "\n"                                      \
    "    try:\n"                              \
    "        return self._cache[level]\n"     \
    "    except KeyError:\n"

#if PY_VERSION_HEX < 0x030D0000
// 3.11 and 3.12.
const char reference_source[] = FREE_MODELS_REFERENCE_INFO FREE_MODELS_REFERENCE_IS_ENABLED_HEAD
    "        _acquireLock()\n"
    "        try:\n"
    "            if self.manager.disable >= level:\n"
    "                is_enabled = self._cache[level] = False\n"
    "            else:\n"
    "                is_enabled = self._cache[level] = (\n"
    "                    level >= self.getEffectiveLevel()\n"
    "                )\n"
    "        finally:\n"
    "            _releaseLock()\n"
    "        return is_enabled\n";
#elif PY_VERSION_HEX < 0x030E0000
// 3.13: the module lock taken with `with`.
const char reference_source[] = FREE_MODELS_REFERENCE_INFO FREE_MODELS_REFERENCE_IS_ENABLED_HEAD
    "        with _lock:\n"
    "            if self.manager.disable >= level:\n"
    "                is_enabled = self._cache[level] = False\n"
    "            else:\n"
    "                is_enabled = self._cache[level] = (\n"
    "                    level >= self.getEffectiveLevel()\n"
    "                )\n"
    "        return is_enabled\n";
#else
#error "the logging package's Logger.isEnabledFor of this CPython version is not known here"
#endif

constexpr long info_level = 20;

// What was found out about the logger's class and instance.
struct Facts {
    // The class: its `info` and `isEnabledFor` are the stock functions.
    PyTypeObject *type = nullptr;  // compared by identity and version tag
    unsigned int type_version = 0;
    PyObject *info = nullptr;        // borrowed from the class while its tag holds
    PyObject *is_enabled = nullptr;  // likewise
    PyObject *info_code = nullptr;   // strong: compared by identity
    PyObject *is_enabled_code = nullptr;
    PyObject *globals = nullptr;   // borrowed from `info` (which holds it)
    uint64_t globals_version = 0;  // INFO is 20 at this version
    // The instance: no shadowing attribute; whether INFO records are dropped.
    InstanceDictMark instance;  // its __dict__
    // Where `info`, `isEnabledFor`, `disabled` and `_cache` are read again
    // at each check, when the dict's values are (values_read_again()).
    Py_ssize_t slots[4] = {-1, -1, -1, -1};
    PyObject *disabled = nullptr;  // True or False
    PyObject *cache = nullptr;     // the instance's `_cache`, alive while its dict holds it
    uint64_t cache_version = 0;
    bool silent = false;
    // A class found not to be stock, at this version.
    PyTypeObject *rejected_type = nullptr;
    unsigned int rejected_version = 0;
};

Facts facts;
PyObject *reference_info = nullptr;  // code objects of reference_source
PyObject *reference_is_enabled = nullptr;

// Whether two code objects hold the same instructions, names and constants
// (the docstring aside).  -1 on error.
int same_code(PyObject *code, PyObject *reference) {
    static const char *const fields[] = {"co_code",          "co_names", "co_varnames",
                                         "co_argcount",      "co_flags", "co_kwonlyargcount",
                                         "co_exceptiontable"};
    for (const char *field : fields) {
        Ref mine = Ref::steal(PyObject_GetAttrString(code, field));
        Ref theirs = Ref::steal(PyObject_GetAttrString(reference, field));
        if (!mine || !theirs) return -1;
        const int equal = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
        if (equal <= 0) return equal;
    }
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    Ref reference_consts = Ref::steal(PyObject_GetAttrString(reference, "co_consts"));
    if (!consts || !reference_consts) return -1;
    if (!PyTuple_CheckExact(consts.get()) || PyTuple_GET_SIZE(consts.get()) < 1) return 0;
    Ref tail = Ref::steal(PyTuple_GetSlice(consts.get(), 1, PY_SSIZE_T_MAX));
    Ref reference_tail = Ref::steal(PyTuple_GetSlice(reference_consts.get(), 1, PY_SSIZE_T_MAX));
    if (!tail || !reference_tail) return -1;
    return PyObject_RichCompareBool(tail.get(), reference_tail.get(), Py_EQ);
}

// Compiles reference_source once.  False (no exception set) on failure.
bool reference_ready() {
    if (reference_info) return true;
    Ref module = Ref::steal(Py_CompileString(reference_source, "<logging>", Py_file_input));
    if (!module) return false;
    Ref consts = Ref::steal(PyObject_GetAttrString(module.get(), "co_consts"));
    if (!consts || !PyTuple_Check(consts.get())) return false;
    PyObject *codes[2] = {};
    int found = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()) && found < 2; i++) {
        if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), i))) {
            codes[found++] = PyTuple_GET_ITEM(consts.get(), i);
        }
    }
    if (found != 2) return false;
    reference_info = Py_NewRef(codes[0]);
    reference_is_enabled = Py_NewRef(codes[1]);
    return true;
}

// The stock function named `name` of `type`, or null.  Held: comparing the
// code runs code (and allocates), which may take the function off the class.
Ref stock_method(PyTypeObject *type, PyObject *name, PyObject *reference) {
    Ref function = Ref::borrow(type_lookup(type, name));
    if (!function || !PyFunction_Check(function.get())) return {};
    Ref code = Ref::borrow(PyFunction_GET_CODE(function.get()));
    if (same_code(code.get(), reference) != 1) return {};
    return function;
}

// Whether `type` has no class attribute `name` (which could be a descriptor).
bool no_class_attribute(PyTypeObject *type, const char *name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    return key && !type_lookup(type, key.get());
}

// Finds out, for `type`, whether its `info` and `isEnabledFor` are stock.
// Runs with any exception of the caller saved; leaves none set.
void learn_type(PyTypeObject *type) {
    Facts fresh;
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    // Held while the code runs that the comparisons may start (a
    // collection's finalizers may give the logger another class).
    Ref type_held = Ref::borrow(reinterpret_cast<PyObject *>(type));
    if (type->tp_getattro == PyObject_GenericGetAttr &&
        PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && reference_ready()) {
        Ref info = stock_method(type, names::info, reference_info);
        Ref is_enabled =
            info ? stock_method(type, names::isEnabledFor, reference_is_enabled) : Ref();
        if (info && is_enabled &&
            PyFunction_GET_GLOBALS(info.get()) == PyFunction_GET_GLOBALS(is_enabled.get()) &&
            no_class_attribute(type, "disabled") && no_class_attribute(type, "_cache") &&
            valid_type_version(type)) {
            // The comparisons above may have run a collection, and its
            // finalizers may have changed the class: look again (a lookup
            // runs no code).  The class holds both functions while its tag
            // holds.
            const unsigned int version = valid_type_version(type);
            if (type_lookup(type, names::info) == info.get() &&
                type_lookup(type, names::isEnabledFor) == is_enabled.get() &&
                type_version_holds(type, version)) {
                fresh.type = type;
                fresh.type_version = version;
                fresh.info = info.get();
                fresh.is_enabled = is_enabled.get();
                fresh.info_code = Py_NewRef(PyFunction_GET_CODE(info.get()));
                fresh.is_enabled_code = Py_NewRef(PyFunction_GET_CODE(is_enabled.get()));
                fresh.globals = PyFunction_GET_GLOBALS(info.get());
            }
        }
    }
    PyErr_Clear();
    PyErr_Restore(saved_type, saved_value, saved_tb);
    PyObject *old_info_code = facts.info_code;
    PyObject *old_is_enabled_code = facts.is_enabled_code;
    facts = fresh;
    if (!fresh.type) {
        facts.rejected_type = type;
        facts.rejected_version = valid_type_version(type);
    }
    // Code objects of the logging package's functions: nothing else holds
    // only these references.
    Py_XDECREF(old_info_code);
    Py_XDECREF(old_is_enabled_code);
}

// Whether the class facts stand for `type` now.
bool type_known(PyTypeObject *type) {
    return facts.type == type && type_version_holds(type, facts.type_version) &&
           PyFunction_GET_CODE(facts.info) == facts.info_code &&
           PyFunction_GET_CODE(facts.is_enabled) == facts.is_enabled_code;
}

// Whether INFO is 20 in the stock functions' globals.
bool info_level_known() {
    if (version_of(facts.globals) == facts.globals_version) return true;
    if (!PyDict_CheckExact(facts.globals) || !only_str_keys(facts.globals)) return false;
    PyObject *level = PyDict_GetItem(facts.globals, names::INFO);
    if (!level || !PyLong_CheckExact(level) || PyLong_AsLong(level) != info_level) {
        PyErr_Clear();
        return false;
    }
    facts.globals_version = version_of(facts.globals);
    return true;
}

// The instance dict of `logger`, or null (no exception set).
PyObject *instance_dict(PyObject *logger) {
    PyObject **slot = instance_dict_slot(logger);
    if (!slot) return nullptr;
    if (!*slot) {
        PyErr_Clear();
        return nullptr;
    }
    return *slot;
}

// Finds out, for the instance dict `dict` of a logger of the known class,
// whether it shadows nothing and whether INFO records are dropped.  False
// when the instance is one whose `info` call must run.
bool learn_instance(PyObject *dict) {
    facts.instance = InstanceDictMark();
    // Made before anything is read (20 is one of the interpreter's cached
    // small ints, but no allocation is trusted to run no code).
    Ref level = Ref::steal(PyLong_FromLong(info_level));
    if (!level) {
        PyErr_Clear();
        return false;
    }
    if (!str_keyed_dict(dict) || PyDict_GetItem(dict, names::info) ||
        PyDict_GetItem(dict, names::isEnabledFor)) {
        return false;
    }
    PyObject *disabled = PyDict_GetItem(dict, names::disabled);
    PyObject *cache = PyDict_GetItem(dict, names::_cache);
    if (!disabled || !cache || !PyDict_CheckExact(cache)) return false;
    bool silent;
    if (disabled == Py_True) {
        silent = true;
    } else if (disabled == Py_False) {
        // _cache[INFO], in a dict of exact int keys only (no code compares).
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(cache, &pos, &key, &value)) {
            if (!PyLong_CheckExact(key)) return false;
        }
        silent = PyDict_GetItem(cache, level.get()) == Py_False;
    } else {
        return false;
    }
    facts.instance = mark_instance_dict(dict);
    facts.slots[0] = instance_slot(facts.instance, names::info);
    facts.slots[1] = instance_slot(facts.instance, names::isEnabledFor);
    facts.slots[2] = instance_slot(facts.instance, names::disabled);
    facts.slots[3] = instance_slot(facts.instance, names::_cache);
    facts.disabled = disabled;
    facts.cache = cache;
    facts.cache_version = version_of(cache);
    facts.silent = silent;
    return true;
}

// Whether the instance facts stand for `dict`, the logger's instance dict.
bool instance_unchanged(PyObject *dict) {
    if (!instance_dict_marked(dict, facts.instance)) return false;
    // Where storing the logger's attributes leaves the dict's tag, the
    // values the facts are about are read again: no shadowing method, the
    // same flag, the same cache.
    if (values_read_again(facts.instance) &&
        (instance_value(dict, facts.slots[0]) || instance_value(dict, facts.slots[1]) ||
         instance_value(dict, facts.slots[2]) != facts.disabled ||
         instance_value(dict, facts.slots[3]) != facts.cache)) {
        return false;
    }
    // The dict holds the cache: it is alive.
    return version_of(facts.cache) == facts.cache_version;
}

// Whether `logger` is an instance of the known class whose `info` is
// found, unshadowed, on its class.  When true, the class facts stand: no
// code has run since they were last checked.
bool stock_info(PyObject *logger, bool *learned) {
    *learned = false;
    if (!type_known(Py_TYPE(logger))) {
        *learned = true;
        PyTypeObject *type = Py_TYPE(logger);
        if (type == facts.rejected_type && type_version_holds(type, facts.rejected_version)) {
            return false;
        }
        learn_type(type);
        if (!facts.type) return false;
    }
    // Asking for the instance's __dict__ may make it (an allocation, where
    // a collection may run code): the class facts are checked after it,
    // unless it is the very dict learned, unchanged (a dict made now would
    // have a version tag of its own): then it was not made, and nothing
    // has run since they were checked.
    PyObject *dict = instance_dict(logger);
    if (!dict) return false;
    if (instance_unchanged(dict)) return !*learned || type_known(Py_TYPE(logger));
    if (!type_known(Py_TYPE(logger))) return false;
    *learned = true;
    return learn_instance(dict) && type_known(Py_TYPE(logger));
}

// Whether nothing would see the call of the stock `info`: no profile or
// trace function, no monitoring tool with global events or with local
// events on the code of either stock method, the recursion limits far.
// The call can then be left out when INFO is dropped.
bool unobserved(PyThreadState *thread) {
    return facts.info_code && calls_unobserved(thread) && !local_monitoring(facts.info_code) &&
           !local_monitoring(facts.is_enabled_code);
}

}  // namespace

bool LogInfo::lookup(PyObject *logger, PyThreadState *thread) {
    logger_ = logger;
    bool learned;
    // Where no call can be known to go unobserved, `info` is always called.
    if (calls_can_be_unobserved() && stock_info(logger, &learned)) {
        // What `logger.info` finds: the class's function, unbound.
        function_ = Ref::borrow(facts.info);
        thread_ = thread ? thread : thread_state();
        // Learning the facts may have run code (a collection): then check
        // them all again; otherwise stock_info() has just checked them.
        silent_at_lookup_ =
            learned ? silent() : unobserved(thread_) && facts.silent && info_level_known();
        return true;
    }
    function_ = Ref();
    silent_at_lookup_ = false;
    return method_.lookup(logger, names::info);
}

bool LogInfo::silent() const {
    if (!function_) return false;
    // Whatever ran since the lookup (the arguments) may have changed the
    // logger, its class or the function: check again, the instance dict
    // first (asking for it may make it, which may run code).
    PyObject *dict = instance_dict(logger_);
    return dict && unobserved(thread_) && type_known(Py_TYPE(logger_)) &&
           function_.get() == facts.info && instance_unchanged(dict) && facts.silent &&
           info_level_known();
}

Ref LogInfo::operator()(PyObject *format, PyObject *a, PyObject *b) const {
    if (!function_) return method_(format, a, b);
    if (silent()) return Ref::borrow(Py_None);
    PyObject *stack[] = {logger_, format, a, b};
    return Ref::steal(PyObject_Vectorcall(function_.get(), stack, 4, nullptr));
}

}  // namespace free_models
