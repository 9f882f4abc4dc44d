// state.hpp - the process-wide state of the module.
//
// The module is loaded into one interpreter per process (the create step
// enforces it), and a repeated import must hand back the very module object
// that was executed first.  That is why the state lives in one static
// struct instead of per-module state: a second module object made by the
// import system must see, and be refused by, the same module reference.
#pragma once

#include "compat.hpp"

#include <cstdint>

namespace quelmo {

// Names of the interned constant strings, in kStringTexts order.
// clang-format off
enum class S : int {
    // module-level names and modules
    json, stat, Path, SystemNotFoundError, SystemRegistry, dunder_test,
    LOCK_TIMEOUT, module_name, quelmo_config, CONFIG_DIR, pathlib, quelmo_auth_exceptions,
    dunder_name,
    // module spec attributes and their module attributes
    loader, origin, parent, submodule_search_locations, dunder_loader, dunder_file,
    dunder_package, dunder_path,
    // class namespace
    dunder_module, dunder_qualname, dunder_doc, class_doc,
    // method and parameter names
    dunder_init, _load, _save, list_all, get, add_local, remove, sync_from_ops, self, base_dir,
    builtin_systems, systems, alias, system_key, url, token_endpoint, ops_systems,
    // attributes and values used by the bodies
    _path, _builtin, mkdir, parents, exist_ok, chmod, stat_irusr, stat_iwusr, stat_ixusr, exists,
    read_text, write_text, loads, dumps, ensure_ascii, indent, source, ops_sync, local,
    systems_json, default_token_endpoint, co_argcount, co_varnames, co_nlocals, replace,
    // annotation texts
    ann_path_or_none, ann_list_or_none, ann_list, ann_str, ann_dict, ann_return,
    // message pieces
    not_found_head, not_found_tail, builtin_head, builtin_tail, subclass_note,
    empty,
    count
};
// clang-format on

constexpr int kMethodCount = 8;

struct ProcessState {
    // Id of the interpreter that first ran the create step; -1 until then.
    int64_t interpreter_id = -1;
    // Strong reference to the module object being, or having been,
    // executed; NULL before exec and again after a failed exec.
    PyObject* module = nullptr;
    // Running interpreter's version, parsed once from Py_GetVersion().
    int runtime_major = -1;
    int runtime_minor = -1;
    // Strong references kept for the life of the process (never freed):
    // the module globals and builtins found by exec, and the immutable
    // constants built before the imports.
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    PyObject* strings[static_cast<int>(S::count)] = {};
    PyObject* defaults_init = nullptr;      // (None, None)
    PyObject* defaults_add_local = nullptr; // ("/api/auth/cli-token",)
    PyObject* code[kMethodCount] = {};
    PyTypeObject* function_type = nullptr;
};

extern ProcessState g_state;

// Borrowed reference to an interned constant string (valid once exec step 4 ran).
inline PyObject* str(S which)
{
    return g_state.strings[static_cast<int>(which)];
}

// Builds the constant strings that are still missing; -1 with exception set.
int init_strings();

} // namespace quelmo
