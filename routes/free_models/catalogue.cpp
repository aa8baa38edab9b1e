/*
 * Turns the row tables into Python objects once per process, then builds fresh module tables from
 * those kept objects. create_constants fills one slot at a time and skips any slot already set, so
 * a call that fails partway can be retried and resumes where it stopped. create_rows reads the
 * objects create_constants made, so it must follow a successful create_constants, and every make_*
 * function needs both. A table that fails at some row adds the body's traceback entry at that
 * row's source line and returns an empty Ref with the exception still set.
 */
#include "catalogue.hpp"

namespace free_models {
namespace catalogue {

// clang-format off
// A row more or fewer than model_count (catalogue.hpp) does not compile.
const ModelRow models[] = {
    // display, model id, context window, temperature, top_p, max_tokens
    {"Hy3", "hy3-free", 192000, 0.7, 0.95, 16384, __LINE__},
    {"Laguna S 2.1", "laguna-s-2.1-free", 256000, 0.2, 0.9, 16384, __LINE__},
    {"Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000, 0.6, 0.95, 32768, __LINE__},
    {"Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000, 0.4, 0.95, 16384, __LINE__},
};

// Tried in this order: the first prefix that begins a model id wins.
const FamilyRow families[] = {
    // prefix, temperature, top_p
    {"nemotron", 0.6, 0.95, __LINE__},
    {"laguna", 0.2, 0.9, __LINE__},
    {"hy", 0.7, 0.95, __LINE__},
};
// clang-format on

namespace {

// These four values seed _FREE_PARAMS_FALLBACK, FREE_MODEL_BASE and _FREE_MAX_TOKENS_FALLBACK, for
// model ids that no model row or family prefix matches.
constexpr long free_model_base = 900000;
constexpr long generic_max_tokens = 16384;
constexpr double generic_temperature = 0.7;
constexpr double generic_top_p = 0.95;

// The constant objects, created once per process and kept for its life.
struct Constants {
    PyObject *model_base = nullptr;
    PyObject *provider_type = nullptr;
    PyObject *api_base = nullptr;
    PyObject *keyless_placeholder = nullptr;
    PyObject *site_url = nullptr;
    PyObject *http_referer = nullptr;
    PyObject *x_title = nullptr;
    PyObject *app_title = nullptr;
    PyObject *logger_name = nullptr;
    PyObject *max_tokens_fallback = nullptr;
    PyObject *temperature_fallback = nullptr;
    PyObject *top_p_fallback = nullptr;
    struct ModelObjects {
        PyObject *display, *model_id, *max_ctx, *temperature, *top_p, *max_tokens, *row;
    } models[model_count] = {};
    struct FamilyObjects {
        PyObject *prefix, *temperature, *top_p;
    } families[family_count] = {};
    bool ready = false;
};

// The single instance; none of its objects is ever released.
Constants constants;

// Numbers are made once per value: equal numbers of the catalogue are one
// object.
constexpr int max_numbers = 2 * (model_count * 4 + family_count * 2 + 4);
// Parallel arrays indexed alike: slot i holds the value, its kind and the object made for it,
// filled from 0 up to number_count.
PyObject *number_objects[max_numbers] = {};
double number_values[max_numbers] = {};
bool number_is_float[max_numbers] = {};
int number_count = 0;

// A linear search by value and kind, so an int and a float of the same value stay apart. For
// example, top_p 0.95 of three models, two families and the generic fallback all resolve to one
// float object.
PyObject *number(double value, bool is_float) {
    for (int i = 0; i < number_count; i++) {
        if (number_values[i] == value && number_is_float[i] == is_float) return number_objects[i];
    }
    // The capacity is twice the number of numeric fields, 2 * (4*4 + 3*2 + 4) = 52, so the
    // catalogue as shown stays well under it.
    if (number_count == max_numbers) {
        PyErr_SetString(PyExc_SystemError, "too many catalogue numbers");
        return nullptr;
    }
    PyObject *obj =
        is_float ? PyFloat_FromDouble(value) : PyLong_FromLong(static_cast<long>(value));
    if (!obj) return nullptr;
    number_values[number_count] = value;
    number_is_float[number_count] = is_float;
    number_objects[number_count++] = obj;
    return obj;
}

// Stores the result even when it is null, so a failed slot stays empty and the next call retries
// it.
bool make(PyObject *&slot, PyObject *obj) {
    slot = obj;
    return obj != nullptr;
}

bool text(PyObject *&slot, const char *value) {
    return slot || make(slot, PyUnicode_InternFromString(value));
}

bool real(PyObject *&slot, double value) {
    return slot || make(slot, number(value, true));
}

bool integer(PyObject *&slot, long value) {
    return slot || make(slot, number(static_cast<double>(value), false));
}

// A new parameter dict: temperature, top_p and, when given, max_tokens.
Ref param_dict(PyObject *temperature, PyObject *top_p, PyObject *max_tokens = nullptr) {
    // Without max_tokens the dict has only two keys; this is the shape of the family and fallback
    // tables.
    Ref params = Ref::steal(PyDict_New());
    if (!params || PyDict_SetItem(params.get(), names::temperature, temperature) < 0 ||
        PyDict_SetItem(params.get(), names::top_p, top_p) < 0 ||
        (max_tokens && PyDict_SetItem(params.get(), names::max_tokens, max_tokens) < 0)) {
        return {};
    }
    return params;
}

// Adds `body`'s entry at table row `line` to the exception being raised.
Ref row_failed(const Scope &body, int line) {
    // One site per row line, kept like the sites of FM_HERE().
    static TracebackSite sites[model_count + family_count];
    // The sites live in a static array and are reused across calls by line, so repeated failures
    // at one row share a site. Once every slot is taken, a new line adds no entry, but the
    // function still returns an empty Ref.
    static int used = 0;
    TracebackSite *site = nullptr;
    for (int i = 0; i < used && !site; i++) {
        if (sites[i].line == line) site = &sites[i];
    }
    if (!site && used < model_count + family_count) {
        site = &sites[used++];
        *site = {__FILE__, line, nullptr};
    }
    if (site) body.fail(*site);
    return {};
}

}  // namespace

int create_constants() {
    Constants &made = constants;
    // ready is set only after every slot below is filled, so a completed call makes the rest
    // no-ops.
    if (made.ready) return 0;
    const bool all_made =
        integer(made.model_base, free_model_base) && text(made.provider_type, "opencode-free") &&
        text(made.api_base, FREE_MODELS_RELAY_BASE) &&
        text(made.keyless_placeholder, "aalt-idqylgv-jyghx-vhfrbp") &&
        text(made.site_url, FREE_MODELS_SITE_URL) && text(made.http_referer, "HTTP-Referer") &&
        text(made.x_title, "X-Title") && text(made.app_title, "Orvanta") &&
        text(made.logger_name, "orvanta.free_models") &&
        integer(made.max_tokens_fallback, generic_max_tokens) &&
        real(made.temperature_fallback, generic_temperature) &&
        real(made.top_p_fallback, generic_top_p);
    if (!all_made) return -1;
    for (int i = 0; i < model_count; i++) {
        const ModelRow &row = models[i];
        Constants::ModelObjects &model = made.models[i];
        if (!text(model.display, row.display) || !text(model.model_id, row.model_id) ||
            !integer(model.max_ctx, row.max_ctx) || !real(model.temperature, row.temperature) ||
            !real(model.top_p, row.top_p) || !integer(model.max_tokens, row.max_tokens)) {
            return -1;
        }
    }
    for (int i = 0; i < family_count; i++) {
        const FamilyRow &row = families[i];
        Constants::FamilyObjects &family = made.families[i];
        if (!text(family.prefix, row.prefix) || !real(family.temperature, row.temperature) ||
            !real(family.top_p, row.top_p)) {
            return -1;
        }
    }
    made.ready = true;
    return 0;
}

int create_rows() {
    // Each row is a 3-tuple (display, model_id, max_ctx), built once and then shared by every list
    // make_models returns.
    for (Constants::ModelObjects &model : constants.models) {
        if (!model.row &&
            !(model.row = PyTuple_Pack(3, model.display, model.model_id, model.max_ctx)))
            return -1;
    }
    return 0;
}

PyObject *model_base() {
    return constants.model_base;
}
PyObject *provider_type() {
    return constants.provider_type;
}
PyObject *api_base() {
    return constants.api_base;
}
PyObject *keyless_placeholder() {
    return constants.keyless_placeholder;
}
PyObject *max_tokens_fallback() {
    return constants.max_tokens_fallback;
}
PyObject *logger_name() {
    return constants.logger_name;
}

Ref make_attribution_headers(const Scope &body) {
    Ref headers = body.check(FM_HERE(), Ref::steal(PyDict_New()));
    if (!headers) return {};
    const Constants &objects = constants;
    // The dict maps the header names to the site URL and application title made in
    // create_constants.
    if (PyDict_SetItem(headers.get(), objects.http_referer, objects.site_url) < 0)
        return body.fail(FM_HERE());
    if (PyDict_SetItem(headers.get(), objects.x_title, objects.app_title) < 0)
        return body.fail(FM_HERE());
    return headers;
}

Ref make_models(const Scope &body) {
    Ref rows = body.check(FM_HERE(), Ref::steal(PyList_New(0)));
    if (!rows) return {};
    for (int i = 0; i < model_count; i++) {
        // The list appends the kept tuple itself, so lists from separate calls hold the same row
        // objects.
        if (PyList_Append(rows.get(), constants.models[i].row) < 0) {
            return row_failed(body, models[i].line);
        }
    }
    return rows;
}

Ref make_optimal_params(const Scope &body) {
    Ref table = body.check(FM_HERE(), Ref::steal(PyDict_New()));
    if (!table) return {};
    for (int i = 0; i < model_count; i++) {
        const Constants::ModelObjects &model = constants.models[i];
        // Each model gets a new dict of its own parameters, keyed by model id in row order; a
        // later duplicate id would replace an earlier one.
        Ref params = param_dict(model.temperature, model.top_p, model.max_tokens);
        if (!params || PyDict_SetItem(table.get(), model.model_id, params.get()) < 0) {
            return row_failed(body, models[i].line);
        }
    }
    return table;
}

Ref make_family_params(const Scope &body) {
    Ref table = body.check(FM_HERE(), Ref::steal(PyList_New(0)));
    if (!table) return {};
    for (int i = 0; i < family_count; i++) {
        const Constants::FamilyObjects &family = constants.families[i];
        Ref params = param_dict(family.temperature, family.top_p);
        // The pack is skipped when params failed, so the empty pair alone carries the failure to
        // row_failed.
        Ref pair = params ? Ref::steal(PyTuple_Pack(2, family.prefix, params.get())) : Ref();
        // Pairs keep the order of families, which the first-prefix-wins lookup depends on.
        if (!pair || PyList_Append(table.get(), pair.get()) < 0) {
            return row_failed(body, families[i].line);
        }
    }
    return table;
}

Ref make_params_fallback(const Scope &body) {
    const Constants &objects = constants;
    // check adds the traceback entry here when param_dict returns null.
    return body.check(FM_HERE(), param_dict(objects.temperature_fallback, objects.top_p_fallback));
}

}  // namespace catalogue
}  // namespace free_models
