// The five functions.
//
// How they run
// ------------
// Each function does what its Python counterpart does, statement by
// statement: the same module-level names read at the same moments, the same
// methods called on the caller's objects in the same order, the same
// exceptions, and a new object for every result.  Wherever a statement could
// run Python code (a caller's __bool__, __str__, get or update; a finalizer;
// a thread switch at a release), the code below does exactly what the
// interpreter does.  Where it provably cannot, the code takes a shortcut:
//
// - Module-level names are read through a cache keyed by the namespace's
//   version tag (runtime.hpp): while the namespace is unchanged, the cached
//   value is what a lookup finds.  Any store into the namespace, from
//   anywhere, changes the tag.
// - Exact built-in types are handled in place: the truth of None, bools, an
//   exact str or dict; `str()` of an exact str; `strip().lower()` of an
//   exact ASCII str; the `get`, `update` and copies of an exact dict; the
//   prefix test of exact str.  Subclasses always take the general path.
// - `mid in FREE_MODEL_OPTIMAL_PARAMS` followed by the subscription is one
//   lookup when the table is an exact dict of exact str keys (known from the
//   kind of its keys, pyops.hpp), `mid` is an exact str and the namespace
//   holds only exact str keys: nothing between the two can run code, so the
//   second read of the name and the second lookup would find the same.
// - `dict(x)` of an exact dict is its copy, made with collections paused
//   (dict_copy(), pyops.hpp).
// - A function of this module called by another with exactly its
//   parameters is entered directly, past argument binding.
// - The dropdown entries are kept ready-made while everything they are made
//   from is unchanged (entries.hpp), and get_optimal_params() answers from
//   an index of the parameter tables (params_index.hpp): ids matched by
//   their characters, answers copied ready-made.  Both caches are made only
//   from plain values (exact str, int, float, None, bools) and hold nothing
//   else: releasing a stale one runs no code and cannot be observed, so
//   plain Python's moment of releasing a replaced row or pair is kept
//   without any call having to drop the caches first.  They borrow the
//   tables and make sure of each before reading it (namespace version, then
//   table versions, then row and pair identities).  Entries are copied with
//   collections paused, so no finalizer can run in the middle, and every
//   use checks again after anything that could run code.
// - `log.info(...)` is not called when it provably does nothing: a stock
//   logging.Logger with INFO dropped and no profiler, tracer or monitoring
//   tool to see the call (log_info.hpp).
//
// Reentrancy
// ----------
// Any call into Python code (a caller's method, a finalizer run by a
// collection, a thread switch) may rebind or delete any module global,
// change any table in place or call the module again.  So can any
// allocation: it may start a collection, and a collection runs finalizers.
// So: every strong reference lives in a Ref; no borrowed pointer, size or
// cached fact is used across such a call or an allocation; cached values
// are re-validated (by version tag or identity) after it; and nothing shared
// between calls is left half-updated while code can run.  Some of CPython's
// own helpers read their source after they allocate (PyDict_Copy reads the
// size of the dict it copies, PyList_AsTuple and PyList_GetSlice the items
// of the list): the module calls them only on what no code can change, or
// with collections paused, and makes its own snapshots (list_items()).
// tests/test_collection_injection.py starts a collection at every
// allocation of every path, with finalizers that change the tables.
//
// CPython internals relied upon
// -------------------------------
// The module builds for CPython 3.11, 3.12 and 3.13.  The private and
// version-specific parts of the C API it uses (dict version tags, the dict
// keys layout and an instance dict's shared values, a key's stored hash,
// the thread state's recursion counts and profile hooks, the monitoring
// tools' events, an int's digits, the str header, type version tags and
// class lookups) are all in boundary.hpp, one named wrapper each, with the
// public fallback beside it and what differs per version; nothing else
// touches them.  Where a layout read in place does not match the running
// interpreter (checked at import), the wrapper takes the plain path: the
// shortcut above it is not taken.
#include "services.hpp"

#include "entries.hpp"
#include "log_info.hpp"
#include "params_index.hpp"

#include <cstring>
#include <vector>

namespace free_models {

namespace {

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
            same_keys =
                PyDict_Next(family_params, &j, &family_key, &family_value) && key == family_key;
        }
        if (same_keys) return dict_copy(family_params);
    }
    Ref params = dict_from(fallback);
    if (!params || dict_update(params.get(), family_params) < 0) return {};
    return params;
}

// True when `key` (a str) is "authorization" in any mix of ASCII case.
bool is_authorization(PyObject *key) {
    static const char lower[] = "authorization";
    constexpr Py_ssize_t length = sizeof lower - 1;
    if (!PyUnicode_IS_READY(key) || PyUnicode_GET_LENGTH(key) != length) return false;
    if (PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND) {
        // `lower` holds letters only, and for a letter c, (c | 0x20) is its
        // lower case: no other byte gives it.
        const Py_UCS1 *data = PyUnicode_1BYTE_DATA(key);
        for (Py_ssize_t i = 0; i < length; i++) {
            if ((data[i] | 0x20) != static_cast<Py_UCS1>(lower[i])) return false;
        }
        return true;
    }
    const int kind = PyUnicode_KIND(key);
    const void *data = PyUnicode_DATA(key);
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
        if (ch != static_cast<Py_UCS4>(lower[i])) return false;
    }
    return true;
}

// `headers.pop("Authorization", None)`, and then the removal of every other
// str key that is "Authorization" in another letter case: header names are
// case-insensitive, and the relay must never see a credential.  Keys are
// removed by the hash stored with them, so no key's own __hash__ runs again.
// 0 or -1.
int drop_authorization(PyObject *headers) {
    constexpr int room = 4;  // credential keys remembered in one pass
    PyObject *found[room];
    Py_hash_t found_hash[room];
    int count = 0;
    bool more = false;  // more credential keys than `room`
    bool only_exact_str = true;
    PyObject *key, *value;
    Py_hash_t hash;
    if (const DictUnicodeEntry *entries = unicode_entries(headers)) {
        // Exact str keys only: their entries read in place, each key's hash
        // the one it keeps.
        const DictUnicodeEntry *end = entries + dict_entries_used(headers);
        for (; entries != end; entries++) {
            key = entries->me_key;
            // Most header names are not 13 characters long: no call for those.
            if (!entries->me_value || PyUnicode_GET_LENGTH(key) != 13 || !is_authorization(key)) {
                continue;
            }
            if (count < room) {
                found[count] = key;
                found_hash[count++] = str_stored_hash(key);
            } else {
                more = true;
            }
        }
    } else {
        Py_ssize_t pos = 0;
        while (dict_next_hash(headers, &pos, &key, &value, &hash)) {
            if (!PyUnicode_CheckExact(key)) {
                only_exact_str = false;
                if (!PyUnicode_Check(key)) continue;
            }
            if (PyUnicode_IS_READY(key) && PyUnicode_GET_LENGTH(key) == 13 &&
                is_authorization(key)) {
                if (count < room) {
                    found[count] = key;
                    found_hash[count++] = hash;
                } else {
                    more = true;
                }
            }
        }
    }
    if (count == 0 && !more && only_exact_str) return 0;
    if (only_exact_str && !more) {
        // Exact str keys: removing them by their stored hash runs no code of
        // theirs.  Each is held while the others go: a value's finalizer
        // may get at the dict.
        Ref held[room];
        for (int i = 0; i < count; i++) held[i] = Ref::borrow(found[i]);
        for (int i = 0; i < count; i++) {
            if (dict_del_known_hash(headers, held[i].get(), found_hash[i]) < 0) {
                // Gone already: a finalizer of a removed value got at the dict.
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
                PyErr_Clear();
            }
        }
        return 0;
    }
    if (!only_exact_str) {
        // A key of another type may equal "Authorization": the exact pop
        // finds it as dict.pop does (and may run its __eq__).
        Ref removed = Ref::steal(dict_pop(headers, names::authorization, Py_None));
        if (!removed) return -1;
    }
    // Look again: that code may have changed the dict.
    std::vector<std::pair<Ref, Py_hash_t>> credentials;
    Py_ssize_t pos = 0;
    while (dict_next_hash(headers, &pos, &key, &value, &hash)) {
        if (PyUnicode_Check(key) && is_authorization(key)) {
            credentials.emplace_back(Ref::borrow(key), hash);
        }
    }
    for (auto &[name, name_hash] : credentials) {
        if (dict_del_known_hash(headers, name.get(), name_hash) < 0) {
            // Already gone: a key's __eq__ may change the dict under us.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
            PyErr_Clear();
        }
    }
    return 0;
}

}  // namespace

// -- get_optimal_params --------------------------------------------------

namespace {

const char get_optimal_params_doc[] =
    "get_optimal_params(model_id)\n"
    "\n"
    "按型号返回最优采样参数副本：精确匹配 -> 族前缀 -> 通用兜底。";

const char *const get_optimal_params_locals[] = {"model_id",      "mid",    "prefix",
                                                 "family_params", "params", nullptr};

}  // namespace

namespace {
PyObject *optimal_params_looked_up(const Scope &scope, PyObject *model_id, bool index_asked);
}  // namespace

constexpr int get_optimal_params_line = __LINE__ + 1;
PyObject *get_optimal_params(const Scope &scope, PyObject *model_id) {
    // The index answers the common arguments.
    bool index_asked;
    Ref params =
        scope.check(FM_HERE(), indexed_params_at_start(scope.globals(), model_id, index_asked));
    if (params || PyErr_Occurred()) return params.release();
    return optimal_params_looked_up(scope, model_id, index_asked);
}

namespace {

// The lookup statement by statement, for any argument and any tables.
// `index_asked`: the index has had its say on this call already.
[[gnu::noinline]] PyObject *optimal_params_looked_up(const Scope &scope, PyObject *model_id,
                                                     bool index_asked) {
    const int given = scope.check(FM_HERE(), truth(model_id));
    if (given < 0) return nullptr;
    Ref text = scope.check(FM_HERE(), str_of(given ? model_id : names::empty));
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get()) && !index_asked) {
        // The index, made anew if it can be.
        Ref params = scope.check(FM_HERE(), indexed_params(scope.globals(), text.get()));
        if (params || PyErr_Occurred()) return params.release();
    }
    Ref mid = scope.check(FM_HERE(), strip_lower(text.get()));
    if (!mid) return nullptr;

    // 1. the exact model id
    Ref exact = scope.global(FM_HERE(), global::FREE_MODEL_OPTIMAL_PARAMS);
    if (!exact) return nullptr;
    Ref row;
    if (PyUnicode_CheckExact(mid.get()) && str_keyed_dict(exact.get()) &&
        scope.global_unchanged(global::FREE_MODEL_OPTIMAL_PARAMS)) {
        row = Ref::borrow(PyDict_GetItemWithError(exact.get(), mid.get()));
        if (!row && PyErr_Occurred()) return scope.fail(FM_HERE());
    } else {
        const int known = scope.check(FM_HERE(), PySequence_Contains(exact.get(), mid.get()));
        if (known < 0) return nullptr;
        if (known) {
            Ref rows = scope.global(FM_HERE(), global::FREE_MODEL_OPTIMAL_PARAMS);
            if (!rows) return nullptr;
            row = scope.check(FM_HERE(), Ref::steal(PyObject_GetItem(rows.get(), mid.get())));
            if (!row) return nullptr;
        }
    }
    if (row) return scope.check(FM_HERE(), dict_from(row.get())).release();

    // 2. the model family, by prefix: the first match wins
    Ref families = scope.global(FM_HERE(), global::_FREE_MODEL_FAMILY_PARAMS);
    if (!families) return nullptr;
    Walk family_walk(families.get());
    if (!family_walk.started()) return scope.fail(FM_HERE());
    while (Ref family = family_walk.next()) {
        Ref prefix_and_params[2];
        if (unpack(family.get(), 2, prefix_and_params) < 0) return scope.fail(FM_HERE());
        PyObject *prefix = prefix_and_params[0].get();
        PyObject *family_params = prefix_and_params[1].get();
        const int matches = scope.check(FM_HERE(), starts_with(mid.get(), prefix));
        if (matches < 0) return nullptr;
        if (matches) {
            Ref fallback = scope.global(FM_HERE(), global::_FREE_PARAMS_FALLBACK);
            if (!fallback) return nullptr;
            return scope.check(FM_HERE(), family_params_over(fallback.get(), family_params))
                .release();
        }
    }
    if (PyErr_Occurred()) return scope.fail(FM_HERE());

    // 3. the generic fallback
    Ref fallback = scope.global(FM_HERE(), global::_FREE_PARAMS_FALLBACK);
    if (!fallback) return nullptr;
    Ref params = scope.check(FM_HERE(), dict_from(fallback.get()));
    if (!params) return nullptr;
    Ref max_tokens = scope.global(FM_HERE(), global::_FREE_MAX_TOKENS_FALLBACK);
    if (!max_tokens) return nullptr;
    if (PyDict_SetItem(params.get(), names::max_tokens, max_tokens.get()) < 0) {
        return scope.fail(FM_HERE());
    }
    return params.release();
}

}  // namespace

const FunctionRecord get_optimal_params_record = {
    "get_optimal_params",
    "routes.free_models.get_optimal_params",
    get_optimal_params_doc,
    1,
    1,
    {&names::model_id, nullptr},
    get_optimal_params_locals,
    {__FILE__, get_optimal_params_line, nullptr},
    [](const Scope &scope, PyObject *const *args) { return get_optimal_params(scope, args[0]); },
};

// -- apply_optimal_params ------------------------------------------------

namespace {

const char apply_optimal_params_doc[] =
    "apply_optimal_params(cfg)\n"
    "\n"
    "把该型号的最优参数自动填充进 llm_config（None 安全透传）。\n"
    "\n"
    "在 chat 的两个端点里紧跟 resolve_free_model 调用：\n"
    "    llm_config = _free_models.apply_optimal_params(llm_config)\n"
    "填充结果随 llm_config 流入 _call_llm_api/_call_llm_stream_raw 的载荷构建，\n"
    "以及 run_agent_loop 内部所有继承该配置的子调用。";

const char *const apply_optimal_params_locals[] = {"cfg", "params", "k", "v", nullptr};

// `cfg.get("model")`; an exact dict's `get` is its C function.
Ref get_model(PyObject *cfg) {
    if (PyDict_CheckExact(cfg)) return dict_get(cfg, names::model, Py_None);
    return call_method(cfg, names::get, names::model);
}

}  // namespace

constexpr int apply_optimal_params_line = __LINE__ + 1;
PyObject *apply_optimal_params(const Scope &scope, PyObject *cfg) {
    const int filled = scope.check(FM_HERE(), truth(cfg));
    if (filled < 0) return nullptr;
    if (!filled) return Py_NewRef(cfg);

    // params = get_optimal_params(cfg.get("model"))
    Ref lookup = scope.global(FM_HERE(), global::get_optimal_params);
    if (!lookup) return nullptr;
    Ref model = scope.check(FM_HERE(), get_model(cfg));
    if (!model) return nullptr;
    Ref params = scope.check(FM_HERE(), call_function(lookup.get(), model.get()));
    if (!params) return nullptr;

    // cfg.update(params); cfg["_free_top_p"] = params["top_p"]
    if (PyDict_CheckExact(cfg)) {
        if (dict_update(cfg, params.get()) < 0) return scope.fail(FM_HERE());
    } else {
        Ref updated = scope.check(FM_HERE(), call_method(cfg, names::update, params.get()));
        if (!updated) return nullptr;
    }
    Ref top_p = scope.check(FM_HERE(), Ref::steal(PyObject_GetItem(params.get(), names::top_p)));
    if (!top_p) return nullptr;
    if (PyObject_SetItem(cfg, names::_free_top_p, top_p.get()) < 0) return scope.fail(FM_HERE());

    // log.info(format, cfg.get("model"), {k: v for k, v in params.items()})
    Ref logger = scope.global(FM_HERE(), global::log);
    if (!logger) return nullptr;
    LogInfo info;
    if (!info.lookup(logger.get(), scope.thread())) return scope.fail(FM_HERE());
    // With INFO records dropped the record's arguments go nowhere; when
    // working them out runs no code either (exact dicts of exact str keys),
    // nothing of the record is made.
    if (PyDict_CheckExact(cfg) && unicode_keys(cfg) && PyDict_CheckExact(params.get()) &&
        unicode_keys(params.get()) && info.silent()) {
        return Py_NewRef(cfg);
    }
    Ref model_now = scope.check(FM_HERE(), get_model(cfg));
    if (!model_now) return nullptr;
    Ref params_now = scope.check(FM_HERE(), snapshot(params.get()));
    if (!params_now) return nullptr;
    Ref logged =
        scope.check(FM_HERE(), info(names::auto_filled_format, model_now.get(), params_now.get()));
    if (!logged) return nullptr;
    return Py_NewRef(cfg);
}

const FunctionRecord apply_optimal_params_record = {
    "apply_optimal_params",
    "routes.free_models.apply_optimal_params",
    apply_optimal_params_doc,
    1,
    1,
    {&names::cfg, nullptr},
    apply_optimal_params_locals,
    {__FILE__, apply_optimal_params_line, nullptr},
    [](const Scope &scope, PyObject *const *args) { return apply_optimal_params(scope, args[0]); },
};

// -- get_free_model_choices ----------------------------------------------

namespace {

const char get_free_model_choices_doc[] =
    "get_free_model_choices()\n"
    "\n"
    "返回注入给前端下拉的免费模型配置列表（不落盘、不进用户配置）。\n"
    "\n"
    "每个条目的 temperature/max_tokens 取自该型号的最优参数表 ——\n"
    "设置面板若展示这些字段会直接显示已填好的最优值。";

const char *const get_free_model_choices_locals[] = {"choices", "display", "model_id",
                                                     "max_ctx", "opt",     nullptr};

}  // namespace

constexpr int get_free_model_choices_line = __LINE__ + 1;
PyObject *get_free_model_choices(const Scope &scope) {
    PyObject *ns = scope.globals();
    PyObject *standing = standing_entries(ns);
    Ref rows = scope.global(FM_HERE(), global::FREE_MODELS);
    if (!rows) return nullptr;

    // While the ready-made entries stand for the current state, the list is
    // a copy of each; no collection may run a finalizer in between.  (Entries
    // that stood at the start still do: they stand only for a namespace of
    // exact str keys, where reading FREE_MODELS runs no code.)
    if (Ref entries =
            standing ? Ref::borrow(standing) : current_entries(ns, get_optimal_params_record)) {
        CollectionPause pause;
        const Py_ssize_t count = PyTuple_GET_SIZE(entries.get());
        Ref copies = scope.check(FM_HERE(), Ref::steal(PyList_New(count)));
        if (!copies) return nullptr;
        for (Py_ssize_t i = 0; i < count; i++) {
            PyObject *entry_template = PyTuple_GET_ITEM(entries.get(), i);
            Ref entry = scope.check(FM_HERE(), entry_from_template(entry_template));
            if (!entry) return nullptr;
            PyList_SET_ITEM(copies.get(), i, entry.release());
        }
        return copies.release();
    }

    // choices = []; for display, model_id, max_ctx in FREE_MODELS: ...
    Ref choices = scope.check(FM_HERE(), Ref::steal(PyList_New(0)));
    if (!choices) return nullptr;
    Walk row_walk(rows.get());
    if (!row_walk.started()) return scope.fail(FM_HERE());
    while (Ref row = row_walk.next()) {
        // display, model_id, max_ctx = row
        Ref parts[3];
        if (unpack(row.get(), 3, parts) < 0) return scope.fail(FM_HERE());
        PyObject *display = parts[0].get();
        PyObject *model_id = parts[1].get();
        PyObject *max_ctx = parts[2].get();
        // opt = get_optimal_params(model_id)
        Ref lookup = scope.global(FM_HERE(), global::get_optimal_params);
        if (!lookup) return nullptr;
        Ref opt = scope.check(FM_HERE(), call_function(lookup.get(), model_id));
        if (!opt) return nullptr;
        // The entry, each value worked out in the order of the keys.
        Ref provider = scope.global(FM_HERE(), global::FREE_PROVIDER_TYPE);
        if (!provider) return nullptr;
        Ref api_type = scope.global(FM_HERE(), global::FREE_PROVIDER_TYPE);
        if (!api_type) return nullptr;
        Ref api_base = scope.global(FM_HERE(), global::FREE_API_BASE);
        if (!api_base) return nullptr;
        Ref api_key = scope.global(FM_HERE(), global::FREE_KEYLESS_PLACEHOLDER);
        if (!api_key) return nullptr;
        Ref modalities = scope.check(FM_HERE(), new_modalities());
        if (!modalities) return nullptr;
        // opt.get("max_tokens", _FREE_MAX_TOKENS_FALLBACK)
        GetMethod get_tokens;
        if (!get_tokens.lookup(opt.get())) return scope.fail(FM_HERE());
        Ref tokens_fallback = scope.global(FM_HERE(), global::_FREE_MAX_TOKENS_FALLBACK);
        if (!tokens_fallback) return nullptr;
        Ref max_tokens =
            scope.check(FM_HERE(), get_tokens(names::max_tokens, tokens_fallback.get()));
        if (!max_tokens) return nullptr;
        // opt.get("temperature", _FREE_PARAMS_FALLBACK["temperature"])
        GetMethod get_temperature;
        if (!get_temperature.lookup(opt.get())) return scope.fail(FM_HERE());
        Ref fallback = scope.global(FM_HERE(), global::_FREE_PARAMS_FALLBACK);
        if (!fallback) return nullptr;
        Ref temperature_fallback = scope.check(
            FM_HERE(), Ref::steal(PyObject_GetItem(fallback.get(), names::temperature)));
        if (!temperature_fallback) return nullptr;
        Ref temperature =
            scope.check(FM_HERE(), get_temperature(names::temperature, temperature_fallback.get()));
        if (!temperature) return nullptr;
        // opt.get("top_p", _FREE_PARAMS_FALLBACK["top_p"])
        GetMethod get_top_p;
        if (!get_top_p.lookup(opt.get())) return scope.fail(FM_HERE());
        Ref fallback_again = scope.global(FM_HERE(), global::_FREE_PARAMS_FALLBACK);
        if (!fallback_again) return nullptr;
        Ref top_p_fallback = scope.check(
            FM_HERE(), Ref::steal(PyObject_GetItem(fallback_again.get(), names::top_p)));
        if (!top_p_fallback) return nullptr;
        Ref top_p = scope.check(FM_HERE(), get_top_p(names::top_p, top_p_fallback.get()));
        if (!top_p) return nullptr;

        PyObject *const values[entry_size] = {
            display,           model_id,    provider.get(),   api_type.get(), api_base.get(),
            api_key.get(),     Py_True,     modalities.get(), max_ctx,        max_tokens.get(),
            temperature.get(), top_p.get(), Py_True,
        };
        Ref entry = scope.check(FM_HERE(), make_entry(values));
        if (!entry) return nullptr;
        if (PyList_Append(choices.get(), entry.get()) < 0) return scope.fail(FM_HERE());
    }
    if (PyErr_Occurred()) return scope.fail(FM_HERE());
    return choices.release();
}

const FunctionRecord get_free_model_choices_record = {
    "get_free_model_choices",
    "routes.free_models.get_free_model_choices",
    get_free_model_choices_doc,
    0,
    0,
    {nullptr, nullptr},
    get_free_model_choices_locals,
    {__FILE__, get_free_model_choices_line, nullptr},
    [](const Scope &scope, PyObject *const *) { return get_free_model_choices(scope); },
};

// -- resolve_free_model --------------------------------------------------

namespace {

const char resolve_free_model_doc[] =
    "resolve_free_model(model_index, all_config=None)\n"
    "\n"
    "把 FREE_MODEL_BASE 偏移的索引解析为可直接使用的 llm_config。\n"
    "\n"
    "非免费索引返回 None（调用方回退到原有报错路径）。\n"
    "all_config 用于继承全局 system_prompt，与普通模型行为一致。";

const char *const resolve_free_model_locals[] = {"model_index", "all_config", "idx",  "choices",
                                                 "offset",      "cfg",        nullptr};

// `idx = int(model_index)`; null with no exception set when int() raises
// TypeError or ValueError (the index is then no free model).
Ref index_of(PyObject *model_index) {
    if (PyLong_CheckExact(model_index)) return Ref::borrow(model_index);
    Ref idx = Ref::steal(PyNumber_Long(model_index));
    if (!idx) not_an_integer();
    return idx;
}

// `all_config.get("system_prompt", "")`
Ref get_system_prompt(PyObject *all_config) {
    if (PyDict_CheckExact(all_config)) {
        return dict_get(all_config, names::system_prompt, names::empty);
    }
    return call_method(all_config, names::get, names::system_prompt, names::empty);
}

// `a < b` for exact ints, without rich comparison.
bool int_less(PyObject *a, PyObject *b) {
    long long x, y;
    if (small_int(a, &x) && small_int(b, &y)) return x < y;
    return PyObject_RichCompareBool(a, b, Py_LT) == 1;  // exact ints: no code runs
}

}  // namespace

constexpr int resolve_free_model_line = __LINE__ + 1;
PyObject *resolve_free_model(const Scope &scope, PyObject *model_index, PyObject *all_config) {
    PyObject *ns = scope.globals();
    PyObject *standing = standing_entries(ns);
    // An index that is no integer at all is simply not a free model.
    Ref idx = scope.check(FM_HERE(), index_of(model_index));
    if (!idx) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);

    // if idx < FREE_MODEL_BASE: return None
    Ref base = scope.global(FM_HERE(), global::FREE_MODEL_BASE);
    if (!base) return nullptr;
    // Both exact ints of at most 60 bits (as ever in practice): compared,
    // and later subtracted, in place.
    long long index = 0, first = 0;
    const bool small = PyLong_CheckExact(base.get()) && small_int(idx.get(), &index) &&
                       small_int(base.get(), &first);
    int below;
    if (small) {
        below = index < first;
    } else if (PyLong_CheckExact(base.get())) {
        below = int_less(idx.get(), base.get());
    } else {
        below = scope.check(FM_HERE(), PyObject_RichCompareBool(idx.get(), base.get(), Py_LT));
        if (below < 0) return nullptr;
    }
    if (below) Py_RETURN_NONE;

    // choices = get_free_model_choices()
    Ref list_choices = scope.global(FM_HERE(), global::get_free_model_choices);
    if (!list_choices) return nullptr;
    Ref entries;
    if (PyLong_CheckExact(base.get()) &&
        record_of(list_choices.get(), ns) == &get_free_model_choices_record) {
        // Entries that stood at the start still do when nothing ran since: an
        // exact int index runs no code, nor do reads of a namespace of exact
        // str keys (the only kind the entries stand for).
        entries = standing && PyLong_CheckExact(model_index)
                      ? Ref::borrow(standing)
                      : current_entries(ns, get_optimal_params_record);
    }
    Ref cfg;
    PyObject *template_model = nullptr;  // cfg["model"], when cfg is a template's copy
    if (entries) {
        // The list would hold copies of the ready-made entries, and integer
        // arithmetic on exact ints runs no code: copy only the selected one.
        Py_ssize_t position;
        if (small) {
            if (index - first >= PyTuple_GET_SIZE(entries.get())) Py_RETURN_NONE;
            position = static_cast<Py_ssize_t>(index - first);
        } else {
            Ref offset =
                scope.check(FM_HERE(), Ref::steal(PyNumber_Subtract(idx.get(), base.get())));
            if (!offset) return nullptr;
            position = PyLong_AsSsize_t(offset.get());
            if (position == -1 && PyErr_Occurred()) {
                PyErr_Clear();  // beyond any list
                Py_RETURN_NONE;
            }
            if (position >= PyTuple_GET_SIZE(entries.get())) Py_RETURN_NONE;
        }
        // (A collection during the copy is as if it came after: the copy is
        // made from entries that stood when it began.)
        template_model = entry_model(PyTuple_GET_ITEM(entries.get(), position));
        cfg =
            scope.check(FM_HERE(), entry_from_template(PyTuple_GET_ITEM(entries.get(), position)));
        if (!cfg) return nullptr;
    } else {
        Ref choices = scope.check(FM_HERE(), call_function(list_choices.get()));
        if (!choices) return nullptr;
        // offset = idx - FREE_MODEL_BASE; if offset >= len(choices): return None
        Ref base_again = scope.global(FM_HERE(), global::FREE_MODEL_BASE);
        if (!base_again) return nullptr;
        Ref offset =
            scope.check(FM_HERE(), Ref::steal(PyNumber_Subtract(idx.get(), base_again.get())));
        if (!offset) return nullptr;
        const Py_ssize_t count = PyObject_Size(choices.get());
        if (count < 0) return scope.fail(FM_HERE());
        Ref count_obj = scope.check(FM_HERE(), Ref::steal(PyLong_FromSsize_t(count)));
        if (!count_obj) return nullptr;
        const int past_end =
            scope.check(FM_HERE(), PyObject_RichCompareBool(offset.get(), count_obj.get(), Py_GE));
        if (past_end < 0) return nullptr;
        if (past_end) Py_RETURN_NONE;
        // cfg = dict(choices[offset])
        Ref entry =
            scope.check(FM_HERE(), Ref::steal(PyObject_GetItem(choices.get(), offset.get())));
        if (!entry) return nullptr;
        cfg = scope.check(FM_HERE(), dict_from(entry.get()));
        if (!cfg) return nullptr;
    }

    // The global system prompt:
    // cfg["system_prompt"] = cfg.get("system_prompt") or all_config.get("system_prompt", "")
    const int inherit = scope.check(FM_HERE(), truth(all_config));
    if (inherit < 0) return nullptr;
    if (inherit) {
        // A copy of a ready-made entry holds the 13 entry keys only.
        Ref own = template_model
                      ? Ref()
                      : Ref::borrow(PyDict_GetItemWithError(cfg.get(), names::system_prompt));
        if (!own && PyErr_Occurred()) return scope.fail(FM_HERE());
        const int own_set = own ? scope.check(FM_HERE(), truth(own.get())) : 0;
        if (own_set < 0) return nullptr;
        Ref prompt = own_set ? own : scope.check(FM_HERE(), get_system_prompt(all_config));
        if (!prompt) return nullptr;
        if (PyDict_SetItem(cfg.get(), names::system_prompt, prompt.get()) < 0) {
            return scope.fail(FM_HERE());
        }
    }
    // log.info(format, idx, cfg["model"])
    Ref logger = scope.global(FM_HERE(), global::log);
    if (!logger) return nullptr;
    LogInfo info;
    if (!info.lookup(logger.get(), scope.thread())) return scope.fail(FM_HERE());
    // cfg is an exact dict: with exact str keys only, reading it runs no code.
    const bool quiet = unicode_keys(cfg.get());
    Ref model = template_model ? Ref::borrow(template_model)
                               : scope.check(FM_HERE(), item_of(cfg.get(), names::model));
    if (!model) return nullptr;
    Ref logged = scope.check(
        FM_HERE(), quiet ? info.call_unchanged(names::resolved_format, idx.get(), model.get())
                         : info(names::resolved_format, idx.get(), model.get()));
    if (!logged) return nullptr;
    return cfg.release();
}

const FunctionRecord resolve_free_model_record = {
    "resolve_free_model",
    "routes.free_models.resolve_free_model",
    resolve_free_model_doc,
    2,
    1,
    {&names::model_index, &names::all_config},
    resolve_free_model_locals,
    {__FILE__, resolve_free_model_line, nullptr},
    [](const Scope &scope, PyObject *const *args) {
        return resolve_free_model(scope, args[0], args[1]);
    },
};

// -- build_endpoint ------------------------------------------------------

namespace {

const char build_endpoint_doc[] =
    "build_endpoint(api_base, headers)\n"
    "\n"
    "为 _get_llm_endpoint 构建免费层的 (url, headers)。\n"
    "\n"
    "关键: 不设置 Authorization 头 —— Zen relay 免费层接受匿名请求，\n"
    "对未知 Bearer 返回 401（与 tolvane 的 keyless 策略一致）。";

const char *const build_endpoint_locals[] = {"api_base", "headers", "base", "url", nullptr};

// `base.rstrip("/")`; an exact str's methods run no other code.
Ref rstrip_of(PyObject *raw_base) {
    if (PyUnicode_CheckExact(raw_base)) return rstrip_slashes(raw_base);
    return call_method(raw_base, names::rstrip, names::slash);
}

// The whole URL for an exact ASCII str `raw_base`, made at once:
// `base + ("/chat/completions" if base.endswith("/v1") else "/v1/chat/completions")`
// with `base = raw_base.rstrip("/")`.  Null, with no exception set, for any
// other base.
Ref ascii_chat_url(PyObject *raw_base) {
    if (!PyUnicode_CheckExact(raw_base) || !PyUnicode_IS_READY(raw_base) ||
        !PyUnicode_IS_ASCII(raw_base)) {
        return {};
    }
    const Py_UCS1 *data = PyUnicode_1BYTE_DATA(raw_base);
    Py_ssize_t end = PyUnicode_GET_LENGTH(raw_base);
    while (end > 0 && data[end - 1] == '/') end--;
    const bool has_v1 =
        end >= 3 && data[end - 3] == '/' && data[end - 2] == 'v' && data[end - 1] == '1';
    static const char chat[] = "/chat/completions";
    static const char v1_chat[] = "/v1/chat/completions";
    Ref url = Ref::steal(PyUnicode_New(end + (has_v1 ? sizeof chat : sizeof v1_chat) - 1, 127));
    if (!url) return {};
    // A new ASCII str is compact: its characters follow its header.
    Py_UCS1 *out = ascii_chars(url.get());
    std::memcpy(out, data, static_cast<size_t>(end));
    if (has_v1) {
        std::memcpy(out + end, chat, sizeof chat - 1);
    } else {
        std::memcpy(out + end, v1_chat, sizeof v1_chat - 1);
    }
    return url;
}

// The attribution headers as last copied: a copy of our own of the exact
// dict bound to FREE_ATTRIBUTION_HEADERS, of exact str keys and plain values
// (releasing it runs no code), while that dict keeps its identity and
// version; and whether it holds a credential key.
struct AttributionCopy {
    PyObject *source = nullptr;  // borrowed: compared by identity, then version
    uint64_t version = 0;
    Ref copy;
    bool credential = true;
};
// Never destroyed, like the module's other process-wide state.
AttributionCopy &attribution_copy = *new AttributionCopy;

// A copy of the exact dict `attribution` (held by the caller), and whether
// it may hold a credential key.  The copy of a dict of plain values is made
// from a copy kept while the dict is unchanged, and known to hold none or
// some.
Ref copy_of_attribution(PyObject *attribution, bool &credential) {
    AttributionCopy &kept = attribution_copy;
    if (attribution != kept.source || version_of(attribution) != kept.version) {
        credential = true;
        if (!plain_dict(attribution)) return dict_copy(attribution);
        Ref copy = dict_copy(attribution);  // no code runs: collections paused
        if (!copy) return {};
        bool found = false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy.get(), &pos, &key, &value)) {
            if (is_authorization(key)) found = true;
        }
        // The copy this replaces holds plain values only: releasing it runs
        // no code.
        kept = {attribution, version_of(attribution), std::move(copy), found};
    }
    credential = kept.credential;
    // Held for the copy: a collection at its allocation may run code that
    // replaces the kept copy.
    Ref held = kept.copy;
    return private_copy(held.get());
}

}  // namespace

constexpr int build_endpoint_line = __LINE__ + 1;
PyObject *build_endpoint(const Scope &scope, PyObject *api_base, PyObject *headers) {
    // The URL first: chat completions under the base, with "/v1" unless the
    // base already ends in it.
    const int has_base = scope.check(FM_HERE(), truth(api_base));
    if (has_base < 0) return nullptr;
    Ref raw_base =
        has_base ? Ref::borrow(api_base) : scope.global(FM_HERE(), global::FREE_API_BASE);
    if (!raw_base) return nullptr;
    Ref url = scope.check(FM_HERE(), ascii_chat_url(raw_base.get()));
    if (!url && PyErr_Occurred()) return nullptr;
    if (!url) {
        Ref base = scope.check(FM_HERE(), rstrip_of(raw_base.get()));
        if (!base) return nullptr;
        // base + ("/chat/completions" if base.endswith("/v1") else "/v1/chat/completions")
        int has_v1;
        if (PyUnicode_CheckExact(base.get())) {
            has_v1 = static_cast<int>(
                PyUnicode_Tailmatch(base.get(), names::v1_suffix, 0, PY_SSIZE_T_MAX, 1));
        } else {
            Ref suffix_test =
                scope.check(FM_HERE(), call_method(base.get(), names::endswith, names::v1_suffix));
            if (!suffix_test) return nullptr;
            has_v1 = scope.check(FM_HERE(), truth(suffix_test.get()));
            if (has_v1 < 0) return nullptr;
        }
        PyObject *path = has_v1 ? names::chat_path : names::v1_chat_path;
        url = scope.check(FM_HERE(), PyUnicode_CheckExact(base.get())
                                         ? concat(base.get(), path)
                                         : Ref::steal(PyNumber_Add(base.get(), path)));
        if (!url) return nullptr;
    }

    // Then the headers: the caller's, the attribution, and no credential.
    const int has_headers = scope.check(FM_HERE(), truth(headers));
    if (has_headers < 0) return nullptr;
    Ref merged;
    if (has_headers) {
        merged = scope.check(FM_HERE(), dict_from(headers));
        if (!merged) return nullptr;
    }
    Ref attribution = scope.global(FM_HERE(), global::FREE_ATTRIBUTION_HEADERS);
    if (!attribution) return nullptr;
    bool credential = true;  // whether `merged` may hold a credential key
    if (!merged && PyDict_CheckExact(attribution.get())) {
        // {} updated with an exact dict is that dict's copy.
        merged = scope.check(FM_HERE(), copy_of_attribution(attribution.get(), credential));
        if (!merged) return nullptr;
    } else {
        if (!merged) merged = scope.check(FM_HERE(), Ref::steal(PyDict_New()));
        if (!merged) return nullptr;
        if (dict_update(merged.get(), attribution.get()) < 0) return scope.fail(FM_HERE());
    }
    if (credential && drop_authorization(merged.get()) < 0) return scope.fail(FM_HERE());
    PyObject *result = PyTuple_New(2);
    if (!result) return scope.fail(FM_HERE());
    PyTuple_SET_ITEM(result, 0, url.release());
    PyTuple_SET_ITEM(result, 1, merged.release());
    return result;
}

const FunctionRecord build_endpoint_record = {
    "build_endpoint",
    "routes.free_models.build_endpoint",
    build_endpoint_doc,
    2,
    2,
    {&names::api_base, &names::headers},
    build_endpoint_locals,
    {__FILE__, build_endpoint_line, nullptr},
    [](const Scope &scope, PyObject *const *args) {
        return build_endpoint(scope, args[0], args[1]);
    },
};

}  // namespace free_models
