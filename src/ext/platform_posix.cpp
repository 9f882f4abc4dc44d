// platform_posix.cpp - the platform layer on POSIX systems.
#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <fcntl.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Where random bytes come from.  A header is no proof that its function
// exists: glibc before 2.25 and macOS ship <sys/random.h> without
// getrandom(), so the C library's version decides.  Older glibc on Linux
// makes the system call itself (the kernel has it since 3.17); macOS and
// the BSDs have arc4random_buf(), which cannot fail.
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#include <cstdlib>
#define QUELMO_RANDOM_ARC4 1
#elif defined(__linux__) && defined(__GLIBC__) &&                                                  \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
#include <sys/random.h>
#define QUELMO_RANDOM_GETRANDOM 1
#elif defined(__linux__) && !defined(__GLIBC__)
#include <sys/random.h> // musl (1.1.20 and later)
#define QUELMO_RANDOM_GETRANDOM 1
#elif defined(__linux__)
#include <sys/syscall.h>
#endif

// openat2() (Linux 5.6) where the kernel headers know it; without them the
// links on the way to a directory are looked at one component at a time.
#if defined(__linux__) && defined(__has_include)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2)
#define QUELMO_HAVE_OPENAT2 1
#endif
#endif
#endif

namespace quelmo::platform {

const FileHandle kNoFile = -1;
const int kNoMemory = ENOMEM;
const int kUnexpectedError = EIO;
const int kForeignLink = EACCES;

namespace {

// open() and openat() that retry when a signal interrupts them.
int open_retrying(const char* path, int flags, mode_t mode) noexcept
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openat_retrying(int dir, const char* name, int flags, mode_t mode) noexcept
{
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void close_quietly(int fd) noexcept
{
    // No retry on EINTR: the descriptor is gone either way on Linux, and a
    // retry could close one that another thread has just opened.
    if (fd >= 0) {
        ::close(fd);
    }
}

#if !defined(QUELMO_RANDOM_ARC4)
// One attempt of the kernel's getrandom(), without blocking: the number of
// bytes, or -1 with errno set (ENOSYS where neither the C library nor the
// kernel has it).
ssize_t kernel_random(void* buffer, size_t size) noexcept
{
#if defined(QUELMO_RANDOM_GETRANDOM)
    return ::getrandom(buffer, size, GRND_NONBLOCK);
#elif defined(SYS_getrandom)
    constexpr unsigned kNonBlock = 0x0001; // GRND_NONBLOCK in <linux/random.h>
    return ::syscall(SYS_getrandom, buffer, size, kNonBlock);
#else
    (void)buffer;
    (void)size;
    errno = ENOSYS;
    return -1;
#endif
}
#endif

// Fills `value` with random bits for a temporary file's name; 0 or an error
// code.  Without getrandom() (a kernel older than 3.17) or before the
// kernel's pool is ready (EAGAIN, early in boot) /dev/urandom serves; when
// that fails too the save fails rather than take a guessable name.
int random_bits(std::uint64_t& value) noexcept
{
#if defined(QUELMO_RANDOM_ARC4)
    ::arc4random_buf(&value, sizeof value);
    return 0;
#else
    ssize_t n;
    do {
        n = kernel_random(&value, sizeof value);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof value)) {
        return 0;
    }
    int fd = open_retrying("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t have = 0;
    int error = 0;
    while (have < sizeof value && error == 0) {
        n = ::read(fd, bytes + have, sizeof value - have);
        if (n > 0) {
            have += static_cast<size_t>(n);
        }
        else if (n == 0 || errno != EINTR) {
            error = n == 0 ? EIO : errno;
        }
    }
    close_quietly(fd);
    return error;
#endif
}

// fsync() for durability.  On macOS fsync() only hands the data to the
// drive, whose cache may still lose it at a power cut; F_FULLFSYNC also
// flushes that cache.  File systems that refuse it (network and FAT
// volumes, some external drives) get fsync(), as SQLite does.  0, or -1
// with errno set.
int sync_to_disk(int fd) noexcept
{
#if defined(F_FULLFSYNC)
    if (::fcntl(fd, F_FULLFSYNC) == 0) {
        return 0;
    }
#endif
    return ::fsync(fd);
}

bool process_alive(pid_t pid) noexcept
{
    // EPERM: it exists, it only belongs to someone else.
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

// How old (by its modification time) a temporary file whose flock is free
// must be to go although the pid in its name lives: pids are reused (a
// container runs the tool as the same pid every time, and pid 1 never dies),
// and the minute covers a live writer's moment between creating its file and
// locking it.
constexpr time_t kOrphanAge = 60;

// Removes the temporary file `name` if nobody writes it any more: a writer
// holds an flock on its temporary file from creation to close, and the
// kernel drops that lock when the writer dies.  `writer_gone`: the pid in
// the name is no live process.  The name must still refer to the file
// examined.
void remove_if_unused(int dir, const char* name, bool writer_gone) noexcept
{
    int fd = openat_retrying(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    struct stat opened;
    struct stat named;
    bool unused = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    if (unused && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        unused = writer_gone || opened.st_mtime < ::time(nullptr) - kOrphanAge;
    }
    else if (unused) {
        // Busy: a live writer.  Any other failure (a file system without
        // flock) leaves the dead pid as the proof.
        unused = writer_gone && errno != EWOULDBLOCK && errno != EINTR;
    }
    if (unused && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        (void)::unlinkat(dir, name, 0);
    }
    close_quietly(fd);
}

// Whether a symbolic link with owner `owner` may be followed: only a link of
// this process's effective user or of root.  Anyone else's link, wherever
// it lies, could send the writer to a file of that user's choosing - any
// file of root's, or one of their own, which root then leaves to them, keys
// and all - so it is refused (EACCES), as systemd's chase() refuses an
// unsafe transition and Linux's protected_symlinks a link in a sticky
// directory.  That holds for the owner of the directory too: their link in
// their own directory is theirs to follow, not root's on their behalf.
bool may_follow(uid_t owner) noexcept
{
    return owner == ::geteuid() || owner == 0;
}

// Fills `foreign` for the link `link` of user `owner`; kForeignLink.  May
// throw bad_alloc.
int refuse_link(const NativePath& link, uid_t owner, ForeignLink& foreign)
{
    foreign.link = link;
    foreign.owner = owner;
    foreign.owner_name.clear();
    char buffer[1024];
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(owner, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        foreign.owner_name = found->pw_name;
    }
    return kForeignLink;
}

// How a directory on the way to a file is held: for searching only where
// the system can (O_PATH, Linux), so that a directory the process may enter
// but not list is no obstacle, as it is none to a lookup by name.
#if defined(O_PATH)
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close_quietly(fd_); }
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept
    {
        close_quietly(fd_);
        fd_ = fd;
    }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The directory `directory` (relative to `start`), opened by the kernel in
// one openat2() with RESOLVE_NO_SYMLINKS (Linux 5.6) when there is no link
// at all on the way: the common case, one call.  -1 with errno set; ELOOP
// also where the kernel cannot tell (an older kernel, a seccomp filter):
// the caller then walks the components itself.
int open_without_links(int start, const NativePath& directory) noexcept
{
#ifdef QUELMO_HAVE_OPENAT2
    struct open_how how = {};
    how.flags = kDirectoryFlags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, start, directory.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        return static_cast<int>(fd);
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
        return -1; // before any link: the lookup by name fails the same way
    }
#else
    (void)start;
    (void)directory;
#endif
    errno = ELOOP;
    return -1;
}

// Opens the directory `directory`, relative to `start` unless it is
// absolute, one component at a time, applying may_follow() to every symbolic
// link on the way - its own components, and those of each link's target in
// turn - so that a link of another user (say the user's ~/.config/quelmo
// made a link to /etc) cannot redirect the file and its lock file.  Each
// step looks at what the previous one opened, never at a name again, so
// the result is the directory that was checked whatever is renamed
// meanwhile.  `shown` is the path the components are named by in a
// refusal ("" for the root, "." for the working directory); `budget` bounds
// the links, as the kernel does.  0 with `out` open, or an error code:
// kForeignLink with `foreign` filled in, ELOOP, or the error of the
// component that is missing or cannot be searched.  May throw bad_alloc.
int walk_directory(int start, const NativePath& directory, const NativePath& shown,
                   ForeignLink& foreign, int& budget, Descriptor& out)
{
    // An absolute path's first component is looked up by its absolute name
    // ("/home"), not in a descriptor of "/": what "/" names is then what
    // every other call by name sees, also where it differs from the
    // kernel's root (qemu-user's -L prefix, which holds "/" but not "/tmp").
    const bool absolute = !directory.empty() && directory[0] == '/';
    Descriptor current;
    if (!absolute) {
        current.reset(openat_retrying(start, ".", kDirectoryFlags, 0));
        if (current.get() < 0) {
            return errno;
        }
    }
    // How a refusal names the components before `end`: only built for one.
    auto shown_until = [&](size_t end) {
        NativePath named = shown;
        for (size_t at = 0; at < end;) {
            size_t stop = (std::min)(directory.find('/', at), end);
            if (stop > at && directory.compare(at, stop - at, ".") != 0) {
                named += "/";
                named.append(directory, at, stop - at);
            }
            at = stop + 1;
        }
        return named;
    };
    char buffer[NAME_MAX + 2]; // "/" (at the root) and the name
    size_t pos = 0;
    while (pos < directory.size()) {
        size_t end = directory.find('/', pos);
        end = end == NativePath::npos ? directory.size() : end;
        const size_t length = end - pos;
        const size_t begin = pos;
        pos = end + 1;
        if (length == 0 || (length == 1 && directory[begin] == '.')) {
            continue;
        }
        if (length > NAME_MAX) {
            return ENAMETOOLONG;
        }
        const bool at_root = current.get() < 0;
        buffer[0] = '/';
        char* const name = at_root ? buffer : buffer + 1;
        std::memcpy(buffer + 1, directory.data() + begin, length);
        buffer[length + 1] = '\0';
        const int in = at_root ? AT_FDCWD : current.get();
        struct stat st;
        if (::fstatat(in, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!may_follow(st.st_uid)) {
                return refuse_link(shown_until(end), st.st_uid, foreign);
            }
            if (--budget < 0) {
                return ELOOP;
            }
            // On the heap: each link met recurses, up to `budget` frames deep.
            NativePath target(PATH_MAX, '\0');
            ssize_t n = ::readlinkat(in, name, &target[0], target.size());
            if (n < 0) {
                return errno;
            }
            if (n == 0 || static_cast<size_t>(n) >= target.size()) {
                return ENAMETOOLONG;
            }
            target.resize(static_cast<size_t>(n));
            if (at_root && target[0] != '/') {
                target.insert(0, 1, '/'); // relative to the root
            }
            Descriptor next;
            if (int error = walk_directory(current.get(), target,
                                           target[0] == '/' ? NativePath() : shown_until(begin),
                                           foreign, budget, next)) {
                return error;
            }
            current.reset(next.release());
            continue;
        }
        // O_NOFOLLOW: a link put in its place since the look above is
        // refused (ELOOP, ENOTDIR), never followed.
        int fd = openat_retrying(in, name, kDirectoryFlags | O_NOFOLLOW, 0);
        if (fd < 0) {
            return errno;
        }
        current.reset(fd);
    }
    if (current.get() < 0) {
        // The root itself ("/", "/.").
        current.reset(open_retrying("/", kDirectoryFlags, 0));
        if (current.get() < 0) {
            return errno;
        }
    }
    out.reset(current.release());
    return 0;
}

// open_without_links(), or where a link is on the way, walk_directory().
// `shown` nullptr: the components are named from the root, or from the
// working directory, as `directory` itself is.
int open_checked_directory(int start, const NativePath& directory, const NativePath* shown,
                           ForeignLink& foreign, int& budget, Descriptor& out)
{
    int fd = open_without_links(start, directory);
    if (fd >= 0) {
        out.reset(fd);
        return 0;
    }
    if (errno != ELOOP) {
        return errno;
    }
    if (shown != nullptr) {
        return walk_directory(start, directory, *shown, foreign, budget, out);
    }
    const bool absolute = !directory.empty() && directory[0] == '/';
    return walk_directory(start, directory, absolute ? NativePath() : NativePath("."), foreign,
                          budget, out);
}

// --- lock files held by this process, for fork() ----------------------------------
//
// flock() locks belong to the open file description, which a child made by
// fork() shares: as long as the child keeps its copy of the descriptor, the
// lock stays held (by the child, for its whole life) and the child itself
// waits in vain on a fresh open of the same file.  Every open lock file is
// therefore recorded here, and a pthread_atfork child handler closes the
// child's copies before fork() returns in the child - for os.fork() and for
// a fork() made by any C code alike.  The mutex makes "open and record" and
// "forget and close" single steps with respect to fork(): the prepare
// handler takes it, so no descriptor is ever half recorded in the child.
// The child handler only calls close(), which is async-signal-safe, and
// unlocks the mutex its own thread took in prepare, as pthread_atfork
// intends.  A full table refuses the open (EMFILE) instead of allocating.

constexpr int kMaxLockFiles = 1024;

struct Held {
    int fd;
    std::uint64_t id; // 0: free
};

pthread_mutex_t g_held_mutex = PTHREAD_MUTEX_INITIALIZER;
Held g_held[kMaxLockFiles];
std::uint64_t g_last_id = 0;
bool g_fork_handlers = false;

// Waits whose caller left (a timeout, Ctrl-C) while their thread still
// waits: such a thread, its descriptor of the lock file and its pipe stay
// until the holder lets go, which may be never.  Past this many, a new wait
// polls instead of adding one more, so that a caller retrying against a
// stuck holder runs out of neither descriptors nor threads.  A fork()
// child has none of those threads.
constexpr int kMaxLeftWaits = 4;
std::atomic<int> g_left_waits{0};

void held_prepare()
{
    pthread_mutex_lock(&g_held_mutex);
}

void held_parent()
{
    pthread_mutex_unlock(&g_held_mutex);
}

void held_child()
{
    for (Held& held : g_held) {
        if (held.id != 0) {
            ::close(held.fd);
            held.id = 0;
            held.fd = -1;
        }
    }
    g_left_waits.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_held_mutex);
}

class HeldGuard {
public:
    HeldGuard() noexcept { pthread_mutex_lock(&g_held_mutex); }
    HeldGuard(const HeldGuard&) = delete;
    HeldGuard& operator=(const HeldGuard&) = delete;
    ~HeldGuard() { pthread_mutex_unlock(&g_held_mutex); }
};

// A lock file created by root in another user's directory (sudo with the
// user's HOME) goes to the directory's owner, so that the user can still
// open it afterwards.  `dir` is the directory's descriptor, or AT_FDCWD
// for the directory that `path` names; `euid` the effective user.
void give_to_directory_owner(int fd, int dir, const NativePath& path, uid_t euid) noexcept
{
    if (euid != 0) {
        return;
    }
    try {
        struct stat st;
        int rc;
        if (dir != AT_FDCWD) {
            rc = ::fstat(dir, &st);
        }
        else {
            NativePath directory, name;
            split_path(path, kPathRules, directory, name);
            rc = ::stat(directory.c_str(), &st);
        }
        if (rc == 0 && st.st_uid != 0) {
            (void)::fchown(fd, st.st_uid, st.st_gid);
        }
    } catch (...) {
        // Best effort: the lock file stays root's.
    }
}

// A lock file of ours that lost its write bit (made by an older writer
// under a umask such as 0277) is made owner read/write again; anything
// else (a file with other names included) stays as it is.  0 when
// repaired.
int repair_lock_mode(int dir, const char* name, uid_t euid) noexcept
{
    int fd = openat_retrying(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    int error = EACCES;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == euid && st.st_nlink == 1 &&
        (st.st_mode & 07777) != 0600) {
        error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    }
    close_quietly(fd);
    return error;
}

// Opens (creating it if needed) the lock file `path`: the name `name` in
// the directory `dir`, or with AT_FDCWD the path itself, for the effective
// user `euid`.  0 or an error code.  May throw bad_alloc.
int open_lock_descriptor(int dir, const char* name, const NativePath& path, uid_t euid, int& out,
                         ForeignLink& foreign)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool repaired = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The lock file exists on every call but the first: open it, and
        // create it (exclusively) only when it is missing.
        bool created = false;
        int fd = openat_retrying(dir, name, flags, 0);
        if (fd < 0 && errno == ENOENT) {
            created = true;
            fd = openat_retrying(dir, name, flags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) {
                continue; // made in between by another writer: open it
            }
        }
        else if (fd < 0 && errno == EACCES && !repaired) {
            repaired = true;
            if (repair_lock_mode(dir, name, euid) == 0) {
                continue;
            }
            errno = EACCES;
        }
        if (fd < 0 && errno == ELOOP) {
            // A link is never opened as the lock; one of another user's
            // is named with its owner, as a link to the target would be.
            struct stat link;
            if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
                !may_follow(link.st_uid)) {
                return refuse_link(path, link.st_uid, foreign);
            }
            errno = ELOOP;
        }
        if (fd < 0) {
            return errno;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            close_quietly(fd);
            return error;
        }
        // A FIFO, socket or device under the lock's name is nothing to lock.
        if (!S_ISREG(st.st_mode)) {
            close_quietly(fd);
            return EINVAL;
        }
        // Owner read/write whatever the umask; a lock file of another user
        // keeps the mode its owner chose.  So does a file with other names:
        // someone who can write the directory may have hard-linked one of
        // our files (a shared or executable one) under the lock's name.
        if ((created || (st.st_uid == euid && st.st_nlink == 1)) && (st.st_mode & 07777) != 0600 &&
            ::fchmod(fd, 0600) != 0) {
            int error = errno;
            close_quietly(fd);
            return error;
        }
        if (created) {
            give_to_directory_owner(fd, dir, path, euid);
        }
        out = fd;
        return 0;
    }
    return EAGAIN;
}

} // namespace

int duplicate_file(FileHandle file, FileHandle& copy) noexcept
{
    copy = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    return copy >= 0 ? 0 : errno;
}

void close_file(FileHandle file) noexcept
{
    close_quietly(file);
}

Resolved::~Resolved()
{
    close_quietly(directory);
}

int resolve_final_link(const NativePath& path, Resolved& resolved, ForeignLink& foreign) noexcept
{
    close_quietly(resolved.directory);
    resolved.directory = -1;
    resolved.directory_error = 0;
    resolved.euid = ::geteuid();
    return error_code_of([&] {
        NativePath current = path;
        NativePath directory, name;
        split_path(current, kPathRules, directory, name);
        if (path.size() >= PATH_MAX) {
            // No call can name it, so the store cannot read it: nothing is
            // looked up, and nothing made beside the file a link of it
            // points to, which could still be named.
            resolved.file = current;
            resolved.directory_error = ENAMETOOLONG;
            return 0;
        }
        // Bounded like the kernel's own limit on nested links.
        int budget = 40;
        Descriptor dir;
        int error = open_checked_directory(AT_FDCWD, directory, nullptr, foreign, budget, dir);
        for (int depth = 0; depth < 40; ++depth) {
            if (error == kForeignLink || error == ELOOP) {
                return error;
            }
            resolved.file = current;
            if (error != 0) {
                // A missing directory, or one that cannot be searched: the
                // lock and the save report it.
                resolved.directory_error = error;
                return 0;
            }
            struct stat st;
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                resolved.directory = dir.release(); // a new file, or an error for later steps
                return 0;
            }
            if (!S_ISLNK(st.st_mode)) {
                resolved.directory = dir.release();
                // A directory is left to the rename, which refuses it.
                return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : kNotRegular;
            }
            if (!may_follow(st.st_uid)) {
                return refuse_link(current, st.st_uid, foreign);
            }
            char buffer[4096];
            ssize_t n = ::readlinkat(dir.get(), name.c_str(), buffer, sizeof buffer);
            if (n < 0) {
                return errno;
            }
            if (n == 0 || static_cast<size_t>(n) >= sizeof buffer) {
                return ENAMETOOLONG;
            }
            const NativePath target(buffer, static_cast<size_t>(n));
            NativePath target_directory;
            split_path(target, kPathRules, target_directory, name);
            // Found from the link's own directory, not by its name again.
            const bool absolute = target[0] == '/';
            current = absolute ? target : directory + "/" + target;
            NativePath shown = absolute ? NativePath() : directory;
            split_path(current, kPathRules, directory, name);
            Descriptor next;
            error =
                open_checked_directory(dir.get(), target_directory, &shown, foreign, budget, next);
            dir.reset(next.release());
        }
        return ELOOP;
    });
}

int check_directory_links(const NativePath& directory, bool only_if_missing,
                          ForeignLink& foreign) noexcept
{
    return error_code_of([&] {
        struct stat st;
        if (only_if_missing && ::stat(directory.c_str(), &st) == 0) {
            return 0;
        }
        int budget = 40;
        Descriptor opened;
        int error = open_checked_directory(AT_FDCWD, directory, nullptr, foreign, budget, opened);
        return error == kForeignLink ? error : 0;
    });
}

int check_locked_file(const Resolved& resolved, const NativePath& named) noexcept
{
    if (resolved.directory < 0) {
        return check_readable(named);
    }
    return error_code_of([&] {
        NativePath directory, name;
        split_path(resolved.file, kPathRules, directory, name);
        struct stat held;
        struct stat now;
        const bool in_held =
            ::fstatat(resolved.directory, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0;
        if (!in_held && errno != ENOENT) {
            return errno;
        }
        // Nothing readable by name (gone, or a loop of links): as good as
        // missing for the load, which reads nothing then.
        const bool by_name = ::stat(named.c_str(), &now) == 0;
        if (in_held != by_name) {
            return kNotLocked;
        }
        if (!in_held) {
            return 0;
        }
        if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
            return kNotLocked;
        }
        // A directory is left to the read, which refuses it.
        return S_ISREG(held.st_mode) || S_ISDIR(held.st_mode) ? 0 : kNotRegular;
    });
}

int check_unshared_directory(const NativePath& directory) noexcept
{
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return 0;
    }
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return sticky || (others_write && st.st_uid != ::geteuid()) ? kSharedDirectory : 0;
}

bool reads_for_others(const Resolved& resolved) noexcept
{
    return resolved.euid == 0;
}

int read_resolved(const Resolved& resolved, std::string& content) noexcept
{
    return error_code_of([&] {
        if (resolved.directory < 0) {
            return resolved.directory_error != 0 ? resolved.directory_error : EBADF;
        }
        NativePath directory, name;
        split_path(resolved.file, kPathRules, directory, name);
        Descriptor file(openat_retrying(resolved.directory, name.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        struct stat st;
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            return EISDIR; // as a read of it by name fails
        }
        if (!S_ISREG(st.st_mode)) {
            return kNotRegular;
        }
        // One read for the size the file has, one more byte to see its end;
        // more only if it grew meanwhile or a signal cut a read short.
        content.assign(static_cast<size_t>(st.st_size) + 1, '\0');
        size_t have = 0;
        for (;;) {
            if (have == content.size()) {
                content.resize(content.size() * 2);
            }
            ssize_t n = ::read(file.get(), &content[have], content.size() - have);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno;
            }
            have += static_cast<size_t>(n);
            if (n == 0 || (have == static_cast<size_t>(st.st_size) && have < content.size())) {
                break;
            }
        }
        content.resize(have);
        return 0;
    });
}

int check_readable(const NativePath& path) noexcept
{
    // stat() rather than an open with O_NONBLOCK: opening some devices
    // does something by itself.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        return 0;
    }
    return kNotRegular;
}

// --- Replacement --------------------------------------------------------------------

Replacement::~Replacement()
{
    close_quietly(file_);
    if (!committed_ && dir_ >= 0 && !temp_name_.empty()) {
        (void)::unlinkat(dir_, temp_name_.c_str(), 0);
    }
    close_quietly(dir_);
}

int Replacement::begin(const NativePath& target) noexcept
{
    return begin_in(target, nullptr);
}

int Replacement::begin(const Resolved& target) noexcept
{
    return begin_in(target.file, &target);
}

int Replacement::begin_in(const NativePath& target, const Resolved* resolved) noexcept
{
    return error_code_of([&] {
        split_path(target, kPathRules, directory_, target_name_);
        // Every later step works relative to this descriptor, so a directory
        // renamed or replaced meanwhile cannot redirect them.  Readable, for
        // the fsync() after the rename.
        if (resolved != nullptr && resolved->directory < 0) {
            return resolved->directory_error != 0 ? resolved->directory_error : EBADF;
        }
        // A directory too long to be named in one call fails as opening it
        // by name does, though it was reached from descriptors.
        if (directory_.size() >= PATH_MAX) {
            return ENAMETOOLONG;
        }
        dir_ =
            resolved != nullptr
                ? openat_retrying(resolved->directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                : open_retrying(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dir_ < 0) {
            return errno;
        }
        const NativePath prefix = temp_prefix(target_name_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::uint64_t bits = 0;
            if (int error = random_bits(bits)) {
                temp_name_.clear();
                return error;
            }
            char suffix[48];
            std::snprintf(suffix, sizeof suffix, "%ld.%016llx.tmp", static_cast<long>(::getpid()),
                          static_cast<unsigned long long>(bits));
            temp_name_ = prefix + suffix;
            // Never through a link, never an existing file; owner-only from
            // its first moment (a umask can only take bits away).
            int fd = openat_retrying(dir_, temp_name_.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                file_ = fd;
                // Marks the file as being written, for remove_stale_temps.
                // A scan may hold the flock for a moment (it opens young
                // files too), and a file left unlocked would look unused to
                // the scans a minute later: wait for it, but never for long,
                // since a process forked during a scan keeps that lock.
                for (int tries = 0; tries < 2000; ++tries) {
                    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 ||
                        (errno != EWOULDBLOCK && errno != EINTR)) {
                        break;
                    }
                    sleep_seconds(0.001);
                }
                temp_path_ = directory_ + "/" + temp_name_;
                struct stat created;
                if (::fstat(fd, &created) != 0) {
                    return errno;
                }
                temp_dev_ = static_cast<unsigned long long>(created.st_dev);
                temp_ino_ = static_cast<unsigned long long>(created.st_ino);
                temp_uid_ = created.st_uid;
                temp_gid_ = created.st_gid;
                return 0;
            }
            int error = errno;
            if (error != EEXIST) {
                temp_name_.clear();
                return error;
            }
        }
        temp_name_.clear();
        return EEXIST;
    });
}

void Replacement::keep_owner() noexcept
{
    struct stat old;
    if (::fstatat(dir_, target_name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(old.st_mode)) {
        return;
    }
    // The owner only when the old file belongs to the directory's owner, who
    // controls every file in it anyway: a file that someone else planted in
    // a directory they can write must not receive what root saves.
    // Without privilege this fails (EPERM) and the file stays the writer's.
    // The directory is looked at only when the owners differ at all.
    struct stat dir;
    if (old.st_uid != temp_uid_ && ::fstat(dir_, &dir) == 0 && old.st_uid == dir.st_uid) {
        (void)::fchown(file_, old.st_uid, static_cast<gid_t>(-1));
    }
    // The group wherever the writer may set it: root, or a member of it.
    if (old.st_gid != temp_gid_) {
        (void)::fchown(file_, static_cast<uid_t>(-1), old.st_gid);
    }
}

int Replacement::write_some(const char* data, std::size_t size, std::size_t& written) noexcept
{
    // At most what one write may take (SSIZE_MAX); Linux writes 2 GiB less
    // a page at most anyway.
    ssize_t n = ::write(file_, data, size > SSIZE_MAX ? SSIZE_MAX : size);
    if (n < 0) {
        written = 0;
        return errno;
    }
    written = static_cast<std::size_t>(n);
    return 0;
}

int Replacement::sync() noexcept
{
    int rc;
    do {
        rc = sync_to_disk(file_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int Replacement::set_mode(int mode) noexcept
{
    return ::fchmod(file_, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int Replacement::commit() noexcept
{
    struct stat named;
    if (::fstatat(dir_, temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? kTempReplaced : errno;
    }
    // dev_t is signed on some systems (macOS): compare as the stored type.
    if (static_cast<unsigned long long>(named.st_dev) != temp_dev_ ||
        static_cast<unsigned long long>(named.st_ino) != temp_ino_) {
        return kTempReplaced;
    }
    if (::renameat(dir_, temp_name_.c_str(), dir_, target_name_.c_str()) != 0) {
        return errno;
    }
    committed_ = true;
    close_quietly(file_);
    file_ = -1;
    // The rename is durable only once the directory is synced.  Some file
    // systems cannot sync a directory at all (EINVAL): there is nothing more
    // to do.  Any other failure (EIO) means the rename may not survive a
    // crash, and the page cache may already have dropped the error, so a
    // later fsync would not report it: the caller hears of it now, with the
    // new content in place (committed() is true).
    int rc;
    do {
        rc = ::fsync(dir_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || errno == EINVAL ? 0 : errno;
}

namespace {

// remove_stale_temps() in the directory of `target`: the one `resolved`
// opened, or (without it) the one its name finds now.
void remove_stale_temps_in(const NativePath& target, const Resolved* resolved) noexcept
{
    try {
        NativePath directory, name;
        split_path(target, kPathRules, directory, name);
        const NativePath prefix = temp_prefix(name);
        if (resolved != nullptr && resolved->directory < 0) {
            return;
        }
        int dir =
            resolved != nullptr
                ? openat_retrying(resolved->directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                : open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dir < 0) {
            return;
        }
        int scan = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        DIR* entries = scan >= 0 ? ::fdopendir(scan) : nullptr;
        if (entries == nullptr) {
            close_quietly(scan);
            close_quietly(dir);
            return;
        }
        while (const struct dirent* entry = ::readdir(entries)) {
            const char* candidate = entry->d_name;
            if (std::strncmp(candidate, prefix.c_str(), prefix.size()) != 0) {
                continue;
            }
            auto writer = static_cast<pid_t>(temp_writer(candidate + prefix.size(), INT_MAX));
            if (writer != 0) {
                remove_if_unused(dir, candidate, !process_alive(writer));
            }
        }
        ::closedir(entries);
        close_quietly(dir);
    } catch (...) {
        // Best effort: a leftover stays for the next writer.
    }
}

} // namespace

void remove_stale_temps(const NativePath& target) noexcept
{
    remove_stale_temps_in(target, nullptr);
}

void remove_stale_temps(const Resolved& target) noexcept
{
    remove_stale_temps_in(target.file, &target);
}

// --- the writers' lock ----------------------------------------------------------------

namespace {

// A free entry of the table of descriptors a fork() child closes, or
// nullptr; with the table's mutex held.
Held* free_slot() noexcept
{
    for (Held& held : g_held) {
        if (held.id == 0) {
            return &held;
        }
    }
    return nullptr;
}

// Records `fd` in `slot` and describes it in `lock`; with the mutex held.
void record(Held* slot, int fd, LockFile& lock) noexcept
{
    slot->fd = fd;
    slot->id = ++g_last_id;
    lock.file = fd;
    lock.id = slot->id;
}

// A descriptor that a fork() child closes at once, as it does the lock
// files: `fd` for `open` (which returns a descriptor or -1 with errno).
template <class Open> int open_recorded(LockFile& lock, Open&& open) noexcept
{
    HeldGuard guard;
    Held* slot = free_slot();
    if (slot == nullptr) {
        return EMFILE;
    }
    int fd = open();
    if (fd < 0) {
        return errno;
    }
    record(slot, fd, lock);
    return 0;
}

// open_lock_file() for the name `name` in the directory `dir` (or the path
// itself with AT_FDCWD).
int open_lock_in(int dir, const char* name, const NativePath& path, uid_t euid, LockFile& lock,
                 ForeignLink& foreign) noexcept
{
    return error_code_of([&] {
        HeldGuard guard;
        if (!g_fork_handlers) {
            int error = pthread_atfork(held_prepare, held_parent, held_child);
            if (error != 0) {
                return error;
            }
            g_fork_handlers = true;
        }
        Held* slot = free_slot();
        if (slot == nullptr) {
            return EMFILE;
        }
        int fd = -1;
        int error = open_lock_descriptor(dir, name, path, euid, fd, foreign);
        if (error != 0) {
            return error;
        }
        record(slot, fd, lock);
        return 0;
    });
}

} // namespace

int open_lock_file(const NativePath& path, LockFile& lock, ForeignLink& foreign) noexcept
{
    return open_lock_in(AT_FDCWD, path.c_str(), path, ::geteuid(), lock, foreign);
}

int open_lock_file(const Resolved& target, const NativePath& path, LockFile& lock,
                   ForeignLink& foreign) noexcept
{
    if (target.directory < 0) {
        return target.directory_error != 0 ? target.directory_error : EBADF;
    }
    // A file too long to be read by name (as the store reads it) is an
    // error before anything is created beside it, though the directory
    // reached from descriptors would take a lock file.
    if (target.file.size() >= PATH_MAX) {
        return ENAMETOOLONG;
    }
    // The lock file lies beside the target: its name is the last component.
    const size_t slash = path.rfind('/');
    const char* name = path.c_str() + (slash == NativePath::npos ? 0 : slash + 1);
    return error_code_of([&] {
        return open_lock_in(target.directory, name, path, static_cast<uid_t>(target.euid), lock,
                            foreign);
    });
}

int lock_path_for(const NativePath& target, NativePath& lock_path) noexcept
{
    return error_code_of([&] {
        lock_path = lock_path_beside(target, kPathRules);
        return 0;
    });
}

bool is_missing_directory(int error) noexcept
{
    return error == ENOENT || error == ENOTDIR;
}

LockResult try_lock(const LockFile& lock, int& error) noexcept
{
    // flock() locks belong to the open file description: two opens of the
    // lock file in one process (two threads, two registries) exclude each
    // other just as two processes do.
    for (;;) {
        if (::flock(lock.file, LOCK_EX | LOCK_NB) == 0) {
            return LockResult::acquired;
        }
        if (errno == EWOULDBLOCK) {
            return LockResult::busy;
        }
        if (errno != EINTR) {
            error = errno;
            return LockResult::failed;
        }
    }
}

// --- waiting for the lock ---------------------------------------------------------

struct LockWait::Shared {
    // The caller and the thread; the last one to leave frees it.
    std::atomic<int> owners{2};
    LockFile copy; // the thread's descriptor of the lock file
    // The thread's outcome, `busy` until it has one; `error` is written
    // before it.
    std::atomic<LockResult> outcome{LockResult::busy};
    int error = 0;
    // A pipe that the thread writes one byte to when it is done, so that
    // the caller can wait for it with poll(); a fork() child closes its
    // copies, as it does those of the lock files.
    LockFile done_read;
    LockFile done_write;
};

namespace {

// Called once by the caller and once by the thread.  The caller counts its
// wait as left before it lets go, and whichever of the two is last takes
// that count back.
void leave(LockWait::Shared* shared, bool caller) noexcept
{
    if (caller) {
        g_left_waits.fetch_add(1, std::memory_order_acq_rel);
    }
    if (shared->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        g_left_waits.fetch_sub(1, std::memory_order_acq_rel);
        close_lock_file(shared->copy);
        close_lock_file(shared->done_read);
        close_lock_file(shared->done_write);
        delete shared;
    }
}

void* wait_in_thread(void* argument) noexcept
{
    auto* shared = static_cast<LockWait::Shared*>(argument);
    int error = 0;
    while (::flock(shared->copy.file, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    // The lock belongs to the open file, which the caller's descriptor
    // keeps; a caller that has left closed its own, so this close lets go
    // of a lock taken too late.
    close_lock_file(shared->copy);
    shared->error = error;
    shared->outcome.store(error == 0 ? LockResult::acquired : LockResult::failed,
                          std::memory_order_release);
    const char done = 1;
    while (::write(shared->done_write.file, &done, 1) < 0 && errno == EINTR) {
    }
    leave(shared, false);
    return nullptr;
}

int open_pipe(LockWait::Shared& shared) noexcept
{
    int ends[2] = {-1, -1};
    int error = open_recorded(shared.done_read, [&] {
#ifdef __APPLE__
        // No pipe2(): a program that another thread starts this moment
        // (without fork()'s handlers, which wait for the table's mutex) may
        // inherit the two ends.
        if (::pipe(ends) != 0) {
            return -1;
        }
        ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#else
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return -1;
        }
#endif
        return ends[0];
    });
    if (error != 0) {
        return error;
    }
    error = open_recorded(shared.done_write, [&] { return ends[1]; });
    if (error != 0) {
        ::close(ends[1]);
    }
    return error;
}

} // namespace

LockWait::~LockWait()
{
    if (shared_ != nullptr) {
        leave(shared_, true);
    }
}

int LockWait::start(const LockFile& lock) noexcept
{
    if (g_left_waits.load(std::memory_order_acquire) >= kMaxLeftWaits) {
        return EAGAIN;
    }
    auto* shared = new (std::nothrow) Shared;
    if (shared == nullptr) {
        return kNoMemory;
    }
    int error = open_pipe(*shared);
    if (error == 0) {
        error = open_recorded(shared->copy, [&] { return ::fcntl(lock.file, F_DUPFD_CLOEXEC, 0); });
    }
    if (error == 0) {
        // Signals go to the threads that handle them (Python's main
        // thread), never to this one.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        error = pthread_create(&thread, nullptr, wait_in_thread, shared);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (error == 0) {
            pthread_detach(thread);
            shared_ = shared;
            return 0;
        }
    }
    shared->owners.store(1);
    leave(shared, true);
    return error;
}

LockResult LockWait::wait(double seconds, int& error) noexcept
{
    LockResult outcome = shared_->outcome.load(std::memory_order_acquire);
    if (outcome == LockResult::busy) {
        pollfd done = {shared_->done_read.file, POLLIN, 0};
        const double ms = std::ceil((std::max)(seconds, 0.0) * 1000);
        // EINTR: back to the caller, which looks at the signals.
        ::poll(&done, 1, static_cast<int>((std::min)(ms, 1e9)));
        outcome = shared_->outcome.load(std::memory_order_acquire);
    }
    if (outcome == LockResult::failed) {
        error = shared_->error;
    }
    return outcome;
}

void close_lock_file(LockFile& lock) noexcept
{
    if (lock.id != 0) {
        HeldGuard guard;
        for (Held& held : g_held) {
            // Not found: a fork() child handler closed it already, and the
            // number may belong to another file by now.
            if (held.id == lock.id) {
                ::close(held.fd);
                held.id = 0;
                held.fd = -1;
                break;
            }
        }
    }
    lock = LockFile{};
}

// Python's own test (_Py_GetLocaleEncoding): the codeset, and an empty one
// read as UTF-8.
bool locale_is_utf8() noexcept
{
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || codeset[0] == '\0') {
        return true;
    }
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

} // namespace quelmo::platform
