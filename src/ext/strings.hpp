// strings.hpp - the interned constant strings: one list makes both the enum
// that names them and their texts.
//
// Most names are their own text (NAME(json) is the string "json"), so a name
// and its text cannot drift apart; DUNDER(x) is "__x__".  Only TEXT entries
// carry a text of their own, and each of those is checked by the test suite
// where it shows (an annotation, a module name).  Messages are not here:
// they live whole in messages.hpp.
#pragma once

#include "compat.hpp"

namespace quelmo {

// clang-format off
#define QUELMO_STRINGS(NAME, DUNDER, TEXT)                                                         \
    /* module-level names and modules */                                                          \
    NAME(json) NAME(stat) NAME(Path) NAME(SystemNotFoundError) NAME(SystemRegistry) DUNDER(test)  \
    NAME(LOCK_TIMEOUT) TEXT(module_name, "quelmo.auth.core.system_registry")                      \
    TEXT(quelmo_config, "quelmo.config") NAME(CONFIG_DIR) NAME(pathlib)                           \
    TEXT(quelmo_auth_exceptions, "quelmo.auth.exceptions") DUNDER(name)                           \
    /* module spec attributes and their module attributes */                                      \
    NAME(loader) NAME(origin) NAME(parent) NAME(submodule_search_locations) DUNDER(loader)        \
    DUNDER(file) DUNDER(package) DUNDER(path)                                                     \
    /* class namespace */                                                                         \
    DUNDER(module) DUNDER(qualname) DUNDER(doc)                                                   \
    TEXT(class_doc, "系统注册表，管理内置、本地和远端同步的系统实例。")                           \
    /* the methods the bodies call, and parameter names */                                        \
    NAME(_load) NAME(_save) NAME(list_all) NAME(get) NAME(self) NAME(base_dir)                    \
    NAME(builtin_systems) NAME(systems) NAME(alias) NAME(system_key) NAME(url)                    \
    NAME(token_endpoint) NAME(ops_systems)                                                        \
    /* attributes and values used by the bodies */                                                \
    NAME(_path) NAME(_builtin) NAME(mkdir) NAME(parents) NAME(exist_ok) NAME(chmod)               \
    TEXT(stat_irusr, "S_IRUSR") TEXT(stat_iwusr, "S_IWUSR") TEXT(stat_ixusr, "S_IXUSR")           \
    NAME(exists) NAME(read_text) NAME(write_text) NAME(loads) NAME(dumps) NAME(ensure_ascii)      \
    NAME(indent) NAME(source) NAME(ops_sync) NAME(local) TEXT(systems_json, "systems.json")       \
    TEXT(default_token_endpoint, "/api/auth/cli-token") NAME(co_argcount) NAME(co_varnames)       \
    NAME(co_nlocals) NAME(replace)                                                                \
    /* annotation texts */                                                                        \
    TEXT(ann_path_or_none, "Path | None") TEXT(ann_list_or_none, "list | None")                   \
    TEXT(ann_list, "list") TEXT(ann_str, "str") TEXT(ann_dict, "dict") TEXT(ann_return, "return")

#define QUELMO_S_NAME(id) id,
#define QUELMO_S_DUNDER(id) dunder_##id,
#define QUELMO_S_TEXT(id, text) id,
enum class S : int { QUELMO_STRINGS(QUELMO_S_NAME, QUELMO_S_DUNDER, QUELMO_S_TEXT) count };
#undef QUELMO_S_NAME
#undef QUELMO_S_DUNDER
#undef QUELMO_S_TEXT

#define QUELMO_S_NAME(id) #id,
#define QUELMO_S_DUNDER(id) "__" #id "__",
#define QUELMO_S_TEXT(id, text) text,
inline constexpr const char* kStringTexts[] = {
    QUELMO_STRINGS(QUELMO_S_NAME, QUELMO_S_DUNDER, QUELMO_S_TEXT)
};
#undef QUELMO_S_NAME
#undef QUELMO_S_DUNDER
#undef QUELMO_S_TEXT
#undef QUELMO_STRINGS
// clang-format on

constexpr int kStringCount = static_cast<int>(S::count);
static_assert(sizeof(kStringTexts) / sizeof(kStringTexts[0]) == kStringCount,
              "one text per string name");

// "No string here": the end marker of the string names, used by tables
// for a field that is left empty.
constexpr S kNoString = S::count;

// The text of a constant string, usable at compile time.
constexpr const char* text(S which)
{
    return kStringTexts[static_cast<int>(which)];
}

} // namespace quelmo
