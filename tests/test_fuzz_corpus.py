"""The fuzzing corpus (tests/fuzz/corpus) replayed through the fuzzing target
with the module as built here: every input ends in a result or an ordinary
exception and passes the target's checks; under a debug interpreter the
replay also must not leak references.  tools/fuzz.sh runs the same target
under libFuzzer."""

import itertools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fuzz"))
import fuzz_registry  # noqa: E402
from support import assert_no_leak  # noqa: E402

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
    # The corpus over and over, one input a call: a leak of a reference per
    # input shows; under 3.14's debug build the first ten replays add some
    # 1,200 references that later ones do not (falling off from 550), and
    # each later replay a few at most.
    inputs = itertools.cycle([read(name) for name in INPUTS])

    def next_input():
        fuzz_registry.one_input(next(inputs))

    assert_no_leak(next_input, warmups=10 * len(INPUTS), runs=4, calls=2 * len(INPUTS))
