// store.hpp - bodies of _load and _save, the only code that touches
// systems.json itself.
#pragma once

#include "compat.hpp"

namespace quelmo {

PyObject* store_load(PyObject* const* args);
PyObject* store_save(PyObject* const* args);

} // namespace quelmo
