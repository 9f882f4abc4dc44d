// store_target.hpp - the file that an operation on systems.json works on,
// found once.
//
// add_local, remove and sync_from_ops take the writers' lock, load, change
// and save.  `self._path`, os.fspath() of it and the symbolic links on the
// way are looked at once, when the lock is taken (StoreTarget): the lock
// file goes beside the file found then, and the store's _save and _load of
// the same path during the operation work on that file, in the directory
// opened then.  A lock and a save can therefore never disagree about which
// file they protect and replace.  A _save called on its own resolves its
// file itself, the same way (find_save_target()).
//
// The same record keeps the operations in progress on each thread, which
// is how the store finds the one it runs inside, and when this process
// last looked for dead writers' files beside a target.
#pragma once

#include "compat.hpp"

#include "platform.hpp"
#include "ref.hpp"

namespace quelmo {

class StoreTarget {
public:
    StoreTarget() = default;
    StoreTarget(const StoreTarget&) = delete;
    StoreTarget& operator=(const StoreTarget&) = delete;
    // Leaves its thread's record of operations in progress.
    ~StoreTarget();

    // Names the file of `self._path` through os.fspath().  1 when named; 0
    // when there is no file system path to name (no `_path`, not a file
    // system path, a path the system cannot take), with no exception set;
    // -1 with an exception set for any other failure.
    int name(PyObject* self);
    // Follows the links of the named file's last component, once for the
    // operation; 0 or the error code, kept as unresolved() (with the link
    // refused for its owner, if that was the error, as foreign()).
    int resolve();
    // Records that the operation runs without a lock because the
    // directory does not exist (`error`, the lock file's error).
    void set_unlocked(int error) noexcept { unlocked_ = error; }
    // Whether the directory of the resolved file is due for a look for
    // dead writers' files (see store_target.cpp).  With the GIL held.
    bool stale_scan_due() const;
    // Makes this operation the innermost one of its thread.
    void enter() noexcept;

    // The operation in progress on this thread for registry `self` whose
    // `_path` was `path` itself, or named the same file system path
    // `named`; nullptr when there is none (a _save called on its own, or
    // on a _path that changed during the operation).
    static const StoreTarget* current(PyObject* self, PyObject* path) noexcept;
    static const StoreTarget* current(PyObject* self, const platform::NativePath& named) noexcept;
    // Whether an operation of registry `self` is in progress on this thread.
    static bool in_progress(PyObject* self) noexcept;

    // What name() and resolve() found: os.fspath() of `_path`, its native
    // form, the link-resolved file with its directory held open for the
    // save and the load, the error of that resolution (0 if none) with the
    // link it refused for its owner (if that was the error), and the error
    // that left the operation without a lock because the directory does
    // not exist (0 if the lock is held).
    PyObject* fspath() const noexcept { return fspath_.get(); }
    const platform::NativePath& named() const noexcept { return named_; }
    const platform::NativePath& file() const noexcept { return resolved_.file; }
    const platform::Resolved& target() const noexcept { return resolved_; }
    int unresolved() const noexcept { return unresolved_; }
    const platform::ForeignLink& foreign() const noexcept { return foreign_; }
    int unlocked() const noexcept { return unlocked_; }

private:
    PyObject* self_ = nullptr; // borrowed: the registry outlives the call
    Ref path_;
    Ref fspath_;
    platform::NativePath named_;
    platform::Resolved resolved_;
    int unresolved_ = 0;
    platform::ForeignLink foreign_;
    int unlocked_ = 0;
    bool entered_ = false;
    StoreTarget* outer_ = nullptr;
    StoreTarget* inner_ = nullptr;
};

// The file a save replaces, and the name its errors show.
struct SaveTarget {
    Ref fspath;                  // os.fspath(self._path)
    platform::Resolved resolved; // this save's own resolution, if any
    const platform::Resolved* file = nullptr;
};

enum class Found { file, in_place, failed };

// Finds the file that `path` (self._path) names for _save.  Under the
// writers' lock of this very path, the file that the lock resolved is the
// one replaced: os.fspath() and the links are not looked at a second time.
// `in_place` for a _path that is no file system path; `failed` with an
// exception set.
Found find_save_target(PyObject* self, PyObject* path, SaveTarget& target);

} // namespace quelmo
