// get_optimal_params answered from an index of the parameter tables, kept
// while the tables and the module namespace are unchanged.
#pragma once

#include "runtime.hpp"

namespace free_models {

// What `get_optimal_params` returns for the exact str `text` (what `str()`
// gave for its argument), from an index that stands for the current state
// of the module namespace `ns` and its tables, made here if it can be: a
// new dict.  Null with an exception set when memory runs out; null with
// none when the index cannot answer (the caller takes the long road).
//
// The index holds, for a catalogue of exact types whose values are plain
// numbers and strings: the normalised model ids of FREE_MODEL_OPTIMAL_PARAMS
// with their rows, the family prefixes in their order, each family's answer
// (`dict(_FREE_PARAMS_FALLBACK)` updated with its parameters) and the generic
// answer (`_FREE_PARAMS_FALLBACK` with `max_tokens`), ready to be copied.  An
// ASCII id is matched by its characters, stripped and lower-cased on the
// fly, so no new string is made and none is hashed.  The index stands while
// the namespace (every name in it), the two parameter tables, the family
// list's items and the family dicts keep their version tags and identities;
// nothing it holds can run code when released.
Ref indexed_params(PyObject *ns, PyObject *text);

// The same, first thing in a call of `get_optimal_params(model_id)`: a stale
// index is dropped (it may hold the last reference to a family pair the
// list let go) and a standing one answers for None, False and an exact str,
// whose truth test and str() run no code.  `asked`: whether the index had
// its say (an answer, an exception, or null when it was found changed and
// was made anew).
Ref indexed_params_at_start(PyObject *ns, PyObject *model_id, bool &asked);

// Drops the index unless it stands for the current state of `ns`.  A stale
// index may hold the last reference to a replaced family pair, so a call
// that reads the tables drops it first.
void drop_stale_params_index(PyObject *ns);

}  // namespace free_models
