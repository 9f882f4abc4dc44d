// compat.hpp - the only file that knows about CPython versions.
//
// Every translation unit includes this header first: it defines
// PY_SSIZE_T_CLEAN and includes Python.h before any standard header, as the
// C-API documentation requires.  Each shim below defines a newer API name in
// terms of the older one, so call sites only ever use the new names.
//
// A build made against one minor version must still run (after the version
// warning of the exec step) under another one.  The macros that read an
// object's fields are therefore used here only, by the accessors at the end
// of this file, and only where the module runs on the version it was built
// for; elsewhere the accessors call the interpreter's own functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h> // PyFrame_New (not in Python.h)

#include <cstdlib>
// PyMemberDef and its Py_T_* / Py_READONLY names are in Python.h from 3.12
// on; structmember.h, which still spells the old names, is deprecated there,
// so it is read only where those names are needed.
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#if PY_VERSION_HEX < 0x030A0000
#error "quelmo.auth.core.system_registry needs CPython 3.10 or newer"
#endif

// Py_mod_create, Py_mod_exec: 3.15 numbers the module slots anew (84, 85)
// and still takes their old numbers, which every version knows.  A build
// for 3.15 keeps the old ones, so that an older interpreter reads its slots
// and warns instead of refusing them with SystemError.
#if PY_VERSION_HEX >= 0x030F0000
#define QUELMO_MOD_CREATE 1
#define QUELMO_MOD_EXEC 2
#else
#define QUELMO_MOD_CREATE Py_mod_create
#define QUELMO_MOD_EXEC Py_mod_exec
#endif

// Py_T_PYSSIZET, Py_READONLY: public names since 3.12 (gh-47146); older
// versions spell them in structmember.h.
#if PY_VERSION_HEX < 0x030C0000
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

// PyErr_GetRaisedException / PyErr_SetRaisedException: 3.12 (gh-101578).
// Before that an exception is the (type, value, traceback) triple; normalising
// it gives the same single object, with its traceback attached.
#if PY_VERSION_HEX < 0x030C0000
static inline PyObject* PyErr_GetRaisedException(void)
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == NULL) {
        return NULL;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != NULL) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
}

static inline void PyErr_SetRaisedException(PyObject* exc)
{
    if (exc == NULL) {
        PyErr_Clear();
        return;
    }
    PyObject* type = (PyObject*)Py_TYPE(exc);
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

// PyImport_AddModuleRef: 3.13 (gh-105922); PyImport_AddModule returns a
// borrowed reference that stays valid while sys.modules holds the module.
#if PY_VERSION_HEX < 0x030D0000
static inline PyObject* PyImport_AddModuleRef(const char* name)
{
    PyObject* m = PyImport_AddModule(name);
    Py_XINCREF(m);
    return m;
}
#endif

// PyDict_GetItemRef: 3.13 (gh-106004).  Returns 1 and a new reference when
// the key is present, 0 when it is absent, -1 with an exception set.
#if PY_VERSION_HEX < 0x030D0000
static inline int PyDict_GetItemRef(PyObject* d, PyObject* key, PyObject** result)
{
    PyObject* item = PyDict_GetItemWithError(d, key);
    if (item != NULL) {
        Py_INCREF(item);
        *result = item;
        return 1;
    }
    *result = NULL;
    return PyErr_Occurred() ? -1 : 0;
}
#endif

// PyObject_GetOptionalAttr: 3.13 (gh-106521).  1 found, 0 AttributeError
// (cleared), -1 any other error.
#if PY_VERSION_HEX < 0x030D0000
static inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result)
{
    *result = PyObject_GetAttr(obj, name);
    if (*result != NULL) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}
#endif

// The locale's encoding, whatever UTF-8 mode says: what a text file written
// without an encoding outside UTF-8 mode holds (the ANSI code page on
// Windows, the LC_CTYPE codeset elsewhere).  locale.getencoding() from
// 3.11; before, on Windows, the "cp<ANSI code page>" of
// _locale._getdefaultlocale(), elsewhere nl_langinfo(CODESET), "utf-8" when
// that is empty, as 3.10's _Py_GetLocaleEncoding() makes it.  Looked for
// when called: a build for 3.10 also runs under later versions.  New
// reference to a str, or NULL with exception set.
static inline PyObject* quelmo_locale_encoding(void)
{
    PyObject* locale = PyImport_ImportModule("locale");
    if (locale == NULL) {
        return NULL;
    }
    PyObject* getencoding = NULL;
    PyObject* name = PyUnicode_FromString("getencoding");
    int found = name == NULL ? -1 : PyObject_GetOptionalAttr(locale, name, &getencoding);
    Py_XDECREF(name);
    PyObject* result = NULL;
    if (found > 0) {
        result = PyObject_CallNoArgs(getencoding);
        Py_DECREF(getencoding);
    }
    else if (found == 0) {
#ifdef MS_WINDOWS
        PyObject* c_locale = PyImport_ImportModule("_locale");
        PyObject* pair =
            c_locale == NULL ? NULL : PyObject_CallMethod(c_locale, "_getdefaultlocale", NULL);
        Py_XDECREF(c_locale);
        if (pair != NULL && PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
            result = PyTuple_GET_ITEM(pair, 1);
            Py_INCREF(result);
        }
        else if (pair != NULL) {
            PyErr_SetString(PyExc_TypeError, "_locale._getdefaultlocale() returned no pair");
        }
        Py_XDECREF(pair);
#else
        PyObject* codeset = PyObject_GetAttrString(locale, "CODESET");
        result = codeset == NULL ? NULL : PyObject_CallMethod(locale, "nl_langinfo", "O", codeset);
        Py_XDECREF(codeset);
#endif
    }
    Py_DECREF(locale);
    if (result != NULL && !PyUnicode_Check(result)) {
        PyErr_Format(PyExc_TypeError, "the locale's encoding is %.200s, not str",
                     Py_TYPE(result)->tp_name);
        Py_CLEAR(result);
    }
    if (result != NULL && PyUnicode_GET_LENGTH(result) == 0) {
        Py_SETREF(result, PyUnicode_FromString("utf-8"));
    }
    return result;
}

// json.dumps(..., indent=2) runs json/encoder.py's Python generators up to
// 3.12; from 3.13 the C encoder of _json takes indents too (gh-95382).  The
// module's own JSON writer (json_writer.cpp) is used where it is measured to
// be faster than what json.dumps would run: on 3.11, 5.9 M instructions
// against 47.8 M for 1,000 records; on 3.13, 5.8 M against 16.7 M (both as a
// str; written straight as bytes, less).  So on every version for now.
#define QUELMO_NATIVE_JSON 1

// Whether sys.settrace or sys.setprofile has set a function for this thread
// (read where they store it, so a replaced sys.gettrace cannot hide it).
static inline int quelmo_frames_traced(void)
{
    PyThreadState* tstate = PyThreadState_Get();
    return tstate->c_tracefunc != NULL || tstate->c_profilefunc != NULL;
}

// Takes sys.monitoring.get_tool (3.12, PEP 669) into `*get_tool` (a new
// reference) when it is a C function, as the interpreter's own is; 1 taken,
// or nothing to take before 3.12 (`*get_tool` NULL); 0 otherwise.  Never
// leaves an exception set.
static inline int quelmo_take_monitoring_get_tool(PyObject** get_tool)
{
    *get_tool = NULL;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* monitoring = PySys_GetObject("monitoring"); // borrowed
    PyObject* found = monitoring == NULL ? NULL : PyObject_GetAttrString(monitoring, "get_tool");
    PyErr_Clear();
    if (found == NULL || !PyCFunction_Check(found)) {
        Py_XDECREF(found);
        return 0;
    }
    *get_tool = found;
#endif
    return 1;
}

// Whether a sys.monitoring tool (3.12, PEP 669) is registered, asked of
// `get_tool` (quelmo_monitoring_get_tool()): it would see json.dumps's
// Python frames, so the store's own writer must not replace them.  1 yes,
// 0 no, -1 with an exception set.
static inline int quelmo_monitoring_tools_in_use(PyObject* get_tool)
{
#if PY_VERSION_HEX >= 0x030C0000
    int in_use = 0;
    for (int id = 0; id < 6 && in_use == 0; ++id) { // sys.monitoring's tool ids
        PyObject* name = PyObject_CallFunction(get_tool, "i", id);
        if (name == NULL) {
            in_use = -1;
        }
        else {
            in_use = name != Py_None;
            Py_DECREF(name);
        }
    }
    return in_use;
#else
    (void)get_tool;
    return 0;
#endif
}

// Whether `levels` more levels of recursion fit under the interpreter's
// limit, probed with Py_EnterRecursiveCall (whose counter Python calls share
// up to 3.11); from 3.12 Python frames have a counter of their own (gh-91079),
// compared here with the frames on the stack.  1 yes, 0 no (nothing set).
static inline int quelmo_recursion_room(int levels)
{
    int entered = 0;
    int room = 1;
    for (; entered < levels; ++entered) {
        if (Py_EnterRecursiveCall(" while probing")) {
            PyErr_Clear();
            room = 0;
            break;
        }
    }
    while (entered-- > 0) {
        Py_LeaveRecursiveCall();
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (room) {
        int depth = 0;
        PyFrameObject* frame = PyEval_GetFrame(); // borrowed
        Py_XINCREF(frame);
        while (frame != NULL && depth <= Py_GetRecursionLimit()) {
            PyFrameObject* back = PyFrame_GetBack(frame);
            Py_DECREF(frame);
            frame = back;
            ++depth;
        }
        Py_XDECREF(frame);
        room = Py_GetRecursionLimit() - depth >= levels;
    }
#endif
    return room;
}

namespace quelmo {

// Whether the running interpreter is the major.minor version this module was
// built for, read once from Py_GetVersion() ("3.14.2 (main, ...").
struct PyVersion {
    int major;
    int minor;
};

inline PyVersion running_version()
{
    static const PyVersion running = [] {
        const char* text = Py_GetVersion();
        char* end = nullptr;
        long major = std::strtol(text, &end, 10);
        long minor = *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
        return PyVersion{static_cast<int>(major), static_cast<int>(minor)};
    }();
    return running;
}

// Decided when the module is loaded (by a running interpreter), so that the
// accessors below, on every hot path, test a plain flag.
inline const bool kRunsOnBuiltVersion =
    running_version().major == PY_MAJOR_VERSION && running_version().minor == PY_MINOR_VERSION;

inline bool runs_on_built_version()
{
    return kRunsOnBuiltVersion;
}

// --- the fields of tuple, list, dict, float, bytes and str ------------------
//
// Their macros compile the built version's layout into the module, and some
// layouts move between versions: 3.12 dropped str's wstr pointer (so the
// characters of a compact str start 8 bytes earlier), 3.14 gave tuple a
// cached hash before its items.  Those accessors take the interpreter's
// function on another version than the built one, which knows the running
// layout, and the macro on the built one.  The fields the other accessors
// read (a variable-size object's ob_size, a list's ob_item, a dict's
// ma_used, a float's ob_fval, a bytes' ob_sval) lie where they lay on every
// version from 3.10 to 3.15: those take the macro always, which keeps the
// registry's loops free of the test (compare the headers again for a new
// version).  Call sites use these only, never the macros
// (tests/test_module_init.py checks the sources for that).

// Borrowed item `i` of a tuple, 0 <= i < size.
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t i)
{
    return runs_on_built_version() ? PyTuple_GET_ITEM(tuple, i) : PyTuple_GetItem(tuple, i);
}

// Stores `item` (stolen) at `i` of a tuple just made by PyTuple_New and not
// yet shared: PyTuple_SetItem's checks (a tuple, one reference, `i` in
// range) then hold, so it cannot fail.
inline void tuple_set(PyObject* tuple, Py_ssize_t i, PyObject* item)
{
    if (runs_on_built_version()) {
        PyTuple_SET_ITEM(tuple, i, item);
    }
    else {
        (void)PyTuple_SetItem(tuple, i, item);
    }
}

inline Py_ssize_t tuple_size(PyObject* tuple)
{
    return PyTuple_GET_SIZE(tuple);
}

// Borrowed item `i` of a list, 0 <= i < size.
inline PyObject* list_item(PyObject* list, Py_ssize_t i)
{
    return PyList_GET_ITEM(list, i);
}

// Stores `item` (stolen) at `i` of a list just made by PyList_New, in range.
inline void list_set(PyObject* list, Py_ssize_t i, PyObject* item)
{
    PyList_SET_ITEM(list, i, item);
}

inline Py_ssize_t list_size(PyObject* list)
{
    return PyList_GET_SIZE(list);
}

inline Py_ssize_t dict_size(PyObject* dict)
{
    return PyDict_GET_SIZE(dict);
}

// The value of a float (an instance of float or of a subclass).
inline double float_value(PyObject* real)
{
    return PyFloat_AS_DOUBLE(real);
}

inline const char* bytes_data(PyObject* bytes)
{
    return PyBytes_AS_STRING(bytes);
}

inline Py_ssize_t bytes_size(PyObject* bytes)
{
    return PyBytes_GET_SIZE(bytes);
}

// Length in code points of a str (a ready one: every str from 3.12, and up
// to 3.11 every str but those made by the old wchar_t API).
inline Py_ssize_t str_length(PyObject* text)
{
    return runs_on_built_version() ? PyUnicode_GET_LENGTH(text) : PyUnicode_GetLength(text);
}

// The characters of a str as the interpreter stores them.  No function
// hands them out on every version, so there is no other way to take here:
// code that reads them (the one-copy message fill, the JSON writer, the
// comparison of a file read back) asks runs_on_built_version() first and
// goes the interpreter's way elsewhere.  `kind` is 0, `data` NULL, off it.
struct StrView {
    int kind; // PyUnicode_1BYTE_KIND, _2BYTE_KIND or _4BYTE_KIND
    void* data;
    Py_ssize_t length;
    bool ascii;
    Py_UCS4 max_char; // an upper bound of the largest code point, as PyUnicode_New takes it
};

inline StrView str_view(PyObject* text)
{
    if (!runs_on_built_version()) {
        return StrView{0, nullptr, 0, false, 0};
    }
    return StrView{static_cast<int>(PyUnicode_KIND(text)), PyUnicode_DATA(text),
                   PyUnicode_GET_LENGTH(text), PyUnicode_IS_ASCII(text) != 0,
                   PyUnicode_MAX_CHAR_VALUE(text)};
}

} // namespace quelmo
