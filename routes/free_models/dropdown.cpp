// get_free_model_choices and resolve_free_model: the dropdown entries, and
// the configuration of the entry an index selects.
#include "functions.hpp"

#include "entries.hpp"
#include "log_info.hpp"

namespace free_models {

// -- get_free_model_choices ----------------------------------------------

PyObject *get_free_model_choices(const Scope &scope);

const FunctionRecord get_free_model_choices_record = {
    {"get_free_model_choices", __FILE__, __LINE__},
    "get_free_model_choices()\n"
    "\n"
    "返回注入给前端下拉的免费模型配置列表（不落盘、不进用户配置）。\n"
    "\n"
    "每个条目的 temperature/max_tokens 取自该型号的最优参数表 ——\n"
    "设置面板若展示这些字段会直接显示已填好的最优值。",
    {},  // parameters
    0,   // of them required; the rest default to None
    {"choices", "display", "model_id", "max_ctx", "opt"},  // its other local names
    [](const Scope &scope, PyObject *const *) { return get_free_model_choices(scope); },
};

PyObject *get_free_model_choices(const Scope &scope) {
    PyObject *ns = scope.globals();
    Ref rows = scope.global(FM_HERE(), global::FREE_MODELS);
    if (!rows) return nullptr;

    // While the ready-made entries stand for the current state, the list is
    // a copy of each; no collection may run a finalizer in between.
    if (Ref entries = Ref::borrow(current_entries(ns, get_optimal_params_record))) {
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

// -- resolve_free_model --------------------------------------------------

namespace {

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
    long long left, right;
    if (small_int(a, &left) && small_int(b, &right)) return left < right;
    return PyObject_RichCompareBool(a, b, Py_LT) == 1;  // exact ints: no code runs
}

}  // namespace

PyObject *resolve_free_model(const Scope &scope, PyObject *model_index, PyObject *all_config);

const FunctionRecord resolve_free_model_record = {
    {"resolve_free_model", __FILE__, __LINE__},
    "resolve_free_model(model_index, all_config=None)\n"
    "\n"
    "把 FREE_MODEL_BASE 偏移的索引解析为可直接使用的 llm_config。\n"
    "\n"
    "非免费索引返回 None（调用方回退到原有报错路径）。\n"
    "all_config 用于继承全局 system_prompt，与普通模型行为一致。",
    {"model_index", "all_config"},        // parameters
    1,                                    // of them required; the rest default to None
    {"idx", "choices", "offset", "cfg"},  // its other local names
    [](const Scope &scope, PyObject *const *args) {
        return resolve_free_model(scope, args[0], args[1]);
    },
};

PyObject *resolve_free_model(const Scope &scope, PyObject *model_index, PyObject *all_config) {
    PyObject *ns = scope.globals();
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
        entries = Ref::borrow(current_entries(ns, get_optimal_params_record));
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

}  // namespace free_models
