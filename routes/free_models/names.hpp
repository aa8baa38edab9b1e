// The interned strings the module's code uses: the module-level names it
// binds and reads, the keys it writes, the methods it calls and its log
// formats.  A function's own name and parameter names are in its record
// (functions.hpp); the catalogue's own values live in catalogue.hpp.
#pragma once

#include "ref.hpp"

namespace free_models {

// (field, text)
#define FREE_MODELS_NAMES(X)                                                     \
    /* module-level names the module body binds (its functions under their       \
       records' names) or the functions read */                                  \
    X(logging, "logging")                                                        \
    X(log, "log")                                                                \
    X(FREE_MODEL_BASE, "FREE_MODEL_BASE")                                        \
    X(FREE_PROVIDER_TYPE, "FREE_PROVIDER_TYPE")                                  \
    X(FREE_API_BASE, "FREE_API_BASE")                                            \
    X(FREE_KEYLESS_PLACEHOLDER, "FREE_KEYLESS_PLACEHOLDER")                      \
    X(FREE_ATTRIBUTION_HEADERS, "FREE_ATTRIBUTION_HEADERS")                      \
    X(FREE_MODELS, "FREE_MODELS")                                                \
    X(FREE_MODEL_OPTIMAL_PARAMS, "FREE_MODEL_OPTIMAL_PARAMS")                    \
    X(_FREE_MODEL_FAMILY_PARAMS, "_FREE_MODEL_FAMILY_PARAMS")                    \
    X(_FREE_PARAMS_FALLBACK, "_FREE_PARAMS_FALLBACK")                            \
    X(_FREE_MAX_TOKENS_FALLBACK, "_FREE_MAX_TOKENS_FALLBACK")                    \
    X(get_optimal_params, "get_optimal_params")                                  \
    X(get_free_model_choices, "get_free_model_choices")                          \
    X(__test__, "__test__")                                                      \
    /* the module's qualified name */                                            \
    X(module_name, "routes.free_models")                                         \
    /* methods called on the caller's and the tables' objects */                 \
    X(getLogger, "getLogger")                                                    \
    X(get, "get")                                                                \
    X(update, "update")                                                          \
    X(info, "info")                                                              \
    X(strip, "strip")                                                            \
    X(lower, "lower")                                                            \
    X(rstrip, "rstrip")                                                          \
    X(endswith, "endswith")                                                      \
    X(keys, "keys")                                                              \
    X(items, "items")                                                            \
    /* attributes of loggers */                                                  \
    X(isEnabledFor, "isEnabledFor")                                              \
    X(disabled, "disabled")                                                      \
    X(_cache, "_cache")                                                          \
    X(INFO, "INFO")                                                              \
    /* configuration keys and the values the functions write */                  \
    X(name, "name")                                                              \
    X(model, "model")                                                            \
    X(provider, "provider")                                                      \
    X(api_type, "api_type")                                                      \
    X(api_key, "api_key")                                                        \
    X(api_base, "api_base")                                                      \
    X(enabled, "enabled")                                                        \
    X(modalities, "modalities")                                                  \
    X(max_context, "max_context")                                                \
    X(max_tokens, "max_tokens")                                                  \
    X(temperature, "temperature")                                                \
    X(top_p, "top_p")                                                            \
    X(free, "free")                                                              \
    X(system_prompt, "system_prompt")                                            \
    X(_free_top_p, "_free_top_p")                                                \
    X(text, "text")                                                              \
    X(empty, "")                                                                 \
    /* endpoint building */                                                      \
    X(slash, "/")                                                                \
    X(v1_suffix, "/v1")                                                          \
    X(chat_path, "/chat/completions")                                            \
    X(v1_chat_path, "/v1/chat/completions")                                      \
    X(authorization, "Authorization")                                            \
    /* log formats */                                                            \
    X(auto_filled_format, "[FREE MODELS] auto-filled optimal params for %s: %s") \
    X(resolved_format, "[FREE MODELS] resolved index %s -> %s")

namespace names {
#define FREE_MODELS_NAME(field, text) extern PyObject *field;
FREE_MODELS_NAMES(FREE_MODELS_NAME)
#undef FREE_MODELS_NAME
}  // namespace names

// Interns every name (kept for the life of the process); a no-op once done.
// 0, or -1 with an exception set.
int create_names();

}  // namespace free_models
