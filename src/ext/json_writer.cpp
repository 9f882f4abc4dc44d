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
#include <cstring>
#include <new>
#include <vector>

namespace quelmo {

// The standard library's json objects that json.dumps reaches, captured the
// first time the module's json global is found to be that module, untouched
// (capture() checks where each object comes from).  Each later save compares
// them again, by identity, before it writes the text itself.
struct JsonOwn {
    // dict[key] is value (value NULL: key absent).  All strong.
    struct Entry {
        PyObject* dict;
        PyObject* key;
        PyObject* value;
    };
    // A function's parts that its calls read; all strong.
    struct Function {
        PyObject* function;
        PyObject* code;
        PyObject* defaults;
        PyObject* kwdefaults;
    };
    PyObject* module = nullptr;  // json
    PyObject* encoder = nullptr; // json.JSONEncoder
    PyObject* mro = nullptr;     // its __mro__
    std::vector<Entry> entries;
    std::vector<std::pair<PyObject*, Py_ssize_t>> sizes; // dict, its size
    std::vector<Function> functions;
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

// Whether `function` is a Python function of the module whose namespace is
// `globals` and whose file is `file`.
bool is_function_of(PyObject* function, PyObject* globals, PyObject* file)
{
    if (function == nullptr || !PyFunction_Check(function) ||
        PyFunction_GetGlobals(function) != globals) {
        return false;
    }
    Ref filename = Ref::steal(PyObject_GetAttrString(PyFunction_GetCode(function), "co_filename"));
    if (!filename) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(filename.get()) && PyUnicode_Check(file) &&
           PyUnicode_Compare(filename.get(), file) == 0;
}

// Whether the built-in function `value` is called `name`.
bool has_name(PyObject* value, const char* name)
{
    Ref own = Ref::steal(PyObject_GetAttrString(value, "__name__"));
    if (!own || !PyUnicode_Check(own.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(own.get(), name) == 0;
}

// Whether `value`, found under `name` in the builtins, is the interpreter's
// own: a built-in (static) type or a built-in function of that name.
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
    if (PyCFunction_Check(value)) {
        PyObject* self = PyCFunction_GetSelf(value);
        const char* module =
            self != nullptr && PyModule_Check(self) ? PyModule_GetName(self) : nullptr;
        if (module == nullptr) {
            PyErr_Clear();
            return false;
        }
        return std::strcmp(module, "builtins") == 0 && has_name(value, text);
    }
    return false;
}

// Whether `value` is the function `name` of the C module `_json`.
bool is_c_json(PyObject* value, const char* name)
{
    if (value == nullptr || !PyCFunction_Check(value)) {
        return false;
    }
    PyObject* self = PyCFunction_GetSelf(value);
    const char* module = self != nullptr && PyModule_Check(self) ? PyModule_GetName(self) : nullptr;
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(module, "_json") == 0 && has_name(value, name);
}

// Borrowed `dict[key]` for a C string key, or NULL (absent or an error,
// cleared: the capture only looks).
PyObject* item(PyObject* dict, const char* key)
{
    PyObject* value = PyDict_GetItemString(dict, key);
    return value;
}

// The dict of the builtins that functions of `globals` use, as CPython
// finds it (its __builtins__, or that module's dict); borrowed or NULL.
PyObject* builtins_of(PyObject* globals)
{
    PyObject* builtins = item(globals, "__builtins__");
    if (builtins != nullptr && PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    return builtins != nullptr && PyDict_Check(builtins) ? builtins : nullptr;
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

class Capture {
public:
    explicit Capture(JsonOwn& own) : own_(own) {}

    void entry(PyObject* dict, PyObject* key, PyObject* value)
    {
        Py_INCREF(dict);
        Py_INCREF(key);
        Py_XINCREF(value);
        own_.entries.push_back({dict, key, value});
    }

    void whole_dict(PyObject* dict)
    {
        Py_INCREF(dict);
        own_.sizes.emplace_back(dict, PyDict_Size(dict));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            entry(dict, key, value);
        }
    }

    void function(PyObject* f)
    {
        PyObject* parts[] = {f, PyFunction_GetCode(f), PyFunction_GetDefaults(f),
                             PyFunction_GetKwDefaults(f)};
        for (PyObject* p : parts) {
            Py_XINCREF(p);
        }
        own_.functions.push_back({parts[0], parts[1], parts[2], parts[3]});
    }

    // The globals that the code of `functions` reads: from `globals`, or
    // absent there and the interpreter's own in the builtins.  false when a
    // name it reads from the builtins is not the interpreter's own.
    bool globals_read(std::initializer_list<PyObject*> functions, PyObject* globals)
    {
        PyObject* builtins = builtins_of(globals);
        if (builtins == nullptr) {
            return false;
        }
        std::vector<Ref> names;
        for (PyObject* f : functions) {
            if (names_of(PyFunction_GetCode(f), names) < 0) {
                PyErr_Clear();
                return false;
            }
        }
        for (const Ref& name : names) {
            PyObject* value = PyDict_GetItemWithError(globals, name.get());
            if (value != nullptr) {
                entry(globals, name.get(), value);
                continue;
            }
            value = PyDict_GetItemWithError(builtins, name.get());
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (value == nullptr) {
                continue; // an attribute name, never looked up as a global
            }
            if (!is_real_builtin(name.get(), value)) {
                return false;
            }
            entry(globals, name.get(), nullptr);
            entry(builtins, name.get(), value);
        }
        return true;
    }

private:
    JsonOwn& own_;
};

// The standard defaults of the json.dumps keywords that the save leaves out.
bool dumps_defaults_standard(PyObject* kwdefaults)
{
    if (kwdefaults == nullptr || !PyDict_Check(kwdefaults)) {
        return false;
    }
    const std::pair<const char*, PyObject*> standard[] = {
        {"skipkeys", Py_False},  {"check_circular", Py_True}, {"allow_nan", Py_True},
        {"cls", Py_None},        {"separators", Py_None},     {"default", Py_None},
        {"sort_keys", Py_False},
    };
    for (const auto& [name, value] : standard) {
        if (item(kwdefaults, name) != value) {
            return false;
        }
    }
    return true;
}

// Builds the record of `json`'s objects, or leaves `own` empty (false) when
// any of them is not the standard library's own.
bool capture(PyObject* json, JsonOwn& own)
{
    if (!PyModule_CheckExact(json)) {
        return false;
    }
    PyObject* names = PyModule_GetDict(json);
    PyObject* file = item(names, "__file__");
    PyObject* dumps = item(names, "dumps");
    PyObject* encoder = item(names, "JSONEncoder");
    if (file == nullptr || !is_function_of(dumps, names, file) ||
        !dumps_defaults_standard(PyFunction_GetKwDefaults(dumps)) || encoder == nullptr ||
        Py_TYPE(encoder) != &PyType_Type) {
        return false;
    }
    PyObject* type_dict = reinterpret_cast<PyTypeObject*>(encoder)->tp_dict;
    PyObject* init = item(type_dict, "__init__");
    PyObject* encode = item(type_dict, "encode");
    PyObject* iterencode = item(type_dict, "iterencode");
    PyObject* defaults = item(type_dict, "default");
    if (encode == nullptr || !PyFunction_Check(encode)) {
        return false;
    }
    PyObject* helpers = PyFunction_GetGlobals(encode);
    PyObject* helpers_file = item(helpers, "__file__");
    PyObject* make = item(helpers, "_make_iterencode");
    PyObject* infinity = item(helpers, "INFINITY");
    PyObject* escape = item(helpers, "encode_basestring");
    PyObject* c_encoder = item(helpers, "c_make_encoder");
    if (helpers_file == nullptr) {
        return false;
    }
    for (PyObject* f : {init, encode, iterencode, defaults, make}) {
        if (!is_function_of(f, helpers, helpers_file)) {
            return false;
        }
    }
    if (infinity == nullptr || !PyFloat_CheckExact(infinity) ||
        !std::isinf(float_value(infinity)) || float_value(infinity) < 0) {
        return false;
    }
    if (!is_c_json(escape, "encode_basestring") && !is_function_of(escape, helpers, helpers_file)) {
        return false;
    }
    if (c_encoder != nullptr && c_encoder != Py_None) {
        Ref module = Ref::steal(PyObject_GetAttrString(c_encoder, "__module__"));
        if (!module || !PyUnicode_Check(module.get()) ||
            PyUnicode_CompareWithASCIIString(module.get(), "_json") != 0 ||
            !PyType_Check(c_encoder)) {
            PyErr_Clear();
            return false;
        }
    }
    Capture take(own);
    Ref dumps_name = Ref::steal(PyUnicode_InternFromString("dumps"));
    if (!dumps_name) {
        return false;
    }
    take.entry(names, dumps_name.get(), dumps);
    for (PyObject* f : {dumps, init, encode, iterencode, defaults, make}) {
        take.function(f);
    }
    if (!take.globals_read({dumps}, names) ||
        !take.globals_read({init, encode, iterencode, make}, helpers)) {
        return false;
    }
    // Everything the class offers its instances, and the dumps keywords.
    take.whole_dict(type_dict);
    take.whole_dict(PyFunction_GetKwDefaults(dumps));
    Py_INCREF(json);
    Py_INCREF(encoder);
    own.module = json;
    own.encoder = encoder;
    own.mro = reinterpret_cast<PyTypeObject*>(encoder)->tp_mro;
    Py_XINCREF(own.mro);
    return true;
}

// Whether everything recorded is still in place.
bool unchanged(const JsonOwn& own, PyObject* json)
{
    if (json != own.module || !PyModule_CheckExact(json) || Py_TYPE(own.encoder) != &PyType_Type ||
        reinterpret_cast<PyTypeObject*>(own.encoder)->tp_mro != own.mro) {
        return false;
    }
    for (const auto& f : own.functions) {
        if (PyFunction_GetCode(f.function) != f.code ||
            PyFunction_GetDefaults(f.function) != f.defaults ||
            PyFunction_GetKwDefaults(f.function) != f.kwdefaults) {
            return false;
        }
    }
    for (const auto& [dict, size] : own.sizes) {
        if (PyDict_Size(dict) != size) {
            return false;
        }
    }
    for (const auto& e : own.entries) {
        // Exact str keys of exact dicts: the lookup runs no Python code and
        // cannot fail.
        if (PyDict_GetItemWithError(e.dict, e.key) != e.value) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Whether a tracer, a profiler or (3.12+) a sys.monitoring tool would see
// json.dumps's Python frames.  -1 with exception set.
int frames_watched()
{
    for (const char* getter : {"gettrace", "getprofile"}) {
        PyObject* get = PySys_GetObject(getter); // borrowed
        if (get == nullptr) {
            return 1;
        }
        Ref current = Ref::steal(PyObject_CallNoArgs(get));
        if (!current) {
            return -1;
        }
        if (current.get() != Py_None) {
            return 1;
        }
    }
    return quelmo_monitoring_tools_in_use();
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

int standard_json(PyObject* json)
{
    if (!QUELMO_NATIVE_JSON) {
        return 0;
    }
    if (g_state.json_own == nullptr) {
        auto* own = new (std::nothrow) JsonOwn();
        if (own == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        bool ok = false;
        try {
            ok = capture(json, *own);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            ok = false;
        }
        if (!ok) {
            // Not the standard library's own now: the references taken so
            // far are dropped, and a later save looks again.
            for (const auto& e : own->entries) {
                Py_DECREF(e.dict);
                Py_DECREF(e.key);
                Py_XDECREF(e.value);
            }
            for (const auto& [dict, size] : own->sizes) {
                Py_DECREF(dict);
            }
            for (const auto& f : own->functions) {
                Py_XDECREF(f.function);
                Py_XDECREF(f.code);
                Py_XDECREF(f.defaults);
                Py_XDECREF(f.kwdefaults);
            }
            delete own;
            return 0;
        }
        g_state.json_own = own; // kept for the life of the process
    }
    if (!unchanged(*g_state.json_own, json)) {
        return 0;
    }
    int watched = frames_watched();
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
