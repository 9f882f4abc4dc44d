// traceback.hpp - traceback entries for failures inside the module.
//
// A failing method adds one entry that looks like a Python frame of the
// method: name "quelmo.auth.core.system_registry.SystemRegistry.<method>",
// file "quelmo/auth/core/system_registry", and the line of the failing step.
#pragma once

#include "compat.hpp"

namespace quelmo {

inline constexpr char kSourceFile[] = "quelmo/auth/core/system_registry";
inline constexpr char kInitEntryName[] = "init quelmo.auth.core.system_registry";

// Adds an entry (name, kSourceFile, line) to the traceback of the pending
// exception.  The exception itself is left exactly as it was; if the entry
// cannot be made, the exception simply goes without it.
void add_traceback_entry(const char* name, int line);

} // namespace quelmo
