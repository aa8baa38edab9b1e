// get_optimal_params answered from an index of the parameter tables, kept
// while the tables and the module namespace are unchanged.
#pragma once

#include "runtime.hpp"

namespace free_models {

// The one door to the index: what `get_optimal_params` returns for the
// exact str `text` (what `str()` gave for its argument), from an index that
// stands for the current state of the module namespace `ns` and its tables,
// made here (cache.hpp) if it can be: a new dict.  Null with an exception
// set when memory runs out; null with none when the index cannot answer
// (the caller takes the long road).
//
// The index holds, for a catalogue of exact types whose values are plain
// numbers and strings: the normalised model ids of FREE_MODEL_OPTIMAL_PARAMS
// with their rows, the family prefixes in their order, each family's answer
// (`dict(_FREE_PARAMS_FALLBACK)` updated with its parameters) and the generic
// answer (`_FREE_PARAMS_FALLBACK` with `max_tokens`), ready to be copied.  An
// ASCII id is matched by its characters, stripped and lower-cased on the
// fly, so no new string is made and none is hashed.  The index stands while
// the namespace (every name in it), the two parameter tables, the family
// list's prefixes and dicts keep their identities and version tags.  It
// holds only the prefixes and its own answers (of plain values), whose
// release runs no code: a stale index waits harmlessly for the next call
// that makes one.
Ref indexed_params(PyObject *ns, PyObject *text);

}  // namespace free_models
