"""Exceptions of the authentication layer."""


class SystemNotFoundError(Exception):
    """A system alias is unknown, or a built-in system may not be removed."""
