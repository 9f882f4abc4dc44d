// state.hpp - the process-wide state of the module, in one place.
//
// The module is loaded into one interpreter per process (the create step
// enforces it), and a repeated import must hand back the very module object
// that was executed first.  That is why the state lives in one static
// struct instead of per-module state: a second module object made by the
// import system must see, and be refused by, the same module reference.
// The caches of immutable objects (binding messages, the fixed pieces of
// message templates, traceback code objects) live here too: they belong to
// the process as the constants do.
#pragma once

#include "compat.hpp"

#include "messages.hpp"
#include "method_table.hpp"
#include "strings.hpp"

#include <cstdint>

namespace quelmo {

// Seconds a writer waits for the lock on systems.json when the module-level
// LOCK_TIMEOUT (bound by exec to this value) is missing.
constexpr double kDefaultLockTimeout = 5.0;

// Binding messages kept per method, bound and given count (0 .. 15).
constexpr int kCachedGiven = 16;
// Traceback code objects kept, one per (name, line) place of failure.
constexpr int kCodeCacheSize = 64;

struct CodeCacheEntry {
    const char* name; // static text; compared by address
    int line;
    PyObject* code; // strong, never released
};

// The standard library's json objects that the store's own JSON writer
// compares before each save (json_writer.cpp).
struct JsonOwn;

struct ProcessState {
    // Id of the interpreter that first ran the create step; -1 until then.
    int64_t interpreter_id = -1;
    // Strong reference to the module object being, or having been,
    // executed; NULL before exec and again after a failed exec.
    PyObject* module = nullptr;
    // Strong references kept for the life of the process (never freed):
    // the module globals and builtins found by exec, and the immutable
    // constants built before the imports.
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    PyObject* strings[kStringCount] = {};
    PyObject* defaults[kMethodCount] = {}; // tuple, or NULL for a method without defaults
    PyObject* code[kMethodCount] = {};
    PyTypeObject* function_type = nullptr;

    // Caches, each entry strong and kept for the life of the process.
    // Count messages per method, [0] the fewest and [1] the most broken.
    PyObject* count_messages[kMethodCount][2][kCachedGiven] = {};
    // Keyword messages per method and problem: dict keyword -> message.
    PyObject* keyword_messages[kMethodCount][2] = {};
    // The fixed pieces of each message template, a tuple of str made on
    // first use (messages.cpp).
    PyObject* message_literals[kMessageCount] = {};
    CodeCacheEntry entry_code[kCodeCacheSize] = {};
    int entry_code_used = 0;

    // json.dumps and what it reaches, recorded at import when they are the
    // standard library's own (json_writer.cpp); never freed.  NULL: every
    // save calls json.dumps.
    JsonOwn* json_own = nullptr;
};

extern ProcessState g_state;

// Borrowed reference to an interned constant string (valid once the create
// step has built them; exec builds any that are still missing).
inline PyObject* str(S which)
{
    return g_state.strings[static_cast<int>(which)];
}

// Builds the constant strings that are still missing; -1 with exception set.
int init_strings();

} // namespace quelmo
