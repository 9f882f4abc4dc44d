"""Property tests: random operation sequences against a small model of the
registry's rules, and random or damaged systems.json contents."""

import json
import os
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import read_as_stored, shown_mode
from quelmo.auth.core.system_registry import SystemRegistry
from quelmo.auth.exceptions import SystemNotFoundError

# Aliases that are easy to confuse: empty, case and case-folding twins,
# composed and decomposed forms, non-ASCII, control characters, very long.
ODD_ALIASES = ["", "a", "A", "ß", "ss", "SS", "ﬀ", "ff", "é", "e\u0301", "运营", "\x00",
               "a b", "'", "x" * 3000]
aliases = st.one_of(st.sampled_from(ODD_ALIASES), st.text(max_size=4))
BUILTIN_ALIASES = ["a", "运营", ""]

texts = st.text(max_size=8)
records = st.fixed_dictionaries({"alias": aliases}, optional={"url": texts, "source": st.sampled_from(["local", "ops_sync", "OPS_SYNC", None])})
operations = st.one_of(
    st.tuples(st.just("add_local"), aliases, texts, texts),
    st.tuples(st.just("remove"), aliases),
    st.tuples(st.just("sync"), st.lists(records, max_size=4)),
    st.tuples(st.just("get"), aliases),
    st.tuples(st.just("list_all")),
)


class Model:
    """The registry's rules, written as plainly as possible."""

    def __init__(self, builtin):
        self.builtin = {}
        for record in builtin:
            self.builtin[record["alias"]] = record
        self.stored = []

    def add_local(self, alias, key, url):
        self.stored = [s for s in self.stored if s["alias"] != alias]
        self.stored.append({"alias": alias, "system_key": key, "url": url,
                            "token_endpoint": "/api/auth/cli-token", "source": "local"})

    def remove(self, alias):
        if alias in self.builtin:
            raise SystemNotFoundError
        self.stored = [s for s in self.stored if s["alias"] != alias]

    def sync(self, incoming):
        order, keep = [], {}
        for s in self.stored:
            if s["alias"] not in order:
                order.append(s["alias"])
            if s.get("source") != "ops_sync":
                keep[s["alias"]] = s
        kept = {a: keep[a] for a in order if a in keep}
        for s in incoming:
            if s["alias"] not in kept:
                kept[s["alias"]] = {**s, "source": "ops_sync"}
        self.stored = list(kept.values())

    def list_all(self):
        merged = dict(self.builtin)
        for s in self.stored:
            merged[s["alias"]] = s
        # a stored-only alias keeps its first stored position
        order = list(self.builtin) + [s["alias"] for s in self.stored if s["alias"] not in self.builtin]
        return [merged[a] for a in dict.fromkeys(order)]

    def get(self, alias):
        for s in self.list_all():
            if s["alias"] == alias:
                return s
        raise SystemNotFoundError


@pytest.mark.utf8_text  # any text at all: the model has no encoding
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(ops=st.lists(operations, max_size=12))
def test_operations_match_the_model(ops):
    builtin = [{"alias": a, "url": "builtin"} for a in BUILTIN_ALIASES]
    model = Model(builtin)
    with tempfile.TemporaryDirectory() as tmp:
        registry = SystemRegistry(tmp, builtin)
        path = Path(tmp) / "systems.json"
        for op, *args in ops:
            if op == "sync":
                incoming = args[0]
                snapshot = json.dumps(incoming)
                registry.sync_from_ops(incoming)
                model.sync(incoming)
                assert json.dumps(incoming) == snapshot  # the caller's records are untouched
            elif op in ("remove", "get"):
                try:
                    expected = getattr(model, op)(*args)
                except SystemNotFoundError:
                    with pytest.raises(SystemNotFoundError):
                        getattr(registry, op)(*args)
                else:
                    assert getattr(registry, op)(*args) == expected
            elif op == "list_all":
                assert registry.list_all() == model.list_all()
            else:
                registry.add_local(*args)
                model.add_local(*args)
            stored = json.loads(path.read_text()) if path.exists() else []
            assert stored == model.stored
            if path.exists():
                assert os.stat(path).st_mode & 0o777 == shown_mode(0o600, path)
        assert sorted(os.listdir(tmp)) in ([], ["systems.json", "systems.json.lock"],
                                           ["systems.json.lock"])


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=5),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.sampled_from(["alias", "source", "url", "x"]), children, max_size=4),
    max_leaves=20,
)


def damaged(text):
    """Truncations and byte flips of a valid file."""
    data = text.encode()
    return st.one_of(
        st.integers(0, len(data)).map(lambda n: data[:n]),
        st.tuples(st.integers(0, max(len(data) - 1, 0)), st.integers(0, 255)).map(
            lambda p: data[:p[0]] + bytes([p[1]]) + data[p[0] + 1:]),
    )


VALID = json.dumps([{"alias": "运营", "source": "ops_sync", "url": "u"},
                    {"alias": "b", "source": "local"}], ensure_ascii=False, indent=2)
contents = st.one_of(
    json_values.map(lambda v: json.dumps(v).encode()),
    damaged(VALID),
    st.binary(max_size=64),
    st.integers(1, 3000).map(lambda n: b"[" * n + b"]" * n),  # deep nesting
    st.just(b"[" + b"9" * 5000 + b"]"),  # a number longer than int() accepts
    st.just(b'[{"alias": "\xff\xfe"}]'),  # invalid UTF-8
)


def expected_list_all(value):
    if value is None:
        raise TypeError
    if not isinstance(value, list):
        raise TypeError
    merged = {}
    for record in value:
        merged[record["alias"]] = record  # raises as the registry must
    return list(merged.values())


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=contents)
def test_any_file_content_gives_a_result_or_an_exception(data):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "systems.json"
        path.write_bytes(data)
        registry = SystemRegistry(tmp)
        # Nesting this deep comes close to the recursion limit, and the
        # registry's json.loads runs a few frames deeper than this test's:
        # it may reach the limit where the test did not.
        near_limit = (RecursionError,) if data.startswith(b"[" * 500) else ()
        try:
            parsed = json.loads(read_as_stored(path))
            expected = expected_list_all(parsed)
        except Exception as exc:  # the registry must fail the same way
            with pytest.raises((type(exc),) + near_limit):
                registry.list_all()
        else:
            try:
                assert registry.list_all() == expected
            except near_limit:
                pass
        for call in (lambda: registry.get("b"), lambda: registry.add_local("n", "k", "u"),
                     lambda: registry.remove("b"), lambda: registry.sync_from_ops([{"alias": "z"}])):
            before = path.read_bytes()
            try:
                call()
            except Exception:
                # A failed call leaves the file exactly as it was.
                assert path.read_bytes() == before
