#include "services.hpp"

#include "catalogue.hpp"

#include <vector>

namespace free_models {

// Records the line on which a function's computation is defined; written on
// that same line, before the definition.
#define DEFINED_HERE(name) static constexpr int name##_line = __LINE__;

namespace {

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
            Py_ssize_t match = PyUnicode_Tailmatch(mid, item, 0, PY_SSIZE_T_MAX, -1);
            if (match != 0) return static_cast<int>(match);
        }
        return 0;
    }
    if (!PyUnicode_Check(prefix)) {
        PyErr_Format(PyExc_TypeError,
                     "startswith first arg must be str or a tuple of str, not %.100s",
                     Py_TYPE(prefix)->tp_name);
        return -1;
    }
    return static_cast<int>(PyUnicode_Tailmatch(mid, prefix, 0, PY_SSIZE_T_MAX, -1));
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

}  // namespace

// -- get_optimal_params --------------------------------------------------

static const char get_optimal_params_doc[] =
    "get_optimal_params(model_id)\n"
    "\n"
    "按型号返回最优采样参数副本：精确匹配 -> 族前缀 -> 通用兜底。";

DEFINED_HERE(get_optimal_params) PyObject *get_optimal_params(const Frame &frame, PyObject *model_id) {
    LET_INT(given, truth(model_id));
    LET(text, Ref::steal(PyObject_Str(given ? model_id : K.empty)));
    LET(stripped, call_method(text.get(), K.strip));
    LET(mid, call_method(stripped.get(), K.lower));
    // 1. exact model id
    LET(exact, frame.global(K.FREE_MODEL_OPTIMAL_PARAMS));
    LET_INT(known, PySequence_Contains(exact.get(), mid.get()));
    if (known) {
        LET(rows, frame.global(K.FREE_MODEL_OPTIMAL_PARAMS));
        LET(row, Ref::steal(PyObject_GetItem(rows.get(), mid.get())));
        LET(params, dict_from(row.get()));
        return params.release();
    }
    // 2. model family, by prefix, first match wins
    LET(families, frame.global(K._FREE_MODEL_FAMILY_PARAMS));
    LET(family_iter, Ref::steal(PyObject_GetIter(families.get())));
    while (Ref family = Ref::steal(PyIter_Next(family_iter.get()))) {
        Ref prefix_and_params[2];
        CHECK(unpack(family.get(), 2, prefix_and_params) == 0);
        PyObject *prefix = prefix_and_params[0].get();
        PyObject *family_params = prefix_and_params[1].get();
        LET_INT(matches, starts_with(mid.get(), prefix));
        if (matches) {
            LET(fallback, frame.global(K._FREE_PARAMS_FALLBACK));
            LET(params, dict_from(fallback.get()));
            CHECK(dict_update(params.get(), family_params) == 0);
            return params.release();
        }
    }
    CHECK(!PyErr_Occurred());
    // 3. generic fallback
    LET(fallback, frame.global(K._FREE_PARAMS_FALLBACK));
    LET(params, dict_from(fallback.get()));
    LET(max_tokens, frame.global(K._FREE_MAX_TOKENS_FALLBACK));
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
    LET(lookup, frame.global(K.get_optimal_params));
    LET(model, call_method(cfg, K.get, K.model));
    LET(params, call(lookup.get(), model.get()));
    LET(updated, call_method(cfg, K.update, params.get()));
    LET(top_p, Ref::steal(PyObject_GetItem(params.get(), K.top_p)));
    CHECK(PyObject_SetItem(cfg, K._free_top_p, top_p.get()) == 0);
    LET(logger, frame.global(K.log));
    LET(info, Ref::steal(PyObject_GetAttr(logger.get(), K.info)));
    LET(model_now, call_method(cfg, K.get, K.model));
    LET(params_now, snapshot(params.get()));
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
    LET(choices, Ref::steal(PyList_New(0)));
    LET(rows, frame.global(K.FREE_MODELS));
    LET(row_iter, Ref::steal(PyObject_GetIter(rows.get())));
    while (Ref row = Ref::steal(PyIter_Next(row_iter.get()))) {
        Ref parts[3];
        CHECK(unpack(row.get(), 3, parts) == 0);
        PyObject *display = parts[0].get();
        PyObject *model_id = parts[1].get();
        PyObject *max_ctx = parts[2].get();
        LET(lookup, frame.global(K.get_optimal_params));
        LET(opt, call(lookup.get(), model_id));
        LET(provider, frame.global(K.FREE_PROVIDER_TYPE));
        LET(api_type, frame.global(K.FREE_PROVIDER_TYPE));
        LET(api_base, frame.global(K.FREE_API_BASE));
        LET(api_key, frame.global(K.FREE_KEYLESS_PLACEHOLDER));
        LET(modalities, Ref::steal(PyList_New(1)));
        PyList_SET_ITEM(modalities.get(), 0, Py_NewRef(K.text));
        LET(get_tokens, Ref::steal(PyObject_GetAttr(opt.get(), K.get)));
        LET(tokens_fallback, frame.global(K._FREE_MAX_TOKENS_FALLBACK));
        LET(max_tokens, call(get_tokens.get(), K.max_tokens, tokens_fallback.get()));
        LET(get_temperature, Ref::steal(PyObject_GetAttr(opt.get(), K.get)));
        LET(fallback, frame.global(K._FREE_PARAMS_FALLBACK));
        LET(temperature_fallback, Ref::steal(PyObject_GetItem(fallback.get(), K.temperature)));
        LET(temperature, call(get_temperature.get(), K.temperature, temperature_fallback.get()));
        LET(get_top_p, Ref::steal(PyObject_GetAttr(opt.get(), K.get)));
        LET(fallback_again, frame.global(K._FREE_PARAMS_FALLBACK));
        LET(top_p_fallback, Ref::steal(PyObject_GetItem(fallback_again.get(), K.top_p)));
        LET(top_p, call(get_top_p.get(), K.top_p, top_p_fallback.get()));
        LET(entry, Ref::steal(_PyDict_NewPresized(13)));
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

DEFINED_HERE(resolve_free_model) PyObject *resolve_free_model(const Frame &frame, PyObject *model_index, PyObject *all_config) {
    Ref idx = PyLong_CheckExact(model_index) ? Ref::borrow(model_index) : Ref::steal(PyNumber_Long(model_index));
    if (!idx) {
        // An index that is no integer at all is simply not a free model.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return frame.fail(FREE_MODELS_SITE());
    }
    LET(base, frame.global(K.FREE_MODEL_BASE));
    LET_INT(below, PyObject_RichCompareBool(idx.get(), base.get(), Py_LT));
    if (below) Py_RETURN_NONE;
    LET(list_choices, frame.global(K.get_free_model_choices));
    LET(choices, call(list_choices.get()));
    LET(base_again, frame.global(K.FREE_MODEL_BASE));
    LET(offset, Ref::steal(PyNumber_Subtract(idx.get(), base_again.get())));
    Py_ssize_t count = PyObject_Size(choices.get()); CHECK(count >= 0);
    LET(count_obj, Ref::steal(PyLong_FromSsize_t(count)));
    LET_INT(past_end, PyObject_RichCompareBool(offset.get(), count_obj.get(), Py_GE));
    if (past_end) Py_RETURN_NONE;
    LET(entry, Ref::steal(PyObject_GetItem(choices.get(), offset.get())));
    LET(cfg, dict_from(entry.get()));
    LET_INT(inherit, truth(all_config));
    if (inherit) {
        Ref own = Ref::borrow(PyDict_GetItemWithError(cfg.get(), K.system_prompt)); CHECK(own || !PyErr_Occurred());
        LET_INT(own_set, own ? truth(own.get()) : 0);
        LET(prompt, own_set ? own : call_method(all_config, K.get, K.system_prompt, K.empty));
        CHECK(PyDict_SetItem(cfg.get(), K.system_prompt, prompt.get()) == 0);
    }
    LET(logger, frame.global(K.log));
    LET(info, Ref::steal(PyObject_GetAttr(logger.get(), K.info)));
    LET(model, Ref::steal(PyObject_GetItem(cfg.get(), K.model)));
    LET(logged, call(info.get(), K.resolved_format, idx.get(), model.get()));
    return cfg.release();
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
    // base already ends in it.
    LET_INT(has_base, truth(api_base));
    LET(raw_base, has_base ? Ref::borrow(api_base) : frame.global(K.FREE_API_BASE));
    LET(base, call_method(raw_base.get(), K.rstrip, K.slash));
    LET(suffix_test, call_method(base.get(), K.endswith, K.v1_suffix));
    LET_INT(has_v1, truth(suffix_test.get()));
    LET(url, Ref::steal(PyNumber_Add(base.get(), has_v1 ? K.chat_path : K.v1_chat_path)));
    // Then the headers: the caller's, the attribution, and no credential.
    LET_INT(has_headers, truth(headers));
    LET(merged, has_headers ? dict_from(headers) : Ref::steal(PyDict_New()));
    LET(attribution, frame.global(K.FREE_ATTRIBUTION_HEADERS));
    CHECK(dict_update(merged.get(), attribution.get()) == 0);
    LET(removed, call_method(merged.get(), K.pop, K.authorization, Py_None));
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
