"""The module's messages filled with awkward values: every value shows as the
interpreter's own formatting would show it (a type name cut at 200 bytes of
UTF-8, a str subclass by its characters rather than its __str__, a lone
surrogate kept), in the Chinese messages and the English ones alike."""

import re

import pytest

from support import STEP, entries, entry
from quelmo.auth.core import system_registry as sr
from quelmo.auth.exceptions import SystemNotFoundError

SR = sr.SystemRegistry

# A type name of 100 three-byte characters: 300 bytes, so the 200-byte cut
# falls inside the 67th character, which shows as one U+FFFD.
LONG_NAME = "类" * 100
CUT_NAME = LONG_NAME.encode()[:200].decode("utf-8", "replace")


class _Said(str):
    """A str whose str() says something else: messages show its characters."""

    def __str__(self):
        return "said"


@pytest.mark.parametrize(("make", "expected"), [
    (lambda: type(LONG_NAME, (), {})(),
     f"Argument 'alias' has incorrect type (expected str, got {CUT_NAME})"),
    (lambda: type(LONG_NAME, (str,), {})("x"),
     f"Argument 'alias' has incorrect type (expected str, got {CUT_NAME}). Subclasses of "
     "built-in types are not accepted here; pass an instance of the exact type."),
    (lambda: type("名字", (), {})(),
     "Argument 'alias' has incorrect type (expected str, got 名字)"),
], ids=["long-non-ascii-name", "long-non-ascii-subclass", "short-non-ascii-name"])
def test_get_argument_of_non_ascii_type_message_cut_as_format_cuts(registry, make, expected):
    with pytest.raises(TypeError) as excinfo:
        registry.get(make())
    assert str(excinfo.value) == expected


@pytest.mark.parametrize(("call", "expected"), [
    (lambda r: r.get("a", **{_Said("别名"): 1}),
     "get() got an unexpected keyword argument '别名'"),
    (lambda r: r.get("a", **{_Said("alias"): 1}),
     "get() got multiple values for keyword argument 'alias'"),
], ids=["unexpected", "multiple"])
def test_call_keyword_str_subclass_message_shows_characters(registry, call, expected):
    with pytest.raises(TypeError) as excinfo:
        call(registry)
    assert str(excinfo.value) == expected


@pytest.mark.parametrize("alias", ["\udcff", "a\ud800b", "系统 '{alias}'", "{}", "%s%U"],
                         ids=["lone-low", "lone-high", "template-like", "braces", "percent"])
def test_get_missing_alias_message_keeps_alias_verbatim(registry, alias):
    with pytest.raises(SystemNotFoundError) as excinfo:
        registry.get(alias)
    assert str(excinfo.value) == f"系统 '{alias}' 未注册"
    assert entries(excinfo) == [entry("get", STEP.get_not_found)]


@pytest.mark.parametrize("alias", ["\udcff", "{alias}"], ids=["lone-surrogate", "braces"])
def test_remove_builtin_alias_message_keeps_alias_verbatim(base, config_dir, alias):
    registry = SR(base, [{"alias": alias}])
    with pytest.raises(SystemNotFoundError) as excinfo:
        registry.remove(alias)
    assert str(excinfo.value) == f"内置系统 '{alias}' 不可删除"


def test_function_repr_names_qualname_and_address():
    # The address as %p writes it: "0x" and the C library's digits, which
    # on Windows are upper case and padded.
    function = SR.__dict__["get"]
    match = re.fullmatch(r"<function SystemRegistry\.get at 0x([0-9a-fA-F]+)>", repr(function))
    assert match is not None
    assert int(match.group(1), 16) == id(function)
