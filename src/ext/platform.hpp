// platform.hpp - the operating-system calls of the file store and the
// writers' lock, behind one small interface.
//
// platform_posix.cpp implements it for Linux and other POSIX systems;
// platform_win.cpp for Windows.  Neither includes a Python header: the
// layer works on native paths and native error codes only, so that it can be
// built and tested on its own (tests/native/platform_test.cpp), also as a
// Windows program.  os_bridge.hpp converts between these and Python objects.
//
// Every function is noexcept and may run with the GIL released: a failure,
// an allocation failure included, comes back as an error code (errno on
// POSIX, a Win32 error code on Windows), never as a C++ exception, because
// nothing can catch one in a thread that has let go of the interpreter.
#pragma once

#include "platform_names.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <thread>

namespace quelmo::platform {

#ifdef _WIN32
using NativePath = std::wstring;
using FileHandle = void*;
// Text-mode writing ends lines with "\r\n" here.
inline constexpr bool kTextKeepsNewlines = false;
// Either slash separates; "C:" before the last one makes it the drive's root.
inline constexpr PathRules<wchar_t> kPathRules{L"\\/", true};
#else
using NativePath = std::string;
using FileHandle = int;
// Text-mode writing leaves "\n" as it is.
inline constexpr bool kTextKeepsNewlines = true;
inline constexpr PathRules<char> kPathRules{"/", false};
#endif
extern const FileHandle kNoFile;

// The error code of an allocation failure: ENOMEM, ERROR_NOT_ENOUGH_MEMORY.
extern const int kNoMemory;
// The error code of any other C++ exception in the layer: EIO on POSIX,
// ERROR_IO_DEVICE on Windows, an input/output error, since the operation
// did not complete.  None is expected - the layer's own C++ (strings of
// native paths) reports only bad_alloc - but nothing may escape.
extern const int kUnexpectedError;

// The error code of `body` (which returns 0 or an error code): its result,
// or for a C++ exception, kNoMemory (std::bad_alloc) or kUnexpectedError
// (anything else).  Unlike quelmo::guarded, which sets a Python exception,
// this needs no interpreter, so it can run with the GIL released.
template <class Body> int error_code_of(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        return kUnexpectedError;
    }
}

// The error code of a file that is neither a regular file nor a directory
// (a FIFO, a socket, a device): reading it could block for ever, and a save
// must not replace it.  No native code has this value.
constexpr int kNotRegular = -2;
// The error code of a path that no longer names the file an operation
// locked (see check_locked_file()).  No native code has this value.
constexpr int kNotLocked = -3;
// The error code of a directory that others share (see
// check_unshared_directory()).  No native code has this value.
constexpr int kSharedDirectory = -4;

// A second handle (descriptor) of the same open file, which the caller
// closes with close_file(); 0 or an error code.
int duplicate_file(FileHandle file, FileHandle& copy) noexcept;
void close_file(FileHandle file) noexcept;

// A symbolic link that is not followed because it belongs to another user
// (not this process's effective user, not root): its path and its owner,
// whose name is empty when the user database has none.
struct ForeignLink {
    NativePath link;
    unsigned long owner = 0;
    std::string owner_name;
};

// The file an operation works on, found once: its path, and on POSIX its
// directory, opened when every link on the way to it had been checked.  The
// lock file, the temporary file, the rename, the owner's stat and the scan
// for leftovers all work relative to that descriptor, so a directory that
// someone swaps for a link in the meantime cannot send them elsewhere.
struct Resolved {
    NativePath file;
#ifndef _WIN32
    // An O_PATH descriptor where the system has them (search permission is
    // all it needs), or -1 with the error that left it unopened (a missing
    // directory), which the lock and the save then report as their own.
    int directory = -1;
    int directory_error = 0;
    // The effective user that resolved it, asked once for the operation.
    unsigned long euid = 0;
#endif
    Resolved() = default;
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    ~Resolved();
};

// The file that `path` names, with symbolic links in its last component
// followed (also to a target that does not exist yet), and its directory
// (see Resolved).  0, or an error code: a loop of links, kNotRegular for a
// FIFO, socket or device, or kForeignLink with `foreign` filled in for a
// link of another user.
int resolve_final_link(const NativePath& path, Resolved& resolved, ForeignLink& foreign) noexcept;
// Whether `named`, looked up by name now (links followed, as a read of it
// by name goes), still names the file that `resolved` found: the entry
// under its name in the directory it holds (never followed) is the same
// file, or neither exists.  0; kNotLocked when they differ (a directory on
// the way moved, a link switched); kNotRegular when that file is a FIFO,
// socket or device.  Without a held directory (a missing one) only the
// last is looked at; on Windows, where every step goes by name, 0.
int check_locked_file(const Resolved& resolved, const NativePath& named) noexcept;
// Whether the process that resolved `resolved` may read files that the
// owners of the directories it works in cannot (root on POSIX): a user who
// swaps a directory of theirs for a link just while such a process reads
// by name, and back, would have root copy root's own files into theirs.
// Never on Windows, where no link is refused for its owner.
bool reads_for_others(const Resolved& resolved) noexcept;
// The whole content of the file `resolved` names, read through its
// directory without following a link; 0 or an error code (kNotRegular for
// a FIFO, socket or device, EISDIR for a directory, ELOOP for a link).
int read_resolved(const Resolved& resolved, std::string& content) noexcept;
// kSharedDirectory when the directory `directory` (links followed) is one
// that others share - sticky, or writable by its group or by others and
// not the effective user's - and so must not be made owner-only; else 0 (a
// missing directory too: the caller's own call reports it).  Always 0 on
// Windows, where modes do not restrict a directory.
int check_unshared_directory(const NativePath& directory) noexcept;
// 0 when every symbolic link the kernel would follow on the way to the
// directory `directory`, its last component included, may be followed (see
// resolve_final_link()); kForeignLink with `foreign` filled in for a link of
// another user.  Anything else (a missing component, a loop) is 0: the
// caller's own call on the directory reports it.  `only_if_missing`: 0 at
// once when the directory exists (links followed).
int check_directory_links(const NativePath& directory, bool only_if_missing,
                          ForeignLink& foreign) noexcept;
// The error of a link that resolve_final_link() or open_lock_file() refused
// for its owner: EACCES on POSIX, ERROR_ACCESS_DENIED on Windows, where no
// link is refused for its owner.
extern const int kForeignLink;
// kNotRegular when `path` (links followed) names a FIFO, socket or device,
// else 0: a missing or unreadable file is left to the reader to report.
int check_readable(const NativePath& path) noexcept;
// The directory part of `path` ("." for a bare name); 0 or kNoMemory.
inline int directory_of(const NativePath& path, NativePath& directory) noexcept
{
    return error_code_of([&] {
        NativePath name;
        split_path(path, kPathRules, directory, name);
        return 0;
    });
}

// --- replacing a file --------------------------------------------------------

// One replacement of a file by a new one, the way a careful editor saves:
// a temporary file is created beside the target (exclusively, never through
// a link, owner-only from its first moment), written, synced and restricted
// through its descriptor only, and put in the target's place by one rename.
// Its name is used again only for that rename, and just before it the name
// must still refer to the open file.  Until commit() succeeds, the
// destructor removes the temporary file again.
class Replacement {
public:
    Replacement() noexcept = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // commit() found another file under the temporary name: nothing was
    // replaced.
    static constexpr int kTempReplaced = -1;

    // Opens the directory of `target` and creates the temporary file in it;
    // 0 or an error code (the directory is the file to name in a message).
    int begin(const NativePath& target) noexcept;
    // The same in the directory that resolve_final_link() opened.
    int begin(const Resolved& target) noexcept;
    // The open temporary file, for writing into it (the store does so
    // through os_bridge::open_io_descriptor); owned by this object.
    FileHandle file() const noexcept { return file_; }
    // Gives the temporary file the owner and group of the file it replaces
    // where the process may (best effort, see the definitions).
    void keep_owner() noexcept;
    // One write of at most `size` bytes to the temporary file; `written`
    // says how many went.  0 or an error code (EINTR included: the caller
    // decides whether to go on).
    int write_some(const char* data, std::size_t size, std::size_t& written) noexcept;
    int sync() noexcept;
    // chmod through the descriptor; 0 or an error code.
    int set_mode(int mode) noexcept;
    // Checks that the temporary name still refers to the open file, renames
    // it over the target and makes the rename durable; 0, kTempReplaced or
    // an error code.  An error with committed() true came after the rename:
    // the new file is in place, but may not survive a crash.
    int commit() noexcept;
    bool committed() const noexcept { return committed_; }

    const NativePath& directory() const noexcept { return directory_; }
    const NativePath& temp_path() const noexcept { return temp_path_; }

private:
    NativePath directory_;
    NativePath target_name_;
    NativePath temp_name_;
    NativePath temp_path_;
    // begin() in the directory of `target`: the one `resolved` opened, or
    // (without it) the one its name finds now.
    int begin_in(const NativePath& target, const Resolved* resolved) noexcept;

#ifdef _WIN32
    NativePath target_full_; // the rename by handle wants a full path
    FileHandle file_ = nullptr;
#else
    int dir_ = -1;
    FileHandle file_ = -1;
    // The temporary file as created (one fstat serves keep_owner and the
    // identity check of commit: an open file's device and inode never change).
    unsigned long long temp_dev_ = 0;
    unsigned long long temp_ino_ = 0;
    unsigned temp_uid_ = 0;
    unsigned temp_gid_ = 0;
#endif
    bool committed_ = false;
};

// Removes the temporary files that writers killed in the middle of a save
// left beside `target`: only names of the store's own pattern for this
// target, and only when their writer is provably gone.  Best effort; meant
// for the holder of the writers' lock.
void remove_stale_temps(const NativePath& target) noexcept;
void remove_stale_temps(const Resolved& target) noexcept;

// --- the writers' lock ---------------------------------------------------------

// An open lock file.  While it is open it is recorded process-wide, so that
// a child made by fork() closes its copy at once: the child then neither
// holds nor waits on a lock its parent holds.
struct LockFile {
    FileHandle file = kNoFile;
    std::uint64_t id = 0;
};

// The lock file of `target`: "<name>.lock" beside it, or for a name too
// long for that, a shortened name with a hash of the full one.  The name is
// the one the file system gives the file: on Windows, where "systems.json."
// and "systems.json " open systems.json itself, the last component as
// GetFullPathNameW leaves it, so that every spelling of one file shares one
// lock; the directory part stays as given, as messages show it.  0 or an
// error code.
int lock_path_for(const NativePath& target, NativePath& lock_path) noexcept;
// Opens the lock file without following a link, creating it owner
// read/write only whatever the umask; 0 or an error code (kForeignLink with
// `foreign` filled in for a link of another user under the lock's name).
int open_lock_file(const NativePath& path, LockFile& lock, ForeignLink& foreign) noexcept;
// The same for the lock file `path` of `target`, in the directory that
// resolve_final_link() opened.
int open_lock_file(const Resolved& target, const NativePath& path, LockFile& lock,
                   ForeignLink& foreign) noexcept;
// Whether an error of open_lock_file means that the directory itself does
// not exist (there is nothing to protect yet).
bool is_missing_directory(int error) noexcept;
enum class LockResult { acquired, busy, failed };
// Tries once to take the exclusive lock; `error` is set for `failed`.
// Closing the file releases the lock, as does the death of the process.
LockResult try_lock(const LockFile& lock, int& error) noexcept;
void close_lock_file(LockFile& lock) noexcept;

// A wait for the lock in the system's own blocking call (flock, LockFileEx),
// so that the waiter is woken the moment the holder lets go.  A writer that
// polled would find the lock free only if it happened to look in the
// microseconds between a looping writer's release and its next lock, and
// could wait for ever behind it.  The blocking call cannot be bounded in
// time, so it runs in a thread of its own, on a second descriptor (handle)
// of the same open file: the lock it takes belongs to that open file, which
// the caller's LockFile keeps.  A caller that stops waiting (time is up, a
// signal) just leaves: the thread, once it has the lock, closes its
// descriptor, and the lock goes with the caller's own close.
class LockWait {
public:
    LockWait() noexcept = default;
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;
    // Leaves a wait still running to end on its own.
    ~LockWait();

    // Starts the waiting thread for `lock`, which must stay open until the
    // wait has ended or been left; 0 or an error code (then nothing runs).
    int start(const LockFile& lock) noexcept;
    // Waits at most `seconds` for the outcome: `acquired`, `failed` with
    // `error` set, or `busy` while the thread still waits.
    LockResult wait(double seconds, int& error) noexcept;

    struct Shared; // between the caller and the thread

private:
    Shared* shared_ = nullptr;
};

// Whether the locale's encoding, the one Python's text files use by default
// (nl_langinfo(CODESET), or the ANSI code page on Windows), is UTF-8.
bool locale_is_utf8() noexcept;

// --- portable C++; the same on every platform -----------------------------------

inline double monotonic_seconds() noexcept
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline void sleep_seconds(double seconds) noexcept
{
    try {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } catch (...) {
        // A clock failure only makes the wait shorter: the caller polls.
    }
}

} // namespace quelmo::platform
