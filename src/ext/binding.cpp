// binding.cpp - argument binding: a call's arguments against a method's
// fixed signature in the method table, the exact-type tests, and the cached
// texts of binding failures.
//
// Binding reads only the table and the defaults tuples that exec made from
// it: never __defaults__, which callers may rebind.
#include "compat.hpp"

#include "binding.hpp"
#include "errors.hpp"
#include "guarded.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "traceback.hpp"

namespace quelmo {

namespace {

const char* expected_name(ArgTest test)
{
    return test == ArgTest::str ? "str" : "list";
}

// The row of a method in the message caches.
int method_index(const MethodDef& method)
{
    return static_cast<int>(method.id);
}

// Binding failures often come in loops (a caller probing an API, a test of
// every wrong call), so their texts are made once: count messages per method,
// bound and given count, keyword messages per method, kind and keyword.
// All are immutable and kept for the life of the process in ProcessState,
// like the other constants.
//
// New reference to the count message; `most` says which bound was broken.
PyObject* count_message(const MethodDef& method, bool most, Py_ssize_t given)
{
    const Py_ssize_t used = most ? method.n_params() : method.min_positional();
    const char* how = method.min_positional() == method.n_params() ? "exactly"
                      : most                                       ? "at most"
                                                                   : "at least";
    PyObject** slot =
        given < kCachedGiven ? &g_state.count_messages[method_index(method)][most][given] : nullptr;
    if (slot != nullptr && *slot != nullptr) {
        return Py_NewRef(*slot);
    }
    PyObject* text =
        message<Msg::positional_count>(method.name_text(), how, used, used == 1 ? "" : "s", given);
    if (text != nullptr && slot != nullptr) {
        *slot = Py_NewRef(text);
    }
    return text;
}

// Sets the TypeError of a binding failure, adds the def-line entry, returns NULL.
PyObject* binding_error(const MethodDef& method, PyObject* text)
{
    if (text != nullptr) {
        PyErr_SetObject(PyExc_TypeError, text);
        Py_DECREF(text);
    }
    add_method_entry(method.id, method.def_line());
    return nullptr;
}

PyObject* count_error(const MethodDef& method, bool most, Py_ssize_t given)
{
    return binding_error(method, count_message(method, most, given));
}

enum class KeywordProblem : int { unexpected = 0, multiple = 1 };

// A few distinct keywords per method and kind are remembered; beyond that
// the message is made afresh, so odd callers cannot grow the cache.
constexpr Py_ssize_t kCachedKeywords = 16;

// New reference to "<name>() got an unexpected keyword argument '<keyword>'"
// or its twin, or NULL with an exception set.
PyObject* keyword_message(const MethodDef& method, KeywordProblem problem, PyObject* keyword)
{
    PyObject*& cache = g_state.keyword_messages[method_index(method)][static_cast<int>(problem)];
    if (cache == nullptr && (cache = PyDict_New()) == nullptr) {
        return nullptr;
    }
    PyObject* text = nullptr;
    if (PyUnicode_CheckExact(keyword) && PyDict_GetItemRef(cache, keyword, &text) != 0) {
        return text; // found, or an error
    }
    text = problem == KeywordProblem::multiple
               ? message<Msg::keyword_given_twice>(method.name_text(), keyword)
               : message<Msg::keyword_unexpected>(method.name_text(), keyword);
    if (text != nullptr && PyUnicode_CheckExact(keyword) && dict_size(cache) < kCachedKeywords &&
        PyDict_SetItem(cache, keyword, text) < 0) {
        Py_CLEAR(text);
    }
    return text;
}

PyObject* keyword_error(const MethodDef& method, KeywordProblem problem, PyObject* keyword)
{
    return binding_error(method, keyword_message(method, problem, keyword));
}

// Index of the parameter named `keyword`, -1 if none, -2 with an exception
// set (a keyword that is not a str, which only C callers can produce).
int parameter_index(const MethodDef& method, PyObject* keyword)
{
    for (int i = 0; i < method.n_params(); ++i) {
        if (str(method.params[i].name) == keyword) { // interned: the usual case
            return i;
        }
    }
    for (int i = 0; i < method.n_params(); ++i) {
        int cmp = PyUnicode_Compare(str(method.params[i].name), keyword);
        if (cmp == 0) {
            return i;
        }
        if (cmp == -1 && PyErr_Occurred()) {
            return -2;
        }
    }
    return -1;
}

// 0 if the argument passes its exact-type test, -1 with TypeError set.
int check_type(const Param& param, PyObject* arg)
{
    PyTypeObject* expected = nullptr;
    switch (param.test) {
    case ArgTest::none:
        return 0;
    case ArgTest::str:
        expected = &PyUnicode_Type;
        break;
    case ArgTest::list_or_none:
        if (arg == Py_None) {
            return 0;
        }
        expected = &PyList_Type;
        break;
    case ArgTest::list:
        expected = &PyList_Type;
        break;
    }
    if (Py_TYPE(arg) == expected) {
        return 0;
    }
    PyObject* name = str(param.name);
    const char* type_name = Py_TYPE(arg)->tp_name;
    if (PyType_IsSubtype(Py_TYPE(arg), expected)) {
        raise_message<Msg::argument_type_subclass>(PyExc_TypeError, name, expected_name(param.test),
                                                   type_name);
    }
    else {
        raise_message<Msg::argument_type>(PyExc_TypeError, name, expected_name(param.test),
                                          type_name);
    }
    return -1;
}

// Borrowed default of parameter `index`, from the method's defaults tuple
// that exec built from the table (the only mapping of a default to its
// object); never the __defaults__ attribute, which callers may rebind.
PyObject* default_value(const MethodDef& method, int index)
{
    PyObject* tuple = g_state.defaults[method_index(method)];
    return tuple_item(tuple, index - method.min_positional());
}

// Counts one level of the interpreter's recursion limit while it lives, as
// CPython's C functions do around a call that may run Python code
// (Objects/methodobject.c, cfunction_call): a body that ends up calling
// itself through overrides then raises RecursionError instead of running
// the C stack dry.  The text is the one those functions give.
class RecursionScope {
public:
    RecursionScope() = default;
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;
    ~RecursionScope()
    {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    // 0, or -1 with RecursionError set.
    int enter()
    {
        if (Py_EnterRecursiveCall(message_template(Msg::recursion_while_calling)) != 0) {
            return -1;
        }
        entered_ = true;
        return 0;
    }

private:
    bool entered_ = false;
};

// Binds the call's arguments and runs the body; may throw (see guarded.hpp).
PyObject* bind_and_call(const MethodDef& method, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames)
{
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const int most = method.n_params();
    const int fewest = method.min_positional();

    if (nargs > most) {
        return count_error(method, true, nargs);
    }
    // Borrowed while binding, which runs no Python code; owned below.
    PyObject* bound[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames ? tuple_size(kwnames) : 0;
    if (nkw == 0 && nargs < fewest) {
        return count_error(method, false, nargs);
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = tuple_item(kwnames, k);
        int index = parameter_index(method, keyword);
        if (index == -2) {
            return nullptr;
        }
        if (index < 0) {
            return keyword_error(method, KeywordProblem::unexpected, keyword);
        }
        if (bound[index] != nullptr) {
            return keyword_error(method, KeywordProblem::multiple, keyword);
        }
        bound[index] = args[nargs + k];
    }
    for (int i = 0; i < most; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        if (i < fewest) {
            // The given count is how many leading parameters are bound.
            return count_error(method, false, i);
        }
        bound[i] = default_value(method, i);
    }
    for (int i = 0; i < most; ++i) {
        if (check_type(method.params[i], bound[i]) < 0) {
            return nullptr;
        }
    }
    // The body holds a strong reference to each value for its whole run, as
    // a frame owns its arguments: code it calls may drop every other one
    // (a caller's argument tuple freed by a partial's __setstate__, say).
    Ref owned[kMaxParams];
    for (int i = 0; i < most; ++i) {
        owned[i] = Ref::incref(bound[i]);
    }
    RecursionScope depth;
    if (depth.enter() < 0) {
        return nullptr;
    }
    return method.body(bound);
}

} // namespace

PyObject* bind_and_run(const MethodDef& method, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames)
{
    return guarded<PyObject*>(nullptr,
                              [&] { return bind_and_call(method, args, nargsf, kwnames); });
}

} // namespace quelmo
