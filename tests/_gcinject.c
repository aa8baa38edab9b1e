/* Collection injection for the tests: after the n-th memory allocation from
 * now, the next allocation of an object tracked by the garbage collector
 * starts a collection, as one would when the young generation is full.
 *
 * The hooks wrap the "mem" and "obj" allocator domains and only count; the
 * collection itself is the interpreter's own, started where it would start
 * one (the young generation's count is pushed over its threshold, so the
 * next tracked allocation collects, or on 3.12+ schedules a collection for
 * the next check of the eval loop), and only when the interpreter would
 * (collection enabled, none running, no exception set).
 *
 *     arm(n)      the n-th allocation from now (n >= 1) pushes the count
 *     disarm()    whether that allocation came; the count is put back
 *
 * A test helper only: it reads the collector's state through CPython's
 * internal headers, for the interpreter it is compiled against.
 */
#define PY_SSIZE_T_CLEAN
#ifndef Py_BUILD_CORE_MODULE
#define Py_BUILD_CORE_MODULE 1
#endif
#include <Python.h>
#include "internal/pycore_interp.h"

static PyMemAllocatorEx wrapped_mem, wrapped_obj;
static int installed = 0;
static Py_ssize_t countdown = 0; /* 0: not armed */
static int reached = 0;
static int pushed_count = 0; /* the count given to the young generation */
static Py_ssize_t ticks = 0;  /* allocations since arm() */

static struct gc_generation *young(void) {
    return &PyInterpreterState_Get()->gc.generations[0];
}

static void tick(void) {
    ticks++;
    if (countdown > 0 && --countdown == 0) {
        struct gc_generation *gen = young();
        reached = 1;
        /* Well over the threshold: frees of tracked objects before the next
         * tracked allocation lower the count by one each. */
        pushed_count = gen->threshold + (1 << 20);
        gen->count = pushed_count;
    }
}

static void *hook_malloc(void *ctx, size_t size) {
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    tick();
    return alloc->malloc(alloc->ctx, size);
}

static void *hook_calloc(void *ctx, size_t nelem, size_t elsize) {
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    tick();
    return alloc->calloc(alloc->ctx, nelem, elsize);
}

static void *hook_realloc(void *ctx, void *ptr, size_t size) {
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    tick();
    return alloc->realloc(alloc->ctx, ptr, size);
}

static void hook_free(void *ctx, void *ptr) {
    PyMemAllocatorEx *alloc = (PyMemAllocatorEx *)ctx;
    alloc->free(alloc->ctx, ptr);
}

static void install(void) {
    if (installed) return;
    PyMemAllocatorEx hook;
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &wrapped_mem);
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &wrapped_obj);
    hook = (PyMemAllocatorEx){&wrapped_mem, hook_malloc, hook_calloc, hook_realloc, hook_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &hook);
    hook = (PyMemAllocatorEx){&wrapped_obj, hook_malloc, hook_calloc, hook_realloc, hook_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &hook);
    installed = 1;
}

static PyObject *arm(PyObject *self, PyObject *arg) {
    Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return NULL;
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "n must be at least 1");
        return NULL;
    }
    install();
    reached = 0;
    pushed_count = 0;
    ticks = 0;
    countdown = n;
    Py_RETURN_NONE;
}

static PyObject *disarm(PyObject *self, PyObject *unused) {
    int was_reached = reached;
    countdown = 0;
    reached = 0;
    /* A collection that has not come yet is called off. */
    struct gc_generation *gen = young();
    if (pushed_count && gen->count > gen->threshold) gen->count = 0;
    pushed_count = 0;
    return PyBool_FromLong(was_reached);
}

static PyObject *allocations(PyObject *self, PyObject *unused) {
    return PyLong_FromSsize_t(ticks);
}

static PyMethodDef methods[] = {
    {"allocations", allocations, METH_NOARGS, "allocations() -> allocations since arm()."},
    {"arm", arm, METH_O, "arm(n): the n-th allocation from now starts a collection at the next "
                         "tracked allocation."},
    {"disarm", disarm, METH_NOARGS, "disarm() -> whether the n-th allocation came."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_gcinject", "Collection injection at the n-th allocation.", -1, methods,
};

PyMODINIT_FUNC PyInit__gcinject(void) {
    return PyModule_Create(&module);
}
