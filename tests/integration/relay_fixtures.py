"""The integration tests' fixtures, each defined once (conftest.py loads this
file as a plugin): the test CA, the fake chat service, the fake remote-auth
gateway, and the relay processes started against them.

The fake voice server (`voice_server`, configured with the `fakevoice`
marker) runs as a Node.js subprocess driven through `fakevoice.control`; with
`fake` in the same test the fake service sends its endpoint in
VOICE_SERVER_UPDATE.

Relays:
- `relay` is one relay for the test. In a module marked `fakecord` it is a
  `FakeRelay` wired to `fake` (the fake's token saved); elsewhere it runs
  offline with a dummy saved token, every service endpoint on a closed
  loopback port so nothing ever leaves the machine.
- `start_relay(...)` starts more offline relays, or relays with other
  arguments, files or environment.
- `start_login_relay()` starts a relay without a token against
  `remote_auth`, so it runs the QR login with the setup page.

One teardown rule for every relay a fixture started: a relay still running
is stopped with SIGTERM and must exit 0 with "Relay shut down cleanly.";
whether it was running or not, its standard error must hold no sanitizer
report and neither its standard error nor its log file the account token.

The fake service is configured per module with the marker, e.g.
`pytestmark = pytest.mark.fakecord(heartbeat_interval=400, me=ME)`: the
keywords go to FakeDiscord, except `me`, which becomes its user record.
"""

import json
import os
import random
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from fakecord.remote_auth import RemoteAuthFake  # noqa: E402
from fakecord.server import FakeDiscord  # noqa: E402
from fakecord.testca import make_test_ca  # noqa: E402
from fakevoice.control import FakeVoice  # noqa: E402
from macsim import AudioLink, Mac  # noqa: E402

DUMMY_TOKEN = "dummy-account-token-0123456789"
DUMMY_USERNAME = "tester"
START_TIMEOUT_S = 20
STOP_TIMEOUT_S = 20

# What AddressSanitizer, LeakSanitizer, ThreadSanitizer and
# UndefinedBehaviorSanitizer print when they find something.
SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes minutes (the 90-second silence sweep)")
    config.addinivalue_line("markers", "serial: holds the relay to an upper bound on a time, "
                            "which a loaded machine would break; `make` runs these after the "
                            "others, one at a time")
    config.addinivalue_line("markers", "threads: the relay crosses threads here; `make tsan` "
                            "runs these under ThreadSanitizer")
    config.addinivalue_line("markers", "fakecord(**options): the FakeDiscord options (and `me`) "
                            "for the `fake` fixture; `relay` is then wired to it")
    config.addinivalue_line("markers", "fakevoice(**options): the FakeVoice options "
                            "(participants, dave, speak, channel_id, guild_id) for `voice_server`")


def pytest_collection_modifyitems(items):
    """The slow tests first: the workers then share out the short ones while
    a slow one runs, instead of one worker starting it at the end."""
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


def assert_no_sanitizer_report(text):
    m = SANITIZER_REPORT.search(text)
    assert not m, "sanitizer report:\n" + text[max(0, m.start() - 200):][:8000]


# ------------------------------------------------------------------ plumbing

def relay_bin():
    path = os.environ.get("VLRELAY_BIN")
    if not path:
        pytest.fail("VLRELAY_BIN is not set")
    return os.path.abspath(path)  # relays run in their own folders


def _port_slice():
    """The first port and the number of ports this test process hands out.

    A port the kernel picked for us (bind to port 0) and we let go of is in
    the ephemeral range, where any process on the machine may take it again
    before the relay binds it: the fakes' listeners and every outgoing
    connection draw from there, more so with tests in parallel workers. So
    ports come from below that range instead, each xdist worker from a slice
    of its own, starting at a random place in it (another run on the machine
    has its own place) and never handing out the same port twice in a row.
    """
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    first = 10000
    count = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker[2:].isdigit() else 0
    size = (ephemeral - first) // max(count, 1)
    return first + (index % max(count, 1)) * size, size


_PORT_FIRST, _PORT_COUNT = _port_slice()
_port_next = random.randrange(_PORT_COUNT)
_port_lock = threading.Lock()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now and that no
    other test of this run is handed at the same time (see _port_slice)."""
    global _port_next
    with _port_lock:
        for _ in range(_PORT_COUNT):
            port = _PORT_FIRST + _port_next % _PORT_COUNT
            _port_next += 1
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue  # in use, or still closing
                return port
    raise RuntimeError(f"no free port in {_PORT_FIRST}..{_PORT_FIRST + _PORT_COUNT - 1}")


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
    """Runs the binary to completion in `home` (also its working directory);
    a sanitizer report on its standard error fails the test."""
    result = subprocess.run(
        [relay_bin(), *args],
        cwd=home,
        env=relay_env(home, env),
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=_no_core_dumps,
    )
    assert_no_sanitizer_report(result.stderr)
    return result


class RelayProcess:
    """One running offline relay: .port, .proc, .home, .log_text(), .stderr_text()."""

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

    # For the teardown rule.
    def stderr_and_log(self):
        return self.stderr_text(), self.log_text()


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


class FakeRelay:
    """The relay in a temporary HOME with the fake service's endpoints and CA
    in its environment and a saved token (`saved_token`, else the fake's), so
    no QR login runs."""

    def __init__(self, tmp_path, fake, saved_token=None, log_level="debug", env_extra=None,
                 args=()):
        self.home = Path(tmp_path) / "home"
        self.cwd = Path(tmp_path) / "run"
        conf_dir = self.home / ".config" / "vlrelay"
        conf_dir.mkdir(parents=True)
        self.cwd.mkdir()
        # The relay insists on some saved token to skip the QR login; an
        # empty-looking one is not accepted, so tests that want the Mac's
        # token to count save a token the fake rejects only when told to.
        token_file = conf_dir / "token.json"
        token_file.write_text(json.dumps({"token": saved_token or fake.token,
                                          "username": "tester"}))
        token_file.chmod(0o600)
        self.port = free_port()
        env = dict(os.environ)
        env.pop("XDG_CONFIG_HOME", None)
        env["HOME"] = str(self.home)
        env["VLRELAY_REMOTE_AUTH"] = "127.0.0.1:9"
        # Each relay's voice calls take their Macs' audio links on a port of
        # its own, so relays can run side by side.
        self.audio_port = free_port()
        env["VLRELAY_AUDIO_PORT"] = str(self.audio_port)
        env.update(fake.env())
        env.update(env_extra or {})
        self.stderr_path = Path(tmp_path) / "stderr.txt"
        self._stderr = open(self.stderr_path, "wb")
        self.setup_port = free_port()
        args = [relay_bin(), "--port", str(self.port), "--bind", "127.0.0.1",
                "--setup-port", str(self.setup_port), "--log-level", log_level, *args]
        self.proc = subprocess.Popen(args, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr,
                                     preexec_fn=_no_core_dumps)
        # Logged right after the listener is up, at every log level.
        self.wait_log("Relay running on", timeout=START_TIMEOUT_S)

    def log(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def file_log(self):
        p = self.cwd / "vlrelay.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def wait_log(self, pattern, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            if len(rx.findall(self.log())) >= count:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if len(rx.findall(self.log())) >= count:
            return True
        raise AssertionError(f"log line {pattern!r} x{count} not seen; log:\n{self.log()[-4000:]}")

    def mac(self):
        return Mac(self.port, timeout=15)

    def audio_link(self, source=None, rcvbuf=None):
        """The Mac's audio link to a call of this relay, from `source`, with a
        receive buffer of `rcvbuf` bytes (the system's default when None)."""
        return AudioLink(self.audio_port, source=source, rcvbuf=rcvbuf)

    def stop(self, timeout=STOP_TIMEOUT_S):
        """Stops the relay with SIGTERM; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        return self.proc.returncode

    def stop_cleanly(self):
        """Stops the relay and checks that it shut down normally: status 0 and
        no sanitizer report (leaks included) on its standard error."""
        rc = self.stop()
        log = self.log()
        assert_no_sanitizer_report(log)
        assert rc == 0, f"relay exit status {rc}; log:\n{log[-3000:]}"

    def stderr_and_log(self):
        return self.log(), self.file_log()


class LoginRelay:
    """A relay without a token in a scratch folder (the QR login runs), its
    standard error collected as it comes."""

    def __init__(self, tmp, env, prefix=(), token_path=None):
        self.dir = str(tmp)
        self.port = free_port()
        self.setup_port = free_port()
        self.token_path = token_path or os.path.join(self.dir, "token.json")
        full_env = dict(os.environ)
        full_env.update(env)
        full_env["HOME"] = self.dir
        full_env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "xdg")
        self.proc = subprocess.Popen(
            [*prefix, relay_bin(), "--bind", "127.0.0.1", "--port", str(self.port),
             "--setup-port", str(self.setup_port), "--token-path", self.token_path,
             "--config", os.path.join(self.dir, "config.json"), "--log-level", "debug"],
            cwd=self.dir, env=full_env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=_no_core_dumps)
        self._chunks = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            data = self.proc.stderr.read1(65536)
            if not data:
                return
            with self._lock:
                self._chunks.append(data)

    def stderr(self):
        with self._lock:
            return b"".join(self._chunks).decode("utf-8", "replace")

    def log(self):
        try:
            with open(os.path.join(self.dir, "vlrelay.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_stderr(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr():
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)
                return text in self.stderr()
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(15) is None:
                self.proc.kill()
                self.proc.wait(5)
        self._reader.join(5)
        return self.proc.returncode

    def stderr_and_log(self):
        return self.stderr(), self.log()


# ------------------------------------------------------------------ fixtures

@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    """The test CA every fake's certificate comes from."""
    return make_test_ca(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture
def fake(ca, request):
    """A running fake chat service, configured by the module's `fakecord` marker."""
    marker = request.node.get_closest_marker("fakecord")
    options = dict(marker.kwargs) if marker else {}
    me = options.pop("me", None)
    f = FakeDiscord(ca, **options)
    if me is not None:
        f.me = dict(me)
    f.start()
    yield f
    f.stop()


@pytest.fixture
def voice_server(ca, request):
    """A running fake voice server (tests/fakevoice), configured by the
    module's or test's `fakevoice` marker. When the test also uses `fake`, the
    fake service's voice state answers name this server as the endpoint."""
    marker = request.node.get_closest_marker("fakevoice")
    v = FakeVoice(ca, **(dict(marker.kwargs) if marker else {})).start()
    if "fake" in request.fixturenames:
        f = request.getfixturevalue("fake")
        f.voice_endpoint = v.endpoint
        f.on_voice_join = v.join_hook()
    yield v
    v.stop()


@pytest.fixture
def remote_auth(ca):
    """A running fake remote-auth gateway (the QR login's other side)."""
    f = RemoteAuthFake(ca).start()
    yield f
    f.stop()


@pytest.fixture
def _relays():
    """Every relay the fixtures below start, and the one teardown rule."""
    started = []  # (relay, the token it must never log)
    yield started
    for relay, secret in started:
        running = relay.proc.poll() is None
        status = relay.stop()
        stderr, log = relay.stderr_and_log()
        assert_no_sanitizer_report(stderr)
        assert secret not in stderr + log, "the account token reached a log"
        if running:
            assert status == 0, f"relay exited with {status}:\n{stderr[-3000:]}"
            assert "Relay shut down cleanly." in stderr


@pytest.fixture
def start_relay(tmp_path, _relays):
    """Factory: start_relay(args=(), token=True, env=None, wait=True, home=None,
    listen_args=True).

    Each call gets its own HOME under the test's tmp_path unless `home` is
    given. With listen_args the relay gets --port and --setup-port on free
    ports and --bind 127.0.0.1 ahead of `args`; without them .port is None and
    the relay listens where its settings file says.
    """

    def start(args=(), token=True, env=None, wait=True, home=None, listen_args=True):
        home = Path(home) if home else tmp_path / f"home{len(_relays)}"
        (home / ".config").mkdir(parents=True, exist_ok=True)
        if token:
            write_token(home)
        relay = _launch(home, list(args), env, wait, listen_args)
        _relays.append((relay, DUMMY_TOKEN))
        return relay

    return start


@pytest.fixture
def relay(request, tmp_path):
    """In a `fakecord` module: a FakeRelay wired to `fake`. Elsewhere: an
    offline relay with a saved token, listening on 127.0.0.1 at relay.port."""
    if request.node.get_closest_marker("fakecord"):
        # The fake first, so the relay is stopped while the fake still runs.
        f = request.getfixturevalue("fake")
        r = FakeRelay(tmp_path, f)
        request.getfixturevalue("_relays").append((r, f.token))
        return r
    return request.getfixturevalue("start_relay")()


@pytest.fixture
def start_login_relay(tmp_path, remote_auth, _relays):
    """Factory: start_login_relay(env=None, prefix=(), token_path=None), a relay
    without a token against `remote_auth` (with `env` added to its
    environment; run behind the command `prefix`; saving its token at
    `token_path` instead of in tmp_path), returned once its setup page is
    announced."""

    def start(env=None, prefix=(), token_path=None):
        r = LoginRelay(tmp_path, {**remote_auth.env(), **(env or {})}, prefix, token_path)
        _relays.append((r, remote_auth.token))
        assert r.wait_stderr("Setup page: http://127.0.0.1:%d" % r.setup_port), r.stderr()
        return r

    return start


@pytest.fixture
def non_local_peer_env():
    """Environment that makes a relay see every peer it accepts as coming from
    203.0.113.9 (a documentation address outside the local network): the test
    build's preload library rewrites what getpeername reports."""
    shim = Path(relay_bin()).resolve().parent / "libvl_peer_shim.so"
    if not shim.exists():
        pytest.fail(f"{shim} is missing; build the tests")
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": str(shim), "VL_SHIM_PEER_ADDR": "203.0.113.9",
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
