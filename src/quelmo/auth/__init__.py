"""Authentication layer of the quelmo tool."""
