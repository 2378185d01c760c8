"""Headless Chromium for the page tests, and a proxy that holds the page's
status polls so a test can move the relay on between two of them."""

import shutil
import socket
import subprocess
import threading

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def chromium(args, timeout=90):
    """Runs headless Chromium once: args holds "profile", "url", optionally
    "budget" (virtual milliseconds) and "extra" flags; returns its stdout."""
    profile = args.pop("profile")
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--disable-dev-shm-usage", "--user-data-dir=" + profile,
           "--virtual-time-budget=%d" % args.pop("budget", 8000)]
    cmd += args.pop("extra", [])
    cmd.append(args.pop("url"))
    out = subprocess.run(cmd, capture_output=True, timeout=timeout)
    return out.stdout.decode("utf-8", "replace")


class HoldingProxy:
    """Forwards each connection to the page on `target_port`, recording the
    request targets; the n-th request for `status_path` waits for
    `before_status(n)` first. Headless Chromium's virtual clock waits for the
    held request, so each poll sees the state the test set up."""

    def __init__(self, target_port, status_path, before_status, timeout=30):
        self.target_port = target_port
        self.status_path = status_path
        self.before_status = before_status
        self.timeout = timeout
        self.paths = []
        self.errors = []
        self._count = 0
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def stop(self):
        self._stop.set()
        for t in list(self._threads):
            t.join(self.timeout)
        self._sock.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        with conn:
            conn.settimeout(self.timeout)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            target = head.split(b" ")[1].decode()
            with self._lock:
                self.paths.append(target)
                if target == self.status_path:
                    self._count += 1
                    n = self._count
                else:
                    n = 0
            if n:
                try:
                    self.before_status(n)
                except Exception as e:  # reported by the test
                    self.errors.append(e)
            with socket.create_connection(("127.0.0.1", self.target_port), timeout=5) as up:
                up.sendall(head)
                while True:
                    data = up.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
