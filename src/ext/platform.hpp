// platform.hpp - the operating-system calls of the file store and the
// writers' lock, behind one small interface.
//
// platform_posix.cpp implements it for Linux and other POSIX systems;
// platform_win.cpp for Windows.  The functions without Python in their
// signature touch no Python object and may run with the GIL released.
#pragma once

#include "compat.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace quelmo::platform {

#ifdef _WIN32
using NativePath = std::wstring;
using FileHandle = void*;
inline constexpr wchar_t kLockSuffix[] = L".lock";
#else
using NativePath = std::string;
using FileHandle = int;
inline constexpr char kLockSuffix[] = ".lock";
#endif
extern const FileHandle kNoFile;

// The result of os.fspath() (a str or bytes) as a native path; -1 with
// exception set.
int to_native(PyObject* fspath, NativePath& out);
// A native path as a str; new reference or NULL with exception set.
PyObject* from_native(const NativePath& path);
// Sets OSError (the subclass for `error`) with `filename`; returns NULL.
PyObject* set_os_error(int error, PyObject* filename);

// The file that `path` names, with symbolic links in its last component
// followed (also to a target that does not exist yet).  0, or an error code
// (a loop of links).
int resolve_final_link(const NativePath& path, NativePath& resolved);
// The directory part of `path` ("." for a bare name).
NativePath directory_of(const NativePath& path);

// Creates a new, empty file in the directory of `target`, exclusively and
// readable and writable by its owner only, and leaves it open.  Returns 0,
// or an error code.
int create_temp_beside(const NativePath& target, NativePath& temp, FileHandle& file);
// Flushes a file to stable storage; 0 or an error code.
int sync_file(FileHandle file);
void close_file(FileHandle file);
// Atomically puts `from` in the place of `to`; 0 or an error code.
int replace_file(const NativePath& from, const NativePath& to);
// Makes a rename in `directory` durable where the platform allows; best effort.
void sync_directory(const NativePath& directory);
// Best effort.
void remove_file(const NativePath& path);

// Opens (creating it owner-only if needed) the lock file; 0 or an error code.
int open_lock_file(const NativePath& path, FileHandle& file);
enum class LockResult { acquired, busy, failed };
// Tries once to take the exclusive lock; `error` is set for `failed`.
// Closing the file releases the lock, as does the death of the process.
LockResult try_lock(FileHandle file, int& error);

// Portable C++; the same on every platform.
inline double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline void sleep_seconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace quelmo::platform
