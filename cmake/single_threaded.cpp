// Linked into the module with the static C++ runtime (FREE_MODELS_STATIC_RUNTIME).
//
// The libstdc++.a of a toolchain built on glibc 2.32 or newer reads glibc's
// variable __libc_single_threaded to skip atomic instructions while a process
// has one thread (the reference counts of std::logic_error's message, for
// example).  That variable exists only since glibc 2.32, so the reference
// alone would keep the module from loading on older systems.  This definition,
// which the version script keeps out of the dynamic symbol table, satisfies it
// inside the module: always 0, "other threads may exist", so the runtime
// always takes its atomic paths, which are correct in every process.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
