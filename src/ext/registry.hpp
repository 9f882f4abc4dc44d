// registry.hpp - bodies of __init__, list_all, get, add_local, remove and
// sync_from_ops.  Each receives the bound arguments, `self` first, and
// returns a new reference or NULL with an exception and its traceback entry.
#pragma once

#include "compat.hpp"

namespace quelmo {

PyObject* registry_init(PyObject* const* args);
PyObject* registry_list_all(PyObject* const* args);
PyObject* registry_get(PyObject* const* args);
PyObject* registry_add_local(PyObject* const* args);
PyObject* registry_remove(PyObject* const* args);
PyObject* registry_sync_from_ops(PyObject* const* args);

} // namespace quelmo
