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

namespace quelmo {

namespace {

// The full name of a method's entries, "<module>.SystemRegistry.<name>";
// new reference or NULL.
PyObject* method_entry_name(const MethodDef& method)
{
    return PyUnicode_FromFormat("%U.%U.%s", str(S::module_name), str(S::SystemRegistry),
                                method.name_text());
}

// Code objects are immutable and a method fails at a handful of (name, line)
// places only, so they are made once and kept for the life of the process
// (in ProcessState); failure paths (a wrong argument in a tight loop) then
// cost one frame.  `key` is the static text that identifies the name: the
// entry name itself, or a method's name in the table.  New reference, or
// NULL with an exception set.
PyObject* entry_code(const char* key, const MethodDef* method, int line)
{
    for (int i = 0; i < g_state.entry_code_used; ++i) {
        const CodeCacheEntry& cached = g_state.entry_code[i];
        if (cached.name == key && cached.line == line) {
            return Py_NewRef(cached.code);
        }
    }
    Ref full;
    const char* name = key;
    if (method != nullptr) {
        full = Ref::steal(method_entry_name(*method));
        name = full ? PyUnicode_AsUTF8(full.get()) : nullptr;
        if (name == nullptr) {
            return nullptr;
        }
    }
    PyObject* code = (PyObject*)PyCode_NewEmpty(kSourceFile, name, line);
    if (code != nullptr && g_state.entry_code_used < kCodeCacheSize) {
        g_state.entry_code[g_state.entry_code_used++] = CodeCacheEntry{key, line, Py_NewRef(code)};
    }
    return code;
}

void add_entry(const char* key, const MethodDef* method, int line)
{
    if (!PyErr_Occurred() || g_state.globals == nullptr) {
        return;
    }
    Ref frame;
    {
        // The caller's exception is set aside while the frame is made;
        // whatever goes wrong there is dropped in its favour.
        ErrorScope saved;
        Ref code = Ref::steal(entry_code(key, method, line));
        if (code) {
            frame = Ref::steal((PyObject*)PyFrame_New(
                PyThreadState_Get(), (PyCodeObject*)code.get(), g_state.globals, nullptr));
        }
    }
    if (frame) {
        PyTraceBack_Here((PyFrameObject*)frame.get());
    }
}

} // namespace

void add_traceback_entry(const char* name, int line)
{
    add_entry(name, nullptr, line);
}

void add_method_entry(Method m, int line)
{
    const MethodDef& method = method_def(m);
    add_entry(method.name_text(), &method, line);
}

} // namespace quelmo
