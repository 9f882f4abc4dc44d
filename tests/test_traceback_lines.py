"""The traceback lines, written out once as the numbers callers see.

Every other test takes its lines from the module's own line table (through
support.py), so a wrong number there would move both sides of their
comparisons at once.  This test holds the numbers as literals: a change to the
table fails here."""

from support import DEF_LINE, EXEC, FILE, STEP


def test_the_entries_name_the_module_file():
    assert FILE == "quelmo/auth/core/system_registry"


def test_each_method_carries_its_def_line():
    assert dict(DEF_LINE) == {
        "__init__": 19, "_load": 34, "_save": 38, "list_all": 43,
        "get": 49, "add_local": 56, "remove": 73, "sync_from_ops": 79,
    }


def test_each_failing_step_carries_its_line():
    assert vars(STEP) == {
        "init_config_dir": 25, "init_base": 26, "init_mkdir": 27, "init_chmod": 29,
        "init_path": 30, "init_builtin": 32,
        "load_read": 36,
        "save_write": 40, "save_mode": 41,
        "list_all_load": 45, "list_all_merge": 47,
        "get_search": 51, "get_compare": 52, "get_result_type": 53, "get_not_found": 54,
        "add_local_load": 63, "add_local_append": 64, "add_local_record": 65,
        "add_local_save": 71,
        "remove_builtin_check": 75, "remove_builtin_refused": 76, "remove_save": 77,
        "sync_load": 86, "sync_keep": 88, "sync_incoming": 91, "sync_copy": 92,
        "sync_save": 93,
    }


def test_each_step_of_the_module_execution_carries_its_line():
    assert vars(EXEC) == {
        "module_table": 1, "constants": 1, "import_json": 10, "import_stat": 11,
        "import_path": 12, "import_not_found_error": 13, "class_statement": 16,
        "module_settings": 1,
    }
