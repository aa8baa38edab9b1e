#include "params_index.hpp"

#include <cstring>
#include <vector>

namespace free_models {

namespace {

constexpr Py_ssize_t max_ids = 32;

struct IndexedId {
    const Py_UCS1 *text;  // borrowed from the table's key
    Py_ssize_t length;
    PyObject *row;  // borrowed from the table: an exact dict
    uint64_t row_version;
    Ref answer;  // a copy of a row of plain values; null: the row is copied
};

struct IndexedFamily {
    Ref prefix;           // the pair's prefix, an exact str
    const Py_UCS1 *text;  // its characters; null: never matches
    Py_ssize_t length;
    PyObject *params;  // the pair's parameters (borrowed): keys[i].params
    uint64_t params_version;
    Ref answer;  // dict(fallback) updated with params, of plain values
};

struct Index : ParamsIndexHead {
    std::vector<IndexedId> ids;
    std::vector<IndexedFamily> families;
    Ref generic;  // dict(fallback) with max_tokens
    // Bit n (n < 63) set: an id of n characters; bit 63: one of 63 or more.
    uint64_t id_lengths = 0;
    // The length of the shortest prefix that can match.
    Py_ssize_t shortest_prefix = PY_SSIZE_T_MAX;
};

constexpr uint64_t length_bit(Py_ssize_t length) {
    return uint64_t{1} << (length < 63 ? length : 63);
}

// Never destroyed, like the module's other process-wide state.
Index &index = *new Index;

}  // namespace

const ParamsIndexHead &params_index_head = index;

namespace {
// The namespace version last found to be one the index cannot stand for.
uint64_t unusable_namespace = 0;

// Whether the ids of `checked` stand for the current state of `ns`: the namespace
// (so every table it names) and the table of exact ids are unchanged.
bool ids_current(const Index &checked, PyObject *ns) {
    return checked.namespace_version == version_of(ns) &&
           version_of(checked.optimal) == checked.optimal_version;
}

// Whether the rest of `checked` stands too (the caller has checked the ids): the
// fallback, the family list's pairs and the family dicts are unchanged.
bool families_current(const Index &checked) {
    if (version_of(checked.fallback) != checked.fallback_version || !pairs_stand(checked))
        return false;
    for (const IndexedFamily &family : checked.families) {
        if (!PyDict_CheckExact(family.params) ||
            version_of(family.params) != family.params_version) {
            return false;
        }
    }
    return true;
}

// Whether the rows of `checked` are unchanged (the caller has checked the ids).
bool rows_current(const Index &checked) {
    for (const IndexedId &id : checked.ids) {
        if (version_of(id.row) != id.row_version) return false;
    }
    return true;
}

bool current(const Index &checked, PyObject *ns) {
    return ids_current(checked, ns) && rows_current(checked) && families_current(checked);
}

// Whether str.strip() removes the ASCII character `c`.
bool ascii_space(Py_UCS1 c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// The characters of an exact ASCII str that is already stripped and lower
// case (the only keys a normalised id can equal); null otherwise.  Nothing
// is allocated: the str is borrowed from a table that code could change.
const Py_UCS1 *normal_text(PyObject *str) {
    if (!PyUnicode_CheckExact(str) || !PyUnicode_IS_READY(str) || !PyUnicode_IS_ASCII(str)) {
        return nullptr;
    }
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(str);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    if (length > 0 && (ascii_space(data[0]) || ascii_space(data[length - 1]))) return nullptr;
    for (Py_ssize_t i = 0; i < length; i++) {
        if (data[i] >= 'A' && data[i] <= 'Z') return nullptr;
    }
    return data;
}

// The characters of an exact ASCII str prefix that a normalised id (ASCII,
// stripped, lower case) can start with: one without upper-case letters that
// does not start with white space (it may end with some: "hy " begins
// "hy 3"); null for any other prefix, which no such id starts with.
const Py_UCS1 *prefix_text(PyObject *prefix) {
    if (!PyUnicode_CheckExact(prefix) || !PyUnicode_IS_READY(prefix) ||
        !PyUnicode_IS_ASCII(prefix)) {
        return nullptr;
    }
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(prefix);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix);
    if (length > 0 && ascii_space(data[0])) return nullptr;
    for (Py_ssize_t i = 0; i < length; i++) {
        if (data[i] >= 'A' && data[i] <= 'Z') return nullptr;
    }
    return data;
}

enum class IndexBuild { done, unusable, failed };

IndexBuild build_index(Index &made, PyObject *ns) {
    made.namespace_version = version_of(ns);
    if (!only_str_keys(ns)) return IndexBuild::unusable;
    // Held while building: an allocation may run code that rebinds them.
    Ref optimal_ref = Ref::borrow(PyDict_GetItem(ns, names::FREE_MODEL_OPTIMAL_PARAMS));
    Ref families_ref = Ref::borrow(PyDict_GetItem(ns, names::_FREE_MODEL_FAMILY_PARAMS));
    Ref fallback_ref = Ref::borrow(PyDict_GetItem(ns, names::_FREE_PARAMS_FALLBACK));
    Ref max_tokens_ref = Ref::borrow(PyDict_GetItem(ns, names::_FREE_MAX_TOKENS_FALLBACK));
    PyObject *optimal = optimal_ref.get();
    PyObject *families = families_ref.get();
    PyObject *fallback = fallback_ref.get();
    PyObject *max_tokens = max_tokens_ref.get();
    if (!optimal || !str_keyed_dict(optimal) || PyDict_GET_SIZE(optimal) > max_ids || !families ||
        !PyList_CheckExact(families) || PyList_GET_SIZE(families) > max_families || !fallback ||
        !plain_dict(fallback) || !max_tokens || !plain_value(max_tokens)) {
        return IndexBuild::unusable;
    }
    // The pairs as they are now, in a tuple of our own: the allocations
    // below may run code that changes the list (the finished index is
    // checked against the list before it is used).
    Ref pairs_now = list_items(families);
    if (!pairs_now) {
        PyErr_Clear();
        return IndexBuild::failed;
    }
    const Py_ssize_t pair_count = PyTuple_GET_SIZE(pairs_now.get());
    if (pair_count > max_families) return IndexBuild::unusable;
    made.optimal = optimal;
    made.optimal_version = version_of(optimal);
    made.families_list = families;
    made.fallback = fallback;
    made.fallback_version = version_of(fallback);
    auto failed = [] {
        PyErr_Clear();
        return IndexBuild::failed;
    };
    // The rows, held while their answers are copied (the copies allocate,
    // and code run by a collection there may take a row off the table).
    std::vector<Ref> rows;
    Py_ssize_t pos = 0;
    PyObject *key, *row;
    while (PyDict_Next(optimal, &pos, &key, &row)) {
        if (!PyDict_CheckExact(row)) return IndexBuild::unusable;  // dict(row) could run code
        const Py_UCS1 *text = normal_text(key);
        if (text) {
            made.ids.push_back({text, PyUnicode_GET_LENGTH(key), row, version_of(row), Ref()});
            made.id_lengths |= length_bit(PyUnicode_GET_LENGTH(key));
            rows.push_back(Ref::borrow(row));
        }
    }
    for (size_t i = 0; i < rows.size(); i++) {
        if (plain_dict(rows[i].get())) {
            made.ids[i].answer = dict_copy(rows[i].get());
            if (!made.ids[i].answer) return failed();
        }
    }
    for (Py_ssize_t i = 0; i < pair_count; i++) {
        Ref pair = Ref::borrow(PyTuple_GET_ITEM(pairs_now.get(), i));
        if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            return IndexBuild::unusable;
        }
        PyObject *prefix = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject *params = PyTuple_GET_ITEM(pair.get(), 1);
        if (!PyUnicode_CheckExact(prefix) || !plain_dict(params)) return IndexBuild::unusable;
        Ref answer = dict_from(fallback);
        if (!answer || PyDict_Merge(answer.get(), params, 1) < 0) return failed();
        const Py_UCS1 *text = prefix_text(prefix);
        if (text && PyUnicode_GET_LENGTH(prefix) < made.shortest_prefix) {
            made.shortest_prefix = PyUnicode_GET_LENGTH(prefix);
        }
        made.keys[i] = {prefix, params};
        made.family_count = i + 1;
        made.families.push_back({Ref::borrow(prefix), text, PyUnicode_GET_LENGTH(prefix), params,
                                 version_of(params), std::move(answer)});
    }
    made.generic = dict_from(fallback);
    if (!made.generic || PyDict_SetItem(made.generic.get(), names::max_tokens, max_tokens) < 0) {
        return failed();
    }
    // No id and no prefix empty: the empty id gets the generic answer.
    if (!(made.id_lengths & length_bit(0)) && made.shortest_prefix > 0)
        made.empty_answer = made.generic.get();
    return IndexBuild::done;
}

// Whether `text[0, length)`, lower-cased, equals `key[0, length)`.
bool lowered_equal(const Py_UCS1 *text, Py_ssize_t length, const Py_UCS1 *key) {
    if (std::memcmp(text, key, static_cast<size_t>(length)) == 0) return true;
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS1 c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<Py_UCS1>(c + ('a' - 'A'));
        if (c != key[i]) return false;
    }
    return true;
}

}  // namespace

namespace {

// Whether the index stands for the current state of `ns`, built anew if it
// did not and the state is one it can stand for.
bool index_ready(PyObject *ns) {
    if (current(index, ns)) return true;
    // A namespace found unusable stays so until it changes (looking into it
    // could run the __eq__ of an odd key).
    const uint64_t ns_version = version_of(ns);
    if (ns_version == unusable_namespace) return false;
    Index fresh;
    const IndexBuild built = build_index(fresh, ns);
    if (built == IndexBuild::unusable) unusable_namespace = ns_version;
    // The allocations of the build may have run code that changed the state:
    // keep this index only if it stands.  It replaces a stale one, or one
    // that a call made meanwhile (releasing either runs no code).
    if (built != IndexBuild::done || !current(fresh, ns)) return false;
    std::swap(index, fresh);
    return true;
}

// No answer from the index this time: it is made anew for the next call.
[[gnu::noinline, gnu::cold]] Ref remade(PyObject *ns) {
    index_ready(ns);
    return {};
}

// What to copy for the id `mid[0, length)` (lower-cased): its row, the
// answer of the first family whose prefix it starts with, or the generic
// answer.  Null when that answer no longer stands (the fallback or the
// family's dict changed).
[[gnu::noinline]] PyObject *source_of(const Py_UCS1 *mid, Py_ssize_t length, bool &row) {
    row = false;
    if (index.id_lengths & length_bit(length)) {
        for (const IndexedId &id : index.ids) {
            if (id.length == length && lowered_equal(mid, length, id.text)) {
                // (The row is alive: the table is unchanged.)
                if (version_of(id.row) != id.row_version) return nullptr;
                if (id.answer) return id.answer.get();
                row = true;
                return id.row;
            }
        }
    }
    if (version_of(index.fallback) != index.fallback_version) return nullptr;
    if (length >= index.shortest_prefix) {
        for (const IndexedFamily &family : index.families) {
            if (family.text && family.length <= length &&
                lowered_equal(mid, family.length, family.text)) {
                // (The list holds `params`; a dict at the address of the one
                // the index knew has another version.)
                return PyDict_CheckExact(family.params) &&
                               version_of(family.params) == family.params_version
                           ? family.answer.get()
                           : nullptr;
            }
        }
    }
    return index.generic.get();
}

// The answer for the exact ASCII str `text`, from an index whose ids stand.
// When the family answers changed, this call takes the long road (making
// the index anew may have run code) and the next one finds it made.
[[gnu::always_inline]] inline Ref answer(PyObject *ns, PyObject *text) {
    // str.strip() and str.lower() on the fly.
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(text);
    while (start < end && ascii_space(data[start])) start++;
    while (end > start && ascii_space(data[end - 1])) end--;
    bool row;
    PyObject *source = source_of(data + start, end - start, row);
    if (!source) return remade(ns);
    // Held for the copy, whose allocation may start a collection whose
    // finalizers change the tables or drop the index.  A row is the table's
    // own (code may change it), an answer the index's.
    Ref held = Ref::borrow(source);
    return row ? dict_copy(source) : private_copy(source);
}

}  // namespace

Ref indexed_params(PyObject *ns, PyObject *text) {
    if (!PyUnicode_IS_READY(text) || !PyUnicode_IS_ASCII(text) || !index_ready(ns)) return {};
    return answer(ns, text);
}

Ref indexed_params_past_empty(PyObject *ns, PyObject *model_id, bool &asked) {
    // str(model_id or ""), where neither the truth test nor str() runs code.
    PyObject *text;
    if (model_id == Py_None || model_id == Py_False) {
        text = names::empty;
    } else if (PyUnicode_CheckExact(model_id) && PyUnicode_IS_READY(model_id) &&
               PyUnicode_IS_ASCII(model_id)) {
        text = model_id;  // "" itself when empty
    } else {
        return {};
    }
    asked = true;
    return answer(ns, text);
}

}  // namespace free_models
