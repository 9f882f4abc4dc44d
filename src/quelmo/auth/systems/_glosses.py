"""The English glosses of the registry's messages.

Kept apart from the rendering of errors so that the table can grow (or be
keyed differently) without touching the code that prints it.
"""

from __future__ import annotations

import re

#: The module's two messages (Chinese, and they stay so) with an English
#: gloss.  The alias between the quotes is given by the user.
_GLOSSES = (
    (re.compile(r"\A系统 '(.*)' 未注册\Z", re.S), "system '{}' is not registered"),
    (re.compile(r"\A内置系统 '(.*)' 不可删除\Z", re.S),
     "built-in system '{}' cannot be removed"),
)


def gloss(message: str) -> str:
    """``message`` followed by an English gloss in parentheses when it is one
    of the registry's two Chinese messages; any other message unchanged."""
    for pattern, english in _GLOSSES:
        match = pattern.match(message)
        if match:
            return f"{message} ({english.format(match.group(1))})"
    return message
