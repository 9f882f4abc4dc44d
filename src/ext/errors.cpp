// errors.cpp - raising errors.
#include "compat.hpp"

#include "errors.hpp"
#include "ref.hpp"

namespace quelmo {

PyObject* raise_made_by(PyObject* factory, PyObject* message)
{
    Ref made = Ref::steal(PyObject_CallOneArg(factory, message));
    if (!made) {
        return nullptr;
    }
    if (PyExceptionInstance_Check(made.get())) {
        PyErr_SetObject((PyObject*)Py_TYPE(made.get()), made.get());
        return nullptr;
    }
    if (!PyExceptionClass_Check(made.get())) {
        return raise_message<Msg::raise_not_exception_class>(PyExc_TypeError);
    }
    // An exception class: raising it means raising an instance made by
    // calling it without arguments.
    Ref instance = Ref::steal(PyObject_CallNoArgs(made.get()));
    if (!instance) {
        return nullptr;
    }
    if (!PyExceptionInstance_Check(instance.get())) {
        // Held: the repr of `made` runs Python code, which could reassign
        // instance.__class__ and free the type before its own repr is made.
        Ref type = Ref::incref((PyObject*)Py_TYPE(instance.get()));
        return raise_message<Msg::factory_result_not_exception>(PyExc_TypeError, made.get(),
                                                                type.get());
    }
    PyErr_SetObject(made.get(), instance.get());
    return nullptr;
}

PyObject* raise_expected(const char* expected, PyObject* got)
{
    return raise_message<Msg::result_type>(PyExc_TypeError, expected, Py_TYPE(got)->tp_name);
}

} // namespace quelmo
