// The module's function objects: a callable type with vectorcall, the
// introspection attributes of a Python function, and argument binding with
// the interpreter's own TypeError messages.
#pragma once

#include "runtime.hpp"

namespace free_models {

// Readies the function type; a no-op once done.  0, or -1 with an exception.
int ready_function_type();

// `def`: binds a new function object for `record` in the namespace
// `globals`, which it reads, under its name.  0, or -1 with an exception set.
int define_function(const FunctionRecord &record, PyObject *globals);

}  // namespace free_models
