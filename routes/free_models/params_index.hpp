// get_optimal_params answered from an index of the parameter tables, kept
// while the tables and the module namespace are unchanged.
#pragma once

#include "runtime.hpp"

namespace free_models {

// At most this many families in an indexed list (a longer list takes the
// long road).
constexpr Py_ssize_t max_families = 16;

// The facts of the parameter index (below) that decide its answer for the
// empty id, readable where the call begins.
struct ParamsIndexHead {
    uint64_t namespace_version = 0;  // 0: no index
    PyObject *optimal = nullptr;     // borrowed (the namespace holds it)
    uint64_t optimal_version = 0;
    PyObject *families_list = nullptr;  // borrowed (the namespace holds it)
    Py_ssize_t family_count = 0;
    PyObject *pairs[max_families] = {};  // the family list's items, for the identity test
    PyObject *fallback = nullptr;        // borrowed (the namespace holds it)
    uint64_t fallback_version = 0;
    // What the empty id gets, when that is the generic answer (no id and
    // no prefix is empty); null otherwise.  Held by the index.
    PyObject *empty_answer = nullptr;
};
extern const ParamsIndexHead &params_index_head;

// Whether the index holds nothing that the module namespace `ns` has let
// go: there is none, or the namespace is unchanged (so the family list is
// the one the index was made from, alive) and the list still holds every
// pair the index holds.  An index that does not may hold the last reference
// to a replaced pair: it is dropped (drop_params_index) before anything else
// of a call is read.
inline bool params_index_holds_current(PyObject *ns) {
    const ParamsIndexHead &x = params_index_head;
    if (x.namespace_version == 0) return true;
    if (x.namespace_version != version_of(ns) ||
        PyList_GET_SIZE(x.families_list) != x.family_count) {
        return false;
    }
    PyObject *const *items = reinterpret_cast<PyListObject *>(x.families_list)->ob_item;
    for (Py_ssize_t i = 0; i < x.family_count; i++) {
        if (items[i] != x.pairs[i]) return false;
    }
    return true;
}

// Drops the index; releasing what it holds may run code.
void drop_params_index();

// What `get_optimal_params(None)` (or False: the empty id) returns a copy
// of, while the index stands for the current state (the caller has found
// params_index_holds_current(), and no code has run since) and that is the
// generic answer (borrowed from the index); null when the index cannot tell
// (the caller asks indexed_params_at_start()).
inline PyObject *empty_id_answer() {
    const ParamsIndexHead &x = params_index_head;
    if (!x.empty_answer || version_of(x.optimal) != x.optimal_version ||
        version_of(x.fallback) != x.fallback_version) {
        return nullptr;
    }
    return x.empty_answer;
}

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

// The same, first thing in a call of `get_optimal_params(model_id)`, after
// the caller has found params_index_holds_current() with no code run since:
// a standing index answers for None, False and an exact str, whose truth
// test and str() run no code.  `asked`: whether the index had its say (an
// answer, an exception, or null when it was found changed and was made
// anew).
Ref indexed_params_at_start(PyObject *ns, PyObject *model_id, bool &asked);

}  // namespace free_models
