"""Module loading: globals, the class made by ``type``, re-imports, exec
failures with their "init" traceback entries, the spec attributes copied by
create, the one-interpreter rule and the version-mismatch warning.

Anything that needs a process where the module was never imported (or a
second interpreter, or a build for another Python) runs in a subprocess."""

import builtins
import importlib
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

import quelmo
import quelmo.auth.exceptions
from support import DEF_LINE, EXEC, FILE, MODULE, PREFIX, child_result
from quelmo.auth.core import system_registry as sr

INIT = "init " + MODULE

MODULE_DOC = (
    "系统注册表模块。\n\n管理三类系统来源：\n"
    "- builtin：内置系统（ops/tarnis），代码硬编码，不可删除（铁律9）\n"
    "- local：用户手动添加的系统，持久化到 systems.json\n"
    "- ops_sync：从运营系统后端同步的系统列表\n\n"
    "系统合并优先级：local/ops_sync > builtin（同别名时用户配置覆盖内置）。\n"
)
CLASS_DOC = "系统注册表，管理内置、本地和远端同步的系统实例。"
METHODS = ["__init__", "_load", "_save", "list_all", "get", "add_local", "remove", "sync_from_ops"]
EXEC_GLOBALS = ["__builtins__", "json", "stat", "Path", "SystemNotFoundError", "SystemRegistry", "__test__"]
# Set by PyModule_NewObject, the create step and the import system.
IMPORT_GLOBALS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                  "__path__", "__cached__"}

# Runs first in every subprocess; results come back as one ascii() line.
PRELUDE = f'''
import sys, traceback
MODULE = {MODULE!r}
FILE = {FILE!r}

def failure(exc):
    """(type name, message, [(entry name, line)]) of the module's entries."""
    tb = traceback.extract_tb(exc.__traceback__)
    return (type(exc).__name__, str(exc),
            [(f.name, f.lineno) for f in tb if f.filename == FILE])

def report(value):
    print(ascii(value))
'''

SRC = os.path.dirname(os.path.dirname(os.path.abspath(quelmo.__file__)))


def run_python(code, *args, python=sys.executable, pythonpath=None, flags=()):
    """Run PRELUDE + code in a fresh interpreter and return what it reported.

    By default the interpreter finds this package as the test process does;
    a given pythonpath replaces that search path entirely."""
    env = dict(os.environ)
    if pythonpath is None:
        pythonpath = os.pathsep.join(filter(None, [SRC, os.environ.get("PYTHONPATH")]))
    env["PYTHONPATH"] = pythonpath
    return child_result(PRELUDE + textwrap.dedent(code), *args, python=python, flags=flags, env=env,
                        timeout=300)


# --- after a normal import ----------------------------------------------------


def test_import_globals_bound_in_exec_order():
    # In a fresh process: tests that delete and restore a global move it to
    # the end of this session's module dict.
    names = run_python("""
        import quelmo.auth.core.system_registry as m
        report(list(vars(m)))
    """)
    start = names.index("__builtins__")
    # Everything before the exec names comes from the import system and create.
    assert set(names[:start]) <= IMPORT_GLOBALS
    # Names after __test__ may be added by later additions to the module.
    assert names[start:start + len(EXEC_GLOBALS)] == EXEC_GLOBALS


def test_import_globals_hold_imported_objects():
    g = vars(sr)
    assert g["__builtins__"] is builtins
    assert g["json"] is json
    assert g["stat"] is stat
    assert g["Path"] is pathlib.Path
    assert g["SystemNotFoundError"] is quelmo.auth.exceptions.SystemNotFoundError
    assert type(g["__test__"]) is dict and g["__test__"] == {}
    assert "__path__" not in g  # the spec of a plain module has no search locations


def test_import_module_docstring_exact():
    assert sr.__doc__ == MODULE_DOC


def test_import_class_made_by_type():
    cls = sr.SystemRegistry
    assert type(cls) is type
    assert cls.__mro__ == (cls, object)
    assert cls.__name__ == "SystemRegistry"
    assert cls.__qualname__ == "SystemRegistry"
    assert cls.__module__ == MODULE
    assert cls.__doc__ == CLASS_DOC


def test_import_class_namespace_in_order():
    names = run_python("""
        import quelmo.auth.core.system_registry as m
        report(list(m.SystemRegistry.__dict__))
    """)
    # type() moves __qualname__ out of the namespace into the type itself, and
    # adds the __dict__ and __weakref__ descriptors; compare with a class that
    # type() builds from the same namespace of plain functions.
    ns = {"__module__": MODULE, "__qualname__": "SystemRegistry", "__doc__": CLASS_DOC}
    ns.update((name, lambda self: None) for name in METHODS)
    twin = type("SystemRegistry", (), ns)
    assert names == list(twin.__dict__)
    assert names[:2 + len(METHODS)] == ["__module__", "__doc__", *METHODS]


def test_import_class_instances_have_dict_and_weakref():
    import weakref

    obj = sr.SystemRegistry.__new__(sr.SystemRegistry)
    assert vars(obj) == {}
    assert weakref.ref(obj)() is obj


def test_import_after_removal_from_sys_modules_same_objects(monkeypatch):
    cls = sr.SystemRegistry
    names = list(vars(sr))
    monkeypatch.delitem(sys.modules, MODULE)
    again = importlib.import_module(MODULE)
    assert again is sr
    assert again.SystemRegistry is cls
    assert list(vars(again)) == names
    assert sys.modules[MODULE] is sr


def test_import_with_warnings_as_errors_no_warning():
    assert run_python("""
        import warnings
        warnings.simplefilter("error")
        import quelmo.auth.core.system_registry as m
        report(m.__name__)
    """) == MODULE


# --- exec failures --------------------------------------------------------------

# (files put in a directory at the front of sys.path, setup, undo, failure)
# A .pth file may have imported json or pathlib already; those are dropped first.
EXEC_FAILURES = [
    pytest.param(
        {"json.py": "raise LookupError('json is broken')\n"},
        "sys.modules.pop('json', None); sys.path.insert(0, SHADOW)", "sys.path.remove(SHADOW)",
        ("LookupError", "json is broken", [(INIT, EXEC.import_json)]), id="json-raises"),
    pytest.param(
        # stat is frozen on 3.11+, so no file can shadow it: refuse it instead.
        {}, "del sys.modules['stat']; sys.meta_path.insert(0, Refuse('stat'))",
        "sys.meta_path.pop(0)",
        ("LookupError", "stat is refused", [(INIT, EXEC.import_stat)]), id="stat-raises"),
    pytest.param(
        {"pathlib.py": ""},
        "sys.modules.pop('pathlib', None); sys.path.insert(0, SHADOW)",
        "sys.path.remove(SHADOW); del sys.modules['pathlib']",
        ("ImportError", "cannot import name Path", [(INIT, EXEC.import_path)]), id="pathlib-without-Path"),
    pytest.param(
        # The read fails with another error: the ImportError replaces it.  Only
        # Path fails: the import machinery itself asks the module for __path__.
        {"pathlib.py": "def __getattr__(name):\n"
                       "    raise (LookupError if name == 'Path' else AttributeError)(name)\n"},
        "sys.modules.pop('pathlib', None); sys.path.insert(0, SHADOW)",
        "sys.path.remove(SHADOW); del sys.modules['pathlib']",
        ("ImportError", "cannot import name Path", [(INIT, EXEC.import_path)]), id="pathlib-getattr-raises"),
    pytest.param(
        {},
        "sys.modules['quelmo.auth.exceptions'] = None",
        "del sys.modules['quelmo.auth.exceptions']",
        ("ModuleNotFoundError", "import of quelmo.auth.exceptions halted; None in sys.modules",
         [(INIT, EXEC.import_not_found_error)]), id="exceptions-not-importable"),
    pytest.param(
        {},
        "import quelmo.auth.exceptions as ex; saved = ex.SystemNotFoundError; "
        "del ex.SystemNotFoundError",
        "ex.SystemNotFoundError = saved",
        ("ImportError", "cannot import name SystemNotFoundError", [(INIT, EXEC.import_not_found_error)]),
        id="exceptions-without-class"),
]


@pytest.mark.parametrize("files, setup, undo, expected", EXEC_FAILURES)
def test_import_failing_step_adds_init_entry_then_retry_succeeds(
        tmp_path, files, setup, undo, expected):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    first, left_in_modules, real = run_python(f"""
        SHADOW = sys.argv[1]

        class Refuse:
            def __init__(self, name):
                self.name = name

            def find_spec(self, name, path=None, target=None):
                if name == self.name:
                    raise LookupError(name + " is refused")

        {setup}
        try:
            import quelmo.auth.core.system_registry
        except BaseException as exc:
            first = failure(exc)
        else:
            first = None
        left_in_modules = MODULE in sys.modules
        {undo}
        import quelmo.auth.core.system_registry as m
        real = (m.json is sys.modules["json"], m.stat is sys.modules["stat"],
                m.Path is sys.modules["pathlib"].Path,
                m.SystemNotFoundError is sys.modules["quelmo.auth.exceptions"].SystemNotFoundError,
                type(m.SystemRegistry) is type)
        report((first, left_in_modules, real))
    """, str(tmp_path))
    assert first == expected
    assert not left_in_modules
    assert real == (True,) * 5


@pytest.mark.parametrize("setup, check", [
    pytest.param("stand_in = types.ModuleType('json'); sys.modules['json'] = stand_in",
                 "m.json is stand_in", id="json-from-sys-modules"),
    pytest.param("stand_in = types.SimpleNamespace(Path=object()); sys.modules['pathlib'] = stand_in",
                 "m.Path is stand_in.Path", id="Path-from-sys-modules"),
    pytest.param("import quelmo.auth.exceptions as ex; del ex.SystemNotFoundError; "
                 "stand_in = type('Other', (Exception,), {}); "
                 "sys.modules['quelmo.auth.exceptions.SystemNotFoundError'] = stand_in",
                 "m.SystemNotFoundError is stand_in", id="SystemNotFoundError-submodule-entry"),
])
def test_import_name_already_in_sys_modules_taken(setup, check):
    assert run_python(f"""
        import types
        {setup}
        import quelmo.auth.core.system_registry as m
        report({check})
    """) is True


def test_import_under_other_name_registered_under_both():
    # The init function is found by the last part of the name, so the other
    # name keeps it.
    assert run_python("""
        import importlib.util
        origin = importlib.util.find_spec(MODULE).origin
        spec = importlib.util.spec_from_file_location("system_registry", origin)
        m = importlib.util.module_from_spec(spec)
        sys.modules["system_registry"] = m
        spec.loader.exec_module(m)
        report((m.__name__, sys.modules["system_registry"] is m, sys.modules[MODULE] is m,
                m.SystemRegistry.__module__))
    """) == ("system_registry", True, True, MODULE)


# --- create step, driven through _imp --------------------------------------------

# _imp.create_dynamic(spec) reads spec.name and spec.origin itself (origin names
# the file to load), then hands the spec to the create step.  To show a spec
# without origin to the create step, the stand-in below answers `origin` until
# the create step has asked for `loader`, which it reads just before origin.
CREATE_SCRIPT = """
import _imp, importlib.util
origin = importlib.util.find_spec(MODULE).origin

class Spec:
    def __init__(self, lacking=(), **attrs):
        self._attrs = dict(name=MODULE, origin=origin, **attrs)
        self._lacking = lacking
        self._reads = []

    def __getattr__(self, attr):
        self._reads.append(attr)
        if attr in self._lacking and "loader" in self._reads:
            raise AttributeError(attr)
        try:
            value = self._attrs[attr]
        except KeyError:
            raise AttributeError(attr) from None
        if isinstance(value, BaseException):
            raise value
        return value

    def create_reads(self):
        i = self._reads.index("loader")
        return self._reads[i - 1:i + 4]

loader = object()
locations = ["somewhere"]
full = Spec(loader=loader, parent="quelmo.auth.core", submodule_search_locations=locations)
lacking = Spec(lacking=("origin",))
no_path = Spec(loader=loader, parent="quelmo.auth.core", submodule_search_locations=None)
broken = Spec(loader=loader, parent=LookupError("parent is broken"))
m_full = _imp.create_dynamic(full)
m_lacking = _imp.create_dynamic(lacking)
m_no_path = _imp.create_dynamic(no_path)
try:
    _imp.create_dynamic(broken)
except BaseException as exc:
    broken_error = failure(exc)

created = dict(
    reads=full.create_reads(),
    full=(list(vars(m_full)), m_full.__name__, m_full.__doc__, m_full.__loader__ is loader,
          m_full.__file__ == origin, m_full.__package__, m_full.__path__ is locations),
    lacking=(list(vars(m_lacking)), m_lacking.__loader__, m_lacking.__package__),
    no_path="__path__" in vars(m_no_path),
    broken=broken_error,
    distinct=len({id(m_full), id(m_lacking), id(m_no_path)}),
)

_imp.exec_dynamic(m_full)
try:
    _imp.exec_dynamic(m_lacking)
except BaseException as exc:
    second_exec = failure(exc)
else:
    second_exec = None
_imp.exec_dynamic(m_full)  # the same object again: nothing happens
executed = dict(
    second_exec=second_exec,
    lacking_untouched="SystemRegistry" not in vars(m_lacking),
    registered=sys.modules[MODULE] is m_full,
    held=_imp.create_dynamic(Spec()) is m_full,
    cls_kept=type(m_full.SystemRegistry) is type,
)
report((created, executed))
"""


def test_create_copies_spec_attributes_and_second_exec_fails():
    created, executed = run_python(CREATE_SCRIPT)
    assert created["reads"] == ["name", "loader", "origin", "parent", "submodule_search_locations"]
    names, name, doc, same_loader, same_file, package, same_path = created["full"]
    assert names == ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                     "__path__"]
    assert (name, doc, same_loader, same_file, package, same_path) == (
        MODULE, MODULE_DOC, True, True, "quelmo.auth.core", True)
    # PyModule_NewObject's own None values stay; nothing is copied for the
    # missing attributes, so there is no __file__.
    assert created["lacking"] == (["__name__", "__doc__", "__package__", "__loader__", "__spec__"],
                                  None, None)
    assert created["no_path"] is False
    assert created["broken"] == ("LookupError", "parent is broken", [])
    assert created["distinct"] == 3
    assert executed == dict(
        second_exec=("RuntimeError", "Module 'system_registry' has already been imported. "
                     "Re-initialisation is not supported.", []),
        lacking_untouched=True, registered=True, held=True, cls_kept=True)


SUBINTERPRETER_SCRIPT = """
import os
import quelmo.auth.core.system_registry
r, w = os.pipe()
code = f'''
import os
try:
    import quelmo.auth.core.system_registry
    msg = "imported"
except BaseException as exc:
    msg = type(exc).__name__ + ": " + str(exc)
os.write({w}, msg.encode())
'''
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    iid = interpreters.create("legacy")
elif sys.version_info >= (3, 12):
    import _xxsubinterpreters as interpreters
    iid = interpreters.create(isolated=False)
else:
    import _xxsubinterpreters as interpreters
    iid = interpreters.create()
interpreters.run_string(iid, code)
msg = os.read(r, 4096).decode()
interpreters.destroy(iid)
report(msg)
"""


def test_import_in_second_interpreter_fails():
    # The subinterpreter shares the main GIL and skips the multi-interpreter
    # checks of 3.12+, so the import reaches the create step.
    assert run_python(SUBINTERPRETER_SCRIPT) == (
        "ImportError: Interpreter change detected - this module can only be loaded "
        "into one interpreter per process.")


# --- a build for 3.10 imported under another minor version --------------------------

# The source tree to build from: the checkout around the tests, or (when the
# tests run against an installed wheel, away from any checkout) the unpacked
# sdist named by QUELMO_SOURCE_TREE.
REPO = pathlib.Path(os.environ.get("QUELMO_SOURCE_TREE") or pathlib.Path(__file__).resolve().parents[1])


def _python310():
    """Path of a 3.10 interpreter with setuptools, or None."""
    candidates = [os.environ.get("QUELMO_PY310")]
    try:
        prefix = subprocess.run(["pyenv", "prefix", "3.10"], capture_output=True, text=True)
        candidates.append(os.path.join(prefix.stdout.strip(), "bin", "python"))
    except OSError:
        pass
    candidates.append(shutil.which("python3.10"))
    for exe in filter(None, candidates):
        probe = subprocess.run(
            [exe, "-c", "import sys, setuptools; print(sys.version_info[:2] == (3, 10))"],
            capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == "True":
            return exe
    return None


@pytest.fixture(scope="module")
def py310_tree(tmp_path_factory):
    """(python3.10, package tree holding the 3.10 build as plain system_registry.so)."""
    if sys.version_info[:2] == (3, 10):
        pytest.skip("running under 3.10: a 3.10 build shows no version mismatch here")
    py310 = _python310()
    if py310 is None:
        pytest.skip("no Python 3.10 with setuptools found (set QUELMO_PY310 or install it with pyenv)")
    if not (REPO / "setup.py").is_file():
        pytest.skip(f"no source tree at {REPO} (set QUELMO_SOURCE_TREE)")
    root = tmp_path_factory.mktemp("py310")
    junk = shutil.ignore_patterns(".git", ".venvs", "build", "dist", "*.so", "__pycache__",
                                  ".pytest_cache", "*.egg-info")
    shutil.copytree(REPO, root / "repo", ignore=junk)
    # build_ext needs only setup.py; the package metadata in pyproject.toml
    # needs a newer setuptools than the one an interpreter comes with.
    (root / "repo" / "pyproject.toml").unlink()
    build = subprocess.run(
        [py310, "setup.py", "-q", "build_ext", "--build-lib", str(root / "out"),
         "--build-temp", str(root / "tmp")],
        cwd=root / "repo", capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    (built,) = (root / "out" / "quelmo" / "auth" / "core").glob("system_registry*.so")
    shutil.copytree(root / "repo" / "src" / "quelmo", root / "tree" / "quelmo", ignore=junk)
    shutil.copy(built, root / "tree" / "quelmo" / "auth" / "core" / "system_registry.so")
    return py310, str(root / "tree")


def mismatch_warning(built="3.10"):
    return (f"compile time Python version {built} of module '{MODULE}' does not match "
            f"runtime version 3.{sys.version_info[1]}")


def test_import_other_version_build_one_runtime_warning(py310_tree):
    _, tree = py310_tree
    caught, file = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import quelmo.auth.core.system_registry as m
        report(([(w.category.__name__, str(w.message)) for w in caught], m.__file__))
    """, pythonpath=tree)
    assert file == os.path.join(tree, "quelmo", "auth", "core", "system_registry.so")
    assert caught == [("RuntimeWarning", mismatch_warning())]


def test_import_other_version_build_warning_as_error_fails_then_works(py310_tree, tmp_path):
    _, tree = py310_tree
    first, works = run_python("""
        import os, warnings
        try:
            import quelmo.auth.core.system_registry
        except BaseException as exc:
            first = failure(exc)
        else:
            first = None
        warnings.simplefilter("ignore", RuntimeWarning)
        import quelmo.auth.core.system_registry as m
        base = os.path.join(sys.argv[1], "base")
        record = {"alias": "a"}
        r = m.SystemRegistry(base, [record])
        try:
            r.get()
        except TypeError as exc:
            call = failure(exc)
        works = (str(r._path), r._builtin["a"] is record,
                 oct(os.stat(base).st_mode & 0o777), call)
        report((first, works))
    """, str(tmp_path), pythonpath=tree, flags=["-W", "error::RuntimeWarning"])
    assert first == ("RuntimeWarning", mismatch_warning(), [])
    assert works == (
        str(tmp_path / "base" / "systems.json"), True, "0o700",
        ("TypeError", "get() takes exactly 2 positional arguments (1 given)", [(PREFIX + "get", DEF_LINE["get"])]),
    )


def test_import_built_for_running_version_no_warning(py310_tree):
    py310, tree = py310_tree
    assert run_python("""
        import quelmo.auth.core.system_registry as m
        report(m.__file__)
    """, python=py310, pythonpath=tree, flags=["-W", "error"]).endswith("system_registry.so")


# --- a build for any other version: the version warning and a working module, or ImportError

# Package trees that hold a build for another version as plain
# system_registry.so, each in a directory named for the version it was
# built for ("…/3.14"), separated by os.pathsep: tools/cross_versions.sh
# makes them for every supported version.
OTHER_BUILDS = [tree for tree in os.environ.get("QUELMO_OTHER_BUILDS", "").split(os.pathsep) if tree]
RUNNING = "%d.%d" % sys.version_info[:2]

def use_other_build(tree, tmp_path):
    """Runs _payload_other_build.py with the build in `tree`: its verdict, or
    the failure of an interpreter that crashed."""
    env = dict(os.environ, PYTHONPATH=tree)
    proc = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(__file__), "_payload_other_build.py"),
         str(tmp_path / "base")], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout.splitlines()[-1])


def test_import_other_version_build_warns_and_works(py310_tree, tmp_path):
    # Exec and every call the payload makes go through what a 3.10 build
    # compiled in: it must refuse nothing on the versions it warns about.
    _, tree = py310_tree
    verdict = use_other_build(tree, tmp_path)
    assert verdict[:2] == ["works", [["RuntimeWarning", mismatch_warning()]]], verdict


@pytest.mark.parametrize("tree", OTHER_BUILDS or [pytest.param(None, marks=pytest.mark.skip(
    reason="no builds for other versions given (QUELMO_OTHER_BUILDS, see tools/cross_versions.sh)"))])
def test_import_other_version_build_given_warns_and_works_or_refuses(tree, tmp_path):
    built = os.path.basename(os.path.normpath(tree))
    if built == RUNNING:
        pytest.skip(f"{tree} is a build for the running version")
    verdict = use_other_build(tree, tmp_path)
    if verdict[0] != "refused":
        assert verdict[:2] == ["works", [["RuntimeWarning", mismatch_warning(built)]]], verdict


def test_sources_read_object_fields_only_through_compat():
    # The macros that compile one version's object layout into the module
    # are used in compat.hpp only, where they are chosen by the version that
    # runs; anywhere else they would read another version's objects wrongly.
    layout = re.compile(r"\b(PyTuple_(GET|SET)_\w+|PyList_(GET|SET)_\w+|PyDict_GET_SIZE|"
                        r"PyFloat_AS_DOUBLE|PyBytes_(AS_STRING|GET_SIZE)|PyByteArray_AS_STRING|"
                        r"PyUnicode_(GET_LENGTH|DATA|KIND|IS_ASCII|IS_COMPACT\w*|MAX_CHAR_VALUE|"
                        r"[124]BYTE_DATA|WRITE|READ_CHAR)|Py_SIZE|ob_item|ob_sval)\b|->(co|f|ob)_")
    ext = REPO / "src" / "ext"
    if not ext.is_dir():
        pytest.skip(f"no sources at {ext}")
    found = [f"{path.name}:{n}: {line.strip()}"
             for path in sorted(ext.glob("*.[ch]pp")) if path.name != "compat.hpp"
             for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
             if layout.search(line.split("//")[0])]
    assert found == []
