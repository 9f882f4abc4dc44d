// writer_lock.hpp - one writer at a time on a systems.json.
//
// add_local, remove and sync_from_ops load, change and save the whole file.
// WriterLock makes that one step for every other writer - other processes,
// other registries, other threads - with an advisory lock on the file
// "systems.json.lock" beside it.  The operating system drops the lock when
// its holder dies, so a crash never leaves the registry blocked.
#pragma once

#include "compat.hpp"

#include "platform.hpp"

namespace quelmo {

class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock() { platform::close_file(file_); }

    // Takes the lock for the file named by `self._path`, waiting (without
    // the GIL) at most the module-level LOCK_TIMEOUT seconds.  Returns 0
    // also when there is nothing to lock - no `_path`, not a file system
    // path, a directory that does not exist - so that the store reports
    // those cases itself.  -1 with TimeoutError (or another error) set.
    int acquire(PyObject* self);

private:
    platform::FileHandle file_ = platform::kNoFile;
};

} // namespace quelmo
