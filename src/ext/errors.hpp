// errors.hpp - every text the module shows a user, and the helpers that
// raise errors with them.
#pragma once

#include "compat.hpp"

namespace quelmo {

namespace msg {
// Argument binding and type tests.
constexpr char kCount[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
constexpr char kMultipleValues[] = "%s() got multiple values for keyword argument '%U'";
constexpr char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";
constexpr char kArgType[] =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U";
constexpr char kSubclassNote[] =
    "Subclasses of built-in types are not accepted here; pass an instance of the exact type.";
constexpr char kExpected[] = "Expected %s, got %.200s";
// Names, imports, raising.
constexpr char kNameNotDefined[] = "name '%U' is not defined";
constexpr char kCannotImport[] = "cannot import name %S";
constexpr char kBadExceptionResult[] =
    "calling %R should have returned an instance of BaseException, not %R";
constexpr char kNotExceptionClass[] = "raise: exception class must be a subclass of BaseException";
// Registry bodies.
constexpr char kNotAMapping[] = "argument after ** must be a mapping, not NoneType";
constexpr char kDictChangedSize[] = "dictionary changed size during iteration";
constexpr char kLockTimeout[] =
    "could not lock '%U' within %R seconds: another process holds it (lock file '%U')";
// C++ exceptions stopped at the interpreter boundary (guarded.hpp).
constexpr char kCppException[] = "C++ exception in quelmo.auth.core.system_registry: %.200s";
constexpr char kCppExceptionUnknown[] =
    "C++ exception of unknown type in quelmo.auth.core.system_registry";
// Calls that enter a body (the text CPython's own C functions give).
constexpr char kRecursionWhere[] = " while calling a Python object";
// The store.
constexpr char kDataMustBeStr[] = "data must be str, not %S";
constexpr char kModeTooLarge[] = "Python int too large to convert to C int";
constexpr char kTempReplaced[] =
    "the temporary file was replaced before the rename; nothing was saved";
constexpr char kNotDurable[] = "the new content is in place, but syncing its directory failed, "
                               "so the change may not survive a crash";
constexpr char kNotRegular[] =
    "not a regular file (a FIFO, socket or device): refusing to read or replace it";
constexpr char kReadElsewhere[] =
    "what was read is not the file locked: its path was changed while it was read";
// A symbolic link of another user (the strerror part of a PermissionError
// that names the link): with and without a name for the owner.
constexpr char kForeignLinkNamed[] = "refusing to follow a symbolic link owned by %U (uid %lu): "
                                     "only links of the effective user or of root are followed";
constexpr char kForeignLink[] = "refusing to follow a symbolic link owned by uid %lu: "
                                "only links of the effective user or of root are followed";
// Module loading.
constexpr char kInterpreterChange[] = "Interpreter change detected - this module can only be "
                                      "loaded into one interpreter per process.";
constexpr char kReinitialisation[] =
    "Module 'system_registry' has already been imported. Re-initialisation is not supported.";
constexpr char kVersionMismatch[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
// Method-object attribute setters (the texts of CPython's function objects).
constexpr char kNameMustBeStr[] = "__name__ must be set to a string object";
constexpr char kQualnameMustBeStr[] = "__qualname__ must be set to a string object";
constexpr char kDefaultsMustBeTuple[] = "__defaults__ must be set to a tuple object";
constexpr char kKwdefaultsMustBeDict[] = "__kwdefaults__ must be set to a dict object";
constexpr char kAnnotationsMustBeDict[] = "__annotations__ must be set to a dict object";
} // namespace msg

// Calls `factory(message)` and raises what it returns, as the `raise`
// statement would.  Always returns NULL with an exception set.
PyObject* raise_made_by(PyObject* factory, PyObject* message);

// TypeError "Expected <expected>, got <type name>"; returns NULL.
PyObject* raise_expected(const char* expected, PyObject* got);

} // namespace quelmo
