// method_table.hpp - the eight methods of SystemRegistry, one row each.
//
// A method is its entry in traceback_lines.def, which names it (`Method`)
// and gives its Python name, its def line and the line of each step of its
// body that can fail (`Step`), and its row in kMethods below: parameters
// with their exact-type tests, annotations and defaults, the result's
// annotation, the code object's other variable names, the docstring and the
// body.  The shell (module.cpp, function.cpp, binding.cpp) builds the method
// objects, their code objects and the binding from these; the bodies take
// their arguments and their traceback lines from them.  What can be derived
// is derived (counts, the qualified name "SystemRegistry.<name>", the code
// object's variable names, the annotations dict and the defaults tuple), and
// what cannot is checked below at compile time, row by row, so that a
// compiler error names the row at fault.
//
// The table names the bodies by declaration only; they are defined in
// registry.cpp and store.cpp, which include this header, never the other
// way round.
#pragma once

#include "compat.hpp"

#include "strings.hpp"

#include <utility>

namespace quelmo {

// The methods, in class order: the method entries of traceback_lines.def,
// which give each its Python name and def line.
enum class Method : int {
#define QUELMO_METHOD_LINE(method, name, line) method,
#include "traceback_lines.def"
    count
};
constexpr int kMethodCount = static_cast<int>(Method::count);

// The steps of the bodies that can fail, grouped by method in class order.
// Each belongs to one method; traceback_lines.def gives the line that its
// traceback entry shows.
enum class Step : int {
#define QUELMO_STEP_LINE(method, step, line) step,
#include "traceback_lines.def"
    count
};

// Each method's Python name and def line, indexed by Method (the same list
// makes both).
struct DefLine {
    const char* name;
    int line;
};
inline constexpr DefLine kDefLines[] = {
#define QUELMO_METHOD_LINE(method, name, line) {name, line},
#include "traceback_lines.def"
};

// Room in an entry for the code object's variable names, the parameters
// among them.
constexpr int kMaxVarnames = 8;

// The binding's capacity: bound values live in arrays of this size on the
// C stack (binding.cpp), so no method may have more parameters.
constexpr int kMaxParams = 5;

// The exact-type test made on an argument after binding.
enum class ArgTest : unsigned char { none, str, list, list_or_none };

// What an omitted argument receives: nothing (it is required), None, or
// the constant string `fallback_text`.
enum class Default : unsigned char { required, none, text };

struct Param {
    S name = kNoString;
    ArgTest test = ArgTest::none;
    S annotation = kNoString; // kNoString: not annotated
    Default fallback = Default::required;
    S fallback_text = kNoString;
};

// A body receives the bound arguments in parameter order, `self` first (each
// held by the caller for the whole call), and returns a new reference or
// NULL with an exception and its traceback entry set.
using Body = PyObject* (*)(PyObject* const* args);

// One method.  Its Python name and def line are those of its entry in
// traceback_lines.def; its qualified name is "SystemRegistry.<name>".
struct MethodDef {
    Method id;
    Param params[kMaxVarnames]; // the first variables of the code object
    S returns;                  // annotation of the result, kNoString for none
    // The code object's other variable names, after the parameters.
    const char* locals[kMaxVarnames];
    const char* doc;
    Body body;

    constexpr const char* name_text() const { return kDefLines[static_cast<int>(id)].name; }
    constexpr int def_line() const { return kDefLines[static_cast<int>(id)].line; }

    // Number of parameters (most positional arguments).
    constexpr int n_params() const
    {
        int n = 0;
        while (n < kMaxVarnames && params[n].name != kNoString) {
            ++n;
        }
        return n;
    }

    // Fewest positional arguments: the leading parameters without default.
    constexpr int min_positional() const
    {
        int n = 0;
        while (n < n_params() && params[n].fallback == Default::required) {
            ++n;
        }
        return n;
    }

    constexpr int n_locals() const
    {
        int n = 0;
        while (n < kMaxVarnames && locals[n] != nullptr) {
            ++n;
        }
        return n;
    }

    // The code object's variable names: the parameters, then the locals.
    constexpr int n_varnames() const { return n_params() + n_locals(); }
    constexpr const char* varname(int i) const
    {
        return i < n_params() ? text(params[i].name) : locals[i - n_params()];
    }

    // Position of the parameter `which`, -1 if there is none.
    constexpr int param_index(S which) const
    {
        for (int i = 0; i < n_params(); ++i) {
            if (params[i].name == which) {
                return i;
            }
        }
        return -1;
    }
};

PyObject* registry_init(PyObject* const* args);
PyObject* store_load(PyObject* const* args);
PyObject* store_save(PyObject* const* args);
PyObject* registry_list_all(PyObject* const* args);
PyObject* registry_get(PyObject* const* args);
PyObject* registry_add_local(PyObject* const* args);
PyObject* registry_remove(PyObject* const* args);
PyObject* registry_sync_from_ops(PyObject* const* args);

// clang-format off
inline constexpr MethodDef kMethods[] = {
    {Method::init,
     {{S::self},
      {S::base_dir, ArgTest::none, S::ann_path_or_none, Default::none},
      {S::builtin_systems, ArgTest::list_or_none, S::ann_list_or_none, Default::none}},
     kNoString,
     {"CONFIG_DIR", "base", "s"},
     "\n        Args:\n"
     "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/quelmo/）\n"
     "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）\n"
     "        ",
     registry_init},
    {Method::load,
     {{S::self}},
     S::ann_list,
     {},
     "从 systems.json 加载用户自定义和远端同步的系统列表。",
     store_load},
    {Method::save,
     {{S::self}, {S::systems, ArgTest::list, S::ann_list}},
     kNoString,
     {},
     "将系统列表持久化到 systems.json。",
     store_save},
    {Method::list_all,
     {{S::self}},
     S::ann_list,
     {"stored", "s"},
     "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。",
     registry_list_all},
    {Method::get,
     {{S::self}, {S::alias, ArgTest::str, S::ann_str}},
     S::ann_dict,
     {"s"},
     "按别名查找系统，找不到则抛出 SystemNotFoundError。",
     registry_get},
    {Method::add_local,
     {{S::self},
      {S::alias, ArgTest::str, S::ann_str},
      {S::system_key, ArgTest::str, S::ann_str},
      {S::url, ArgTest::str, S::ann_str},
      {S::token_endpoint, ArgTest::str, S::ann_str, Default::text, S::default_token_endpoint}},
     kNoString,
     {"systems", "s"},
     "添加或更新用户自定义系统（source=local）。\n\n"
     "        如果同别名已存在，执行替换（upsert 语义）。\n"
     "        ",
     registry_add_local},
    {Method::remove,
     {{S::self}, {S::alias, ArgTest::str, S::ann_str}},
     kNoString,
     {"s"},
     "移除系统（仅限 local 类型，内置系统受保护不可删除）。",
     registry_remove},
    {Method::sync_from_ops,
     {{S::self}, {S::ops_systems, ArgTest::list, S::ann_list}},
     kNoString,
     {"existing", "kept", "s", "s", "a", "s"},
     "从运营系统后端同步系统列表。\n\n"
     "        合并策略：\n"
     "        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）\n"
     "        - ops_sync 来源的系统以远端最新数据全量替换\n"
     "        ",
     registry_sync_from_ops},
};
// clang-format on

constexpr const MethodDef& method_def(Method m)
{
    return kMethods[static_cast<int>(m)];
}

// Where a step's traceback entry points: its method and its line, indexed
// by Step (the list makes both in the same order).
struct StepSite {
    Method method;
    int line;
};

inline constexpr StepSite kStepSites[] = {
#define QUELMO_STEP_LINE(method, step, line) {Method::method, line},
#include "traceback_lines.def"
};

constexpr const StepSite& site_of(Step step)
{
    return kStepSites[static_cast<int>(step)];
}

// The bound value of parameter `Name` in the arguments of a body of method
// `M`: its position comes from the table, so no body assumes the order.
template <Method M, S Name> inline PyObject* arg(PyObject* const* args)
{
    constexpr int index = method_def(M).param_index(Name);
    static_assert(index >= 0, "the method has no such parameter");
    return args[index];
}

// --- compile-time checks of what the entries cannot derive ------------------
//
// Each row is checked by its own instantiation of Row<Method::...>, so a
// failing check is reported "in instantiation of Row<quelmo::Method::get>"
// (or however the compiler spells the method), naming the row to mend.

namespace table_check {

constexpr int kRows = static_cast<int>(sizeof kMethods / sizeof kMethods[0]);

// The parameters are contiguous: none after the first empty one.
constexpr bool parameters_contiguous(const MethodDef& m)
{
    for (int i = m.n_params(); i < kMaxVarnames; ++i) {
        if (m.params[i].name != kNoString) {
            return false;
        }
    }
    return true;
}

constexpr bool self_first(const MethodDef& m)
{
    return m.n_params() > 0 && m.params[0].name == S::self && m.params[0].annotation == kNoString &&
           m.params[0].fallback == Default::required;
}

// No required parameter after one with a default.
constexpr bool defaults_last(const MethodDef& m)
{
    for (int i = m.min_positional(); i < m.n_params(); ++i) {
        if (m.params[i].fallback == Default::required) {
            return false;
        }
    }
    return true;
}

// A text default names its text, and only a text default does.
constexpr bool text_defaults_named(const MethodDef& m)
{
    for (int i = 0; i < m.n_params(); ++i) {
        const Param& p = m.params[i];
        if ((p.fallback == Default::text) != (p.fallback_text != kNoString)) {
            return false;
        }
    }
    return true;
}

// The locals are contiguous, and with the parameters fit in the room of
// an entry.
constexpr bool locals_fit(const MethodDef& m)
{
    for (int i = m.n_locals(); i < kMaxVarnames; ++i) {
        if (m.locals[i] != nullptr) {
            return false;
        }
    }
    return m.n_varnames() <= kMaxVarnames;
}

// The def line comes after the previous method's.
constexpr bool def_line_after_previous(const MethodDef& m)
{
    const int i = static_cast<int>(m.id);
    return i == 0 || kDefLines[i - 1].line < kDefLines[i].line;
}

// Each step of the method lies after its def line and before the next
// method's, in rising lines.
constexpr bool steps_inside(const MethodDef& m)
{
    const int i = static_cast<int>(m.id);
    const int next = i + 1 < kMethodCount ? kDefLines[i + 1].line : 1 << 20;
    int previous = m.def_line();
    for (const StepSite& s : kStepSites) {
        if (s.method != m.id) {
            continue;
        }
        if (s.line <= previous || s.line >= next) {
            return false;
        }
        previous = s.line;
    }
    return true;
}

template <Method M> struct Row {
    static constexpr int index = static_cast<int>(M);
    static_assert(index < kRows, "kMethods has no row for this method (one row per Method)");
    static constexpr const MethodDef& m = kMethods[index < kRows ? index : 0];
    static_assert(m.id == M,
                  "kMethods: this method's row is missing or out of place (class order)");
    static_assert(parameters_contiguous(m), "parameters: a gap in the list");
    static_assert(self_first(m), "parameters: `self` first, without annotation or default");
    static_assert(defaults_last(m), "parameters: a required parameter after one with a default");
    static_assert(text_defaults_named(m),
                  "parameters: Default::text and its fallback_text go together");
    static_assert(locals_fit(m),
                  "locals: a gap in the list, or more than kMaxVarnames names in all");
    static_assert(m.n_params() <= kMaxParams,
                  "parameters: more than binding can hold (kMaxParams)");
    static_assert(def_line_after_previous(m),
                  "traceback_lines.def: the def line is not after the previous method's");
    static_assert(
        steps_inside(m),
        "traceback_lines.def: a step line of this method lies outside it or out of order");
    static constexpr bool ok = true;
};

template <int... I> constexpr bool rows_checked(std::integer_sequence<int, I...>)
{
    return (Row<static_cast<Method>(I)>::ok && ...);
}

// The steps come grouped by method, in class order, in rising lines.
constexpr bool steps_in_method_order()
{
    int previous = 0;
    for (const StepSite& s : kStepSites) {
        if (s.line <= previous) {
            return false;
        }
        previous = s.line;
    }
    return true;
}

} // namespace table_check

static_assert(table_check::rows_checked(std::make_integer_sequence<int, kMethodCount>{}),
              "every row of kMethods is checked");
static_assert(table_check::kRows == kMethodCount, "kMethods: one row per method, no more");
static_assert(table_check::steps_in_method_order(),
              "traceback_lines.def: the step lines must rise down the list");
static_assert(static_cast<int>(sizeof kStepSites / sizeof kStepSites[0]) ==
                  static_cast<int>(Step::count),
              "one line for every Step");

} // namespace quelmo
