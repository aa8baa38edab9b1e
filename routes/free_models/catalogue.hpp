// The free-model catalogue: every constant object the module uses, and the
// module body that binds the catalogue's names in the module namespace.
#pragma once

#include "runtime.hpp"

namespace free_models {

// The relay and the host application's attribution.
#define FREE_MODELS_RELAY_BASE "https://opencode.ai/zen/v1"
#define FREE_MODELS_SITE_URL "https://orvanta.app"

// Interned strings: (field, text).  The names the module binds and reads,
// the keys it writes, the method names it calls and the catalogue's values.
#define FREE_MODELS_STRINGS(X)                                             \
    /* module-level names, in the order the module body binds them */       \
    X(logging, "logging")                                                   \
    X(log, "log")                                                           \
    X(FREE_MODEL_BASE, "FREE_MODEL_BASE")                                   \
    X(FREE_PROVIDER_TYPE, "FREE_PROVIDER_TYPE")                             \
    X(FREE_API_BASE, "FREE_API_BASE")                                       \
    X(FREE_KEYLESS_PLACEHOLDER, "FREE_KEYLESS_PLACEHOLDER")                 \
    X(FREE_ATTRIBUTION_HEADERS, "FREE_ATTRIBUTION_HEADERS")                 \
    X(FREE_MODELS, "FREE_MODELS")                                           \
    X(FREE_MODEL_OPTIMAL_PARAMS, "FREE_MODEL_OPTIMAL_PARAMS")               \
    X(_FREE_MODEL_FAMILY_PARAMS, "_FREE_MODEL_FAMILY_PARAMS")               \
    X(_FREE_PARAMS_FALLBACK, "_FREE_PARAMS_FALLBACK")                       \
    X(_FREE_MAX_TOKENS_FALLBACK, "_FREE_MAX_TOKENS_FALLBACK")               \
    X(get_optimal_params, "get_optimal_params")                             \
    X(apply_optimal_params, "apply_optimal_params")                         \
    X(get_free_model_choices, "get_free_model_choices")                     \
    X(resolve_free_model, "resolve_free_model")                             \
    X(build_endpoint, "build_endpoint")                                     \
    X(__test__, "__test__")                                                 \
    /* the module's qualified name, for sys.modules */                     \
    X(qualified_module, "routes.free_models")                               \
    /* parameter names */                                                   \
    X(model_id, "model_id")                                                 \
    X(cfg, "cfg")                                                           \
    X(model_index, "model_index")                                           \
    X(all_config, "all_config")                                             \
    X(api_base, "api_base")                                                 \
    X(headers, "headers")                                                   \
    /* methods called on the caller's and the tables' objects */            \
    X(getLogger, "getLogger")                                               \
    X(get, "get")                                                           \
    X(update, "update")                                                     \
    X(info, "info")                                                         \
    X(strip, "strip")                                                       \
    X(lower, "lower")                                                       \
    X(rstrip, "rstrip")                                                     \
    X(endswith, "endswith")                                                 \
    X(keys, "keys")                                                         \
    X(items, "items")                                                       \
    /* configuration keys */                                                \
    X(name, "name")                                                         \
    X(temperature, "temperature")                                           \
    X(top_p, "top_p")                                                       \
    X(max_tokens, "max_tokens")                                             \
    X(_free_top_p, "_free_top_p")                                           \
    X(model, "model")                                                       \
    X(system_prompt, "system_prompt")                                       \
    X(provider, "provider")                                                 \
    X(api_type, "api_type")                                                 \
    X(api_key, "api_key")                                                   \
    X(enabled, "enabled")                                                   \
    X(modalities, "modalities")                                             \
    X(max_context, "max_context")                                           \
    X(free, "free")                                                         \
    X(text, "text")                                                         \
    X(empty, "")                                                            \
    /* catalogue values */                                                  \
    X(logger_name, "orvanta.free_models")                                   \
    X(provider_type, "opencode-free")                                       \
    X(relay_base, FREE_MODELS_RELAY_BASE)                                   \
    X(keyless_placeholder, "aalt-idqylgv-jyghx-vhfrbp")                     \
    X(http_referer, "HTTP-Referer")                                         \
    X(site_url, FREE_MODELS_SITE_URL)                                       \
    X(x_title, "X-Title")                                                   \
    X(app_title, "Orvanta")                                                 \
    X(hy3_name, "Hy3")                                                      \
    X(hy3_id, "hy3-free")                                                   \
    X(laguna_name, "Laguna S 2.1")                                          \
    X(laguna_id, "laguna-s-2.1-free")                                       \
    X(ultra_name, "Nemotron 3 Ultra")                                       \
    X(ultra_id, "nemotron-3-ultra-free")                                    \
    X(lightning_name, "Nemotron 3.5 Lightning")                             \
    X(lightning_id, "nemotron-3.5-lightning-free")                          \
    X(nemotron, "nemotron")                                                 \
    X(laguna, "laguna")                                                     \
    X(hy, "hy")                                                             \
    /* endpoint building */                                                 \
    X(slash, "/")                                                           \
    X(v1_suffix, "/v1")                                                     \
    X(chat_path, "/chat/completions")                                       \
    X(v1_chat_path, "/v1/chat/completions")                                 \
    X(authorization, "Authorization")                                       \
    /* log formats */                                                       \
    X(auto_filled_format,                                                   \
      "[FREE MODELS] auto-filled optimal params for %s: %s")                \
    X(resolved_format, "[FREE MODELS] resolved index %s -> %s")

// Floats and ints of the catalogue: (field, value).
#define FREE_MODELS_FLOATS(X) \
    X(f0_2, 0.2) X(f0_4, 0.4) X(f0_6, 0.6) X(f0_7, 0.7) X(f0_9, 0.9) X(f0_95, 0.95)
#define FREE_MODELS_INTS(X)                                            \
    X(i16384, 16384) X(i32768, 32768) X(i192000, 192000) X(i256000, 256000) \
    X(i900000, 900000)

// The constant objects, created once per process and kept for its life.
struct Constants {
#define FREE_MODELS_FIELD(field, value) PyObject *field = nullptr;
    FREE_MODELS_STRINGS(FREE_MODELS_FIELD)
    FREE_MODELS_FLOATS(FREE_MODELS_FIELD)
    FREE_MODELS_INTS(FREE_MODELS_FIELD)
#undef FREE_MODELS_FIELD
    // The four rows of FREE_MODELS: (display, model_id, max_ctx).
    PyObject *rows[4] = {};
    bool ready = false;
};

extern Constants K;

// The module-level names read at call time, each with its lookup cache.
#define FREE_MODELS_GLOBALS(X)                                               \
    X(logging) X(log) X(FREE_MODEL_BASE) X(FREE_PROVIDER_TYPE) X(FREE_API_BASE) \
    X(FREE_KEYLESS_PLACEHOLDER) X(FREE_ATTRIBUTION_HEADERS) X(FREE_MODELS)   \
    X(FREE_MODEL_OPTIMAL_PARAMS) X(_FREE_MODEL_FAMILY_PARAMS)                \
    X(_FREE_PARAMS_FALLBACK) X(_FREE_MAX_TOKENS_FALLBACK)                    \
    X(get_optimal_params) X(get_free_model_choices)

struct Globals {
#define FREE_MODELS_GLOBAL(name) GlobalName name;
    FREE_MODELS_GLOBALS(FREE_MODELS_GLOBAL)
#undef FREE_MODELS_GLOBAL
};

extern Globals G;

// Creates the constant objects (strings, floats, ints); a no-op once done.
int create_constants();
// Creates the constant tuples (the catalogue rows); a no-op once done.
int create_constant_tuples();

// The module body: binds, in the module namespace `ns` and in this order,
// `logging`, `log`, the scalar constants, the four tables, the five functions
// and `__test__`.  On failure the exception carries a traceback entry of
// `init` at the failing line.
int run_module_body(const Frame &init, PyObject *ns);

}  // namespace free_models
