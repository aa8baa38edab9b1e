// get_optimal_params and apply_optimal_params: the parameters of a model,
// and a configuration filled with them.
#include "functions.hpp"

#include "log_info.hpp"
#include "params_index.hpp"

namespace free_models {

// -- get_optimal_params --------------------------------------------------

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

PyObject *optimal_params_looked_up(const Scope &scope, PyObject *model_id, bool index_asked);

}  // namespace

PyObject *get_optimal_params(const Scope &scope, PyObject *model_id);

const FunctionRecord get_optimal_params_record = {
    {"get_optimal_params", __FILE__, __LINE__},
    "get_optimal_params(model_id)\n"
    "\n"
    "按型号返回最优采样参数副本：精确匹配 -> 族前缀 -> 通用兜底。",
    {"model_id"},                                  // parameters
    1,                                             // of them required; the rest default to None
    {"mid", "prefix", "family_params", "params"},  // its other local names
    [](const Scope &scope, PyObject *const *args) { return get_optimal_params(scope, args[0]); },
};

PyObject *get_optimal_params(const Scope &scope, PyObject *model_id) {
    // `str(model_id or "")` runs no code for None, False and an exact str:
    // the index answers those at once.
    PyObject *text = model_id == Py_None || model_id == Py_False ? names::empty
                     : PyUnicode_CheckExact(model_id)            ? model_id
                                                                 : nullptr;
    if (text) {
        Ref params = scope.check(FM_HERE(), indexed_params(scope.globals(), text));
        if (params || PyErr_Occurred()) return params.release();
    }
    return optimal_params_looked_up(scope, model_id, text != nullptr);
}

namespace {

// The lookup statement by statement, for any argument and any tables.
// `index_asked`: the index has had its say on this call already (for the
// same text: nothing has run since).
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
    // `mid in FREE_MODEL_OPTIMAL_PARAMS` followed by the subscription is one
    // lookup when the table is an exact dict of exact str keys (known from
    // the kind of its keys), `mid` is an exact str and the namespace holds
    // only exact str keys: nothing between the two can run code, so the
    // second read of the name and the second lookup would find the same.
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

// -- apply_optimal_params ------------------------------------------------

namespace {

// `cfg.get("model")`; an exact dict's `get` is its C function.
Ref get_model(PyObject *cfg) {
    if (PyDict_CheckExact(cfg)) return dict_get(cfg, names::model, Py_None);
    return call_method(cfg, names::get, names::model);
}

}  // namespace

PyObject *apply_optimal_params(const Scope &scope, PyObject *cfg);

const FunctionRecord apply_optimal_params_record = {
    {"apply_optimal_params", __FILE__, __LINE__},
    "apply_optimal_params(cfg)\n"
    "\n"
    "把该型号的最优参数自动填充进 llm_config（None 安全透传）。\n"
    "\n"
    "在 chat 的两个端点里紧跟 resolve_free_model 调用：\n"
    "    llm_config = _free_models.apply_optimal_params(llm_config)\n"
    "填充结果随 llm_config 流入 _call_llm_api/_call_llm_stream_raw 的载荷构建，\n"
    "以及 run_agent_loop 内部所有继承该配置的子调用。",
    {"cfg"},               // parameters
    1,                     // of them required; the rest default to None
    {"params", "k", "v"},  // its other local names
    [](const Scope &scope, PyObject *const *args) { return apply_optimal_params(scope, args[0]); },
};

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

}  // namespace free_models
