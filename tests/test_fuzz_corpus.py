"""The fuzzing corpus (tests/fuzz/corpus) replayed through the fuzzing target
with the module as built here: every input ends in a result or an ordinary
exception and passes the target's checks; under a debug interpreter the
replay also must not leak references.  tools/fuzz.sh runs the same target
under libFuzzer."""

import gc
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fuzz"))
import fuzz_registry  # noqa: E402

CORPUS = os.path.join(os.path.dirname(__file__), "fuzz", "corpus")
INPUTS = sorted(os.listdir(CORPUS))

# The target writes and reads systems.json as UTF-8 bytes, as on Linux.
pytestmark = pytest.mark.utf8_text("the fuzzing target handles the file as UTF-8 bytes")


def read(name):
    with open(os.path.join(CORPUS, name), "rb") as f:
        return f.read()


@pytest.fixture
def scene(tmp_path):
    yield fuzz_registry.start(str(tmp_path))
    fuzz_registry.cleanup()


@pytest.mark.parametrize("name", INPUTS)
def test_fuzz_corpus_input_passes_checks(scene, name):
    fuzz_registry.one_input(read(name))


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of CPython")
def test_fuzz_corpus_replay_leaks_no_references(scene):
    inputs = [read(name) for name in INPUTS]

    def replay():
        for data in inputs:
            fuzz_registry.one_input(data)

    deltas = [0] * 4
    for i in range(2 + len(deltas)):
        gc.collect()
        before = sys.gettotalrefcount()
        replay()
        gc.collect()
        if i >= 2:
            deltas[i - 2] = sys.gettotalrefcount() - before
    # A real leak grows on every run; a one-off cache fill does not.
    assert not all(d > 0 for d in deltas), f"reference count grew on every replay: {deltas}"
