#include "entries.hpp"

#include "cache.hpp"

#include <utility>
#include <vector>

namespace free_models {

namespace {

PyObject *const *const entry_keys[entry_size] = {
    &names::name,        &names::model,      &names::provider,    &names::api_type,
    &names::api_base,    &names::api_key,    &names::enabled,     &names::modalities,
    &names::max_context, &names::max_tokens, &names::temperature, &names::top_p,
    &names::free,
};

}  // namespace

Ref make_entry(PyObject *const (&values)[entry_size]) {
    Ref entry = Ref::steal(PyDict_New());
    if (!entry) return {};
    for (int i = 0; i < entry_size; i++) {
        if (PyDict_SetItem(entry.get(), *entry_keys[i], values[i]) < 0) return {};
    }
    return entry;
}

Ref new_modalities() {
    Ref modalities = Ref::steal(PyList_New(1));
    if (modalities) PyList_SET_ITEM(modalities.get(), 0, Py_NewRef(names::text));
    return modalities;
}

PyObject *entry_model(PyObject *entry_template) {
    PyObject *model = fresh_value(entry_template, entry_model_index, names::model);
    return model ? model : PyDict_GetItem(entry_template, names::model);
}

Ref entry_from_template(PyObject *entry_template) {
    Ref entry = Ref::steal(PyDict_Copy(entry_template));
    Ref modalities = new_modalities();
    if (!entry || !modalities) return {};
    // The copy is laid out as the template, whose keys were stored in the
    // entry order: the new list goes straight into its slot.
    if (set_fresh_value(entry.get(), entry_modalities, names::modalities, modalities.get())) {
        modalities.release();
        return entry;
    }
    if (PyDict_SetItem(entry.get(), names::modalities, modalities.get()) < 0) return {};
    return entry;
}

namespace {

// The templates are made only from plain values (exact str, int, float,
// None, bools: plain_value()), and hold nothing else: the rows they were
// made from (exact tuples of plain values) and the templates themselves.
// Releasing them can run no code and nobody can observe when it happens,
// so stale templates may wait for the next build to be dropped.  The tables
// are borrowed, each made sure of before it is read: the namespace version
// keeps FREE_MODELS, FREE_MODEL_OPTIMAL_PARAMS and _FREE_PARAMS_FALLBACK
// alive and bound, the table's version each of its rows.
struct Templates {
    struct Row {
        Ref row;           // the FREE_MODELS row, compared by identity
        PyObject *params;  // its FREE_MODEL_OPTIMAL_PARAMS row (borrowed)
        uint64_t params_version;
    };
    uint64_t namespace_version = 0;
    PyObject *models_list = nullptr;    // FREE_MODELS (borrowed)
    PyObject *optimal_table = nullptr;  // FREE_MODEL_OPTIMAL_PARAMS (borrowed)
    uint64_t optimal_version = 0;
    PyObject *fallback_table = nullptr;  // _FREE_PARAMS_FALLBACK (borrowed)
    uint64_t fallback_version = 0;
    std::vector<Row> seen;
    Ref entries;  // tuple of entry templates, one per row

    bool current(PyObject *ns) const;
    BuildOutcome build(PyObject *ns, const FunctionRecord &lookup_record);
};

NamespaceCache<Templates> templates;

bool Templates::current(PyObject *ns) const {
    // Each check makes sure of what the next one reads.
    if (!entries || namespace_version != version_of(ns) ||
        version_of(optimal_table) != optimal_version ||
        version_of(fallback_table) != fallback_version ||
        PyList_GET_SIZE(models_list) != static_cast<Py_ssize_t>(seen.size())) {
        return false;
    }
    PyObject *const *items = reinterpret_cast<PyListObject *>(models_list)->ob_item;
    const Row *row = seen.data();
    for (const Row *end = row + seen.size(); row != end; row++, items++) {
        if (*items != row->row.get() || version_of(row->params) != row->params_version) {
            return false;
        }
    }
    return true;
}

// The value of `name` in the namespace itself, or null.
Ref own_global(PyObject *ns, PyObject *name) {
    Ref value = Ref::borrow(PyDict_GetItemWithError(ns, name));
    PyErr_Clear();
    return value;
}

// Builds the templates for the current state of `ns`, if that state is one
// they can stand for.
BuildOutcome Templates::build(PyObject *ns, const FunctionRecord &lookup_record) {
    namespace_version = version_of(ns);
    if (!only_str_keys(ns)) return BuildOutcome::unusable;
    Ref rows = own_global(ns, names::FREE_MODELS);
    Ref lookup = own_global(ns, names::get_optimal_params);
    Ref optimal = own_global(ns, names::FREE_MODEL_OPTIMAL_PARAMS);
    Ref fallback = own_global(ns, names::_FREE_PARAMS_FALLBACK);
    Ref tokens = own_global(ns, names::_FREE_MAX_TOKENS_FALLBACK);
    Ref provider = own_global(ns, names::FREE_PROVIDER_TYPE);
    Ref api_base = own_global(ns, names::FREE_API_BASE);
    Ref api_key = own_global(ns, names::FREE_KEYLESS_PLACEHOLDER);
    if (!rows || !PyList_CheckExact(rows.get()) || !lookup ||
        record_of(lookup.get(), ns) != &lookup_record || !optimal ||
        !str_keyed_dict(optimal.get()) || !fallback || !str_keyed_dict(fallback.get()) || !tokens ||
        !plain_value(tokens.get()) || !provider || !plain_value(provider.get()) || !api_base ||
        !plain_value(api_base.get()) || !api_key || !plain_value(api_key.get())) {
        return BuildOutcome::unusable;
    }
    Ref temperature = Ref::borrow(PyDict_GetItem(fallback.get(), names::temperature));
    Ref top_p = Ref::borrow(PyDict_GetItem(fallback.get(), names::top_p));
    if (!temperature || !plain_value(temperature.get()) || !top_p || !plain_value(top_p.get())) {
        return BuildOutcome::unusable;
    }
    optimal_version = version_of(optimal.get());
    fallback_version = version_of(fallback.get());
    auto failed = [] {
        PyErr_Clear();
        return BuildOutcome::out_of_memory;
    };
    // A copy: the allocations below may run finalizers that change the list.
    Ref row_list = list_items(rows.get());
    if (!row_list) return failed();
    const Py_ssize_t count = PyTuple_GET_SIZE(row_list.get());
    Ref made_entries = Ref::steal(PyTuple_New(count));
    if (!made_entries) return failed();
    for (Py_ssize_t i = 0; i < count; i++) {
        Ref row = Ref::borrow(PyTuple_GET_ITEM(row_list.get(), i));
        if (!PyTuple_CheckExact(row.get()) || PyTuple_GET_SIZE(row.get()) != 3 ||
            !plain_value(PyTuple_GET_ITEM(row.get(), 0)) ||
            !plain_value(PyTuple_GET_ITEM(row.get(), 2))) {
            return BuildOutcome::unusable;
        }
        PyObject *model_id = PyTuple_GET_ITEM(row.get(), 1);  // held by `row`
        Ref mid = ascii_strip_lower(model_id);
        if (!mid && PyErr_Occurred()) return failed();
        if (mid.get() != model_id) return BuildOutcome::unusable;
        Ref params = Ref::borrow(PyDict_GetItem(optimal.get(), model_id));
        if (!params || !str_keyed_dict(params.get())) return BuildOutcome::unusable;
        const uint64_t params_version = version_of(params.get());
        // Held: making the entry allocates, and code run by a collection
        // there may change the row (the templates are then found stale).
        Ref max_tokens = Ref::borrow(PyDict_GetItem(params.get(), names::max_tokens));
        Ref row_temperature = Ref::borrow(PyDict_GetItem(params.get(), names::temperature));
        Ref row_top_p = Ref::borrow(PyDict_GetItem(params.get(), names::top_p));
        if ((max_tokens && !plain_value(max_tokens.get())) ||
            (row_temperature && !plain_value(row_temperature.get())) ||
            (row_top_p && !plain_value(row_top_p.get()))) {
            return BuildOutcome::unusable;
        }
        PyObject *const values[entry_size] = {
            PyTuple_GET_ITEM(row.get(), 0),
            model_id,
            provider.get(),
            provider.get(),
            api_base.get(),
            api_key.get(),
            Py_True,
            Py_None,  // each copy gets a new list
            PyTuple_GET_ITEM(row.get(), 2),
            max_tokens ? max_tokens.get() : tokens.get(),
            row_temperature ? row_temperature.get() : temperature.get(),
            row_top_p ? row_top_p.get() : top_p.get(),
            Py_True,
        };
        Ref entry = make_entry(values);
        if (!entry) return failed();
        PyTuple_SET_ITEM(made_entries.get(), i, entry.release());
        seen.push_back({std::move(row), params.get(), params_version});
    }
    // Borrowed from here on; the caller uses the templates only once it has
    // found them current (the namespace unchanged since the start).
    models_list = rows.get();
    optimal_table = optimal.get();
    fallback_table = fallback.get();
    entries = std::move(made_entries);
    return BuildOutcome::made;
}

}  // namespace

PyObject *current_entries(PyObject *ns, const FunctionRecord &lookup) {
    return templates.refresh(ns, lookup) ? templates.kept().entries.get() : nullptr;
}

}  // namespace free_models
