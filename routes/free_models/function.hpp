// The module's function objects: a callable type with vectorcall, the
// introspection attributes of a Python function, and argument binding with
// the interpreter's own TypeError messages.
#pragma once

#include "runtime.hpp"

namespace free_models {

// What a function computes, given its bound arguments (one per parameter).
using Computation = PyObject *(*)(const Frame &frame, PyObject *const *args);

// Everything constant about one of the module's functions.
struct FunctionInfo {
    const char *name;            // __name__ and __qualname__
    const char *traceback_name;  // "routes.free_models.<name>"
    const char *doc;             // __doc__, UTF-8
    Py_ssize_t max_args;         // number of parameters
    Py_ssize_t min_args;         // parameters without a default
    PyObject *const *params[2];  // interned parameter names, in order
    const char *const *varnames; // parameters, then locals; null-terminated
    mutable TracebackSite definition;  // where the computation is defined
    Computation compute;
};

// Readies the function type; a no-op once done.
int ready_function_type();

// `func(*args)` with `nargs` positional arguments.  This module's own
// functions called with exactly their parameters are entered directly, past
// argument binding; anything else is called through vectorcall.
PyObject *call_function_vector(PyObject *func, PyObject *const *args, Py_ssize_t nargs);

template <typename... Args>
Ref call_function(PyObject *func, Args... args) {
    PyObject *stack[] = {nullptr, args...};
    return Ref::steal(call_function_vector(func, stack + 1, sizeof...(Args)));
}

// Whether `obj` is this module's function for `info`, reading `globals`.
bool is_function(PyObject *obj, const FunctionInfo &info, PyObject *globals);

// A new function object for `info` with `globals` as its namespace and
// `defaults` (a tuple, or null for none) as its __defaults__.
Ref new_function(const FunctionInfo &info, PyObject *globals, PyObject *defaults);

}  // namespace free_models
