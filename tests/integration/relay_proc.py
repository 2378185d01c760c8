"""A relay process for KLP tests: the built binary in a temporary HOME with a
saved token, listening on a free loopback port.

Every service endpoint points at a closed loopback port, so nothing a test
does can reach a real service.
"""

import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RelayProc:
    def __init__(self, tmp_path, token="test-account-token", extra_args=()):
        self.home = Path(tmp_path) / "home"
        self.cwd = Path(tmp_path) / "run"
        conf_dir = self.home / ".config" / "vlrelay"
        conf_dir.mkdir(parents=True)
        self.cwd.mkdir()
        token_file = conf_dir / "token.json"
        token_file.write_text(json.dumps({"token": token, "username": "tester"}))
        token_file.chmod(0o600)
        self.port = free_port()
        self.setup_port = free_port()
        env = dict(os.environ)
        env.pop("XDG_CONFIG_HOME", None)
        env["HOME"] = str(self.home)
        closed = "127.0.0.1:9"
        env.update({
            "VLRELAY_API_BASE": f"https://{closed}/api/v10",
            "VLRELAY_GATEWAY": closed,
            "VLRELAY_CDN_BASE": f"https://{closed}",
            "VLRELAY_REMOTE_AUTH": closed,
        })
        self.stderr_path = Path(tmp_path) / "stderr.txt"
        self._stderr = open(self.stderr_path, "wb")
        args = [os.environ["VLRELAY_BIN"], "--port", str(self.port), "--bind", "127.0.0.1",
                "--setup-port", str(self.setup_port), *extra_args]
        self.proc = subprocess.Popen(args, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr)
        self.wait_log("TCP server listening on", timeout=20)

    def log(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=10.0, count=1):
        """Waits until `pattern` (a regular expression) occurs `count` times."""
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
        raise AssertionError(f"log line {pattern!r} x{count} not seen; log:\n{self.log()[-3000:]}")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr.close()
        return self.proc.returncode
