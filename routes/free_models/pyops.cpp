/*
 * Implements the helpers of pyops.hpp that redo Python statements in C: dict checks,
 * `strip().lower()`, `startswith`, `rstrip("/")`, unpacking, `dict(...)`, `dict.update`, snapshots
 * and method lookup. Each takes a shortcut for exact built-in types and otherwise calls the API
 * the interpreter itself uses. Copies of dicts and lists guard against code run by a collection:
 * `dict_copy` pauses collection, and `list_items` retries until the list's size survives the tuple
 * allocation. Failures are null or -1 with an exception set. The exception is `ascii_strip_lower`,
 * whose null with no exception tells `strip_lower` to fall back to the str methods.
 */
#include "pyops.hpp"

#include <cstring>

namespace free_models {

// -- dict facts ----------------------------------------------------------

bool only_str_keys(PyObject *dict) {
    // When `unicode_keys` says so, no key is walked; otherwise each key is tested, and a single
    // str subclass key makes the answer false.
    if (unicode_keys(dict)) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

bool plain_dict(PyObject *obj) {
    // The keys are checked first, then every value must be plain; an empty exact dict passes.
    if (!str_keyed_dict(obj)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!plain_value(value)) return false;
    }
    return true;
}

// -- strings -------------------------------------------------------------

namespace {

bool ascii_upper(Py_UCS1 c) {
    return c >= 'A' && c <= 'Z';
}

}  // namespace

Ref ascii_strip_lower(PyObject *text) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_READY(text) || !PyUnicode_IS_ASCII(text)) {
        return {};
    }
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t start = 0, end = length;
    ascii_strip(data, start, end);
    // Characters before `first_upper` are copied unchanged; lowering starts there.
    Py_ssize_t first_upper = start;
    while (first_upper < end && !ascii_upper(data[first_upper])) first_upper++;
    // When nothing is stripped and nothing is upper case, `text` itself is returned and nothing is
    // allocated. For example, "gpt" returns itself, while " GPT" makes a new "gpt".
    if (first_upper == end && start == 0 && end == length) return Ref::borrow(text);
    // A maximum character of 127 makes a one-byte ASCII str of the stripped length; an all-space
    // input gives an empty str.
    Ref lowered = Ref::steal(PyUnicode_New(end - start, 127));
    if (!lowered) return {};
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(lowered.get());
    std::memcpy(out, data + start, static_cast<size_t>(first_upper - start));
    for (Py_ssize_t i = first_upper; i < end; i++) {
        const Py_UCS1 c = data[i];
        out[i - start] = ascii_upper(c) ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
    }
    return lowered;
}

Ref strip_lower(PyObject *text) {
    Ref fast = ascii_strip_lower(text);
    // Null with an exception is a memory failure and is passed on; null without one is a non-ASCII
    // or non-exact str, which takes `str.strip` and `str.lower` themselves.
    if (fast || PyErr_Occurred()) return fast;
    Ref stripped = call_method(text, names::strip);
    return stripped ? call_method(stripped.get(), names::lower) : Ref();
}

namespace {

// Whether `prefix` (a str) begins `mid` (a str).  1, 0 or -1.
int prefix_match(PyObject *mid, PyObject *prefix) {
    // When both strings have the same kind, their bytes compare directly (code points times bytes
    // per unit). Otherwise `PyUnicode_Tailmatch` with direction -1 tests the start and gives -1 on
    // error.
    if (PyUnicode_Check(mid) && PyUnicode_IS_READY(mid) && PyUnicode_IS_READY(prefix) &&
        PyUnicode_KIND(mid) == PyUnicode_KIND(prefix)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix);
        return length <= PyUnicode_GET_LENGTH(mid) &&
               std::memcmp(PyUnicode_DATA(mid), PyUnicode_DATA(prefix),
                           static_cast<size_t>(length) * PyUnicode_KIND(mid)) == 0;
    }
    return static_cast<int>(PyUnicode_Tailmatch(mid, prefix, 0, PY_SSIZE_T_MAX, -1));
}

}  // namespace

int starts_with(PyObject *mid, PyObject *prefix) {
    // For a tuple, the first member that matches or fails decides; an empty tuple gives 0.
    if (PyUnicode_Check(prefix)) return prefix_match(mid, prefix);
    if (!PyTuple_Check(prefix)) {
        PyErr_Format(PyExc_TypeError,
                     "startswith first arg must be str or a tuple of str, not %.100s",
                     Py_TYPE(prefix)->tp_name);
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prefix); i++) {
        PyObject *item = PyTuple_GET_ITEM(prefix, i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "tuple for startswith must only contain str, not %.100s",
                         Py_TYPE(item)->tp_name);
            return -1;
        }
        const int match = prefix_match(mid, item);
        if (match != 0) return match;
    }
    return 0;
}

Ref rstrip_slashes(PyObject *base) {
    if (PyUnicode_READY(base) < 0) return {};
    Py_ssize_t end = PyUnicode_GET_LENGTH(base);
    const int kind = PyUnicode_KIND(base);
    const void *data = PyUnicode_DATA(base);
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '/') end--;
    return Ref::steal(PyUnicode_Substring(base, 0, end));
}

Ref concat(PyObject *base, PyObject *suffix) {
    return Ref::steal(PyUnicode_Concat(base, suffix));
}

// -- unpacking -----------------------------------------------------------

namespace {

int too_many(Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return -1;
}

int too_few(Py_ssize_t got) {
    // `%.1s` prints "" for one value and "s" otherwise: "need more than 1 value", "need more than
    // 0 values".
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                 got == 1 ? "" : "s");
    return -1;
}

}  // namespace

int unpack(PyObject *obj, Py_ssize_t n, Ref *out) {
    // An exact tuple or list is read by its size, which is checked before `out` is touched.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        const Py_ssize_t size = Py_SIZE(obj);
        if (size > n) return too_many(n);
        if (size < n) return too_few(size);
        PyObject **items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; i++) out[i] = Ref::borrow(items[i]);
        return 0;
    }
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) {
        // A TypeError from a type with neither `tp_iter` nor sequence support gets Python's own
        // message; any other error passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter &&
            !PySequence_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        out[i] = Ref::steal(PyIter_Next(iter.get()));
        // An iterator that ends early reports how many items it gave.
        if (!out[i]) return PyErr_Occurred() ? -1 : too_few(i);
    }
    // One more item is pulled, as Python does, to prove the iterator is exhausted.
    Ref extra = Ref::steal(PyIter_Next(iter.get()));
    if (extra) return too_many(n);
    return PyErr_Occurred() ? -1 : 0;
}

// -- dicts ---------------------------------------------------------------

int dict_update(PyObject *target, PyObject *arg) {
    if (PyDict_CheckExact(arg)) return PyDict_Merge(target, arg, 1);
    PyObject *keys;
    // Only whether `keys` exists decides between a mapping merge and a merge from pairs.
    const int has_keys = optional_attr(arg, names::keys, &keys);
    if (has_keys < 0) return -1;
    if (has_keys) {
        Ref::steal(keys);  // released here: only its presence counts
        return PyDict_Merge(target, arg, 1);
    }
    return PyDict_MergeFromSeq2(target, arg, 1);
}

Ref dict_copy(PyObject *dict) {
    CollectionPause pause;
    return Ref::steal(PyDict_Copy(dict));
}

Ref list_items(PyObject *list) {
    for (;;) {
        const Py_ssize_t count = PyList_GET_SIZE(list);
        Ref items = Ref::steal(PyTuple_New(count));
        if (!items) return {};
        // The allocation may have run code that resized the list: again.
        if (PyList_GET_SIZE(list) != count) continue;
        for (Py_ssize_t i = 0; i < count; i++) {
            PyTuple_SET_ITEM(items.get(), i, Py_NewRef(PyList_GET_ITEM(list, i)));
        }
        return items;
    }
}

Ref dict_from(PyObject *arg) {
    // Anything but an exact dict goes through the rules of `dict.update` into a fresh dict.
    if (PyDict_CheckExact(arg)) return dict_copy(arg);
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || dict_update(dict.get(), arg) < 0) return {};
    return dict;
}

Ref snapshot(PyObject *params) {
    // Rebuilding an exact dict of str keys pair by pair gives its copy.
    if (str_keyed_dict(params)) return dict_copy(params);
    // Each item of `items()` is unpacked into two, so an item that is not a pair raises the
    // ValueError of `unpack`.
    Ref items = call_method(params, names::items);
    if (!items) return {};
    Ref iter = Ref::steal(PyObject_GetIter(items.get()));
    Ref copy = Ref::steal(PyDict_New());
    if (!iter || !copy) return {};
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        Ref pair[2];
        if (unpack(item.get(), 2, pair) < 0 ||
            PyDict_SetItem(copy.get(), pair[0].get(), pair[1].get()) < 0) {
            return {};
        }
    }
    // A null from `PyIter_Next` ends the loop both at exhaustion and on error; this check tells
    // the two apart.
    if (PyErr_Occurred()) return {};
    return copy;
}

bool not_an_integer() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// -- calls ---------------------------------------------------------------

bool Method::lookup(PyObject *obj, PyObject *name) {
    PyObject *found = nullptr;
    // A nonzero result means `found` is a plain method still to be given `obj` as its first
    // argument, which `operator()` then places in front of the arguments.
    const int unbound = method_of(obj, name, &found);
    callable_ = Ref::steal(found);
    self_ = unbound ? Ref::borrow(obj) : Ref();
    return static_cast<bool>(callable_);
}

}  // namespace free_models
