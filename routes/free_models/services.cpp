#include "services.hpp"

#include "catalogue.hpp"

#include <cstring>
#include <vector>

namespace free_models {

// Records the line on which a function's computation is defined; written on
// that same line, before the definition.
#define DEFINED_HERE(name) static constexpr int name##_line = __LINE__;

namespace {

// Whether `prefix` (a str) begins `mid` (a str), as str.startswith says.
int prefix_match(PyObject *mid, PyObject *prefix) {
    if (PyUnicode_Check(mid) && PyUnicode_READY(mid) == 0 && PyUnicode_READY(prefix) == 0 &&
        PyUnicode_KIND(mid) == PyUnicode_KIND(prefix)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(prefix);
        return length <= PyUnicode_GET_LENGTH(mid) &&
               memcmp(PyUnicode_DATA(mid), PyUnicode_DATA(prefix),
                      static_cast<size_t>(length) * PyUnicode_KIND(mid)) == 0;
    }
    PyErr_Clear();
    return static_cast<int>(PyUnicode_Tailmatch(mid, prefix, 0, PY_SSIZE_T_MAX, -1));
}

// `mid.startswith(prefix)` for a str `mid`: a prefix test from position 0,
// where a tuple of str matches when any member does.
int starts_with(PyObject *mid, PyObject *prefix) {
    if (PyTuple_Check(prefix)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(prefix); i++) {
            PyObject *item = PyTuple_GET_ITEM(prefix, i);
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError,
                             "tuple for startswith must only contain str, not %.100s",
                             Py_TYPE(item)->tp_name);
                return -1;
            }
            int match = prefix_match(mid, item);
            if (match != 0) return match;
        }
        return 0;
    }
    if (!PyUnicode_Check(prefix)) {
        PyErr_Format(PyExc_TypeError,
                     "startswith first arg must be str or a tuple of str, not %.100s",
                     Py_TYPE(prefix)->tp_name);
        return -1;
    }
    return prefix_match(mid, prefix);
}

// A for loop's walk over an iterable; an exact list is walked by index, as
// its iterator would, without making one.
class Walk {
public:
    explicit Walk(PyObject *iterable)
        : list_(PyList_CheckExact(iterable) ? iterable : nullptr),
          iter_(list_ ? Ref() : Ref::steal(PyObject_GetIter(iterable))) {}
    // False when the iterable gave no iterator (the exception is set).
    bool started() const { return list_ || iter_; }
    // Moves past the next item of an exact list without reading it.
    void skip() { index_++; }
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

// `params = dict(fallback); params.update(family_params)`.  When both are
// exact dicts with the very same keys in the same order, that is a copy of
// `family_params`.
Ref family_params_over(PyObject *fallback, PyObject *family_params) {
    if (PyDict_CheckExact(fallback) && PyDict_CheckExact(family_params) &&
        PyDict_GET_SIZE(fallback) == PyDict_GET_SIZE(family_params)) {
        Py_ssize_t i = 0, j = 0;
        PyObject *key, *value, *family_key, *family_value;
        bool same_keys = true;
        while (same_keys && PyDict_Next(fallback, &i, &key, &value)) {
            same_keys = PyDict_Next(family_params, &j, &family_key, &family_value) &&
                        key == family_key;
        }
        if (same_keys) return Ref::steal(PyDict_Copy(family_params));
    }
    Ref params = dict_from(fallback);
    if (!params || dict_update(params.get(), family_params) < 0) return {};
    return params;
}

// `{k: v for k, v in params.items()}`
Ref snapshot(PyObject *params) {
    Ref items = call_method(params, K.items);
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
    if (PyErr_Occurred()) return {};
    return copy;
}

// True when `key` (a str) is "authorization" in any mix of ASCII case.
bool is_authorization(PyObject *key) {
    static const char lower[] = "authorization";
    if (PyUnicode_READY(key) < 0) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_GET_LENGTH(key) != sizeof lower - 1) return false;
    int kind = PyUnicode_KIND(key);
    const void *data = PyUnicode_DATA(key);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(key); i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
        if (ch != static_cast<Py_UCS4>(lower[i])) return false;
    }
    return true;
}

// Removes every str key of `headers` that is "Authorization" in any letter
// case: header names are case-insensitive, and the relay must never see a
// credential.  Keys are removed by the hash stored with them, so no key's
// own __hash__ runs again.
int drop_authorization(PyObject *headers) {
    std::vector<std::pair<Ref, Py_hash_t>> found;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    Py_hash_t hash;
    while (_PyDict_Next(headers, &pos, &key, &value, &hash)) {
        if (PyUnicode_Check(key) && is_authorization(key)) {
            found.emplace_back(Ref::borrow(key), hash);
        }
    }
    for (auto &[name, name_hash] : found) {
        if (_PyDict_DelItem_KnownHash(headers, name.get(), name_hash) < 0) {
            // Already gone: a key's __eq__ may change the dict under us.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
            PyErr_Clear();
        }
    }
    return 0;
}


// Whether str.strip() removes the ASCII character `c`.
bool ascii_space(Py_UCS1 c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// `text.strip().lower()` for an exact str of ASCII characters, without a new
// string when nothing changes.  Null, with no exception set, for any other
// string: those take the str methods themselves.
Ref ascii_strip_lower(PyObject *text) {
    if (!PyUnicode_CheckExact(text) || PyUnicode_READY(text) < 0) {
        PyErr_Clear();
        return {};
    }
    if (!PyUnicode_IS_ASCII(text)) return {};
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(text);
    while (start < end && ascii_space(data[start])) start++;
    while (end > start && ascii_space(data[end - 1])) end--;
    bool upper = false;
    for (Py_ssize_t i = start; i < end && !upper; i++) upper = data[i] >= 'A' && data[i] <= 'Z';
    if (!upper && start == 0 && end == PyUnicode_GET_LENGTH(text)) return Ref::borrow(text);
    Ref lowered = Ref::steal(PyUnicode_New(end - start, 127));
    if (!lowered) return {};
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(lowered.get());
    for (Py_ssize_t i = start; i < end; i++) {
        Py_UCS1 c = data[i];
        out[i - start] = (c >= 'A' && c <= 'Z') ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
    }
    return lowered;
}

// `text.strip().lower()`.
Ref strip_lower(PyObject *text) {
    Ref fast = ascii_strip_lower(text);
    if (fast || PyErr_Occurred()) return fast;
    Ref stripped = call_method(text, K.strip);
    return stripped ? call_method(stripped.get(), K.lower) : Ref();
}

// Clears the TypeError or ValueError of a failed int() and says so; any
// other exception stays.
bool not_an_integer() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// `mapping.get(key, fallback)` for an exact dict.
Ref dict_get(PyObject *dict, PyObject *key, PyObject *fallback) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value) return Ref::borrow(value);
    return PyErr_Occurred() ? Ref() : Ref::borrow(fallback);
}

// `getattr(obj, "get")`, except for an exact dict, whose `get` is dict_get().
// Null with an exception when the attribute is missing; null without one for
// an exact dict.
Ref get_method(PyObject *obj) {
    return PyDict_CheckExact(obj) ? Ref() : Ref::steal(PyObject_GetAttr(obj, K.get));
}

// Calls a `get` from get_method() with (key, fallback).
Ref call_get(PyObject *obj, const Ref &method, PyObject *key, PyObject *fallback) {
    return method ? call(method.get(), key, fallback) : dict_get(obj, key, fallback);
}

// The dropdown entries, ready-made, for as long as nothing they are made
// from changes: the module namespace (every name in it), the FREE_MODELS list
// and its rows, the parameter rows and the fallback parameters.  While all
// of that is as it was, get_free_model_choices() would run no code but its
// own and give a copy of each entry (with a new `modalities` list), so those
// copies are what it returns; resolve_free_model() copies just the one entry
// it needs.  Only a catalogue of exact types, already normalised ids and
// exact parameter rows is kept this way; anything else takes the long road.
//
// Everything here is held by strong references: a collection triggered by
// any allocation may run finalizers, and those may change the catalogue.
// Releasing a replaced cache can run code too (it may hold the last
// reference to rows of a replaced catalogue), so a stale cache is dropped at
// the start of a call, before the call reads anything, and every use checks
// again that the cache is current.
struct EntryTemplates {
    struct Row {
        Ref row;     // the FREE_MODELS row, compared by identity
        Ref params;  // its FREE_MODEL_OPTIMAL_PARAMS row
        uint64_t params_version;
    };
    uint64_t namespace_version = 0;
    Ref rows;      // FREE_MODELS
    Ref optimal;   // FREE_MODEL_OPTIMAL_PARAMS
    uint64_t optimal_version = 0;
    Ref fallback;  // _FREE_PARAMS_FALLBACK
    uint64_t fallback_version = 0;
    std::vector<Row> seen;
    Ref entries;   // tuple: one entry per row, `modalities` still to be made

    bool empty() const { return !entries; }
};

// Never destroyed: its references outlive the interpreter's finalisation.
EntryTemplates &templates = *new EntryTemplates;
// The namespace version for which the catalogue was found to be of a shape
// the templates cannot stand for; 0: none.  A build that failed for want of
// memory records nothing, so the next call tries again.
uint64_t unusable_version = 0;

bool templates_current(PyObject *ns) {
    const EntryTemplates &t = templates;
    if (t.empty() || t.namespace_version != version_of(ns) ||
        version_of(t.optimal.get()) != t.optimal_version ||
        version_of(t.fallback.get()) != t.fallback_version ||
        PyList_GET_SIZE(t.rows.get()) != static_cast<Py_ssize_t>(t.seen.size())) {
        return false;
    }
    for (size_t i = 0; i < t.seen.size(); i++) {
        const EntryTemplates::Row &row = t.seen[i];
        if (PyList_GET_ITEM(t.rows.get(), i) != row.row.get() ||
            version_of(row.params.get()) != row.params_version) {
            return false;
        }
    }
    return true;
}

// The value of `name` in the namespace itself, or null.
Ref own_global(PyObject *ns, PyObject *name) {
    Ref value = Ref::borrow(PyDict_GetItemWithError(ns, name));
    PyErr_Clear();
    return value;
}

bool exact_str_dict(const Ref &obj) {
    return obj && PyDict_CheckExact(obj.get()) && only_str_keys(obj.get());
}

enum class Build { done, unusable, failed };

// Builds into `t` the templates for the current state of `ns`, if that state
// is one they can stand for.  `failed`: an allocation failed (no exception
// is left set).
Build build_templates(EntryTemplates &t, PyObject *ns) {
    t.namespace_version = version_of(ns);
    if (!only_str_keys(ns)) return Build::unusable;
    Ref rows = own_global(ns, K.FREE_MODELS);
    Ref lookup = own_global(ns, K.get_optimal_params);
    Ref optimal = own_global(ns, K.FREE_MODEL_OPTIMAL_PARAMS);
    Ref fallback = own_global(ns, K._FREE_PARAMS_FALLBACK);
    Ref tokens = own_global(ns, K._FREE_MAX_TOKENS_FALLBACK);
    Ref provider = own_global(ns, K.FREE_PROVIDER_TYPE);
    Ref api_base = own_global(ns, K.FREE_API_BASE);
    Ref api_key = own_global(ns, K.FREE_KEYLESS_PLACEHOLDER);
    if (!rows || !PyList_CheckExact(rows.get()) || !lookup ||
        !is_function(lookup.get(), get_optimal_params_info, ns) ||
        !exact_str_dict(optimal) || !exact_str_dict(fallback) || !tokens || !provider ||
        !api_base || !api_key) {
        return Build::unusable;
    }
    Ref temperature = Ref::borrow(PyDict_GetItem(fallback.get(), K.temperature));
    Ref top_p = Ref::borrow(PyDict_GetItem(fallback.get(), K.top_p));
    if (!temperature || !top_p) return Build::unusable;
    t.optimal_version = version_of(optimal.get());
    t.fallback_version = version_of(fallback.get());
    auto failed = [] {
        PyErr_Clear();
        return Build::failed;
    };
    // A copy: the allocations below may run finalizers that change the list.
    Ref row_list = Ref::steal(PyList_GetSlice(rows.get(), 0, PY_SSIZE_T_MAX));
    if (!row_list) return failed();
    Py_ssize_t count = PyList_GET_SIZE(row_list.get());
    Ref entries = Ref::steal(PyTuple_New(count));
    if (!entries) return failed();
    for (Py_ssize_t i = 0; i < count; i++) {
        Ref row = Ref::borrow(PyList_GET_ITEM(row_list.get(), i));
        if (!PyTuple_CheckExact(row.get()) || PyTuple_GET_SIZE(row.get()) != 3) {
            return Build::unusable;
        }
        PyObject *model_id = PyTuple_GET_ITEM(row.get(), 1);  // held by `row`
        Ref mid = ascii_strip_lower(model_id);
        if (!mid && PyErr_Occurred()) return failed();
        if (mid.get() != model_id) return Build::unusable;
        Ref params = Ref::borrow(PyDict_GetItem(optimal.get(), model_id));
        if (!exact_str_dict(params)) return Build::unusable;
        const uint64_t params_version = version_of(params.get());
        Ref max_tokens = Ref::borrow(PyDict_GetItem(params.get(), K.max_tokens));
        Ref row_temperature = Ref::borrow(PyDict_GetItem(params.get(), K.temperature));
        Ref row_top_p = Ref::borrow(PyDict_GetItem(params.get(), K.top_p));
        PyObject *const items[13][2] = {
            {K.name, PyTuple_GET_ITEM(row.get(), 0)},
            {K.model, model_id},
            {K.provider, provider.get()},
            {K.api_type, provider.get()},
            {K.api_base, api_base.get()},
            {K.api_key, api_key.get()},
            {K.enabled, Py_True},
            {K.modalities, Py_None},
            {K.max_context, PyTuple_GET_ITEM(row.get(), 2)},
            {K.max_tokens, max_tokens ? max_tokens.get() : tokens.get()},
            {K.temperature, row_temperature ? row_temperature.get() : temperature.get()},
            {K.top_p, row_top_p ? row_top_p.get() : top_p.get()},
            {K.free, Py_True},
        };
        Ref entry = Ref::steal(PyDict_New());
        if (!entry) return failed();
        for (const auto &item : items) {
            if (PyDict_SetItem(entry.get(), item[0], item[1]) < 0) return failed();
        }
        PyTuple_SET_ITEM(entries.get(), i, entry.release());
        t.seen.push_back({std::move(row), std::move(params), params_version});
    }
    t.rows = std::move(rows);
    t.optimal = std::move(optimal);
    t.fallback = std::move(fallback);
    t.entries = std::move(entries);
    return Build::done;
}

// Drops the templates unless they stand for the current state of `ns`.
// Releasing them may run code (finalizers of a replaced catalogue's rows,
// a thread switch), so a call does this before it reads anything.
void drop_stale_templates(PyObject *ns) {
    if (templates.empty() || templates_current(ns)) return;
    EntryTemplates old;
    std::swap(templates, old);
    // `old` is released here, with the shared templates already empty.
}

// The entries tuple of templates that stand for the current state of `ns`,
// built if there are none; null (no exception) when the state is one they
// cannot stand for, or changed during this call.
Ref current_entries(PyObject *ns) {
    if (templates_current(ns)) return templates.entries;
    if (!templates.empty() || unusable_version == version_of(ns)) return {};
    {
        EntryTemplates fresh;
        Build built = build_templates(fresh, ns);
        if (built == Build::unusable) unusable_version = fresh.namespace_version;
        // Unless a call made during the build installed templates of its own.
        if (built == Build::done && templates.empty()) std::swap(templates, fresh);
        // Whatever `fresh` holds now is released here, which may run code.
    }
    return templates_current(ns) ? templates.entries : Ref();
}

// A new entry from a template.
Ref entry_copy(PyObject *entry_template) {
    Ref entry = Ref::steal(PyDict_Copy(entry_template));
    Ref modalities = Ref::steal(PyList_New(1));
    if (!entry || !modalities) return {};
    PyList_SET_ITEM(modalities.get(), 0, Py_NewRef(K.text));
    if (PyDict_SetItem(entry.get(), K.modalities, modalities.get()) < 0) return {};
    return entry;
}

// `base.rstrip("/")` for an exact str: `base` itself when it has no trailing
// slash.
Ref rstrip_slashes(PyObject *base) {
    if (PyUnicode_READY(base) < 0) return {};
    Py_ssize_t end = PyUnicode_GET_LENGTH(base);
    int kind = PyUnicode_KIND(base);
    const void *data = PyUnicode_DATA(base);
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '/') end--;
    return Ref::steal(PyUnicode_Substring(base, 0, end));
}

}  // namespace

// -- get_optimal_params --------------------------------------------------

static const char get_optimal_params_doc[] =
    "get_optimal_params(model_id)\n"
    "\n"
    "按型号返回最优采样参数副本：精确匹配 -> 族前缀 -> 通用兜底。";

DEFINED_HERE(get_optimal_params) PyObject *get_optimal_params(const Frame &frame, PyObject *model_id) {
    LET_INT(given, truth(model_id));
    LET(text, Ref::steal(PyObject_Str(given ? model_id : K.empty)));
    LET(mid, strip_lower(text.get()));
    // 1. exact model id
    LET(exact, frame.global(G.FREE_MODEL_OPTIMAL_PARAMS));
    LET_INT(known, PySequence_Contains(exact.get(), mid.get()));
    if (known) {
        LET(rows, frame.global(G.FREE_MODEL_OPTIMAL_PARAMS));
        LET(row, Ref::steal(PyObject_GetItem(rows.get(), mid.get())));
        LET(params, dict_from(row.get()));
        return params.release();
    }
    // 2. model family, by prefix, first match wins
    LET(families, frame.global(G._FREE_MODEL_FAMILY_PARAMS));
    Walk family_walk(families.get()); CHECK(family_walk.started());
    while (Ref family = family_walk.next()) {
        Ref prefix_and_params[2];
        CHECK(unpack(family.get(), 2, prefix_and_params) == 0);
        PyObject *prefix = prefix_and_params[0].get();
        PyObject *family_params = prefix_and_params[1].get();
        LET_INT(matches, starts_with(mid.get(), prefix));
        if (matches) {
            LET(fallback, frame.global(G._FREE_PARAMS_FALLBACK));
            LET(params, family_params_over(fallback.get(), family_params));
            return params.release();
        }
    }
    CHECK(!PyErr_Occurred());
    // 3. generic fallback
    LET(fallback, frame.global(G._FREE_PARAMS_FALLBACK));
    LET(params, dict_from(fallback.get()));
    LET(max_tokens, frame.global(G._FREE_MAX_TOKENS_FALLBACK));
    CHECK(PyDict_SetItem(params.get(), K.max_tokens, max_tokens.get()) == 0);
    return params.release();
}

// -- apply_optimal_params ------------------------------------------------

static const char apply_optimal_params_doc[] =
    "apply_optimal_params(cfg)\n"
    "\n"
    "把该型号的最优参数自动填充进 llm_config（None 安全透传）。\n"
    "\n"
    "在 chat 的两个端点里紧跟 resolve_free_model 调用：\n"
    "    llm_config = _free_models.apply_optimal_params(llm_config)\n"
    "填充结果随 llm_config 流入 _call_llm_api/_call_llm_stream_raw 的载荷构建，\n"
    "以及 run_agent_loop 内部所有继承该配置的子调用。";

DEFINED_HERE(apply_optimal_params) PyObject *apply_optimal_params(const Frame &frame, PyObject *cfg) {
    LET_INT(filled, truth(cfg));
    if (!filled) return Py_NewRef(cfg);
    // An exact dict's methods are its C functions: no lookup can differ.
    const bool plain = PyDict_CheckExact(cfg);
    LET(lookup, frame.global(G.get_optimal_params));
    LET(model, plain ? dict_get(cfg, K.model, Py_None) : call_method(cfg, K.get, K.model));
    LET(params, call_function(lookup.get(), model.get()));
    if (plain) { CHECK(dict_update(cfg, params.get()) == 0); } else { LET(updated, call_method(cfg, K.update, params.get())); }
    LET(top_p, Ref::steal(PyObject_GetItem(params.get(), K.top_p)));
    CHECK(PyObject_SetItem(cfg, K._free_top_p, top_p.get()) == 0);
    LET(logger, frame.global(G.log));
    LET(info, Ref::steal(PyObject_GetAttr(logger.get(), K.info)));
    LET(model_now, plain ? dict_get(cfg, K.model, Py_None) : call_method(cfg, K.get, K.model));
    LET(params_now, PyDict_CheckExact(params.get()) ? Ref::steal(PyDict_Copy(params.get())) : snapshot(params.get()));
    LET(logged, call(info.get(), K.auto_filled_format, model_now.get(), params_now.get()));
    return Py_NewRef(cfg);
}

// -- get_free_model_choices ----------------------------------------------

static const char get_free_model_choices_doc[] =
    "get_free_model_choices()\n"
    "\n"
    "返回注入给前端下拉的免费模型配置列表（不落盘、不进用户配置）。\n"
    "\n"
    "每个条目的 temperature/max_tokens 取自该型号的最优参数表 ——\n"
    "设置面板若展示这些字段会直接显示已填好的最优值。";

DEFINED_HERE(get_free_model_choices) PyObject *get_free_model_choices(const Frame &frame) {
    PyObject *ns = frame.globals();
    drop_stale_templates(ns);
    LET(choices, Ref::steal(PyList_New(0)));
    LET(rows, frame.global(G.FREE_MODELS));
    Walk row_walk(rows.get()); CHECK(row_walk.started());
    // While the templates stand for the current state, a row's entry is a
    // copy of its template; from the first change on, the long road goes on
    // with the next row.
    Ref entries = current_entries(ns);
    if (entries && templates.rows.get() == rows.get()) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); i++) {
            if (!templates_current(ns) || templates.entries.get() != entries.get()) break;
            LET(entry, entry_copy(PyTuple_GET_ITEM(entries.get(), i)));
            CHECK(PyList_Append(choices.get(), entry.get()) == 0);
            row_walk.skip();
        }
    }
    while (Ref row = row_walk.next()) {
        Ref parts[3];
        CHECK(unpack(row.get(), 3, parts) == 0);
        PyObject *display = parts[0].get();
        PyObject *model_id = parts[1].get();
        PyObject *max_ctx = parts[2].get();
        LET(lookup, frame.global(G.get_optimal_params));
        LET(opt, call_function(lookup.get(), model_id));
        LET(provider, frame.global(G.FREE_PROVIDER_TYPE));
        LET(api_type, frame.global(G.FREE_PROVIDER_TYPE));
        LET(api_base, frame.global(G.FREE_API_BASE));
        LET(api_key, frame.global(G.FREE_KEYLESS_PLACEHOLDER));
        LET(modalities, Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(modalities.get(), 0, Py_NewRef(K.text));
        Ref get_tokens = get_method(opt.get()); CHECK(get_tokens || !PyErr_Occurred());
        LET(tokens_fallback, frame.global(G._FREE_MAX_TOKENS_FALLBACK));
        LET(max_tokens, call_get(opt.get(), get_tokens, K.max_tokens, tokens_fallback.get()));
        Ref get_temperature = get_method(opt.get()); CHECK(get_temperature || !PyErr_Occurred());
        LET(fallback, frame.global(G._FREE_PARAMS_FALLBACK));
        LET(temperature_fallback, Ref::steal(PyObject_GetItem(fallback.get(), K.temperature)));
        LET(temperature, call_get(opt.get(), get_temperature, K.temperature, temperature_fallback.get()));
        Ref get_top_p = get_method(opt.get()); CHECK(get_top_p || !PyErr_Occurred());
        LET(fallback_again, frame.global(G._FREE_PARAMS_FALLBACK));
        LET(top_p_fallback, Ref::steal(PyObject_GetItem(fallback_again.get(), K.top_p)));
        LET(top_p, call_get(opt.get(), get_top_p, K.top_p, top_p_fallback.get()));
        LET(entry, Ref::steal(PyDict_New()));
        CHECK(PyDict_SetItem(entry.get(), K.name, display) == 0 &&
              PyDict_SetItem(entry.get(), K.model, model_id) == 0 &&
              PyDict_SetItem(entry.get(), K.provider, provider.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.api_type, api_type.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.api_base, api_base.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.api_key, api_key.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.enabled, Py_True) == 0 &&
              PyDict_SetItem(entry.get(), K.modalities, modalities.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.max_context, max_ctx) == 0 &&
              PyDict_SetItem(entry.get(), K.max_tokens, max_tokens.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.temperature, temperature.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.top_p, top_p.get()) == 0 &&
              PyDict_SetItem(entry.get(), K.free, Py_True) == 0);
        CHECK(PyList_Append(choices.get(), entry.get()) == 0);
    }
    CHECK(!PyErr_Occurred());
    return choices.release();
}

// -- resolve_free_model --------------------------------------------------

static const char resolve_free_model_doc[] =
    "resolve_free_model(model_index, all_config=None)\n"
    "\n"
    "把 FREE_MODEL_BASE 偏移的索引解析为可直接使用的 llm_config。\n"
    "\n"
    "非免费索引返回 None（调用方回退到原有报错路径）。\n"
    "all_config 用于继承全局 system_prompt，与普通模型行为一致。";

// The end of a resolution, from the new configuration on: the global
// system prompt, then the log record.
static PyObject *resolved(const Frame &frame, Ref cfg, PyObject *idx, PyObject *all_config) {
    LET_INT(inherit, truth(all_config));
    if (inherit) {
        Ref own = Ref::borrow(PyDict_GetItemWithError(cfg.get(), K.system_prompt)); CHECK(own || !PyErr_Occurred());
        LET_INT(own_set, own ? truth(own.get()) : 0);
        LET(prompt, own_set ? own : PyDict_CheckExact(all_config) ? dict_get(all_config, K.system_prompt, K.empty) : call_method(all_config, K.get, K.system_prompt, K.empty));
        CHECK(PyDict_SetItem(cfg.get(), K.system_prompt, prompt.get()) == 0);
    }
    LET(logger, frame.global(G.log));
    LET(info, Ref::steal(PyObject_GetAttr(logger.get(), K.info)));
    LET(model, Ref::steal(PyObject_GetItem(cfg.get(), K.model)));
    LET(logged, call(info.get(), K.resolved_format, idx, model.get()));
    return cfg.release();
}

DEFINED_HERE(resolve_free_model) PyObject *resolve_free_model(const Frame &frame, PyObject *model_index, PyObject *all_config) {
    drop_stale_templates(frame.globals());
    // int() of anything but an exact int gives an exact int; an index that
    // is no integer at all is simply not a free model.
    Ref idx = PyLong_CheckExact(model_index) ? Ref::borrow(model_index) : Ref::steal(PyNumber_Long(model_index)); CHECK(idx || not_an_integer());
    if (!idx) Py_RETURN_NONE;
    LET(base, frame.global(G.FREE_MODEL_BASE));
    LET_INT(below, PyObject_RichCompareBool(idx.get(), base.get(), Py_LT));
    if (below) Py_RETURN_NONE;
    LET(list_choices, frame.global(G.get_free_model_choices));
    Ref entries = PyLong_CheckExact(base.get()) && is_function(list_choices.get(), get_free_model_choices_info, frame.globals()) ? current_entries(frame.globals()) : Ref();
    if (entries) {
        // The list would hold copies of the templates, and the integer
        // arithmetic runs no code: make only the selected entry.
        LET(offset, Ref::steal(PyNumber_Subtract(idx.get(), base.get())));
        Py_ssize_t position = PyLong_AsSsize_t(offset.get());
        if (position == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond any list
            Py_RETURN_NONE;
        }
        if (position >= PyTuple_GET_SIZE(entries.get())) Py_RETURN_NONE;
        LET(cfg, entry_copy(PyTuple_GET_ITEM(entries.get(), position)));
        return resolved(frame, std::move(cfg), idx.get(), all_config);
    }
    LET(choices, call_function(list_choices.get()));
    LET(base_again, frame.global(G.FREE_MODEL_BASE));
    LET(offset, Ref::steal(PyNumber_Subtract(idx.get(), base_again.get())));
    Py_ssize_t count = PyObject_Size(choices.get()); CHECK(count >= 0);
    LET(count_obj, Ref::steal(PyLong_FromSsize_t(count)));
    LET_INT(past_end, PyObject_RichCompareBool(offset.get(), count_obj.get(), Py_GE));
    if (past_end) Py_RETURN_NONE;
    LET(entry, Ref::steal(PyObject_GetItem(choices.get(), offset.get())));
    LET(cfg, dict_from(entry.get()));
    return resolved(frame, std::move(cfg), idx.get(), all_config);
}

// -- build_endpoint ------------------------------------------------------

static const char build_endpoint_doc[] =
    "build_endpoint(api_base, headers)\n"
    "\n"
    "为 _get_llm_endpoint 构建免费层的 (url, headers)。\n"
    "\n"
    "关键: 不设置 Authorization 头 —— Zen relay 免费层接受匿名请求，\n"
    "对未知 Bearer 返回 401（与 tolvane 的 keyless 策略一致）。";

DEFINED_HERE(build_endpoint) PyObject *build_endpoint(const Frame &frame, PyObject *api_base, PyObject *headers) {
    // The URL first: chat completions under the base, with "/v1" unless the
    // base already ends in it.  An exact str's methods run no other code.
    LET_INT(has_base, truth(api_base));
    LET(raw_base, has_base ? Ref::borrow(api_base) : frame.global(G.FREE_API_BASE));
    const bool plain = PyUnicode_CheckExact(raw_base.get());
    LET(base, plain ? rstrip_slashes(raw_base.get()) : call_method(raw_base.get(), K.rstrip, K.slash));
    LET(suffix_test, plain ? Ref::borrow(PyUnicode_Tailmatch(base.get(), K.v1_suffix, 0, PY_SSIZE_T_MAX, 1) == 1 ? Py_True : Py_False) : call_method(base.get(), K.endswith, K.v1_suffix));
    LET_INT(has_v1, truth(suffix_test.get()));
    PyObject *path = has_v1 ? K.chat_path : K.v1_chat_path;
    LET(url, Ref::steal(plain ? PyUnicode_Concat(base.get(), path) : PyNumber_Add(base.get(), path)));
    // Then the headers: the caller's, the attribution, and no credential.
    LET_INT(has_headers, truth(headers));
    LET(merged, has_headers ? dict_from(headers) : Ref::steal(PyDict_New()));
    LET(attribution, frame.global(G.FREE_ATTRIBUTION_HEADERS));
    CHECK(dict_update(merged.get(), attribution.get()) == 0);
    LET(removed, Ref::steal(_PyDict_Pop(merged.get(), K.authorization, Py_None)));
    CHECK(drop_authorization(merged.get()) == 0);
    LET(result, Ref::steal(PyTuple_Pack(2, url.get(), merged.get())));
    return result.release();
}

// -- the functions as the module binds them ------------------------------

#define FREE_MODELS_FUNCTION(fn) #fn, "routes.free_models." #fn, fn##_doc
#define FREE_MODELS_DEFINITION(fn) {__FILE__, fn##_line, nullptr}

namespace {
const char *const get_optimal_params_locals[] = {"model_id", "mid", "prefix", "family_params", "params", nullptr};
const char *const apply_optimal_params_locals[] = {"cfg", "params", "k", "v", nullptr};
const char *const get_free_model_choices_locals[] = {"choices", "display", "model_id", "max_ctx", "opt", nullptr};
const char *const resolve_free_model_locals[] = {"model_index", "all_config", "idx", "choices", "offset", "cfg", nullptr};
const char *const build_endpoint_locals[] = {"api_base", "headers", "base", "url", nullptr};
}  // namespace

const FunctionInfo get_optimal_params_info = {
    FREE_MODELS_FUNCTION(get_optimal_params), 1, 1, {&K.model_id, nullptr},
    get_optimal_params_locals, FREE_MODELS_DEFINITION(get_optimal_params),
    [](const Frame &frame, PyObject *const *args) { return get_optimal_params(frame, args[0]); }};

const FunctionInfo apply_optimal_params_info = {
    FREE_MODELS_FUNCTION(apply_optimal_params), 1, 1, {&K.cfg, nullptr},
    apply_optimal_params_locals, FREE_MODELS_DEFINITION(apply_optimal_params),
    [](const Frame &frame, PyObject *const *args) { return apply_optimal_params(frame, args[0]); }};

const FunctionInfo get_free_model_choices_info = {
    FREE_MODELS_FUNCTION(get_free_model_choices), 0, 0, {nullptr, nullptr},
    get_free_model_choices_locals, FREE_MODELS_DEFINITION(get_free_model_choices),
    [](const Frame &frame, PyObject *const *) { return get_free_model_choices(frame); }};

const FunctionInfo resolve_free_model_info = {
    FREE_MODELS_FUNCTION(resolve_free_model), 2, 1, {&K.model_index, &K.all_config},
    resolve_free_model_locals, FREE_MODELS_DEFINITION(resolve_free_model),
    [](const Frame &frame, PyObject *const *args) { return resolve_free_model(frame, args[0], args[1]); }};

const FunctionInfo build_endpoint_info = {
    FREE_MODELS_FUNCTION(build_endpoint), 2, 2, {&K.api_base, &K.headers},
    build_endpoint_locals, FREE_MODELS_DEFINITION(build_endpoint),
    [](const Frame &frame, PyObject *const *args) { return build_endpoint(frame, args[0], args[1]); }};

}  // namespace free_models
