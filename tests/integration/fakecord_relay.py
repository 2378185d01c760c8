"""A relay process wired to the fake chat service, and KLP decoders for what
the relay sends after authentication.

`FakeRelay` starts the built binary in a temporary HOME with the fake's
endpoints and CA in its environment; with `saved_token` it also writes a
token file (so no QR login runs). Decoders here are written from the wire
layout, independently of the relay's codec.
"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from macsim import AUTH, Mac, klp_string, read_string  # noqa: E402

GUILD_LIST = 131
IMAGE_DATA = 139
STATUS = 140
ERROR = 141
DM_LIST = 143
GATEWAY_STATE = 145
AUTH_RESULT = 130


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def decode(msg_type, p):
    """A readable form of the frames these tests look at."""
    if msg_type == AUTH_RESULT:
        text, off = read_string(p, 1)
        disc, off = read_string(p, off)
        (user,) = struct.unpack_from(">H", p, off)
        return {"result": p[0], "text": text.decode("latin-1"), "discriminator": disc.decode(),
                "user": user}
    if msg_type == STATUS:
        text, _ = read_string(p, 2)
        return {"stage": p[0], "progress": p[1], "text": text.decode("latin-1")}
    if msg_type == ERROR:
        (detail,) = struct.unpack_from(">H", p, 1)
        text, _ = read_string(p, 3)
        return {"code": p[0], "detail": detail, "text": text.decode("latin-1")}
    if msg_type == GATEWAY_STATE:
        return {"state": p[0]}
    if msg_type == IMAGE_DATA:
        image_id, kind, depth, comp, w, h, rb, n = struct.unpack_from(">HBBBHHHI", p, 0)
        assert len(p) == 15 + n
        return {"id": image_id, "kind": kind, "depth": depth, "compressed": comp, "width": w,
                "height": h, "row_bytes": rb, "data": p[15:]}
    if msg_type == GUILD_LIST:
        (count,) = struct.unpack_from(">H", p, 0)
        off, out = 2, []
        for _ in range(count):
            (sid,) = struct.unpack_from(">H", p, off)
            name, off = read_string(p, off + 2)
            flags, icon = struct.unpack_from(">BH", p, off)
            off += 3
            out.append({"id": sid, "name": name, "flags": flags, "icon": icon})
        assert off == len(p)
        return out
    if msg_type == DM_LIST:
        (count,) = struct.unpack_from(">H", p, 0)
        off, out = 2, []
        for _ in range(count):
            (sid,) = struct.unpack_from(">H", p, off)
            name, off = read_string(p, off + 2)
            recipient, flags = struct.unpack_from(">HB", p, off)
            off += 3
            out.append({"id": sid, "name": name, "recipient": recipient, "flags": flags})
        assert off == len(p)
        return out
    return p


class FakeRelay:
    def __init__(self, tmp_path, fake, saved_token=None, log_level="debug", env_extra=None):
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
        env.update(fake.env())
        env.update(env_extra or {})
        self.stderr_path = Path(tmp_path) / "stderr.txt"
        self._stderr = open(self.stderr_path, "wb")
        self.setup_port = free_port()
        args = [os.environ["VLRELAY_BIN"], "--port", str(self.port), "--bind", "127.0.0.1",
                "--setup-port", str(self.setup_port), "--log-level", log_level]
        self.proc = subprocess.Popen(args, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr)
        self.wait_log("TCP server listening on", timeout=20)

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

    def stop(self, timeout=20):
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
        assert "Sanitizer" not in log and "runtime error" not in log, log[-6000:]
        assert rc == 0, f"relay exit status {rc}; log:\n{log[-3000:]}"


def auth(mac, token=""):
    mac.send(AUTH, klp_string(token))


def frames_until(mac, predicate, timeout=15):
    """Collects decoded frames (type, value) until `predicate(type, value)` holds."""
    out = []
    deadline = time.monotonic() + timeout
    while True:
        t, p = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        v = decode(t, p)
        out.append((t, v))
        if predicate(t, v):
            return out
