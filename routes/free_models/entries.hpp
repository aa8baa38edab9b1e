// The dropdown entries: their 13 keys, and ready-made entries kept while the
// catalogue they are made from is unchanged.
#pragma once

#include "runtime.hpp"

namespace free_models {

// The keys of a dropdown entry, in their order.
enum EntryField {
    entry_name,
    entry_model_index,
    entry_provider,
    entry_api_type,
    entry_api_base,
    entry_api_key,
    entry_enabled,
    entry_modalities,
    entry_max_context,
    entry_max_tokens,
    entry_temperature,
    entry_top_p,
    entry_free,
    entry_size
};

// A new entry holding `values` under the entry keys, in their order.
Ref make_entry(PyObject *const (&values)[entry_size]);

// A new `modalities` list: ["text"].
Ref new_modalities();

// Ready-made entries.  While the module namespace, the FREE_MODELS list and
// its rows, the parameter rows and the fallback parameters are all as they
// were when the entries were made, get_free_model_choices() would run no
// code but its own and give a copy of each entry, so those copies are what
// it returns.  Only a catalogue of exact types and plain values (exact str,
// int, float, None, bools), already normalised ids and exact parameter rows
// is kept this way; anything else takes the long road.  The entries hold
// only plain values and the rows (exact tuples of them): releasing them runs
// no code, so stale entries wait harmlessly until new ones replace them.

// The one door to them: the entries (a tuple of entry templates, one per
// FREE_MODELS row, without `modalities` lists) for the current state of
// `ns`, made (cache.hpp) if they do not stand and `lookup` is the
// get_optimal_params in the namespace; null, with no exception set, when
// the state is one they cannot stand for or changed while they were made
// (the caller takes the long road).  Borrowed: they stand until code runs,
// and the caller holds them before it allocates.
PyObject *current_entries(PyObject *ns, const FunctionRecord &lookup);

// The `model` of an entry template (borrowed from it).
PyObject *entry_model(PyObject *entry_template);

// A new entry from an entry template.
Ref entry_from_template(PyObject *entry_template);

}  // namespace free_models
