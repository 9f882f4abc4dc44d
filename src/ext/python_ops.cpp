// python_ops.cpp - module-level names, imports and method calls, done as
// the same statements in a Python module would do them.
#include "compat.hpp"

#include "errors.hpp"
#include "python_ops.hpp"
#include "ref.hpp"

namespace quelmo {

PyObject* lookup_global_optional(S name)
{
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(g_state.globals, str(name), &value) != 0) {
        return value; // found, or an error from a key comparison
    }
    PyObject* builtins = PyModule_GetDict(g_state.builtins);
    if (builtins == nullptr) {
        return nullptr;
    }
    PyDict_GetItemRef(builtins, str(name), &value);
    return value;
}

PyObject* lookup_global(S name)
{
    PyObject* value = lookup_global_optional(name);
    if (value == nullptr && !PyErr_Occurred()) {
        raise_message<Msg::name_not_defined>(PyExc_NameError, str(name));
    }
    return value;
}

PyObject* call_method(PyObject* obj, S method, PyObject* arg)
{
    PyObject* args[] = {obj, arg};
    size_t nargs = arg != nullptr ? 2 : 1;
    return PyObject_VectorcallMethod(str(method), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

PyObject* stat_mode(std::initializer_list<S> bits)
{
    Ref stat = Ref::steal(lookup_global(S::stat));
    if (!stat) {
        return nullptr;
    }
    Ref mode;
    for (S bit : bits) {
        Ref value = Ref::steal(PyObject_GetAttr(stat.get(), str(bit)));
        if (!value) {
            return nullptr;
        }
        mode = mode ? Ref::steal(PyNumber_Or(mode.get(), value.get())) : std::move(value);
        if (!mode) {
            return nullptr;
        }
    }
    return mode.release();
}

PyObject* import_module(S module)
{
    PyObject* mod = PyImport_GetModule(str(module));
    if (mod != nullptr || PyErr_Occurred()) {
        return mod;
    }
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    return PyImport_ImportModuleLevelObject(str(module), g_state.globals, locals.get(), nullptr, 0);
}

PyObject* import_from(S module, S attr)
{
    Ref mod = Ref::steal(PyImport_GetModule(str(module)));
    if (!mod && PyErr_Occurred()) {
        return nullptr;
    }
    // A loaded module that already has the name is taken as it is, without
    // the import machinery; otherwise the import runs with a from-list.
    if (!mod || !PyObject_HasAttr(mod.get(), str(attr))) {
        Ref locals = Ref::steal(PyDict_New());
        Ref fromlist = Ref::steal(PyList_New(1));
        if (!locals || !fromlist) {
            return nullptr;
        }
        Py_INCREF(str(attr));
        list_set(fromlist.get(), 0, str(attr));
        mod = Ref::steal(PyImport_ImportModuleLevelObject(str(module), g_state.globals,
                                                          locals.get(), fromlist.get(), 0));
        if (!mod) {
            return nullptr;
        }
    }
    PyObject* value = PyObject_GetAttr(mod.get(), str(attr));
    if (value != nullptr) {
        return value;
    }
    // As the import statement does: a submodule registered under
    // "<module.__name__>.<attr>" stands in for a missing attribute.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref pkgname = Ref::steal(PyObject_GetAttr(mod.get(), str(S::dunder_name)));
        Ref fullname;
        if (pkgname && PyUnicode_Check(pkgname.get())) {
            fullname = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), str(attr)));
        }
        if (fullname) {
            value = PyImport_GetModule(fullname.get());
            if (value != nullptr) {
                return value;
            }
        }
    }
    PyErr_Clear();
    raise_message<Msg::cannot_import_name>(PyExc_ImportError, str(attr));
    return nullptr;
}

} // namespace quelmo
