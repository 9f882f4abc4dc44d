"""quelmo: command-line tool for remote systems."""
