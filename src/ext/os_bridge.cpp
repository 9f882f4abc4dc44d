// os_bridge.cpp - between Python objects and the platform layer.
#include "compat.hpp"

#include "errors.hpp"
#include "os_bridge.hpp"
#include "ref.hpp"

#include <cerrno>
#include <cwchar>
#include <new>

namespace quelmo::os_bridge {

namespace {

// OSError(errno, text, filename), which errno makes the matching subclass.
// Returns NULL.
PyObject* set_os_error_text(int error, PyObject* text, PyObject* filename)
{
    Ref details = Ref::steal(Py_BuildValue("(iOO)", error, text, filename));
    if (details) {
        PyErr_SetObject(PyExc_OSError, details.get());
    }
    return nullptr;
}

// The layer's own error codes, which no system call returns, as OSError
// with the errno and message that say what they mean; NULL with the error
// set, or `error` was not one of them and nothing is set (`handled` false).
PyObject* set_layer_error(int error, PyObject* filename, bool& handled)
{
    handled = true;
    switch (error) {
    case platform::kNotRegular:
        return set_os_error_message(EINVAL, Msg::not_a_regular_file, filename);
    case platform::kNotLocked:
        return set_os_error_message(EACCES, Msg::directory_changed, filename);
    case platform::kSharedDirectory:
        return set_os_error_message(EPERM, Msg::shared_directory, filename);
    default:
        handled = false;
        return nullptr;
    }
}

} // namespace

PyObject* set_os_error_message(int error, Msg id, PyObject* filename)
{
    Ref text = Ref::steal(format_message(id, nullptr, nullptr, 0));
    return text ? set_os_error_text(error, text.get(), filename) : nullptr;
}

PyObject* set_link_error(int error, const platform::ForeignLink& foreign, PyObject* filename)
{
    if (error != platform::kForeignLink || foreign.link.empty()) {
        return set_os_error(error, filename);
    }
    Ref link = Ref::steal(from_native(foreign.link));
    if (!link) {
        return nullptr;
    }
    Ref text;
    if (foreign.owner_name.empty()) {
        text = Ref::steal(message<Msg::foreign_link>(foreign.owner));
    }
    else {
        Ref name = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
            foreign.owner_name.data(), static_cast<Py_ssize_t>(foreign.owner_name.size())));
        if (name) {
            text = Ref::steal(message<Msg::foreign_link_named_owner>(name.get(), foreign.owner));
        }
    }
    if (!text) {
        return nullptr;
    }
    return set_os_error_text(error, text.get(), link.get()); // a PermissionError
}

int fspath_native(PyObject* path, Ref& fspath, platform::NativePath& named)
{
    fspath = Ref::steal(PyOS_FSPath(path));
    if (!fspath) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    return to_native(fspath.get(), named) < 0 ? -1 : 1;
}

PyObject* set_directory_error(int error, const platform::NativePath& target)
{
    platform::NativePath directory;
    if (platform::directory_of(target, directory) != 0) {
        return PyErr_NoMemory();
    }
    Ref shown = Ref::steal(from_native(directory));
    return shown ? set_os_error(error, shown.get()) : nullptr;
}

#ifndef _WIN32

// POSIX paths are bytes: the file system encoding with surrogateescape, as
// os.fsencode() makes them.
int to_native(PyObject* fspath, platform::NativePath& out)
{
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(fspath, &bytes)) {
        return -1;
    }
    try {
        out.assign(bytes_data(bytes), static_cast<size_t>(bytes_size(bytes)));
    } catch (const std::bad_alloc&) {
        Py_DECREF(bytes);
        PyErr_NoMemory();
        return -1;
    }
    Py_DECREF(bytes);
    return 0;
}

PyObject* from_native(const platform::NativePath& path)
{
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject* set_os_error(int error, PyObject* filename)
{
    // An allocation failure met without the GIL is the MemoryError it
    // would have been with it.
    if (error == platform::kNoMemory) {
        return PyErr_NoMemory();
    }
    bool handled = false;
    PyObject* set = set_layer_error(error, filename, handled);
    if (handled) {
        return set;
    }
    errno = error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
}

// The temporary file's own descriptor: closefd=False leaves it to the
// Replacement, which closes it after the rename.
int open_io_descriptor(const platform::Replacement& temp, int& fd)
{
    fd = temp.file();
    return 0;
}

void close_io_descriptor(int)
{
}

#else // _WIN32

// Windows paths are UTF-16: a bytes path is decoded as os.fsdecode() does
// (UTF-8 since 3.6), and an embedded NUL is refused as os functions refuse
// it, since the Win32 calls would silently cut the path there.
int to_native(PyObject* fspath, platform::NativePath& out)
{
    PyObject* text = nullptr;
    if (!PyUnicode_FSDecoder(fspath, &text)) {
        return -1;
    }
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text, &size);
    Py_DECREF(text);
    if (wide == nullptr) {
        return -1;
    }
    if (std::wcslen(wide) != static_cast<size_t>(size)) {
        PyMem_Free(wide);
        raise_message<Msg::embedded_null_in_path>(PyExc_ValueError);
        return -1;
    }
    try {
        out.assign(wide, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        PyMem_Free(wide);
        PyErr_NoMemory();
        return -1;
    }
    PyMem_Free(wide);
    return 0;
}

PyObject* from_native(const platform::NativePath& path)
{
    return PyUnicode_FromWideChar(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject* set_os_error(int error, PyObject* filename)
{
    // An allocation failure met without the GIL is the MemoryError it
    // would have been with it.
    if (error == platform::kNoMemory) {
        return PyErr_NoMemory();
    }
    bool handled = false;
    PyObject* set = set_layer_error(error, filename, handled);
    if (handled) {
        return set;
    }
    return PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, error, filename);
}

// A descriptor of the interpreter's own C runtime (whichever that is: it is
// made by msvcrt.open_osfhandle, from Python) on a duplicate of the handle,
// which the descriptor then owns; os.close() gives both back.  Opened
// without _O_TEXT, so the C runtime adds no line-end translation of its own
// to the io module's.
int open_io_descriptor(const platform::Replacement& temp, int& fd)
{
    platform::FileHandle duplicate = platform::kNoFile;
    int error = platform::duplicate_file(temp.file(), duplicate);
    if (error != 0) {
        PyErr_SetFromWindowsErr(error);
        return -1;
    }
    PyObject* msvcrt = PyImport_ImportModule("msvcrt");
    PyObject* number = nullptr;
    if (msvcrt != nullptr) {
        number = PyObject_CallMethod(msvcrt, "open_osfhandle", "(ni)",
                                     reinterpret_cast<Py_ssize_t>(duplicate), 0);
        Py_DECREF(msvcrt);
    }
    int overflow = 0;
    long value = number != nullptr ? PyLong_AsLongAndOverflow(number, &overflow) : -1;
    Py_XDECREF(number);
    if (number == nullptr) {
        platform::close_file(duplicate);
        return -1;
    }
    if (value == -1 && PyErr_Occurred()) {
        return -1; // the descriptor, if any, is lost with the error
    }
    fd = static_cast<int>(value);
    return 0;
}

void close_io_descriptor(int fd)
{
    if (fd < 0) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* os = PyImport_ImportModule("os");
    PyObject* result = os != nullptr ? PyObject_CallMethod(os, "close", "(i)", fd) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(os);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

#endif

} // namespace quelmo::os_bridge
