// binding.hpp - binding a method call's arguments, shared by the eight
// method objects (function.cpp).
#pragma once

#include "compat.hpp"

#include "method_table.hpp"

namespace quelmo {

// Binds the vectorcall arguments of a call of `method` to its parameters,
// tests their exact types and runs the body with them.  New reference, or
// NULL with an exception set (a binding failure with the entry of the
// method's def line); never lets a C++ exception out.
PyObject* bind_and_run(const MethodDef& method, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames);

} // namespace quelmo
