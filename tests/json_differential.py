"""The text that _save writes against json.dumps, on generated lists.

_save makes the text of json.dumps(systems, ensure_ascii=False, indent=2)
itself when json is the standard library's own and the values are of the
exact JSON types; otherwise json.dumps makes it.  Either way the text, or the
exception, must be json.dumps's.  This compares the two on random lists
biased towards what is hard to get right: floats from random bits (NaN,
infinities, -0.0, subnormals), ints at and beyond 64 bits and past the digit
limit of str(), every character json escapes, lone surrogates, astral
characters, empty containers, nesting beyond the writer's bound, and values
that json.dumps must handle itself (tuples, subclasses, non-str keys, sets,
self-references).

    python json_differential.py [--cases N] [--seed S]   # a long run (default 1,000,000)
    python json_differential.py --atheris [libFuzzer options]
                                 # coverage-guided, the same comparison as a fuzz target

tests/test_json_writer.py runs a short seeded run of the same comparison.
"""

import argparse
import collections
import enum
import json
import random
import struct
import sys
import tempfile
import time

from quelmo.auth.core import system_registry as sr


class Capture:
    """A _path that is no file system path: _save hands it the text."""

    def __init__(self):
        self.text = None

    def write_text(self, text):
        self.text = text

    def chmod(self, mode):
        pass


class Small(enum.IntEnum):
    ONE = 1


class Text(str):
    pass


class Number(float):
    pass


CHARS = (
    [chr(c) for c in range(0x20)] + ['"', "\\", "/", "\x7f", "\x80", "\xa0", "é", "ÿ"]
    + ["\u0100", "\u07ff", "\u0800", "\u2028", "\u2029", "运", "营", "\ufeff", "\uffff"]
    + ["\ud800", "\udbff", "\udc00", "\udfff", "\U00010000", "\U0001f600", "\U0010ffff"]
)
SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.5, 1e16, 1e-7, 1e22, 1e-320, 5e-324, 1.7976931348623157e308,
                  float("nan"), float("inf"), float("-inf"), 0.1, 1 / 3, 2.0 ** 53, 123456789.0]
SPECIAL_INTS = [0, 1, -1, 2 ** 31, -2 ** 31, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1,
                2 ** 64, -2 ** 64, 10 ** 18, 10 ** 19, 10 ** 30, -10 ** 40]


class Generator:
    """Random values; `draw(n)` gives a number in range(n) (random or from
    a fuzzer's bytes)."""

    def __init__(self, draw):
        self.draw = draw

    def chance(self, one_in):
        return self.draw(one_in) == 0

    def string(self):
        n = self.draw(12)
        pool = self.draw(4)
        out = []
        for _ in range(n):
            if pool == 0:
                out.append(chr(0x20 + self.draw(0x5f)))
            elif pool == 1:
                out.append(CHARS[self.draw(len(CHARS))])
            elif pool == 2:
                out.append(chr(self.draw(0x800)))
            else:
                out.append(chr(self.draw(0x110000)))
        return "".join(out)

    def number(self):
        kind = self.draw(6)
        if kind == 0:
            return SPECIAL_FLOATS[self.draw(len(SPECIAL_FLOATS))]
        if kind == 1:
            bits = sum(self.draw(256) << (8 * i) for i in range(8))
            return struct.unpack("<d", struct.pack("<Q", bits))[0]
        if kind == 2:
            return SPECIAL_INTS[self.draw(len(SPECIAL_INTS))]
        if kind == 3:
            return self.draw(2001) - 1000
        if kind == 4:
            n = sum(self.draw(256) << (8 * i) for i in range(1 + self.draw(24)))
            return -n if self.draw(2) else n
        return (self.draw(2000) - 1000) / (1 + self.draw(100))

    def odd(self, depth):
        """A value json.dumps must handle itself, or reject."""
        kind = self.draw(9)
        if kind == 0:
            return tuple(self.value(depth + 1) for _ in range(self.draw(3)))
        if kind == 1:
            return {self.draw(3)}
        if kind == 2:
            return Small.ONE
        if kind == 3:
            return Text(self.string())
        if kind == 4:
            return Number(self.number() if self.chance(2) else 2.5)
        if kind == 5:
            return collections.OrderedDict(a=self.value(depth + 1))
        if kind == 6:
            # A key json.dumps turns into text, or rejects.
            key = (1, 2.5, True, None, float("nan"), (1,), 10 ** 20)[self.draw(7)]
            return {key: self.value(depth + 1), "k": 1}
        if kind == 7:
            loop = []
            loop.append(loop)
            return loop
        return 10 ** 5000  # past the digit limit of int -> str (3.11+, 3.10.7+)

    def value(self, depth=0):
        if depth > 40:
            return None
        kind = self.draw(16)
        if kind < 4:
            return self.string()
        if kind < 7:
            return self.number()
        if kind == 7:
            return (None, True, False)[self.draw(3)]
        if kind == 8 and self.chance(8):
            return self.odd(depth)
        if kind in (8, 9, 10):
            return [self.value(depth + 1) for _ in range(self.draw(4))]
        if kind == 11 and self.chance(6):
            # A chain past the writer's nesting bound.
            v = self.string()
            for _ in range(20 + self.draw(30)):
                v = [v] if self.draw(2) else {"k": v}
            return v
        return {self.string(): self.value(depth + 1) for _ in range(self.draw(5))}

    def systems(self):
        return [self.value(1) for _ in range(self.draw(5))]


def outcome(fn):
    try:
        return ("text", fn())
    except Exception as exc:  # noqa: BLE001 - compared, not handled
        return ("error", type(exc), str(exc))


def make_compare(registry):
    capture = registry._path

    def saved(systems):
        capture.text = None
        registry._save(systems)
        return capture.text

    def compare(systems):
        want = outcome(lambda: json.dumps(systems, ensure_ascii=False, indent=2))
        got = outcome(lambda: saved(systems))
        if got != want:
            raise AssertionError(f"_save and json.dumps differ for {systems!r}:\n"
                                 f"  _save:      {got!r}\n  json.dumps: {want!r}")

    return compare


def new_registry(base):
    registry = sr.SystemRegistry(base)
    registry._path = Capture()
    return registry


def run(cases, seed, base, report=None):
    rng = random.Random(seed)
    gen = Generator(rng.randrange)
    compare = make_compare(new_registry(base))
    for i in range(cases):
        compare(gen.systems())
        if report and (i + 1) % 100_000 == 0:
            report(i + 1)


def fuzz(argv, base):
    import atheris

    compare = make_compare(new_registry(base))

    def one(data):
        fdp = atheris.FuzzedDataProvider(data)
        gen = Generator(lambda n: fdp.ConsumeIntInRange(0, n - 1) if n > 1 else 0)
        compare(gen.systems())

    # Coverage of the Python code (the generator's choices and json's own
    # encoder on the values it takes) guides the mutations.
    atheris.instrument_all()
    atheris.Setup(argv, one)
    atheris.Fuzz()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cases", type=int, default=1_000_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--atheris", action="store_true")
    args, rest = ap.parse_known_args()
    with tempfile.TemporaryDirectory() as base:
        if args.atheris:
            fuzz([sys.argv[0]] + rest, base)
            return 0
        started = time.monotonic()
        run(args.cases, args.seed, base,
            report=lambda n: print(f"{n:,} cases, {time.monotonic() - started:.0f} s", flush=True))
        print(f"{args.cases:,} generated cases (seed {args.seed}): _save wrote json.dumps's text"
              f" or raised its error in every one ({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
