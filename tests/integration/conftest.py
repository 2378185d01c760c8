"""The integration tests' fixtures live in relay_fixtures.py, loaded here as a
plugin so that every test module sees them."""

pytest_plugins = ["relay_fixtures", "voicecall"]
