// Python's own behaviour, statement by statement: truth tests, `str()`,
// unpacking, `str.startswith`, `dict(...)`, `dict.update`, `mapping.get`,
// method calls and the walk of a for loop.  Each helper does what the
// interpreter does for that statement, with shortcuts only where the
// shortcut cannot be told apart (exact built-in types whose methods run no
// Python code).  Every helper returns a new reference, or null / -1 with an
// exception set.
#pragma once

#include "boundary.hpp"
#include "names.hpp"

#include <cstdint>

namespace free_models {

// -- dict facts ----------------------------------------------------------

// The version tag of a dict: it changes whenever the dict is changed, and no
// two dicts (or two states of one dict) ever share a tag (boundary.hpp).
inline uint64_t version_of(PyObject *dict) {
    return dict_version(dict);
}

// The dict keys layout read in place (unicode_entries(), fresh_value(),
// set_fresh_value(), unicode_keys()) is in boundary.hpp.

// Whether every key of `dict` is an exact str, so that looking up an exact
// str in it, or copying it, runs no Python code.
bool only_str_keys(PyObject *dict);

// Whether `obj` is an exact dict whose keys are all exact str.
inline bool str_keyed_dict(PyObject *obj) {
    return PyDict_CheckExact(obj) && (unicode_keys(obj) || only_str_keys(obj));
}

// Whether releasing `value` can run no code, now or later, and nothing can
// observe it: an exact str, int or float, None or a bool (none of them has a
// finalizer or takes a weak reference).
inline bool plain_value(PyObject *value) {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           value == Py_None || PyBool_Check(value);
}

// An exact dict of exact str keys and plain values.
bool plain_dict(PyObject *obj);

// -- statements ----------------------------------------------------------

// `bool(obj)`: 1, 0, or -1 with an exception set.
inline int truth(PyObject *obj) {
    if (obj == Py_None || obj == Py_False) return 0;
    if (obj == Py_True) return 1;
    if (PyUnicode_CheckExact(obj)) return PyUnicode_GET_LENGTH(obj) != 0;
    if (PyDict_CheckExact(obj)) return PyDict_GET_SIZE(obj) != 0;
    return PyObject_IsTrue(obj);
}

// small_int(), the value of an exact int read in place, is in boundary.hpp.

// `str(obj)`.
inline Ref str_of(PyObject *obj) {
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    return Ref::steal(PyObject_Str(obj));
}

// `text.strip().lower()`.
Ref strip_lower(PyObject *text);

// Whether str.strip() removes the ASCII character `ch`.
inline bool ascii_space(Py_UCS1 ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= 0x1c && ch <= 0x1f);
}

// `data[start, end)` narrowed to what str.strip() leaves of it.
inline void ascii_strip(const Py_UCS1 *data, Py_ssize_t &start, Py_ssize_t &end) {
    while (start < end && ascii_space(data[start])) start++;
    while (end > start && ascii_space(data[end - 1])) end--;
}

// `text.strip().lower()` for an exact str of ASCII characters: `text`
// itself when nothing changes.  Null, with no exception set, for any other
// string (those take the str methods themselves); null with an exception
// when memory runs out.
Ref ascii_strip_lower(PyObject *text);

// `mid.startswith(prefix)` for a str `mid`: a prefix test from position 0,
// where a tuple of str matches when any member does.  1, 0 or -1.
int starts_with(PyObject *mid, PyObject *prefix);

// `base.rstrip("/")` for an exact str `base`.
Ref rstrip_slashes(PyObject *base);

// `base + suffix` for exact str operands.
Ref concat(PyObject *base, PyObject *suffix);

// Unpacks `obj` into exactly `n` new references, as an assignment to `n`
// names does: ValueError "too many values to unpack (expected n)" or
// "need more than k value(s) to unpack"; TypeError for a non-iterable.
// 0 or -1.
int unpack(PyObject *obj, Py_ssize_t n, Ref *out);

// `dict(d)` for an exact dict `d` that the caller holds, with no collection
// started meanwhile.  (PyDict_Copy reads the keys of `d` before it allocates
// the copy and its size only after: a collection at that allocation whose
// finalizers change `d` would leave a copy that disagrees with itself.  With
// collections paused the copy runs no code; the collection that its
// allocation would have started comes with the first allocation after.)
Ref dict_copy(PyObject *dict);

// A copy of an exact dict that only this module can reach (no code can
// change it), held by the caller for the copy.
inline Ref private_copy(PyObject *dict) {
    return Ref::steal(PyDict_Copy(dict));
}

// A tuple of the items of the exact list `list` (held by the caller), as
// they are once the tuple is made.  (PyList_AsTuple and PyList_GetSlice read
// the list's size before they allocate: a collection at that allocation
// whose finalizers shrink the list would have them read past its end.)
Ref list_items(PyObject *list);

// `dict(arg)`: a new dict.
Ref dict_from(PyObject *arg);

// `target.update(arg)` for an exact dict `target`, as dict.update does it:
// a mapping (anything with `keys`) is merged, anything else is read as a
// sequence of pairs.  0 or -1.
int dict_update(PyObject *target, PyObject *arg);

// `{k: v for k, v in params.items()}`
Ref snapshot(PyObject *params);

// `mapping.get(key, fallback)` for an exact dict.
inline Ref dict_get(PyObject *dict, PyObject *key, PyObject *fallback) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value) return Ref::borrow(value);
    return PyErr_Occurred() ? Ref() : Ref::borrow(fallback);
}

// `dict[key]` for an exact dict: KeyError when the key is missing.
inline Ref item_of(PyObject *dict, PyObject *key) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value) return Ref::borrow(value);
    if (!PyErr_Occurred()) set_key_error(key);
    return {};
}

// Clears the TypeError or ValueError (or a subclass) of a failed `int()`
// and says so, as `except (TypeError, ValueError)` does; any other
// exception stays set.
bool not_an_integer();

// -- calls ---------------------------------------------------------------

// `func(*args)`.
template <typename... Args>
Ref call(PyObject *func, Args... args) {
    PyObject *stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(
        func, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(*args)`.
template <typename... Args>
Ref call_method(PyObject *obj, PyObject *name, Args... args) {
    PyObject *stack[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(
        name, stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name`, read now and called later, as `obj.name(...)` does when its
// arguments are worked out between the two: a plain method is kept with its
// object rather than bound to it, which makes no bound-method object.
class Method {
public:
    // Reads the attribute; false with an exception set when that fails.
    bool lookup(PyObject *obj, PyObject *name);

    template <typename... Args>
    Ref operator()(Args... args) const {
        PyObject *stack[] = {self_.get(), args...};
        const size_t nargs = sizeof...(Args);
        if (self_)
            return Ref::steal(PyObject_Vectorcall(callable_.get(), stack, nargs + 1, nullptr));
        return Ref::steal(PyObject_Vectorcall(callable_.get(), stack + 1,
                                              nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

private:
    Ref callable_;
    Ref self_;  // set when callable_ is an unbound method of self_'s type
};

// `mapping.get(key, fallback)`: read `get` now, call it later.  An exact
// dict's `get` is its C function, so nothing is looked up for one.
class GetMethod {
public:
    // False with an exception set when the object has no `get`.
    bool lookup(PyObject *mapping) {
        mapping_ = mapping;
        return PyDict_CheckExact(mapping) || method_.lookup(mapping, names::get);
    }
    Ref operator()(PyObject *key, PyObject *fallback) const {
        if (PyDict_CheckExact(mapping_)) return dict_get(mapping_, key, fallback);
        return method_(key, fallback);
    }

private:
    PyObject *mapping_ = nullptr;  // held by the caller
    Method method_;
};

// -- collections ---------------------------------------------------------

// While one lives, allocations start no garbage collection, so no finalizer
// runs and no other thread gets the interpreter: a stretch of code that
// calls nothing of Python's runs as one step.  The collection an
// allocation would have started comes with the first allocation after.
class CollectionPause {
public:
    CollectionPause() noexcept : was_enabled_(PyGC_Disable()) {}
    ~CollectionPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectionPause(const CollectionPause &) = delete;
    CollectionPause &operator=(const CollectionPause &) = delete;

private:
    int was_enabled_;
};

// -- loops ---------------------------------------------------------------

// A for loop's walk over an iterable; an exact list is walked by index, as
// its iterator would, without making one.
class Walk {
public:
    explicit Walk(PyObject *iterable)
        : list_(PyList_CheckExact(iterable) ? iterable : nullptr),
          iter_(list_ ? Ref() : Ref::steal(PyObject_GetIter(iterable))) {}
    // False when the iterable gave no iterator (the exception is set).
    bool started() const { return list_ || iter_; }
    // The next item; null at the end or with an exception set.
    Ref next() {
        if (!list_) return Ref::steal(PyIter_Next(iter_.get()));
        if (index_ >= PyList_GET_SIZE(list_)) return {};
        return Ref::borrow(PyList_GET_ITEM(list_, index_++));
    }

private:
    PyObject *list_;  // held by the caller
    Ref iter_;
    Py_ssize_t index_ = 0;
};

}  // namespace free_models
