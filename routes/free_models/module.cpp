// The module shell: the module definition, its only exported symbol, and the
// create and exec steps of multi-phase initialisation.
//
// All of the module's state is process-wide: the module serves the one
// interpreter that loads it first and is initialised once per process.
#include "catalogue.hpp"
#include "function_type.hpp"
#include "names.hpp"
#include "functions.hpp"

#include <atomic>
#include <cstdint>

#ifndef FREE_MODELS_TARGET_MINOR
// The minor version of Python the module is built for; a test build may
// pretend to be built for another one.
#define FREE_MODELS_TARGET_MINOR PY_MINOR_VERSION
#endif

namespace free_models {

namespace {

const char module_doc[] =
    "\n"
    "free_models — Orvanta 免费模型模块 [FREE MODELS]\n"
    "=====================================================\n"
    "\n"
    "为聊天页提供零配置的免费模型：通过 OpenCode Zen relay 的免密钥（keyless）\n"
    "免费层接入，思路沿用外部项目 tolvane 的 keyless 方案。\n"
    "\n"
    "- 端点：" FREE_MODELS_RELAY_BASE
    "/chat/completions（OpenAI 兼容的 chat completions）。\n"
    "- 无需 API key：relay 接受匿名请求，但对它不认识的 Bearer token 返回 401，\n"
    "  所以请求完全不带 Authorization 头；api_key 只是占位符，从不发送。\n"
    "- 模型列表于 2026-08-27 逐个匿名实测（带 tools 参数探测）：\n"
    "  hy3-free、laguna-s-2.1-free、nemotron-3-ultra-free、nemotron-3.5-lightning-free。\n"
    "  已排除：x-preview-f-free（已转付费，401）、muse-spark-1.2-contributor-free\n"
    "  （地区限制，403）、mimo-v2.5-free 与 big-pickle（按 relay 官方命令行客户端的\n"
    "  User-Agent 放行）。\n"
    "- 每个型号在 FREE_MODEL_OPTIMAL_PARAMS 中有推荐采样参数（temperature、top_p、\n"
    "  max_tokens），选中时按三级解析自动填充：精确匹配 -> 族前缀 -> 通用兜底；\n"
    "  新增型号只需再加一行。\n"
    "\n"
    "┌─────────────────────────────────────────────────────────────────────┐\n"
    "│ 如何整体移除本功能（3 步，均带 [FREE MODELS] 注释标记，可全局搜索） │\n"
    "├─────────────────────────────────────────────────────────────────────┤\n"
    "│ 1. 删除文件 routes/free_models。                                    │\n"
    "│ 2. routes/chat：删除 import 行及所有 [FREE MODELS] 标记行           │\n"
    "│    （_get_llm_endpoint 中的分支、send 与 stream 端点里的 resolve    │\n"
    "│    与最优参数行、载荷中传递 top_p 的两行、GET /api/llm/config       │\n"
    "│    的注入行）。                                                     │\n"
    "│ 3. static/js/chat：删除标记的函数块，以及模型选择器刷新函数         │\n"
    "│    中的一处调用。                                                   │\n"
    "└─────────────────────────────────────────────────────────────────────┘\n";

// Process-wide state.
// The interpreter the module serves, claimed by the first import: from
// 3.12 interpreters with a GIL of their own may import at the same time.
std::atomic<int64_t> interpreter_id{-1};
PyObject *module_object = nullptr;  // the module, from its exec step on
PyObject *module_namespace = nullptr;
PyObject *builtins_module = nullptr;
bool registered_here = false;  // sys.modules["routes.free_models"] set by exec

const char traceback_name[] = "init routes.free_models";

// Copies `spec.<attribute>` into the module dict as `key`; a missing
// attribute is skipped, and so is None when `skip_none` is set.
int copy_spec_attribute(PyObject *spec, const char *attribute, PyObject *dict, const char *key,
                        bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject *create_module(PyObject *spec, PyModuleDef *) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    int64_t serving = -1;
    if (!interpreter_id.compare_exchange_strong(serving, id) && serving != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    if (module_object) return Py_NewRef(module_object);
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Warns when the running interpreter is not the minor version built for.
int check_version() {
    const int built_major = PY_MAJOR_VERSION;
    const int built_minor = FREE_MODELS_TARGET_MINOR;
    const int running_major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int running_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (built_major == running_major && built_minor == running_minor) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime "
                  "version %d.%d",
                  built_major, built_minor, "routes.free_models", "does not match", running_major,
                  running_minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Puts the module in sys.modules unless the name is taken already.
int register_module(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();
    const int present = PyDict_Contains(modules, names::module_name);
    if (present != 0) return present < 0 ? -1 : 0;
    if (PyDict_SetItem(modules, names::module_name, module) < 0) return -1;
    registered_here = true;
    return 0;
}

// Undoes a failed exec step, so that a later import starts afresh.
void forget_module() {
    if (registered_here) {
        registered_here = false;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *entry =
            names::module_name ? PyDict_GetItemWithError(modules, names::module_name) : nullptr;
        if (entry == module_object && PyDict_DelItem(modules, names::module_name) < 0) {
            PyErr_Clear();
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    set_builtins(nullptr);
    Py_CLEAR(builtins_module);
    Py_CLEAR(module_namespace);
    Py_CLEAR(module_object);
}

// Binds `name` to `value` in the namespace `ns`: 0, or -1 with `body`'s
// traceback entry for `site`.
int bind(const Scope &body, TracebackSite &site, PyObject *ns, PyObject *name, PyObject *value) {
    return body.check(site, PyDict_SetItem(ns, name, value));
}

// The module body: binds, in the module namespace `ns` and in this order,
// `logging`, `log`, the scalar constants, the four tables, the five
// functions and `__test__`, each binding on a line of its own (the rows of
// the tables stand on lines of their own in catalogue.cpp).  A failure adds
// `body`'s traceback entry at the failing line.
int run_module_body(const Scope &body, PyObject *ns) {
    using namespace catalogue;
    Ref logging = body.check(FM_HERE(), Ref::steal(PyImport_Import(names::logging)));
    if (!logging || bind(body, FM_HERE(), ns, names::logging, logging.get()) < 0) return -1;
    Ref log = body.check(FM_HERE(), call_method(logging.get(), names::getLogger, logger_name()));
    if (!log || bind(body, FM_HERE(), ns, names::log, log.get()) < 0) return -1;
    if (bind(body, FM_HERE(), ns, names::FREE_MODEL_BASE, model_base()) < 0) return -1;
    if (bind(body, FM_HERE(), ns, names::FREE_PROVIDER_TYPE, provider_type()) < 0) return -1;
    if (bind(body, FM_HERE(), ns, names::FREE_API_BASE, api_base()) < 0) return -1;
    if (bind(body, FM_HERE(), ns, names::FREE_KEYLESS_PLACEHOLDER, keyless_placeholder()) < 0) {
        return -1;
    }
    Ref headers = make_attribution_headers(body);
    if (!headers || bind(body, FM_HERE(), ns, names::FREE_ATTRIBUTION_HEADERS, headers.get()) < 0) {
        return -1;
    }
    Ref models = make_models(body);
    if (!models || bind(body, FM_HERE(), ns, names::FREE_MODELS, models.get()) < 0) return -1;
    Ref optimal = make_optimal_params(body);
    if (!optimal ||
        bind(body, FM_HERE(), ns, names::FREE_MODEL_OPTIMAL_PARAMS, optimal.get()) < 0) {
        return -1;
    }
    Ref families = make_family_params(body);
    if (!families ||
        bind(body, FM_HERE(), ns, names::_FREE_MODEL_FAMILY_PARAMS, families.get()) < 0) {
        return -1;
    }
    Ref fallback = make_params_fallback(body);
    if (!fallback || bind(body, FM_HERE(), ns, names::_FREE_PARAMS_FALLBACK, fallback.get()) < 0) {
        return -1;
    }
    if (bind(body, FM_HERE(), ns, names::_FREE_MAX_TOKENS_FALLBACK, max_tokens_fallback()) < 0) {
        return -1;
    }
    // The five functions.
    if (body.check(FM_HERE(), define_function(get_optimal_params_record, ns)) < 0) return -1;
    if (body.check(FM_HERE(), define_function(apply_optimal_params_record, ns)) < 0) return -1;
    if (body.check(FM_HERE(), define_function(get_free_model_choices_record, ns)) < 0) return -1;
    if (body.check(FM_HERE(), define_function(resolve_free_model_record, ns)) < 0) return -1;
    if (body.check(FM_HERE(), define_function(build_endpoint_record, ns)) < 0) return -1;
    Ref test = body.check(FM_HERE(), Ref::steal(PyDict_New()));
    if (!test || bind(body, FM_HERE(), ns, names::__test__, test.get()) < 0) return -1;
    return 0;
}

// The exec step after the re-initialisation guard.
int initialise(PyObject *module) {
    module_object = Py_NewRef(module);
    module_namespace = Py_NewRef(PyModule_GetDict(module));
    builtins_module = PyImport_ImportModule("builtins");
    if (!builtins_module ||
        PyDict_SetItemString(module_namespace, "__builtins__", builtins_module) < 0) {
        return -1;
    }
    set_builtins(PyModule_GetDict(builtins_module));
    if (check_version() < 0 || check_layouts() < 0) return -1;
    if (create_names() < 0 || catalogue::create_constants() < 0) return -1;
    // From here on a failure names the failing line of the module's source.
    PyObject *ns = module_namespace;
    const Scope body(traceback_name, ns);
    if (ready_function_type() < 0) return body.fail(FM_HERE());
    if (register_module(module) < 0) return body.fail(FM_HERE());
    if (catalogue::create_rows() < 0) return body.fail(FM_HERE());
    return run_module_body(body, ns);
}

int exec_module(PyObject *module) {
    if (module_object) {
        if (module_object == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'free_models' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    if (initialise(module) < 0) {
        forget_module();
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    // The module's own check above refuses every interpreter but the first
    // (before it touches anything shared), whatever its GIL.
    FREE_MODELS_ANY_INTERPRETER_SLOT,
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "free_models", module_doc, 0,       nullptr,
    module_slots,          nullptr,       nullptr,    nullptr,
};

}  // namespace

}  // namespace free_models

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_free_models(void) {
    return PyModuleDef_Init(&free_models::module_def);
}
