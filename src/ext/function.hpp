// function.hpp - the method-object type of SystemRegistry.
//
// Each of the eight methods is an instance of one function type that behaves
// like a Python function: it binds to an instance as a standard bound method,
// is called through vectorcall, and carries the usual function attributes
// (with __code__ objects that make inspect.signature and help() work).
#pragma once

#include "compat.hpp"

#include "method_table.hpp"

namespace quelmo {

// Creates the function type once per process; -1 with exception set.
int init_function_type();

// New method object for `method`, or NULL with an exception set.  `code` and
// `defaults` (may be NULL for none) are borrowed; `globals` is the module dict.
PyObject* function_new(const MethodDef& method, PyObject* code, PyObject* defaults,
                       PyObject* globals, PyObject* annotations);

} // namespace quelmo
