// methods.hpp - the static description of the eight methods of SystemRegistry.
//
// One table drives everything the shell does for a method: the signature
// that argument binding enforces, the code object that introspection and
// tracebacks read, the attributes of the method object, and the body.
#pragma once

#include "compat.hpp"

#include "state.hpp"

namespace quelmo {

// A body receives the bound arguments in parameter order, `self` first
// (all borrowed), and returns a new reference or NULL with an exception set.
using Body = PyObject* (*)(PyObject* const* args);

// The exact-type test made on an argument after binding.
enum class ArgTest : unsigned char { none, str, list, list_or_none };

struct Param {
    S name;
    ArgTest test;
};

struct Annotation {
    S key;
    S value;
};

enum class Defaults : unsigned char { none, init, add_local };

struct MethodInfo {
    const char* name;           // plain name, used in binding messages
    const char* traceback_name; // "quelmo.auth.core.system_registry.SystemRegistry.<name>"
    const char* qualname;       // "SystemRegistry.<name>"
    S name_str;
    int def_line;
    const Param* params;
    int n_params;       // most positional arguments
    int min_positional; // fewest positional arguments
    Defaults defaults;  // the trailing parameters from min_positional on
    const Annotation* annotations;
    int n_annotations;
    const char* const* varnames; // code object variable names
    int n_varnames;
    const char* doc;
    Body body;
};

enum class Method : int { init, load, save, list_all, get, add_local, remove, sync_from_ops };

extern const MethodInfo kMethods[kMethodCount];

inline const MethodInfo& method_info(Method m)
{
    return kMethods[static_cast<int>(m)];
}

// Adds the traceback entry of method `m` at `line` to the pending exception
// and returns NULL, so that a body can write `return fail(Method::get, 52);`.
PyObject* fail(Method m, int line);

} // namespace quelmo
