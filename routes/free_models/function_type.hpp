// The module's function objects: a callable type with vectorcall, the
// introspection attributes of a Python function, and argument binding with
// the interpreter's own TypeError messages.
#pragma once

#include "runtime.hpp"

namespace free_models {

// Readies the function type; a no-op once done.  0, or -1 with an exception.
int ready_function_type();

// A new function object for `record` with `globals` as its namespace and
// `defaults` (a tuple, or null for none) as its __defaults__.
Ref new_function(const FunctionRecord &record, PyObject *globals, PyObject *defaults);

}  // namespace free_models
