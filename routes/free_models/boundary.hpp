// The module's one boundary with CPython's private and version-specific C
// API.  Every use of a `_Py` name, and every read or write of a field of an
// interpreter struct (dict objects and their keys, thread states, ints,
// str headers, type version tags), is here, as a named inline wrapper; the
// rest of the module calls the wrappers only (CI rejects such uses
// anywhere else).  Each wrapper is switched on PY_VERSION_HEX, with the
// public API it falls back to beside the private one: the fallback is what
// a version without the private part gets, and what every version gets
// when the module is built with FREE_MODELS_PUBLIC_API defined.  A fallback
// may cost speed (a cache that never hits, a shortcut never taken), never
// correctness.
//
// Versions: CPython 3.11, 3.12 and 3.13 (GIL builds).  Any other version
// stops the build: each wrapper must be checked against it first.
//
// What differs between the versions, wrapper by wrapper:
// - thread_state(): 3.11/3.12 `_PyThreadState_UncheckedGet`, 3.13
//   `PyThreadState_GetUnchecked`.
// - dict_version(): the dict's `ma_version_tag` (PEP 509; deprecated from
//   3.12).  On 3.13 storing an attribute of an object whose `__dict__`
//   shares the object's inline values does not change that dict's tag, so
//   the tag of a dict with separate values is never trusted there: each
//   read gives a number no other read gives.
// - The dict keys layout (dk_kind, the entries): the same in 3.11, 3.12 and
//   3.13's GIL build; checked at import by check_layouts() from 3.12 on,
//   with the in-place paths switched off when it does not match.
// - dict_next_hash(): 3.11/3.12 `_PyDict_Next`; 3.13 `PyDict_Next` and the
//   hash stored with the key.
// - dict_del_known_hash(): `_PyDict_DelItem_KnownHash` (undeclared but
//   exported in 3.13).
// - dict_pop(): 3.11/3.12 `_PyDict_Pop`, 3.13 `PyDict_Pop`.
// - small_int(): 3.11 the digits of the int in place; 3.12+ the
//   compact-int accessors (the size word became a tag word in 3.12).
// - unicode_equal(), set_key_error(), optional_attr(), method_of():
//   3.11/3.12 `_PyUnicode_EQ`, `_PyErr_SetKeyError`, `_PyObject_LookupAttr`,
//   `_PyObject_GetMethod`; 3.13 public equivalents.
// - str_stored_hash(), ascii_chars(): the hash field and the characters of
//   a compact ASCII str, read in place.
// - type_lookup(), valid_type_version(), instance_dict_slot(): the class
//   attribute lookup, a type's version tag when it is valid (3.13 never
//   sets Py_TPFLAGS_VALID_VERSION_TAG: a non-zero tag is valid there), and
//   the instance dict pointer.
// - enter_shallow_call() / leave_shallow_call(): the recursion count that
//   Py_EnterRecursiveCall keeps, updated in place (3.11); from 3.12 C calls
//   are counted apart from Python frames, and every call takes
//   Py_EnterRecursiveCall itself.
// - calls_unobserved(): no profile or trace function and the recursion
//   limit far (3.11).  From 3.12 a sys.monitoring tool (PEP 669) may watch
//   calls too, which is not asked here: never true there, so the calls it
//   guards are always made.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "routes.free_models is written for CPython 3.11 to 3.13: check boundary.hpp for this version"
#endif

// Private parts of the API are used unless the build asks for the public
// fallbacks only.
#ifdef FREE_MODELS_PUBLIC_API
#define FREE_MODELS_PRIVATE 0
#else
#define FREE_MODELS_PRIVATE 1
#endif

#if PY_VERSION_HEX >= 0x030D0000 && FREE_MODELS_PRIVATE
// Exported by 3.13, declared only in its internal headers.
extern "C" PyAPI_FUNC(int) _PyDict_DelItem_KnownHash(PyObject *, PyObject *, Py_hash_t);
#endif

namespace free_models {

// -- thread state --------------------------------------------------------

// The current thread's state; the caller holds the GIL.
inline PyThreadState *thread_state() {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#elif FREE_MODELS_PRIVATE
    return _PyThreadState_UncheckedGet();
#else
    return PyThreadState_Get();
#endif
}

// Whether a call about to be made from C can be left out unseen: no
// profile or trace function is set on this thread (nor, from 3.12, can a
// monitoring tool be watching), and the recursion limit is far.
inline bool calls_unobserved() {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000
    const PyThreadState *ts = thread_state();
    return !ts->c_profilefunc && !ts->c_tracefunc && ts->recursion_remaining > 50;
#else
    // sys.monitoring (3.12+) has no query here: always observed.
    return false;
#endif
}

// Whether calls_unobserved() can ever be true on this build.
constexpr bool calls_can_be_unobserved = FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000;

// The recursion count of a call of one of the module's functions, kept in
// place: true when the call was counted (leave_shallow_call() then undoes
// it), false when it is too deep for that, or the version counts otherwise
// (the caller then takes Py_EnterRecursiveCall).  `check_depth`: the depth
// from which the caller wants its own checks to run.
inline bool enter_shallow_call(PyThreadState *&ts, int check_depth) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000
    ts = thread_state();
    if (ts->recursion_remaining <= 0 ||
        ts->recursion_limit - ts->recursion_remaining >= check_depth) {
        return false;
    }
    ts->recursion_remaining--;
    return true;
#else
    (void)ts;
    (void)check_depth;
    return false;
#endif
}

inline void leave_shallow_call(PyThreadState *ts) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000
    ts->recursion_remaining++;
#else
    (void)ts;
#endif
}

// -- dict version tags ---------------------------------------------------

// A number that no dict's version tag and no other call gives.
inline uint64_t untrusted_version() {
    static uint64_t counter = 0;
    return (static_cast<uint64_t>(1) << 63) | ++counter;
}

// The version tag of a dict: it changes whenever the dict is changed, and no
// two dicts (or two states of one dict) ever share a tag.
inline uint64_t dict_version(PyObject *dict) {
#if FREE_MODELS_PRIVATE
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    PyDictObject *d = reinterpret_cast<PyDictObject *>(dict);
#if PY_VERSION_HEX >= 0x030D0000
    // Values shared with an object: its attribute stores leave the tag.
    if (d->ma_values) return untrusted_version();
#endif
    return d->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
#else
    (void)dict;
    return untrusted_version();
#endif
}

// -- dict keys layout ----------------------------------------------------

// The head of the dict keys object (CPython's internal pycore_dict.h; the
// same in 3.11, 3.12 and 3.13's GIL build), as far as the kind of its keys.
// A dict whose keys are of the "unicode" or "split" kind holds exact str
// keys only: inserting any other key turns its keys to the general kind.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;  // 0: general, 1: unicode, 2: split
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[];  // then the entries
};

// An entry of a dict whose keys are of the unicode kind.
struct DictUnicodeEntry {
    PyObject *me_key;
    PyObject *me_value;
};

// An entry of a dict whose keys are of the general kind.
struct DictGeneralEntry {
    Py_hash_t me_hash;
    PyObject *me_key;
    PyObject *me_value;
};

#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030C0000
// Set by check_layouts() when the layout read in place is the one above.
inline bool dict_layout_checked = false;
#endif

// Whether the dict layout above may be read in place.  3.11's layout is
// the one it was written from (check_layouts() fails the import otherwise).
inline bool dict_layout_known() {
#if !FREE_MODELS_PRIVATE
    return false;
#elif PY_VERSION_HEX < 0x030C0000
    return true;
#else
    return dict_layout_checked;
#endif
}

inline DictKeysHead *keys_head(PyObject *dict) {
    return reinterpret_cast<DictKeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
}

inline bool combined_table(PyObject *dict) {
    return !reinterpret_cast<PyDictObject *>(dict)->ma_values;
}

// The entries of a dict of the unicode kind, or null for another layout.
inline DictUnicodeEntry *unicode_entries(PyObject *dict) {
    if (!dict_layout_known()) return nullptr;
    DictKeysHead *keys = keys_head(dict);
    if (!combined_table(dict) || keys->dk_kind != 1) return nullptr;
    return reinterpret_cast<DictUnicodeEntry *>(
        keys->dk_indices + (static_cast<size_t>(1) << keys->dk_log2_index_bytes));
}

// The number of entries of `dict` in use or deleted: those of
// unicode_entries(dict) worth reading (a deleted one has no value).
inline Py_ssize_t dict_entries_used(PyObject *dict) {
    return keys_head(dict)->dk_nentries;
}

// The value of the entry at `index` of `dict` (borrowed) when that entry's
// key is `key`; null otherwise.
inline PyObject *fresh_value(PyObject *dict, Py_ssize_t index, PyObject *key) {
    DictUnicodeEntry *entries = unicode_entries(dict);
    if (!entries || index >= keys_head(dict)->dk_nentries || entries[index].me_key != key) {
        return nullptr;
    }
    return entries[index].me_value;
}

// Stores `value` (a new reference, taken over) as the value of the entry at
// `index` of `dict`, a dict this code has just made and nobody else has
// seen, when that entry's key is `key`: dict[key] = value without the
// lookup.  False (nothing done, `value` still the caller's) when the dict
// is not laid out so.
inline bool set_fresh_value(PyObject *dict, Py_ssize_t index, PyObject *key, PyObject *value) {
    DictUnicodeEntry *entries = unicode_entries(dict);
    if (!entries || index >= keys_head(dict)->dk_nentries) return false;
    DictUnicodeEntry &entry = entries[index];
    if (entry.me_key != key || !entry.me_value) return false;
    PyObject *old = entry.me_value;
    entry.me_value = value;
    Py_DECREF(old);
    return true;
}

// Whether the dict `dict` is known, by the kind of its keys, to hold exact
// str keys only.
inline bool unicode_keys(PyObject *dict) {
    return dict_layout_known() && keys_head(dict)->dk_kind != 0;
}

// -- str -----------------------------------------------------------------

// The hash an exact str keeps (set once it is a dict key).
inline Py_hash_t str_stored_hash(PyObject *str) {
#if FREE_MODELS_PRIVATE
    return reinterpret_cast<PyASCIIObject *>(str)->hash;
#else
    return PyObject_Hash(str);  // an exact str's hash: runs no code
#endif
}

// The characters of a new compact ASCII str (from PyUnicode_New(n, 127)).
inline Py_UCS1 *ascii_chars(PyObject *str) {
#if FREE_MODELS_PRIVATE
    return reinterpret_cast<Py_UCS1 *>(reinterpret_cast<PyASCIIObject *>(str) + 1);
#else
    return PyUnicode_1BYTE_DATA(str);
#endif
}

// Whether two str (any subclass) hold the same characters.
inline bool unicode_equal(PyObject *a, PyObject *b) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030D0000
    return _PyUnicode_EQ(a, b);
#else
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) return false;
    const int kind = PyUnicode_KIND(a);
    if (kind != static_cast<int>(PyUnicode_KIND(b))) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) ==
           0;
#endif
}

// -- dicts ---------------------------------------------------------------

// PyDict_Next that also gives the hash stored with the key.
inline int dict_next_hash(PyObject *dict, Py_ssize_t *pos, PyObject **key, PyObject **value,
                          Py_hash_t *hash) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030D0000
    return _PyDict_Next(dict, pos, key, value, hash);
#else
    if (!PyDict_Next(dict, pos, key, value)) return 0;
    if (dict_layout_known() && combined_table(dict) && keys_head(dict)->dk_kind == 0) {
        // The entry PyDict_Next has just read.
        const DictKeysHead *keys = keys_head(dict);
        const DictGeneralEntry *entries = reinterpret_cast<const DictGeneralEntry *>(
            keys->dk_indices + (static_cast<size_t>(1) << keys->dk_log2_index_bytes));
        *hash = entries[*pos - 1].me_hash;
    } else if (PyUnicode_CheckExact(*key)) {
        *hash = str_stored_hash(*key);
    } else {
        *hash = -1;  // not known: dict_del_known_hash() then hashes again
    }
    return 1;
#endif
}

// `del dict[key]` where `hash` is the hash stored with `key` (or -1).  The
// public fallback hashes the key again: a str subclass's own __hash__ runs
// once more there (the one behaviour the public-only build changes).
inline int dict_del_known_hash(PyObject *dict, PyObject *key, Py_hash_t hash) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030D0000
    return _PyDict_DelItem_KnownHash(dict, key, hash);  // _PyDict_Next gives every hash
#elif FREE_MODELS_PRIVATE
    if (hash != -1) return _PyDict_DelItem_KnownHash(dict, key, hash);
#else
    (void)hash;
#endif
    return PyDict_DelItem(dict, key);
}

// `dict.pop(key, fallback)` for an exact dict: a new reference.
inline PyObject *dict_pop(PyObject *dict, PyObject *key, PyObject *fallback) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *found;
    const int popped = PyDict_Pop(dict, key, &found);
    if (popped < 0) return nullptr;
    return popped ? found : Py_NewRef(fallback);
#elif FREE_MODELS_PRIVATE
    return _PyDict_Pop(dict, key, fallback);
#else
    return PyObject_CallMethod(dict, "pop", "OO", key, fallback);
#endif
}

// -- objects -------------------------------------------------------------

// `KeyError(key)` raised, with a tuple key kept whole.
inline void set_key_error(PyObject *key) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030D0000
    _PyErr_SetKeyError(key);
#else
    PyObject *args = PyTuple_Pack(1, key);
    if (!args) return;
    PyErr_SetObject(PyExc_KeyError, args);
    Py_DECREF(args);
#endif
}

// `getattr(obj, name)` where a missing attribute is no error: 1 with `*out`
// set, 0 (no exception) when missing, -1 on error.
inline int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#elif FREE_MODELS_PRIVATE
    return _PyObject_LookupAttr(obj, name, out);
#else
    *out = PyObject_GetAttr(obj, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// `obj.name` for a call: 1 when `*out` is an unbound method of obj's type
// (to be called with obj first), 0 when it is the attribute itself; `*out`
// null with an exception set on failure.
inline int method_of(PyObject *obj, PyObject *name, PyObject **out) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030D0000
    return _PyObject_GetMethod(obj, name, out);
#else
    *out = PyObject_GetAttr(obj, name);
    return 0;
#endif
}

// The value of an exact int, read in place when it is small; false when it
// is not (the caller then compares through the int API).
inline bool small_int(PyObject *obj, long long *value) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000
    const PyLongObject *number = reinterpret_cast<const PyLongObject *>(obj);
    const Py_ssize_t size = Py_SIZE(obj);
    long long magnitude;
    if (size == 0) {
        magnitude = 0;
    } else if (size == 1 || size == -1) {
        magnitude = number->ob_digit[0];
    } else if (size == 2 || size == -2) {
        magnitude =
            static_cast<long long>(number->ob_digit[1]) << PyLong_SHIFT | number->ob_digit[0];
    } else {
        return false;
    }
    *value = size < 0 ? -magnitude : magnitude;
    return true;
#elif FREE_MODELS_PRIVATE
    const PyLongObject *number = reinterpret_cast<const PyLongObject *>(obj);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    *value = PyUnstable_Long_CompactValue(number);
    return true;
#else
    int overflow;
    const long long result = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) return false;
    *value = result;  // an exact int: no error
    return true;
#endif
}

// -- types ---------------------------------------------------------------

// The attribute `name` of `type` found along its MRO (borrowed), or null
// with no exception set; runs no code.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
#if FREE_MODELS_PRIVATE
    return _PyType_Lookup(type, name);
#else
    PyObject *mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (found) return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
#endif
}

// The version tag of `type` when it is valid (changed on every change of
// the type or a base), 0 when the type has none.
inline unsigned int valid_type_version(PyTypeObject *type) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#elif FREE_MODELS_PRIVATE
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
    (void)type;
    return 0;
#endif
}

// Whether `version` (from valid_type_version()) is still the valid version
// tag of `type`.
inline bool type_version_holds(PyTypeObject *type, unsigned int version) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag == version && version != 0;
#elif FREE_MODELS_PRIVATE
    return type->tp_version_tag == version && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#else
    (void)type;
    (void)version;
    return false;
#endif
}

// The slot of `obj`'s instance dict (the dict made if the object keeps it
// elsewhere), or null when it has none.
inline PyObject **instance_dict_slot(PyObject *obj) {
#if FREE_MODELS_PRIVATE
    return _PyObject_GetDictPtr(obj);
#else
    (void)obj;
    return nullptr;  // with calls_can_be_unobserved false, never asked
#endif
}

// -- modules -------------------------------------------------------------

// The module slot that leaves the choice of interpreters to the module's
// own check: from 3.12 CPython refuses, by default, interpreters with a GIL
// of their own before the module is asked.  3.11 has no such slot: there
// it is the end of the slots.
#if PY_VERSION_HEX >= 0x030C0000
#define FREE_MODELS_ANY_INTERPRETER_SLOT \
    { Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED }
#else
#define FREE_MODELS_ANY_INTERPRETER_SLOT \
    { 0, nullptr }
#endif

// -- self-test -----------------------------------------------------------

// Checks at import that what is read in place is laid out as above.  From
// 3.12 a mismatch switches the in-place paths off; on 3.11 (written from
// its layout) it fails the import.  0, or -1 with an exception set.
inline int check_layouts() {
#if FREE_MODELS_PRIVATE
    bool ok = false;
    PyObject *str_dict = PyDict_New();
    PyObject *any_dict = PyDict_New();
    PyObject *first = PyUnicode_FromString("free_models layout probe");
    PyObject *second = PyLong_FromLong(1000003);
    if (str_dict && any_dict && first && second && PyDict_SetItem(str_dict, first, first) == 0 &&
        PyDict_SetItem(any_dict, second, first) == 0 &&
        PyDict_SetItem(any_dict, first, second) == 0) {
        const DictKeysHead *keys = keys_head(str_dict);
        const DictUnicodeEntry *entries = reinterpret_cast<const DictUnicodeEntry *>(
            keys->dk_indices + (static_cast<size_t>(1) << keys->dk_log2_index_bytes));
        const DictKeysHead *any_keys = keys_head(any_dict);
        const DictGeneralEntry *any_entries = reinterpret_cast<const DictGeneralEntry *>(
            any_keys->dk_indices + (static_cast<size_t>(1) << any_keys->dk_log2_index_bytes));
        ok = combined_table(str_dict) && keys->dk_kind == 1 && keys->dk_nentries == 1 &&
             entries[0].me_key == first && entries[0].me_value == first &&
             combined_table(any_dict) && any_keys->dk_kind == 0 && any_keys->dk_nentries == 2 &&
             any_entries[0].me_key == second && any_entries[0].me_value == first &&
             any_entries[0].me_hash == PyObject_Hash(second) && any_entries[1].me_key == first &&
             any_entries[1].me_hash == PyObject_Hash(first) &&
             str_stored_hash(first) == PyObject_Hash(first);
    }
    const bool failed = PyErr_Occurred() != nullptr;
    Py_XDECREF(str_dict);
    Py_XDECREF(any_dict);
    Py_XDECREF(first);
    Py_XDECREF(second);
    if (failed) return -1;
#if PY_VERSION_HEX < 0x030C0000
    if (!ok) {
        PyErr_SetString(PyExc_ImportError,
                        "routes.free_models: this CPython's dict layout is not 3.11's");
        return -1;
    }
#else
    dict_layout_checked = ok;
#endif
#endif
    return 0;
}

}  // namespace free_models
