"""Python side of the fake voice server (the server itself is Node.js)."""
