// writer_lock.cpp - taking the writers' lock without holding the GIL.
#include "compat.hpp"

#include "errors.hpp"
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
    seconds = 5.0;
    Ref value = Ref::steal(lookup_global_optional(S::LOCK_TIMEOUT));
    if (!value) {
        return PyErr_Occurred() ? -1 : 0;
    }
    seconds = PyFloat_AsDouble(value.get());
    return seconds == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// Whether an error met while finding the file to lock means "nothing to
// lock here" rather than a failure of its own.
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

} // namespace

int WriterLock::acquire(PyObject* self)
{
    double timeout;
    if (lock_timeout(timeout) < 0) {
        return -1;
    }
    Ref path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    Ref fspath;
    if (path) {
        fspath = Ref::steal(PyOS_FSPath(path.get()));
    }
    platform::NativePath target;
    if (!fspath || platform::to_native(fspath.get(), target) < 0) {
        return skip_lock();
    }
    // Beside the file the link points to, so that every name of one file
    // shares one lock; never the file being replaced itself.
    platform::NativePath lock_path;
    if (platform::resolve_final_link(target, lock_path) != 0) {
        return 0; // a loop of links: the store reports it
    }
    lock_path += platform::kLockSuffix;
    platform::FileHandle file = platform::kNoFile;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
        error = platform::open_lock_file(lock_path, file);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        // A missing directory or an unwritable one: the store meets the
        // same condition and reports it as it always has.
        return 0;
    }
    file_ = file;

    const double deadline = platform::monotonic_seconds() + timeout;
    double pause = 0.001;
    for (;;) {
        platform::LockResult result;
        bool waited = false;
        Py_BEGIN_ALLOW_THREADS
            result = platform::try_lock(file_, error);
            if (result == platform::LockResult::busy) {
                double left = deadline - platform::monotonic_seconds();
                if (left > 0) {
                    platform::sleep_seconds(std::min(pause, left));
                    waited = true;
                }
            }
        Py_END_ALLOW_THREADS
        if (result == platform::LockResult::acquired) {
            return 0;
        }
        if (result == platform::LockResult::failed) {
            // A file system without locks: writing unlocked is what the
            // registry did before there was a lock at all.
            platform::close_file(file_);
            file_ = platform::kNoFile;
            return 0;
        }
        if (!waited) {
            break;
        }
        // Ctrl-C must still interrupt a waiting call.
        if (PyErr_CheckSignals() < 0) {
            return -1;
        }
        pause = std::min(pause * 2, 0.05);
    }
    Ref shown = Ref::steal(platform::from_native(target));
    Ref lock_shown = Ref::steal(platform::from_native(lock_path));
    Ref seconds = Ref::steal(PyFloat_FromDouble(timeout));
    if (shown && lock_shown && seconds) {
        PyErr_Format(PyExc_TimeoutError, msg::kLockTimeout, shown.get(), seconds.get(),
                     lock_shown.get());
    }
    return -1;
}

} // namespace quelmo
