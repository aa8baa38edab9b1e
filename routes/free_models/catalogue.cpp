#include "catalogue.hpp"

#include "services.hpp"

namespace free_models {

Constants K;
Globals G;

int create_constants() {
    if (K.ready) return 0;
#define FREE_MODELS_STRING(field, text) \
    if (!K.field && !(K.field = PyUnicode_InternFromString(text))) return -1;
    FREE_MODELS_STRINGS(FREE_MODELS_STRING)
#undef FREE_MODELS_STRING
#define FREE_MODELS_FLOAT(field, value) \
    if (!K.field && !(K.field = PyFloat_FromDouble(value))) return -1;
    FREE_MODELS_FLOATS(FREE_MODELS_FLOAT)
#undef FREE_MODELS_FLOAT
#define FREE_MODELS_INT(field, value) \
    if (!K.field && !(K.field = PyLong_FromLong(value))) return -1;
    FREE_MODELS_INTS(FREE_MODELS_INT)
#undef FREE_MODELS_INT
#define FREE_MODELS_GLOBAL(id) G.id.name = K.id;
    FREE_MODELS_GLOBALS(FREE_MODELS_GLOBAL)
#undef FREE_MODELS_GLOBAL
    K.ready = true;
    return 0;
}

int create_constant_tuples() {
    PyObject *const rows[4][3] = {
        {K.hy3_name, K.hy3_id, K.i192000},
        {K.laguna_name, K.laguna_id, K.i256000},
        {K.ultra_name, K.ultra_id, K.i192000},
        {K.lightning_name, K.lightning_id, K.i192000},
    };
    for (int i = 0; i < 4; i++) {
        if (!K.rows[i] && !(K.rows[i] = PyTuple_Pack(3, rows[i][0], rows[i][1], rows[i][2]))) {
            return -1;
        }
    }
    return 0;
}

namespace {

// A new parameter dict: temperature, top_p and, when given, max_tokens.
Ref param_dict(PyObject *temperature, PyObject *top_p, PyObject *max_tokens = nullptr) {
    Ref params = Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), K.temperature, temperature) < 0 ||
        PyDict_SetItem(params.get(), K.top_p, top_p) < 0 ||
        (max_tokens && PyDict_SetItem(params.get(), K.max_tokens, max_tokens) < 0)) {
        return {};
    }
    return params;
}

// A new (prefix, parameter dict) pair of the family table.
Ref family(PyObject *prefix, PyObject *temperature, PyObject *top_p) {
    Ref params = param_dict(temperature, top_p);
    return params ? Ref::steal(PyTuple_Pack(2, prefix, params.get())) : Ref();
}

bool append(const Ref &list, PyObject *item) {
    return item && PyList_Append(list.get(), item) == 0;
}

}  // namespace

int run_module_body(const Frame &frame, PyObject *ns) {
    // Each binding, and each row of a table, on a line of its own.
    CHECK(bind(ns, K.logging, Ref::steal(PyImport_Import(K.logging))));
    LET(logging, frame.global(G.logging));
    CHECK(bind(ns, K.log, call_method(logging.get(), K.getLogger, K.logger_name)));
    CHECK(bind(ns, K.FREE_MODEL_BASE, Ref::borrow(K.i900000)));
    CHECK(bind(ns, K.FREE_PROVIDER_TYPE, Ref::borrow(K.provider_type)));
    CHECK(bind(ns, K.FREE_API_BASE, Ref::borrow(K.relay_base)));
    CHECK(bind(ns, K.FREE_KEYLESS_PLACEHOLDER, Ref::borrow(K.keyless_placeholder)));
    LET(headers, Ref::steal(PyDict_New()));
    CHECK(PyDict_SetItem(headers.get(), K.http_referer, K.site_url) == 0);
    CHECK(PyDict_SetItem(headers.get(), K.x_title, K.app_title) == 0);
    CHECK(bind(ns, K.FREE_ATTRIBUTION_HEADERS, headers));
    LET(models, Ref::steal(PyList_New(0)));
    CHECK(append(models, K.rows[0]));
    CHECK(append(models, K.rows[1]));
    CHECK(append(models, K.rows[2]));
    CHECK(append(models, K.rows[3]));
    CHECK(bind(ns, K.FREE_MODELS, models));
    LET(optimal, Ref::steal(PyDict_New()));
    CHECK(bind(optimal.get(), K.hy3_id, param_dict(K.f0_7, K.f0_95, K.i16384)));
    CHECK(bind(optimal.get(), K.laguna_id, param_dict(K.f0_2, K.f0_9, K.i16384)));
    CHECK(bind(optimal.get(), K.ultra_id, param_dict(K.f0_6, K.f0_95, K.i32768)));
    CHECK(bind(optimal.get(), K.lightning_id, param_dict(K.f0_4, K.f0_95, K.i16384)));
    CHECK(bind(ns, K.FREE_MODEL_OPTIMAL_PARAMS, optimal));
    LET(families, Ref::steal(PyList_New(0)));
    CHECK(append(families, family(K.nemotron, K.f0_6, K.f0_95).get()));
    CHECK(append(families, family(K.laguna, K.f0_2, K.f0_9).get()));
    CHECK(append(families, family(K.hy, K.f0_7, K.f0_95).get()));
    CHECK(bind(ns, K._FREE_MODEL_FAMILY_PARAMS, families));
    CHECK(bind(ns, K._FREE_PARAMS_FALLBACK, param_dict(K.f0_7, K.f0_95)));
    CHECK(bind(ns, K._FREE_MAX_TOKENS_FALLBACK, Ref::borrow(K.i16384)));
    CHECK(bind(ns, K.get_optimal_params, new_function(get_optimal_params_info, ns, nullptr)));
    CHECK(bind(ns, K.apply_optimal_params, new_function(apply_optimal_params_info, ns, nullptr)));
    CHECK(bind(ns, K.get_free_model_choices, new_function(get_free_model_choices_info, ns, nullptr)));
    LET(defaults, Ref::steal(PyTuple_Pack(1, Py_None)));
    CHECK(bind(ns, K.resolve_free_model, new_function(resolve_free_model_info, ns, defaults.get())));
    CHECK(bind(ns, K.build_endpoint, new_function(build_endpoint_info, ns, nullptr)));
    CHECK(bind(ns, K.__test__, Ref::steal(PyDict_New())));
    return 0;
}

}  // namespace free_models
