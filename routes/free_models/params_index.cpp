#include "params_index.hpp"

#include "cache.hpp"

#include <cstring>
#include <vector>

namespace free_models {

namespace {

// At most this many ids in an indexed table (a larger one takes the long
// road).
constexpr Py_ssize_t max_ids = 32;

// An id of FREE_MODEL_OPTIMAL_PARAMS that a normalised id can equal.
struct IndexedId {
    const Py_UCS1 *text;  // borrowed from the table's key
    Py_ssize_t length;
    PyObject *row;  // borrowed from the table: an exact dict
    uint64_t row_version;
    Ref answer;  // a copy of a row of plain values; null: the row is copied
};

// The index: its head (params_index.hpp), then the ids and the answers.
struct ParamsIndex : ParamsIndexHead {
    std::vector<IndexedId> ids;
    Ref generic;  // dict(fallback) with max_tokens
    // Bit n (n < 63) set: an id of n characters; bit 63: one of 63 or more.
    uint64_t id_lengths = 0;
    // The length of the shortest prefix that can match.
    Py_ssize_t shortest_prefix = PY_SSIZE_T_MAX;

    // Whether all of it stands for the current state of `ns`: its head's
    // ids and pairs, every row, the fallback and the family dicts.
    bool current(PyObject *ns) const;
    BuildOutcome build(PyObject *ns);
    // What to copy for a normalised id, or null when that answer no longer
    // stands.
    PyObject *source_of(const Py_UCS1 *mid, Py_ssize_t length, bool &row) const;
};

NamespaceCache<ParamsIndex> params_index;

}  // namespace

const ParamsIndexHead &params_index_head = params_index.kept();

namespace {

constexpr uint64_t length_bit(Py_ssize_t length) {
    return uint64_t{1} << (length < 63 ? length : 63);
}

bool ParamsIndex::current(PyObject *ns) const {
    if (!answers_for(ns) || version_of(fallback) != fallback_version) return false;
    for (const IndexedId &id : ids) {
        if (version_of(id.row) != id.row_version) return false;
    }
    for (Py_ssize_t i = 0; i < family_count; i++) {
        if (!families[i].params_stand()) return false;
    }
    return true;
}

// Whether `data[0, length)` holds no upper-case ASCII letter.
bool no_upper_case(const Py_UCS1 *data, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; i++) {
        if (data[i] >= 'A' && data[i] <= 'Z') return false;
    }
    return true;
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
    return no_upper_case(data, length) ? data : nullptr;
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
    return no_upper_case(data, length) ? data : nullptr;
}

BuildOutcome ParamsIndex::build(PyObject *ns) {
    namespace_version = version_of(ns);
    if (!only_str_keys(ns)) return BuildOutcome::unusable;
    // Held while building: an allocation may run code that rebinds them.
    Ref optimal_ref = Ref::borrow(PyDict_GetItem(ns, names::FREE_MODEL_OPTIMAL_PARAMS));
    Ref families_ref = Ref::borrow(PyDict_GetItem(ns, names::_FREE_MODEL_FAMILY_PARAMS));
    Ref fallback_ref = Ref::borrow(PyDict_GetItem(ns, names::_FREE_PARAMS_FALLBACK));
    Ref max_tokens_ref = Ref::borrow(PyDict_GetItem(ns, names::_FREE_MAX_TOKENS_FALLBACK));
    PyObject *const max_tokens = max_tokens_ref.get();
    optimal = optimal_ref.get();
    families_list = families_ref.get();
    fallback = fallback_ref.get();
    if (!optimal || !str_keyed_dict(optimal) || PyDict_GET_SIZE(optimal) > max_ids ||
        !families_list || !PyList_CheckExact(families_list) ||
        PyList_GET_SIZE(families_list) > max_families || !fallback || !plain_dict(fallback) ||
        !max_tokens || !plain_value(max_tokens)) {
        return BuildOutcome::unusable;
    }
    // The pairs as they are now, in a tuple of our own: the allocations
    // below may run code that changes the list (the finished index is
    // checked against the list before it is used).
    Ref pairs_now = list_items(families_list);
    if (!pairs_now) {
        PyErr_Clear();
        return BuildOutcome::out_of_memory;
    }
    const Py_ssize_t pair_count = PyTuple_GET_SIZE(pairs_now.get());
    if (pair_count > max_families) return BuildOutcome::unusable;
    optimal_version = version_of(optimal);
    fallback_version = version_of(fallback);
    auto failed = [] {
        PyErr_Clear();
        return BuildOutcome::out_of_memory;
    };
    // The rows, held while their answers are copied (the copies allocate,
    // and code run by a collection there may take a row off the table).
    std::vector<Ref> rows;
    Py_ssize_t pos = 0;
    PyObject *key, *row;
    while (PyDict_Next(optimal, &pos, &key, &row)) {
        if (!PyDict_CheckExact(row)) return BuildOutcome::unusable;  // dict(row) could run code
        const Py_UCS1 *text = normal_text(key);
        if (text) {
            ids.push_back({text, PyUnicode_GET_LENGTH(key), row, version_of(row), Ref()});
            id_lengths |= length_bit(PyUnicode_GET_LENGTH(key));
            rows.push_back(Ref::borrow(row));
        }
    }
    for (size_t i = 0; i < rows.size(); i++) {
        if (plain_dict(rows[i].get())) {
            ids[i].answer = dict_copy(rows[i].get());
            if (!ids[i].answer) return failed();
        }
    }
    for (Py_ssize_t i = 0; i < pair_count; i++) {
        Ref pair = Ref::borrow(PyTuple_GET_ITEM(pairs_now.get(), i));
        if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            return BuildOutcome::unusable;
        }
        PyObject *prefix = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject *params = PyTuple_GET_ITEM(pair.get(), 1);
        if (!PyUnicode_CheckExact(prefix) || !plain_dict(params)) return BuildOutcome::unusable;
        Ref answer = dict_from(fallback);
        if (!answer || PyDict_Merge(answer.get(), params, 1) < 0) return failed();
        const Py_UCS1 *text = prefix_text(prefix);
        if (text && PyUnicode_GET_LENGTH(prefix) < shortest_prefix) {
            shortest_prefix = PyUnicode_GET_LENGTH(prefix);
        }
        families[i] = {Ref::borrow(prefix),          params,           version_of(params), text,
                       PyUnicode_GET_LENGTH(prefix), std::move(answer)};
        family_count = i + 1;
    }
    generic = dict_from(fallback);
    if (!generic || PyDict_SetItem(generic.get(), names::max_tokens, max_tokens) < 0) {
        return failed();
    }
    // No id and no prefix empty: the empty id gets the generic answer.
    if (!(id_lengths & length_bit(0)) && shortest_prefix > 0) empty_answer = generic.get();
    return BuildOutcome::made;
}

// Whether `text[0, length)`, lower-cased, equals `key[0, length)`.
bool lowered_equal(const Py_UCS1 *text, Py_ssize_t length, const Py_UCS1 *key) {
    if (std::memcmp(text, key, static_cast<size_t>(length)) == 0) return true;
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS1 ch = text[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<Py_UCS1>(ch + ('a' - 'A'));
        if (ch != key[i]) return false;
    }
    return true;
}

// What to copy for the id `mid[0, length)` (lower-cased): its row, the
// answer of the first family whose prefix it starts with, or the generic
// answer.  Null when that answer no longer stands (the fallback or the
// family's dict changed).
[[gnu::noinline]] PyObject *ParamsIndex::source_of(const Py_UCS1 *mid, Py_ssize_t length,
                                                   bool &row) const {
    row = false;
    if (id_lengths & length_bit(length)) {
        for (const IndexedId &id : ids) {
            if (id.length == length && lowered_equal(mid, length, id.text)) {
                // (The row is alive: the table is unchanged.)
                if (version_of(id.row) != id.row_version) return nullptr;
                if (id.answer) return id.answer.get();
                row = true;
                return id.row;
            }
        }
    }
    if (version_of(fallback) != fallback_version) return nullptr;
    if (length >= shortest_prefix) {
        const IndexedFamily *end = families + family_count;
        for (const IndexedFamily *family = families; family != end; family++) {
            if (family->text && family->length <= length &&
                lowered_equal(mid, family->length, family->text)) {
                return family->params_stand() ? family->answer.get() : nullptr;
            }
        }
    }
    return generic.get();
}

// No answer from the index this time: it is made anew for the next call.
[[gnu::noinline, gnu::cold]] Ref remade(PyObject *ns) {
    params_index.refresh(ns);
    return {};
}

}  // namespace

Ref indexed_params_of_text(PyObject *ns, PyObject *text) {
    if (!PyUnicode_IS_READY(text) || !PyUnicode_IS_ASCII(text)) return {};
    // (A reference to the kept index stays one: a new index replaces its
    // contents.)
    const ParamsIndex &index = params_index.kept();
    if (!index.answers_for(ns) && !params_index.refresh(ns)) return {};
    // str.strip() and str.lower() on the fly.
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(text);
    ascii_strip(data, start, end);
    bool row;
    PyObject *source = index.source_of(data + start, end - start, row);
    // When an answer no longer stands, this call takes the long road
    // (making the index anew may have run code) and the next one finds it
    // made.
    if (!source) return remade(ns);
    // Held for the copy, whose allocation may start a collection whose
    // finalizers change the tables or replace the index.  A row is the
    // table's own (code may change it), an answer the index's.
    Ref held = Ref::borrow(source);
    return row ? dict_copy(source) : private_copy(source);
}

}  // namespace free_models
