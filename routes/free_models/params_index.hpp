// get_optimal_params answered from an index of the parameter tables, kept
// while the tables and the module namespace are unchanged.
#pragma once

#include "runtime.hpp"

namespace free_models {

// At most this many families in an indexed list (a longer list takes the
// long road).
constexpr Py_ssize_t max_families = 16;

// A family of the list as the index knows it.  Its pair is compared by
// identity with the list's: the prefix (held: an exact str, whose release
// runs no code) and the parameters (borrowed: an exact dict while the pair
// stands, of the version the index knew).
struct IndexedFamily {
    Ref prefix;
    PyObject *params = nullptr;
    uint64_t params_version = 0;
    const Py_UCS1 *text = nullptr;  // the prefix's characters; null: never matches
    Py_ssize_t length = 0;
    Ref answer;  // dict(fallback) updated with the parameters, of plain values

    // Whether the parameters are still the dict the index knew.  (What now
    // lies at their address is checked to be an exact dict of the same
    // version.)
    bool params_stand() const {
        return PyDict_CheckExact(params) && version_of(params) == params_version;
    }
};

// The index's tables and families, which decide where a call begins whether
// it answers (its ids and the generic answer are in params_index.cpp).  The tables are borrowed
// and each is made sure of before it is read: the namespace version keeps
// them bound (and alive), a table's version its rows, and the family list
// is compared item by item with the pairs the index was made from.
struct ParamsIndexHead {
    uint64_t namespace_version = 0;  // 0: no index
    PyObject *optimal = nullptr;     // FREE_MODEL_OPTIMAL_PARAMS
    uint64_t optimal_version = 0;
    PyObject *families_list = nullptr;  // _FREE_MODEL_FAMILY_PARAMS
    Py_ssize_t family_count = 0;
    IndexedFamily families[max_families];
    PyObject *fallback = nullptr;  // _FREE_PARAMS_FALLBACK
    uint64_t fallback_version = 0;
    // What the empty id gets, when that is the generic answer (no id and no
    // prefix is empty); null otherwise.  Held by the index.
    PyObject *empty_answer = nullptr;

    // Whether its ids and family prefixes stand for the current state of
    // `ns`: enough to answer, each answer's own row, family dict or
    // fallback checked where it is used.
    bool answers_for(PyObject *ns) const {
        return namespace_version == version_of(ns) && version_of(optimal) == optimal_version &&
               pairs_stand();
    }

private:
    // Whether the family list (alive and bound: the namespace is unchanged)
    // holds at each position a pair, an exact tuple of two, of the index's
    // prefix and parameters.
    bool pairs_stand() const {
        if (PyList_GET_SIZE(families_list) != family_count) return false;
        PyObject *const *items = reinterpret_cast<PyListObject *>(families_list)->ob_item;
        for (Py_ssize_t i = 0; i < family_count; i++) {
            PyObject *pair = items[i];
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
            PyObject *const *two = reinterpret_cast<PyTupleObject *>(pair)->ob_item;
            if (two[0] != families[i].prefix.get() || two[1] != families[i].params) return false;
        }
        return true;
    }
};
extern const ParamsIndexHead &params_index_head;

// indexed_params() past the empty id's answer.
Ref indexed_params_of_text(PyObject *ns, PyObject *text);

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
//
// The empty id (what None and False give) is answered here, inline, when
// its answer is the generic one: its copy is the whole of the call.
inline Ref indexed_params(PyObject *ns, PyObject *text) {
    const ParamsIndexHead &head = params_index_head;
    if (text == names::empty && head.empty_answer && head.answers_for(ns) &&
        version_of(head.fallback) == head.fallback_version) {
        // Held for the copy: a collection at its allocation may run code
        // that replaces the index, the answer's only holder.
        Ref held = Ref::borrow(head.empty_answer);
        return private_copy(held.get());
    }
    return indexed_params_of_text(ns, text);
}

}  // namespace free_models
