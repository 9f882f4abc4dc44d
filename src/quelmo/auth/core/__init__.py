"""Core of the authentication layer; ``system_registry`` is a C++ extension."""
