// store_target.cpp - finding the file of an operation once.
#include "compat.hpp"

#include "os_bridge.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "store_target.hpp"

#include <cstdint>
#include <utility>

namespace quelmo {

namespace {

// The operations in progress on this thread, innermost first.  An
// operation can run inside another one (a _save override that writes
// another registry), and with coroutines that switch stacks inside one
// thread they may even end out of order, so each one unlinks itself.
thread_local StoreTarget* t_innermost = nullptr;

// When this process last looked for dead writers' temporary files beside
// a target (by a hash of its resolved path), so that a loop of writers
// lists the directory about once a second rather than on every call.
// Read and written with the GIL held.
struct StaleScan {
    std::uint64_t target = 0; // name_hash of the resolved path; 0: unused
    double at = 0;            // platform::monotonic_seconds() of the scan
};
constexpr int kStaleScanSlots = 4;
StaleScan g_stale_scans[kStaleScanSlots] = {};

// Whether an error met while naming the file means "this _path has no
// file system path" rather than a failure of its own.
bool nothing_to_name()
{
    return PyErr_ExceptionMatches(PyExc_AttributeError) ||
           PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OSError) ||
           PyErr_ExceptionMatches(PyExc_ValueError);
}

// 0 with the error cleared when it is one of nothing_to_name(), else -1.
int skip_naming()
{
    if (!nothing_to_name()) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

// The one resolution of a target, without the GIL.  A link keeps being a
// link: the lock file goes beside the file it points to, so that every
// name of one file shares one lock, and the new file of a save replaces
// that file, never the link itself.
int resolve_without_gil(const platform::NativePath& named, platform::Resolved& resolved,
                        platform::ForeignLink& foreign)
{
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = platform::resolve_final_link(named, resolved, foreign);
    Py_END_ALLOW_THREADS
    return error;
}

} // namespace

StoreTarget::~StoreTarget()
{
    if (!entered_) {
        return;
    }
    if (inner_ != nullptr) {
        inner_->outer_ = outer_;
    }
    else if (t_innermost == this) {
        t_innermost = outer_;
    }
    if (outer_ != nullptr) {
        outer_->inner_ = inner_;
    }
}

void StoreTarget::enter() noexcept
{
    outer_ = t_innermost;
    if (outer_ != nullptr) {
        outer_->inner_ = this;
    }
    t_innermost = this;
    entered_ = true;
}

const StoreTarget* StoreTarget::current(PyObject* self, PyObject* path) noexcept
{
    for (const StoreTarget* op = t_innermost; op != nullptr; op = op->outer_) {
        if (op->self_ == self && op->path_.get() == path) {
            return op;
        }
    }
    return nullptr;
}

const StoreTarget* StoreTarget::current(PyObject* self, const platform::NativePath& named) noexcept
{
    for (const StoreTarget* op = t_innermost; op != nullptr; op = op->outer_) {
        if (op->self_ == self && op->named_ == named) {
            return op;
        }
    }
    return nullptr;
}

bool StoreTarget::in_progress(PyObject* self) noexcept
{
    for (const StoreTarget* op = t_innermost; op != nullptr; op = op->outer_) {
        if (op->self_ == self) {
            return true;
        }
    }
    return false;
}

int StoreTarget::name(PyObject* self)
{
    Ref path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    if (!path) {
        return skip_naming() < 0 ? -1 : 0;
    }
    Ref fspath;
    int named = os_bridge::fspath_native(path.get(), fspath, named_);
    if (named <= 0) {
        return named < 0 && skip_naming() < 0 ? -1 : 0;
    }
    self_ = self;
    path_ = std::move(path);
    fspath_ = std::move(fspath);
    return 1;
}

int StoreTarget::resolve()
{
    unresolved_ = resolve_without_gil(named_, resolved_, foreign_);
    return unresolved_;
}

// Whether the directory of the target is due for a look for dead writers'
// files: not looked at by this process in the last second.  Listing a
// directory costs a dozen system calls, as much as a small in-memory
// operation itself; leftovers are rare and wait a second at most for a
// long-lived process (every new process looks at once).  Called with the
// GIL held, which guards the record.
bool StoreTarget::stale_scan_due() const
{
    constexpr double kInterval = 1.0;
    std::uint64_t key = platform::name_hash(resolved_.file);
    key = key != 0 ? key : 1; // 0 marks a free slot
    const double now = platform::monotonic_seconds();
    StaleScan* oldest = &g_stale_scans[0];
    for (StaleScan& slot : g_stale_scans) {
        if (slot.target == key) {
            if (now - slot.at < kInterval) {
                return false;
            }
            oldest = &slot;
            break;
        }
        if (slot.at < oldest->at) {
            oldest = &slot;
        }
    }
    *oldest = StaleScan{key, now};
    return true;
}

// --- the file of a save ------------------------------------------------------

namespace {

// Takes the file over from the writers' lock that resolved it for this
// operation.  `failed` with an exception set.
Found take_from_lock(const StoreTarget& locked, SaveTarget& target)
{
    if (locked.unresolved() != 0) {
        os_bridge::set_link_error(locked.unresolved(), locked.foreign(), target.fspath.get());
        return Found::failed;
    }
    target.file = &locked.target();
    if (locked.unlocked() != 0) {
        // The directory did not exist when the lock was wanted; had it
        // appeared since, the save would run unlocked.
        os_bridge::set_directory_error(locked.unlocked(), target.file->file);
        return Found::failed;
    }
    return Found::file;
}

} // namespace

Found find_save_target(PyObject* self, PyObject* path, SaveTarget& target)
{
    const StoreTarget* locked = StoreTarget::current(self, path);
    if (locked != nullptr) {
        target.fspath = Ref::incref(locked->fspath());
        return take_from_lock(*locked, target);
    }
    platform::NativePath named;
    int found = os_bridge::fspath_native(path, target.fspath, named);
    if (found <= 0) {
        return found < 0 ? Found::failed : Found::in_place;
    }
    // Another object naming the same path as the lock did.
    locked = StoreTarget::current(self, named);
    if (locked != nullptr) {
        return take_from_lock(*locked, target);
    }
    platform::ForeignLink foreign;
    int error = resolve_without_gil(named, target.resolved, foreign);
    if (error != 0) {
        os_bridge::set_link_error(error, foreign, target.fspath.get());
        return Found::failed;
    }
    target.file = &target.resolved;
    return Found::file;
}

} // namespace quelmo
