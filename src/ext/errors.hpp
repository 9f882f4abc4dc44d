// errors.hpp - raising errors with the messages of messages.hpp.
#pragma once

#include "compat.hpp"

#include "messages.hpp"

namespace quelmo {

// Calls `factory(message)` and raises what it returns, as the `raise`
// statement would.  Always returns NULL with an exception set.
PyObject* raise_made_by(PyObject* factory, PyObject* message);

// TypeError "Expected <expected>, got <type name>"; returns NULL.
PyObject* raise_expected(const char* expected, PyObject* got);

} // namespace quelmo
