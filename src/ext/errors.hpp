// errors.hpp - raising errors with the messages of messages.hpp.
#pragma once

#include "compat.hpp"

#include "messages.hpp"

namespace quelmo {

namespace msg {
// writer_lock.cpp still formats its timeout itself, with PyErr_Format; this
// is Msg::lock_timeout in PyUnicode_FromFormat's terms until it raises
// that entry instead.
constexpr char kLockTimeout[] =
    "could not lock '%U' within %R seconds: another process holds it (lock file '%U')";
} // namespace msg

// Calls `factory(message)` and raises what it returns, as the `raise`
// statement would.  Always returns NULL with an exception set.
PyObject* raise_made_by(PyObject* factory, PyObject* message);

// TypeError "Expected <expected>, got <type name>"; returns NULL.
PyObject* raise_expected(const char* expected, PyObject* got);

} // namespace quelmo
