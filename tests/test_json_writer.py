"""_save makes json.dumps's text itself where nothing could tell: the same
text (or json.dumps's error) in every case, and json.dumps used whenever it
or what it reaches is not the standard library's own."""

import builtins
import gc
import json
import json.encoder
import locale
import math
import os
import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import json_differential
from support import child_result, file_mode, shown_mode

DUMPS = dict(ensure_ascii=False, indent=2)


@pytest.fixture
def capture_registry(base, config_dir):
    return json_differential.new_registry(base)


def saved_text(registry, systems):
    registry._path.text = None
    registry._save(systems)
    return registry._path.text


def forwarding_json():
    """A json global that is not the json module: _save then calls dumps."""
    return types.SimpleNamespace(dumps=json.dumps, loads=json.loads)


def collections_during(fn):
    """How many garbage collections `fn` triggers with a threshold of 1: about
    one per container object it makes (json.dumps's generators, say)."""
    seen = []
    callback = lambda phase, info: seen.append(phase)  # noqa: E731
    old = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        fn()
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(callback)
    return len(seen) // 2


RECORDS = [{"alias": f"sys-{i}", "system_key": "k" * 32, "url": "https://x.example",
            "token_endpoint": "/api/auth/cli-token", "source": "local", "n": [i, 1.5, None]}
           for i in range(40)]


# -- the writer is used, and switched off by a json that is not the module's own --------

def test_save_with_standard_json_makes_text_without_json_dumps(capture_registry, mod, monkeypatch):
    def thirty_saves():
        for _ in range(30):
            capture_registry._save(RECORDS)

    capture_registry._save(RECORDS)
    native = collections_during(thirty_saves)
    monkeypatch.setattr(mod, "json", forwarding_json())
    through_dumps = collections_during(thirty_saves)
    # json.dumps makes container objects on every call (generators for
    # every record up to 3.12, the encoder objects from 3.13); the writer
    # makes none.
    assert through_dumps >= 30
    assert native * 5 < through_dumps


def patch_class_separator(mp):
    mp.setattr(json.JSONEncoder, "key_separator", " = ")


def patch_escape(mp):
    mp.setattr(json.encoder, "encode_basestring", lambda s: '"<' + s + '>"')


def patch_float_infinity(mp):
    mp.setattr(json.encoder, "INFINITY", 1.5)


def patch_dumps_default(mp):
    mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True)


def patch_builtin_isinstance(mp):
    real = builtins.isinstance
    mp.setattr(builtins, "isinstance", lambda o, t: t is str or real(o, t))


def patch_dumps(mp):
    real = json.dumps
    mp.setattr(json, "dumps", lambda *a, **k: real(*a, **k).upper())


def patch_make_iterencode(mp):
    real = json.encoder._make_iterencode
    mp.setattr(json.encoder, "_make_iterencode",
               lambda *a: (lambda o, level: iter(["[", "1", "]"])) if a else real(*a))


def patch_encode_code(mp):
    def encode(self, o):
        return "[0]"
    mp.setattr(json.JSONEncoder.encode, "__code__", encode.__code__)


# From 3.13 json.dumps with an indent runs _json's C encoder, which these do
# not reach.
NOT_REACHED_BY_C_ENCODER = (patch_float_infinity, patch_make_iterencode)


@pytest.mark.parametrize("patch", [
    patch_class_separator, patch_escape, patch_float_infinity, patch_dumps_default,
    patch_builtin_isinstance, patch_dumps, patch_make_iterencode, patch_encode_code,
], ids=lambda f: f.__name__[6:])
def test_save_with_changed_json_writes_what_json_dumps_makes(capture_registry, monkeypatch, patch):
    systems = [{"alias": "a", "k": 1.5, "inf": math.inf, "n": [1, "x"]}]
    before = json_differential.outcome(lambda: json.dumps(systems, **DUMPS))
    assert saved_text(capture_registry, systems) == before[1]  # the writer has seen json
    patch(monkeypatch)
    want = json_differential.outcome(lambda: json.dumps(systems, **DUMPS))
    if sys.version_info < (3, 13) or patch not in NOT_REACHED_BY_C_ENCODER:
        assert want != before
    assert json_differential.outcome(lambda: saved_text(capture_registry, systems)) == want


@pytest.mark.parametrize("hide", [False, True], ids=["as set", "sys.gettrace replaced"])
def test_save_under_a_tracer_leaves_json_dumps_frames_visible(capture_registry, monkeypatch,
                                                              hide):
    calls = []

    def tracer(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)
        return None

    if hide:
        monkeypatch.setattr(sys, "gettrace", lambda: None)
    sys.settrace(tracer)
    try:
        text = saved_text(capture_registry, [{"alias": "a"}])
    finally:
        sys.settrace(None)
    assert text == json.dumps([{"alias": "a"}], **DUMPS)
    assert "dumps" in calls and "iterencode" in calls


def test_save_whose_json_check_runs_a_planted_keys_eq_writes_what_json_dumps_makes(
        capture_registry, monkeypatch):
    systems = [{"alias": "a", "n": [1]}]
    assert saved_text(capture_registry, systems) == json.dumps(systems, **DUMPS)

    class SameHash:
        """A key with the hash of a name that json.dumps's code looks up: a
        lookup of that name compares with it, and its __eq__ changes json."""
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return hash(self.name)

        def __eq__(self, other):
            monkeypatch.setattr(json.JSONEncoder, "key_separator", " : ")
            return False

    # Builtins that the two modules' code looks up and does not find in its
    # own namespace (a present name would compare at the insertion).
    for name in ("isinstance", "list", "id", "int", "float", "str", "dict", "tuple", "ValueError"):
        monkeypatch.setitem(json.encoder.__dict__, SameHash(name), None)
        monkeypatch.setitem(json.__dict__, SameHash(name), None)
    assert json.JSONEncoder.key_separator == ": "
    text = saved_text(capture_registry, systems)
    assert json.JSONEncoder.key_separator == " : "
    assert text == json.dumps(systems, **DUMPS)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is new in 3.12")
def test_save_under_a_monitoring_tool_behind_a_replaced_get_tool_leaves_frames_visible(
        capture_registry, monkeypatch):
    monitoring = sys.monitoring
    calls = []
    tool = monitoring.PROFILER_ID
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START,
                                     lambda code, offset: calls.append(code.co_name))
        monitoring.set_events(tool, monitoring.events.PY_START)
        monkeypatch.setattr(monitoring, "get_tool", lambda tool_id: None)
        text = saved_text(capture_registry, [{"alias": "a"}])
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)
    assert text == json.dumps([{"alias": "a"}], **DUMPS)
    assert "dumps" in calls


# What both child scripts below save into and how they report: a path
# object that keeps the text, and a call's text or exception.
CHILD_CAPTURE = r"""
class Capture:
    text = None

    def write_text(self, text):
        self.text = text

    def chmod(self, mode):
        pass


def outcome(fn):
    try:
        return ("text", fn())
    except Exception as exc:
        return ("error", type(exc), str(exc))
"""

# A fresh interpreter: json changed (`patch`) before or after the module is
# imported, but before its first save; then one more change that only the
# Python escaper sees, and a second save.  Prints whether each save's outcome
# is json.dumps's.
CHANGED_BEFORE_FIRST_SAVE = r"""
import sys
patch, when = sys.argv[1], sys.argv[2]
if patch == "no_c_json":
    sys.modules["_json"] = None
import builtins, json, json.encoder, tempfile


def escape_ascii():
    json.encoder.encode_basestring = json.encoder.py_encode_basestring_ascii


def python_escape():
    json.encoder.encode_basestring = json.encoder.py_encode_basestring


def dumps_is_dump():
    json.dumps = json.dump


def builtins_copy():
    json.encoder.__dict__["__builtins__"] = dict(builtins.__dict__)
    real = builtins.isinstance
    builtins.isinstance = lambda o, t: (t is str and type(o) is list) or real(o, t)


def make_encoder_named_json():
    real = json.encoder.c_make_encoder

    class make_encoder:
        __module__ = "_json"

        def __new__(cls, *args):
            encode = real(*args)
            return lambda o, level: [part.upper() for part in encode(o, level)]

    json.encoder.c_make_encoder = make_encoder


def no_c_json():
    pass


""" + CHILD_CAPTURE + r"""

if when == "before import":
    globals()[patch]()
from quelmo.auth.core import system_registry as sr
if when == "after import":
    globals()[patch]()
registry = sr.SystemRegistry(tempfile.mkdtemp())
registry._path = Capture()
systems = [{"alias": "\u8fd0\u8425", "quoted": "a\"b", "n": [1, 1.5, None]}]


def same_as_dumps():
    return (outcome(lambda: registry._save(systems) or registry._path.text)
            == outcome(lambda: json.dumps(systems, ensure_ascii=False, indent=2)))


first = same_as_dumps()
json.encoder.ESCAPE_DCT['"'] = "<quote>"
print([first, same_as_dumps()])
"""


@pytest.mark.parametrize("when", ["after import", "before import"])
@pytest.mark.parametrize("patch", ["escape_ascii", "python_escape", "dumps_is_dump",
                                   "builtins_copy", "make_encoder_named_json", "no_c_json"])
def test_save_after_json_changed_before_first_save_is_json_dumps(patch, when):
    if patch == "no_c_json" and when == "after import":
        pytest.skip("_json is missing from the start or not at all")
    assert child_result(CHANGED_BEFORE_FIRST_SAVE, patch, when) == [True, True]


# The json writer's look at c_make_encoder must not hand the class a chance
# to run code while it holds json's objects unowned: the metaclass frees
# JSONEncoder.encode when asked for __module__.
FREES_WHAT_IT_IS_ASKED_ABOUT = r"""
import json, json.encoder, tempfile
from quelmo.auth.core import system_registry as sr

armed = False


class Meta(type):
    def __getattribute__(cls, name):
        if armed and name == "__module__":
            json.JSONEncoder.encode = None
        return super().__getattribute__(name)


class make_encoder(metaclass=Meta):
    __module__ = "_json"


""" + CHILD_CAPTURE + r"""

registry = sr.SystemRegistry(tempfile.mkdtemp())
registry._path = Capture()
json.encoder.c_make_encoder = make_encoder
armed = True
systems = [{"alias": "a", "n": [1, 2.5]}]
saved = outcome(lambda: registry._save(systems) or registry._path.text)
print(saved == outcome(lambda: json.dumps(systems, ensure_ascii=False, indent=2)))
"""


def test_save_with_hostile_c_make_encoder_is_json_dumps_and_does_not_crash():
    assert child_result(FREES_WHAT_IT_IS_ASKED_ABOUT) is True


def stack_depth():
    frame, depth = sys._getframe(), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth


def test_save_near_recursion_limit_raises_where_json_dumps_does(capture_registry, mod,
                                                                monkeypatch):
    nested = [{"alias": "a", "v": [[[[["deep"]]]]]}]

    def at_depth(n):
        if n:
            return at_depth(n - 1)
        return saved_text(capture_registry, nested)

    def first_failing_depth():
        for depth in range(200):
            try:
                at_depth(depth)
            except RecursionError:
                return depth
        return None

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(stack_depth() + 150)
    try:
        native = first_failing_depth()
        monkeypatch.setattr(mod, "json", forwarding_json())
        through_dumps = first_failing_depth()
    finally:
        sys.setrecursionlimit(limit)
    # Short of room, the writer leaves the text to json.dumps, which then
    # fails exactly where it always did.
    assert native is not None and native == through_dumps


# -- the same text -----------------------------------------------------------------------

EDGE_VALUES = [
    [], [[]], [{}], [{"a": []}, {"b": {}}], [[[], {}, [[]]]],
    ["", "a\"b\\c", "\x00\x01\x1f\x7f", "\b\f\n\r\t", "é运营😀", "\ud800", "\udfff\ud800",
     "\U0010ffff", "\u2028\u2029", "ÿ\xa0\x80"],
    [0, -1, 1, 2 ** 63 - 1, -2 ** 63, 2 ** 64, -2 ** 64, 10 ** 100, True, False, None],
    [0.0, -0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, math.nan, math.inf, -math.inf,
     0.1, 1 / 3],
    [{"é": "运营", "\x00key\n": 1, "": ""}],
    [{"alias": "运营", "system_key": "k", "url": "u", "token_endpoint": "/t", "source": "local"}],
]


@pytest.mark.parametrize("systems", EDGE_VALUES, ids=range(len(EDGE_VALUES)))
def test_save_edge_values_text_equals_json_dumps(capture_registry, systems):
    assert saved_text(capture_registry, systems) == json.dumps(systems, **DUMPS)


def deeper_than_bound():
    value = "deep"
    for _ in range(40):
        value = [value]
    return value


def _loop():
    loop = []
    loop.append(loop)
    return [loop]


@pytest.mark.parametrize("systems", [
    [{1: "int key", 2.5: "float key", True: "bool", None: "none"}],
    [(1, 2)], [json_differential.Small.ONE], [json_differential.Text("sub")],
    [json_differential.Number(1.25)], [{"a": {1, 2}}], [{(1,): 2}], _loop(),
    [10 ** 5000], [deeper_than_bound()],
], ids=["non-str keys", "tuple", "int subclass", "str subclass", "float subclass", "set",
        "tuple key", "self-reference", "too many digits", "deeper than the bound"])
def test_save_values_for_json_dumps_give_its_text_or_error(capture_registry, systems):
    got = json_differential.outcome(lambda: saved_text(capture_registry, systems))
    want = json_differential.outcome(lambda: json.dumps(systems, **DUMPS))
    assert got == want


def test_save_generated_lists_text_equals_json_dumps(base, config_dir):
    # A short seeded run of the long differential (json_differential.py).
    json_differential.run(3000, seed=20251217, base=base)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats()
    | st.text(st.characters(blacklist_categories=())),
    lambda children: st.lists(children, max_size=4)
    | st.dictionaries(st.text(st.characters(blacklist_categories=()), max_size=6), children,
                      max_size=4),
    max_leaves=20)


@settings(max_examples=300, deadline=None)
@given(st.lists(json_values, max_size=5))
def test_save_any_json_values_text_equals_json_dumps(tmp_path_factory, systems):
    registry = json_differential.new_registry(tmp_path_factory.mktemp("h"))
    assert saved_text(registry, systems) == json.dumps(systems, **DUMPS)


# -- the file --------------------------------------------------------------------------

BEYOND_CP1252 = pytest.mark.utf8_text("characters a Windows ANSI code page cannot hold")


@pytest.mark.parametrize("systems", [
    pytest.param(EDGE_VALUES[5], marks=BEYOND_CP1252, id="strings"),
    pytest.param(EDGE_VALUES[7], id="floats"),
    pytest.param(EDGE_VALUES[9], marks=BEYOND_CP1252, id="record"),
    pytest.param([], id="empty"),
])
def test_save_file_bytes_equal_json_dumps_encoded(registry, store_path, systems):
    store_path.write_text("[]")
    store_path.chmod(0o644)
    registry._save([s for s in systems if s != "\ud800" and s != "\udfff\ud800"])
    kept = [s for s in systems if s != "\ud800" and s != "\udfff\ud800"]
    # What write_text makes of the text: the platform's line ends, the
    # default text encoding.
    assert store_path.read_bytes() == json.dumps(kept, **DUMPS).replace("\n", os.linesep).encode(
        locale.getpreferredencoding(False))
    assert file_mode(store_path) == shown_mode(0o600, store_path)


def test_save_lone_surrogate_to_file_raises_as_json_dumps_text_does(registry, store_path,
                                                                    monkeypatch, mod):
    store_path.write_text('["old"]')
    outcomes = []
    for json_global in (json, forwarding_json()):
        monkeypatch.setattr(mod, "json", json_global)
        with pytest.raises(UnicodeEncodeError) as info:
            registry._save([{"alias": "\ud800"}])
        outcomes.append((str(info.value), info.value.__context__ is None))
    assert outcomes[0] == outcomes[1]
    assert store_path.read_text() == '["old"]'
