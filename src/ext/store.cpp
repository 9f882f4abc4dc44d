// store.cpp - _load and _save: systems.json in its exact text form.
//
// The file is the only copy of the stored list.  _save never truncates it in
// place: the new text goes to a temporary file beside it (owner-only from
// its first moment), which is flushed to disk and then renamed over the old
// one in one step.  A reader sees the whole old list or the whole new one,
// and a failed save leaves the old file, content and mode, as it was.
//
// The keys in that text must not reach anyone else, even in a directory
// that others can write: the temporary file is written, synced and
// restricted through its descriptor only (never reopened by name, where a
// link swapped in meanwhile would be followed), and its name is used once
// more, for the rename, after checking that it still names the file that
// was written (platform::Replacement).
#include "compat.hpp"

#include "errors.hpp"
#include "json_writer.hpp"
#include "os_bridge.hpp"
#include "python_ops.hpp"
#include "platform.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "store_target.hpp"
#include "traceback.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quelmo {

namespace {

// The text of a save: made by the module's own JSON writer where that
// cannot be told apart from json.dumps (json_writer.hpp), else json.dumps's.
struct SaveText {
    json_writer::Text native;
    bool is_native = false;
    Ref str; // json.dumps's result, or the native text once asked for as str

    // Borrowed str of the text; NULL with exception set.
    PyObject* as_str()
    {
        if (!str) {
            str = Ref::steal(json_writer::as_str(native));
        }
        return str.get();
    }
};

// json.dumps(systems, ensure_ascii=False, indent=2), json looked up now.
// -1 with exception set.
int serialise(PyObject* systems, SaveText& text)
{
    Ref json = Ref::steal(lookup_global(S::json));
    if (!json) {
        return -1;
    }
    int standard = json_writer::standard_json(json.get());
    if (standard < 0) {
        return -1;
    }
    if (standard == 1) {
        switch (json_writer::encode(systems, text.native)) {
        case json_writer::Encoded::done:
            text.is_native = true;
            return 0;
        case json_writer::Encoded::failed:
            return -1;
        case json_writer::Encoded::not_here:
            break;
        }
    }
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), str(S::dumps)));
    Ref kwnames = Ref::steal(PyTuple_Pack(2, str(S::ensure_ascii), str(S::indent)));
    Ref indent = Ref::steal(PyLong_FromLong(2));
    if (!dumps || !kwnames || !indent) {
        return -1;
    }
    PyObject* args[] = {systems, Py_False, indent.get()};
    text.str = Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, kwnames.get()));
    return text.str ? 0 : -1;
}

// stat.S_IRUSR | stat.S_IWUSR: owner read and write.
PyObject* owner_read_write()
{
    return stat_mode({S::stat_irusr, S::stat_iwusr});
}

// The test that Path.write_text(text) makes before it opens the file: the
// text must be a str (message and all).  A NULL `text` is the module's own,
// a str.  -1 with exception set.
int check_text_for_write(PyObject* text)
{
    if (text == nullptr || PyUnicode_Check(text)) {
        return 0;
    }
    Ref type = Ref::steal(PyObject_GetAttrString(text, "__class__"));
    Ref name = type ? Ref::steal(PyObject_GetAttrString(type.get(), "__name__")) : Ref();
    if (name) {
        raise_message<Msg::write_text_not_str>(PyExc_TypeError, name.get());
    }
    return -1;
}

// An encoder's error carries the text it was given - the whole list, every
// key in it - as its object, among its arguments and, through the
// characters it names, in its message, which repr(), an error reporter or
// a log would show.  Its object becomes a text of the same length made of
// U+FFFD only (so the positions still say where the failure was, and the
// message names U+FFFD for a single character), in the object and in the
// arguments.  Best effort: `error` stays as it was when this fails.  Called
// with no exception set.
void mask_encoded_text(PyObject* error)
{
    Ref object = Ref::steal(PyUnicodeEncodeError_GetObject(error));
    if (!object) {
        PyErr_Clear();
        return;
    }
    Ref mask = Ref::steal(PyUnicode_FromOrdinal(0xFFFD));
    Ref masked = mask ? Ref::steal(PySequence_Repeat(mask.get(), str_length(object.get()))) : Ref();
    Ref args = masked ? Ref::steal(PyObject_GetAttrString(error, "args")) : Ref();
    if (!args) {
        PyErr_Clear();
        return;
    }
    Ref new_args;
    if (PyTuple_Check(args.get())) {
        const Py_ssize_t count = tuple_size(args.get());
        new_args = Ref::steal(PyTuple_New(count));
        for (Py_ssize_t i = 0; new_args && i < count; ++i) {
            PyObject* item = tuple_item(args.get(), i);
            // The object, or any other text of it that a subclass put there.
            if (PyUnicode_Check(item) && i != 0 && i != 4) {
                item = masked.get();
            }
            tuple_set(new_args.get(), i, Ref::incref(item).release());
        }
    }
    else {
        new_args = Ref::steal(PyTuple_New(0));
    }
    if (!new_args || PyObject_SetAttrString(error, "object", masked.get()) < 0 ||
        PyObject_SetAttrString(error, "args", new_args.get()) < 0) {
        PyErr_Clear();
    }
}

// Masks every encoder's error in the exception being raised and in the
// exceptions it was raised from or while handling (__cause__, __context__),
// whoever raised them: the io module, or a _path's own write_text.  The
// exception stays set.
void mask_raised_encoding_errors()
{
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return;
    }
    // A chain can loop (an exception made its own context by hand): it is
    // walked to a bounded depth.  Each entry is owned, since a subclass's
    // attribute setter may run code that changes the chain.
    constexpr int kDepth = 64;
    Ref pending[kDepth];
    int count = 0;
    pending[count++] = Ref::incref(raised);
    for (int seen = 0; count > 0 && seen < 4 * kDepth; ++seen) {
        Ref exc = std::move(pending[--count]);
        if (PyObject_TypeCheck(exc.get(),
                               reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError))) {
            mask_encoded_text(exc.get());
        }
        Ref cause = Ref::steal(PyException_GetCause(exc.get()));
        Ref context = Ref::steal(PyException_GetContext(exc.get()));
        for (Ref* next : {&cause, &context}) {
            if (*next && count < kDepth) {
                pending[count++] = std::move(*next);
            }
        }
    }
    PyErr_SetRaisedException(raised);
}

// Writes `text` into the temporary file through the io module's text layer
// on its descriptor - io.open(fd, "w", encoding=encoding, closefd=False) -
// exactly as write_text(text, encoding) would have written it: same
// encoder, same errors for characters it cannot encode (a lone surrogate),
// text-mode line ends.  Then closes the
// text layer (flushing it) as write_text's `with` block does, a failing
// close replacing a failed write's error.  -1 with exception set.
int write_through_descriptor(platform::Replacement& temp, PyObject* encoding, PyObject* text)
{
    int fd = -1;
    if (os_bridge::open_io_descriptor(temp, fd) < 0) {
        return -1;
    }
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref open = io ? Ref::steal(PyObject_GetAttrString(io.get(), "open")) : Ref();
    Ref number = Ref::steal(PyLong_FromLong(fd));
    Ref mode = Ref::steal(PyUnicode_FromString("w"));
    Ref kwnames = Ref::steal(Py_BuildValue("(ss)", "encoding", "closefd"));
    if (!open || !number || !mode || !kwnames) {
        os_bridge::close_io_descriptor(fd);
        return -1;
    }
    PyObject* call[] = {number.get(), mode.get(), encoding, Py_False};
    Ref file = Ref::steal(PyObject_Vectorcall(open.get(), call, 2, kwnames.get()));
    if (!file) {
        os_bridge::close_io_descriptor(fd);
        return -1;
    }
    Ref written = Ref::steal(PyObject_CallMethod(file.get(), "write", "O", text));
    PyObject* write_error = written ? nullptr : PyErr_GetRaisedException();
    Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
    os_bridge::close_io_descriptor(fd);
    if (!closed) {
        if (write_error != nullptr) {
            PyObject* close_error = PyErr_GetRaisedException();
            PyException_SetContext(close_error, write_error); // steals
            PyErr_SetRaisedException(close_error);
        }
        return -1;
    }
    if (write_error != nullptr) {
        PyErr_SetRaisedException(write_error);
        return -1;
    }
    return 0;
}

// Whether the io module's text layer, opened on the temporary file as
// write_through_descriptor() opens it, would write exactly the UTF-8 bytes
// of the text: the real io.open, and no translation of line ends.  -1 with
// exception set.
int writes_utf8()
{
    if (!platform::kTextKeepsNewlines) {
        return 0;
    }
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref c_io = io ? Ref::steal(PyImport_ImportModule("_io")) : Ref();
    Ref open = io ? Ref::steal(PyObject_GetAttrString(io.get(), "open")) : Ref();
    Ref c_open = c_io ? Ref::steal(PyObject_GetAttrString(c_io.get(), "open")) : Ref();
    if (!open || !c_open) {
        return -1;
    }
    return open.get() == c_open.get() && PyCFunction_Check(open.get()) ? 1 : 0;
}

// Writes the module's own UTF-8 text through the temporary file's descriptor,
// all of it, as io's FileIO would: an interrupted write runs the signal
// handlers and goes on, a failure is OSError without a file name.  -1 with
// exception set.
int write_bytes(platform::Replacement& temp, const std::string& bytes)
{
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        std::size_t written = 0;
        int error;
        Py_BEGIN_ALLOW_THREADS
            error = temp.write_some(data, left, written);
        Py_END_ALLOW_THREADS
        if (error == EINTR) {
            if (PyErr_CheckSignals() < 0) {
                return -1;
            }
            continue;
        }
        if (error != 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        data += written;
        left -= written;
    }
    return 0;
}

// Writes the text into the temporary file: its UTF-8 bytes straight from
// the module's writer where the io module would write the same bytes, else
// through the io module.  -1 with exception set.
int write_text(platform::Replacement& temp, PyObject* encoding, SaveText& text)
{
    if (text.is_native && !text.native.surrogates) {
        int direct = writes_utf8();
        if (direct < 0) {
            return -1;
        }
        if (direct == 1) {
            return write_bytes(temp, text.native.utf8);
        }
    }
    PyObject* str = text.as_str();
    if (str == nullptr) {
        return -1;
    }
    return write_through_descriptor(temp, encoding, str);
}

// The mode as os.chmod() takes it: an integer that fits a C int, with the
// same errors.  -1 with exception set.
int mode_value(PyObject* mode, int& bits)
{
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(mode, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow != 0 || value > INT_MAX || value < INT_MIN) {
        raise_message<Msg::int_too_large_for_c_int>(PyExc_OverflowError);
        return -1;
    }
    bits = static_cast<int>(value);
    return 0;
}

// A _path that is not a file system path (an object that only offers
// write_text and chmod) is written in place, as such objects always were.
PyObject* save_in_place(PyObject* self, PyObject* path, PyObject* text)
{
    Ref written = Ref::steal(call_method(path, S::write_text, text));
    if (!written) {
        return fail(Step::save_write);
    }
    Ref mode = Ref::steal(owner_read_write());
    Ref again;
    if (mode) {
        again = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    }
    if (!again || !Ref::steal(call_method(again.get(), S::chmod, mode.get()))) {
        return fail(Step::save_mode);
    }
    Py_RETURN_NONE;
}

// --- the steps of a save ------------------------------------------------------

// Creates the temporary file beside `file`.  -1 with exception set.
int create_temp(platform::Replacement& temp, const platform::Resolved& file)
{
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = temp.begin(file);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        os_bridge::set_directory_error(error, file.file);
        return -1;
    }
    return 0;
}

// Gives the written temporary file the old file's owner and group where
// allowed, and flushes it to disk.  -1 with exception set.
int sync_temp(platform::Replacement& temp, PyObject* temp_name)
{
    int error;
    Py_BEGIN_ALLOW_THREADS
        temp.keep_owner();
        error = temp.sync();
    Py_END_ALLOW_THREADS
    if (error != 0) {
        os_bridge::set_os_error(error, temp_name);
        return -1;
    }
    return 0;
}

// Applies stat.S_IRUSR | stat.S_IWUSR (looked up now) as os.chmod would,
// through the descriptor.  -1 with exception set.
int restrict_temp(platform::Replacement& temp, PyObject* temp_name)
{
    Ref mode = Ref::steal(owner_read_write());
    int mode_bits = 0;
    if (!mode || mode_value(mode.get(), mode_bits) < 0) {
        return -1;
    }
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = temp.set_mode(mode_bits);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        os_bridge::set_os_error(error, temp_name);
        return -1;
    }
    return 0;
}

// Renames the temporary file over the target.  FileExistsError naming the
// temporary file when its name no longer refers to what was written, or the
// rename's OSError naming the target; after the rename, an OSError naming
// the target that says the new content is in place but not durable.  -1
// with exception set.
int commit_temp(platform::Replacement& temp, PyObject* temp_name, PyObject* fspath)
{
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = temp.commit();
    Py_END_ALLOW_THREADS
    if (error == platform::Replacement::kTempReplaced) {
        os_bridge::set_os_error_message(EEXIST, Msg::temp_file_replaced, temp_name);
        return -1;
    }
    if (error != 0 && temp.committed() && error != platform::kNoMemory) {
        os_bridge::set_os_error_message(error, Msg::directory_sync_failed, fspath);
        return -1;
    }
    if (error != 0) {
        os_bridge::set_os_error(error, fspath);
        return -1;
    }
    return 0;
}

// Writes `text` to a new file that replaces the target in one rename; any
// failure leaves the old file as it was and removes the new one.
PyObject* replace_file(const SaveTarget& target, SaveText& text)
{
    // Always UTF-8, whatever the interpreter's default text encoding: one
    // file then reads the same under every version and in every mode (see
    // read_stored_text()).
    Ref encoding = Ref::steal(PyUnicode_InternFromString("utf-8"));
    if (check_text_for_write(text.is_native ? nullptr : text.str.get()) < 0 || !encoding) {
        return fail(Step::save_write);
    }
    platform::Replacement temp;
    if (create_temp(temp, *target.file) < 0) {
        return fail(Step::save_write);
    }
    Ref temp_name = Ref::steal(os_bridge::from_native(temp.temp_path()));
    if (!temp_name || write_text(temp, encoding.get(), text) < 0 ||
        sync_temp(temp, temp_name.get()) < 0) {
        return fail(Step::save_write);
    }
    if (restrict_temp(temp, temp_name.get()) < 0) {
        return fail(Step::save_mode);
    }
    if (commit_temp(temp, temp_name.get(), target.fspath.get()) < 0) {
        return fail(Step::save_write);
    }
    Py_RETURN_NONE;
}

// --- the load -------------------------------------------------------------------

// The operation in progress whose writers' lock resolved the file `path`
// names: the lock's own `_path` object, or another one naming the same
// path (os.fspath() asked then, into `fspath` and `named`).  `locked` is
// nullptr when there is none, or when the lock could not resolve it (the
// save reports that).  1; 0 when `path` is no file system path; -1 with
// exception set.
int find_lock(PyObject* self, PyObject* path, const StoreTarget*& locked, Ref& fspath,
              platform::NativePath& named)
{
    auto resolved = [](const StoreTarget* op) {
        return op != nullptr && op->unresolved() == 0 ? op : nullptr;
    };
    locked = resolved(StoreTarget::current(self, path));
    if (locked != nullptr) {
        return 1;
    }
    int found = os_bridge::fspath_native(path, fspath, named);
    if (found > 0) {
        locked = resolved(StoreTarget::current(self, named));
    }
    return found;
}

// The lock resolved its file, and opened its directory, before it waited;
// the load reads by name.  Whatever moved meanwhile - the directory
// renamed aside (a backup tool), a link on the way switched to another
// profile - the name must still lead to the locked file, or the save would
// replace that file with what the load found elsewhere: its records lost,
// or another profile's keys in their place.  Same device and inode, or
// missing under both; a PermissionError naming the path otherwise.  The
// same look refuses a FIFO put there since the lock was taken.  -1 with
// exception set.
int check_locked(const StoreTarget& locked)
{
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = platform::check_locked_file(locked.target(), locked.named());
    Py_END_ALLOW_THREADS
    if (error != 0) {
        os_bridge::set_os_error(error, locked.fspath());
        return -1;
    }
    return 0;
}

// read_text() opens the file by name and waits there for a writer when it
// is a FIFO (for ever, with nobody to write), or reads a device without
// end: such a file is an OSError naming it before read_text() is called.
// The locked file is checked as above instead.  A _path that is not a file
// system path is read as it always was.  -1 with exception set.
int check_before_read(PyObject* self, PyObject* path, const StoreTarget*& locked)
{
    Ref fspath;
    platform::NativePath named;
    int found = find_lock(self, path, locked, fspath, named);
    if (found <= 0) {
        return found;
    }
    if (locked != nullptr) {
        return check_locked(*locked);
    }
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = platform::check_readable(named);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        os_bridge::set_os_error(error, fspath.get());
        return -1;
    }
    return 0;
}

// Whether the interpreter runs in UTF-8 mode (sys.flags.utf8_mode): its
// default text encoding is then UTF-8 whatever the locale.  Without
// sys.flags the locale decides.  -1 with exception set.
int utf8_mode()
{
    PyObject* flags = PySys_GetObject("flags"); // borrowed
    if (flags == nullptr) {
        return 0;
    }
    Ref value = Ref::steal(PyObject_GetAttrString(flags, "utf8_mode"));
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// Whether `text` is what the bytes `content` read as, decoded strictly in
// `encoding` (NULL: UTF-8) with universal newlines, as the load read them:
// the io module decodes them so.  In UTF-8 without a "\r" to translate -
// the usual case - that text is `content` itself, and the str's own UTF-8
// is compared instead.  1, 0, or -1 with exception set.
int reads_as(PyObject* text, const std::string& content, PyObject* encoding)
{
    if (encoding == nullptr && content.find('\r') == std::string::npos) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
                return -1;
            }
            PyErr_Clear(); // a lone surrogate: no strict read_text() returns one
            return 0;
        }
        return static_cast<std::size_t>(size) == content.size() &&
               content.compare(0, content.size(), data, content.size()) == 0;
    }
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref raw = Ref::steal(
        PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
    if (!io || !raw) {
        return -1;
    }
    Ref buffer = Ref::steal(PyObject_CallMethod(io.get(), "BytesIO", "O", raw.get()));
    Ref utf8 = Ref::steal(PyUnicode_FromString("utf-8"));
    Ref wrapper =
        buffer && utf8
            ? Ref::steal(PyObject_CallMethod(io.get(), "TextIOWrapper", "OO", buffer.get(),
                                             encoding != nullptr ? encoding : utf8.get()))
            : Ref();
    Ref decoded = wrapper ? Ref::steal(PyObject_CallMethod(wrapper.get(), "read", nullptr)) : Ref();
    if (!decoded) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return -1;
        }
        PyErr_Clear(); // undecodable: not what read_text() returned
        return 0;
    }
    return PyObject_RichCompareBool(text, decoded.get(), Py_EQ);
}

// check_locked() looks at the name just before read_text() opens it once
// more.  A user who can swap a directory on the way (their own
// ~/.config/quelmo, for root run by sudo with the user's HOME) may put a
// link to one of root's directories there for just that open and swap it
// back: root would read root's own file and save it, keys and all, into
// the user's.  So a process that may read what the directories' owners
// cannot (root) holds the text to the locked file itself, read through the
// directory the lock holds: any difference is a PermissionError naming the
// path.  Anyone else gains nothing by such a swap that they could not read
// anyway.  -1 with exception set.
int refuse_read_elsewhere(const StoreTarget* locked, PyObject* text, PyObject* encoding)
{
    if (locked == nullptr || !platform::reads_for_others(locked->target()) ||
        !PyUnicode_CheckExact(text)) {
        return 0;
    }
    std::string content;
    int error;
    Py_BEGIN_ALLOW_THREADS
        error = platform::read_resolved(locked->target(), content);
    Py_END_ALLOW_THREADS
    if (error == platform::kNoMemory) {
        PyErr_NoMemory();
        return -1;
    }
    // Anything else (the file gone or swapped since) is a difference.
    int same = error == 0 ? reads_as(text, content, encoding) : 0;
    if (same < 0) {
        return -1;
    }
    if (same == 0) {
        os_bridge::set_os_error_message(EACCES, Msg::read_elsewhere, locked->fspath());
        return -1;
    }
    return 0;
}

// path.read_text(encoding=<encoding>): new reference, or NULL with
// exception set.
PyObject* read_text_in(PyObject* path, PyObject* encoding)
{
    Ref method = Ref::steal(PyObject_GetAttr(path, str(S::read_text)));
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "encoding"));
    if (!method || !kwnames) {
        return nullptr;
    }
    PyObject* call[] = {encoding};
    return PyObject_Vectorcall(method.get(), call, 0, kwnames.get());
}

// Whether `name` is a name of UTF-8.  1, 0, or -1 with exception set.
int names_utf8(PyObject* name)
{
    Ref codecs = Ref::steal(PyImport_ImportModule("codecs"));
    Ref info = codecs ? Ref::steal(PyObject_CallMethod(codecs.get(), "lookup", "O", name)) : Ref();
    if (!info && PyErr_ExceptionMatches(PyExc_LookupError)) {
        PyErr_Clear();
        return 0;
    }
    Ref normal = info ? Ref::steal(PyObject_GetAttrString(info.get(), "name")) : Ref();
    if (!normal) {
        return -1;
    }
    return PyUnicode_Check(normal.get()) &&
           PyUnicode_CompareWithASCIIString(normal.get(), "utf-8") == 0;
}

// Whether path.read_text() is pathlib's own, which takes an encoding: the
// path's type looks attributes up generically and finds the very function
// pathlib.Path has, and no instance dictionary holds one of its own.  A
// read_text of the caller's own is called as it always was.
bool pathlib_reads(PyObject* path)
{
    PyTypeObject* type = Py_TYPE(path);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    Ref pathlib = Ref::steal(PyImport_GetModule(str(S::pathlib)));
    Ref path_type = pathlib ? Ref::steal(PyObject_GetAttr(pathlib.get(), str(S::Path))) : Ref();
    Ref standard =
        path_type ? Ref::steal(PyObject_GetAttr(path_type.get(), str(S::read_text))) : Ref();
    Ref own = standard ? Ref::steal(PyObject_GetAttr((PyObject*)type, str(S::read_text))) : Ref();
    if (!own) {
        PyErr_Clear();
        return false;
    }
    if (own.get() != standard.get()) {
        return false;
    }
    if (type->tp_dictoffset == 0) {
        return true;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(path, nullptr));
    int shadowed = dict ? PyDict_Contains(dict.get(), str(S::read_text)) : -1;
    if (shadowed < 0) {
        PyErr_Clear();
    }
    return shadowed == 0;
}

// The text of the stored file.  The store writes UTF-8; before, it wrote
// the interpreter's default text encoding, which outside UTF-8 mode is the
// locale's (cp1252 on a western Windows), and 3.15 makes UTF-8 the default
// (PEP 686).  So pathlib's own read_text() decodes the file as UTF-8 when
// it is valid UTF-8, else in the locale's encoding, in which such a file
// was written; when neither decodes it, the error is that of the
// interpreter's default encoding, read_text()'s without an argument.  A
// read_text() of the caller's own is called as it always was.  `encoding`
// receives the encoding that decoded it, left empty for UTF-8.  New
// reference, or NULL with exception set.
PyObject* read_stored_text(PyObject* path, Ref& encoding)
{
    int utf8_default = utf8_mode();
    if (utf8_default < 0) {
        return nullptr;
    }
    utf8_default = utf8_default || platform::locale_is_utf8();
    if (!utf8_default) {
        if (pathlib_reads(path)) {
            Ref utf8 = Ref::steal(PyUnicode_FromString("utf-8"));
            Ref text = utf8 ? Ref::steal(read_text_in(path, utf8.get())) : Ref();
            if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                return text.release();
            }
            PyErr_Clear();
        }
        // The default is the locale's: read_text() as it always was.
        encoding = Ref::steal(PyUnicode_FromString("locale"));
        return encoding ? call_method(path, S::read_text) : nullptr;
    }
    Ref text = Ref::steal(call_method(path, S::read_text));
    if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        return text.release();
    }
    // UTF-8 mode (or 3.15's default) over a locale that may not be UTF-8.
    Ref not_utf8 = Ref::steal(PyErr_GetRaisedException());
    if (!pathlib_reads(path)) {
        PyErr_SetRaisedException(not_utf8.release());
        return nullptr;
    }
    encoding = Ref::steal(quelmo_locale_encoding());
    int same = encoding ? names_utf8(encoding.get()) : -1;
    if (same == 0) {
        text = Ref::steal(read_text_in(path, encoding.get()));
        if (text) {
            return text.release();
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) &&
            !PyErr_ExceptionMatches(PyExc_LookupError)) {
            return nullptr;
        }
    }
    else if (same < 0 && !PyErr_ExceptionMatches(PyExc_LookupError)) {
        return nullptr;
    }
    PyErr_Clear();
    PyErr_SetRaisedException(not_utf8.release());
    return nullptr;
}

} // namespace

PyObject* store_load(PyObject* const* args)
{
    PyObject* self = args[0];
    Ref path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    if (!path) {
        return fail(Step::load_read);
    }
    Ref exists = Ref::steal(call_method(path.get(), S::exists));
    if (!exists) {
        return fail(Step::load_read);
    }
    int found = PyObject_IsTrue(exists.get());
    if (found < 0) {
        return fail(Step::load_read);
    }
    if (found == 0) {
        // Missing by name: inside a writer's operation, only if it is
        // missing in the locked directory too, or the save would replace
        // what is stored there.
        const StoreTarget* locked = nullptr;
        Ref fspath;
        platform::NativePath named;
        if (StoreTarget::in_progress(self) &&
            (find_lock(self, path.get(), locked, fspath, named) < 0 ||
             (locked != nullptr && check_locked(*locked) < 0))) {
            return fail(Step::load_read);
        }
        return PyList_New(0);
    }
    Ref json = Ref::steal(lookup_global(S::json));
    Ref loads;
    if (json) {
        loads = Ref::steal(PyObject_GetAttr(json.get(), str(S::loads)));
    }
    if (!loads) {
        return fail(Step::load_read);
    }
    path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    const StoreTarget* locked = nullptr;
    if (!path || check_before_read(self, path.get(), locked) < 0) {
        return fail(Step::load_read);
    }
    Ref encoding;
    Ref text = Ref::steal(read_stored_text(path.get(), encoding));
    if (!text || refuse_read_elsewhere(locked, text.get(), encoding.get()) < 0) {
        return fail(Step::load_read);
    }
    Ref value = Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
    if (!value) {
        return fail(Step::load_read);
    }
    if (!PyList_CheckExact(value.get()) && value.get() != Py_None) {
        raise_expected("list", value.get());
        return fail(Step::load_read);
    }
    return value.release();
}

namespace {

PyObject* save(PyObject* const* args)
{
    PyObject* self = args[0];
    // Serialise before anything touches the file system.
    SaveText text;
    if (serialise(args[1], text) < 0) {
        return fail(Step::save_write);
    }
    Ref path = Ref::steal(PyObject_GetAttr(self, str(S::_path)));
    if (!path) {
        return fail(Step::save_write);
    }
    SaveTarget target;
    switch (find_save_target(self, path.get(), target)) {
    case Found::failed:
        return fail(Step::save_write);
    case Found::in_place:
        if (text.as_str() == nullptr) {
            return fail(Step::save_write);
        }
        return save_in_place(self, path.get(), text.str.get());
    case Found::file:
        break;
    }
    return replace_file(target, text);
}

} // namespace

PyObject* store_save(PyObject* const* args)
{
    PyObject* result = save(args);
    if (result == nullptr) {
        mask_raised_encoding_errors();
    }
    return result;
}

} // namespace quelmo
