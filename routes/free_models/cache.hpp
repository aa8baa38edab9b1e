// The one routine by which the module's two caches, the dropdown entries
// (entries.hpp) and the parameter index (params_index.hpp), are made anew.
//
// A cache is made only from plain values (exact str, int, float, None,
// bools) and holds nothing else: releasing a stale one runs no code and
// cannot be observed, so a stale cache waits harmlessly until a new one
// replaces it.  It borrows the tables of the module namespace and makes
// sure of each before reading it: the namespace version (which keeps every
// table it names bound, and so alive), then the tables' versions, then the
// identities of their rows.
#pragma once

#include "runtime.hpp"

#include <cstdint>
#include <utility>

namespace free_models {

// How the build of a cache ended.
enum class BuildOutcome {
    made,           // it stands for the state of the namespace at its start
    unusable,       // that state is of a shape the cache cannot stand for
    out_of_memory,  // an allocation failed (no exception is left set)
};

// The kept cache of type `Made` and the namespace version last found
// unusable.  `Made` is default-constructible (an empty cache, standing for
// nothing) and has
//
//     bool current(PyObject *ns) const;   // stands for the current state of ns
//     BuildOutcome build(PyObject *ns, const Context &...);
//
// where `current` makes sure of each borrowed table before it reads it.
template <typename Made>
class NamespaceCache {
public:
    // The kept cache: current or stale.
    const Made &kept() const { return *kept_; }

    // Whether the kept cache stands for the current state of `ns`, made
    // anew first if it did not:
    // - a namespace version found unusable is not looked into again until
    //   it changes (looking could run the __eq__ of an odd key);
    // - a build that meets an unusable state remembers its version; one
    //   that runs out of memory records nothing, so the next call tries
    //   again;
    // - the build's allocations may run code (a collection's finalizers)
    //   that changes the tables or makes a cache of its own: the new cache
    //   replaces the kept one only if it still stands once built.  The one
    //   it replaces is released then (which runs no code).
    template <typename... Context>
    bool refresh(PyObject *ns, const Context &...context) {
        return kept_->current(ns) || remake(ns, context...);
    }

private:
    // refresh() past the check of the kept cache, out of line: the build's
    // frame is large.
    template <typename... Context>
    [[gnu::noinline]] bool remake(PyObject *ns, const Context &...context) {
        const uint64_t version = version_of(ns);
        if (version == unusable_version_) return false;
        Made fresh;
        const BuildOutcome outcome = fresh.build(ns, context...);
        if (outcome == BuildOutcome::unusable) unusable_version_ = version;
        if (outcome == BuildOutcome::made && fresh.current(ns)) std::swap(*kept_, fresh);
        return kept_->current(ns);
    }

    // Never destroyed: its references outlive the interpreter's finalisation.
    Made *kept_ = new Made;
    uint64_t unusable_version_ = 0;  // 0: none
};

}  // namespace free_models
