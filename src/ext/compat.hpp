// compat.hpp - the only file that knows about CPython versions.
//
// Every translation unit includes this header first: it defines
// PY_SSIZE_T_CLEAN and includes Python.h before any standard header, as the
// C-API documentation requires.  Each shim below defines a newer API name in
// terms of the older one, so call sites only ever use the new names.
//
// A build made against one minor version must still run (after the version
// warning of the exec step) under another one, so nothing here may depend on
// the layout of interpreter structures: only functions and macros that are
// identical across 3.10-3.13 are used at run time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h> // PyFrame_New (not in Python.h)
// PyMemberDef and its Py_T_* / Py_READONLY names are in Python.h from 3.12
// on; structmember.h, which still spells the old names, is deprecated there,
// so it is read only where those names are needed.
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#if PY_VERSION_HEX < 0x030A0000
#error "quelmo.auth.core.system_registry needs CPython 3.10 or newer"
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

// Whether a sys.monitoring tool (3.12, PEP 669) is registered: it would see
// json.dumps's Python frames, so the store's own writer must not replace
// them.  1 yes, 0 no, -1 with an exception set.
static inline int quelmo_monitoring_tools_in_use(void)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* monitoring = PySys_GetObject("monitoring"); // borrowed
    if (monitoring == NULL) {
        return 1;
    }
    PyObject* get_tool = PyObject_GetAttrString(monitoring, "get_tool");
    if (get_tool == NULL) {
        return -1;
    }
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
    Py_DECREF(get_tool);
    return in_use;
#else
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
