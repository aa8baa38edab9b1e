// The module's one boundary with CPython's private and version-specific C
// API.  Every use of a `_Py` name, and every read or write of a field of an
// interpreter struct (dict objects, their keys and shared values, thread
// states, the interpreter's monitoring state, code objects' monitoring
// data, ints, str headers, type version tags), is here, as a named inline wrapper; the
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
//   Py_EnterRecursiveCall keeps, updated in place: 3.11 `recursion_remaining`
//   (Python frames and C calls together); 3.12/3.13 `c_recursion_remaining`
//   (C calls have a count of their own, from a limit fixed at build time:
//   checked at import not to start higher in the running interpreter).
//   Deep calls, and any call where that check fails, take
//   Py_EnterRecursiveCall itself.
// - calls_unobserved(), global_monitoring(), local_monitoring(): whether a
//   call from C can be left out unseen.  3.11: no profile or trace function
//   on the thread, the recursion limit far.  3.12/3.13: also no monitoring
//   tool (PEP 669) with global events, read in place from the interpreter
//   state (its layout checked at import against sys.monitoring; 3.13 falls
//   back to PyMonitoring_EnterScope, 3.12 to "observed"), nor with local
//   events on the code that would run (the code object's `_co_monitoring`),
//   and both recursion counts far.  Tools 6 and 7 (sys.setprofile's and
//   sys.settrace's) act only on threads with a profile or trace function:
//   the thread's own check covers them.
// - InstanceDictMark, instance_slot(), instance_value(): what a fact about
//   an object's `__dict__` is checked against.  The version tag, except on
//   3.13 for a dict sharing its object's inline values (attribute stores
//   leave its tag, and dict watchers miss them in 3.13.0): there the tag
//   tells the dict apart, its shared keys say no key came or went, and the
//   few values a fact is about are read in place at each check (layout
//   checked at import; where it fails, such a dict is never trusted).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ref.hpp"

#include <climits>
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

// -- monitoring (PEP 669) and profiling ----------------------------------

// The monitoring tools whose callbacks act on every thread: tools 0 to 5.
// Tools 6 and 7 are sys.setprofile's and sys.settrace's: their callbacks
// return at once on a thread with no profile or trace function, which
// calls_unobserved() asks of the thread itself.
constexpr uint8_t tools_of_every_thread = 0x3F;

// Whether one of `tools` (bit masks of tools, one per event; `count` of
// them, at least 8) has a tool of every thread.
inline bool any_tool(const uint8_t *tools, size_t count) {
    uint64_t head, tail;  // the first and the last 8 (they may overlap)
    std::memcpy(&head, tools, 8);
    std::memcpy(&tail, tools + count - 8, 8);
    return ((head | tail) & (tools_of_every_thread * 0x0101010101010101ULL)) != 0;
}

#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030C0000
// The interpreter state keeps the global events of the monitoring tools;
// 3.12 has no API to read them from C, 3.13's PyMonitoring_EnterScope()
// costs a call and a thread-local lookup.  This is their layout there
// (internal pycore_interp.h, from `monitors` to `monitoring_tool_names`),
// at its offset in the 3.12.1 and 3.13.0 builds; check_layouts() checks it
// against sys.monitoring at import.
struct InterpreterMonitoring {
    _Py_GlobalMonitors monitors;  // per event, the mask of tools
#if PY_VERSION_HEX < 0x030D0000
    bool f_opcode_trace_set;
#endif
    bool sys_profile_initialized;
    bool sys_trace_initialized;
    Py_ssize_t sys_profiling_threads;
    Py_ssize_t sys_tracing_threads;
    PyObject *monitoring_callables[8][_PY_MONITORING_EVENTS];
    PyObject *monitoring_tool_names[8];
};
#if PY_VERSION_HEX < 0x030D0000
constexpr size_t interpreter_monitoring_offset = 381744;
#else
constexpr size_t interpreter_monitoring_offset = 193136;
#endif

// Set by check_layouts() when the layout above is the interpreter's.
inline bool interpreter_monitoring_checked = false;

inline const InterpreterMonitoring *interpreter_monitoring(const PyThreadState *ts) {
    return reinterpret_cast<const InterpreterMonitoring *>(
        reinterpret_cast<const char *>(ts->interp) + interpreter_monitoring_offset);
}
#endif

#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030C0000
// Set by check_layouts() when a code object's local events are read in
// place as below.
inline bool code_monitoring_checked = false;
#endif

// Whether a monitoring tool of every thread has global events: true when
// that cannot be known.
inline bool global_monitoring(const PyThreadState *ts) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030C0000
    if (interpreter_monitoring_checked) {
        return any_tool(interpreter_monitoring(ts)->monitors.tools,
                        _PY_MONITORING_UNGROUPED_EVENTS);
    }
#else
    (void)ts;
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // The events of the scope: all those that are not derived from others.
    static const uint8_t events[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    constexpr Py_ssize_t count = sizeof events;
    static PyMonitoringState states[count];
    static uint64_t version = 0;  // of the states: none has an event before any is set
    static uint64_t read = 0;     // the version `watched` was worked out at
    static bool watched = false;
    PyMonitoring_EnterScope(states, &version, events, count);  // a compare while unchanged
    if (version != read) {
        uint8_t tools[count];
        for (Py_ssize_t i = 0; i < count; i++) tools[i] = states[i].active;
        watched = any_tool(tools, count);
        read = version;
    }
    return watched;
#elif PY_VERSION_HEX >= 0x030C0000
    return true;  // no way to know
#else
    return false;  // no sys.monitoring before 3.12
#endif
}

// Whether a monitoring tool of every thread has local events on `code`, a
// code object; asked only where calls_can_be_unobserved().
inline bool local_monitoring(PyObject *code) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030C0000
    const _PyCoMonitoringData *data = reinterpret_cast<PyCodeObject *>(code)->_co_monitoring;
    // 3.12's table is longer than its local events: the rest stays 0.
    return data && any_tool(data->local_monitors.tools, sizeof data->local_monitors.tools);
#else
    (void)code;
    return false;  // no sys.monitoring before 3.12
#endif
}

// Whether a call about to be made from C on the thread of `ts` (the
// current thread's state) can be left out unseen, as far as the thread
// goes: no profile or trace function is set on this thread, no
// monitoring tool (3.12+) has global events, and the recursion limits are
// far.  Local events on the code that would run: local_monitoring().
inline bool calls_unobserved(const PyThreadState *ts) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000
    return !ts->c_profilefunc && !ts->c_tracefunc && ts->recursion_remaining > 50;
#elif FREE_MODELS_PRIVATE
    // A Python function called from C takes one C level and its frames.
    return !ts->c_profilefunc && !ts->c_tracefunc && ts->py_recursion_remaining > 50 &&
           ts->c_recursion_remaining > 50 && !global_monitoring(ts);
#else
    (void)ts;
    return false;
#endif
}

// Whether calls_unobserved() and local_monitoring() can ever say that a
// call goes unseen on this build and interpreter.
inline bool calls_can_be_unobserved() {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000
    return true;
#elif FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030D0000
    return interpreter_monitoring_checked && code_monitoring_checked;
#elif FREE_MODELS_PRIVATE
    return code_monitoring_checked;  // global events: PyMonitoring_EnterScope() if not in place
#else
    return false;
#endif
}

// -- recursion -----------------------------------------------------------

#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030C0000
// The C recursion count a thread starts from (3.12's C_RECURSION_LIMIT,
// 3.13's Py_C_RECURSION_LIMIT), once check_layouts() has found that the
// running interpreter counts from no more than that; until then INT_MAX,
// which leaves every call to Py_EnterRecursiveCall.
#if PY_VERSION_HEX >= 0x030D0000
constexpr int c_recursion_limit = Py_C_RECURSION_LIMIT;
#else
constexpr int c_recursion_limit = C_RECURSION_LIMIT;
#endif
inline int c_recursion_start = INT_MAX;
#endif

// The recursion count of a call of one of the module's functions, kept in
// place as Py_EnterRecursiveCall keeps it: true when the call was counted
// (leave_shallow_call() then undoes it), false when it is `check_depth` or
// more levels deep, or the version counts otherwise (the caller then takes
// Py_EnterRecursiveCall and its own checks).  3.11 counts Python frames
// and C calls together; from 3.12 C calls have a count of their own.
inline bool enter_shallow_call(PyThreadState *&ts, int check_depth) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX < 0x030C0000
    ts = thread_state();
    if (ts->recursion_remaining <= 0 ||
        ts->recursion_limit - ts->recursion_remaining >= check_depth) {
        return false;
    }
    ts->recursion_remaining--;
    return true;
#elif FREE_MODELS_PRIVATE
    ts = thread_state();
    if (ts->c_recursion_remaining <= c_recursion_start - check_depth) return false;
    ts->c_recursion_remaining--;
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
#elif FREE_MODELS_PRIVATE
    ts->c_recursion_remaining++;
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

// -- instance dicts ------------------------------------------------------

#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
// The values of a dict that shares them with its object (CPython 3.13's
// internal pycore_dict.h): the keys are the dict's shared keys, of the
// split kind, an entry's value at the entry's index.
struct SharedValues {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject *values[1];
};

// Set by check_layouts() when the layout above is the interpreter's.
inline bool shared_values_checked = false;
#endif

// What a fact cached about an object's instance dict is checked against.
// Where every change of the dict changes its version tag, the tag.  On
// 3.13 an instance dict may share its values with its object, and storing
// an attribute of the object then leaves the tag: the tag only tells the
// dict apart from any other, the keys it shares (a new attribute adds its
// key to them, or gives the dict keys of its own) say that no key came or
// went, and the values of the keys the fact is about are read again at
// each check (instance_value()).
struct InstanceDictMark {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    const void *shared_keys = nullptr;  // null: the tag follows every change
    Py_ssize_t shared_entries = 0;
};

// Whether the values of the dict marked by `mark` are read again at each
// check (instance_value()) rather than known from its tag.
inline bool values_read_again(const InstanceDictMark &mark) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    return mark.shared_keys != nullptr;
#else
    (void)mark;
    return false;
#endif
}

// The mark of the instance dict `dict`, as it is now.
inline InstanceDictMark mark_instance_dict(PyObject *dict) {
    InstanceDictMark mark;
    mark.dict = dict;
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    PyDictObject *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values && shared_values_checked && keys_head(dict)->dk_kind == 2) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        mark.version = d->ma_version_tag;
#pragma GCC diagnostic pop
        mark.shared_keys = d->ma_keys;
        mark.shared_entries = keys_head(dict)->dk_nentries;
        return mark;
    }
#endif
    mark.version = dict_version(dict);
    return mark;
}

// Whether `dict` is the dict `mark` was made of, with the same keys (and,
// unless values_read_again(mark), the same values).
inline bool instance_dict_marked(PyObject *dict, const InstanceDictMark &mark) {
    if (dict != mark.dict) return false;
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    if (mark.shared_keys) {
        PyDictObject *d = reinterpret_cast<PyDictObject *>(dict);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return d->ma_version_tag == mark.version && d->ma_values &&
               d->ma_keys == mark.shared_keys &&
               keys_head(dict)->dk_nentries == mark.shared_entries;
#pragma GCC diagnostic pop
    }
#endif
    return dict_version(dict) == mark.version;
}

// Where the value of the exact str `key` is read in the dict marked by
// `mark` when values_read_again(mark): -1 when the key is not among its
// keys (nor will be while the mark holds).  Runs no code.
inline Py_ssize_t instance_slot(const InstanceDictMark &mark, PyObject *key) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    if (!mark.shared_keys) return -1;
    const DictKeysHead *keys = static_cast<const DictKeysHead *>(mark.shared_keys);
    const DictUnicodeEntry *entries = reinterpret_cast<const DictUnicodeEntry *>(
        keys->dk_indices + (static_cast<size_t>(1) << keys->dk_log2_index_bytes));
    for (Py_ssize_t i = 0; i < mark.shared_entries; i++) {
        PyObject *found = entries[i].me_key;
        // Shared keys are exact str: comparing them runs no code.
        if (found == key || (found && unicode_equal(found, key))) return i;
    }
#else
    (void)mark;
    (void)key;
#endif
    return -1;
}

// The value (borrowed), now, at `slot` (from instance_slot()) of `dict`,
// which instance_dict_marked() has just found to be the marked dict; null
// when the slot is -1 or holds no value.
inline PyObject *instance_value(PyObject *dict, Py_ssize_t slot) {
#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
    if (slot < 0) return nullptr;
    const SharedValues *values =
        reinterpret_cast<const SharedValues *>(reinterpret_cast<PyDictObject *>(dict)->ma_values);
    return values->values[slot];
#else
    (void)dict;
    (void)slot;
    return nullptr;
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
    const Ref args = Ref::steal(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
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

#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030C0000
// Checks, with a monitoring tool id of its own for the time of the check,
// that a code object's local events, the tools' names and their global
// events are read in place where sys.monitoring keeps them; sets
// code_monitoring_checked and interpreter_monitoring_checked.  Nothing
// else is changed: the tool has no callback and no global event, and is
// given back.  False with an exception set when one is to be raised.
inline bool check_monitoring_layout() {
    const Ref monitoring = Ref::borrow(PySys_GetObject("monitoring"));
    if (!monitoring || !PyModule_CheckExact(monitoring.get())) return true;
    const PyThreadState *ts = thread_state();
    const Ref get_tool = Ref::steal(PyUnicode_InternFromString("get_tool"));
    const Ref get_events = Ref::steal(PyUnicode_InternFromString("get_events"));
    const Ref use_tool_id = Ref::steal(PyUnicode_InternFromString("use_tool_id"));
    const Ref set_local_events = Ref::steal(PyUnicode_InternFromString("set_local_events"));
    const Ref free_tool_id = Ref::steal(PyUnicode_InternFromString("free_tool_id"));
    const Ref probe_name = Ref::steal(PyUnicode_FromString("routes.free_models layout check"));
    // A code object made, not compiled: 3.12.1's compiler frees a wild
    // pointer when one of its allocations fails.
    const Ref code = Ref::steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty("<routes.free_models layout check>", "layout_check", 1)));
    const Ref no_event = Ref::steal(PyLong_FromLong(0));
    const Ref start_event = Ref::steal(PyLong_FromLong(1));  // PY_START
    Ref tools[6];                                            // tool ids 0 to 5
    bool ready = get_tool && get_events && use_tool_id && set_local_events && free_tool_id &&
                 probe_name && code && no_event && start_event;
    for (int i = 0; ready && i < 6; i++) ready = bool(tools[i] = Ref::steal(PyLong_FromLong(i)));
    bool global_ok = ready;
    PyObject *tool = nullptr;  // a free one, held in `tools`
    for (int i = 0; global_ok && i < 6; i++) {
        PyObject *args[] = {monitoring.get(), tools[i].get()};
        const Ref name = Ref::steal(PyObject_VectorcallMethod(get_tool.get(), args, 2, nullptr));
        const Ref events =
            name ? Ref::steal(PyObject_VectorcallMethod(get_events.get(), args, 2, nullptr))
                 : Ref();
        const long mask = events && PyLong_Check(events.get()) ? PyLong_AsLong(events.get()) : -1;
        if (!tool && name.get() == Py_None) tool = tools[i].get();
        global_ok = mask >= 0;
        const InterpreterMonitoring *kept = interpreter_monitoring(ts);
        global_ok = global_ok && kept->monitoring_tool_names[i] ==
                                     (name.get() == Py_None ? nullptr : name.get());
        for (int event = 0; global_ok && event < _PY_MONITORING_UNGROUPED_EVENTS; event++) {
            global_ok = ((mask >> event) & 1) == ((kept->monitors.tools[event] >> i) & 1);
        }
    }
    bool local_ok = false;
    if (ready && tool && !PyErr_Occurred()) {
        PyObject *use_args[] = {monitoring.get(), tool, probe_name.get()};
        if (Ref::steal(PyObject_VectorcallMethod(use_tool_id.get(), use_args, 3, nullptr))) {
            const long id = PyLong_AsLong(tool);
            global_ok = global_ok &&
                        interpreter_monitoring(ts)->monitoring_tool_names[id] == probe_name.get();
            auto local_tools = [&code]() -> const uint8_t * {
                const _PyCoMonitoringData *data =
                    reinterpret_cast<PyCodeObject *>(code.get())->_co_monitoring;
                return data ? data->local_monitors.tools : nullptr;
            };
            constexpr size_t count = sizeof(_Py_LocalMonitors::tools);
            PyObject *set_args[] = {monitoring.get(), tool, code.get(), start_event.get()};
            if (Ref::steal(
                    PyObject_VectorcallMethod(set_local_events.get(), set_args, 4, nullptr))) {
                const uint8_t *local = local_tools();
                local_ok = local && local[0] == (1 << id);
                for (size_t event = 1; local_ok && event < count; event++) local_ok = !local[event];
            }
            // The tool is given back whatever happened.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            set_args[3] = no_event.get();
            if (Ref::steal(
                    PyObject_VectorcallMethod(set_local_events.get(), set_args, 4, nullptr))) {
                const uint8_t *local = local_tools();
                for (size_t event = 0; local_ok && event < count; event++) local_ok = !local[event];
            } else {
                local_ok = false;
                PyErr_Clear();
            }
            PyObject *free_args[] = {monitoring.get(), tool};
            if (!Ref::steal(PyObject_VectorcallMethod(free_tool_id.get(), free_args, 2, nullptr))) {
                local_ok = global_ok = false;
                PyErr_Clear();
            }
            PyErr_Restore(type, value, traceback);
        }
    }
    code_monitoring_checked = local_ok;
    interpreter_monitoring_checked = global_ok && local_ok;
    // A sys.monitoring that answers otherwise (or a tool id taken by
    // another thread meanwhile) only leaves the checks failed.
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
    }
    return !PyErr_Occurred();
}
#endif

#if FREE_MODELS_PRIVATE && PY_VERSION_HEX >= 0x030D0000
// Checks that the values an instance dict shares with its object are read
// in place as above (an instance of a class of its own, its __dict__ made):
// a stored attribute read at its slot, another attribute seen as a change
// of the keys.  Sets shared_values_checked.  False with an exception set
// when one is.
inline bool check_shared_values() {
    const Ref namespace_ = Ref::steal(PyDict_New());
    const Ref type =
        namespace_ ? Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type),
                                                      "s()O", "layout_check", namespace_.get()))
                   : Ref();
    const Ref probe = type ? Ref::steal(PyObject_CallNoArgs(type.get())) : Ref();
    const Ref key = Ref::steal(PyUnicode_InternFromString("first"));
    const Ref other_key = Ref::steal(PyUnicode_InternFromString("second"));
    Ref dict;
    bool ok = false;
    if (probe && key && other_key && PyObject_SetAttr(probe.get(), key.get(), Py_True) == 0 &&
        (dict = Ref::steal(PyObject_GenericGetDict(probe.get(), nullptr))) &&
        PyDict_CheckExact(dict.get())) {
        shared_values_checked = true;  // for the reads below
        const InstanceDictMark mark = mark_instance_dict(dict.get());
        const Py_ssize_t slot = instance_slot(mark, key.get());
        ok = values_read_again(mark) && slot >= 0 && instance_value(dict.get(), slot) == Py_True &&
             instance_slot(mark, other_key.get()) == -1;
        ok = ok && PyObject_SetAttr(probe.get(), key.get(), Py_False) == 0 &&
             instance_value(dict.get(), slot) == Py_False &&
             PyDict_GetItem(dict.get(), key.get()) == Py_False;
        ok = ok && PyObject_SetAttr(probe.get(), other_key.get(), Py_None) == 0 &&
             !instance_dict_marked(dict.get(), mark);
    }
    shared_values_checked = ok;
    return !PyErr_Occurred();
}
#endif

// Checks at import that what is read in place is laid out as above.  From
// 3.12 a mismatch switches the in-place paths off; on 3.11 (written from
// its layout) it fails the import.  0, or -1 with an exception set.
inline int check_layouts() {
#if FREE_MODELS_PRIVATE
    bool ok = false;
    bool failed = false;
    {
        const Ref str_dict = Ref::steal(PyDict_New());
        const Ref any_dict = Ref::steal(PyDict_New());
        const Ref first_ref = Ref::steal(PyUnicode_FromString("free_models layout probe"));
        const Ref second_ref = Ref::steal(PyLong_FromLong(1000003));
        PyObject *first = first_ref.get(), *second = second_ref.get();
        if (str_dict && any_dict && first && second &&
            PyDict_SetItem(str_dict.get(), first, first) == 0 &&
            PyDict_SetItem(any_dict.get(), second, first) == 0 &&
            PyDict_SetItem(any_dict.get(), first, second) == 0) {
            const DictKeysHead *keys = keys_head(str_dict.get());
            const DictUnicodeEntry *entries = reinterpret_cast<const DictUnicodeEntry *>(
                keys->dk_indices + (static_cast<size_t>(1) << keys->dk_log2_index_bytes));
            const DictKeysHead *any_keys = keys_head(any_dict.get());
            const DictGeneralEntry *any_entries = reinterpret_cast<const DictGeneralEntry *>(
                any_keys->dk_indices + (static_cast<size_t>(1) << any_keys->dk_log2_index_bytes));
            ok = combined_table(str_dict.get()) && keys->dk_kind == 1 && keys->dk_nentries == 1 &&
                 entries[0].me_key == first && entries[0].me_value == first &&
                 combined_table(any_dict.get()) && any_keys->dk_kind == 0 &&
                 any_keys->dk_nentries == 2 && any_entries[0].me_key == second &&
                 any_entries[0].me_value == first &&
                 any_entries[0].me_hash == PyObject_Hash(second) &&
                 any_entries[1].me_key == first && any_entries[1].me_hash == PyObject_Hash(first) &&
                 str_stored_hash(first) == PyObject_Hash(first);
        }
        failed = PyErr_Occurred() != nullptr;
    }
    if (failed) return -1;
#if PY_VERSION_HEX < 0x030C0000
    if (!ok) {
        PyErr_SetString(PyExc_ImportError,
                        "routes.free_models: this CPython's dict layout is not 3.11's");
        return -1;
    }
#else
    dict_layout_checked = ok;
    // The C recursion count: a thread's count never starts above the limit
    // compiled in (a later patch release may start it higher).
    const int remaining = thread_state()->c_recursion_remaining;
    c_recursion_start =
        remaining > 0 && remaining <= c_recursion_limit ? c_recursion_limit : INT_MAX;
    if (!check_monitoring_layout()) return -1;
#if PY_VERSION_HEX >= 0x030D0000
    if (ok && !check_shared_values()) return -1;
#endif
#endif
#endif
    return 0;
}

}  // namespace free_models
