// messages.cpp - filling the message templates of messages.hpp.
//
// The fixed text of a template is decoded once: its pieces between the
// placeholders are kept as str objects in ProcessState, so that a message
// raised in a loop (a missing alias looked up again and again) costs the
// filled values and one join, as the two concatenations it replaced did.
#include "compat.hpp"

#include "messages.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstdio>
#include <cstring>

namespace quelmo {

namespace {

// New reference to the tuple of the template's fixed pieces (one more than
// its placeholders), kept for the life of the process; NULL with exception
// set.
PyObject* literal_pieces(Msg id)
{
    PyObject*& cached = g_state.message_literals[static_cast<int>(id)];
    if (cached != nullptr) {
        return Py_NewRef(cached);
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
        PyTuple_SET_ITEM(pieces.get(), i, piece);
        if (next.start == nullptr) {
            break;
        }
        text = next.end;
    }
    cached = Py_NewRef(pieces.get());
    return pieces.release();
}

// A decimal or pointer text as PyUnicode_FromFormat writes %d/%lu/%p.
PyObject* from_ascii(const char* text)
{
    return PyUnicode_FromString(text);
}

// The text of one placeholder filled with `arg`: new reference or NULL.
PyObject* fill(const Placeholder& spec, const MessageArg& arg)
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
        if (text && spec.precision >= 0 && PyUnicode_GET_LENGTH(text.get()) > spec.precision) {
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

PyObject* format_message(Msg id, const MessageArg* args, int count)
{
    Ref literals = Ref::steal(literal_pieces(id));
    if (!literals) {
        return nullptr;
    }
    if (count != PyTuple_GET_SIZE(literals.get()) - 1) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (count == 0) {
        return Py_NewRef(PyTuple_GET_ITEM(literals.get(), 0));
    }
    // The fixed pieces at even places, the filled values between them.
    const Py_ssize_t n = count;
    Ref pieces = Ref::steal(PyTuple_New(2 * n + 1));
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    if (!pieces || !empty) {
        return nullptr;
    }
    const char* text = message_template(id);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(pieces.get(), 2 * i, Py_NewRef(PyTuple_GET_ITEM(literals.get(), i)));
        Placeholder spec = next_placeholder(text);
        PyObject* value = fill(spec, args[i]);
        if (value == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(pieces.get(), 2 * i + 1, value);
        text = spec.end;
    }
    PyTuple_SET_ITEM(pieces.get(), 2 * n, Py_NewRef(PyTuple_GET_ITEM(literals.get(), n)));
    return PyUnicode_Join(empty.get(), pieces.get());
}

} // namespace quelmo
