// writer_lock.cpp - taking the writers' lock without holding the GIL.
#include "compat.hpp"

#include "errors.hpp"
#include "os_bridge.hpp"
#include "python_ops.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "writer_lock.hpp"

#include <algorithm>

namespace quelmo {

namespace {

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
}

int WriterLock::acquire(PyObject* self)
{
    double timeout;
    if (lock_timeout(timeout) < 0) {
        return -1;
    }
    platform::NativePath lock_path;
    Stage stage = name_file(self);
    if (stage == Stage::next) {
        stage = resolve_file();
    }
    if (stage == Stage::next) {
        stage = open_lock(lock_path);
    }
    if (stage == Stage::next) {
        stage = wait_for_lock(lock_path, timeout);
    }
    if (stage == Stage::next) {
        remove_dead_writers_files();
        target_.enter();
    }
    return stage == Stage::error ? -1 : 0;
}

WriterLock::Stage WriterLock::name_file(PyObject* self)
{
    int named = target_.name(self);
    return named < 0 ? Stage::error : named == 0 ? Stage::done : Stage::next;
}

WriterLock::Stage WriterLock::resolve_file()
{
    // Beside the file the link points to, so that every name of one file
    // shares one lock; never the file being replaced itself.
    if (target_.resolve() != 0) {
        // A loop of links or another user's link: there is no file to
        // lock, and the store reports this very resolution's error at its
        // own line.
        target_.enter();
        return Stage::done;
    }
    return Stage::next;
}

WriterLock::Stage WriterLock::open_lock(platform::NativePath& lock_path)
{
    if (platform::lock_path_for(target_.file(), lock_path) != 0) {
        PyErr_NoMemory();
        return Stage::error;
    }
    int error;
    platform::ForeignLink foreign;
    Py_BEGIN_ALLOW_THREADS
        error = platform::open_lock_file(target_.target(), lock_path, lock_, foreign);
    Py_END_ALLOW_THREADS
    if (error == 0) {
        return Stage::next;
    }
    if (!platform::is_missing_directory(error)) {
        lock_error(error, lock_path, foreign);
        return Stage::error;
    }
    // No directory: nothing is stored there, and the store fails the same
    // way at its own line (it never creates the directory).
    target_.set_unlocked(error);
    target_.enter();
    return Stage::done;
}

WriterLock::Stage WriterLock::wait_for_lock(const platform::NativePath& lock_path, double timeout)
{
    const double deadline = platform::monotonic_seconds() + timeout;
    // A writer that finds the lock taken waits in the system's blocking
    // call (platform::LockWait), woken as soon as the holder lets go, in
    // slices that let it look at signals.  Should that wait not start (no
    // thread to be had), it polls instead.
    platform::LockWait blocking;
    bool tried = false;
    bool waiting = false;
    double pause = 0.001;
    for (;;) {
        platform::LockResult result;
        bool waited = false;
        int error = 0;
        Py_BEGIN_ALLOW_THREADS
            result = waiting ? blocking.wait(0, error) : platform::try_lock(lock_, error);
            if (result == platform::LockResult::busy) {
                double left = deadline - platform::monotonic_seconds();
                if (left > 0) {
                    if (!tried) {
                        tried = true;
                        waiting = blocking.start(lock_) == 0;
                    }
                    if (waiting) {
                        result = blocking.wait((std::min)(0.05, left), error);
                    }
                    else {
                        platform::sleep_seconds((std::min)(pause, left));
                    }
                    waited = true;
                }
            }
        Py_END_ALLOW_THREADS
        if (result == platform::LockResult::acquired) {
            return Stage::next;
        }
        if (result == platform::LockResult::failed) {
            // A file system without locks: writing unlocked could lose
            // other writers' updates without a word, so the call fails.
            lock_error(error, lock_path);
            return Stage::error;
        }
        if (!waited) {
            raise_timeout(lock_path, timeout);
            return Stage::error;
        }
        // Ctrl-C must still interrupt a waiting call.
        if (PyErr_CheckSignals() < 0) {
            return Stage::error;
        }
        pause = (std::min)(pause * 2, 0.05);
    }
}

void WriterLock::raise_timeout(const platform::NativePath& lock_path, double timeout) const
{
    Ref shown = Ref::steal(os_bridge::from_native(target_.named()));
    Ref lock_shown = Ref::steal(os_bridge::from_native(lock_path));
    Ref seconds = Ref::steal(PyFloat_FromDouble(timeout));
    if (shown && lock_shown && seconds) {
        raise_message<Msg::lock_timeout>(PyExc_TimeoutError, shown.get(), seconds.get(),
                                         lock_shown.get());
    }
}

void WriterLock::remove_dead_writers_files() const
{
    if (!target_.stale_scan_due()) {
        return;
    }
    Py_BEGIN_ALLOW_THREADS
        platform::remove_stale_temps(target_.target());
    Py_END_ALLOW_THREADS
}

} // namespace quelmo
