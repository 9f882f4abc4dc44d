// registry.cpp - construction, the merged view, local systems and ops sync.
//
// The bodies behave as the Python methods they stand for: every other method
// is reached by attribute lookup on the instance (so overrides take effect),
// module-level names are looked up at each use, and each failing step adds
// the traceback entry of its line (traceback_lines.def).
#include "compat.hpp"

#include "errors.hpp"
#include "method_table.hpp"
#include "os_bridge.hpp"
#include "platform.hpp"
#include "python_ops.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "writer_lock.hpp"

namespace quelmo {

namespace {

// record["alias"]: a plain lookup for an exact dict (KeyError('alias') when
// missing), the object's own subscription otherwise.  New reference.
PyObject* alias_of(PyObject* record)
{
    if (!PyDict_CheckExact(record)) {
        return PyObject_GetItem(record, str(S::alias));
    }
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(record, str(S::alias), &value) == 0) {
        PyErr_SetObject(PyExc_KeyError, str(S::alias));
    }
    return value;
}

// value == alias (op Py_EQ) or value != alias (Py_NE), the stored value on
// the left; 1, 0, or -1 with exception set.  Two exact str with different
// cached hashes cannot be equal, which settles most comparisons without the
// rich-comparison machinery.
int compare_alias(PyObject* value, PyObject* alias, int op)
{
    if (PyUnicode_CheckExact(value) && PyUnicode_CheckExact(alias) &&
        PyObject_Hash(value) != PyObject_Hash(alias)) {
        return op == Py_NE;
    }
    return PyObject_RichCompareBool(value, alias, op);
}

// Walks what a `for` loop would: a list or tuple by position, re-reading
// its length before every step, anything else through its iterator.
class Walk {
public:
    // `iterable` is borrowed and must outlive the walk.
    explicit Walk(PyObject* iterable) : iterable_(iterable)
    {
        by_position_ = PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable);
    }

    // 1 with a new reference in `item`, 0 at the end, -1 with exception set.
    int next(Ref& item)
    {
        if (by_position_) {
            if (PyList_CheckExact(iterable_)) {
                if (index_ >= list_size(iterable_)) {
                    return 0;
                }
                item = Ref::incref(list_item(iterable_, index_++));
                return 1;
            }
            if (index_ >= tuple_size(iterable_)) {
                return 0;
            }
            item = Ref::incref(tuple_item(iterable_, index_++));
            return 1;
        }
        if (!iterator_) {
            iterator_ = Ref::steal(PyObject_GetIter(iterable_));
            if (!iterator_) {
                return -1;
            }
        }
        item = Ref::steal(PyIter_Next(iterator_.get()));
        if (item) {
            return 1;
        }
        return PyErr_Occurred() ? -1 : 0;
    }

private:
    PyObject* iterable_;
    bool by_position_;
    Py_ssize_t index_ = 0;
    Ref iterator_;
};

// {s["alias"]: s for s in iterable}: first position, last record.
PyObject* index_by_alias(PyObject* iterable)
{
    Ref index = Ref::steal(PyDict_New());
    if (!index) {
        return nullptr;
    }
    Walk walk(iterable);
    Ref record;
    int more;
    while ((more = walk.next(record)) == 1) {
        Ref alias = Ref::steal(alias_of(record.get()));
        if (!alias || PyDict_SetItem(index.get(), alias.get(), record.get()) < 0) {
            return nullptr;
        }
    }
    return more < 0 ? nullptr : index.release();
}

// [s for s in iterable if s["alias"] != alias]
PyObject* without_alias(PyObject* iterable, PyObject* alias)
{
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) {
        return nullptr;
    }
    Walk walk(iterable);
    Ref record;
    int more;
    while ((more = walk.next(record)) == 1) {
        Ref value = Ref::steal(alias_of(record.get()));
        if (!value) {
            return nullptr;
        }
        // The stored value is the left operand, as in `s["alias"] != alias`.
        int differs = compare_alias(value.get(), alias, Py_NE);
        if (differs < 0 || (differs == 1 && PyList_Append(kept.get(), record.get()) < 0)) {
            return nullptr;
        }
    }
    return more < 0 ? nullptr : kept.release();
}

// raise SystemNotFoundError(<message id filled with alias>); always NULL.
template <Msg id> PyObject* raise_not_found(PyObject* alias)
{
    Ref factory = Ref::steal(lookup_global(S::SystemNotFoundError));
    if (!factory) {
        return nullptr;
    }
    Ref text = Ref::steal(message<id>(alias));
    if (!text) {
        return nullptr;
    }
    return raise_made_by(factory.get(), text.get());
}

// save(systems), where `save` is the bound self._save, looked up before the
// list was built as Python evaluates a callee before its argument.  Steals
// `systems` (a new reference, or NULL after a failure to build it).
PyObject* save_via(PyObject* save, PyObject* systems)
{
    Ref owned = Ref::steal(systems);
    if (!owned) {
        return nullptr;
    }
    return PyObject_CallOneArg(save, owned.get());
}

// record.get("source") != "ops_sync": 1 kept, 0 synchronised, -1 error.
int not_synchronised(PyObject* record)
{
    Ref tag;
    if (PyDict_CheckExact(record)) {
        // dict.get itself, without the method call: an exact dict cannot
        // override it.
        PyObject* raw = nullptr;
        if (PyDict_GetItemRef(record, str(S::source), &raw) < 0) {
            return -1;
        }
        tag = raw != nullptr ? Ref::steal(raw) : Ref::incref(Py_None);
    }
    else {
        tag = Ref::steal(call_method(record, S::get, str(S::source)));
        if (!tag) {
            return -1;
        }
    }
    return PyObject_RichCompareBool(tag.get(), str(S::ops_sync), Py_NE);
}

// --- __init__ -----------------------------------------------------------

constexpr Method kInit = Method::init;

// base.mkdir(parents=True, exist_ok=True)
PyObject* make_directory(PyObject* base)
{
    Ref kwnames = Ref::steal(PyTuple_Pack(2, str(S::parents), str(S::exist_ok)));
    if (!kwnames) {
        return nullptr;
    }
    PyObject* args[] = {base, Py_True, Py_True};
    return PyObject_VectorcallMethod(str(S::mkdir), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames.get());
}

// base.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IXUSR)
PyObject* restrict_directory(PyObject* base)
{
    Ref mode = Ref::steal(stat_mode({S::stat_irusr, S::stat_iwusr, S::stat_ixusr}));
    return mode ? call_method(base, S::chmod, mode.get()) : nullptr;
}

// The base directory as the file system knows it, for the checks below;
// `fspath` stays NULL for a base without a file system path, which is left
// to its own methods.
struct BaseName {
    Ref fspath;
    platform::NativePath named;
};

// Refuses a symbolic link of another user on the way to `base` (its last
// component included), as the writers refuse one on the way to the file:
// base.chmod() follows links, and so does base.mkdir(), so root, given a
// user's link (sudo with the user's HOME), would make the link's target
// owner-only or create directories in it.  The default directory, which is
// not restricted, is looked at only when mkdir() would create it.  -1 with
// exception set.
int refuse_foreign_links(const BaseName& base, bool only_if_missing)
{
    if (!base.fspath) {
        return 0;
    }
    int error;
    platform::ForeignLink foreign;
    Py_BEGIN_ALLOW_THREADS
        error = platform::check_directory_links(base.named, only_if_missing, foreign);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        os_bridge::set_link_error(error, foreign, base.fspath.get());
        return -1;
    }
    return 0;
}

// Refuses to make owner-only a directory that others share: a sticky one
// such as /tmp, or one that its group or others may write and that is
// not the caller's.  Restricted, it would lock them all out (and /tmp
// would lose its sticky bit).  -1 with a PermissionError naming it.
int refuse_shared_directory(const BaseName& base)
{
    if (!base.fspath) {
        return 0;
    }
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = platform::check_unshared_directory(base.named);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        os_bridge::set_os_error(error, base.fspath.get());
        return -1;
    }
    return 0;
}

} // namespace

PyObject* registry_init(PyObject* const* args)
{
    PyObject* self = arg<kInit, S::self>(args);
    PyObject* base_dir = arg<kInit, S::base_dir>(args);
    PyObject* builtin_systems = arg<kInit, S::builtin_systems>(args);

    // from quelmo.config import CONFIG_DIR, on every construction.
    Ref config_dir = Ref::steal(import_from(S::quelmo_config, S::CONFIG_DIR));
    if (!config_dir) {
        return fail(Step::init_config_dir);
    }
    // base = Path(base_dir or CONFIG_DIR)
    Ref path_type = Ref::steal(lookup_global(S::Path));
    if (!path_type) {
        return fail(Step::init_base);
    }
    int truth = PyObject_IsTrue(base_dir);
    if (truth < 0) {
        return fail(Step::init_base);
    }
    Ref base =
        Ref::steal(PyObject_CallOneArg(path_type.get(), truth ? base_dir : config_dir.get()));
    if (!base) {
        return fail(Step::init_base);
    }
    BaseName named;
    if (os_bridge::fspath_native(base.get(), named.fspath, named.named) < 0 ||
        refuse_foreign_links(named, base_dir == Py_None) < 0 ||
        !Ref::steal(make_directory(base.get()))) {
        return fail(Step::init_mkdir);
    }
    // Only a directory the caller named is restricted; the default one is
    // left as the user has it.
    if (base_dir != Py_None &&
        (refuse_shared_directory(named) < 0 || !Ref::steal(restrict_directory(base.get())))) {
        return fail(Step::init_chmod);
    }
    Ref path = Ref::steal(PyNumber_TrueDivide(base.get(), str(S::systems_json)));
    if (!path || PyObject_SetAttr(self, str(S::_path), path.get()) < 0) {
        return fail(Step::init_path);
    }
    // builtin_systems is None or an exact list (checked by the binding).
    Ref index =
        Ref::steal(builtin_systems == Py_None ? PyDict_New() : index_by_alias(builtin_systems));
    if (!index || PyObject_SetAttr(self, str(S::_builtin), index.get()) < 0) {
        return fail(Step::init_builtin);
    }
    Py_RETURN_NONE;
}

// --- list_all and get -------------------------------------------------------

namespace {

constexpr Method kListAll = Method::list_all;
constexpr Method kGet = Method::get;

// {**self._builtin} as a new dict; NULL with exception set.
PyObject* copy_builtin_index(PyObject* builtin)
{
    if (builtin == Py_None) {
        raise_message<Msg::double_star_not_mapping>(PyExc_TypeError);
        return nullptr;
    }
    if (PyDict_CheckExact(builtin)) {
        return PyDict_Copy(builtin);
    }
    return PyObject_CallOneArg((PyObject*)&PyDict_Type, builtin);
}

// list({**merged, **stored}.values()) without building the second dict:
// the built-in aliases in their order, each with its stored record where
// there is one, then the stored-only aliases in stored order.
PyObject* merged_values(PyObject* merged, PyObject* stored)
{
    Ref result = Ref::steal(PyList_New(0));
    if (!result) {
        return nullptr;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(merged, &position, &key, &value)) {
        Ref alias = Ref::incref(key);
        Ref record = Ref::incref(value);
        PyObject* shadow = nullptr;
        if (PyDict_GetItemRef(stored, alias.get(), &shadow) < 0) {
            return nullptr;
        }
        if (shadow != nullptr) {
            record = Ref::steal(shadow);
        }
        if (PyList_Append(result.get(), record.get()) < 0) {
            return nullptr;
        }
    }
    position = 0;
    while (PyDict_Next(stored, &position, &key, &value)) {
        Ref alias = Ref::incref(key);
        Ref record = Ref::incref(value);
        int builtin = PyDict_Contains(merged, alias.get());
        if (builtin < 0 || (!builtin && PyList_Append(result.get(), record.get()) < 0)) {
            return nullptr;
        }
    }
    return result.release();
}

} // namespace

PyObject* registry_list_all(PyObject* const* args)
{
    PyObject* self = arg<kListAll, S::self>(args);
    Ref loaded = Ref::steal(call_method(self, S::_load));
    if (!loaded) {
        return fail(Step::list_all_load);
    }
    Ref stored = Ref::steal(index_by_alias(loaded.get()));
    if (!stored) {
        return fail(Step::list_all_load);
    }
    // Only now is _builtin read: a stored record replaces the built-in one
    // at the built-in position; stored-only aliases follow in stored order.
    Ref builtin = Ref::steal(PyObject_GetAttr(self, str(S::_builtin)));
    if (!builtin) {
        return fail(Step::list_all_merge);
    }
    Ref merged = Ref::steal(copy_builtin_index(builtin.get()));
    PyObject* values = merged ? merged_values(merged.get(), stored.get()) : nullptr;
    return values != nullptr ? values : fail(Step::list_all_merge);
}

PyObject* registry_get(PyObject* const* args)
{
    PyObject* self = arg<kGet, S::self>(args);
    PyObject* alias = arg<kGet, S::alias>(args);
    Ref all = Ref::steal(call_method(self, S::list_all));
    if (!all) {
        return fail(Step::get_search);
    }
    Walk walk(all.get());
    Ref record;
    int more;
    while ((more = walk.next(record)) == 1) {
        Ref value = Ref::steal(alias_of(record.get()));
        if (!value) {
            return fail(Step::get_compare);
        }
        int equal = compare_alias(value.get(), alias, Py_EQ);
        if (equal < 0) {
            return fail(Step::get_compare);
        }
        if (equal) {
            if (!PyDict_CheckExact(record.get())) {
                raise_expected("dict", record.get());
                return fail(Step::get_result_type);
            }
            return record.release();
        }
    }
    if (more < 0) {
        return fail(Step::get_search);
    }
    raise_not_found<Msg::system_not_registered>(alias);
    return fail(Step::get_not_found);
}

// --- add_local and remove ---------------------------------------------------

namespace {

constexpr Method kAddLocal = Method::add_local;
constexpr Method kRemove = Method::remove;

// record[name] = <add_local's argument `name`> for each name in order,
// stopping at the first failure; 0, or -1 with exception set.
template <S... Names> int copy_arguments(PyObject* record, PyObject* const* args)
{
    const bool failed =
        (... || (PyDict_SetItem(record, str(Names), arg<kAddLocal, Names>(args)) < 0));
    return failed ? -1 : 0;
}

// The record add_local appends: five keys, in this order.
PyObject* local_record(PyObject* const* args)
{
    Ref record = Ref::steal(PyDict_New());
    if (!record) {
        return nullptr;
    }
    if (copy_arguments<S::alias, S::system_key, S::url, S::token_endpoint>(record.get(), args) <
            0 ||
        PyDict_SetItem(record.get(), str(S::source), str(S::local)) < 0) {
        return nullptr;
    }
    return record.release();
}

} // namespace

PyObject* registry_add_local(PyObject* const* args)
{
    PyObject* self = arg<kAddLocal, S::self>(args);
    PyObject* alias = arg<kAddLocal, S::alias>(args);
    WriterLock lock;
    if (lock.acquire(self) < 0) {
        return fail(Step::add_local_load);
    }
    Ref loaded = Ref::steal(call_method(self, S::_load));
    if (!loaded) {
        return fail(Step::add_local_load);
    }
    Ref systems = Ref::steal(without_alias(loaded.get(), alias));
    if (!systems) {
        return fail(Step::add_local_load);
    }
    Ref record = Ref::steal(local_record(args));
    if (!record) {
        return fail(Step::add_local_record);
    }
    if (PyList_Append(systems.get(), record.get()) < 0) {
        return fail(Step::add_local_append);
    }
    if (!Ref::steal(call_method(self, S::_save, systems.get()))) {
        return fail(Step::add_local_save);
    }
    Py_RETURN_NONE;
}

PyObject* registry_remove(PyObject* const* args)
{
    PyObject* self = arg<kRemove, S::self>(args);
    PyObject* alias = arg<kRemove, S::alias>(args);
    // Built-in systems are never deleted; the file is not even read.
    Ref builtin = Ref::steal(PyObject_GetAttr(self, str(S::_builtin)));
    if (!builtin) {
        return fail(Step::remove_builtin_check);
    }
    int is_builtin = PySequence_Contains(builtin.get(), alias);
    if (is_builtin < 0) {
        return fail(Step::remove_builtin_check);
    }
    if (is_builtin) {
        raise_not_found<Msg::builtin_system_not_removable>(alias);
        return fail(Step::remove_builtin_refused);
    }
    WriterLock lock;
    if (lock.acquire(self) < 0) {
        return fail(Step::remove_save);
    }
    Ref save = Ref::steal(PyObject_GetAttr(self, str(S::_save)));
    if (!save) {
        return fail(Step::remove_save);
    }
    Ref loaded = Ref::steal(call_method(self, S::_load));
    if (!loaded) {
        return fail(Step::remove_save);
    }
    if (!Ref::steal(save_via(save.get(), without_alias(loaded.get(), alias)))) {
        return fail(Step::remove_save);
    }
    Py_RETURN_NONE;
}

// --- sync_from_ops ------------------------------------------------------------

namespace {

constexpr Method kSync = Method::sync_from_ops;

// Step 1: `existing`, alias -> last stored record, at the alias's first
// position.  `earlier` receives, for an alias stored more than once, the
// list of its other records in file order; it stays NULL when no alias
// repeats.  -1 with exception set.
int index_stored(PyObject* loaded, PyObject* existing, Ref& earlier)
{
    Walk walk(loaded);
    Ref record;
    int more;
    while ((more = walk.next(record)) == 1) {
        Ref alias = Ref::steal(alias_of(record.get()));
        if (!alias) {
            return -1;
        }
        Ref previous = Ref::incref(PyDict_SetDefault(existing, alias.get(), record.get()));
        if (!previous) {
            return -1;
        }
        if (previous.get() == record.get()) {
            continue;
        }
        if (!earlier) {
            earlier = Ref::steal(PyDict_New());
            if (!earlier) {
                return -1;
            }
        }
        Ref older = Ref::incref(PyDict_SetDefault(earlier.get(), alias.get(), Py_None));
        if (!older) {
            return -1;
        }
        // Anything but the list put there before means that code run by a
        // record or an alias reached `earlier` through the garbage collector
        // and changed it: start the alias's list afresh rather than hand a
        // non-list to PyList_Append.
        if (!PyList_CheckExact(older.get())) {
            older = Ref::steal(PyList_New(0));
            if (!older || PyDict_SetItem(earlier.get(), alias.get(), older.get()) < 0) {
                return -1;
            }
        }
        if (PyList_Append(older.get(), previous.get()) < 0 ||
            PyDict_SetItem(existing, alias.get(), record.get()) < 0) {
            return -1;
        }
    }
    return more;
}

// The record to keep for an alias whose last stored record is tagged
// "ops_sync": the last earlier record of the alias that is not, if any.
// Returns 1 with `found` set, 0 if none, -1 with exception set.
int last_unsynchronised(PyObject* earlier, PyObject* alias, Ref& found)
{
    if (earlier == nullptr) {
        return 0;
    }
    Ref older;
    {
        PyObject* raw = nullptr;
        if (PyDict_GetItemRef(earlier, alias, &raw) <= 0) {
            return PyErr_Occurred() ? -1 : 0;
        }
        older = Ref::steal(raw);
    }
    // record.get() may run any code, and that code can reach the list (and
    // `earlier`) through the garbage collector and change them: walk a tuple
    // of the records as they are now, which no code can change.
    older = Ref::steal(PySequence_Tuple(older.get()));
    if (!older) {
        return -1;
    }
    for (Py_ssize_t i = tuple_size(older.get()) - 1; i >= 0; --i) {
        Ref record = Ref::incref(tuple_item(older.get(), i));
        int keep = not_synchronised(record.get());
        if (keep < 0) {
            return -1;
        }
        if (keep) {
            found = std::move(record);
            return 1;
        }
    }
    return 0;
}

// Step 2: `kept` receives, per alias in `existing` order, the last stored
// record that is not tagged "ops_sync".  -1 with exception set.
int keep_unsynchronised(PyObject* existing, PyObject* earlier, PyObject* kept)
{
    const Py_ssize_t size = dict_size(existing);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    for (;;) {
        if (dict_size(existing) != size) {
            raise_message<Msg::dict_changed_size>(PyExc_RuntimeError);
            return -1;
        }
        if (!PyDict_Next(existing, &position, &key, &value)) {
            return 0;
        }
        // record.get() may run any code: hold both while it does.
        Ref alias = Ref::incref(key);
        Ref record = Ref::incref(value);
        int keep = not_synchronised(record.get());
        if (keep < 0) {
            return -1;
        }
        if (!keep && (keep = last_unsynchronised(earlier, alias.get(), record)) < 0) {
            return -1;
        }
        if (keep && PyDict_SetItem(kept, alias.get(), record.get()) < 0) {
            return -1;
        }
    }
}

// A new exact dict of `record` with "source" set to "ops_sync".
PyObject* tagged_copy(PyObject* record)
{
    Ref copy = Ref::steal(PyDict_CheckExact(record)
                              ? PyDict_Copy(record)
                              : PyObject_CallOneArg((PyObject*)&PyDict_Type, record));
    if (!copy || PyDict_SetItem(copy.get(), str(S::source), str(S::ops_sync)) < 0) {
        return nullptr;
    }
    return copy.release();
}

// The alias under which `record` is tested and filed in `kept`: its
// "alias", a str subclass as the text it holds (its own __hash__ or __eq__
// could miss the kept record of that very text and put a copy beside it).
// New reference, or NULL with exception set.
PyObject* kept_alias(PyObject* record)
{
    Ref alias = Ref::steal(alias_of(record));
    if (alias && PyUnicode_Check(alias.get()) && !PyUnicode_CheckExact(alias.get())) {
        alias = Ref::steal(PyUnicode_FromObject(alias.get()));
    }
    return alias.release();
}

} // namespace

PyObject* registry_sync_from_ops(PyObject* const* args)
{
    PyObject* self = arg<kSync, S::self>(args);
    PyObject* ops_systems = arg<kSync, S::ops_systems>(args); // an exact list
    WriterLock lock;
    if (lock.acquire(self) < 0) {
        return fail(Step::sync_load);
    }
    // 1. existing = {s["alias"]: s for s in self._load()}
    Ref existing = Ref::steal(PyDict_New());
    if (!existing) {
        return fail(Step::sync_load);
    }
    Ref loaded = Ref::steal(call_method(self, S::_load));
    Ref earlier;
    if (!loaded || index_stored(loaded.get(), existing.get(), earlier) < 0) {
        return fail(Step::sync_load);
    }
    // 2. Every alias keeps its last record that did not come from ops.
    Ref kept = Ref::steal(PyDict_New());
    if (!kept || keep_unsynchronised(existing.get(), earlier.get(), kept.get()) < 0) {
        return fail(Step::sync_keep);
    }
    // 3. Incoming records, in order: a kept alias and the first incoming
    //    record of an alias win.  The record's own alias decides only
    //    whether it is copied at all; the copy is filed under the alias it
    //    holds, read once from it: a record that answers differently when
    //    asked again (a mapping whose "alias" changes, say) must neither be
    //    filed under an alias it does not carry nor carry the alias of a
    //    kept record beside it, where get() would answer with the copy.
    for (Py_ssize_t i = 0; i < list_size(ops_systems); ++i) {
        Ref record = Ref::incref(list_item(ops_systems, i));
        Ref alias = Ref::steal(kept_alias(record.get()));
        if (!alias) {
            return fail(Step::sync_incoming);
        }
        int known = PyDict_Contains(kept.get(), alias.get());
        if (known < 0) {
            return fail(Step::sync_incoming);
        }
        if (known) {
            continue;
        }
        Ref copy = Ref::steal(tagged_copy(record.get()));
        if (!copy) {
            return fail(Step::sync_copy);
        }
        alias = Ref::steal(kept_alias(copy.get()));
        if (!alias) {
            return fail(Step::sync_copy);
        }
        // Added only if still absent, never replacing: the alias's own == can
        // answer differently now (and the copy ran code of the record's), and
        // a kept record, a local one above all, must not be dropped for it.
        if (!PyDict_SetDefault(kept.get(), alias.get(), copy.get())) {
            return fail(Step::sync_copy);
        }
    }
    // 4. self._save(list(kept.values()))
    Ref save = Ref::steal(PyObject_GetAttr(self, str(S::_save)));
    if (!save || !Ref::steal(save_via(save.get(), PyDict_Values(kept.get())))) {
        return fail(Step::sync_save);
    }
    Py_RETURN_NONE;
}

} // namespace quelmo
