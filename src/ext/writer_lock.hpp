// writer_lock.hpp - one writer at a time on a systems.json.
//
// add_local, remove and sync_from_ops load, change and save the whole file.
// WriterLock makes that one step for every other writer - other processes,
// other registries, other threads - with an advisory lock on the file
// "systems.json.lock" beside it.  The operating system drops the lock when
// its holder dies, so a crash never leaves the registry blocked.
//
// The lock also owns the one resolution of the target that an operation
// makes: `self._path`, os.fspath() of it and the symbolic links on the way
// are looked at once, when the lock is taken, and the store's _save of the
// same path during the operation writes the file found then, in the
// directory opened then.
// A lock and a save can therefore never disagree about which file they
// protect and replace.
#pragma once

#include "compat.hpp"

#include "platform.hpp"
#include "ref.hpp"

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

    // The operation in progress on this thread for registry `self` whose
    // `_path` was `path` itself, or named the same file system path
    // `named`; nullptr when there is none (a _save called on its own, or
    // on a _path that changed during the operation).
    static const WriterLock* current(PyObject* self, PyObject* path) noexcept;
    static const WriterLock* current(PyObject* self, const platform::NativePath& named) noexcept;

    // What acquire() found: os.fspath() of `_path`, the link-resolved file,
    // the error of that resolution (0 if none) with the link it refused for
    // its owner (if that was the error), and the error that left the
    // operation without a lock because the directory does not exist (0 if
    // the lock is held).
    PyObject* fspath() const noexcept { return fspath_.get(); }
    const platform::NativePath& file() const noexcept { return target_.file; }
    // The same with its directory, held open for the save and the load.
    const platform::Resolved& target() const noexcept { return target_; }
    int unresolved() const noexcept { return unresolved_; }
    const platform::ForeignLink& foreign() const noexcept { return foreign_; }
    int unlocked() const noexcept { return unlocked_; }

private:
    // The steps of acquire(): `next` goes on to the following step, `done`
    // ends it with 0 (nothing to lock, the record made), `error` with -1
    // and an exception set.
    enum class Step { next, done, error };
    // self._path as a native path, through os.fspath().
    Step name_file(PyObject* self);
    // The links of its last component, followed once for the operation.
    Step resolve_file();
    // Opens the lock file beside the resolved file.
    Step open_lock(platform::NativePath& lock_path);
    // Polls without the GIL until the lock is taken or the time is up.
    Step wait_for_lock(const platform::NativePath& lock_path, double timeout);
    void raise_timeout(const platform::NativePath& lock_path, double timeout) const;
    // Leftovers of writers killed while saving, which only a lock holder
    // may remove.
    void remove_dead_writers_files() const;
    // Makes this operation the innermost one of its thread.
    void enter() noexcept;

    PyObject* self_ = nullptr; // borrowed: the registry outlives the call
    Ref path_;
    Ref fspath_;
    platform::NativePath named_;
    platform::Resolved target_;
    int unresolved_ = 0;
    platform::ForeignLink foreign_;
    int unlocked_ = 0;
    platform::LockFile lock_;
    bool entered_ = false;
    WriterLock* outer_ = nullptr;
    WriterLock* inner_ = nullptr;
};

} // namespace quelmo
