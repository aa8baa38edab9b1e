// How the module's code runs: the scope of one call (the name its traceback
// entries carry and the namespace it reads), module-level names looked up
// at each use with a cache that cannot be told apart from a lookup,
// traceback entries for failing statements, and the record and calling
// convention shared by the five functions.
#pragma once

#include "pyops.hpp"

#include <cstdint>

namespace free_models {

// -- traceback entries ---------------------------------------------------

// A statement that can fail.  Its code object (file, line, function name) is
// made the first time the statement fails and then kept, so error paths stay
// cheap.
struct TracebackSite {
    const char *file;
    int line;
    PyObject *code;
};

// The site of the statement in which it is written: one static site per
// use, for the file and line of the expansion.
#define FM_HERE()                                                               \
    ([]() -> ::free_models::TracebackSite & {                                   \
        static ::free_models::TracebackSite site_{__FILE__, __LINE__, nullptr}; \
        return site_;                                                           \
    }())

// Adds a traceback entry for `site` to the exception being raised, with
// `funcname` as the entry's function name and `globals` as its frame's
// globals.  The exception itself is never replaced.
void add_traceback(TracebackSite &site, const char *funcname, PyObject *globals);

// A code object for `name` in `file` at `line` that returns None:
// used for traceback entries and as a function's `__code__`, whose first
// `argcount` `varnames` are its parameters.
Ref make_code(const char *file, const char *name, int line, int argcount, PyObject *varnames);

// -- module-level names --------------------------------------------------

// A module-level name read at call time, with the value it had when the
// namespace last had this version.  While the namespace is unchanged (same
// version tag) the cached value is exactly what a lookup would find.
struct GlobalName {
    PyObject *const &name;      // interned, in names::
    uint64_t tag = 0;           // namespace version of `value`; 0: none
    PyObject *value = nullptr;  // borrowed from the namespace
};

// The module-level names the five functions read.
#define FREE_MODELS_GLOBALS(X)   \
    X(log)                       \
    X(FREE_MODEL_BASE)           \
    X(FREE_PROVIDER_TYPE)        \
    X(FREE_API_BASE)             \
    X(FREE_KEYLESS_PLACEHOLDER)  \
    X(FREE_ATTRIBUTION_HEADERS)  \
    X(FREE_MODELS)               \
    X(FREE_MODEL_OPTIMAL_PARAMS) \
    X(_FREE_MODEL_FAMILY_PARAMS) \
    X(_FREE_PARAMS_FALLBACK)     \
    X(_FREE_MAX_TOKENS_FALLBACK) \
    X(get_optimal_params)        \
    X(get_free_model_choices)

namespace global {
#define FREE_MODELS_GLOBAL(id) extern GlobalName id;
FREE_MODELS_GLOBALS(FREE_MODELS_GLOBAL)
#undef FREE_MODELS_GLOBAL
}  // namespace global

// The builtins module's namespace, consulted after the module namespace
// (null: none).
void set_builtins(PyObject *builtins_dict);

// -- the scope of a call -------------------------------------------------

// One call of a module function (or the run of the module body): the name
// its traceback entries carry and the namespace in which it looks up
// module-level names.
//
// A statement that can fail hands its traceback site, FM_HERE(), to the
// scope together with its result; on failure the scope adds the entry and
// the caller returns, visibly:
//
//     Ref text = scope.check(FM_HERE(), str_of(model_id));
//     if (!text) return nullptr;
//     if (PyDict_SetItem(cfg, key, value) < 0) return scope.fail(FM_HERE());
class Scope {
public:
    // `thread`: the thread state the call runs in, when the caller has it
    // at hand (null otherwise).
    Scope(const char *traceback_name, PyObject *globals, PyThreadState *thread = nullptr) noexcept
        : traceback_name_(traceback_name), globals_(globals), thread_(thread) {}

    // The current value of a module-level name: the module namespace, then
    // the builtins; NameError "name '...' is not defined" when neither has
    // it, with this scope's entry for `site`.
    Ref global(TracebackSite &site, GlobalName &name) const {
        if (name.tag == version_of(globals_)) return Ref::borrow(name.value);
        return check(site, lookup(name));
    }

    // Whether reading `name` again now finds the value read last without
    // running any code (the namespace is unchanged and holds only exact str
    // keys).
    bool global_unchanged(const GlobalName &name) const { return name.tag == version_of(globals_); }

    // `result`, after adding this scope's entry for `site` when it is null.
    Ref check(TracebackSite &site, Ref result) const {
        if (!result) add_traceback(site, traceback_name_, globals_);
        return result;
    }
    // `status`, after adding this scope's entry for `site` when it is
    // negative.
    int check(TracebackSite &site, int status) const {
        if (status < 0) add_traceback(site, traceback_name_, globals_);
        return status;
    }

    // What a failed statement returns: null from a function that returns an
    // object or a Ref, -1 from one that returns a status.
    struct Failed {
        operator PyObject *() const noexcept { return nullptr; }
        operator Ref() const noexcept { return {}; }
        operator int() const noexcept { return -1; }
    };
    // Adds this scope's entry for `site` to the exception being raised.
    Failed fail(TracebackSite &site) const {
        add_traceback(site, traceback_name_, globals_);
        return {};
    }

    PyObject *globals() const noexcept { return globals_; }
    // The thread state the call runs in (the same throughout the call), or
    // null when not known.
    PyThreadState *thread() const noexcept { return thread_; }

private:
    Ref lookup(GlobalName &name) const;

    const char *traceback_name_;
    PyObject *globals_;
    PyThreadState *thread_;
};

// -- the five functions --------------------------------------------------

// At most this many parameters, and this many other local names, per
// function.
constexpr Py_ssize_t max_parameters = 2;
constexpr int max_locals = 5;

// What a function computes, given its bound arguments (one per parameter).
using Computation = PyObject *(*)(const Scope &scope, PyObject *const *args);

// A function's name and where it is defined: the file and line of its
// record, which stands directly above its body (its __code__'s co_filename
// and co_firstlineno, and the traceback entry of its argument errors).
struct Definition {
    // __name__ and __qualname__.  Aligned: CPython decodes an aligned ASCII
    // string a word at a time (the argument errors' messages name it).
    alignas(8) char name[32];
    const char *file;
    int line;
};

constexpr Py_ssize_t count_names(const char *const *names, Py_ssize_t room) {
    Py_ssize_t count = 0;
    while (count < room && names[count]) count++;
    return count;
}

// Everything constant about one of the module's functions, stated once, in
// the record directly above its body:
//
//     const FunctionRecord resolve_free_model_record = {
//         {"resolve_free_model", __FILE__, __LINE__},
//         "resolve_free_model(model_index, all_config=None)\n" ...,  // __doc__
//         {"model_index", "all_config"},           // parameters
//         1,                                       // required: all_config=None
//         {"idx", "choices", "offset", "cfg"},     // other locals
//         [](const Scope &scope, PyObject *const *args) {
//             return resolve_free_model(scope, args[0], args[1]);
//         },
//     };
//
// The function type (function_type.hpp) makes from it the function object,
// its introspection attributes (__name__, __doc__, __defaults__, __code__)
// and its argument binding; the module body binds it under its name.
struct FunctionRecord {
    Definition definition;
    const char *doc;                         // __doc__, UTF-8
    const char *parameters[max_parameters];  // in order; null past the last
    Py_ssize_t min_args;                     // how many have no default (the rest: None)
    const char *locals[max_locals];          // the other local names; null past the last
    Computation compute;

    // Worked out from the above.
    Py_ssize_t max_args = count_names(parameters, max_parameters);
    mutable TracebackSite site{definition.file, definition.line, nullptr};  // argument errors
    // Made when the first function object is (define_function()): the name
    // its traceback entries carry, "routes.free_models.<name>", and the
    // parameter names interned, for keyword binding.
    mutable char traceback_name[64] = {};
    mutable PyObject *parameter_names[max_parameters] = {};

    const char *name() const { return definition.name; }
};

// The start of every function object of the module; the function type
// (function.hpp) adds the introspection attributes behind it.
struct FunctionHead {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionRecord *record;
    PyObject *globals;  // the module namespace it reads
};

// The type of the module's function objects, once readied (set by
// ready_function_type()).
extern PyTypeObject *module_function_type;

// The record of `obj` when it is one of the module's function objects
// reading `globals`; null otherwise.
inline const FunctionRecord *record_of(PyObject *obj, PyObject *globals) {
    if (!module_function_type || !Py_IS_TYPE(obj, module_function_type)) return nullptr;
    const FunctionHead *head = reinterpret_cast<const FunctionHead *>(obj);
    return head->globals == globals ? head->record : nullptr;
}

// run_function() deep in a recursion: the interpreter's own recursion check
// and a check of the thread's C stack, then the computation.
PyObject *run_function_deep(const FunctionRecord &record, PyObject *globals, PyObject *const *args);

// Recursion depths from which a call also checks the room left on the
// thread's C stack.
constexpr int stack_check_depth = 100;

// Runs the computation of `record` on its bound arguments, in a scope of
// its own, guarded against runaway recursion: the interpreter's limit (as
// Py_EnterRecursiveCall counts it) and, deep in a recursion, the thread's C
// stack, which a raised recursion limit alone does not protect.
inline PyObject *run_function(const FunctionRecord &record, PyObject *globals,
                              PyObject *const *args) {
    PyThreadState *ts;
    if (!enter_shallow_call(ts, stack_check_depth)) {
        return run_function_deep(record, globals, args);
    }
    PyObject *result = record.compute(Scope(record.traceback_name, globals, ts), args);
    leave_shallow_call(ts);
    return result;
}

// `func(*args)` with `nargs` positional arguments.  The module's own
// functions called with exactly their parameters are entered directly, past
// argument binding; anything else is called through vectorcall.
PyObject *call_function_vector(PyObject *func, PyObject *const *args, Py_ssize_t nargs);

template <typename... Args>
Ref call_function(PyObject *func, Args... args) {
    PyObject *stack[] = {nullptr, args...};
    return Ref::steal(call_function_vector(func, stack + 1, sizeof...(Args)));
}

}  // namespace free_models
