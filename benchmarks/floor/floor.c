/* The floor: what the five functions of routes.free_models cost when written
 * as tight plain C that answers from tables held in C.
 *
 * A benchmark-only extension, never installed with the module.  For every
 * benchmark call it returns the same objects (new dicts, lists, tuples and
 * strs with the same keys, order and values) and raises the same exceptions
 * as the module, but it does not read the module's globals: the catalogue,
 * the logger's bound `info` and every result it copies from are built once,
 * at import, and kept in C.  That is the limit a hand-written extension
 * could reach if it were allowed to ignore a host that rebinds the module's
 * names; the module is measured against it.
 *
 * Per call:
 *   get_optimal_params    a truth test; for an exact str, an inline ASCII
 *                         check (strip() and lower() only when the id needs
 *                         them); one hash lookup in a dict of id -> row held
 *                         in C and one PyDict_Copy of the row; else a prefix
 *                         match over the family prefixes held in C and a copy
 *                         of that family's prebuilt result; else a copy of
 *                         the prebuilt three-key fallback.
 *   apply_optimal_params  the same lookup, four keys stored into an exact
 *                         dict with PyDict_SetItem, a PyDict_Copy snapshot,
 *                         and one call of the bound `log.info` held in C
 *                         (see log_info below).
 *   get_free_model_choices  four copies of prebuilt entries, each with a new
 *                         modalities list.
 *   resolve_free_model    an exact-int check, a range check, one entry copy
 *                         with a new modalities list, the system prompt, and
 *                         the same log call.
 *   build_endpoint        the URL by one concatenation of the base (trailing
 *                         slashes cut, "/v1" tested in place) and a suffix;
 *                         a copy of the headers, the attribution dict merged,
 *                         every spelling of "authorization" removed (for no
 *                         headers, a copy of the attribution dict, scanned).
 *
 * The functions are builtins (METH_FASTCALL | METH_KEYWORDS: keyword binding
 * with the module's messages, only looked at when keywords are passed).  An
 * exception leaving one of the four functions with parameters gets a
 * traceback entry, as the module's do, from a code object made once.
 *
 * Built for each CPython version (3.11, 3.12, 3.13) against its headers, and
 * measured against the module built for the same version.  Where the
 * versions differ, it takes each version's cheapest correct way: the raised
 * exception as one object from 3.12 on, and the logger's level cache read
 * from its __dict__ in place except on 3.12 (see info_enabled).
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <stdarg.h>
#include <string.h>

/* -- tables held in C --------------------------------------------------- */

static PyObject *k_temperature, *k_top_p, *k_max_tokens, *k_free_top_p, *k_model,
    *k_system_prompt, *k_name, *k_provider, *k_api_type, *k_api_base, *k_api_key,
    *k_enabled, *k_modalities, *k_max_context, *k_free, *k_referer, *k_title,
    *k_disabled, *k_cache;
static PyObject *k_model_id, *k_cfg, *k_model_index, *k_all_config, *k_headers;
static PyObject *m_strip, *m_lower, *m_get, *m_update, *m_rstrip, *m_endswith;
static PyObject *s_empty, *s_text, *s_slash, *s_v1, *s_chat, *s_v1_chat,
    *s_api_base, *s_filled_format, *s_resolved_format;
static PyObject *info_level;         /* the int 20 */
static PyObject *logger;             /* logging.getLogger("orvanta.free_models") */
static PyObject *logger_info;        /* logger.info, bound once */
static PyObject *logger_is_enabled;  /* logger.isEnabledFor, bound once */
static PyObject *exact_rows;         /* model id -> parameter dict */
static PyObject *fallback_params;    /* temperature, top_p, max_tokens */
static PyObject *entries[4];         /* the four dropdown entries */
static PyObject *catalogue_ids[4];   /* their model ids */
static PyObject *tb_globals;         /* globals of the traceback entries' frames */
static PyObject *attribution;        /* HTTP-Referer, X-Title */
static PyObject *code_objects[5];    /* for traceback entries */

#define N_ENTRIES 4
#define BASE_INDEX 900000L

static const struct {
    const char *display, *id;
    long max_ctx;
    double temperature, top_p;
    long max_tokens;
} catalogue[N_ENTRIES] = {
    {"Hy3", "hy3-free", 192000, 0.7, 0.95, 16384},
    {"Laguna S 2.1", "laguna-s-2.1-free", 256000, 0.2, 0.9, 16384},
    {"Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000, 0.6, 0.95, 32768},
    {"Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000, 0.4, 0.95, 16384},
};

#define N_FAMILIES 3
static struct {
    const char *prefix;
    Py_ssize_t length;
    double temperature, top_p;
    PyObject *params; /* the prebuilt result: temperature, top_p */
} families[N_FAMILIES] = {
    {"nemotron", 8, 0.6, 0.95, NULL},
    {"laguna", 6, 0.2, 0.9, NULL},
    {"hy", 2, 0.7, 0.95, NULL},
};

enum { F_GET_OPTIMAL, F_APPLY, F_CHOICES, F_RESOLVE, F_ENDPOINT };
static const char *const function_names[5] = {
    "get_optimal_params", "apply_optimal_params", "get_free_model_choices",
    "resolve_free_model", "build_endpoint",
};

/* -- errors ------------------------------------------------------------- */

/* Adds the function's traceback entry to the exception being raised. */
static PyObject *
fail(int function)
{
#if PY_VERSION_HEX >= 0x030C0000 /* the exception is one object */
    PyObject *exc = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(),
                                       (PyCodeObject *)code_objects[function],
                                       tb_globals, NULL);
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(type, value, tb);
#endif
    if (frame != NULL) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    return NULL;
}

static PyObject *
count_error(int function, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given)
{
    const char *how = min == max ? "exactly" : given < min ? "at least" : "at most";
    Py_ssize_t expected = given < min ? min : max;
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_names[function], how, expected, expected == 1 ? "" : "s",
                 given);
    return fail(function);
}

/* Keyword binding, only run when keywords are passed: bound[] holds the
 * positional arguments and gets the keyword ones. */
static int
bind_keywords(int function, PyObject *const *names, Py_ssize_t min, Py_ssize_t max,
              PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              PyObject **bound)
{
    const char *name = function_names[function];
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < max; i++) {
            int eq = PyUnicode_Compare(names[i], key);
            if (eq == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         name, key);
            return -1;
        }
        if (bound[index] != NULL) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for keyword argument '%U'", name, key);
            return -1;
        }
        bound[index] = args[nargs + k];
    }
    for (Py_ssize_t i = nargs; i < min; i++) {
        if (bound[i] == NULL) {
            count_error(function, min, max, i);
            return -1;
        }
    }
    return 0;
}

/* Binds the call's arguments into bound[0..max-1] (borrowed, NULL for an
 * omitted optional one).  0 on success, -1 with the error and its traceback
 * entry set. */
static inline int
bind(int function, PyObject *const *names, Py_ssize_t min, Py_ssize_t max,
     PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **bound)
{
    if (nargs > max || (kwnames == NULL && nargs < min)) {
        count_error(function, min, max, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) bound[i] = args[i];
    if (kwnames == NULL || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs < min) {
            count_error(function, min, max, nargs);
            return -1;
        }
        return 0;
    }
    if (bind_keywords(function, names, min, max, args, nargs, kwnames, bound) < 0) {
        if (!PyErr_Occurred()) return -1;
        fail(function);
        return -1;
    }
    return 0;
}

/* -- the lookup ----------------------------------------------------------- */

/* The normalised id, str(model_id or "").strip().lower(): a new reference.
 * An exact ASCII str that is already stripped and lower case is used as it
 * is; one that is not is cut and lowered in C. */
static PyObject *
normalise(PyObject *model_id)
{
    if (model_id == Py_None || model_id == Py_False) return Py_NewRef(s_empty);
    if (PyUnicode_CheckExact(model_id) && PyUnicode_IS_ASCII(model_id)) {
        const Py_UCS1 *s = PyUnicode_1BYTE_DATA(model_id);
        Py_ssize_t n = PyUnicode_GET_LENGTH(model_id), start = 0, end = n;
        int upper = 0;
        for (Py_ssize_t i = 0; i < n; i++) upper |= (unsigned)(s[i] - 'A') < 26u;
        while (start < end && Py_UNICODE_ISSPACE(s[start])) start++;
        while (end > start && Py_UNICODE_ISSPACE(s[end - 1])) end--;
        if (!upper && start == 0 && end == n) return Py_NewRef(model_id);
        PyObject *mid = PyUnicode_New(end - start, 127);
        if (mid == NULL) return NULL;
        Py_UCS1 *d = PyUnicode_1BYTE_DATA(mid);
        for (Py_ssize_t i = start; i < end; i++)
            d[i - start] = (Py_UCS1)((unsigned)(s[i] - 'A') < 26u ? s[i] + 32 : s[i]);
        return mid;
    }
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
    PyObject *row = PyDict_GetItemWithError(exact_rows, mid);
    if (row != NULL) {
        Py_DECREF(mid);
        return PyDict_Copy(row);
    }
    if (PyErr_Occurred()) {
        Py_DECREF(mid);
        return NULL;
    }
    PyObject *result = NULL;
    if (PyUnicode_IS_ASCII(mid)) {
        const char *s = (const char *)PyUnicode_1BYTE_DATA(mid);
        Py_ssize_t n = PyUnicode_GET_LENGTH(mid);
        for (int i = 0; i < N_FAMILIES; i++) {
            if (n >= families[i].length &&
                memcmp(s, families[i].prefix, (size_t)families[i].length) == 0) {
                result = PyDict_Copy(families[i].params);
                goto done;
            }
        }
    }
    else {
        /* a non-ASCII id never begins with an ASCII prefix unless its first
         * characters are ASCII: compare character by character */
        for (int i = 0; i < N_FAMILIES; i++) {
            Py_ssize_t j = 0;
            if (PyUnicode_GET_LENGTH(mid) >= families[i].length) {
                for (; j < families[i].length; j++)
                    if (PyUnicode_READ_CHAR(mid, j) != (Py_UCS4)families[i].prefix[j])
                        break;
            }
            if (j == families[i].length) {
                result = PyDict_Copy(families[i].params);
                goto done;
            }
        }
    }
    result = PyDict_Copy(fallback_params);
done:
    Py_DECREF(mid);
    return result;
}

/* -- logging -------------------------------------------------------------- */

/* log.info(format, a, b), through the bound method made once at import,
 * made only when the logger is enabled for INFO: the floor reads the
 * logger's level cache in C, as Logger.isEnabledFor does, and skips the call
 * when INFO is off.  (The module may skip it too, but only where the call
 * provably does nothing: a stock Logger, no profiler or tracer.)  Built with
 * -DFLOOR_LOG_ALWAYS (BENCH_FLOOR_LOG_ALWAYS=1 in the environment of run.py),
 * the floor calls log.info every time and lets Logger.info test the level. */
#ifndef FLOOR_LOG_ALWAYS
#define FLOOR_LOG_ONLY_WHEN_ENABLED 1
#endif
#ifdef FLOOR_LOG_ONLY_WHEN_ENABLED
/* 1, 0, or -1 with an exception */
static int
info_enabled(void)
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    /* 3.12: the logger's attributes are read one by one.  Its __dict__ read
     * in place would be made from the object's inline values
     * (_PyObject_GetDictPtr), after which the interpreter's specialised
     * attribute loads on the logger stop applying: Logger.info, and all the
     * logger's Python code, would run slower from then on, for whatever runs
     * after the floor.  (3.11 specialises loads from such a dict, and 3.13
     * keeps the inline values behind it: there the dict is read in place.) */
    PyObject *disabled = PyObject_GetAttr(logger, k_disabled);
    PyObject *cache = disabled == Py_False ? PyObject_GetAttr(logger, k_cache) : NULL;
    if (disabled == NULL || (disabled == Py_False && cache == NULL))
        PyErr_Clear(); /* a missing attribute: isEnabledFor says what it means */
    Py_XDECREF(disabled);
    if (cache != NULL) {
        PyObject *answer = PyDict_CheckExact(cache)
                               ? PyDict_GetItemWithError(cache, info_level)
                               : NULL;
        Py_DECREF(cache); /* answer, if any, is True or False: immortal */
        if (answer == Py_True) return 1;
        if (answer == Py_False) return 0;
        if (PyErr_Occurred()) return -1;
    }
#else
    PyObject **dictptr = _PyObject_GetDictPtr(logger);
    PyObject *dict = dictptr ? *dictptr : NULL;
    if (dict != NULL) {
        PyObject *disabled = PyDict_GetItemWithError(dict, k_disabled);
        PyObject *cache = PyDict_GetItemWithError(dict, k_cache);
        if (disabled == Py_False && cache != NULL && PyDict_CheckExact(cache)) {
            PyObject *answer = PyDict_GetItemWithError(cache, info_level);
            if (answer == Py_True) return 1;
            if (answer == Py_False) return 0;
        }
        if (PyErr_Occurred()) return -1;
    }
#endif
    PyObject *answer = PyObject_CallOneArg(logger_is_enabled, info_level);
    if (answer == NULL) return -1;
    int truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    return truth;
}
#endif

static int
log_info(PyObject *format, PyObject *a, PyObject *b)
{
#ifdef FLOOR_LOG_ONLY_WHEN_ENABLED
    int enabled = info_enabled();
    if (enabled <= 0) return enabled;
#endif
    PyObject *args[] = {NULL, format, a, b};
    PyObject *r = PyObject_Vectorcall(logger_info, args + 1,
                                      3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    if (r == NULL) return -1;
    Py_DECREF(r);
    return 0;
}

/* -- the five functions ------------------------------------------------- */

static PyObject *get_optimal_params_names[1], *apply_names[1], *resolve_names[2],
    *endpoint_names[2];

static PyObject *
get_optimal_params(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                   PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *bound[1] = {NULL};
    if (nargs == 1 && kwnames == NULL) bound[0] = args[0];
    else if (bind(F_GET_OPTIMAL, get_optimal_params_names, 1, 1, args, nargs, kwnames,
                  bound) < 0)
        return NULL;
    PyObject *result = optimal_params(bound[0]);
    return result ? result : fail(F_GET_OPTIMAL);
}

static PyObject *
apply_optimal_params(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                     PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *bound[1] = {NULL};
    if (nargs == 1 && kwnames == NULL) bound[0] = args[0];
    else if (bind(F_APPLY, apply_names, 1, 1, args, nargs, kwnames, bound) < 0)
        return NULL;
    PyObject *cfg = bound[0], *params = NULL, *snapshot = NULL, *model;

    if (!PyDict_CheckExact(cfg)) {
        /* anything else: the same steps through the object's methods */
        int truth = PyObject_IsTrue(cfg);
        if (truth < 0) return fail(F_APPLY);
        if (!truth) return Py_NewRef(cfg);
        model = PyObject_CallMethodOneArg(cfg, m_get, k_model);
        if (model == NULL) return fail(F_APPLY);
        params = optimal_params(model);
        Py_DECREF(model);
        if (params == NULL) return fail(F_APPLY);
        PyObject *r = PyObject_CallMethodOneArg(cfg, m_update, params);
        if (r == NULL) goto error;
        Py_DECREF(r);
        if (PyObject_SetItem(cfg, k_free_top_p, PyDict_GetItem(params, k_top_p)) < 0)
            goto error;
        model = PyObject_CallMethodOneArg(cfg, m_get, k_model);
        if (model == NULL) goto error;
        snapshot = PyDict_Copy(params);
        int logged = snapshot ? log_info(s_filled_format, model, snapshot) : -1;
        Py_DECREF(model);
        if (logged < 0) goto error;
        Py_DECREF(params);
        Py_DECREF(snapshot);
        return Py_NewRef(cfg);
    }
    if (PyDict_GET_SIZE(cfg) == 0) return Py_NewRef(cfg);
    model = PyDict_GetItemWithError(cfg, k_model);
    if (model == NULL && PyErr_Occurred()) return fail(F_APPLY);
    params = optimal_params(model ? model : Py_None);
    if (params == NULL) return fail(F_APPLY);
    Py_ssize_t pos = 0;
    PyObject *k, *v, *top_p = NULL;
    while (PyDict_Next(params, &pos, &k, &v)) {
        if (PyDict_SetItem(cfg, k, v) < 0) goto error;
        if (k == k_top_p) top_p = v;
    }
    if (PyDict_SetItem(cfg, k_free_top_p, top_p) < 0) goto error;
    model = PyDict_GetItemWithError(cfg, k_model);
    if (model == NULL && PyErr_Occurred()) goto error;
    snapshot = PyDict_Copy(params);
    if (snapshot == NULL ||
        log_info(s_filled_format, model ? model : Py_None, snapshot) < 0)
        goto error;
    Py_DECREF(params);
    Py_DECREF(snapshot);
    return Py_NewRef(cfg);
error:
    Py_XDECREF(params);
    Py_XDECREF(snapshot);
    return fail(F_APPLY);
}

/* A copy of entry i with a new modalities list. */
static PyObject *
entry_copy(Py_ssize_t i)
{
    PyObject *entry = PyDict_Copy(entries[i]);
    if (entry == NULL) return NULL;
    PyObject *modalities = PyList_New(1);
    if (modalities == NULL) {
        Py_DECREF(entry);
        return NULL;
    }
    PyList_SET_ITEM(modalities, 0, Py_NewRef(s_text));
    int failed = PyDict_SetItem(entry, k_modalities, modalities) < 0;
    Py_DECREF(modalities);
    if (failed) {
        Py_DECREF(entry);
        return NULL;
    }
    return entry;
}

static PyObject *
get_free_model_choices(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                       PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != NULL && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", "get_free_model_choices",
                     "takes no keyword arguments");
        return NULL;
    }
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", "get_free_model_choices",
                     "takes no arguments", nargs);
        return NULL;
    }
    PyObject *choices = PyList_New(N_ENTRIES);
    if (choices == NULL) return fail(F_CHOICES);
    for (Py_ssize_t i = 0; i < N_ENTRIES; i++) {
        PyObject *entry = entry_copy(i);
        if (entry == NULL) {
            Py_DECREF(choices);
            return fail(F_CHOICES);
        }
        PyList_SET_ITEM(choices, i, entry);
    }
    return choices;
}

static PyObject *
resolve_free_model(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                   PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *bound[2] = {NULL, NULL};
    if (kwnames == NULL && (nargs == 1 || nargs == 2)) {
        bound[0] = args[0];
        bound[1] = nargs == 2 ? args[1] : NULL;
    }
    else if (bind(F_RESOLVE, resolve_names, 1, 2, args, nargs, kwnames, bound) < 0)
        return NULL;
    PyObject *all_config = bound[1] ? bound[1] : Py_None;
    PyObject *idx;
    if (PyLong_CheckExact(bound[0]))
        idx = Py_NewRef(bound[0]);
    else {
        idx = PyNumber_Long(bound[0]);
        if (idx == NULL) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) ||
                PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                Py_RETURN_NONE;
            }
            return fail(F_RESOLVE);
        }
    }
    int overflow;
    long value = PyLong_AsLongAndOverflow(idx, &overflow);
    if (overflow != 0 || value < BASE_INDEX || value - BASE_INDEX >= N_ENTRIES) {
        Py_DECREF(idx);
        Py_RETURN_NONE;
    }
    PyObject *cfg = entry_copy(value - BASE_INDEX);
    if (cfg == NULL) goto error;
    if (all_config != Py_None) {
        PyObject *prompt;
        if (PyDict_CheckExact(all_config)) {
            if (PyDict_GET_SIZE(all_config) == 0) goto log;
            prompt = PyDict_GetItemWithError(all_config, k_system_prompt);
            if (prompt == NULL && PyErr_Occurred()) goto error;
            Py_XINCREF(prompt);
            if (prompt == NULL) prompt = Py_NewRef(s_empty);
        }
        else {
            int truth = PyObject_IsTrue(all_config);
            if (truth < 0) goto error;
            if (!truth) goto log;
            PyObject *get_args[] = {all_config, k_system_prompt, s_empty};
            prompt = PyObject_VectorcallMethod(m_get, get_args,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
            if (prompt == NULL) goto error;
        }
        int failed = PyDict_SetItem(cfg, k_system_prompt, prompt) < 0;
        Py_DECREF(prompt);
        if (failed) goto error;
    }
log:
    if (log_info(s_resolved_format, idx, catalogue_ids[value - BASE_INDEX]) < 0)
        goto error;
    Py_DECREF(idx);
    return cfg;
error:
    Py_DECREF(idx);
    Py_XDECREF(cfg);
    return fail(F_RESOLVE);
}

/* key is a str equal to "authorization" in any mix of ASCII letter case */
static inline int
is_authorization(PyObject *key)
{
    static const char lower[] = "authorization";
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) != 13) return 0;
    if (PyUnicode_IS_ASCII(key)) {
        const Py_UCS1 *s = PyUnicode_1BYTE_DATA(key);
        for (int i = 0; i < 13; i++)
            if ((s[i] | 0x20) != (Py_UCS1)lower[i]) return 0;
        return 1;
    }
    for (int i = 0; i < 13; i++) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(key, i);
        if (ch >= 'A' && ch <= 'Z') ch += 32;
        if (ch != (Py_UCS4)lower[i]) return 0;
    }
    return 1;
}

static PyObject *
build_url(PyObject *api_base)
{
    if (PyUnicode_CheckExact(api_base) && PyUnicode_IS_ASCII(api_base)) {
        const Py_UCS1 *s = PyUnicode_1BYTE_DATA(api_base);
        Py_ssize_t n = PyUnicode_GET_LENGTH(api_base);
        while (n > 0 && s[n - 1] == '/') n--;
        const char *suffix = "/v1/chat/completions";
        Py_ssize_t sn = 20;
        if (n >= 3 && s[n - 3] == '/' && s[n - 2] == 'v' && s[n - 1] == '1') {
            suffix += 3;
            sn -= 3;
        }
        PyObject *url = PyUnicode_New(n + sn, 127);
        if (url == NULL) return NULL;
        Py_UCS1 *d = PyUnicode_1BYTE_DATA(url);
        memcpy(d, s, (size_t)n);
        memcpy(d + n, suffix, (size_t)sn);
        return url;
    }
    PyObject *base = PyObject_CallMethodOneArg(api_base, m_rstrip, s_slash);
    if (base == NULL) return NULL;
    PyObject *ends = PyObject_CallMethodOneArg(base, m_endswith, s_v1);
    int has_v1 = ends ? PyObject_IsTrue(ends) : -1;
    Py_XDECREF(ends);
    PyObject *url = has_v1 < 0 ? NULL : PyNumber_Add(base, has_v1 ? s_chat : s_v1_chat);
    Py_DECREF(base);
    return url;
}

static PyObject *
build_endpoint(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
               PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *bound[2] = {NULL, NULL};
    if (nargs == 2 && kwnames == NULL) {
        bound[0] = args[0];
        bound[1] = args[1];
    }
    else if (bind(F_ENDPOINT, endpoint_names, 2, 2, args, nargs, kwnames, bound) < 0)
        return NULL;
    PyObject *api_base = bound[0], *headers = bound[1], *merged = NULL;

    int has_base = api_base == Py_None ? 0 : PyObject_IsTrue(api_base);
    if (has_base < 0) return fail(F_ENDPOINT);
    PyObject *url = build_url(has_base ? api_base : s_api_base);
    if (url == NULL) return fail(F_ENDPOINT);

    int truth = headers == Py_None ? 0
              : PyDict_CheckExact(headers) ? PyDict_GET_SIZE(headers) != 0
              : PyObject_IsTrue(headers);
    if (truth < 0) goto error;
    if (!truth)
        merged = PyDict_Copy(attribution); /* {} updated with the attribution */
    else {
        merged = PyDict_CheckExact(headers)
                     ? PyDict_Copy(headers)
                     : PyObject_CallOneArg((PyObject *)&PyDict_Type, headers);
        if (merged != NULL && PyDict_Update(merged, attribution) < 0) goto error;
    }
    if (merged == NULL) goto error;
    /* every spelling of "authorization" goes */
    PyObject *found[8];
    int nfound = 0;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(merged, &pos, &k, &v)) {
        if (is_authorization(k) && nfound < 8) found[nfound++] = Py_NewRef(k);
    }
    int failed = 0;
    for (int i = 0; i < nfound; i++) {
        failed |= PyDict_DelItem(merged, found[i]) < 0;
        Py_DECREF(found[i]);
    }
    if (failed) goto error;
    PyObject *result = PyTuple_New(2);
    if (result == NULL) goto error;
    PyTuple_SET_ITEM(result, 0, url);
    PyTuple_SET_ITEM(result, 1, merged);
    return result;
error:
    Py_DECREF(url);
    Py_XDECREF(merged);
    return fail(F_ENDPOINT);
}

/* -- module ------------------------------------------------------------- */

#define FUNCTION(name) \
    {#name, (PyCFunction)(void (*)(void))name, METH_FASTCALL | METH_KEYWORDS, NULL}
static PyMethodDef floor_methods[] = {
    FUNCTION(get_optimal_params),
    FUNCTION(apply_optimal_params),
    FUNCTION(get_free_model_choices),
    FUNCTION(resolve_free_model),
    FUNCTION(build_endpoint),
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "bench_floor",
    "routes.free_models answered from tables held in C, for benchmarks only.", -1,
    floor_methods,
};

static int
new_str(PyObject **slot, const char *text)
{
    *slot = PyUnicode_InternFromString(text);
    return *slot == NULL ? -1 : 0;
}

/* A new dict from NULL-terminated key/value pairs (the values stolen). */
static PyObject *
new_dict(PyObject *k1, ...)
{
    PyObject *d = PyDict_New();
    if (d == NULL) return NULL;
    va_list ap;
    va_start(ap, k1);
    for (PyObject *k = k1; k != NULL; k = va_arg(ap, PyObject *)) {
        PyObject *v = va_arg(ap, PyObject *);
        if (v == NULL || PyDict_SetItem(d, k, v) < 0) {
            Py_XDECREF(v);
            Py_CLEAR(d);
            break;
        }
        Py_DECREF(v);
    }
    va_end(ap);
    return d;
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
        {&k_free, "free"}, {&k_referer, "HTTP-Referer"}, {&k_title, "X-Title"},
        {&k_disabled, "disabled"}, {&k_cache, "_cache"},
        {&k_model_id, "model_id"}, {&k_cfg, "cfg"}, {&k_model_index, "model_index"},
        {&k_all_config, "all_config"}, {&k_headers, "headers"},
        {&m_strip, "strip"}, {&m_lower, "lower"}, {&m_get, "get"},
        {&m_update, "update"}, {&m_rstrip, "rstrip"}, {&m_endswith, "endswith"},
        {&s_empty, ""}, {&s_text, "text"}, {&s_slash, "/"}, {&s_v1, "/v1"},
        {&s_chat, "/chat/completions"}, {&s_v1_chat, "/v1/chat/completions"},
        {&s_api_base, "https://opencode.ai/zen/v1"},
        {&s_filled_format, "[FREE MODELS] auto-filled optimal params for %s: %s"},
        {&s_resolved_format, "[FREE MODELS] resolved index %s -> %s"},
    };
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; i++)
        if (new_str(strings[i].slot, strings[i].text) < 0) return -1;
    get_optimal_params_names[0] = k_model_id;
    apply_names[0] = k_cfg;
    resolve_names[0] = k_model_index;
    resolve_names[1] = k_all_config;
    endpoint_names[0] = k_api_base;
    endpoint_names[1] = k_headers;
    if ((info_level = PyLong_FromLong(20)) == NULL) return -1;

    PyObject *provider, *placeholder;
    if (new_str(&provider, "opencode-free") < 0 ||
        new_str(&placeholder, "aalt-idqylgv-jyghx-vhfrbp") < 0)
        return -1;
    if ((exact_rows = PyDict_New()) == NULL) return -1;
    for (int i = 0; i < N_ENTRIES; i++) {
        PyObject *display, *id;
        if (new_str(&display, catalogue[i].display) < 0 ||
            new_str(&id, catalogue[i].id) < 0)
            return -1;
        catalogue_ids[i] = id;
        PyObject *temperature = PyFloat_FromDouble(catalogue[i].temperature);
        PyObject *top_p = PyFloat_FromDouble(catalogue[i].top_p);
        PyObject *max_tokens = PyLong_FromLong(catalogue[i].max_tokens);
        if (temperature == NULL || top_p == NULL || max_tokens == NULL) return -1;
        PyObject *row = new_dict(k_temperature, Py_NewRef(temperature),
                                 k_top_p, Py_NewRef(top_p),
                                 k_max_tokens, Py_NewRef(max_tokens), NULL);
        if (row == NULL || PyDict_SetItem(exact_rows, id, row) < 0) return -1;
        Py_DECREF(row);
        PyObject *modalities = PyList_New(1);
        if (modalities == NULL) return -1;
        PyList_SET_ITEM(modalities, 0, Py_NewRef(s_text));
        entries[i] = new_dict(
            k_name, Py_NewRef(display), k_model, Py_NewRef(id),
            k_provider, Py_NewRef(provider), k_api_type, Py_NewRef(provider),
            k_api_base, Py_NewRef(s_api_base), k_api_key, Py_NewRef(placeholder),
            k_enabled, Py_NewRef(Py_True), k_modalities, modalities,
            k_max_context, PyLong_FromLong(catalogue[i].max_ctx),
            k_max_tokens, max_tokens, k_temperature, temperature, k_top_p, top_p,
            k_free, Py_NewRef(Py_True), NULL);
        if (entries[i] == NULL) return -1;
    }
    for (int i = 0; i < N_FAMILIES; i++) {
        families[i].params = new_dict(
            k_temperature, PyFloat_FromDouble(families[i].temperature),
            k_top_p, PyFloat_FromDouble(families[i].top_p), NULL);
        if (families[i].params == NULL) return -1;
    }
    fallback_params = new_dict(k_temperature, PyFloat_FromDouble(0.7),
                               k_top_p, PyFloat_FromDouble(0.95),
                               k_max_tokens, PyLong_FromLong(16384), NULL);
    attribution = new_dict(k_referer, PyUnicode_FromString("https://orvanta.app"),
                           k_title, PyUnicode_FromString("Orvanta"), NULL);
    if (fallback_params == NULL || attribution == NULL) return -1;

    tb_globals = new_dict(PyUnicode_FromString("__name__"),
                          PyUnicode_FromString("routes.free_models"), NULL);
    if (tb_globals == NULL ||
        PyDict_SetItemString(tb_globals, "__builtins__", PyEval_GetBuiltins()) < 0)
        return -1;
    for (int i = 0; i < 5; i++) {
        PyObject *name = PyUnicode_FromFormat("routes.free_models.%s", function_names[i]);
        if (name == NULL) return -1;
        code_objects[i] = (PyObject *)PyCode_NewEmpty(
            "routes/free_models", PyUnicode_AsUTF8(name), 1);
        Py_DECREF(name);
        if (code_objects[i] == NULL) return -1;
    }

    PyObject *logging = PyImport_ImportModule("logging");
    if (logging == NULL) return -1;
    logger = PyObject_CallMethod(logging, "getLogger", "s", "orvanta.free_models");
    Py_DECREF(logging);
    if (logger == NULL) return -1;
    logger_info = PyObject_GetAttrString(logger, "info");
    logger_is_enabled = PyObject_GetAttrString(logger, "isEnabledFor");
    return logger_info && logger_is_enabled ? 0 : -1;
}

PyMODINIT_FUNC
PyInit_bench_floor(void)
{
    if (logger == NULL && init_tables() < 0) return NULL;
    return PyModule_Create(&floor_module);
}
