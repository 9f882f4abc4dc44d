// messages.cpp - filling the message templates of messages.hpp.
//
// The fixed text of a template is decoded once: its pieces between the
// placeholders are kept as str objects in ProcessState, and how each
// placeholder is filled is read at compile time, so that a message raised
// in a loop (a missing alias looked up again and again) costs the filled
// values and one copy into the result, no more than the two concatenations
// it replaced.
#include "compat.hpp"

#include "messages.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstdio>
#include <cstring>

namespace quelmo {

namespace {

// Borrowed reference to the tuple of the template's fixed pieces (one more
// than its placeholders), kept for the life of the process, so it outlives
// any Python code that filling runs; NULL with exception set.
PyObject* literal_pieces(Msg id)
{
    PyObject*& cached = g_state.message_literals[static_cast<int>(id)];
    if (cached != nullptr) {
        return cached;
    }
    const char* text = message_template(id);
    Ref pieces = Ref::steal(PyTuple_New(placeholder_count(text) + 1));
    if (!pieces) {
        return nullptr;
    }
    for (Py_ssize_t i = 0;; ++i) {
        Placeholder next = next_placeholder(text);
        const char* stop = next.start != nullptr ? next.start : text + std::strlen(text);
        PyObject* piece = PyUnicode_DecodeUTF8(text, stop - text, nullptr);
        if (piece == nullptr) {
            return nullptr;
        }
        tuple_set(pieces.get(), i, piece);
        if (next.start == nullptr) {
            break;
        }
        text = next.end;
    }
    cached = pieces.release();
    return cached;
}

// A decimal or pointer text as PyUnicode_FromFormat writes %d/%lu/%p.
PyObject* from_ascii(const char* text)
{
    return PyUnicode_FromString(text);
}

// The text of one placeholder filled with `arg`: new reference or NULL.
PyObject* fill(const FillSpec& spec, const MessageArg& arg)
{
    char buffer[64];
    switch (arg.kind()) {
    case MessageArg::Kind::object: {
        PyObject* object = arg.object();
        Ref text;
        if (spec.conversion == 's') {
            text = Ref::steal(PyObject_Str(object));
        }
        else if (spec.conversion == 'r') {
            text = Ref::steal(PyObject_Repr(object));
        }
        else if (object != nullptr && PyUnicode_Check(object)) {
            text = Ref::incref(object); // as %U: the characters, never __str__
        }
        else {
            PyErr_BadInternalCall();
        }
        if (text && spec.precision >= 0 && PyUnicode_GetLength(text.get()) > spec.precision) {
            return PyUnicode_Substring(text.get(), 0, spec.precision);
        }
        return text.release();
    }
    case MessageArg::Kind::text: {
        // As %s and %.Ns: at most N bytes, then UTF-8 with bad bytes (a
        // character cut by the limit included) replaced.
        const char* text = arg.text();
        if (text == nullptr || spec.conversion != 0) {
            PyErr_BadInternalCall();
            return nullptr;
        }
        Py_ssize_t length = 0;
        while ((spec.precision < 0 || length < spec.precision) && text[length] != '\0') {
            ++length;
        }
        return PyUnicode_DecodeUTF8(text, length, "replace");
    }
    case MessageArg::Kind::integer:
        std::snprintf(buffer, sizeof buffer, "%lld", arg.integer());
        return from_ascii(buffer);
    case MessageArg::Kind::unsigned_integer:
        std::snprintf(buffer, sizeof buffer, "%llu", arg.unsigned_integer());
        return from_ascii(buffer);
    case MessageArg::Kind::address: {
        // As %p (Objects/unicodeobject.c): the C library's %p with a "0x"
        // in front when it gives none.
        std::snprintf(buffer + 2, sizeof buffer - 2, "%p", arg.pointer());
        const char* text = buffer + 2;
        if (text[1] == 'X') {
            buffer[3] = 'x';
        }
        else if (text[1] != 'x') {
            buffer[0] = '0';
            buffer[1] = 'x';
            text = buffer;
        }
        return from_ascii(text);
    }
    }
    PyErr_BadInternalCall();
    return nullptr;
}

} // namespace

void format_numbers(Msg id, const long* values, int count, char* out, std::size_t size) noexcept
{
    if (size == 0) {
        return;
    }
    std::size_t used = 0;
    auto append = [&](const char* text, std::size_t length) {
        const std::size_t room = size - 1 - used;
        const std::size_t n = length < room ? length : room;
        std::memcpy(out + used, text, n);
        used += n;
    };
    const char* text = message_template(id);
    for (int i = 0;; ++i) {
        Placeholder next = next_placeholder(text);
        const char* stop = next.start != nullptr ? next.start : text + std::strlen(text);
        append(text, static_cast<std::size_t>(stop - text));
        if (next.start == nullptr) {
            break;
        }
        if (i < count) {
            char number[24];
            int length = std::snprintf(number, sizeof number, "%ld", values[i]);
            append(number, length > 0 ? static_cast<std::size_t>(length) : 0);
        }
        text = next.end;
    }
    out[used] = '\0';
}

namespace {

// format_message() for a module built for another interpreter version (it
// warns, and goes on): the pieces joined by the interpreter's own function,
// since the layout of str that the fast path compiles in may not be the
// running interpreter's.
PyObject* join_message(PyObject* literals, const FillSpec* specs, const MessageArg* args, int count)
{
    // The fixed pieces at even places, the filled values between them.
    const Py_ssize_t last = 2 * static_cast<Py_ssize_t>(count);
    Ref pieces = Ref::steal(PyTuple_New(last + 1));
    if (!pieces) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i <= last; ++i) {
        PyObject* piece =
            i % 2 == 0 ? Py_NewRef(tuple_item(literals, i / 2)) : fill(specs[i / 2], args[i / 2]);
        if (piece == nullptr) {
            return nullptr;
        }
        tuple_set(pieces.get(), i, piece);
    }
    Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty) {
        return nullptr;
    }
    return PyUnicode_Join(empty.get(), pieces.get());
}

} // namespace

PyObject* format_message(Msg id, const FillSpec* specs, const MessageArg* args, int count)
{
    PyObject* literals = literal_pieces(id);
    if (literals == nullptr) {
        return nullptr;
    }
    if (count != tuple_size(literals) - 1 || count > kMaxPlaceholders) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (count == 0) {
        return Py_NewRef(tuple_item(literals, 0));
    }
    if (!runs_on_built_version()) {
        return join_message(literals, specs, args, count);
    }
    // The fixed pieces at even places, the filled values between them; the
    // result takes the widest kind among them, as PyUnicode_Concat's does.
    Ref values[kMaxPlaceholders];
    PyObject* pieces[2 * kMaxPlaceholders + 1];
    Py_ssize_t sizes[2 * kMaxPlaceholders + 1];
    const Py_ssize_t last = 2 * static_cast<Py_ssize_t>(count);
    for (Py_ssize_t i = 0; i <= last; ++i) {
        if (i % 2 == 0) {
            pieces[i] = tuple_item(literals, i / 2);
            sizes[i] = str_length(pieces[i]);
            continue;
        }
        Ref& value = values[i / 2];
        value = Ref::steal(fill(specs[i / 2], args[i / 2]));
        // The function, not the macro: up to 3.11 it also readies a string
        // made by the old wchar_t API, as PyUnicode_Concat does.
        sizes[i] = value ? PyUnicode_GetLength(value.get()) : -1;
        if (sizes[i] < 0) {
            return nullptr;
        }
        pieces[i] = value.get();
    }
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (Py_ssize_t i = 0; i <= last; ++i) {
        if (sizes[i] > PY_SSIZE_T_MAX - length) {
            return PyErr_NoMemory();
        }
        length += sizes[i];
        Py_UCS4 most = str_view(pieces[i]).max_char;
        widest = most > widest ? most : widest;
    }
    Ref result = Ref::steal(PyUnicode_New(length, widest));
    if (!result) {
        return nullptr;
    }
    // A piece of the result's own kind is copied as it is; a narrower one
    // is widened by the interpreter.
    const StrView out = str_view(result.get());
    const int kind = out.kind;
    char* data = static_cast<char*>(out.data);
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i <= last; ++i) {
        if (sizes[i] == 0) {
            continue;
        }
        const StrView piece = str_view(pieces[i]);
        if (piece.kind == kind) {
            std::memcpy(data + at * kind, piece.data,
                        static_cast<size_t>(sizes[i]) * static_cast<size_t>(kind));
        }
        else if (PyUnicode_CopyCharacters(result.get(), at, pieces[i], 0, sizes[i]) < 0) {
            return nullptr;
        }
        at += sizes[i];
    }
    return result.release();
}

} // namespace quelmo
