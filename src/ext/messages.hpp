// messages.hpp - every message the module shows a user, each one whole, and
// the formatter that fills them in.
//
// Why a formatter of our own: PyUnicode_FromFormat (and so PyErr_Format)
// takes an ASCII format string only.  Its documentation says "ASCII-encoded"
// in passing; what happens otherwise is ValueError "PyUnicode_FromFormatV()
// expects an ASCII-encoded format string, got a non-ASCII byte: 0xe7"
// (Objects/unicodeobject.c, every version we build for).  Two of our
// messages are Chinese, so they could only be kept as a head and a tail
// around the alias.  Here every message is one UTF-8 template, filled the
// way the old formats filled it, so each sentence can be read, searched for
// and compared in one piece.
//
// Template syntax (checked at compile time for every entry):
//   {name}       a str argument as it is (as %U), a C string decoded as
//                UTF-8 with bad bytes replaced (as %s), or an integer in
//                decimal (as %d, %zd, %lu)
//   {name!s}     str() of the argument (as %S); {name!r} its repr() (as %R)
//   {name:.N}    at most N bytes of a C string (as %.200s for tp_name; a
//                character cut in two shows as U+FFFD), at most N
//                characters of an object's text
//   {name}       with MessageArg::address(p): the pointer as %p writes it
// The names say what goes there; the arguments are given in the order of
// the placeholders.  A template holds no other braces.
//
// The identifiers are meant to be keys beyond this file (the command line's
// English glosses of the Chinese messages): rename one only with its users.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <type_traits>

namespace quelmo {

// clang-format off
#define QUELMO_MESSAGES(M)                                                                        \
    /* The registry's own messages, handed to SystemNotFoundError. */                             \
    M(system_not_registered, "系统 '{alias}' 未注册")                                             \
    M(builtin_system_not_removable, "内置系统 '{alias}' 不可删除")                                \
    /* Argument binding and exact-type tests (CPython's wording for functions). */               \
    M(positional_count,                                                                           \
      "{method}() takes {how} {count} positional argument{plural} ({given} given)")               \
    M(keyword_given_twice, "{method}() got multiple values for keyword argument '{keyword}'")     \
    M(keyword_unexpected, "{method}() got an unexpected keyword argument '{keyword}'")           \
    M(argument_type,                                                                              \
      "Argument '{parameter}' has incorrect type (expected {expected}, got {type_name:.200})")    \
    M(argument_type_subclass,                                                                     \
      "Argument '{parameter}' has incorrect type (expected {expected}, got {type_name:.200}). "   \
      "Subclasses of built-in types are not accepted here; pass an instance of the exact type.")  \
    M(result_type, "Expected {expected}, got {type_name:.200}")                                   \
    /* Module-level names and imports. */                                                        \
    M(name_not_defined, "name '{name}' is not defined")                                           \
    M(cannot_import_name, "cannot import name {name!s}")                                          \
    /* Raising what an exception factory returns (the raise statement's wording). */             \
    M(factory_result_not_exception,                                                               \
      "calling {factory!r} should have returned an instance of BaseException, not {type!r}")      \
    M(raise_not_exception_class, "raise: exception class must be a subclass of BaseException")    \
    /* Registry bodies (the interpreter's wording for the same failures). */                     \
    M(double_star_not_mapping, "argument after ** must be a mapping, not NoneType")               \
    M(dict_changed_size, "dictionary changed size during iteration")                              \
    /* The writers' lock. */                                                                     \
    M(lock_timeout,                                                                               \
      "could not lock '{target}' within {seconds!r} seconds: another process holds it "           \
      "(lock file '{lock_file}')")                                                                \
    /* The store: Path.write_text's and int's wording, then our own. */                          \
    M(write_text_not_str, "data must be str, not {type_name!s}")                                  \
    M(int_too_large_for_c_int, "Python int too large to convert to C int")                        \
    M(temp_file_replaced,                                                                         \
      "the temporary file was replaced before the rename; nothing was saved")                     \
    M(directory_sync_failed,                                                                      \
      "the new content is in place, but syncing its directory failed, "                           \
      "so the change may not survive a crash")                                                    \
    M(not_a_regular_file,                                                                         \
      "not a regular file (a FIFO, socket or device): refusing to read or replace it")            \
    M(read_elsewhere,                                                                             \
      "what was read is not the file locked: its path was changed while it was read")             \
    M(directory_changed,                                                                          \
      "the directory changed while the call waited: what the path names now is not the file "     \
      "locked")                                                                                   \
    M(shared_directory,                                                                           \
      "refusing to make a directory that others share owner-only (it is sticky, or writable by "  \
      "group or others and owned by another user); nothing was changed")                          \
    /* A symbolic link of another user: the strerror part of a PermissionError */                \
    /* that names the link, with and without a name for the owner. */                            \
    M(foreign_link_named_owner,                                                                   \
      "refusing to follow a symbolic link owned by {owner} (uid {uid}): "                         \
      "only links of the effective user or of root are followed")                                 \
    M(foreign_link,                                                                               \
      "refusing to follow a symbolic link owned by uid {uid}: "                                   \
      "only links of the effective user or of root are followed")                                 \
    M(embedded_null_in_path, "embedded null character in path")                                   \
    /* Module loading. */                                                                        \
    M(interpreter_change,                                                                         \
      "Interpreter change detected - this module can only be loaded into one interpreter "        \
      "per process.")                                                                             \
    M(reinitialisation,                                                                           \
      "Module 'system_registry' has already been imported. Re-initialisation is not supported.")  \
    M(version_mismatch,                                                                           \
      "compile time Python version {built_major}.{built_minor} of module "                        \
      "'quelmo.auth.core.system_registry' does not match runtime version {major}.{minor}")        \
    /* Method-object attribute setters (CPython's function objects' wording). */                 \
    M(name_not_str, "__name__ must be set to a string object")                                    \
    M(qualname_not_str, "__qualname__ must be set to a string object")                            \
    M(defaults_not_tuple, "__defaults__ must be set to a tuple object")                           \
    M(kwdefaults_not_dict, "__kwdefaults__ must be set to a dict object")                         \
    M(annotations_not_dict, "__annotations__ must be set to a dict object")                       \
    M(function_repr, "<function {qualname} at {address}>")                                        \
    /* What CPython appends to "maximum recursion depth exceeded" when a call */                 \
    /* into a body finds no room (Py_EnterRecursiveCall takes the tail only). */                 \
    M(recursion_while_calling, " while calling a Python object")                                  \
    /* C++ exceptions stopped at the interpreter boundary. */                                    \
    M(cpp_exception, "C++ exception in quelmo.auth.core.system_registry: {what:.200}")           \
    M(cpp_exception_unknown_type,                                                                 \
      "C++ exception of unknown type in quelmo.auth.core.system_registry")                        \
    M(json_writer_cpp_exception, "unexpected C++ exception in the JSON writer")

#define QUELMO_MSG_ID(id, text) id,
enum class Msg : int { QUELMO_MESSAGES(QUELMO_MSG_ID) count };
#undef QUELMO_MSG_ID

#define QUELMO_MSG_TEXT(id, text) text,
inline constexpr const char* kMessageTemplates[] = {QUELMO_MESSAGES(QUELMO_MSG_TEXT)};
#undef QUELMO_MSG_TEXT

#undef QUELMO_MESSAGES
// clang-format on

constexpr int kMessageCount = static_cast<int>(Msg::count);

constexpr const char* message_template(Msg id)
{
    return kMessageTemplates[static_cast<int>(id)];
}

// One placeholder of a template, as the formatter and the checks read it.
struct Placeholder {
    const char* start = nullptr; // its '{'
    const char* end = nullptr;   // one past its '}'
    char conversion = 0;         // 0, 's' (str()) or 'r' (repr())
    int precision = -1;          // the N of ":.N", -1 without one
    bool valid = false;
};

// The first placeholder at or after `from`; start is NULL when there is
// none.  A '}' outside a placeholder, or a placeholder that breaks the
// syntax above, gives valid == false.
constexpr Placeholder next_placeholder(const char* from)
{
    Placeholder found;
    const char* p = from;
    while (*p != '\0' && *p != '{') {
        if (*p == '}') {
            found.start = p;
            return found;
        }
        ++p;
    }
    if (*p == '\0') {
        found.valid = true;
        return found;
    }
    found.start = p++;
    const char* name = p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_') {
        ++p;
    }
    if (p == name) {
        return found;
    }
    if (*p == '!') {
        if (p[1] != 's' && p[1] != 'r') {
            return found;
        }
        found.conversion = p[1];
        p += 2;
    }
    if (*p == ':') {
        if (p[1] != '.' || p[2] < '0' || p[2] > '9') {
            return found;
        }
        p += 2;
        found.precision = 0;
        while (*p >= '0' && *p <= '9' && found.precision < 100000) {
            found.precision = found.precision * 10 + (*p++ - '0');
        }
    }
    if (*p != '}') {
        return found;
    }
    found.end = p + 1;
    found.valid = true;
    return found;
}

// The number of placeholders in `text`, or -1 when it breaks the syntax.
constexpr int placeholder_count(const char* text)
{
    int count = 0;
    for (;;) {
        Placeholder found = next_placeholder(text);
        if (!found.valid) {
            return -1;
        }
        if (found.start == nullptr) {
            return count;
        }
        ++count;
        text = found.end;
    }
}

// Whether `text` is valid UTF-8 (no surrogates, no overlong forms): the
// formatter decodes templates strictly.
constexpr bool is_utf8(const char* text)
{
    const char* p = text;
    while (*p != '\0') {
        unsigned lead = static_cast<unsigned char>(*p++);
        int more = lead < 0x80             ? 0
                   : (lead & 0xe0) == 0xc0 ? 1
                   : (lead & 0xf0) == 0xe0 ? 2
                   : (lead & 0xf8) == 0xf0 ? 3
                                           : -1;
        if (more < 0 || (more == 1 && lead < 0xc2) || lead > 0xf4) {
            return false;
        }
        unsigned point = lead & (0x7fu >> more);
        for (int i = 0; i < more; ++i, ++p) {
            unsigned next = static_cast<unsigned char>(*p);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3fu);
        }
        if ((more == 2 && (point < 0x800 || (point >= 0xd800 && point <= 0xdfff))) ||
            (more == 3 && (point < 0x10000 || point > 0x10ffff))) {
            return false;
        }
    }
    return true;
}

constexpr bool templates_well_formed()
{
    for (const char* text : kMessageTemplates) {
        if (placeholder_count(text) < 0 || !is_utf8(text)) {
            return false;
        }
    }
    return true;
}
static_assert(templates_well_formed(), "a message template breaks the placeholder syntax");
static_assert(sizeof(kMessageTemplates) / sizeof(kMessageTemplates[0]) == kMessageCount,
              "one template per message");

// How one placeholder is filled, read from its template at compile time.
struct FillSpec {
    char conversion = 0; // 0, 's' or 'r'
    int precision = -1;  // -1: the whole value
};

// The fill specs of message `id`, in placeholder order.
template <Msg id> struct MessageSpecs {
    static constexpr int count = placeholder_count(message_template(id));
    struct Table {
        FillSpec at[count > 0 ? count : 1];
    };
    static constexpr Table read()
    {
        Table table{};
        const char* text = message_template(id);
        for (int i = 0; i < count; ++i) {
            Placeholder found = next_placeholder(text);
            table.at[i].conversion = found.conversion;
            table.at[i].precision = found.precision;
            text = found.end;
        }
        return table;
    }
    static constexpr Table table = read();
};

// One value to fill a placeholder with; it borrows what it is given.
class MessageArg {
public:
    enum class Kind { object, text, integer, unsigned_integer, address };

    MessageArg(PyObject* object) noexcept : kind_(Kind::object) { value_.object = object; }
    MessageArg(const char* text) noexcept : kind_(Kind::text) { value_.text = text; }
    template <typename Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
    MessageArg(Int value) noexcept
    {
        if constexpr (std::is_signed_v<Int>) {
            kind_ = Kind::integer;
            value_.integer = static_cast<long long>(value);
        }
        else {
            kind_ = Kind::unsigned_integer;
            value_.unsigned_integer = static_cast<unsigned long long>(value);
        }
    }
    static MessageArg address(const void* pointer) noexcept
    {
        MessageArg arg(static_cast<const char*>(nullptr));
        arg.kind_ = Kind::address;
        arg.value_.address = pointer;
        return arg;
    }

    Kind kind() const noexcept { return kind_; }
    PyObject* object() const noexcept { return value_.object; }
    const char* text() const noexcept { return value_.text; }
    long long integer() const noexcept { return value_.integer; }
    unsigned long long unsigned_integer() const noexcept { return value_.unsigned_integer; }
    const void* pointer() const noexcept { return value_.address; }

private:
    Kind kind_;
    union {
        PyObject* object;
        const char* text;
        long long integer;
        unsigned long long unsigned_integer;
        const void* address;
    } value_;
};

// The most placeholders a template may have (the formatter keeps the filled
// values on the stack).
constexpr int kMaxPlaceholders = 8;

constexpr bool placeholders_fit()
{
    for (const char* text : kMessageTemplates) {
        if (placeholder_count(text) > kMaxPlaceholders) {
            return false;
        }
    }
    return true;
}
static_assert(placeholders_fit(), "a message template has more placeholders than kMaxPlaceholders");

// The message `id` with its placeholders filled, in order, by the decimal
// numbers `values` (`count` of them), into `out` (`size` bytes, always
// NUL-terminated, cut if need be).  Makes no Python object: a module built
// for another interpreter version warns with it before anything else runs,
// and there the object layouts that the filling above compiles in (those
// of str, say) may not be the running interpreter's.
void format_numbers(Msg id, const long* values, int count, char* out, std::size_t size) noexcept;

// The message `id` filled with `args`, `count` of them in placeholder order
// as `specs` says: a new reference, or NULL with an exception set.  Must
// not be called with an exception pending (filling may run str() and
// repr()).  `specs` may be NULL when `count` is 0.
PyObject* format_message(Msg id, const FillSpec* specs, const MessageArg* args, int count);

// format_message with the number of arguments checked, and the specs read,
// at compile time.
template <Msg id, typename... Args> PyObject* message(Args... args)
{
    using Specs = MessageSpecs<id>;
    static_assert(Specs::count == sizeof...(Args), "one argument per placeholder of the message");
    if constexpr (sizeof...(Args) == 0) {
        return format_message(id, nullptr, nullptr, 0);
    }
    else {
        const MessageArg filled[] = {MessageArg(args)...};
        return format_message(id, Specs::table.at, filled, static_cast<int>(sizeof...(Args)));
    }
}

// Raises `type` with the message `id`, as PyErr_Format would (a pending
// exception is dropped first, as PyErr_Format drops it).  Always NULL.
template <Msg id, typename... Args> PyObject* raise_message(PyObject* type, Args... args)
{
    PyErr_Clear();
    PyObject* text = message<id>(args...);
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    return nullptr;
}

} // namespace quelmo
