// traceback.cpp - traceback entries made from public API only.
//
// CPython's own helper for this (_PyTraceback_Add) became internal in 3.13
// (gh-108453), so the entry is built the same way from public calls: an empty
// code object whose first line is the wanted line, a frame on it, and
// PyTraceBack_Here.  A fresh frame has executed no instruction, so every
// version from 3.10 on reports the code object's first line for it; no frame
// field needs to be written, which keeps one binary valid on every version.
#include "compat.hpp"

#include "ref.hpp"
#include "state.hpp"
#include "traceback.hpp"

#include <cstring>

namespace quelmo {

namespace {

// Code objects are immutable and a method fails at a handful of (name, line)
// places only, so they are made once and kept for the life of the process;
// failure paths (a wrong argument in a tight loop) then cost one frame.
struct CodeCacheEntry {
    const char* name; // static text; compared by address
    int line;
    PyObject* code; // strong, never released
};
constexpr int kCodeCacheSize = 64;
CodeCacheEntry g_code_cache[kCodeCacheSize];
int g_code_cache_used = 0;

// New reference to the empty code object for (name, line), or NULL with an
// exception set.
PyObject* entry_code(const char* name, int line)
{
    for (int i = 0; i < g_code_cache_used; ++i) {
        if (g_code_cache[i].name == name && g_code_cache[i].line == line) {
            Py_INCREF(g_code_cache[i].code);
            return g_code_cache[i].code;
        }
    }
    PyObject* code = (PyObject*)PyCode_NewEmpty(kSourceFile, name, line);
    if (code != nullptr && g_code_cache_used < kCodeCacheSize) {
        Py_INCREF(code);
        g_code_cache[g_code_cache_used++] = CodeCacheEntry{name, line, code};
    }
    return code;
}

} // namespace

void add_traceback_entry(const char* name, int line)
{
    if (!PyErr_Occurred() || g_state.globals == nullptr) {
        return;
    }
    Ref frame;
    {
        // The caller's exception is set aside while the frame is made;
        // whatever goes wrong there is dropped in its favour.
        ErrorScope saved;
        Ref code = Ref::steal(entry_code(name, line));
        if (code) {
            frame = Ref::steal((PyObject*)PyFrame_New(
                PyThreadState_Get(), (PyCodeObject*)code.get(), g_state.globals, nullptr));
        }
    }
    if (frame) {
        PyTraceBack_Here((PyFrameObject*)frame.get());
    }
}

} // namespace quelmo
