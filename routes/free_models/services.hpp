// The module's five functions: what each computes from its bound arguments,
// reading the catalogue through the module namespace at every use.
#pragma once

#include "function.hpp"

namespace free_models {

PyObject *get_optimal_params(const Frame &frame, PyObject *model_id);
PyObject *apply_optimal_params(const Frame &frame, PyObject *cfg);
PyObject *get_free_model_choices(const Frame &frame);
PyObject *resolve_free_model(const Frame &frame, PyObject *model_index,
                             PyObject *all_config);
PyObject *build_endpoint(const Frame &frame, PyObject *api_base, PyObject *headers);

// Names, docstrings, parameters and computations of the five functions, in
// the order the module binds them.
extern const FunctionInfo get_optimal_params_info;
extern const FunctionInfo apply_optimal_params_info;
extern const FunctionInfo get_free_model_choices_info;
extern const FunctionInfo resolve_free_model_info;
extern const FunctionInfo build_endpoint_info;

}  // namespace free_models
