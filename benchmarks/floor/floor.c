/* The floor: the five functions of routes.free_models in the plainest C.
 *
 * A benchmark-only extension, never installed with the module.  It builds the
 * same result objects as the module for the benchmark's arguments (and raises
 * the same exceptions on the benchmark's error paths), but from tables cached
 * in C: no module-global lookups, no custom function objects or argument
 * binding (METH_FASTCALL, positional arguments only), no traceback entries.
 * Containers are built the plain way: PyDict_New() and one PyDict_SetItem()
 * per key, PyList_New(); only public C API.  Method calls on the caller's
 * objects (cfg.get, cfg.update, all_config.get, str.strip ...) go through
 * PyObject_CallMethod*, as a straightforward C implementation writes them.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* -- tables cached in C ------------------------------------------------ */

static PyObject *k_temperature, *k_top_p, *k_max_tokens, *k_free_top_p, *k_model,
    *k_system_prompt, *k_name, *k_provider, *k_api_type, *k_api_base, *k_api_key,
    *k_enabled, *k_modalities, *k_max_context, *k_free, *k_authorization,
    *k_referer, *k_title;
static PyObject *m_strip, *m_lower, *m_get, *m_update, *m_info, *m_rstrip,
    *m_endswith;
static PyObject *s_empty, *s_text, *s_slash, *s_v1, *s_chat, *s_v1_chat,
    *s_provider_type, *s_api_base, *s_placeholder, *s_referer, *s_title,
    *s_filled_format, *s_resolved_format;
static PyObject *logger;      /* logging.getLogger("orvanta.free_models") */
static PyObject *exact_index; /* model id -> row number */

struct row {
    const char *display_c, *id_c;
    long max_ctx_c;
    double temperature_c, top_p_c;
    long max_tokens_c;
    PyObject *display, *id, *max_ctx, *temperature, *top_p, *max_tokens;
};
static struct row rows[] = {
    {"Hy3", "hy3-free", 192000, 0.7, 0.95, 16384},
    {"Laguna S 2.1", "laguna-s-2.1-free", 256000, 0.2, 0.9, 16384},
    {"Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000, 0.6, 0.95, 32768},
    {"Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000, 0.4, 0.95, 16384},
};
#define N_ROWS ((Py_ssize_t)(sizeof rows / sizeof rows[0]))

struct family {
    const char *prefix_c;
    double temperature_c, top_p_c;
    PyObject *prefix, *temperature, *top_p;
};
static struct family families[] = {
    {"nemotron", 0.6, 0.95},
    {"laguna", 0.2, 0.9},
    {"hy", 0.7, 0.95},
};
#define N_FAMILIES ((Py_ssize_t)(sizeof families / sizeof families[0]))

static PyObject *fallback_temperature, *fallback_top_p, *fallback_max_tokens;
#define BASE_INDEX 900000L

/* -- helpers ------------------------------------------------------------ */

static PyObject *
count_error(const char *name, const char *how, Py_ssize_t expected, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name, how, expected, expected == 1 ? "" : "s", given);
    return NULL;
}

/* A new dict with up to three pairs, inserted key by key (k3 may be NULL). */
static PyObject *
new_params(PyObject *v1, PyObject *v2, PyObject *v3)
{
    PyObject *d = PyDict_New();
    if (d == NULL) return NULL;
    if (PyDict_SetItem(d, k_temperature, v1) < 0 ||
        PyDict_SetItem(d, k_top_p, v2) < 0 ||
        (v3 != NULL && PyDict_SetItem(d, k_max_tokens, v3) < 0)) {
        Py_DECREF(d);
        return NULL;
    }
    return d;
}

/* str(model_id or "").strip().lower() */
static PyObject *
normalise(PyObject *model_id)
{
    int truth = PyObject_IsTrue(model_id);
    if (truth < 0) return NULL;
    PyObject *text = truth ? PyObject_Str(model_id) : Py_NewRef(s_empty);
    if (text == NULL) return NULL;
    PyObject *stripped = PyObject_CallMethodNoArgs(text, m_strip);
    Py_DECREF(text);
    if (stripped == NULL) return NULL;
    PyObject *mid = PyObject_CallMethodNoArgs(stripped, m_lower);
    Py_DECREF(stripped);
    return mid;
}

static PyObject *
optimal_params(PyObject *model_id)
{
    PyObject *mid = normalise(model_id);
    if (mid == NULL) return NULL;
    PyObject *result = NULL;
    PyObject *index = PyDict_GetItemWithError(exact_index, mid);
    if (index != NULL) {
        struct row *r = &rows[PyLong_AsSsize_t(index)];
        result = new_params(r->temperature, r->top_p, r->max_tokens);
    }
    else if (!PyErr_Occurred()) {
        for (Py_ssize_t i = 0; i < N_FAMILIES; i++) {
            Py_ssize_t match = PyUnicode_Tailmatch(mid, families[i].prefix, 0,
                                                   PY_SSIZE_T_MAX, -1);
            if (match < 0) goto done;
            if (match) {
                result = new_params(families[i].temperature, families[i].top_p, NULL);
                goto done;
            }
        }
        result = new_params(fallback_temperature, fallback_top_p, fallback_max_tokens);
    }
done:
    Py_DECREF(mid);
    return result;
}

/* One dropdown entry: 13 keys inserted one by one. */
static PyObject *
new_entry(const struct row *r)
{
    PyObject *d = PyDict_New();
    if (d == NULL) return NULL;
    PyObject *modalities = PyList_New(1);
    if (modalities == NULL) {
        Py_DECREF(d);
        return NULL;
    }
    PyList_SET_ITEM(modalities, 0, Py_NewRef(s_text));
    int failed = PyDict_SetItem(d, k_name, r->display) < 0 ||
                 PyDict_SetItem(d, k_model, r->id) < 0 ||
                 PyDict_SetItem(d, k_provider, s_provider_type) < 0 ||
                 PyDict_SetItem(d, k_api_type, s_provider_type) < 0 ||
                 PyDict_SetItem(d, k_api_base, s_api_base) < 0 ||
                 PyDict_SetItem(d, k_api_key, s_placeholder) < 0 ||
                 PyDict_SetItem(d, k_enabled, Py_True) < 0 ||
                 PyDict_SetItem(d, k_modalities, modalities) < 0 ||
                 PyDict_SetItem(d, k_max_context, r->max_ctx) < 0 ||
                 PyDict_SetItem(d, k_max_tokens, r->max_tokens) < 0 ||
                 PyDict_SetItem(d, k_temperature, r->temperature) < 0 ||
                 PyDict_SetItem(d, k_top_p, r->top_p) < 0 ||
                 PyDict_SetItem(d, k_free, Py_True) < 0;
    Py_DECREF(modalities);
    if (failed) {
        Py_DECREF(d);
        return NULL;
    }
    return d;
}

/* -- the five functions ------------------------------------------------- */

static PyObject *
get_optimal_params(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) return count_error("get_optimal_params", "exactly", 1, nargs);
    return optimal_params(args[0]);
}

static PyObject *
apply_optimal_params(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) return count_error("apply_optimal_params", "exactly", 1, nargs);
    PyObject *cfg = args[0];
    int truth = PyObject_IsTrue(cfg);
    if (truth < 0) return NULL;
    if (!truth) return Py_NewRef(cfg);

    PyObject *params = NULL, *model_now = NULL, *snapshot = NULL, *r;
    PyObject *model = PyObject_CallMethodOneArg(cfg, m_get, k_model);
    if (model == NULL) return NULL;
    params = optimal_params(model);
    Py_DECREF(model);
    if (params == NULL) return NULL;
    r = PyObject_CallMethodOneArg(cfg, m_update, params);
    if (r == NULL) goto fail;
    Py_DECREF(r);
    PyObject *top_p = PyDict_GetItemWithError(params, k_top_p);
    if (top_p == NULL) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k_top_p);
        goto fail;
    }
    if (PyObject_SetItem(cfg, k_free_top_p, top_p) < 0) goto fail;
    model_now = PyObject_CallMethodOneArg(cfg, m_get, k_model);
    if (model_now == NULL) goto fail;
    snapshot = PyDict_New();
    if (snapshot == NULL) goto fail;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(params, &pos, &k, &v)) {
        if (PyDict_SetItem(snapshot, k, v) < 0) goto fail;
    }
    PyObject *info_args[] = {logger, s_filled_format, model_now, snapshot};
    r = PyObject_VectorcallMethod(m_info, info_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  NULL);
    if (r == NULL) goto fail;
    Py_DECREF(r);
    Py_DECREF(params);
    Py_DECREF(model_now);
    Py_DECREF(snapshot);
    return Py_NewRef(cfg);
fail:
    Py_XDECREF(params);
    Py_XDECREF(model_now);
    Py_XDECREF(snapshot);
    return NULL;
}

static PyObject *
get_free_model_choices(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)",
                     "get_free_model_choices", "takes no arguments", nargs);
        return NULL;
    }
    PyObject *choices = PyList_New(N_ROWS);
    if (choices == NULL) return NULL;
    for (Py_ssize_t i = 0; i < N_ROWS; i++) {
        PyObject *entry = new_entry(&rows[i]);
        if (entry == NULL) {
            Py_DECREF(choices);
            return NULL;
        }
        PyList_SET_ITEM(choices, i, entry);
    }
    return choices;
}

/* resolve_free_model as documented: build the dropdown list (the C function
 * above, called directly), check the bounds, copy the entry, add the system
 * prompt, log.  RESOLVE_ONE_ENTRY builds only the entry that is returned
 * instead (a lower bound that skips the list). */
static PyObject *
resolve_free_model(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1) return count_error("resolve_free_model", "at least", 1, nargs);
    if (nargs > 2) return count_error("resolve_free_model", "at most", 2, nargs);
    PyObject *all_config = nargs > 1 ? args[1] : Py_None;
    PyObject *idx = PyLong_CheckExact(args[0]) ? Py_NewRef(args[0])
                                               : PyNumber_Long(args[0]);
    if (idx == NULL) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return NULL;
    }
    int overflow;
    long value = PyLong_AsLongAndOverflow(idx, &overflow);
    if (overflow < 0 || (overflow == 0 && value < BASE_INDEX)) {
        Py_DECREF(idx);
        Py_RETURN_NONE;
    }
    PyObject *cfg = NULL;
#ifdef RESOLVE_ONE_ENTRY
    if (overflow || value - BASE_INDEX >= N_ROWS) {
        Py_DECREF(idx);
        Py_RETURN_NONE;
    }
    cfg = new_entry(&rows[value - BASE_INDEX]);
    if (cfg == NULL) goto fail;
#else
    PyObject *choices = get_free_model_choices(NULL, NULL, 0);
    if (choices == NULL) goto fail;
    if (overflow || value - BASE_INDEX >= PyList_GET_SIZE(choices)) {
        Py_DECREF(choices);
        Py_DECREF(idx);
        Py_RETURN_NONE;
    }
    cfg = PyDict_Copy(PyList_GET_ITEM(choices, value - BASE_INDEX));
    Py_DECREF(choices);
    if (cfg == NULL) goto fail;
#endif
    int inherit = PyObject_IsTrue(all_config);
    if (inherit < 0) goto fail;
    if (inherit) {
        PyObject *get_args[] = {all_config, k_system_prompt, s_empty};
        PyObject *prompt = PyObject_VectorcallMethod(
            m_get, get_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        if (prompt == NULL) goto fail;
        int failed = PyDict_SetItem(cfg, k_system_prompt, prompt) < 0;
        Py_DECREF(prompt);
        if (failed) goto fail;
    }
    PyObject *model = PyDict_GetItemWithError(cfg, k_model);
    if (model == NULL) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k_model);
        goto fail;
    }
    PyObject *info_args[] = {logger, s_resolved_format, idx, model};
    PyObject *logged = PyObject_VectorcallMethod(
        m_info, info_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    if (logged == NULL) goto fail;
    Py_DECREF(logged);
    Py_DECREF(idx);
    return cfg;
fail:
    Py_DECREF(idx);
    Py_XDECREF(cfg);
    return NULL;
}

/* str key equal to "authorization" ignoring ASCII case */
static int
is_authorization(PyObject *key)
{
    static const char lower[] = "authorization";
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) != sizeof lower - 1)
        return 0;
    int kind = PyUnicode_KIND(key);
    const void *data = PyUnicode_DATA(key);
    for (Py_ssize_t i = 0; i < (Py_ssize_t)sizeof lower - 1; i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
        if (ch != (Py_UCS4)lower[i]) return 0;
    }
    return 1;
}

static PyObject *
build_endpoint(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) return count_error("build_endpoint", "exactly", 2, nargs);
    PyObject *api_base = args[0], *headers = args[1];
    PyObject *base = NULL, *url = NULL, *merged = NULL;

    int has_base = PyObject_IsTrue(api_base);
    if (has_base < 0) return NULL;
    base = PyObject_CallMethodOneArg(has_base ? api_base : s_api_base, m_rstrip, s_slash);
    if (base == NULL) return NULL;
    PyObject *ends = PyObject_CallMethodOneArg(base, m_endswith, s_v1);
    if (ends == NULL) goto fail;
    int has_v1 = PyObject_IsTrue(ends);
    Py_DECREF(ends);
    if (has_v1 < 0) goto fail;
    url = PyNumber_Add(base, has_v1 ? s_chat : s_v1_chat);
    if (url == NULL) goto fail;

    int has_headers = PyObject_IsTrue(headers);
    if (has_headers < 0) goto fail;
    if (!has_headers)
        merged = PyDict_New();
    else if (PyDict_CheckExact(headers)) {
        merged = PyDict_New();
        if (merged != NULL && PyDict_Update(merged, headers) < 0) goto fail;
    }
    else
        merged = PyObject_CallOneArg((PyObject *)&PyDict_Type, headers);
    if (merged == NULL) goto fail;
    if (PyDict_SetItem(merged, k_referer, s_referer) < 0 ||
        PyDict_SetItem(merged, k_title, s_title) < 0)
        goto fail;
    /* no credential: "Authorization", then any other spelling of it */
    if (PyDict_DelItem(merged, k_authorization) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) goto fail;
        PyErr_Clear();
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(merged, &pos, &k, &v)) {
        if (is_authorization(k)) {
            Py_INCREF(k);
            int failed = PyDict_DelItem(merged, k) < 0;
            Py_DECREF(k);
            if (failed) goto fail;
            pos = 0;
        }
    }
    PyObject *result = PyTuple_Pack(2, url, merged);
    Py_DECREF(base);
    Py_DECREF(url);
    Py_DECREF(merged);
    return result;
fail:
    Py_XDECREF(base);
    Py_XDECREF(url);
    Py_XDECREF(merged);
    return NULL;
}

/* -- module ------------------------------------------------------------- */

static PyMethodDef floor_methods[] = {
    {"get_optimal_params", (PyCFunction)(void (*)(void))get_optimal_params, METH_FASTCALL, NULL},
    {"apply_optimal_params", (PyCFunction)(void (*)(void))apply_optimal_params, METH_FASTCALL, NULL},
    {"get_free_model_choices", (PyCFunction)(void (*)(void))get_free_model_choices, METH_FASTCALL, NULL},
    {"resolve_free_model", (PyCFunction)(void (*)(void))resolve_free_model, METH_FASTCALL, NULL},
    {"build_endpoint", (PyCFunction)(void (*)(void))build_endpoint, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "bench_floor",
    "The plainest C version of routes.free_models, for benchmarks only.", -1,
    floor_methods,
};

static int
intern(PyObject **slot, const char *text)
{
    *slot = PyUnicode_InternFromString(text);
    return *slot == NULL ? -1 : 0;
}

static int
init_tables(void)
{
    struct { PyObject **slot; const char *text; } strings[] = {
        {&k_temperature, "temperature"}, {&k_top_p, "top_p"},
        {&k_max_tokens, "max_tokens"}, {&k_free_top_p, "_free_top_p"},
        {&k_model, "model"}, {&k_system_prompt, "system_prompt"},
        {&k_name, "name"}, {&k_provider, "provider"}, {&k_api_type, "api_type"},
        {&k_api_base, "api_base"}, {&k_api_key, "api_key"}, {&k_enabled, "enabled"},
        {&k_modalities, "modalities"}, {&k_max_context, "max_context"},
        {&k_free, "free"}, {&k_authorization, "Authorization"},
        {&k_referer, "HTTP-Referer"}, {&k_title, "X-Title"},
        {&m_strip, "strip"}, {&m_lower, "lower"}, {&m_get, "get"},
        {&m_update, "update"}, {&m_info, "info"}, {&m_rstrip, "rstrip"},
        {&m_endswith, "endswith"},
        {&s_empty, ""}, {&s_text, "text"}, {&s_slash, "/"}, {&s_v1, "/v1"},
        {&s_chat, "/chat/completions"}, {&s_v1_chat, "/v1/chat/completions"},
        {&s_provider_type, "opencode-free"},
        {&s_api_base, "https://opencode.ai/zen/v1"},
        {&s_placeholder, "aalt-idqylgv-jyghx-vhfrbp"},
        {&s_referer, "https://orvanta.app"}, {&s_title, "Orvanta"},
        {&s_filled_format, "[FREE MODELS] auto-filled optimal params for %s: %s"},
        {&s_resolved_format, "[FREE MODELS] resolved index %s -> %s"},
    };
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; i++)
        if (intern(strings[i].slot, strings[i].text) < 0) return -1;

    if ((exact_index = PyDict_New()) == NULL) return -1;
    for (Py_ssize_t i = 0; i < N_ROWS; i++) {
        struct row *r = &rows[i];
        if (intern(&r->display, r->display_c) < 0 || intern(&r->id, r->id_c) < 0 ||
            (r->max_ctx = PyLong_FromLong(r->max_ctx_c)) == NULL ||
            (r->temperature = PyFloat_FromDouble(r->temperature_c)) == NULL ||
            (r->top_p = PyFloat_FromDouble(r->top_p_c)) == NULL ||
            (r->max_tokens = PyLong_FromLong(r->max_tokens_c)) == NULL)
            return -1;
        PyObject *index = PyLong_FromSsize_t(i);
        if (index == NULL || PyDict_SetItem(exact_index, r->id, index) < 0) return -1;
        Py_DECREF(index);
    }
    for (Py_ssize_t i = 0; i < N_FAMILIES; i++) {
        struct family *f = &families[i];
        if (intern(&f->prefix, f->prefix_c) < 0 ||
            (f->temperature = PyFloat_FromDouble(f->temperature_c)) == NULL ||
            (f->top_p = PyFloat_FromDouble(f->top_p_c)) == NULL)
            return -1;
    }
    if ((fallback_temperature = PyFloat_FromDouble(0.7)) == NULL ||
        (fallback_top_p = PyFloat_FromDouble(0.95)) == NULL ||
        (fallback_max_tokens = PyLong_FromLong(16384)) == NULL)
        return -1;

    PyObject *logging = PyImport_ImportModule("logging");
    if (logging == NULL) return -1;
    logger = PyObject_CallMethod(logging, "getLogger", "s", "orvanta.free_models");
    Py_DECREF(logging);
    return logger == NULL ? -1 : 0;
}

PyMODINIT_FUNC
PyInit_bench_floor(void)
{
    if (logger == NULL && init_tables() < 0) return NULL;
    return PyModule_Create(&floor_module);
}
