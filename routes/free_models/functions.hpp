// The module's five functions: what each computes from its bound arguments,
// reading the catalogue through the module namespace at every use.  Each
// function's record (name, docstring, parameters, where it is defined)
// stands beside its computation: get_optimal_params and apply_optimal_params
// in params.cpp, get_free_model_choices and resolve_free_model in
// dropdown.cpp, build_endpoint in endpoint.cpp.
#pragma once

#include "runtime.hpp"

namespace free_models {

// In the order the module binds them.
extern const FunctionRecord get_optimal_params_record;
extern const FunctionRecord apply_optimal_params_record;
extern const FunctionRecord get_free_model_choices_record;
extern const FunctionRecord resolve_free_model_record;
extern const FunctionRecord build_endpoint_record;

}  // namespace free_models
