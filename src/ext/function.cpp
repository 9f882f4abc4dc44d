// function.cpp - the function type of the eight methods.
//
// The object mirrors CPython's own function object (Objects/funcobject.c):
// the same attributes with the same setter rules, descriptor behaviour
// (itself on the class, a standard bound method on an instance), garbage
// collection support, and vectorcall.  Only the call differs: binding.cpp
// binds the arguments against the fixed signature of the method table,
// whatever __defaults__ has been set to, and hands them to the C++ body.
#include "compat.hpp"

#include "binding.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstddef>

namespace quelmo {

namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const MethodDef* method; // static table entry, never NULL
    PyObject* name;          // str, never NULL
    PyObject* qualname;      // str, never NULL
    PyObject* doc;           // any object, NULL reads as None
    PyObject* module;        // any object, NULL reads as None
    PyObject* defaults;      // tuple or NULL (None); shown only, not used to bind
    PyObject* kwdefaults;    // dict or NULL (None)
    PyObject* annotations;   // dict or NULL (a new dict is made on read)
    PyObject* code;          // code object, never NULL
    PyObject* globals;       // dict, never NULL
    PyObject* dict;          // instance __dict__ or NULL
    PyObject* weakreflist;
};

inline FunctionObject* as_function(PyObject* op)
{
    return reinterpret_cast<FunctionObject*>(op);
}

// --- call -----------------------------------------------------------------

PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames)
{
    return bind_and_run(*as_function(callable)->method, args, nargsf, kwnames);
}

// --- attributes -----------------------------------------------------------

PyObject* func_get_code(PyObject* op, void*)
{
    return Py_NewRef(as_function(op)->code);
}

PyObject* func_get_globals(PyObject* op, void*)
{
    return Py_NewRef(as_function(op)->globals);
}

PyObject* func_get_closure(PyObject*, void*)
{
    Py_RETURN_NONE;
}

PyObject* func_get_name(PyObject* op, void*)
{
    return Py_NewRef(as_function(op)->name);
}

int func_set_name(PyObject* op, PyObject* value, void*)
{
    // Deleting is refused with the same text, as for Python functions.
    if (value == nullptr || !PyUnicode_Check(value)) {
        raise_message<Msg::name_not_str>(PyExc_TypeError);
        return -1;
    }
    Py_XSETREF(as_function(op)->name, Py_NewRef(value));
    return 0;
}

PyObject* func_get_qualname(PyObject* op, void*)
{
    return Py_NewRef(as_function(op)->qualname);
}

int func_set_qualname(PyObject* op, PyObject* value, void*)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        raise_message<Msg::qualname_not_str>(PyExc_TypeError);
        return -1;
    }
    Py_XSETREF(as_function(op)->qualname, Py_NewRef(value));
    return 0;
}

PyObject* none_if_null(PyObject* value)
{
    return Py_NewRef(value != nullptr ? value : Py_None);
}

PyObject* func_get_doc(PyObject* op, void*)
{
    return none_if_null(as_function(op)->doc);
}

// Any object, as for Python functions; deleting leaves None.
int func_set_doc(PyObject* op, PyObject* value, void*)
{
    Py_XSETREF(as_function(op)->doc, Py_XNewRef(value));
    return 0;
}

PyObject* func_get_module(PyObject* op, void*)
{
    return none_if_null(as_function(op)->module);
}

int func_set_module(PyObject* op, PyObject* value, void*)
{
    Py_XSETREF(as_function(op)->module, Py_XNewRef(value));
    return 0;
}

PyObject* func_get_defaults(PyObject* op, void*)
{
    return none_if_null(as_function(op)->defaults);
}

int func_set_defaults(PyObject* op, PyObject* value, void*)
{
    // None and deletion both clear; binding is unaffected either way.
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        raise_message<Msg::defaults_not_tuple>(PyExc_TypeError);
        return -1;
    }
    Py_XSETREF(as_function(op)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* func_get_kwdefaults(PyObject* op, void*)
{
    return none_if_null(as_function(op)->kwdefaults);
}

int func_set_kwdefaults(PyObject* op, PyObject* value, void*)
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        raise_message<Msg::kwdefaults_not_dict>(PyExc_TypeError);
        return -1;
    }
    Py_XSETREF(as_function(op)->kwdefaults, Py_XNewRef(value));
    return 0;
}

PyObject* func_get_annotations(PyObject* op, void*)
{
    FunctionObject* f = as_function(op);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(f->annotations);
}

int func_set_annotations(PyObject* op, PyObject* value, void*)
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        raise_message<Msg::annotations_not_dict>(PyExc_TypeError);
        return -1;
    }
    Py_XSETREF(as_function(op)->annotations, Py_XNewRef(value));
    return 0;
}

PyGetSetDef func_getset[] = {
    {"__code__", func_get_code, nullptr, nullptr, nullptr},
    {"__globals__", func_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", func_get_closure, nullptr, nullptr, nullptr},
    {"__name__", func_get_name, func_set_name, nullptr, nullptr},
    {"__qualname__", func_get_qualname, func_set_qualname, nullptr, nullptr},
    {"__doc__", func_get_doc, func_set_doc, nullptr, nullptr},
    {"__module__", func_get_module, func_set_module, nullptr, nullptr},
    {"__defaults__", func_get_defaults, func_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", func_get_kwdefaults, func_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", func_get_annotations, func_set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef func_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- lifetime -------------------------------------------------------------

int func_traverse(PyObject* op, visitproc visit, void* arg)
{
    FunctionObject* f = as_function(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks reference cycles.  funcobject.c's func_clear also clears
// func_globals (its getters allow NULL there) and keeps only name, qualname
// and code.  Here the fields that must never be NULL stay: name, qualname
// and code are immutable, and globals is the module dict, which the process
// state holds for the life of the process, so clearing it here could never
// free a cycle, while every reader of __globals__ would need a NULL check.
int func_clear(PyObject* op)
{
    FunctionObject* f = as_function(op);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void func_dealloc(PyObject* op)
{
    FunctionObject* f = as_function(op);
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(op);
    }
    func_clear(op);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject* func_repr(PyObject* op)
{
    return message<Msg::function_repr>(as_function(op)->qualname, MessageArg::address(op));
}

// Looked up on the class (no instance) the function is itself; on an
// instance it is the interpreter's standard bound method.
PyObject* func_descr_get(PyObject* op, PyObject* obj, PyObject*)
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(op);
    }
    return PyMethod_New(op, obj);
}

PyType_Slot func_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
    {Py_tp_getset, func_getset},
    {Py_tp_members, func_members},
    {0, nullptr},
};

PyType_Spec func_spec = {
    "quelmo.auth.core.system_registry.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    func_slots,
};

} // namespace

int init_function_type()
{
    if (g_state.function_type != nullptr) {
        return 0;
    }
    g_state.function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&func_spec));
    return g_state.function_type != nullptr ? 0 : -1;
}

PyObject* function_new(const MethodDef& method, PyObject* code, PyObject* defaults,
                       PyObject* globals, PyObject* annotations)
{
    Ref name = Ref::steal(PyUnicode_FromString(method.name_text()));
    Ref qualname =
        Ref::steal(PyUnicode_FromFormat("%U.%s", str(S::SystemRegistry), method.name_text()));
    Ref doc = Ref::steal(PyUnicode_FromString(method.doc));
    if (!name || !qualname || !doc) {
        return nullptr;
    }
    FunctionObject* f = PyObject_GC_New(FunctionObject, g_state.function_type);
    if (f == nullptr) {
        return nullptr;
    }
    f->vectorcall = func_vectorcall;
    f->method = &method;
    f->name = name.release();
    f->qualname = qualname.release();
    f->doc = doc.release();
    f->module = Py_NewRef(str(S::module_name));
    f->defaults = Py_XNewRef(defaults);
    f->kwdefaults = nullptr;
    f->annotations = Py_XNewRef(annotations);
    f->code = Py_NewRef(code);
    f->globals = Py_NewRef(globals);
    f->dict = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

} // namespace quelmo
