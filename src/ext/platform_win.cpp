// platform_win.cpp - the platform layer on Windows.
//
// Same contract as platform_posix.cpp.  Error codes are Win32 error codes
// (GetLastError), turned into OSError by set_os_error.  Windows has no
// owner-only permission bits: new files take the directory's inherited ACL,
// which for a profile directory already excludes other users.
#include "compat.hpp"

#include "platform.hpp"

#include <atomic>
#include <chrono>
#include <cwchar>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace quelmo::platform {

const FileHandle kNoFile = INVALID_HANDLE_VALUE;

int to_native(PyObject* fspath, NativePath& out)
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
    // A std::bad_alloc from the copy goes on to the entry barrier
    // (guarded.hpp); the buffer is freed on that path too.
    try {
        out.assign(wide, static_cast<size_t>(size));
    } catch (...) {
        PyMem_Free(wide);
        throw;
    }
    PyMem_Free(wide);
    return 0;
}

PyObject* from_native(const NativePath& path)
{
    return PyUnicode_FromWideChar(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject* set_os_error(int error, PyObject* filename)
{
    return PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, error, filename);
}

NativePath directory_of(const NativePath& path)
{
    size_t slash = path.find_last_of(L"\\/");
    if (slash == NativePath::npos) {
        return L".";
    }
    return path.substr(0, slash == 0 ? 1 : slash);
}

int resolve_final_link(const NativePath& path, NativePath& resolved)
{
    resolved = path;
    // Open the file itself (following links) and ask for its final name; a
    // file that does not exist yet is written under its own name.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_CANT_RESOLVE_FILENAME ? static_cast<int>(error) : 0;
    }
    wchar_t buffer[32768];
    DWORD n = GetFinalPathNameByHandleW(h, buffer, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n > 0 && n < 32768) {
        resolved.assign(buffer, n);
    }
    return 0;
}

int create_temp_beside(const NativePath& target, NativePath& temp, FileHandle& file)
{
    NativePath directory = directory_of(target);
    size_t slash = target.find_last_of(L"\\/");
    NativePath base = slash == NativePath::npos ? target : target.substr(slash + 1);
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[64];
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::swprintf(suffix, 64, L".%lu.%llx.%lx.tmp", GetCurrentProcessId(),
                      static_cast<unsigned long long>(now), ++counter);
        NativePath candidate = directory + L"\\." + base + suffix;
        // Shared for writing: write_text opens the file a second time.
        HANDLE h = CreateFileW(candidate.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            temp = candidate;
            file = h;
            return 0;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return static_cast<int>(error);
        }
    }
    return ERROR_FILE_EXISTS;
}

int sync_file(FileHandle file)
{
    return FlushFileBuffers(file) ? 0 : static_cast<int>(GetLastError());
}

void close_file(FileHandle file)
{
    if (file != kNoFile) {
        CloseHandle(file);
    }
}

int replace_file(const NativePath& from, const NativePath& to)
{
    BOOL ok =
        MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    return ok ? 0 : static_cast<int>(GetLastError());
}

void sync_directory(const NativePath&)
{
    // MOVEFILE_WRITE_THROUGH already made the rename durable.
}

void remove_file(const NativePath& path)
{
    DeleteFileW(path.c_str());
}

int open_lock_file(const NativePath& path, FileHandle& file)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    file = h;
    return 0;
}

LockResult try_lock(FileHandle file, int& error)
{
    // LockFileEx locks belong to the handle: two handles in one process
    // exclude each other as two processes do.
    OVERLAPPED overlapped = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &overlapped)) {
        return LockResult::acquired;
    }
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        return LockResult::busy;
    }
    error = static_cast<int>(code);
    return LockResult::failed;
}

} // namespace quelmo::platform
