// module.cpp - module definition, create and exec steps, PyInit.
//
// Multi-phase initialisation: PyInit_system_registry only hands over the
// definition; the interpreter then calls module_create and module_exec.
// The module keeps no per-module state (see state.hpp for why).
#include "compat.hpp"

#include "errors.hpp"
#include "function.hpp"
#include "guarded.hpp"
#include "json_writer.hpp"
#include "method_table.hpp"
#include "python_ops.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "traceback.hpp"

namespace quelmo {

namespace {

constexpr char kModuleDoc[] =
    "系统注册表模块。\n\n"
    "管理三类系统来源：\n"
    "- builtin：内置系统（ops/tarnis），代码硬编码，不可删除（铁律9）\n"
    "- local：用户手动添加的系统，持久化到 systems.json\n"
    "- ops_sync：从运营系统后端同步的系统列表\n\n"
    "系统合并优先级：local/ops_sync > builtin（同别名时用户配置覆盖内置）。\n";

// The lines of the entries "init quelmo.auth.core.system_registry" that a
// failing exec step adds, from traceback_lines.def.  A method being made
// fails at its def line, and so does the function type made just before the
// first method.
struct ExecLine {
#define QUELMO_EXEC_LINE(step, line) static constexpr int step = line;
#include "traceback_lines.def"
    static constexpr int function_type = kMethods[0].def_line();
};

// --- create -----------------------------------------------------------------

// Copies spec.<attr> into the module dict under `key`; an AttributeError
// skips it.  `skip_none` leaves out a None value (for __path__).
int copy_spec_attr(PyObject* spec, PyObject* dict, S attr, S key, bool skip_none)
{
    PyObject* raw = nullptr;
    int found = PyObject_GetOptionalAttr(spec, str(attr), &raw);
    Ref value = Ref::steal(raw);
    if (found <= 0) {
        return found;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItem(dict, str(key), value.get());
}

PyObject* create_module(PyObject* spec)
{
    int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id == -1) {
        return nullptr;
    }
    if (g_state.interpreter_id == -1) {
        g_state.interpreter_id = id;
    }
    else if (g_state.interpreter_id != id) {
        raise_message<Msg::interpreter_change>(PyExc_ImportError);
        return nullptr;
    }
    if (g_state.module != nullptr) {
        return Py_NewRef(g_state.module);
    }
    // spec.name is read with a literal name; the constant strings are built
    // right after, here in create (exec builds only any still missing), for
    // the spec attributes copied below.
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module || init_strings() < 0) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get()); // borrowed
    if (copy_spec_attr(spec, dict, S::loader, S::dunder_loader, false) < 0 ||
        copy_spec_attr(spec, dict, S::origin, S::dunder_file, false) < 0 ||
        copy_spec_attr(spec, dict, S::parent, S::dunder_package, false) < 0 ||
        copy_spec_attr(spec, dict, S::submodule_search_locations, S::dunder_path, true) < 0) {
        return nullptr;
    }
    return module.release();
}

// --- exec -------------------------------------------------------------------

// RuntimeWarning when running under another major.minor than built for;
// -1 if a warnings filter turned it into an error.
int warn_on_version_mismatch()
{
    if (runs_on_built_version()) {
        return 0;
    }
    // Filled without Python objects: built for another version, this module
    // may not know the running interpreter's object layouts.
    const long versions[] = {PY_MAJOR_VERSION, PY_MINOR_VERSION, running_version().major,
                             running_version().minor};
    char text[256];
    format_numbers(Msg::version_mismatch, versions, 4, text, sizeof text);
    return PyErr_WarnEx(nullptr, text, 1);
}

// The code object of a method: an empty code object for its name, file and
// def line, given the argument count and variable names.  Built through
// code.replace() so that one binary serves every interpreter version (the
// constructor's C signature changed in 3.11).
PyObject* make_code(const MethodDef& method)
{
    Ref code =
        Ref::steal((PyObject*)PyCode_NewEmpty(kSourceFile, method.name_text(), method.def_line()));
    Ref varnames = Ref::steal(PyTuple_New(method.n_varnames()));
    if (!code || !varnames) {
        return nullptr;
    }
    for (int i = 0; i < method.n_varnames(); ++i) {
        PyObject* name = PyUnicode_InternFromString(method.varname(i));
        if (name == nullptr) {
            return nullptr;
        }
        tuple_set(varnames.get(), i, name);
    }
    Ref argcount = Ref::steal(PyLong_FromLong(method.n_params()));
    Ref nlocals = Ref::steal(PyLong_FromLong(method.n_varnames()));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref replace = Ref::steal(PyObject_GetAttr(code.get(), str(S::replace)));
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!argcount || !nlocals || !kwargs || !replace || !empty ||
        PyDict_SetItem(kwargs.get(), str(S::co_argcount), argcount.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), str(S::co_nlocals), nlocals.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), str(S::co_varnames), varnames.get()) < 0) {
        return nullptr;
    }
    return PyObject_Call(replace.get(), empty.get(), kwargs.get());
}

// The defaults tuple of a method, one item per parameter from its fewest
// positional count on: the one place where a default of the table becomes
// an object (binding reads this tuple too).  New reference; NULL without
// an exception for a method that has no defaults.
PyObject* make_defaults(const MethodDef& method)
{
    const int first = method.min_positional();
    const int count = method.n_params() - first;
    if (count == 0) {
        return nullptr;
    }
    Ref tuple = Ref::steal(PyTuple_New(count));
    if (!tuple) {
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        const Param& param = method.params[first + i];
        PyObject* value = param.fallback == Default::text ? str(param.fallback_text) : Py_None;
        tuple_set(tuple.get(), i, Py_NewRef(value));
    }
    return tuple.release();
}

// Exec step 6: defaults tuples and code objects (process-lifetime).
int build_code_constants()
{
    for (int i = 0; i < kMethodCount; ++i) {
        if (g_state.defaults[i] == nullptr &&
            kMethods[i].min_positional() < kMethods[i].n_params()) {
            g_state.defaults[i] = make_defaults(kMethods[i]);
            if (g_state.defaults[i] == nullptr) {
                return -1;
            }
        }
        if (g_state.code[i] == nullptr) {
            g_state.code[i] = make_code(kMethods[i]);
            if (g_state.code[i] == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

// Binds a new reference in the module globals; -1 with exception set.
int bind_global(S name, Ref value)
{
    if (!value) {
        return -1;
    }
    return PyDict_SetItem(g_state.globals, str(name), value.get());
}

// The annotations dict: the annotated parameters in order, then "return".
PyObject* make_annotations(const MethodDef& method)
{
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return nullptr;
    }
    for (int i = 0; i < method.n_params(); ++i) {
        const Param& param = method.params[i];
        if (param.annotation != kNoString &&
            PyDict_SetItem(annotations.get(), str(param.name), str(param.annotation)) < 0) {
            return nullptr;
        }
    }
    if (method.returns != kNoString &&
        PyDict_SetItem(annotations.get(), str(S::ann_return), str(method.returns)) < 0) {
        return nullptr;
    }
    return annotations.release();
}

// Steps 8-10: the class namespace, the eight method objects, and the class
// made by calling `type`.  -1 with exception and traceback entry.
int build_class()
{
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), str(S::dunder_module), str(S::module_name)) < 0 ||
        PyDict_SetItem(ns.get(), str(S::dunder_qualname), str(S::SystemRegistry)) < 0 ||
        PyDict_SetItem(ns.get(), str(S::dunder_doc), str(S::class_doc)) < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::class_statement);
        return -1;
    }
    if (init_function_type() < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::function_type);
        return -1;
    }
    for (int i = 0; i < kMethodCount; ++i) {
        const MethodDef& method = kMethods[i];
        Ref annotations = Ref::steal(make_annotations(method));
        Ref function;
        if (annotations) {
            function = Ref::steal(function_new(method, g_state.code[i], g_state.defaults[i],
                                               g_state.globals, annotations.get()));
        }
        // Interned, as the names of a class statement's namespace are.
        Ref name;
        if (function) {
            name = Ref::steal(PyUnicode_InternFromString(method.name_text()));
        }
        if (!name || PyDict_SetItem(ns.get(), name.get(), function.get()) < 0) {
            add_traceback_entry(kInitEntryName, method.def_line());
            return -1;
        }
    }
    // type(name, bases, ns) called directly: no metaclass is looked up and
    // no __prepare__ runs, as the class statement would do.
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref args;
    if (bases) {
        args = Ref::steal(PyTuple_Pack(3, str(S::SystemRegistry), bases.get(), ns.get()));
    }
    if (!args ||
        bind_global(S::SystemRegistry,
                    Ref::steal(PyObject_Call((PyObject*)&PyType_Type, args.get(), nullptr))) < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::class_statement);
        return -1;
    }
    return 0;
}

// What exec does once the module has its globals and constants: each failure
// adds the traceback entry of its step's line.  -1 with an exception set.
int exec_body(PyObject* module)
{
    // The module must be reachable under its full name, also when it was
    // loaded under another one.
    PyObject* modules = PyImport_GetModuleDict(); // borrowed
    int present = PyDict_Contains(modules, str(S::module_name));
    if (present < 0 || (present == 0 && PyDict_SetItem(modules, str(S::module_name), module) < 0)) {
        add_traceback_entry(kInitEntryName, ExecLine::module_table);
        return -1;
    }
    if (build_code_constants() < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::constants);
        return -1;
    }
    // The imports, each bound as soon as it succeeds, so that a failing one
    // leaves the earlier ones visible.
    Ref json = Ref::steal(import_module(S::json));
    if (json) {
        json_writer::take_standard_json(json.get());
    }
    if (bind_global(S::json, std::move(json)) < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::import_json);
        return -1;
    }
    if (bind_global(S::stat, Ref::steal(import_module(S::stat))) < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::import_stat);
        return -1;
    }
    if (bind_global(S::Path, Ref::steal(import_from(S::pathlib, S::Path))) < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::import_path);
        return -1;
    }
    if (bind_global(S::SystemNotFoundError, Ref::steal(import_from(S::quelmo_auth_exceptions,
                                                                   S::SystemNotFoundError))) < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::import_not_found_error);
        return -1;
    }
    if (build_class() < 0) {
        return -1;
    }
    // __test__, then the writers' lock timeout setting.
    if (bind_global(S::dunder_test, Ref::steal(PyDict_New())) < 0 ||
        bind_global(S::LOCK_TIMEOUT, Ref::steal(PyFloat_FromDouble(kDefaultLockTimeout))) < 0) {
        add_traceback_entry(kInitEntryName, ExecLine::module_settings);
        return -1;
    }
    return 0;
}

int exec_module(PyObject* module)
{
    // A second exec of this module object changes nothing; another module
    // object would share the process-wide state, so it is refused.
    if (g_state.module != nullptr) {
        if (g_state.module == module) {
            return 0;
        }
        raise_message<Msg::reinitialisation>(PyExc_RuntimeError);
        return -1;
    }
    // Methods find their globals and builtins through the process-wide state.
    g_state.module = Py_NewRef(module);
    PyObject* globals = PyModule_GetDict(module); // borrowed
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    int status = -1;
    if (globals != nullptr && builtins) {
        Py_XSETREF(g_state.globals, Py_NewRef(globals));
        Py_XSETREF(g_state.builtins, Py_NewRef(builtins.get()));
        status = PyObject_SetAttrString(module, "__builtins__", builtins.get());
    }
    // The version warning and the constants come before anything that can add
    // a traceback entry, which needs them.
    if (status == 0) {
        status = warn_on_version_mismatch();
    }
    if (status == 0) {
        status = init_strings();
    }
    if (status == 0) {
        status = exec_body(module);
    }
    if (status < 0) {
        Py_CLEAR(g_state.module);
    }
    return status;
}

// The slots the interpreter calls, each behind the C++ exception barrier.
PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    return guarded<PyObject*>(nullptr, [&] { return create_module(spec); });
}

int module_exec(PyObject* module)
{
    return guarded(-1, [&] { return exec_module(module); });
}

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {QUELMO_MOD_CREATE, reinterpret_cast<void*>(module_create)},
    {QUELMO_MOD_EXEC, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "system_registry", kModuleDoc, 0,       module_methods,
    module_slots,          nullptr,           nullptr,    nullptr,
};

} // namespace

} // namespace quelmo

PyMODINIT_FUNC PyInit_system_registry(void)
{
    return PyModuleDef_Init(&quelmo::module_def);
}
