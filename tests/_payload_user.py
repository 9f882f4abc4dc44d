"""The registry and the command line run by a real user, for test_second_user.py.

usage:
  _payload_user.py UID GID cli ARGS...         quelmo.auth.systems.main(ARGS); its result is
                                              the exit status
  _payload_user.py UID GID readable DIR TEXT  prints JSON: the regular files under DIR that
                                              this user can read and that hold TEXT

Everything is imported first, with the privileges the process starts with;
then, for a UID other than the current one, the process gives up root for
good (supplementary groups, group, user) before it touches a file, so that
every system call of the module and the command line is that user's own.
The interpreter itself may live where that user cannot reach (root's home,
where pyenv keeps it), which is why it is not started as the user.  HOME
comes from the parent, so the default configuration directory is the one
that user (or root, for sudo with the user's HOME) would get.
"""

import codecs
import json
import locale
import os
import stat
import sys

import quelmo.auth.systems as cli
import quelmo.config  # noqa: F401 - the default directory, read from HOME now
from quelmo.auth.core import system_registry  # noqa: F401 - loaded before the drop

# What the command line imports only when a command needs it: before the drop
# as well.
for _name in ("ast", "difflib", "getpass", "tempfile", "unicodedata", "urllib.parse",
              "importlib.metadata", "quelmo.auth.systems._commands",
              "quelmo.auth.systems._glosses", "quelmo.auth.systems._sync_file",
              "quelmo.auth.systems._system_key"):
    __import__(_name)


# What the first text-mode open imports (the locale's codec included), which
# the user may not be able to read where the interpreter lives.
codecs.lookup(locale.getpreferredencoding(False))


def become(uid, gid):
    if uid == os.geteuid():
        return
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
    if os.getresuid() != (uid, uid, uid) or os.getresgid() != (gid, gid, gid):
        sys.exit("could not become the user")


def readable(directory, text):
    """Regular files that hold `text` and that this process can open."""
    found = []
    for top, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(top, name)
            try:
                # Never through a link, never blocking on a FIFO.
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            with os.fdopen(fd, "rb") as file:
                if stat.S_ISREG(os.fstat(fd).st_mode) and text.encode() in file.read():
                    found.append(path)
    return found


def main():
    uid, gid, mode, *args = sys.argv[1:]
    become(int(uid), int(gid))
    if mode == "cli":
        sys.exit(cli.main(args))
    elif mode == "readable":
        print(json.dumps(readable(*args)))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
