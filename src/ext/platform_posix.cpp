// platform_posix.cpp - the platform layer on POSIX systems.
#include "compat.hpp"

#include "platform.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelmo::platform {

const FileHandle kNoFile = -1;

namespace {

// open() that retries when a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int to_native(PyObject* fspath, NativePath& out)
{
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(fspath, &bytes)) {
        return -1;
    }
    out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return 0;
}

PyObject* from_native(const NativePath& path)
{
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

PyObject* set_os_error(int error, PyObject* filename)
{
    errno = error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
}

NativePath directory_of(const NativePath& path)
{
    size_t slash = path.rfind('/');
    if (slash == NativePath::npos) {
        return ".";
    }
    return slash == 0 ? NativePath("/") : path.substr(0, slash);
}

int resolve_final_link(const NativePath& path, NativePath& resolved)
{
    NativePath current = path;
    // Bounded like the kernel's own limit on nested links.
    for (int depth = 0; depth < 40; ++depth) {
        // readlink alone tells a link from anything else (EINVAL), a missing
        // or unreachable path included.  lstat would do the same, but it is
        // versioned GLIBC_2.33 and would narrow the wheels to manylinux_2_34.
        char buffer[4096];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (n < 0) {
            resolved = current;
            return 0;
        }
        if (static_cast<size_t>(n) >= sizeof buffer) {
            return ENAMETOOLONG;
        }
        NativePath target(buffer, static_cast<size_t>(n));
        current = target[0] == '/' ? target : directory_of(current) + "/" + target;
    }
    return ELOOP;
}

int create_temp_beside(const NativePath& target, NativePath& temp, FileHandle& file)
{
    NativePath directory = directory_of(target);
    size_t slash = target.rfind('/');
    NativePath base = slash == NativePath::npos ? target : target.substr(slash + 1);
    // Called without the GIL, possibly from several threads at once.
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::snprintf(suffix, sizeof suffix, ".%ld.%lx.%lx.tmp", static_cast<long>(::getpid()),
                      static_cast<unsigned long>(now), ++counter);
        NativePath candidate = directory + "/." + base + suffix;
        int fd = open_retrying(candidate.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            // The umask may have taken bits away; the owner must be able to
            // write it through a second open.
            if (::fchmod(fd, 0600) != 0) {
                int error = errno;
                ::close(fd);
                ::unlink(candidate.c_str());
                return error;
            }
            temp = candidate;
            file = fd;
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

int sync_file(FileHandle file)
{
    int rc;
    do {
        rc = ::fsync(file);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

void close_file(FileHandle file)
{
    if (file != kNoFile) {
        ::close(file);
    }
}

int replace_file(const NativePath& from, const NativePath& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void sync_directory(const NativePath& directory)
{
    int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) {
        // Some file systems refuse fsync on directories (EINVAL); the
        // rename itself has already happened, so there is nothing to report.
        (void)::fsync(fd);
        ::close(fd);
    }
}

void remove_file(const NativePath& path)
{
    (void)::unlink(path.c_str());
}

int open_lock_file(const NativePath& path, FileHandle& file)
{
    int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return errno;
    }
    file = fd;
    return 0;
}

LockResult try_lock(FileHandle file, int& error)
{
    // flock() locks belong to the open file description: two opens of the
    // lock file in one process (two threads, two registries) exclude each
    // other just as two processes do.
    for (;;) {
        if (::flock(file, LOCK_EX | LOCK_NB) == 0) {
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

} // namespace quelmo::platform
