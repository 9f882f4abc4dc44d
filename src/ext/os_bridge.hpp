// os_bridge.hpp - between Python objects and the platform layer.
//
// The platform layer (platform.hpp) knows native paths and native error
// codes only.  The store and the writers' lock speak Python: they get paths
// from os.fspath(), report failures as OSError, and write text through the
// io module.  These functions translate, in one file for every platform, so
// that the platform halves stay free of Python and can be tested natively.
// All of them need the GIL.
#pragma once

#include "compat.hpp"

#include "messages.hpp"
#include "platform.hpp"
#include "ref.hpp"

namespace quelmo::os_bridge {

// The result of os.fspath() (a str or bytes) as a native path; -1 with
// exception set.
int to_native(PyObject* fspath, platform::NativePath& out);
// os.fspath(path) into `fspath` (the name that errors show) and its native
// form into `named`: 1; 0 when `path` is not a file system path
// (os.fspath()'s TypeError, cleared); -1 with exception set.
int fspath_native(PyObject* path, Ref& fspath, platform::NativePath& named);
// A native path as a str; new reference or NULL with exception set.
PyObject* from_native(const platform::NativePath& path);
// Sets OSError (the subclass for `error`, a native error code) with
// `filename`, or MemoryError for platform::kNoMemory; the layer's own codes
// (kNotRegular, kNotLocked, kSharedDirectory) carry their own messages.
// Returns NULL.
PyObject* set_os_error(int error, PyObject* filename);

// The error of a directory that cannot take the temporary file or the lock
// file: set_os_error(error, <the directory of `target`>).  Returns NULL.
PyObject* set_directory_error(int error, const platform::NativePath& target);

// OSError(error, <message id>, filename), the subclass for `error` (an errno
// value); for a message without placeholders.  Returns NULL.
PyObject* set_os_error_message(int error, Msg id, PyObject* filename);

// The error of resolve_final_link() or open_lock_file(): PermissionError
// naming the link and its owner for a link that `foreign` records, else as
// set_os_error(error, filename).  Returns NULL.
PyObject* set_link_error(int error, const platform::ForeignLink& foreign, PyObject* filename);

// A file descriptor of the replacement's temporary file in the interpreter's
// own C runtime, for io.open(fd, ..., closefd=False); valid until
// close_io_descriptor().  0, or -1 with an exception set.
int open_io_descriptor(const platform::Replacement& temp, int& fd);
// Gives back what open_io_descriptor() made; keeps any pending exception as
// it is.
void close_io_descriptor(int fd);

} // namespace quelmo::os_bridge
