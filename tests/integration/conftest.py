"""The integration tests' fixtures live in fixtures.py, loaded here as a
plugin so that every test module sees them."""

pytest_plugins = ["fixtures"]
