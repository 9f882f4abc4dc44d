// json_writer.cpp - json.dumps(systems, ensure_ascii=False, indent=2) in C++.
//
// Byte for byte what json/encoder.py's _make_iterencode writes (and, from
// 3.13, _json.c's encoder with an indent): str through
// encode_basestring (only '"', '\\' and U+0000-U+001F escaped; \b \f \n \r
// \t short, the rest \u00xx in lower case; everything else, lone surrogates
// included, as itself), int through int.__repr__, float through
// float.__repr__ with NaN, Infinity and -Infinity for the specials, "[]" and
// "{}" for empty containers, and otherwise one element or member per line,
// two blanks deeper per level, "," at the end of all but the last, ": "
// between key and value.
#include "compat.hpp"

#include "json_writer.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

namespace quelmo {

// The standard library's json objects that json.dumps reaches, taken when
// the module is imported if each is provably the standard library's own
// (take_standard_json()).  Each save compares them again, by identity,
// before it writes the text itself.  All references strong.
struct JsonOwn {
    // dict[key] is value (value empty: key absent).
    struct Entry {
        Ref dict;
        Ref key;
        Ref value;
    };
    // A function's parts that its calls read.
    struct Function {
        Ref function;
        Ref code;
        Ref defaults;
        Ref kwdefaults;
    };
    // A dict's whole content, in order.
    struct Items {
        Ref dict;
        std::vector<std::pair<Ref, Ref>> items;
    };
    Ref module;   // json
    Ref encoder;  // json.JSONEncoder
    Ref mro;      // its __mro__
    Ref get_tool; // sys.monitoring.get_tool (3.12+), the C function
    std::vector<Entry> entries;
    // The dicts that `entries` are looked up in, each once.
    std::vector<Ref> namespaces;
    std::vector<Function> functions;
    std::vector<Items> dicts;
};

namespace json_writer {
namespace {

// Containers nested deeper than this go to json.dumps (which also reports a
// self-reference); records are two levels deep.
constexpr int kMaxDepth = 32;
// Recursion levels that json.dumps needs beyond the nesting: dumps, encode,
// iterencode and list() above the generators, with a wide margin.
constexpr int kCallMargin = 32;

// --- the capture ---------------------------------------------------------------
//
// Everything here is read with the C API from functions, code objects,
// modules' and classes' dicts, which run no Python code when read (short of
// a non-str key planted in a namespace with the hash of a name looked up),
// and every object is owned while it is looked at.

// `dict[key]` for a C string key, owned; empty when absent (or an error,
// cleared: the capture only looks).
Ref item(PyObject* dict, const char* key)
{
    Ref name = Ref::steal(PyUnicode_InternFromString(key));
    PyObject* value = name ? PyDict_GetItemWithError(dict, name.get()) : nullptr;
    PyErr_Clear();
    return Ref::incref(value);
}

// Whether the C function `value` is `name` of the extension module `module`.
bool is_c_function(PyObject* value, const char* module, const char* name)
{
    if (value == nullptr || !PyCFunction_Check(value)) {
        return false;
    }
    PyObject* self = PyCFunction_GET_SELF(value);
    PyModuleDef* def = self != nullptr && PyModule_Check(self) ? PyModule_GetDef(self) : nullptr;
    return def != nullptr && def->m_name != nullptr && std::strcmp(def->m_name, module) == 0 &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(value)->m_ml->ml_name, name) == 0;
}

// Whether `value`, found under `name` in the builtins, is the interpreter's
// own: a built-in (static) type or a C function of `builtins` of that name.
bool is_real_builtin(PyObject* name, PyObject* value)
{
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (PyType_Check(value)) {
        auto* type = reinterpret_cast<PyTypeObject*>(value);
        return !(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) &&
               std::strcmp(type->tp_name, text) == 0;
    }
    return is_c_function(value, "builtins", text);
}

// The function found under `name` in `dict` if its code was compiled from
// the file of the module whose namespace is `globals`, under that name, and
// it runs with `builtins`; else empty.
Ref own_function(PyObject* dict, const char* name, PyObject* globals, PyObject* builtins)
{
    Ref f = item(dict, name);
    if (!f || !PyFunction_Check(f.get()) || PyFunction_GetGlobals(f.get()) != globals ||
        reinterpret_cast<PyFunctionObject*>(f.get())->func_builtins != builtins) {
        return {};
    }
    PyObject* code = PyFunction_GetCode(f.get()); // borrowed, owned by f
    Ref file = item(globals, "__file__");
    Ref code_file = Ref::steal(PyObject_GetAttrString(code, "co_filename"));
    Ref code_name = Ref::steal(PyObject_GetAttrString(code, "co_name"));
    if (!file || !code_file || !code_name || !PyUnicode_Check(file.get()) ||
        !PyUnicode_Check(code_file.get()) || !PyUnicode_Check(code_name.get()) ||
        PyUnicode_Compare(code_file.get(), file.get()) != 0 ||
        PyUnicode_CompareWithASCIIString(code_name.get(), name) != 0) {
        PyErr_Clear();
        return {};
    }
    return f;
}

// Whether every positional default of `f` is None, a bool, the builtin its
// parameter is named after (`isinstance=isinstance`, as _make_iterencode
// binds them) or int.__repr__ (its `_intstr`).
bool defaults_standard(PyObject* f, PyObject* builtins)
{
    PyObject* defaults = PyFunction_GetDefaults(f);
    if (defaults == nullptr) {
        return true;
    }
    Ref names = Ref::steal(PyObject_GetAttrString(PyFunction_GetCode(f), "co_varnames"));
    Ref int_repr = Ref::steal(PyObject_GetAttrString((PyObject*)&PyLong_Type, "__repr__"));
    Ref argcount = Ref::steal(PyObject_GetAttrString(PyFunction_GetCode(f), "co_argcount"));
    Py_ssize_t first = argcount && PyLong_CheckExact(argcount.get())
                           ? PyLong_AsSsize_t(argcount.get()) - tuple_size(defaults)
                           : -1;
    if (!names || !int_repr || !PyTuple_Check(names.get()) || first < 0 ||
        tuple_size(names.get()) < first + tuple_size(defaults)) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < tuple_size(defaults); ++i) {
        PyObject* value = tuple_item(defaults, i);
        PyObject* name = tuple_item(names.get(), first + i);
        PyObject* builtin = PyDict_GetItemWithError(builtins, name);
        PyErr_Clear();
        bool ok = value == Py_None || PyBool_Check(value) || value == int_repr.get() ||
                  (builtin == value && is_real_builtin(name, value));
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Collects the names that `code` and the code objects nested in it look up.
int names_of(PyObject* code, std::vector<Ref>& names)
{
    Ref own = Ref::steal(PyObject_GetAttrString(code, "co_names"));
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!own || !consts || !PyTuple_Check(own.get()) || !PyTuple_Check(consts.get())) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < tuple_size(own.get()); ++i) {
        names.push_back(Ref::incref(tuple_item(own.get(), i)));
    }
    for (Py_ssize_t i = 0; i < tuple_size(consts.get()); ++i) {
        PyObject* inner = tuple_item(consts.get(), i);
        if (PyCode_Check(inner) && names_of(inner, names) < 0) {
            return -1;
        }
    }
    return 0;
}

// The dict a module namespace's `__builtins__` stands for (borrowed), or NULL.
PyObject* builtins_dict(PyObject* value)
{
    if (value != nullptr && PyModule_Check(value)) {
        value = PyModule_GetDict(value);
    }
    return value != nullptr && PyDict_CheckExact(value) ? value : nullptr;
}

class Capture {
public:
    explicit Capture(JsonOwn& own) : own_(own) {}

    void entry(PyObject* dict, PyObject* key, PyObject* value)
    {
        own_.entries.push_back({Ref::incref(dict), Ref::incref(key), Ref::incref(value)});
        if (std::none_of(own_.namespaces.begin(), own_.namespaces.end(),
                         [dict](const Ref& known) { return known.get() == dict; })) {
            own_.namespaces.push_back(Ref::incref(dict));
        }
    }

    void whole_dict(PyObject* dict)
    {
        JsonOwn::Items items{Ref::incref(dict), {}};
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            items.items.emplace_back(Ref::incref(key), Ref::incref(value));
        }
        own_.dicts.push_back(std::move(items));
    }

    void function(PyObject* f)
    {
        own_.functions.push_back({Ref::incref(f), Ref::incref(PyFunction_GetCode(f)),
                                  Ref::incref(PyFunction_GetDefaults(f)),
                                  Ref::incref(PyFunction_GetKwDefaults(f))});
        if (PyFunction_GetKwDefaults(f) != nullptr) {
            whole_dict(PyFunction_GetKwDefaults(f));
        }
    }

    // The globals that the code of `functions` reads: its module's
    // `__builtins__`, and each name as found in `globals`, or absent there
    // and the interpreter's own in `builtins`.  false when a name it reads
    // from the builtins is not the interpreter's own.
    bool globals_read(std::initializer_list<PyObject*> functions, PyObject* globals,
                      PyObject* builtins)
    {
        std::vector<Ref> names;
        names.push_back(Ref::steal(PyUnicode_InternFromString("__builtins__")));
        if (!names[0]) {
            PyErr_Clear();
            return false;
        }
        for (PyObject* f : functions) {
            if (names_of(PyFunction_GetCode(f), names) < 0) {
                PyErr_Clear();
                return false;
            }
        }
        for (const Ref& name : names) {
            Ref value = Ref::incref(PyDict_GetItemWithError(globals, name.get()));
            if (value) {
                entry(globals, name.get(), value.get());
                continue;
            }
            value = Ref::incref(PyDict_GetItemWithError(builtins, name.get()));
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (!value) {
                continue; // an attribute name, never looked up as a global
            }
            if (!is_real_builtin(name.get(), value.get())) {
                return false;
            }
            entry(globals, name.get(), nullptr);
            entry(builtins, name.get(), value.get());
        }
        return true;
    }

private:
    JsonOwn& own_;
};

// The standard defaults of the json.dumps keywords that the save leaves out.
bool dumps_defaults_standard(PyObject* kwdefaults)
{
    if (kwdefaults == nullptr || !PyDict_CheckExact(kwdefaults)) {
        return false;
    }
    const std::pair<const char*, PyObject*> standard[] = {
        {"skipkeys", Py_False},  {"check_circular", Py_True}, {"allow_nan", Py_True},
        {"cls", Py_None},        {"separators", Py_None},     {"default", Py_None},
        {"sort_keys", Py_False},
    };
    for (const auto& [name, value] : standard) {
        if (item(kwdefaults, name).get() != value) {
            return false;
        }
    }
    return true;
}

// Whether JSONEncoder's dict holds nothing but what json/encoder.py's class
// statement puts there: the four methods (`methods`, proven apart) and
// plain attributes, key_separator ": ".
bool class_dict_standard(PyObject* dict)
{
    static const char* const kNames[] = {
        "__init__",        "encode",        "iterencode",  "default",
        "item_separator",  "key_separator", "__module__",  "__qualname__",
        "__doc__",         "__dict__",      "__weakref__", "__static_attributes__",
        "__firstlineno__",
    };
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) ||
            std::none_of(std::begin(kNames), std::end(kNames), [key](const char* name) {
                return PyUnicode_CompareWithASCIIString(key, name) == 0;
            })) {
            return false;
        }
    }
    Ref key_separator = item(dict, "key_separator");
    Ref item_separator = item(dict, "item_separator");
    return key_separator && PyUnicode_CheckExact(key_separator.get()) &&
           PyUnicode_CompareWithASCIIString(key_separator.get(), ": ") == 0 && item_separator &&
           PyUnicode_CheckExact(item_separator.get());
}

// Whether json.encoder's encode_basestring, encode_basestring_ascii and
// c_make_encoder are those of `_json`, the extension module whose C
// function the first is; make_encoder must be a type that no class
// statement made (whose instances `python_class`, itself made by one, would
// not share its deallocator).
bool from_c_json(PyObject* helpers, PyObject* python_class)
{
    Ref escape = item(helpers, "encode_basestring");
    if (!is_c_function(escape.get(), "_json", "encode_basestring")) {
        return false;
    }
    PyObject* c_json = PyModule_GetDict(PyCFunction_GET_SELF(escape.get()));
    Ref escape_ascii = item(helpers, "encode_basestring_ascii");
    Ref make = item(helpers, "c_make_encoder");
    return item(c_json, "encode_basestring").get() == escape.get() &&
           item(c_json, "encode_basestring_ascii").get() == escape_ascii.get() &&
           is_c_function(escape_ascii.get(), "_json", "encode_basestring_ascii") && make &&
           item(c_json, "make_encoder").get() == make.get() && PyType_Check(make.get()) &&
           reinterpret_cast<PyTypeObject*>(make.get())->tp_dealloc !=
               reinterpret_cast<PyTypeObject*>(python_class)->tp_dealloc;
}

// Fills `own` with `json`'s objects; false when any of them is not the
// standard library's own.
bool capture(PyObject* json, JsonOwn& own)
{
    if (!PyModule_CheckExact(json)) {
        return false;
    }
    PyObject* names = PyModule_GetDict(json);
    PyObject* builtins = builtins_dict(item(names, "__builtins__").get());
    Ref dumps = own_function(names, "dumps", names, builtins);
    Ref encoder = item(names, "JSONEncoder");
    if (builtins == nullptr || !dumps ||
        !dumps_defaults_standard(PyFunction_GetKwDefaults(dumps.get())) || !encoder ||
        Py_TYPE(encoder.get()) != &PyType_Type) {
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(encoder.get());
    Ref mro = Ref::incref(type->tp_mro);
    Ref type_dict = Ref::incref(type->tp_dict);
    Ref encode = item(type_dict.get(), "encode");
    if (!mro || tuple_size(mro.get()) != 2 ||
        tuple_item(mro.get(), 1) != (PyObject*)&PyBaseObject_Type || !encode ||
        !PyFunction_Check(encode.get()) || !class_dict_standard(type_dict.get())) {
        return false;
    }
    // json.encoder's namespace, and what json.dumps reaches in it.
    Ref helpers = Ref::incref(PyFunction_GetGlobals(encode.get()));
    Ref functions[] = {
        own_function(type_dict.get(), "__init__", helpers.get(), builtins),
        own_function(type_dict.get(), "encode", helpers.get(), builtins),
        own_function(type_dict.get(), "iterencode", helpers.get(), builtins),
        own_function(type_dict.get(), "default", helpers.get(), builtins),
        own_function(helpers.get(), "_make_iterencode", helpers.get(), builtins),
    };
    for (const Ref& f : functions) {
        if (!f || !defaults_standard(f.get(), builtins)) {
            return false;
        }
    }
    Ref infinity = item(helpers.get(), "INFINITY");
    if (builtins_dict(item(helpers.get(), "__builtins__").get()) != builtins || !infinity ||
        !PyFloat_CheckExact(infinity.get()) || !std::isinf(float_value(infinity.get())) ||
        float_value(infinity.get()) < 0 || !from_c_json(helpers.get(), encoder.get())) {
        return false;
    }
    Capture take(own);
    take.function(dumps.get());
    for (const Ref& f : functions) {
        take.function(f.get());
    }
    Ref dumps_name = Ref::steal(PyUnicode_InternFromString("dumps"));
    if (!dumps_name) {
        PyErr_Clear();
        return false;
    }
    take.entry(names, dumps_name.get(), dumps.get());
    if (!take.globals_read({dumps.get()}, names, builtins) ||
        !take.globals_read({functions[0].get(), functions[1].get(), functions[2].get(),
                            functions[3].get(), functions[4].get()},
                           helpers.get(), builtins)) {
        return false;
    }
    take.whole_dict(type_dict.get());
    PyObject* get_tool = nullptr;
    int taken = quelmo_take_monitoring_get_tool(&get_tool);
    own.get_tool = Ref::steal(get_tool);
    if (!taken) {
        return false;
    }
    own.module = Ref::incref(json);
    own.encoder = std::move(encoder);
    own.mro = std::move(mro);
    return true;
}

// Whether `dict` holds exactly `items`, in that order (read without a
// lookup, so without a comparison that could run code).
bool same_items(const JsonOwn::Items& items)
{
    PyObject* dict = items.dict.get();
    if (dict_size(dict) != static_cast<Py_ssize_t>(items.items.size())) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (const auto& [own_key, own_value] : items.items) {
        if (!PyDict_Next(dict, &pos, &key, &value) || key != own_key.get() ||
            value != own_value.get()) {
            return false;
        }
    }
    return true;
}

// Whether everything recorded is still in place.
bool unchanged(const JsonOwn& own, PyObject* json)
{
    auto* type = reinterpret_cast<PyTypeObject*>(own.encoder.get());
    if (json != own.module.get() || !PyModule_CheckExact(json) || Py_TYPE(type) != &PyType_Type ||
        type->tp_mro != own.mro.get()) {
        return false;
    }
    for (const auto& f : own.functions) {
        if (PyFunction_GetCode(f.function.get()) != f.code.get() ||
            PyFunction_GetDefaults(f.function.get()) != f.defaults.get() ||
            PyFunction_GetKwDefaults(f.function.get()) != f.kwdefaults.get()) {
            return false;
        }
    }
    for (const auto& items : own.dicts) {
        if (!same_items(items)) {
            return false;
        }
    }
    // A lookup compares the key asked for with every key of the same hash
    // on its way, and a key that is not an exact str compares with its own
    // __eq__: Python code that could change, mid-check, what was checked
    // already.  Where every key is an exact str, no lookup runs any.
    for (const Ref& names : own.namespaces) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(names.get(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                return false;
            }
        }
    }
    for (const auto& e : own.entries) {
        // Exact str keys: the lookup fails only for want of memory.
        if (PyDict_GetItemWithError(e.dict.get(), e.key.get()) != e.value.get()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// --- the text ---------------------------------------------------------------------

// What encode_basestring writes for a code point below 0x80: 0 for itself,
// 'u' for \u00xx, else the letter after the backslash.
struct EscapeTable {
    char what[128];
    constexpr EscapeTable() : what()
    {
        for (int c = 0; c < 0x20; ++c) {
            what[c] = 'u';
        }
        what['\b'] = 'b';
        what['\f'] = 'f';
        what['\n'] = 'n';
        what['\r'] = 'r';
        what['\t'] = 't';
        what['"'] = '"';
        what['\\'] = '\\';
    }
};
constexpr EscapeTable kEscape;

class Writer {
public:
    explicit Writer(Text& text) : out_(text.utf8), text_(text) {}

    Encoded value(PyObject* v, int depth)
    {
        if (PyUnicode_CheckExact(v)) {
            string(v);
            return Encoded::done;
        }
        if (v == Py_None) {
            out_.append("null", 4);
            return Encoded::done;
        }
        if (v == Py_True) {
            out_.append("true", 4);
            return Encoded::done;
        }
        if (v == Py_False) {
            out_.append("false", 5);
            return Encoded::done;
        }
        if (PyLong_CheckExact(v)) {
            return integer(v);
        }
        if (PyFloat_CheckExact(v)) {
            return real(v);
        }
        if (PyList_CheckExact(v)) {
            return list(v, depth);
        }
        if (PyDict_CheckExact(v)) {
            return dict(v, depth);
        }
        return Encoded::not_here;
    }

private:
    // A line break and the indentation of `level` (at most kMaxDepth).
    void newline(int level)
    {
        static constexpr struct Indent {
            char text[2 * kMaxDepth + 1];
            constexpr Indent() : text()
            {
                text[0] = '\n';
                for (int i = 1; i <= 2 * kMaxDepth; ++i) {
                    text[i] = ' ';
                }
            }
        } kIndent;
        out_.append(kIndent.text, 1 + 2 * static_cast<size_t>(level));
    }

    Encoded list(PyObject* v, int depth)
    {
        Py_ssize_t n = list_size(v);
        if (n == 0) {
            out_.append("[]", 2);
            return Encoded::done;
        }
        if (depth >= kMaxDepth) {
            return Encoded::not_here;
        }
        out_.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) {
                out_.push_back(',');
            }
            newline(depth + 1);
            Encoded r = value(list_item(v, i), depth + 1);
            if (r != Encoded::done) {
                return r;
            }
        }
        newline(depth);
        out_.push_back(']');
        return Encoded::done;
    }

    Encoded dict(PyObject* v, int depth)
    {
        if (dict_size(v) == 0) {
            out_.append("{}", 2);
            return Encoded::done;
        }
        if (depth >= kMaxDepth) {
            return Encoded::not_here;
        }
        out_.push_back('{');
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        bool first = true;
        while (PyDict_Next(v, &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key)) {
                return Encoded::not_here;
            }
            if (!first) {
                out_.push_back(',');
            }
            first = false;
            newline(depth + 1);
            string(key);
            out_.append(": ", 2);
            Encoded r = value(item, depth + 1);
            if (r != Encoded::done) {
                return r;
            }
        }
        newline(depth);
        out_.push_back('}');
        return Encoded::done;
    }

    // int.__repr__: machine integers here, others by the type's own repr
    // (which also enforces the interpreter's limit on digits).
    Encoded integer(PyObject* v)
    {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0) {
            if (n == -1 && PyErr_Occurred()) {
                return Encoded::failed;
            }
            char digits[24];
            char* end = digits + sizeof digits;
            char* p = end;
            unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                                         : static_cast<unsigned long long>(n);
            do {
                *--p = static_cast<char>('0' + u % 10);
                u /= 10;
            } while (u != 0);
            if (n < 0) {
                *--p = '-';
            }
            out_.append(p, static_cast<size_t>(end - p));
            return Encoded::done;
        }
        Ref text = Ref::steal(PyLong_Type.tp_repr(v));
        if (!text) {
            // Too many digits for str(): json.dumps raises that itself.
            if (PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                return Encoded::not_here;
            }
            return Encoded::failed;
        }
        Py_ssize_t size = 0;
        const char* ascii = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (ascii == nullptr) {
            return Encoded::failed;
        }
        out_.append(ascii, static_cast<size_t>(size));
        return Encoded::done;
    }

    // float.__repr__ (PyOS_double_to_string with 'r', as float_repr calls
    // it), and json's names for the values that have no digits.
    Encoded real(PyObject* v)
    {
        double d = float_value(v);
        if (std::isnan(d)) {
            out_.append("NaN", 3);
            return Encoded::done;
        }
        if (std::isinf(d)) {
            out_.append(d > 0 ? "Infinity" : "-Infinity");
            return Encoded::done;
        }
        char* digits = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (digits == nullptr) {
            return Encoded::failed;
        }
        out_.append(digits);
        PyMem_Free(digits);
        return Encoded::done;
    }

    void escape(char what, Py_UCS4 c)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        if (what == 'u') {
            const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out_.append(code, 6);
        }
        else {
            const char code[2] = {'\\', what};
            out_.append(code, 2);
        }
    }

    // A str between quotes.  One-byte strings go eight characters at a time:
    // runs that need nothing (ASCII, no quote, backslash or control) are
    // copied whole; the rest is escaped or encoded to UTF-8 one by one.
    void string(PyObject* s)
    {
        StrView view = str_view(s);
        Py_ssize_t n = view.length;
        int kind = view.kind;
        const void* data = view.data;
        out_.push_back('"');
        if (kind == PyUnicode_1BYTE_KIND) {
            const auto* p = static_cast<const unsigned char*>(data);
            std::size_t size = static_cast<std::size_t>(n);
            std::size_t start = 0;
            std::size_t i = 0;
            while (i < size) {
                i = plain_run(p, i, size);
                if (i == size) {
                    break;
                }
                out_.append(reinterpret_cast<const char*>(p + start), i - start);
                code_point(p[i]);
                start = ++i;
            }
            out_.append(reinterpret_cast<const char*>(p + start), size - start);
        }
        else {
            for (Py_ssize_t i = 0; i < n; ++i) {
                code_point(PyUnicode_READ(kind, data, i));
            }
        }
        out_.push_back('"');
    }

    // The first index from `i` of a byte that is not plain ASCII text (a
    // control, '"', '\\' or a byte above 0x7F), or `size`.
    static std::size_t plain_run(const unsigned char* p, std::size_t i, std::size_t size)
    {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, p + i, 8);
            // A high bit set in a byte of `special` for each byte below 0x20,
            // equal to '"' or '\\', or at or above 0x80 (exact for bytes
            // below 0x80; those above are caught by x itself).
            std::uint64_t quote = x ^ (kOnes * '"');
            std::uint64_t slash = x ^ (kOnes * '\\');
            std::uint64_t special =
                ((x - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes) | x) & kHigh;
            if (special != 0) {
                break;
            }
        }
        for (; i < size; ++i) {
            unsigned char c = p[i];
            if (c >= 0x80 || kEscape.what[c] != 0) {
                return i;
            }
        }
        return size;
    }

    void code_point(Py_UCS4 c)
    {
        if (c < 0x80) {
            if (kEscape.what[c] != 0) {
                escape(kEscape.what[c], c);
            }
            else {
                out_.push_back(static_cast<char>(c));
            }
        }
        else if (c < 0x800) {
            const char b[2] = {static_cast<char>(0xC0 | (c >> 6)),
                               static_cast<char>(0x80 | (c & 0x3F))};
            out_.append(b, 2);
        }
        else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                text_.surrogates = true;
            }
            const char b[3] = {static_cast<char>(0xE0 | (c >> 12)),
                               static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (c & 0x3F))};
            out_.append(b, 3);
        }
        else {
            const char b[4] = {
                static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
            out_.append(b, 4);
        }
    }

    std::string& out_;
    Text& text_;
};

} // namespace

void take_standard_json(PyObject* json)
{
    // On another version than the built one the writer is never used.
    if (!QUELMO_NATIVE_JSON || g_state.json_own != nullptr || !runs_on_built_version()) {
        return;
    }
    ErrorScope keep; // nothing raised here reaches the import
    try {
        auto own = std::make_unique<JsonOwn>();
        if (capture(json, *own)) {
            g_state.json_own = own.release(); // kept for the life of the process
        }
    } catch (const std::bad_alloc&) {
        // Not taken: every save goes through json.dumps.
    }
}

int standard_json(PyObject* json)
{
    // The writer reads str internals and the thread state's tracer fields,
    // which only the built version's layout describes.
    const JsonOwn* own = g_state.json_own;
    if (!runs_on_built_version() || own == nullptr || !unchanged(*own, json)) {
        return 0;
    }
    // A tracer, a profiler or a sys.monitoring tool would see json.dumps's
    // Python frames.
    if (quelmo_frames_traced()) {
        return 0;
    }
    int watched = quelmo_monitoring_tools_in_use(own->get_tool.get());
    if (watched != 0) {
        return watched < 0 ? -1 : 0;
    }
    // json.dumps recurses once per level (and a few times above); where it
    // would run out of room, it must be the one to say so.
    return quelmo_recursion_room(kMaxDepth + kCallMargin);
}

Encoded encode(PyObject* systems, Text& text)
{
    try {
        text.utf8.clear();
        text.surrogates = false;
        // About 200 bytes per record; one allocation for the common case.
        text.utf8.reserve(static_cast<size_t>(list_size(systems)) * 256 + 16);
        Writer writer(text);
        return writer.value(systems, 0);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Encoded::failed;
    } catch (...) {
        raise_message<Msg::json_writer_cpp_exception>(PyExc_SystemError);
        return Encoded::failed;
    }
}

PyObject* as_str(const Text& text)
{
    return PyUnicode_DecodeUTF8(text.utf8.data(), static_cast<Py_ssize_t>(text.utf8.size()),
                                text.surrogates ? "surrogatepass" : nullptr);
}

} // namespace json_writer
} // namespace quelmo
