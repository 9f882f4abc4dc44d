// writer_lock.hpp - one writer at a time on a systems.json.
//
// add_local, remove and sync_from_ops load, change and save the whole file.
// WriterLock makes that one step for every other writer - other processes,
// other registries, other threads - with an advisory lock on the file
// "systems.json.lock" beside it.  The operating system drops the lock when
// its holder dies, so a crash never leaves the registry blocked.
//
// The file it locks is the operation's one resolution of the target
// (store_target.hpp), which the store's _save and _load of the same path
// then use as well.
#pragma once

#include "compat.hpp"

#include "platform.hpp"
#include "store_target.hpp"

namespace quelmo {

class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock();

    // Takes the lock for the file named by `self._path`, waiting (without
    // the GIL) at most the module-level LOCK_TIMEOUT seconds.  Returns 0
    // also when there is nothing to lock - no `_path`, not a file system
    // path, a directory that does not exist - so that the store reports
    // those cases itself.  -1 with an exception set: TimeoutError, or an
    // OSError naming the lock file when it cannot be opened or locked.
    int acquire(PyObject* self);

private:
    // The steps of acquire(): `next` goes on to the following step, `done`
    // ends it with 0 (nothing to lock, the record made), `error` with -1
    // and an exception set.
    enum class Stage { next, done, error };
    // self._path as a native path, through os.fspath().
    Stage name_file(PyObject* self);
    // The links of its last component, followed once for the operation.
    Stage resolve_file();
    // Opens the lock file beside the resolved file.
    Stage open_lock(platform::NativePath& lock_path);
    // Waits without the GIL until the lock is taken or the time is up.
    Stage wait_for_lock(const platform::NativePath& lock_path, double timeout);
    void raise_timeout(const platform::NativePath& lock_path, double timeout) const;
    // Leftovers of writers killed while saving, which only a lock holder
    // may remove.
    void remove_dead_writers_files() const;

    // The lock file is closed first (~WriterLock), then the operation
    // leaves its thread's record and its directory is closed.
    StoreTarget target_;
    platform::LockFile lock_;
};

} // namespace quelmo
