// traceback.hpp - traceback entries for failures inside the module.
//
// A failing method adds one entry that looks like a Python frame of the
// method: name "quelmo.auth.core.system_registry.SystemRegistry.<method>",
// file "quelmo/auth/core/system_registry", and the line of the failing step.
// File and lines come from traceback_lines.def: the file is made up, and
// the lines are fixed numbers in it, one for each place that can fail.
#pragma once

#include "compat.hpp"

#include "method_table.hpp"

namespace quelmo {

#define QUELMO_TRACEBACK_FILE(text) inline constexpr char kSourceFile[] = text;
#include "traceback_lines.def"

inline constexpr char kInitEntryName[] = "init quelmo.auth.core.system_registry";

// Adds an entry (name, kSourceFile, line) to the traceback of the pending
// exception.  `name` is static text.  The exception itself is left exactly
// as it was; if the entry cannot be made, the exception simply goes without
// it.
void add_traceback_entry(const char* name, int line);

// The same for an entry of method `m`, named after the method.
void add_method_entry(Method m, int line);

// Adds the entry of `step` (its method, its line) to the pending exception
// and returns NULL, so that a body can write `return fail(Step::get_search);`.
inline PyObject* fail(Step step)
{
    const StepSite& site = site_of(step);
    add_method_entry(site.method, site.line);
    return nullptr;
}

} // namespace quelmo
