// What the module's functions and its body share: module-global lookup,
// traceback entries for failing statements, and the few object operations
// whose Python semantics the module reproduces exactly.
#pragma once

#include "ref.hpp"

namespace free_models {

// A statement that can fail.  Its code object (file, line, function name) is
// made the first time the statement fails and then kept, so error paths stay
// cheap.
struct TracebackSite {
    const char *file;
    int line;
    PyObject *code;
};

// One place per use: a static site for the file and line of the expansion.
#define FREE_MODELS_SITE()                                                   \
    ([]() -> ::free_models::TracebackSite & {                                \
        static ::free_models::TracebackSite site_{__FILE__, __LINE__, nullptr}; \
        return site_;                                                        \
    }())

// Adds a traceback entry for `site` to the exception being raised, with
// `funcname` as the entry's function name and `globals` as its frame's
// globals.  The exception itself is never replaced.
void add_traceback(TracebackSite &site, const char *funcname, PyObject *globals);

// A module-level name read at call time, with the value it had when the
// namespace last had this version.  While the namespace is unchanged (same
// version tag) the cached value is exactly what a lookup would find.
struct GlobalName {
    PyObject *name = nullptr;  // interned
    uint64_t tag = 0;          // namespace version of `value`; 0: none
    PyObject *value = nullptr; // borrowed from the namespace
};

// The version tag of a dict: changes whenever the dict is changed, and is
// never shared by two dicts.
inline uint64_t version_of(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

// Whether every key of the dict is an exact str, so that looking up a str in
// it, or copying it, runs no Python code.
bool only_str_keys(PyObject *dict);

// The running context of one call of a module function (or of the module
// body): the name its traceback entries carry and the namespace in which it
// looks up module-level names.
class Frame {
public:
    Frame(const char *traceback_name, PyObject *globals) noexcept
        : traceback_name_(traceback_name), globals_(globals) {}

    // The current value of a module-level name: the module namespace, then
    // the builtins; NameError "name '...' is not defined" when neither has it.
    Ref global(GlobalName &name) const {
        if (name.tag == version_of(globals_)) return Ref::borrow(name.value);
        return lookup(name);
    }

    // What a failed statement returns: null from a function that returns an
    // object, -1 from one that returns a status.
    struct Failed {
        operator PyObject *() const noexcept { return nullptr; }
        operator int() const noexcept { return -1; }
    };

    // Leaves the current statement with the exception set: adds this frame's
    // traceback entry for `site`.
    Failed fail(TracebackSite &site) const {
        add_traceback(site, traceback_name_, globals_);
        return {};
    }

    PyObject *globals() const noexcept { return globals_; }

private:
    Ref lookup(GlobalName &name) const;

    const char *traceback_name_;
    PyObject *globals_;
};

// Statement helpers for code running in a Frame named `frame`: each keeps its
// statement on one line, so the traceback entry points at that line.
//   LET(var, expr);   binds the new reference `expr` to `var`, or fails
//   LET_INT(var, expr);  binds the status or truth value `expr` to the int
//                     `var`, or fails when it is negative
//   CHECK(cond);      fails unless `cond` holds (the exception is set)
#define LET(var, expr)  \
    Ref var = (expr);   \
    if (!var) return frame.fail(FREE_MODELS_SITE())
#define LET_INT(var, expr)  \
    int var = (expr);       \
    if (var < 0) return frame.fail(FREE_MODELS_SITE())
#define CHECK(cond) \
    if (!(cond)) return frame.fail(FREE_MODELS_SITE())

// Stores `value` under `name` in `dict`; false (with the exception set) when
// `value` is null or the store fails.
inline bool bind(PyObject *dict, PyObject *name, const Ref &value) {
    return value && PyDict_SetItem(dict, name, value.get()) == 0;
}

// The builtins module's namespace, consulted after the module namespace.
void set_builtins(PyObject *builtins_dict);

// Calls `obj.name(*args)`.
template <typename... Args>
Ref call_method(PyObject *obj, PyObject *name, Args... args) {
    PyObject *stack[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `func(*args)`.
template <typename... Args>
Ref call(PyObject *func, Args... args) {
    PyObject *stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(
        func, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `target.update(arg)` for an exact dict `target`, as dict.update does it:
// a mapping (anything with `keys`) is merged, anything else is read as a
// sequence of pairs.  Returns 0, or -1 with an exception set.
int dict_update(PyObject *target, PyObject *arg);

// `dict(arg)`: a new dict.
Ref dict_from(PyObject *arg);

// Unpacks `obj` into exactly `n` new references, as an assignment to `n`
// names does.  ValueError "too many values to unpack (expected n)" or
// "need more than k value(s) to unpack"; TypeError for a non-iterable.
int unpack(PyObject *obj, Py_ssize_t n, Ref *out);

// Truth test: 1, 0, or -1 with an exception set.
inline int truth(PyObject *obj) {
    if (obj == Py_None || obj == Py_False) return 0;
    if (obj == Py_True) return 1;
    return PyObject_IsTrue(obj);
}

}  // namespace free_models

namespace free_models {

// A code object for `name` in `file` at `line` whose bytecode returns None:
// used for traceback entries and as a function's `__code__`, whose first
// `argcount` `varnames` are its parameters.
Ref make_code(const char *file, const char *name, int line, int argcount,
              PyObject *varnames);

}  // namespace free_models
