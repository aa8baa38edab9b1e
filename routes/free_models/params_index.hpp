// get_optimal_params answered from an index of the parameter tables, kept
// while the tables and the module namespace are unchanged.
#pragma once

#include "runtime.hpp"

namespace free_models {

// At most this many families in an indexed list (a longer list takes the
// long road).
constexpr Py_ssize_t max_families = 16;

// A family pair of the list as the index knows it: its prefix (held by the
// index: an exact str, whose release runs no code) and its parameters
// (borrowed: an exact dict while the pair stands).
struct FamilyKey {
    PyObject *prefix = nullptr;
    PyObject *params = nullptr;
};

// The facts of the parameter index (below) that decide whether it stands,
// readable where the call begins.  The tables are borrowed and each is made
// sure of before it is read: the namespace version keeps them bound (and
// alive), a table's version its rows, and the family list is compared item
// by item with the pairs the index was made from.
struct ParamsIndexHead {
    uint64_t namespace_version = 0;  // 0: no index
    PyObject *optimal = nullptr;     // borrowed
    uint64_t optimal_version = 0;
    PyObject *families_list = nullptr;  // borrowed
    Py_ssize_t family_count = 0;
    FamilyKey keys[max_families];
    PyObject *fallback = nullptr;  // borrowed
    uint64_t fallback_version = 0;
    // What the empty id gets, when that is the generic answer (no id and
    // no prefix is empty); null otherwise.  Held by the index.
    PyObject *empty_answer = nullptr;
};
extern const ParamsIndexHead &params_index_head;

// Whether the family list of `x` (alive and bound: the caller has found the
// namespace unchanged) holds at each position a pair, an exact tuple of two,
// of the index's prefix and parameters.  (What now lies at the address of
// the parameters the index knew is checked to be an exact dict of the same
// version where it is used.)
inline bool pairs_stand(const ParamsIndexHead &x) {
    if (PyList_GET_SIZE(x.families_list) != x.family_count) return false;
    PyObject *const *items = reinterpret_cast<PyListObject *>(x.families_list)->ob_item;
    for (Py_ssize_t i = 0; i < x.family_count; i++) {
        PyObject *pair = items[i];
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
        PyObject *const *two = reinterpret_cast<PyTupleObject *>(pair)->ob_item;
        if (two[0] != x.keys[i].prefix || two[1] != x.keys[i].params) return false;
    }
    return true;
}

// Whether the index's ids and family prefixes stand for the current state
// of the module namespace `ns`: the namespace, the table of exact ids and
// the family list's pairs are as they were.
inline bool params_index_stands(PyObject *ns) {
    const ParamsIndexHead &x = params_index_head;
    return x.namespace_version == version_of(ns) && version_of(x.optimal) == x.optimal_version &&
           pairs_stand(x);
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
// list's prefixes and dicts keep their identities and version tags.  It
// holds only the prefixes and its own answers (of plain values), whose
// release runs no code: a stale index waits harmlessly for the next call
// that makes one.
Ref indexed_params(PyObject *ns, PyObject *text);

// The same, first thing in a call of `get_optimal_params(model_id)`: when
// the index stands for the current state of `ns` (params_index_stands())
// and `model_id` is None, False or an exact ASCII str, whose truth test and
// str() run no code, its answer (or null with an exception set).  Null with
// none otherwise; `asked` then says whether the index had its say (it was
// found changed at the answer and made anew), so the long road does not
// ask it again.
inline Ref indexed_params_at_start(PyObject *ns, PyObject *model_id, bool &asked);

// The rest of indexed_params_at_start(), past the generic answer of the
// empty id.
Ref indexed_params_past_empty(PyObject *ns, PyObject *model_id, bool &asked);

inline Ref indexed_params_at_start(PyObject *ns, PyObject *model_id, bool &asked) {
    asked = false;
    if (!params_index_stands(ns)) return {};
    const ParamsIndexHead &x = params_index_head;
    // The empty id gets the generic answer, when no id and no prefix is
    // empty: its copy is the whole of the call.
    if ((model_id == Py_None || model_id == Py_False) && x.empty_answer &&
        version_of(x.fallback) == x.fallback_version) {
        asked = true;
        // Held for the copy: a collection at its allocation may run code
        // that replaces the index, the answer's only holder.
        Ref held = Ref::borrow(x.empty_answer);
        return private_copy(held.get());
    }
    return indexed_params_past_empty(ns, model_id, asked);
}

}  // namespace free_models
