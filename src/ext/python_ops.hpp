// python_ops.hpp - what a Python module would do with a name or an object,
// done the same way here: look a module-level name up, import, call a
// method, read stat bits.  Each reaches the module globals of the process state.
#pragma once

#include "compat.hpp"

#include "state.hpp"

#include <initializer_list>

namespace quelmo {

// New reference to the module-level name: the module globals first, then
// the builtins; NameError when neither has it.  NULL with exception set.
PyObject* lookup_global(S name);

// Like lookup_global, but returns NULL without an exception when the name
// is missing from both places.
PyObject* lookup_global_optional(S name);

// `from <module> import <attr>` as the module does it at exec time and in
// the constructor; new reference, or NULL with exception set.
PyObject* import_from(S module, S attr);

// obj.<method>() or obj.<method>(arg), looked up as Python code would (an
// override on the instance or a subclass is used); new reference or NULL.
PyObject* call_method(PyObject* obj, S method, PyObject* arg = nullptr);

// stat.<bit> | stat.<bit> | ..., read from the module-level `stat` now and
// combined from left to right; new reference or NULL.
PyObject* stat_mode(std::initializer_list<S> bits);

// `import <module>`: the entry of sys.modules, or an import; new reference.
PyObject* import_module(S module);

} // namespace quelmo
