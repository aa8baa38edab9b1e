/* Benchmark instruments: an empty C call (the baseline that is subtracted
 * from every measured call), the same empty call through an object of a
 * callable type of its own (vectorcall, not a builtin function: what a call
 * of such a type costs beyond a builtin's, since the interpreter specialises
 * call sites only for its own callable types), and callgrind client
 * requests, so that a run under `valgrind --tool=callgrind` counts exactly
 * the loops it measures.  Outside valgrind the client requests do nothing. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#if defined(__has_include) && __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else /* no valgrind headers: nothing to measure with, the requests do nothing */
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#endif

static PyObject *
noop(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Py_RETURN_NONE;
}

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
} NoopObject;

static PyObject *
noop_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_RETURN_NONE;
}

static PyTypeObject NoopType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_probe.NoopType",
    .tp_basicsize = sizeof(NoopObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_vectorcall_offset = offsetof(NoopObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_doc = "An empty callable of a type of its own.",
};

static PyObject *
on_valgrind(PyObject *self, PyObject *unused)
{
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

static PyObject *
zero_stats(PyObject *self, PyObject *unused)
{
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

static PyObject *
dump_stats(PyObject *self, PyObject *label)
{
    const char *text = PyUnicode_AsUTF8(label);
    if (text == NULL) return NULL;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

static PyMethodDef probe_methods[] = {
    {"noop", (PyCFunction)(void (*)(void))noop, METH_FASTCALL | METH_KEYWORDS,
     "Takes anything, keywords included; returns None."},
    {"on_valgrind", on_valgrind, METH_NOARGS, NULL},
    {"zero_stats", zero_stats, METH_NOARGS, NULL},
    {"dump_stats", dump_stats, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "bench_probe", NULL, -1, probe_methods,
};

PyMODINIT_FUNC
PyInit_bench_probe(void)
{
    if (PyType_Ready(&NoopType) < 0) return NULL;
    PyObject *m = PyModule_Create(&probe_module);
    if (m == NULL) return NULL;
    NoopObject *obj = PyObject_New(NoopObject, &NoopType);
    if (obj == NULL) {
        Py_DECREF(m);
        return NULL;
    }
    obj->vectorcall = noop_vectorcall;
    if (PyModule_AddObject(m, "noop_typed", (PyObject *)obj) < 0) {
        Py_DECREF(obj);
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
