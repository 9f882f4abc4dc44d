// platform_win.cpp - the platform layer on Windows.
//
// Same contract as platform_posix.cpp.  Error codes are Win32 error codes
// (GetLastError), turned into OSError by set_os_error.  Windows has no
// owner-only permission bits: new files take the directory's inherited ACL,
// which for a profile directory already excludes other users.
//
// Not built by the test command; written against the Win32 documentation.
// It needs the interpreter's C runtime to be the UCRT (as with MSVC, or a
// mingw-w64 UCRT toolchain) only through msvcrt.open_osfhandle, which is
// called from Python and so always uses the interpreter's own runtime.
#include "compat.hpp"

#include "platform.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace quelmo::platform {

const FileHandle kNoFile = INVALID_HANDLE_VALUE;
const int kNoMemory = ERROR_NOT_ENOUGH_MEMORY;

namespace {

template <class Body>
int guarded(Body&& body) noexcept
{
    try {
        return body();
    }
    catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int last_error() noexcept
{
    return static_cast<int>(GetLastError());
}

// Directory part and last component of `path`; may throw bad_alloc.
void split(const NativePath& path, NativePath& directory, NativePath& name)
{
    size_t slash = path.find_last_of(L"\\/");
    if (slash == NativePath::npos) {
        directory = L".";
        name = path;
        return;
    }
    directory = path.substr(0, slash == 0 ? 1 : slash);
    name = path.substr(slash + 1);
}

// The absolute form of `path` (the rename by handle needs one); may throw.
int full_path(const NativePath& path, NativePath& full)
{
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return last_error();
    }
    full.assign(size, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    if (n == 0 || n >= size) {
        return n == 0 ? last_error() : ERROR_BUFFER_OVERFLOW;
    }
    full.resize(n);
    return 0;
}

constexpr size_t kTempRoom = kNameMax - (1 + 1 + 10 + 1 + 16 + 4);

NativePath temp_prefix(const NativePath& target_name)
{
    return L"." + fit_name(target_name, kTempRoom) + L".";
}

std::uint64_t random_bits() noexcept
{
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t value = static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull;
    return value ^ (++counter << 40) ^ GetCurrentProcessId();
}

// The writer's process id from "<pid>.<16 hex>.tmp", or 0.
DWORD temp_writer(const wchar_t* rest) noexcept
{
    unsigned long long pid = 0;
    int digits = 0;
    for (; *rest >= L'0' && *rest <= L'9'; ++rest, ++digits) {
        if (digits == 10) {
            return 0;
        }
        pid = pid * 10 + static_cast<unsigned>(*rest - L'0');
    }
    if (digits == 0 || *rest++ != L'.' || pid == 0 || pid > 0xFFFFFFFFull) {
        return 0;
    }
    for (int i = 0; i < 16; ++i, ++rest) {
        if (!((*rest >= L'0' && *rest <= L'9') || (*rest >= L'a' && *rest <= L'f'))) {
            return 0;
        }
    }
    return std::wcscmp(rest, L".tmp") == 0 ? static_cast<DWORD>(pid) : 0;
}

bool process_alive(DWORD pid) noexcept
{
    if (pid == GetCurrentProcessId()) {
        return true;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        // No such process; any other refusal means it exists.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    DWORD code = 0;
    bool alive = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

} // namespace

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
    try {
        out.assign(wide, static_cast<size_t>(size));
    }
    catch (const std::bad_alloc&) {
        PyMem_Free(wide);
        PyErr_NoMemory();
        return -1;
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
    // An allocation failure met without the GIL is the MemoryError it
    // would have been with it.
    if (error == kNoMemory) {
        return PyErr_NoMemory();
    }
    return PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, error, filename);
}

int directory_of(const NativePath& path, NativePath& directory) noexcept
{
    return guarded([&] {
        NativePath name;
        split(path, directory, name);
        return 0;
    });
}

int resolve_final_link(const NativePath& path, NativePath& resolved) noexcept
{
    return guarded([&] {
        resolved = path;
        // Open the file itself (following links) and ask for its final name;
        // a file that does not exist yet is written under its own name.
        HANDLE h =
            CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            return error == ERROR_CANT_RESOLVE_FILENAME ? static_cast<int>(error) : 0;
        }
        DWORD size = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
        NativePath final_name;
        if (size > 0) {
            final_name.assign(size, L'\0');
            DWORD n = GetFinalPathNameByHandleW(h, &final_name[0], size, FILE_NAME_NORMALIZED);
            if (n > 0 && n < size) {
                final_name.resize(n);
                resolved = final_name;
            }
        }
        CloseHandle(h);
        return 0;
    });
}

// --- Replacement --------------------------------------------------------------------
//
// Windows has no openat(), but needs none: the temporary file is opened
// without FILE_SHARE_DELETE, so nobody can rename or delete it while it is
// open, and both the rename over the target and the removal after a
// failure go through its handle (SetFileInformationByHandle), so its name
// is never used again after CreateFileW.  commit() therefore never reports
// kTempReplaced here.

Replacement::~Replacement()
{
    if (file_ != nullptr && file_ != INVALID_HANDLE_VALUE) {
        if (!committed_) {
            FILE_DISPOSITION_INFO dispose = {};
            dispose.DeleteFile = TRUE;
            SetFileInformationByHandle(file_, FileDispositionInfo, &dispose, sizeof dispose);
        }
        CloseHandle(file_);
    }
}

int Replacement::begin(const NativePath& target) noexcept
{
    return guarded([&] {
        NativePath absolute;
        int error = full_path(target, absolute);
        if (error != 0) {
            return error;
        }
        split(absolute, directory_, target_name_);
        const NativePath prefix = temp_prefix(target_name_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            wchar_t suffix[48];
            std::swprintf(suffix, 48, L"%lu.%016llx.tmp", GetCurrentProcessId(),
                          static_cast<unsigned long long>(random_bits()));
            temp_name_ = prefix + suffix;
            temp_path_ = directory_ + L"\\" + temp_name_;
            // CREATE_NEW never opens an existing name, a link included.
            HANDLE h = CreateFileW(temp_path_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                file_ = h;
                // Kept for the rename by handle, which wants a full path.
                target_name_ = absolute;
                return 0;
            }
            DWORD code = GetLastError();
            if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
                return static_cast<int>(code);
            }
        }
        return static_cast<int>(ERROR_FILE_EXISTS);
    });
}

int Replacement::io_descriptor(int& fd)
{
    // A descriptor of the interpreter's own C runtime, on a duplicate of the
    // handle that the descriptor then owns.
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file_, GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        PyErr_SetFromWindowsErr(0);
        return -1;
    }
    PyObject* msvcrt = PyImport_ImportModule("msvcrt");
    PyObject* number = nullptr;
    if (msvcrt != nullptr) {
        number = PyObject_CallMethod(msvcrt, "open_osfhandle", "(ni)",
                                     reinterpret_cast<Py_ssize_t>(duplicate), 0);
        Py_DECREF(msvcrt);
    }
    long value = number != nullptr ? PyLong_AsLong(number) : -1;
    Py_XDECREF(number);
    if (value == -1 && PyErr_Occurred()) {
        if (number == nullptr) {
            CloseHandle(duplicate);
        }
        return -1;
    }
    io_fd_ = static_cast<int>(value);
    fd = io_fd_;
    return 0;
}

void Replacement::end_io()
{
    if (io_fd_ < 0) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* os = PyImport_ImportModule("os");
    PyObject* result = os != nullptr ? PyObject_CallMethod(os, "close", "(i)", io_fd_) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(os);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    io_fd_ = -1;
}

void Replacement::keep_owner() noexcept
{
    // Ownership and group are part of the ACL on Windows; the new file takes
    // the directory's inherited ACL, as the old one did.
}

int Replacement::sync() noexcept
{
    return FlushFileBuffers(file_) ? 0 : last_error();
}

int Replacement::set_mode(int mode) noexcept
{
    // What os.chmod does on Windows: only the write bit counts, as the
    // read-only attribute.
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(file_, FileBasicInfo, &info, sizeof info)) {
        return last_error();
    }
    if (mode & 0200) {
        info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    }
    else {
        info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (info.FileAttributes == 0) {
        info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetFileInformationByHandle(file_, FileBasicInfo, &info, sizeof info) ? 0 : last_error();
}

int Replacement::commit() noexcept
{
    const size_t name_bytes = target_name_.size() * sizeof(wchar_t);
    const size_t size = sizeof(FILE_RENAME_INFO) + name_bytes;
    auto* rename = static_cast<FILE_RENAME_INFO*>(std::calloc(1, size));
    if (rename == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, target_name_.c_str(), name_bytes);
    BOOL ok = SetFileInformationByHandle(file_, FileRenameInfo, rename, static_cast<DWORD>(size));
    int error = ok ? 0 : last_error();
    std::free(rename);
    if (error != 0) {
        return error;
    }
    committed_ = true;
    // The rename is metadata of the file system's journal; flushing the file
    // once more asks for it to reach the disk.
    FlushFileBuffers(file_);
    CloseHandle(file_);
    file_ = nullptr;
    return 0;
}

void remove_stale_temps(const NativePath& target) noexcept
{
    try {
        NativePath directory, name;
        split(target, directory, name);
        const NativePath prefix = temp_prefix(name);
        const NativePath pattern = directory + L"\\" + prefix + L"*";
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            return;
        }
        do {
            if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
                continue;
            }
            if (std::wcsncmp(found.cFileName, prefix.c_str(), prefix.size()) != 0) {
                continue;
            }
            DWORD writer = temp_writer(found.cFileName + prefix.size());
            if (writer != 0 && !process_alive(writer)) {
                // A live writer's temporary file is open without
                // FILE_SHARE_DELETE, so this fails for it.
                const NativePath path = directory + L"\\" + found.cFileName;
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    catch (...) {
        // Best effort: a leftover stays for the next writer.
    }
}

// --- the writers' lock ----------------------------------------------------------------
//
// Windows has no fork(), and the handles are not inheritable, so a child
// process never shares the lock: no process-wide record is needed.

int lock_path_for(const NativePath& target, NativePath& lock_path) noexcept
{
    return guarded([&] {
        NativePath directory, name;
        split(target, directory, name);
        lock_path = target.substr(0, target.size() - name.size()) + fit_name(name, kNameMax - 5) +
                    L".lock";
        return 0;
    });
}

int open_lock_file(const NativePath& path, LockFile& lock) noexcept
{
    // FILE_FLAG_OPEN_REPARSE_POINT: a link under the lock's name is opened
    // itself, then refused, never followed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
        int error = last_error();
        CloseHandle(h);
        return error;
    }
    if (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return ERROR_CANT_ACCESS_FILE;
    }
    lock.file = h;
    lock.id = 1;
    return 0;
}

bool is_missing_directory(int error) noexcept
{
    return error == ERROR_PATH_NOT_FOUND;
}

LockResult try_lock(const LockFile& lock, int& error) noexcept
{
    // LockFileEx locks belong to the handle: two handles in one process
    // exclude each other as two processes do.
    OVERLAPPED overlapped = {};
    if (LockFileEx(lock.file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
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

void close_lock_file(LockFile& lock) noexcept
{
    if (lock.file != kNoFile) {
        CloseHandle(lock.file);
    }
    lock = LockFile{};
}

} // namespace quelmo::platform
