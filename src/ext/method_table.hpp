// method_table.hpp - the eight methods of SystemRegistry, one entry each.
//
// An entry holds every fact about its method: name, parameters with their
// exact-type tests, annotations and defaults, the code object's def line and
// variable names, the docstring and the body; the def line and the line of
// each step that can fail come from traceback_lines.def, the one list of the
// traceback entries' made-up lines.  The shell (function.cpp, module.cpp)
// builds the method objects, their code objects and the binding from it; the
// bodies take their arguments and their traceback lines from it.  What can
// be derived is derived, and what cannot is checked below at compile time.
//
// The table names the bodies by declaration only; they are defined in
// registry.cpp and store.cpp, which include this header, never the other
// way round.
#pragma once

#include "compat.hpp"

#include "strings.hpp"

namespace quelmo {

// The methods, in class order.
enum class Method : int {
    init,
    load,
    save,
    list_all,
    get,
    add_local,
    remove,
    sync_from_ops,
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

// Each method's def line, in Method order (checked below), with the method's
// name as the lines' list spells it.
struct DefLine {
    Method id;
    const char* name;
    int line;
};
inline constexpr DefLine kDefLines[] = {
#define QUELMO_METHOD_LINE(method, name, line) {Method::method, name, line},
#include "traceback_lines.def"
};

constexpr int def_line_of(Method m)
{
    return kDefLines[static_cast<int>(m)].line;
}

// Room in an entry for the code object's variable names, the parameters
// among them.  The binding holds fewer (function.cpp checks every entry
// against its capacity at compile time).
constexpr int kMaxVarnames = 8;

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

struct MethodDef {
    Method id;
    S name;
    int def_line;               // from traceback_lines.def
    Param params[kMaxVarnames]; // the first variables of the code object
    S returns;                  // annotation of the result, kNoString for none
    const char* varnames[kMaxVarnames];
    const char* doc;
    Body body;

    constexpr const char* name_text() const { return text(name); }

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

    constexpr int n_varnames() const
    {
        int n = 0;
        while (n < kMaxVarnames && varnames[n] != nullptr) {
            ++n;
        }
        return n;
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
    {Method::init, S::dunder_init, def_line_of(Method::init),
     {{S::self},
      {S::base_dir, ArgTest::none, S::ann_path_or_none, Default::none},
      {S::builtin_systems, ArgTest::list_or_none, S::ann_list_or_none, Default::none}},
     kNoString,
     {"self", "base_dir", "builtin_systems", "CONFIG_DIR", "base", "s"},
     "\n        Args:\n"
     "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/quelmo/）\n"
     "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）\n"
     "        ",
     registry_init},
    {Method::load, S::_load, def_line_of(Method::load),
     {{S::self}},
     S::ann_list,
     {"self"},
     "从 systems.json 加载用户自定义和远端同步的系统列表。",
     store_load},
    {Method::save, S::_save, def_line_of(Method::save),
     {{S::self}, {S::systems, ArgTest::list, S::ann_list}},
     kNoString,
     {"self", "systems"},
     "将系统列表持久化到 systems.json。",
     store_save},
    {Method::list_all, S::list_all, def_line_of(Method::list_all),
     {{S::self}},
     S::ann_list,
     {"self", "stored", "s"},
     "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。",
     registry_list_all},
    {Method::get, S::get, def_line_of(Method::get),
     {{S::self}, {S::alias, ArgTest::str, S::ann_str}},
     S::ann_dict,
     {"self", "alias", "s"},
     "按别名查找系统，找不到则抛出 SystemNotFoundError。",
     registry_get},
    {Method::add_local, S::add_local, def_line_of(Method::add_local),
     {{S::self},
      {S::alias, ArgTest::str, S::ann_str},
      {S::system_key, ArgTest::str, S::ann_str},
      {S::url, ArgTest::str, S::ann_str},
      {S::token_endpoint, ArgTest::str, S::ann_str, Default::text, S::default_token_endpoint}},
     kNoString,
     {"self", "alias", "system_key", "url", "token_endpoint", "systems", "s"},
     "添加或更新用户自定义系统（source=local）。\n\n"
     "        如果同别名已存在，执行替换（upsert 语义）。\n"
     "        ",
     registry_add_local},
    {Method::remove, S::remove, def_line_of(Method::remove),
     {{S::self}, {S::alias, ArgTest::str, S::ann_str}},
     kNoString,
     {"self", "alias", "s"},
     "移除系统（仅限 local 类型，内置系统受保护不可删除）。",
     registry_remove},
    {Method::sync_from_ops, S::sync_from_ops, def_line_of(Method::sync_from_ops),
     {{S::self}, {S::ops_systems, ArgTest::list, S::ann_list}},
     kNoString,
     {"self", "ops_systems", "existing", "kept", "s", "s", "a", "s"},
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

namespace table_check {

// The entries are in Method order.
constexpr bool in_method_order()
{
    int i = 0;
    for (const MethodDef& m : kMethods) {
        if (static_cast<int>(m.id) != i++) {
            return false;
        }
    }
    return i == kMethodCount;
}

// Parameters: contiguous, `self` first and never annotated or defaulted, a
// required parameter never after one with a default, a text default names
// its text; the code object's first variable names are the parameters.
constexpr bool parameters_consistent(const MethodDef& m)
{
    const int n = m.n_params();
    for (int i = n; i < kMaxVarnames; ++i) {
        if (m.params[i].name != kNoString) {
            return false;
        }
    }
    if (n == 0 || m.params[0].name != S::self || m.params[0].annotation != kNoString ||
        m.params[0].fallback != Default::required) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const Param& p = m.params[i];
        if (i >= m.min_positional() && p.fallback == Default::required) {
            return false;
        }
        if ((p.fallback == Default::text) != (p.fallback_text != kNoString)) {
            return false;
        }
        if (i >= m.n_varnames() || !same_text(m.varnames[i], text(p.name))) {
            return false;
        }
    }
    return true;
}

// The def lines are listed in Method order under the methods' names.
constexpr bool def_lines_in_method_order()
{
    int i = 0;
    for (const DefLine& d : kDefLines) {
        if (static_cast<int>(d.id) != i || !same_text(d.name, kMethods[i].name_text())) {
            return false;
        }
        ++i;
    }
    return i == kMethodCount;
}

// Def lines rise in class order, and each step's line lies after its
// method's def line and before the next method's; the steps come grouped
// by method, in class order, each method's in rising lines.
constexpr bool lines_in_place()
{
    for (int i = 0; i + 1 < kMethodCount; ++i) {
        if (kMethods[i + 1].def_line <= kMethods[i].def_line) {
            return false;
        }
    }
    int previous = 0;
    for (const StepSite& s : kStepSites) {
        const int m = static_cast<int>(s.method);
        const int next = m + 1 < kMethodCount ? kMethods[m + 1].def_line : 1 << 20;
        if (s.line <= kMethods[m].def_line || s.line >= next || s.line <= previous) {
            return false;
        }
        previous = s.line;
    }
    return true;
}

constexpr bool all_parameters_consistent()
{
    for (const MethodDef& m : kMethods) {
        if (!parameters_consistent(m)) {
            return false;
        }
    }
    return true;
}

} // namespace table_check

static_assert(table_check::in_method_order(), "kMethods must list the methods in Method order");
static_assert(table_check::all_parameters_consistent(),
              "parameters: self first, defaults last, code variable names start with them");
static_assert(table_check::def_lines_in_method_order(),
              "traceback_lines.def must list the methods in Method order, under their names");
static_assert(table_check::lines_in_place(), "a step line lies outside its method or out of order");
static_assert(static_cast<int>(sizeof kStepSites / sizeof kStepSites[0]) ==
                  static_cast<int>(Step::count),
              "one line for every Step");

} // namespace quelmo
