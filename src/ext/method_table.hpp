// method_table.hpp - the eight methods of SystemRegistry, one entry each.
//
// An entry holds every fact about its method: name, parameters with their
// exact-type tests, annotations and defaults, the code object's def line and
// variable names, the docstring, the body, and the source line of each step
// that can fail.  The shell (function.cpp, module.cpp) builds the method
// objects, their code objects and the binding from it; the bodies take their
// arguments and their traceback lines from it.  What can be derived is
// derived, and what cannot is checked below at compile time.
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

// The steps of the bodies that can fail.  Each belongs to one method, whose
// entry gives the source line that its traceback entry shows.
enum class Step : int {
    // __init__
    init_config_dir,
    init_base,
    init_mkdir,
    init_chmod,
    init_path,
    init_builtin,
    // _load, _save
    load_read,
    save_write,
    save_mode,
    // list_all, get
    list_all_load,
    list_all_merge,
    get_search,
    get_compare,
    get_result_type,
    get_not_found,
    // add_local, remove
    add_local_load,
    add_local_append,
    add_local_record,
    add_local_save,
    remove_builtin_check,
    remove_builtin_refused,
    remove_save,
    // sync_from_ops
    sync_load,
    sync_keep,
    sync_incoming,
    sync_copy,
    sync_save,
    count
};

// Room in an entry for the code object's variable names, the parameters
// among them.  The binding holds fewer (function.cpp checks every entry
// against its capacity at compile time).
constexpr int kMaxVarnames = 8;
constexpr int kMaxSteps = 6;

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

struct StepLine {
    Step step = Step::count; // Step::count: unused slot
    int line = 0;
};

// A body receives the bound arguments in parameter order, `self` first (each
// held by the caller for the whole call), and returns a new reference or
// NULL with an exception and its traceback entry set.
using Body = PyObject* (*)(PyObject* const* args);

struct MethodDef {
    Method id;
    S name;
    int def_line;
    Param params[kMaxVarnames]; // the first variables of the code object
    S returns;                  // annotation of the result, kNoString for none
    const char* varnames[kMaxVarnames];
    const char* doc;
    Body body;
    StepLine steps[kMaxSteps];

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
    {Method::init, S::dunder_init, 19,
     {{S::self},
      {S::base_dir, ArgTest::none, S::ann_path_or_none, Default::none},
      {S::builtin_systems, ArgTest::list_or_none, S::ann_list_or_none, Default::none}},
     kNoString,
     {"self", "base_dir", "builtin_systems", "CONFIG_DIR", "base", "s"},
     "\n        Args:\n"
     "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/quelmo/）\n"
     "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）\n"
     "        ",
     registry_init,
     {{Step::init_config_dir, 25}, {Step::init_base, 26}, {Step::init_mkdir, 27},
      {Step::init_chmod, 29}, {Step::init_path, 30}, {Step::init_builtin, 32}}},
    {Method::load, S::_load, 34,
     {{S::self}},
     S::ann_list,
     {"self"},
     "从 systems.json 加载用户自定义和远端同步的系统列表。",
     store_load,
     {{Step::load_read, 36}}},
    {Method::save, S::_save, 38,
     {{S::self}, {S::systems, ArgTest::list, S::ann_list}},
     kNoString,
     {"self", "systems"},
     "将系统列表持久化到 systems.json。",
     store_save,
     {{Step::save_write, 40}, {Step::save_mode, 41}}},
    {Method::list_all, S::list_all, 43,
     {{S::self}},
     S::ann_list,
     {"self", "stored", "s"},
     "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。",
     registry_list_all,
     {{Step::list_all_load, 45}, {Step::list_all_merge, 47}}},
    {Method::get, S::get, 49,
     {{S::self}, {S::alias, ArgTest::str, S::ann_str}},
     S::ann_dict,
     {"self", "alias", "s"},
     "按别名查找系统，找不到则抛出 SystemNotFoundError。",
     registry_get,
     {{Step::get_search, 51}, {Step::get_compare, 52}, {Step::get_result_type, 53},
      {Step::get_not_found, 54}}},
    {Method::add_local, S::add_local, 56,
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
     registry_add_local,
     {{Step::add_local_load, 63}, {Step::add_local_append, 64}, {Step::add_local_record, 65},
      {Step::add_local_save, 71}}},
    {Method::remove, S::remove, 73,
     {{S::self}, {S::alias, ArgTest::str, S::ann_str}},
     kNoString,
     {"self", "alias", "s"},
     "移除系统（仅限 local 类型，内置系统受保护不可删除）。",
     registry_remove,
     {{Step::remove_builtin_check, 75}, {Step::remove_builtin_refused, 76},
      {Step::remove_save, 77}}},
    {Method::sync_from_ops, S::sync_from_ops, 79,
     {{S::self}, {S::ops_systems, ArgTest::list, S::ann_list}},
     kNoString,
     {"self", "ops_systems", "existing", "kept", "s", "s", "a", "s"},
     "从运营系统后端同步系统列表。\n\n"
     "        合并策略：\n"
     "        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）\n"
     "        - ops_sync 来源的系统以远端最新数据全量替换\n"
     "        ",
     registry_sync_from_ops,
     {{Step::sync_load, 86}, {Step::sync_keep, 88}, {Step::sync_incoming, 91},
      {Step::sync_copy, 92}, {Step::sync_save, 93}}},
};
// clang-format on

constexpr const MethodDef& method_def(Method m)
{
    return kMethods[static_cast<int>(m)];
}

// Where a step's traceback entry points: its method and the line its entry
// lists.
struct StepSite {
    Method method = Method::count; // Method::count: a step no entry lists
    int line = 0;
};

// Every step's site, gathered from the entries at compile time, so that a
// failing body finds its entry by indexing instead of searching the table.
constexpr auto make_step_sites()
{
    struct Sites {
        StepSite at[static_cast<int>(Step::count)];
    } sites{};
    for (const MethodDef& m : kMethods) {
        for (const StepLine& s : m.steps) {
            if (s.step != Step::count) {
                sites.at[static_cast<int>(s.step)] = StepSite{m.id, s.line};
            }
        }
    }
    return sites;
}
inline constexpr auto kStepSites = make_step_sites();

constexpr const StepSite& site_of(Step step)
{
    return kStepSites.at[static_cast<int>(step)];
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

// Def lines rise in class order, and each step's line lies after its
// method's def line and before the next method's.
constexpr bool lines_in_place()
{
    for (int i = 0; i < kMethodCount; ++i) {
        const MethodDef& m = kMethods[i];
        const int next = i + 1 < kMethodCount ? kMethods[i + 1].def_line : 1 << 20;
        if (next <= m.def_line) {
            return false;
        }
        for (const StepLine& s : m.steps) {
            if (s.step != Step::count && (s.line <= m.def_line || s.line >= next)) {
                return false;
            }
        }
    }
    return true;
}

// Every step is listed by exactly one entry.
constexpr bool steps_listed_once()
{
    for (int step = 0; step < static_cast<int>(Step::count); ++step) {
        int seen = 0;
        for (const MethodDef& m : kMethods) {
            for (const StepLine& s : m.steps) {
                seen += static_cast<int>(s.step) == step;
            }
        }
        if (seen != 1) {
            return false;
        }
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
static_assert(table_check::lines_in_place(), "a step line lies outside its method");
static_assert(table_check::steps_listed_once(), "every Step needs exactly one line");

} // namespace quelmo
