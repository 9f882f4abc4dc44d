"""The command line's English glosses: keyed by the identifiers of the
extension's message table and recognised by its templates, so that a message
is written once, in messages.hpp."""

import re

import pytest

from quelmo.auth.core import system_registry as sr
from quelmo.auth.exceptions import SystemNotFoundError
from quelmo.auth.systems import _glosses, gloss
from quelmo.auth.systems._messages import MESSAGES

NOT_REGISTERED = "system '{}' is not registered"
NOT_REMOVABLE = "built-in system '{}' cannot be removed"


@pytest.mark.parametrize("alias", [
    "ops",
    "",
    "内置",
    "a\nb",
    # The alias takes all it can: a message inside an alias stays in it.
    "a' 未注册",
    "系统 'b' 未注册",
    "' 不可删除",
    # Nothing of the alias is read as a template or a pattern.
    "{alias}",
    "{}",
    "\\1",
    "(.*)",
    "\udcff",
], ids=["plain", "empty", "chinese", "newline", "tail-inside", "message-inside",
        "other-tail-inside", "placeholder", "braces", "backreference", "pattern", "surrogate"])
@pytest.mark.parametrize(("message", "template"), [
    ("系统 '{}' 未注册", NOT_REGISTERED),
    ("内置系统 '{}' 不可删除", NOT_REMOVABLE),
], ids=["not-registered", "not-removable"])
def test_gloss_chinese_message_gets_english_with_alias(alias, message, template):
    text = message.replace("{}", alias)
    assert gloss(text) == f"{text} ({template.replace('{}', alias)})"


@pytest.mark.parametrize("message", [
    "系统 'a' 未注册\n",
    " 系统 'a' 未注册",
    "内置系统 'a' 未注册x",
    "系统 a 未注册",
    "内置系统 'a' 未注册'",
    "system 'a' is not registered",
    "Argument 'alias' has incorrect type (expected str, got int)",
    "",
], ids=["trailing-newline", "leading-space", "trailing-text", "no-quotes", "stray-quote",
        "english", "other-message", "empty"])
def test_gloss_other_message_unchanged(message):
    assert gloss(message) == message


def test_gloss_keys_are_message_identifiers_with_their_placeholders():
    placeholder = re.compile(r"\{([a-z0-9_]+)[^}]*\}")
    for identifier, english in _glosses._GLOSSES.items():
        assert identifier in MESSAGES
        assert set(placeholder.findall(english)) == set(placeholder.findall(MESSAGES[identifier]))


@pytest.mark.parametrize(("call", "expected"), [
    (lambda r: r.get("无"), "系统 '无' 未注册 (system '无' is not registered)"),
    (lambda r: r.remove("内置"), "内置系统 '内置' 不可删除 (built-in system '内置' cannot be removed)"),
], ids=["get", "remove-builtin"])
def test_gloss_recognises_messages_the_built_module_raises(base, config_dir, call, expected):
    # The templates are a copy of the extension's: the built module's own
    # messages must be the ones recognised.
    registry = sr.SystemRegistry(base, [{"alias": "内置"}])
    with pytest.raises(SystemNotFoundError) as excinfo:
        call(registry)
    assert gloss(str(excinfo.value)) == expected


@pytest.mark.parametrize(("template", "message", "groups"), [
    ("{a} and {b}", "x and y and z", ("x and y", "z")),
    ("got {type_name:.200} ({value!r}, {text!s})", "got T ('v', s)", ("T", "'v'", "s")),
    ("{a}={a}", "x=y=x=y", ("x=y",)),
    ("(.*) [{a}] $", "(.*) [\n] $", ("\n",)),
], ids=["greedy", "conversions", "repeated-name", "pattern-characters"])
def test_matcher_reads_placeholders_of_every_form(template, message, groups):
    pattern, names = _glosses._matcher(template)
    match = pattern.fullmatch(message)
    assert match is not None
    assert match.groups() == groups
    assert len(names) == len(groups)


@pytest.mark.parametrize(("template", "message"), [
    ("{a}={a}", "x=y"),
    ("(.*) [{a}] $", "x [y] $"),
], ids=["repeated-name-differs", "pattern-characters-literal"])
def test_matcher_rejects_other_text(template, message):
    pattern, _ = _glosses._matcher(template)
    assert pattern.fullmatch(message) is None


def test_glossary_refuses_gloss_naming_placeholder_its_message_lacks(monkeypatch):
    monkeypatch.setattr(_glosses, "_GLOSSES", {"system_not_registered": "system '{name}'"})
    with pytest.raises(ValueError, match="system_not_registered names \\['name'\\]"):
        _glosses._glossary()
