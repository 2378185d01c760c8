"""Shared fixtures: the built relay started in a temporary HOME.

`relay` starts the binary named by VLRELAY_BIN with a saved dummy token (so it
skips the QR login), on a free loopback port, and stops it with SIGTERM at the
end of the test, which must then exit with status 0. `start_relay` starts more
relays, or relays with other arguments, files or environment; every relay it
started is stopped when the test ends.

Every service endpoint points at a closed loopback port unless a test says
otherwise, so nothing ever leaves the machine.
"""

import json
import os
import resource
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes minutes of wall-clock time (deselect with -m 'not slow')")


DUMMY_TOKEN = "dummy-account-token-0123456789"
DUMMY_USERNAME = "tester"
START_TIMEOUT_S = 20
STOP_TIMEOUT_S = 20


def relay_bin():
    path = os.environ.get("VLRELAY_BIN")
    if not path:
        pytest.fail("VLRELAY_BIN is not set")
    return path


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_dir(home):
    return Path(home) / ".config" / "vlrelay"


def write_token(home, token=DUMMY_TOKEN, username=DUMMY_USERNAME):
    path = config_dir(home) / "token.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"token": token, "username": username}, f)
    return path


def relay_env(home, extra=None):
    env = dict(os.environ)
    env.pop("XDG_CONFIG_HOME", None)
    env["HOME"] = str(home)
    dead = f"127.0.0.1:{free_port()}"
    env.setdefault("VLRELAY_API_BASE", f"https://{dead}/api/v10")
    env.setdefault("VLRELAY_GATEWAY", dead)
    env.setdefault("VLRELAY_CDN_BASE", f"https://{dead}")
    env.setdefault("VLRELAY_REMOTE_AUTH", dead)
    env.setdefault("VLRELAY_WEB_ORIGIN", f"https://{dead}")
    if extra:
        env.update(extra)
    return env


def _no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_relay(home, args, timeout=30, env=None):
    """Runs the binary to completion in `home` (also its working directory)."""
    return subprocess.run(
        [relay_bin(), *args],
        cwd=home,
        env=relay_env(home, env),
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=_no_core_dumps,
    )


class RelayProcess:
    """One running relay: .port, .proc, .home, .log_text(), .stderr_text()."""

    def __init__(self, home, port, setup_port, proc, stderr_path, stdout_path):
        self.home = Path(home)
        self.port = port
        self.setup_port = setup_port
        self.proc = proc
        self._stderr_path = stderr_path
        self._stdout_path = stdout_path

    def log_text(self):
        path = self.home / "vlrelay.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stderr_text(self):
        return self._stderr_path.read_text(errors="replace")

    def stdout_text(self):
        return self._stdout_path.read_text(errors="replace")

    def wait_for(self, text, timeout=START_TIMEOUT_S):
        """Waits until `text` appears on the relay's stderr; fails if the
        relay exits first or the time runs out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr_text():
                return
            if self.proc.poll() is not None:
                pytest.fail(f"relay exited with {self.proc.returncode} before {text!r}:\n"
                            f"{self.stderr_text()}")
            time.sleep(0.05)
        pytest.fail(f"no {text!r} within {timeout} s:\n{self.stderr_text()}")

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT_S):
        """Sends `sig` and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"relay did not stop within {timeout} s after {sig!r}:\n"
                        f"{self.stderr_text()}")


def _launch(home, args, env, wait, listen_args):
    home = Path(home)
    home.mkdir(parents=True, exist_ok=True)
    port = setup_port = None
    argv = [relay_bin()]
    if listen_args:
        port = free_port()
        setup_port = free_port()
        argv += ["--port", str(port), "--setup-port", str(setup_port), "--bind", "127.0.0.1"]
    argv += args
    stderr_path = home / "relay.stderr"
    stdout_path = home / "relay.stdout"
    with open(stderr_path, "wb") as err, open(stdout_path, "wb") as out:
        proc = subprocess.Popen(argv, cwd=home, env=relay_env(home, env), stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL, preexec_fn=_no_core_dumps)
    relay = RelayProcess(home, port, setup_port, proc, stderr_path, stdout_path)
    if wait:
        # Logged right after the listener is up, so the port accepts from here.
        relay.wait_for("Relay running on")
    return relay


@pytest.fixture
def start_relay(tmp_path):
    """Factory: start_relay(args=(), token=True, env=None, wait=True, home=None,
    listen_args=True).

    Each call gets its own HOME under the test's tmp_path unless `home` is
    given. With listen_args the relay gets --port and --setup-port on free
    ports and --bind 127.0.0.1 ahead of `args`; without them .port is None and
    the relay listens where its settings file says. Relays still running at the end of the test are stopped with
    SIGTERM; those must exit 0.
    """
    started = []

    def start(args=(), token=True, env=None, wait=True, home=None, listen_args=True):
        home = Path(home) if home else tmp_path / f"home{len(started)}"
        (home / ".config").mkdir(parents=True, exist_ok=True)
        if token:
            write_token(home)
        relay = _launch(home, list(args), env, wait, listen_args)
        started.append(relay)
        return relay

    yield start

    for relay in started:
        running = relay.proc.poll() is None
        status = relay.stop()
        text = relay.stderr_text() + relay.log_text()
        assert DUMMY_TOKEN not in text, "the account token reached a log"
        if running:
            assert status == 0, f"relay exited with {status}:\n{relay.stderr_text()}"
            assert "Relay shut down cleanly." in relay.stderr_text()


@pytest.fixture
def relay(start_relay):
    """A relay with a saved token, listening on 127.0.0.1 at relay.port."""
    return start_relay()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes minutes (the 90-second silence sweep)")
