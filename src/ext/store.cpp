// store.cpp - _load and _save: systems.json in its exact text form.
//
// The file is the only copy of the stored list.  _save never truncates it in
// place: the new text goes to a temporary file beside it (owner-only from
// its first moment), which is flushed to disk and then renamed over the old
// one in one step.  A reader sees the whole old list or the whole new one,
// and a failed save leaves the old file, content and mode, as it was.
#include "compat.hpp"

#include "errors.hpp"
#include "guarded.hpp"
#include "methods.hpp"
#include "platform.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "store.hpp"

namespace quelmo {

namespace {

constexpr int kLoadLine = 36;
constexpr int kWriteLine = 40;
constexpr int kModeLine = 41;

PyObject* load_fail()
{
    return fail(Method::load, kLoadLine);
}

PyObject* save_fail(int line)
{
    return fail(Method::save, line);
}

// json.dumps(systems, ensure_ascii=False, indent=2), json looked up now.
PyObject* serialise(PyObject* systems)
{
    Ref json = Ref::steal(lookup_global(S::json));
    if (!json) {
        return nullptr;
    }
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), str(S::dumps)));
    Ref kwnames = Ref::steal(PyTuple_Pack(2, str(S::ensure_ascii), str(S::indent)));
    Ref indent = Ref::steal(PyLong_FromLong(2));
    if (!dumps || !kwnames || !indent) {
        return nullptr;
    }
    PyObject* args[] = {systems, Py_False, indent.get()};
    return PyObject_Vectorcall(dumps.get(), args, 1, kwnames.get());
}

// stat.S_IRUSR | stat.S_IWUSR: owner read and write.
PyObject* owner_read_write()
{
    return stat_mode({S::stat_irusr, S::stat_iwusr});
}

// The temporary file of one save.  Until commit() it is removed again
// when the save ends, whatever the reason.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        close();
        if (!committed_ && !path.empty()) {
            platform::remove_file(path);
        }
    }
    void close()
    {
        platform::close_file(file);
        file = platform::kNoFile;
    }
    void commit() { committed_ = true; }

    platform::NativePath path;
    platform::FileHandle file = platform::kNoFile;

private:
    bool committed_ = false;
};

// A _path that is not a file system path (an object that only offers
// write_text and chmod) is written in place, as such objects always were.
PyObject* save_in_place(PyObject* self, PyObject* path, PyObject* text)
{
    Ref written = Ref::steal(call_method(path, S::write_text, text));
    if (!written) {
        return save_fail(kWriteLine);
    }
    Ref mode = Ref::steal(owner_read_write());
    Ref again;
    if (mode) {
        again = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    }
    if (!again || !Ref::steal(call_method(again.get(), S::chmod, mode.get()))) {
        return save_fail(kModeLine);
    }
    Py_RETURN_NONE;
}

} // namespace

PyObject* store_load(PyObject* const* args)
{
    PyObject* self = args[0];
    Ref path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    if (!path) {
        return load_fail();
    }
    Ref exists = Ref::steal(call_method(path.get(), S::exists));
    if (!exists) {
        return load_fail();
    }
    int found = PyObject_IsTrue(exists.get());
    if (found < 0) {
        return load_fail();
    }
    if (found == 0) {
        return PyList_New(0);
    }
    Ref json = Ref::steal(lookup_global(S::json));
    Ref loads;
    if (json) {
        loads = Ref::steal(PyObject_GetAttr(json.get(), str(S::loads)));
    }
    if (!loads) {
        return load_fail();
    }
    path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    if (!path) {
        return load_fail();
    }
    Ref text = Ref::steal(call_method(path.get(), S::read_text));
    if (!text) {
        return load_fail();
    }
    Ref value = Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
    if (!value) {
        return load_fail();
    }
    if (!PyList_CheckExact(value.get()) && value.get() != Py_None) {
        raise_expected("list", value.get());
        return load_fail();
    }
    return value.release();
}

PyObject* store_save(PyObject* const* args)
{
    PyObject* self = args[0];
    PyObject* systems = args[1];
    // Serialise before anything touches the file system.
    Ref text = Ref::steal(serialise(systems));
    if (!text) {
        return save_fail(kWriteLine);
    }
    Ref path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    if (!path) {
        return save_fail(kWriteLine);
    }
    Ref fspath = Ref::steal(PyOS_FSPath(path.get()));
    if (!fspath) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            return save_fail(kWriteLine);
        }
        PyErr_Clear();
        return save_in_place(self, path.get(), text.get());
    }
    platform::NativePath named;
    if (platform::to_native(fspath.get(), named) < 0) {
        return save_fail(kWriteLine);
    }
    platform::NativePath target;
    TempFile temp;
    int error;
    bool resolved;
    // Both steps copy the path into new strings: without_gil, not a bare
    // Py_BEGIN_ALLOW_THREADS, so that running out of memory there is a
    // MemoryError (and the temporary file, if made, is removed).
    without_gil([&] {
        // A link keeps being a link: the new file replaces the file it names.
        error = platform::resolve_final_link(named, target);
        resolved = error == 0;
        if (resolved) {
            error = platform::create_temp_beside(target, temp.path, temp.file);
        }
    });
    if (error != 0) {
        Ref shown = resolved ? Ref::steal(platform::from_native(platform::directory_of(target)))
                             : Ref::incref(fspath.get());
        if (shown) {
            platform::set_os_error(error, shown.get());
        }
        return save_fail(kWriteLine);
    }
    // The text goes in through the path object's own write_text, in the
    // default text encoding, as it always has.
    Ref temp_name = Ref::steal(platform::from_native(temp.path));
    Ref temp_path;
    if (temp_name) {
        temp_path =
            Ref::steal(PyObject_CallOneArg((PyObject*)Py_TYPE(path.get()), temp_name.get()));
    }
    if (!temp_path || !Ref::steal(call_method(temp_path.get(), S::write_text, text.get()))) {
        return save_fail(kWriteLine);
    }
    Py_BEGIN_ALLOW_THREADS
        error = platform::sync_file(temp.file);
        temp.close();
    Py_END_ALLOW_THREADS
    if (error != 0) {
        platform::set_os_error(error, temp_name.get());
        return save_fail(kWriteLine);
    }
    Ref mode = Ref::steal(owner_read_write());
    if (!mode || !Ref::steal(call_method(temp_path.get(), S::chmod, mode.get()))) {
        return save_fail(kModeLine);
    }
    // Named before the replacement, with the GIL held: once the file is
    // replaced, the save has happened and must not end in MemoryError.
    const platform::NativePath directory = platform::directory_of(target);
    Py_BEGIN_ALLOW_THREADS
        error = platform::replace_file(temp.path, target);
        if (error == 0) {
            temp.commit();
            platform::sync_directory(directory);
        }
    Py_END_ALLOW_THREADS
    if (error != 0) {
        platform::set_os_error(error, fspath.get());
        return save_fail(kWriteLine);
    }
    Py_RETURN_NONE;
}

} // namespace quelmo
