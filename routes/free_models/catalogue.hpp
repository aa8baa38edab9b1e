// The free-model catalogue: the models, their sampling parameters, the model
// families, the relay and the attribution headers.  One row table per kind
// feeds every constant object and every table the module binds.
#pragma once

#include "runtime.hpp"

namespace free_models {

// The relay and the host application's attribution.
#define FREE_MODELS_RELAY_BASE "https://opencode.ai/zen/v1"
#define FREE_MODELS_SITE_URL "https://orvanta.app"

namespace catalogue {

// A free model: a row of FREE_MODELS and its row of FREE_MODEL_OPTIMAL_PARAMS.
struct ModelRow {
    const char *display;
    const char *model_id;
    long max_ctx;
    double temperature;
    double top_p;
    long max_tokens;
    int line;  // where the row stands, for the traceback of a failed build
};

// A model family of _FREE_MODEL_FAMILY_PARAMS.
struct FamilyRow {
    const char *prefix;
    double temperature;
    double top_p;
    int line;
};

constexpr int model_count = 4;
constexpr int family_count = 3;
extern const ModelRow models[model_count];
extern const FamilyRow families[family_count];

// Creates the catalogue's constant objects (strings, floats, ints); a no-op
// once done.  0, or -1 with an exception set.
int create_constants();
// Creates the constant tuples (the rows of FREE_MODELS); a no-op once done.
int create_rows();

// The scalar constants, once created.
PyObject *model_base();           // FREE_MODEL_BASE
PyObject *provider_type();        // FREE_PROVIDER_TYPE
PyObject *api_base();             // FREE_API_BASE
PyObject *keyless_placeholder();  // FREE_KEYLESS_PLACEHOLDER
PyObject *max_tokens_fallback();  // _FREE_MAX_TOKENS_FALLBACK
PyObject *logger_name();          // the name of the module's logger

// New table objects, for the module body.  A failure adds `body`'s
// traceback entry at the failing row.
Ref make_attribution_headers(const Scope &body);  // FREE_ATTRIBUTION_HEADERS
Ref make_models(const Scope &body);               // FREE_MODELS
Ref make_optimal_params(const Scope &body);       // FREE_MODEL_OPTIMAL_PARAMS
Ref make_family_params(const Scope &body);        // _FREE_MODEL_FAMILY_PARAMS
Ref make_params_fallback(const Scope &body);      // _FREE_PARAMS_FALLBACK

}  // namespace catalogue
}  // namespace free_models
