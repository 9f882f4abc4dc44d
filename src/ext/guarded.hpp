// guarded.hpp - the barrier between C++ exceptions and the interpreter.
//
// The interpreter's C code cannot unwind: a C++ exception that leaves a slot
// function or a module step ends the process (std::terminate).  The bodies
// are written not to throw, but the standard library they use (std::string
// for native paths, for one) reports an exhausted heap with std::bad_alloc.
// Every entry point the interpreter calls runs its work through guarded(),
// which turns such an exception into the Python error an allocation failure
// of the interpreter's own would raise - MemoryError - and anything else into
// SystemError, as nanobind's translator does.  Ref destructors run during the
// unwinding, so nothing the work owned leaks.
//
// Only code that holds the GIL may throw through here: unwinding out of code
// between Py_BEGIN_ALLOW_THREADS and Py_END_ALLOW_THREADS would skip taking
// the GIL back.  The platform layer, which is what runs without the GIL, is
// noexcept for that reason and reports an allocation failure as an error code
// (platform::kNoMemory), which becomes MemoryError when it is raised.
#pragma once

#include "compat.hpp"

#include "errors.hpp"

#include <new>
#include <utility>

namespace quelmo {

namespace detail {

// Sets the Python error for the exception being handled; never throws.
inline void set_error_from_current_exception() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_message<Msg::cpp_exception>(PyExc_SystemError, e.what());
    } catch (...) {
        raise_message<Msg::cpp_exception_unknown_type>(PyExc_SystemError);
    }
}

} // namespace detail

// Runs `work()` and returns its result; if it throws, sets MemoryError
// (std::bad_alloc) or SystemError (anything else) and returns `failed` (NULL
// or -1, the error value of the calling slot).
template <typename Result, typename Work> Result guarded(Result failed, Work&& work) noexcept
{
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        detail::set_error_from_current_exception();
        return failed;
    }
}

} // namespace quelmo
