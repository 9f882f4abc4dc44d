// json_writer.hpp - the text of json.dumps(systems, ensure_ascii=False,
// indent=2), made here when no Python code could run or tell the difference.
//
// On CPython 3.10-3.12 json.dumps with an indent never uses the C encoder:
// the text of every save came from json/encoder.py's generators.  For the
// values a store holds (exact dict, list, str, int, float, bool and None,
// str keys, nested a few levels) that code calls nothing but C functions,
// so writing the same bytes here is unobservable - provided json.dumps and
// everything it reaches are still the standard library's own objects,
// recorded at import and compared on every call (docs/design.md, "The
// native JSON encoder").  Anything else goes through json.dumps as before.
#pragma once

#include "compat.hpp"

#include <string>

namespace quelmo::json_writer {

// The text, as UTF-8.  A lone surrogate (which a str may hold and
// json.dumps passes through) is written in its three-byte form, as the
// "surrogatepass" error handler would; `surrogates` says that there is one,
// so the bytes are no valid UTF-8 and only as_str() may use them.
struct Text {
    std::string utf8;
    bool surrogates = false;
};

// Records json.dumps and what it reaches if `json` (the json module, just
// imported) and each of those objects is provably the standard library's
// own; otherwise, or when that was done before, nothing.  Never raises.
void take_standard_json(PyObject* json);

// 1 when the module runs on the version it was built for, `json` (the
// module's json global, just looked up) and what it reaches are still
// exactly the objects take_standard_json() recorded, no tracer, profiler or
// monitoring tool is set and the interpreter has room for json.dumps's own
// recursion; 0 otherwise; -1 with an exception set.
int standard_json(PyObject* json);

enum class Encoded { done, not_here, failed };

// Writes the text of `systems` (an exact list) into `text`.  `not_here` when
// a value is of another type, a key is no str or the nesting is deeper than
// the bound (a self-reference among them): json.dumps must make the text,
// and raise its own errors.  `failed` with an exception set.
Encoded encode(PyObject* systems, Text& text);

// New reference to the text as a str, or NULL with an exception set.
PyObject* as_str(const Text& text);

} // namespace quelmo::json_writer
