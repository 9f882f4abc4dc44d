"""``python -m quelmo.auth.systems``: see :mod:`quelmo.auth.systems`."""

import sys

from quelmo.auth.systems import main

if __name__ == "__main__":
    sys.exit(main())
