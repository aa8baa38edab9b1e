// `log.info(format, a, b)` on the module's logger, without the cost of
// calling into the logging package when the call would do nothing at all.
#pragma once

#include "runtime.hpp"

namespace free_models {

// `log.info`, read now and called later, as `log.info(format, a, b)` does
// when its arguments are worked out between the two.
//
// The call is skipped, and gives None, only when it provably does nothing
// but return None: the logger is a plain instance of a class whose `info`
// and `isEnabledFor` are the logging package's own (their code compared
// with the code of the same source, compiled here), `INFO` is 20 in their
// globals, the instance shadows neither method, and its `disabled` flag or
// its level cache (`_cache[INFO]` is False) says INFO records are dropped;
// no profile or trace function is set on the thread, no monitoring tool
// (PEP 669) has global events or local events on either method's code, and
// the recursion limits are far.  The facts are re-read whenever the class,
// the instance's dict, the cache or the package's globals change (version
// tags; where storing an attribute of the logger leaves its dict's tag,
// the few values they are about are read again at each call).  Anything
// else calls `info` like any method.
class LogInfo {
public:
    // Reads `logger.info`; false with an exception set when that fails.
    // `thread`: the current thread's state when the caller has it (see
    // Scope::thread()), or null.
    bool lookup(PyObject *logger, PyThreadState *thread);
    // Whether calling it now would do nothing: the call can be left out.
    bool silent() const;
    // Calls it with (format, a, b).
    Ref operator()(PyObject *format, PyObject *a, PyObject *b) const;
    // The same, when nothing that could run code has run since the lookup:
    // the lookup's finding on whether the call does nothing still holds.
    Ref call_unchanged(PyObject *format, PyObject *a, PyObject *b) const {
        if (silent_at_lookup_) return Ref::borrow(Py_None);
        return (*this)(format, a, b);
    }

private:
    PyObject *logger_ = nullptr;  // held by the caller
    PyThreadState *thread_ = nullptr;
    Ref function_;                   // the stock `info` found on the logger's class, if so
    Method method_;                  // otherwise
    bool silent_at_lookup_ = false;  // the call does nothing, found at the lookup
};

}  // namespace free_models
