"""The English glosses of the registry's messages.

Kept apart from the rendering of errors so that the table can grow without
touching the code that prints it.  A gloss is keyed by its message's
identifier in the extension's message table (_messages, generated from
src/ext/messages.hpp), and the message is recognised by its template there,
so no message is written twice.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Final

from quelmo.auth.systems._messages import MESSAGES

#: English glosses of the module's Chinese messages (which stay Chinese), by
#: message identifier.  A gloss names the placeholders of its message's
#: template, here always as plain ``{name}``: each gets the text that stood
#: there in the message (the alias between the quotes is given by the user).
_GLOSSES: Final[Mapping[str, str]] = {
    "system_not_registered": "system '{alias}' is not registered",
    "builtin_system_not_removable": "built-in system '{alias}' cannot be removed",
}

#: A placeholder of a template (the syntax messages.hpp checks), or of a gloss.
_PLACEHOLDER: Final = re.compile(r"\{([a-z0-9_]+)(?:![sr])?(?::\.[0-9]+)?\}")


def _matcher(template: str) -> tuple[re.Pattern[str], tuple[str, ...]]:
    """A pattern that matches the whole of any message filled from
    ``template``, and the placeholder names its groups hold, in order.  Each
    placeholder takes as much text as it can (and a name met again must
    repeat what it took the first time)."""
    parts: list[str] = []
    names: list[str] = []
    end = 0
    for found in _PLACEHOLDER.finditer(template):
        parts.append(re.escape(template[end:found.start()]))
        name = found.group(1)
        parts.append(f"(?:\\{names.index(name) + 1})" if name in names else "(.*)")
        if name not in names:
            names.append(name)
        end = found.end()
    parts.append(re.escape(template[end:]))
    return re.compile("".join(parts), re.S), tuple(names)


def _glossary() -> tuple[tuple[re.Pattern[str], tuple[str, ...], str], ...]:
    out = []
    for identifier, english in _GLOSSES.items():
        pattern, names = _matcher(MESSAGES[identifier])
        unknown = {m.group(1) for m in _PLACEHOLDER.finditer(english)} - set(names)
        if unknown:
            raise ValueError(f"the gloss of {identifier} names {sorted(unknown)}, which its "
                             f"message does not have")
        out.append((pattern, names, english))
    return tuple(out)


_MATCHERS: Final = _glossary()


def gloss(message: str) -> str:
    """``message`` followed by an English gloss in parentheses when it is one
    of the registry's two Chinese messages; any other message unchanged."""
    for pattern, names, english in _MATCHERS:
        match = pattern.fullmatch(message)
        if match:
            values = dict(zip(names, match.groups()))
            return f"{message} ({_PLACEHOLDER.sub(lambda p: values[p.group(1)], english)})"
    return message
