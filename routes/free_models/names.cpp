/*
 * Defines the interned-string pointers that names.hpp declares, each null until create_names fills
 * it; a name already set is skipped, so a repeat call, or one after a failure part-way, interns
 * only those still missing.
 */
#include "names.hpp"

namespace free_models {

namespace names {
#define FREE_MODELS_NAME(field, text) PyObject *field = nullptr;
FREE_MODELS_NAMES(FREE_MODELS_NAME)
#undef FREE_MODELS_NAME
}  // namespace names

int create_names() {
#define FREE_MODELS_NAME(field, text)                                          \
    if (!names::field && !(names::field = PyUnicode_InternFromString(text))) { \
        return -1;                                                             \
    }
    FREE_MODELS_NAMES(FREE_MODELS_NAME)
#undef FREE_MODELS_NAME
    return 0;
}

}  // namespace free_models
