// methods.cpp - the method table: signatures, annotations, docstrings, bodies.
#include "compat.hpp"

#include "methods.hpp"
#include "registry.hpp"
#include "store.hpp"
#include "traceback.hpp"

namespace quelmo {

namespace {

// Array order is the order in which a body receives its arguments, so moving an entry shifts the
// index that registry_init reads. `base_dir` carries no type test, while `builtin_systems` may be
// a list or None.
constexpr Param kInitParams[] = {{S::self, ArgTest::none},
                                 {S::base_dir, ArgTest::none},
                                 {S::builtin_systems, ArgTest::list_or_none}};
// Shared by the _load and list_all rows, so a parameter added here changes both signatures.
constexpr Param kSelfOnly[] = {{S::self, ArgTest::none}};
constexpr Param kSaveParams[] = {{S::self, ArgTest::none}, {S::systems, ArgTest::list}};
// Shared by get and remove; their annotations differ, because only get has a result annotation.
constexpr Param kAliasParams[] = {{S::self, ArgTest::none}, {S::alias, ArgTest::str}};
// Five entries against a minimum of 4 in the table row: only `token_endpoint` may be omitted.
constexpr Param kAddLocalParams[] = {{S::self, ArgTest::none},
                                     {S::alias, ArgTest::str},
                                     {S::system_key, ArgTest::str},
                                     {S::url, ArgTest::str},
                                     {S::token_endpoint, ArgTest::str}};
constexpr Param kSyncParams[] = {{S::self, ArgTest::none}, {S::ops_systems, ArgTest::list}};

// `self` has no entry, and neither has the result: a key that is absent here means that the name
// is not annotated.
constexpr Annotation kInitAnn[] = {{S::base_dir, S::ann_path_or_none},
                                   {S::builtin_systems, S::ann_list_or_none}};
constexpr Annotation kReturnsList[] = {{S::ann_return, S::ann_list}};
constexpr Annotation kSaveAnn[] = {{S::systems, S::ann_list}};
// The result is one more pair under the key S::ann_return, placed after the parameters.
constexpr Annotation kGetAnn[] = {{S::alias, S::ann_str}, {S::ann_return, S::ann_dict}};
constexpr Annotation kAddLocalAnn[] = {{S::alias, S::ann_str},
                                       {S::system_key, S::ann_str},
                                       {S::url, S::ann_str},
                                       {S::token_endpoint, S::ann_str}};
constexpr Annotation kRemoveAnn[] = {{S::alias, S::ann_str}};
constexpr Annotation kSyncAnn[] = {{S::ops_systems, S::ann_list}};

// Variable names of the code objects: the parameters, then the locals of
// the method as written in Python (comprehension variables included).
constexpr const char* kInitVars[] = {"self",       "base_dir", "builtin_systems",
                                     "CONFIG_DIR", "base",     "s"};
constexpr const char* kLoadVars[] = {"self"};
constexpr const char* kSaveVars[] = {"self", "systems"};
constexpr const char* kListAllVars[] = {"self", "stored", "s"};
constexpr const char* kGetVars[] = {"self", "alias", "s"};
// The first five names must repeat kAddLocalParams in the same order, since the code object's
// variables start with the parameters; the locals begin at index 5.
constexpr const char* kAddLocalVars[] = {"self",           "alias",   "system_key", "url",
                                         "token_endpoint", "systems", "s"};
constexpr const char* kRemoveVars[] = {"self", "alias", "s"};
// The repeated `s` is intended: each comprehension contributes its own variables, so duplicates
// stay and the count is 8, two parameters plus six locals.
constexpr const char* kSyncVars[] = {"self", "ops_systems", "existing", "kept", "s", "s", "a", "s"};

// The leading newline and the indentation are part of the docstring text, so reformatting them
// changes what Python code sees.
constexpr const char kInitDoc[] =
    "\n        Args:\n"
    "            base_dir: 配置存储目录，默认使用 CONFIG_DIR（~/.config/quelmo/）\n"
    "            builtin_systems: 内置系统列表（由 auth/config 的 get_builtin_systems() 提供）\n"
    "        ";
constexpr const char kLoadDoc[] = "从 systems.json 加载用户自定义和远端同步的系统列表。";
constexpr const char kSaveDoc[] = "将系统列表持久化到 systems.json。";
constexpr const char kListAllDoc[] = "返回所有系统（内置 + 用户配置），同别名时用户配置覆盖内置。";
constexpr const char kGetDoc[] = "按别名查找系统，找不到则抛出 SystemNotFoundError。";
constexpr const char kAddLocalDoc[] = "添加或更新用户自定义系统（source=local）。\n\n"
                                      "        如果同别名已存在，执行替换（upsert 语义）。\n"
                                      "        ";
constexpr const char kRemoveDoc[] = "移除系统（仅限 local 类型，内置系统受保护不可删除）。";
constexpr const char kSyncDoc[] =
    "从运营系统后端同步系统列表。\n\n"
    "        合并策略：\n"
    "        - 保留所有非 ops_sync 来源的系统（builtin/local 不受影响）\n"
    "        - ops_sync 来源的系统以远端最新数据全量替换\n"
    "        ";

// Takes the array by reference so that N is deduced from its type; a plain pointer does not
// compile. The counts in the table thus follow the arrays, for example 5 for kAddLocalParams.
template <typename T, int N> constexpr int count_of(const T (&)[N])
{
    return N;
}

} // namespace

// Rows must stand in the order of the Method enumerators, because method_info() uses the
// enumerator as the index. In each row the number after the S:: name is the def line, and the one
// after the parameter count is the fewest positional arguments. The difference between the two
// counts is the number of trailing defaults: __init__ has 3 - 1 = 2, add_local 5 - 4 = 1, and the
// others 0. Rows hold only pointers to the arrays above, which have static storage and so outlive
// every use.
const MethodInfo kMethods[kMethodCount] = {
    {"__init__", "quelmo.auth.core.system_registry.SystemRegistry.__init__",
     "SystemRegistry.__init__", S::dunder_init, 19, kInitParams, count_of(kInitParams), 1,
     Defaults::init, kInitAnn, count_of(kInitAnn), kInitVars, count_of(kInitVars), kInitDoc,
     registry_init},
    {"_load", "quelmo.auth.core.system_registry.SystemRegistry._load", "SystemRegistry._load",
     S::_load, 34, kSelfOnly, count_of(kSelfOnly), 1, Defaults::none, kReturnsList,
     count_of(kReturnsList), kLoadVars, count_of(kLoadVars), kLoadDoc, store_load},
    {"_save", "quelmo.auth.core.system_registry.SystemRegistry._save", "SystemRegistry._save",
     S::_save, 38, kSaveParams, count_of(kSaveParams), 2, Defaults::none, kSaveAnn,
     count_of(kSaveAnn), kSaveVars, count_of(kSaveVars), kSaveDoc, store_save},
    {"list_all", "quelmo.auth.core.system_registry.SystemRegistry.list_all",
     "SystemRegistry.list_all", S::list_all, 43, kSelfOnly, count_of(kSelfOnly), 1, Defaults::none,
     kReturnsList, count_of(kReturnsList), kListAllVars, count_of(kListAllVars), kListAllDoc,
     registry_list_all},
    {"get", "quelmo.auth.core.system_registry.SystemRegistry.get", "SystemRegistry.get", S::get, 49,
     kAliasParams, count_of(kAliasParams), 2, Defaults::none, kGetAnn, count_of(kGetAnn), kGetVars,
     count_of(kGetVars), kGetDoc, registry_get},
    {"add_local", "quelmo.auth.core.system_registry.SystemRegistry.add_local",
     "SystemRegistry.add_local", S::add_local, 56, kAddLocalParams, count_of(kAddLocalParams), 4,
     Defaults::add_local, kAddLocalAnn, count_of(kAddLocalAnn), kAddLocalVars,
     count_of(kAddLocalVars), kAddLocalDoc, registry_add_local},
    {"remove", "quelmo.auth.core.system_registry.SystemRegistry.remove", "SystemRegistry.remove",
     S::remove, 73, kAliasParams, count_of(kAliasParams), 2, Defaults::none, kRemoveAnn,
     count_of(kRemoveAnn), kRemoveVars, count_of(kRemoveVars), kRemoveDoc, registry_remove},
    {"sync_from_ops", "quelmo.auth.core.system_registry.SystemRegistry.sync_from_ops",
     "SystemRegistry.sync_from_ops", S::sync_from_ops, 79, kSyncParams, count_of(kSyncParams), 2,
     Defaults::none, kSyncAnn, count_of(kSyncAnn), kSyncVars, count_of(kSyncVars), kSyncDoc,
     registry_sync_from_ops},
};

// Expects an exception to be pending already, as it sets none itself. It releases nothing either,
// so references owned by the calling body remain that body's concern.
PyObject* fail(Method m, int line)
{
    add_traceback_entry(method_info(m).traceback_name, line);
    return nullptr;
}

} // namespace quelmo
