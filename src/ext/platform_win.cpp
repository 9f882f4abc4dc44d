// platform_win.cpp - the platform layer on Windows.
//
// Same contract as platform_posix.cpp.  Error codes are Win32 error codes
// (GetLastError); os_bridge turns them into OSError.  Windows has no
// permission bits: the temporary file and the lock file are created with a
// protected DACL of their own that lets in the current user and SYSTEM
// only (owner_only below), whatever the directory would pass on to them.
//
// Built by the test command with mingw-w64 and exercised under wine
// (tests/native/platform_test.cpp); docs/design.md lists what wine cannot
// show of real Windows.
#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// The SDK's windows.h defines min and max as macros unless told not to;
// std::min and std::max are still written (std::min)(...) below, so that
// the code compiles wherever windows.h came from.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib") // the token and security descriptor calls
#endif

namespace quelmo::platform {

const FileHandle kNoFile = INVALID_HANDLE_VALUE;
const int kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
const int kUnexpectedError = ERROR_IO_DEVICE;
const int kForeignLink = ERROR_ACCESS_DENIED;

namespace {

int last_error() noexcept
{
    return static_cast<int>(GetLastError());
}

bool is_separator(wchar_t c) noexcept
{
    return c == L'\\' || c == L'/';
}

// `directory` and `name` joined by one separator ("C:" takes none); may
// throw bad_alloc.
NativePath join(const NativePath& directory, const NativePath& name)
{
    return join_path(directory, name, kPathRules);
}

// The absolute form of `path`; may throw bad_alloc.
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

constexpr wchar_t kExtended[] = L"\\\\?\\";
constexpr size_t kExtendedSize = 4;

bool is_extended(const NativePath& path) noexcept
{
    return path.compare(0, kExtendedSize, kExtended) == 0;
}

// The longest path every file function takes without the "\\?\\" prefix
// (CreateDirectoryW's MAX_PATH - 12), unless the process is long-path aware.
constexpr size_t kShortPathMax = MAX_PATH - 12;

// `path` as the file functions should get it: as it is while it is short,
// otherwise absolute with the "\\?\\" prefix (which the functions then take
// literally, up to 32767 units), so that a configuration directory deeper
// than MAX_PATH works whether or not long paths are enabled for the
// process.  May throw bad_alloc.
int api_path(const NativePath& path, NativePath& out)
{
    if (is_extended(path)) {
        out = path;
        return 0;
    }
    NativePath full;
    int error = full_path(path, full);
    if (error != 0) {
        return error;
    }
    if (full.size() < kShortPathMax) {
        out = path;
    }
    else if (full.size() > 2 && is_separator(full[0]) && is_separator(full[1])) {
        out = L"\\\\?\\UNC\\" + full.substr(2); // \\server\\share\\...
    }
    else {
        out = kExtended + full;
    }
    return 0;
}

// The inverse for names shown to the user: a final path name without its
// "\\?\\" prefix when it is short enough to work without it.
NativePath shown_path(const NativePath& path)
{
    if (!is_extended(path)) {
        return path;
    }
    if (path.compare(kExtendedSize, 4, L"UNC\\") == 0) {
        NativePath plain = L"\\" + path.substr(kExtendedSize + 3);
        return plain.size() < kShortPathMax ? plain : path;
    }
    NativePath plain = path.substr(kExtendedSize);
    return plain.size() < kShortPathMax ? plain : path;
}

std::uint64_t random_bits() noexcept
{
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t value = static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull;
    return value ^ (++counter << 40) ^ GetCurrentProcessId();
}

// --- owner-only files ---------------------------------------------------------------
//
// The Windows form of mode 0600: a security descriptor whose DACL grants
// full access to the user the thread runs as and to SYSTEM (which the
// system itself needs: backup, indexing, antivirus run as SYSTEM), to
// nobody else, and is protected, so that nothing the directory would pass
// on is inherited.  The user is the owner, too: in an elevated process the
// default owner would be the Administrators group, whose members would then
// be allowed to rewrite the DACL.  Given to CreateFileW, it applies from the
// file's first moment; without it a new file takes whatever the directory
// grants (Everyone may read in many shared directories, ProgramData, shares).
//
// Fixed-size buffers only: no allocation, nothing to free.
class OwnerOnly {
public:
    OwnerOnly() noexcept = default;
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // 0 or an error code.
    int init() noexcept
    {
        HANDLE token = nullptr;
        // The thread's token when it impersonates someone, as CreateFileW
        // then creates the file as that user; the process's otherwise.
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            if (GetLastError() != ERROR_NO_TOKEN ||
                !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
                return last_error();
            }
        }
        DWORD size = 0;
        BOOL ok = GetTokenInformation(token, TokenUser, user_, sizeof user_, &size);
        int error = ok ? 0 : last_error();
        CloseHandle(token);
        if (error != 0) {
            return error;
        }
        PSID user = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
        DWORD system_size = sizeof system_;
        if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &system_size) ||
            !InitializeAcl(reinterpret_cast<ACL*>(acl_), sizeof acl_, ACL_REVISION) ||
            !AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, FILE_ALL_ACCESS,
                                 user) ||
            !AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, FILE_ALL_ACCESS,
                                 system_) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_), FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return last_error();
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return 0;
    }

    SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

    // Gives the open file `h` (opened with READ_CONTROL and WRITE_DAC) this
    // DACL if the user owns it.  Best effort.
    void restrict_own(HANDLE h) noexcept
    {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR current = nullptr;
        if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &current) != ERROR_SUCCESS) {
            return;
        }
        if (owner != nullptr && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user_)->User.Sid)) {
            SetKernelObjectSecurity(
                h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &descriptor_);
        }
        LocalFree(current);
    }

private:
    static constexpr DWORD kAceSize = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    alignas(void*) unsigned char user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    alignas(void*) unsigned char system_[SECURITY_MAX_SID_SIZE] = {};
    alignas(DWORD) unsigned char acl_[sizeof(ACL) + 2 * (kAceSize + SECURITY_MAX_SID_SIZE)] = {};
    SECURITY_DESCRIPTOR descriptor_ = {};
    SECURITY_ATTRIBUTES attributes_ = {};
};

} // namespace

int duplicate_file(FileHandle file, FileHandle& copy) noexcept
{
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, file, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        copy = kNoFile;
        return last_error();
    }
    return 0;
}

void close_file(FileHandle file) noexcept
{
    if (file != nullptr && file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

namespace {

// Whether the full path `full` is in the device namespace: "\\.\CON",
// "\\.\COM1", "\\.\pipe\x" - what GetFullPathNameW makes of a device's
// name in any directory ("C:\dir\NUL") - but not a path on a drive given
// in that form ("\\.\C:\dir\x").
bool is_device_path(const NativePath& full) noexcept
{
    if (full.size() < 4 || !is_separator(full[0]) || !is_separator(full[1]) || full[2] != L'.' ||
        !is_separator(full[3])) {
        return false;
    }
    const bool drive =
        full.size() >= 7 &&
        ((full[4] >= L'a' && full[4] <= L'z') || (full[4] >= L'A' && full[4] <= L'Z')) &&
        full[5] == L':' && is_separator(full[6]);
    return !drive;
}

// 0 for a file on a disk, a missing one or one that cannot be opened (its
// reader reports that); kNotRegular for a device: read by name, the
// console or a serial port waits for input without end, NUL reads as
// nothing, and a named pipe's server may act as its reader.  A device's
// name is recognised without opening it (opening a port does something by
// itself); what a link leads to is asked of a handle opened at
// identification level only, which a pipe's server cannot act through.
int device_check(const NativePath& path) noexcept
{
    return error_code_of([&] {
        NativePath full;
        if (full_path(path, full) != 0) {
            return 0;
        }
        if (is_device_path(full)) {
            return kNotRegular;
        }
        NativePath api;
        if (api_path(path, api) != 0) {
            return 0;
        }
        DWORD attributes = GetFileAttributesW(api.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            !is_extended(api)) {
            return 0; // a file or directory on a disk
        }
        HANDLE h = CreateFileW(
            api.c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return 0;
        }
        const DWORD type = GetFileType(h);
        CloseHandle(h);
        return type == FILE_TYPE_DISK || type == FILE_TYPE_UNKNOWN ? 0 : kNotRegular;
    });
}

} // namespace

int check_readable(const NativePath& path) noexcept
{
    return device_check(path);
}

// Nothing to close: every step here goes by name (see Replacement below).
Resolved::~Resolved() = default;

// No link is refused for its owner here (see resolve_final_link()).
int check_directory_links(const NativePath&, bool, ForeignLink&) noexcept
{
    return 0;
}

// No link is refused for its owner here: who may create links at all is
// decided by a privilege (SeCreateSymbolicLinkPrivilege), and the final name
// is what the handle itself reports.
int resolve_final_link(const NativePath& path, Resolved& target, ForeignLink&) noexcept
{
    return error_code_of([&] {
        NativePath& resolved = target.file;
        resolved = path;
        // Neither read nor replaced: a device (see device_check()).
        int error = device_check(path);
        if (error != 0) {
            return error;
        }
        NativePath api;
        error = api_path(path, api);
        if (error != 0) {
            return error;
        }
        // GetFileAttributesW looks at the name itself, not through it: only
        // a link (a reparse point) in the last component is followed, and a
        // plain file keeps the name it was given.
        DWORD attributes = GetFileAttributesW(api.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return 0;
        }
        // Open what the link leads to and ask for its final name.  A link
        // to nothing fails here (ERROR_FILE_NOT_FOUND), as does a loop
        // (ERROR_CANT_RESOLVE_FILENAME): unlike on POSIX, the target of a
        // dangling link is not created.
        HANDLE h =
            CreateFileW(api.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return last_error();
        }
        DWORD size = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
        NativePath final_name;
        if (size > 0) {
            final_name.assign(size, L'\0');
            DWORD n = GetFinalPathNameByHandleW(h, &final_name[0], size, FILE_NAME_NORMALIZED);
            error = n == 0 ? last_error() : n >= size ? ERROR_BUFFER_OVERFLOW : 0;
            final_name.resize(n < size ? n : 0);
        }
        else {
            error = last_error();
        }
        CloseHandle(h);
        if (error == 0) {
            resolved = shown_path(final_name);
        }
        return error;
    });
}

// No directory is held here: every step goes by name, so the load and the
// save name the same file whatever moves meanwhile.
int check_locked_file(const Resolved&, const NativePath&) noexcept
{
    return 0;
}

// Modes do not restrict a directory here (chmod() sets the read-only
// attribute only); the directory's ACL decides who shares it.
int check_unshared_directory(const NativePath&) noexcept
{
    return 0;
}

// Never: no link is refused for its owner here.
bool reads_for_others(const Resolved&) noexcept
{
    return false;
}

int read_resolved(const Resolved&, std::string&) noexcept
{
    return ERROR_NOT_SUPPORTED;
}

// --- Replacement --------------------------------------------------------------------
//
// Windows has no openat(), but needs none: the temporary file is opened
// without FILE_SHARE_DELETE, so nobody can rename or delete it while it is
// open, and both the rename over the target and the removal after a
// failure go through its handle (SetFileInformationByHandle), so its name
// is never used again after CreateFileW.  commit() therefore never reports
// kTempReplaced here.

namespace {

// FileRenameInfoEx (Windows 10 1809) and its flags, which older SDK headers
// do not declare; the structure is FILE_RENAME_INFO with a DWORD of flags
// in place of ReplaceIfExists.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;

// How long commit() waits for readers that hold the target open without
// FILE_SHARE_DELETE (as the C runtime's open() does, and so Python's).
constexpr double kShareWaitSeconds = 2.0;

// Renames the open `file` to the full path `target`, replacing it.  With
// `posix`, the old file's name goes at once even while others have it open
// (with FILE_SHARE_DELETE) and a read-only target is replaced like any
// other, as rename() does on POSIX.
int rename_by_handle(HANDLE file, const NativePath& target, bool posix) noexcept
{
    const size_t name_bytes = target.size() * sizeof(wchar_t);
    const size_t size = sizeof(FILE_RENAME_INFO) + name_bytes; // the name stays NUL-terminated
    auto* rename = static_cast<FILE_RENAME_INFO*>(std::calloc(1, size));
    if (rename == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // ReplaceIfExists (a BOOLEAN) and Flags share the first bytes; 1 is
    // TRUE for the one and kRenameReplaceIfExists for the other.
    const DWORD flags =
        posix ? kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly : 1;
    std::memcpy(rename, &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, target.c_str(), name_bytes);
    BOOL ok = SetFileInformationByHandle(file, posix ? kFileRenameInfoEx : FileRenameInfo, rename,
                                         static_cast<DWORD>(size));
    int error = ok ? 0 : last_error();
    std::free(rename);
    return error;
}

// Takes the read-only attribute off `target` (the classic rename refuses
// to replace such a file); true when it did, with the old attributes.  Not
// off a file of more than one name: the attribute belongs to the file, which
// keeps its other names after the rename, and would lose it under all of
// them; the rename's refusal stands.
bool clear_read_only(const NativePath& target, DWORD& attributes) noexcept
{
    attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
        return false;
    }
    HANDLE h =
        CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_STANDARD_INFO standard;
    const bool one_name =
        GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
        standard.NumberOfLinks == 1;
    CloseHandle(h);
    if (!one_name) {
        return false;
    }
    DWORD plain = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    return SetFileAttributesW(target.c_str(), plain ? plain : FILE_ATTRIBUTE_NORMAL) != 0;
}

// Whether the target is open in another handle that does not share
// deletion (a reader through the C runtime's open(), Python's included):
// opening it for DELETE is then a sharing violation.  0 when it could be
// opened, else the error.
int target_in_use(const NativePath& target) noexcept
{
    HANDLE h = CreateFileW(
        target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    CloseHandle(h);
    return 0;
}

} // namespace

Replacement::~Replacement()
{
    if (file_ == nullptr || file_ == INVALID_HANDLE_VALUE) {
        return;
    }
    if (!committed_) {
        FILE_DISPOSITION_INFO dispose = {};
        dispose.DeleteFile = TRUE;
        if (!SetFileInformationByHandle(file_, FileDispositionInfo, &dispose, sizeof dispose)) {
            // A file made read-only by set_mode() cannot be deleted as it is.
            (void)set_mode(0600);
            SetFileInformationByHandle(file_, FileDispositionInfo, &dispose, sizeof dispose);
        }
    }
    CloseHandle(file_);
}

int Replacement::begin(const Resolved& target) noexcept
{
    return begin(target.file);
}

int Replacement::begin(const NativePath& target) noexcept
{
    return error_code_of([&] {
        // Names shown to the user keep the form the target was given in, as
        // on POSIX; the rename by handle wants a full path.
        split_path(target, kPathRules, directory_, target_name_);
        NativePath absolute;
        int error = full_path(target, absolute);
        if (error == 0) {
            error = api_path(absolute, target_full_);
        }
        if (error != 0) {
            return error;
        }
        OwnerOnly owner_only;
        error = owner_only.init();
        if (error != 0) {
            return error;
        }
        const NativePath prefix = temp_prefix(target_name_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            wchar_t suffix[48];
            std::swprintf(suffix, 48, L"%lu.%016llx.tmp",
                          static_cast<unsigned long>(GetCurrentProcessId()),
                          static_cast<unsigned long long>(random_bits()));
            temp_name_ = prefix + suffix;
            temp_path_ = join(directory_, temp_name_);
            NativePath api;
            error = api_path(temp_path_, api);
            if (error != 0) {
                return error;
            }
            // CREATE_NEW never opens an existing name, a link included.
            // No FILE_SHARE_DELETE: the name cannot be taken away from the
            // file while this handle is open (and remove_stale_temps cannot
            // delete it).  Owner-only from its first moment.
            HANDLE h =
                CreateFileW(api.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                            owner_only.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                file_ = h;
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

void Replacement::keep_owner() noexcept
{
    // Nothing to copy: the new file was made owner-only, owned by the user
    // who saves, whatever the old file's security descriptor was.
}

int Replacement::write_some(const char* data, std::size_t size, std::size_t& written) noexcept
{
    DWORD done = 0;
    DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!WriteFile(file_, data, chunk, &done, nullptr)) {
        written = 0;
        return last_error();
    }
    written = done;
    return 0;
}

int Replacement::sync() noexcept
{
    return FlushFileBuffers(file_) ? 0 : last_error();
}

int Replacement::set_mode(int mode) noexcept
{
    // What os.chmod does on Windows: only the write bit counts, as the
    // read-only attribute.  Who may read the file is the DACL's matter,
    // settled when begin() created it.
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
    // The POSIX-style rename first.  Where it does not exist (before
    // Windows 10 1809, FAT, wine) or is refused (SMB shares and exFAT answer
    // ERROR_ACCESS_DENIED), the classic one, for which a read-only target
    // loses that attribute first (and gets it back if the rename still
    // fails).
    //
    // A target that a reader holds open without FILE_SHARE_DELETE cannot be
    // replaced by either until the reader closes it: readers of
    // systems.json hold it for the moment of one read, so only that - a
    // sharing violation, which the classic rename reports as
    // ERROR_ACCESS_DENIED and target_in_use() tells apart - is tried again
    // for a while.  Any other refusal is reported at once.
    const double deadline = monotonic_seconds() + kShareWaitSeconds;
    double pause = 0.001;
    bool posix = true;
    bool cleared = false;
    bool rechecked = false;
    bool in_use = false; // a sharing violation seen: the target is open
    DWORD attributes = 0;
    int error;
    for (;;) {
        error = rename_by_handle(file_, target_full_, posix);
        if (error == 0) {
            break;
        }
        if (posix && error != ERROR_SHARING_VIOLATION) {
            posix = false;
            continue;
        }
        if (!posix && error == ERROR_ACCESS_DENIED && !cleared &&
            clear_read_only(target_full_, attributes)) {
            cleared = true;
            continue;
        }
        if (error == ERROR_SHARING_VIOLATION) {
            in_use = true;
        }
        else if (error == ERROR_ACCESS_DENIED && !in_use) {
            // Probed once per save: the probe's own handle, which holds
            // DELETE access, refuses readers for its moment too.
            const int probe = target_in_use(target_full_);
            in_use = probe == ERROR_SHARING_VIOLATION;
            if (probe == 0 && !rechecked) {
                // Free now: its reader may have closed it just after the
                // rename failed.  Once more, then the refusal counts.
                rechecked = true;
                continue;
            }
        }
        const bool busy =
            in_use && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED);
        if (!busy || monotonic_seconds() >= deadline) {
            break;
        }
        sleep_seconds(pause);
        pause = (std::min)(pause * 2, 0.05);
    }
    if (error != 0) {
        if (cleared) {
            SetFileAttributesW(target_full_.c_str(), attributes);
        }
        return error;
    }
    committed_ = true;
    // Closed at once: until then this handle, which holds DELETE access, is
    // open on what is now the target, and any reader that opens it without
    // FILE_SHARE_DELETE (Python's open()) is refused.  sync() has flushed
    // the data before the rename; the rename itself is in the file system's
    // journal.
    CloseHandle(file_);
    file_ = nullptr;
    return 0;
}

namespace {

// Deletes the file at `path` (an API path) unless someone has it open: a
// writer's temporary file is open without FILE_SHARE_DELETE until its
// rename, so that opening it for DELETE is a sharing violation as long as
// its writer lives, whatever became of the writer's process id.  A
// read-only leftover loses that attribute first, through the same handle;
// a file of more than one name is no leftover.
void delete_unless_open(const NativePath& path) noexcept
{
    HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    // A writer's temporary file has one name.  A file of more is some other
    // file linked under a leftover's name (by its user, or by anyone who may
    // write into the directory): its attributes belong to all its names, so
    // it is left alone.
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        standard.NumberOfLinks != 1) {
        CloseHandle(h);
        return;
    }
    FILE_BASIC_INFO info;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) &&
        (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (info.FileAttributes == 0) {
            info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
    }
    FILE_DISPOSITION_INFO dispose = {};
    dispose.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
    CloseHandle(h);
}

} // namespace

void remove_stale_temps(const NativePath& target) noexcept
{
    try {
        NativePath directory, name, pattern, api_target;
        // While the target is missing (a removable drive pulled in the
        // middle of a classic rename on FAT, which is a delete and a
        // rename), a leftover may be the only copy of the list: keep all.
        if (api_path(target, api_target) != 0 ||
            GetFileAttributesW(api_target.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return;
        }
        split_path(target, kPathRules, directory, name);
        const NativePath prefix = temp_prefix(name);
        if (api_path(join(directory, prefix + L"*"), pattern) != 0) {
            return;
        }
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            return;
        }
        const int prefix_size = static_cast<int>(prefix.size());
        do {
            if (found.dwFileAttributes &
                (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
                continue;
            }
            // The pattern also matches short (8.3) names; the long one
            // counts.  Names differing in case only are one name here, so
            // the prefix is compared as the file system compares names.
            if (std::wcslen(found.cFileName) < prefix.size() ||
                CompareStringOrdinal(found.cFileName, prefix_size, prefix.c_str(), prefix_size,
                                     TRUE) != CSTR_EQUAL) {
                continue;
            }
            // The pid in the name only marks the store's own pattern: it may
            // have been reused since, and whether the writer lives is what
            // delete_unless_open finds out.
            NativePath path;
            if (temp_writer(found.cFileName + prefix.size(), MAXDWORD) != 0 &&
                api_path(join(directory, found.cFileName), path) == 0) {
                delete_unless_open(path);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    } catch (...) {
        // Best effort: a leftover stays for the next writer.
    }
}

void remove_stale_temps(const Resolved& target) noexcept
{
    remove_stale_temps(target.file);
}

// --- the writers' lock ----------------------------------------------------------------
//
// Windows has no fork(), and the handles are not inheritable, so a child
// process never shares the lock: no process-wide record is needed.

int open_lock_file(const NativePath& path, LockFile& lock, ForeignLink&) noexcept
{
    NativePath api;
    int error = error_code_of([&] { return api_path(path, api); });
    if (error != 0) {
        return error;
    }
    OwnerOnly owner_only;
    error = owner_only.init();
    if (error != 0) {
        return error;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT: a link under the lock's name is opened
    // itself, then refused, never followed.  Read access is all LockFileEx
    // needs, so a read-only lock file locks as well as any.  A new lock
    // file is owner-only: whoever may open it may hold the writers' lock.
    // An existing one, made before lock files were owner-only, gets the
    // owner-only DACL when this user owns it (WRITE_DAC, which an owner
    // always has); someone else's is used as it is.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(api.c_str(), GENERIC_READ | READ_CONTROL | WRITE_DAC, share,
                           owner_only.attributes(), OPEN_ALWAYS, flags, nullptr);
    bool existed = h != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        h = CreateFileW(api.c_str(), GENERIC_READ, share, owner_only.attributes(), OPEN_ALWAYS,
                        flags, nullptr);
        existed = false;
    }
    if (h == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
        error = last_error();
        CloseHandle(h);
        return error;
    }
    if (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return ERROR_CANT_ACCESS_FILE;
    }
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        error = last_error();
        CloseHandle(h);
        return error;
    }
    // Byte-range locks are mandatory here: the lock on the first byte of a
    // file of content under another name too (systems.json itself, any file
    // of the user's linked under the lock's name) would refuse every other
    // reader of that byte while a writer holds it.  An empty one (a copy of
    // the directory made of links shares its lock file) locks nothing
    // anyone reads.
    if (standard.NumberOfLinks > 1 && standard.EndOfFile.QuadPart != 0) {
        CloseHandle(h);
        return ERROR_CANT_ACCESS_FILE;
    }
    // Only an empty file of one name: a file of the user's that someone
    // hard-linked under the lock's name keeps its DACL.
    if (existed && standard.NumberOfLinks == 1 && standard.EndOfFile.QuadPart == 0) {
        owner_only.restrict_own(h);
    }
    lock.file = h;
    lock.id = 1;
    return 0;
}

int open_lock_file(const Resolved&, const NativePath& path, LockFile& lock,
                   ForeignLink& foreign) noexcept
{
    return open_lock_file(path, lock, foreign);
}

int lock_path_for(const NativePath& target, NativePath& lock_path) noexcept
{
    return error_code_of([&] {
        // The file system drops trailing dots and spaces from a name
        // ("systems.json." opens systems.json): the lock goes by the name
        // left, or two spellings of one file would lock two lock files.  A
        // "\\?\" path is taken literally, dots and all.
        NativePath named = target;
        NativePath full;
        if (!is_extended(target) && full_path(target, full) == 0) {
            NativePath directory, name, full_directory, full_name;
            split_path(target, kPathRules, directory, name);
            split_path(full, kPathRules, full_directory, full_name);
            if (!full_name.empty() && name.size() > full_name.size() &&
                name.compare(0, full_name.size(), full_name) == 0 &&
                name.find_first_not_of(L". ", full_name.size()) == NativePath::npos) {
                named = target.substr(0, target.size() - name.size()) + full_name;
            }
        }
        lock_path = lock_path_beside(named, kPathRules);
        return 0;
    });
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

// --- waiting for the lock ---------------------------------------------------------

struct LockWait::Shared {
    // The caller and the thread; the last one to leave frees it.
    std::atomic<int> owners{2};
    HANDLE copy = nullptr; // the thread's handle of the lock file
    // The thread's outcome, `busy` until it has one; `error` is written
    // before it.
    std::atomic<LockResult> outcome{LockResult::busy};
    int error = 0;
    HANDLE done = nullptr; // set by the thread when it has its outcome
};

namespace {

void leave(LockWait::Shared* shared) noexcept
{
    if (shared->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (shared->copy != nullptr) {
            CloseHandle(shared->copy);
        }
        if (shared->done != nullptr) {
            CloseHandle(shared->done);
        }
        delete shared;
    }
}

DWORD WINAPI wait_in_thread(void* argument) noexcept
{
    auto* shared = static_cast<LockWait::Shared*>(argument);
    // The handle was opened for synchronous I/O, so this call waits until
    // the lock is had.  A duplicated handle is the same file object, which
    // owns the lock: the caller's handle keeps it after this one closes.
    OVERLAPPED overlapped = {};
    int error = 0;
    if (!LockFileEx(shared->copy, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &overlapped)) {
        error = last_error();
    }
    CloseHandle(shared->copy);
    shared->copy = nullptr;
    shared->error = error;
    shared->outcome.store(error == 0 ? LockResult::acquired : LockResult::failed,
                          std::memory_order_release);
    SetEvent(shared->done);
    leave(shared);
    return 0;
}

} // namespace

LockWait::~LockWait()
{
    if (shared_ != nullptr) {
        leave(shared_);
    }
}

int LockWait::start(const LockFile& lock) noexcept
{
    auto* shared = new (std::nothrow) Shared;
    if (shared == nullptr) {
        return kNoMemory;
    }
    int error = 0;
    shared->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (shared->done == nullptr ||
        !DuplicateHandle(GetCurrentProcess(), lock.file, GetCurrentProcess(), &shared->copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        error = last_error();
        shared->copy = nullptr;
    }
    if (error == 0) {
        HANDLE thread = CreateThread(nullptr, 0, wait_in_thread, shared, 0, nullptr);
        if (thread != nullptr) {
            CloseHandle(thread);
            shared_ = shared;
            return 0;
        }
        error = last_error();
    }
    shared->owners.store(1);
    leave(shared);
    return error;
}

LockResult LockWait::wait(double seconds, int& error) noexcept
{
    LockResult outcome = shared_->outcome.load(std::memory_order_acquire);
    if (outcome == LockResult::busy) {
        const double ms = (std::max)(seconds, 0.0) * 1000 + 1;
        WaitForSingleObject(shared_->done, static_cast<DWORD>((std::min)(ms, 1e9)));
        outcome = shared_->outcome.load(std::memory_order_acquire);
    }
    if (outcome == LockResult::failed) {
        error = shared_->error;
    }
    return outcome;
}

// Python's own test (_Py_GetLocaleEncoding): "cp" and the ANSI code page.
bool locale_is_utf8() noexcept
{
    return GetACP() == CP_UTF8;
}

} // namespace quelmo::platform
