// state.cpp - the single ProcessState and its constant strings.
#include "compat.hpp"

#include "errors.hpp"
#include "state.hpp"

namespace quelmo {

ProcessState g_state;

namespace {

// Texts of the constant strings, in the order of enum S.
// clang-format off
constexpr const char* kStringTexts[] = {
    "json", "stat", "Path", "SystemNotFoundError", "SystemRegistry", "__test__",
    "LOCK_TIMEOUT", "quelmo.auth.core.system_registry", "quelmo.config", "CONFIG_DIR", "pathlib",
    "quelmo.auth.exceptions", "__name__",
    "loader", "origin", "parent", "submodule_search_locations", "__loader__", "__file__",
    "__package__", "__path__",
    "__module__", "__qualname__", "__doc__",
    "系统注册表，管理内置、本地和远端同步的系统实例。",
    "__init__", "_load", "_save", "list_all", "get", "add_local", "remove", "sync_from_ops",
    "self", "base_dir", "builtin_systems", "systems", "alias", "system_key", "url",
    "token_endpoint", "ops_systems",
    "_path", "_builtin", "mkdir", "parents", "exist_ok", "chmod", "S_IRUSR", "S_IWUSR", "S_IXUSR",
    "exists", "read_text", "write_text", "loads", "dumps", "ensure_ascii", "indent", "source",
    "ops_sync", "local", "systems.json", "/api/auth/cli-token", "co_argcount", "co_varnames",
    "co_nlocals", "replace",
    "Path | None", "list | None", "list", "str", "dict", "return",
    "系统 '", "' 未注册", "内置系统 '", "' 不可删除",
    msg::kSubclassNote,
    "",
};
// clang-format on
static_assert(sizeof(kStringTexts) / sizeof(kStringTexts[0]) == static_cast<int>(S::count),
              "kStringTexts must list one text per enum S member");

} // namespace

int init_strings()
{
    for (int i = 0; i < static_cast<int>(S::count); ++i) {
        if (g_state.strings[i] != nullptr) {
            continue;
        }
        PyObject* s = PyUnicode_FromString(kStringTexts[i]);
        if (s == nullptr) {
            return -1;
        }
        PyUnicode_InternInPlace(&s);
        g_state.strings[i] = s;
    }
    return 0;
}

} // namespace quelmo
