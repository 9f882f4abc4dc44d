// writer_lock.cpp - taking the writers' lock without holding the GIL.
#include "compat.hpp"

#include "errors.hpp"
#include "os_bridge.hpp"
#include "python_ops.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "writer_lock.hpp"

#include <algorithm>
#include <utility>

namespace quelmo {

namespace {

// The operations in progress on this thread, innermost first.  An
// operation can run inside another one (a _save override that writes
// another registry), and with coroutines that switch stacks inside one
// thread they may even end out of order, so each one unlinks itself.
thread_local WriterLock* t_innermost = nullptr;

// The lock wait in seconds: the module-level LOCK_TIMEOUT, read at each use.
// -1 with exception set when it holds something that is not a number.
int lock_timeout(double& seconds)
{
    seconds = kDefaultLockTimeout;
    Ref value = Ref::steal(lookup_global_optional(S::LOCK_TIMEOUT));
    if (!value) {
        return PyErr_Occurred() ? -1 : 0;
    }
    seconds = PyFloat_AsDouble(value.get());
    return seconds == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// Whether an error met while finding the file to lock means "this _path
// has no file system path" rather than a failure of its own.
bool nothing_to_lock()
{
    return PyErr_ExceptionMatches(PyExc_AttributeError) ||
           PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OSError) ||
           PyErr_ExceptionMatches(PyExc_ValueError);
}

int skip_lock()
{
    if (!nothing_to_lock()) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

// OSError for `error`, naming the lock file (or PermissionError naming
// another user's link under its name); returns -1.
int lock_error(int error, const platform::NativePath& lock_path,
               const platform::ForeignLink& foreign = platform::ForeignLink())
{
    Ref shown = Ref::steal(os_bridge::from_native(lock_path));
    if (shown) {
        os_bridge::set_link_error(error, foreign, shown.get());
    }
    return -1;
}

} // namespace

WriterLock::~WriterLock()
{
    platform::close_lock_file(lock_);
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

void WriterLock::enter() noexcept
{
    outer_ = t_innermost;
    if (outer_ != nullptr) {
        outer_->inner_ = this;
    }
    t_innermost = this;
    entered_ = true;
}

const WriterLock* WriterLock::current(PyObject* self, PyObject* path) noexcept
{
    for (const WriterLock* op = t_innermost; op != nullptr; op = op->outer_) {
        if (op->self_ == self && op->path_.get() == path) {
            return op;
        }
    }
    return nullptr;
}

const WriterLock* WriterLock::current(PyObject* self, const platform::NativePath& named) noexcept
{
    for (const WriterLock* op = t_innermost; op != nullptr; op = op->outer_) {
        if (op->self_ == self && op->named_ == named) {
            return op;
        }
    }
    return nullptr;
}

int WriterLock::acquire(PyObject* self)
{
    double timeout;
    if (lock_timeout(timeout) < 0) {
        return -1;
    }
    platform::NativePath lock_path;
    Step step = name_file(self);
    if (step == Step::next) {
        step = resolve_file();
    }
    if (step == Step::next) {
        step = open_lock(lock_path);
    }
    if (step == Step::next) {
        step = wait_for_lock(lock_path, timeout);
    }
    if (step == Step::next) {
        remove_dead_writers_files();
        enter();
    }
    return step == Step::error ? -1 : 0;
}

WriterLock::Step WriterLock::name_file(PyObject* self)
{
    Ref path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    Ref fspath;
    if (path) {
        fspath = Ref::steal(PyOS_FSPath(path.get()));
    }
    if (!fspath || os_bridge::to_native(fspath.get(), named_) < 0) {
        return skip_lock() < 0 ? Step::error : Step::done;
    }
    self_ = self;
    path_ = std::move(path);
    fspath_ = std::move(fspath);
    return Step::next;
}

WriterLock::Step WriterLock::resolve_file()
{
    int error;
    Py_BEGIN_ALLOW_THREADS
        // Beside the file the link points to, so that every name of one
        // file shares one lock; never the file being replaced itself.
        error = platform::resolve_final_link(named_, target_, foreign_);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        // A loop of links or another user's link: there is no file to
        // lock, and the store reports this very resolution's error at its
        // own line.
        unresolved_ = error;
        enter();
        return Step::done;
    }
    return Step::next;
}

WriterLock::Step WriterLock::open_lock(platform::NativePath& lock_path)
{
    if (platform::lock_path_for(target_.file, lock_path) != 0) {
        PyErr_NoMemory();
        return Step::error;
    }
    int error;
    platform::ForeignLink foreign;
    Py_BEGIN_ALLOW_THREADS
        error = platform::open_lock_file(target_, lock_path, lock_, foreign);
    Py_END_ALLOW_THREADS
    if (error == 0) {
        return Step::next;
    }
    if (!platform::is_missing_directory(error)) {
        lock_error(error, lock_path, foreign);
        return Step::error;
    }
    // No directory: nothing is stored there, and the store fails the same
    // way at its own line (it never creates the directory).
    unlocked_ = error;
    enter();
    return Step::done;
}

WriterLock::Step WriterLock::wait_for_lock(const platform::NativePath& lock_path, double timeout)
{
    const double deadline = platform::monotonic_seconds() + timeout;
    double pause = 0.001;
    for (;;) {
        platform::LockResult result;
        bool waited = false;
        int error = 0;
        Py_BEGIN_ALLOW_THREADS
            result = platform::try_lock(lock_, error);
            if (result == platform::LockResult::busy) {
                double left = deadline - platform::monotonic_seconds();
                if (left > 0) {
                    platform::sleep_seconds((std::min)(pause, left));
                    waited = true;
                }
            }
        Py_END_ALLOW_THREADS
        if (result == platform::LockResult::acquired) {
            return Step::next;
        }
        if (result == platform::LockResult::failed) {
            // A file system without locks: writing unlocked could lose
            // other writers' updates without a word, so the call fails.
            lock_error(error, lock_path);
            return Step::error;
        }
        if (!waited) {
            raise_timeout(lock_path, timeout);
            return Step::error;
        }
        // Ctrl-C must still interrupt a waiting call.
        if (PyErr_CheckSignals() < 0) {
            return Step::error;
        }
        pause = (std::min)(pause * 2, 0.05);
    }
}

void WriterLock::raise_timeout(const platform::NativePath& lock_path, double timeout) const
{
    Ref shown = Ref::steal(os_bridge::from_native(named_));
    Ref lock_shown = Ref::steal(os_bridge::from_native(lock_path));
    Ref seconds = Ref::steal(PyFloat_FromDouble(timeout));
    if (shown && lock_shown && seconds) {
        raise_message<Msg::lock_timeout>(PyExc_TimeoutError, shown.get(), seconds.get(),
                                         lock_shown.get());
    }
}

namespace {

// Whether the directory of `target` is due for a look for dead writers'
// files: not looked at by this process in the last second.  Listing a
// directory costs a dozen system calls, as much as a small in-memory
// operation itself; leftovers are rare and wait a second at most for a
// long-lived process (every new process looks at once).  Called with the
// GIL held, which guards the record.
bool stale_scan_due(const platform::NativePath& target)
{
    constexpr double kInterval = 1.0;
    std::uint64_t key = platform::name_hash(target);
    key = key != 0 ? key : 1; // 0 marks a free slot
    const double now = platform::monotonic_seconds();
    StaleScan* oldest = &g_state.stale_scans[0];
    for (StaleScan& slot : g_state.stale_scans) {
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

} // namespace

void WriterLock::remove_dead_writers_files() const
{
    if (!stale_scan_due(target_.file)) {
        return;
    }
    Py_BEGIN_ALLOW_THREADS
        platform::remove_stale_temps(target_);
    Py_END_ALLOW_THREADS
}

} // namespace quelmo
