"""A stand-in for the chat service's REST API, CDN and gateway, for tests and
for trying the relay without an account. See README.md."""
