"""First run without a saved token: the QR login against the fake remote-auth
gateway, the console QR code, the setup page (raw HTTP and a headless
browser), and the ways a login ends without a token."""

import http.client
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
from html.parser import HTMLParser

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from browser import HoldingProxy, chromium, page_log  # noqa: E402

# Both come from the Makefile's package list (chromium, zbar-tools).
ZBARIMG = shutil.which("zbarimg") or "/usr/bin/zbarimg"


# Every test here runs the setup page on its own thread beside the login.
pytestmark = pytest.mark.threads


def http_raw(port, raw, timeout=5.0):
    """Sends raw bytes; returns everything until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out


def http_get(port, target, host=b"127.0.0.1"):
    return http_raw(port, b"GET " + target.encode() + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode(), body


def zbar_decode(path):
    out = subprocess.run([ZBARIMG, "--quiet", "--raw", path], capture_output=True, timeout=30)
    return out.stdout.decode().strip()


def console_qr_to_png(stderr_text, url, path):
    """Renders the block characters printed after the URL: one module per
    character column, two module rows per text line."""
    from PIL import Image

    start = stderr_text.index("\n  %s\n\n" % url) + len("\n  %s\n\n" % url)
    lines = []
    for line in stderr_text[start:].split("\n"):
        if not line.startswith("  ") or not set(line[2:]) <= set("█▀▄ "):
            break
        lines.append(line[2:])
    assert lines, "no QR code after the URL"
    width = max(len(l) for l in lines)
    assert all(len(l) == width for l in lines)
    rows = []
    for line in lines:
        top, bottom = [], []
        for ch in line:
            # Light modules print as blocks, dark ones as blanks.
            top.append(ch in "█▀")
            bottom.append(ch in "█▄")
        rows += [top, bottom]
    scale, margin = 8, 4
    img = Image.new("L", ((width + 2 * margin) * scale, (len(rows) + 2 * margin) * scale), 255)
    for y, row in enumerate(rows):
        for x, light in enumerate(row):
            if not light:
                img.paste(0, ((x + margin) * scale, (y + margin) * scale,
                              (x + margin + 1) * scale, (y + margin + 1) * scale))
    img.save(path)
    return len(lines), width


class StatusArea(HTMLParser):
    """Collects the text of #status and of the <b> elements inside it."""

    def __init__(self):
        super().__init__()
        self.depth = 0
        self.text = ""
        self.bold = []
        self.in_bold = False
        self.qr_children = 0
        self._in_qr = 0

    VOID = {"br", "img", "meta", "input", "hr"}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in self.VOID:
            if self._in_qr:
                self.qr_children += 1
            return
        if self.depth:
            self.depth += 1
            if tag == "b":
                self.in_bold = True
                self.bold.append("")
        elif a.get("id") == "status":
            self.depth = 1
        if self._in_qr:
            self._in_qr += 1
            self.qr_children += 1
        elif a.get("id") == "qr":
            self._in_qr = 1

    def handle_endtag(self, tag):
        if self.depth:
            self.depth -= 1
            if tag == "b":
                self.in_bold = False
        if self._in_qr:
            self._in_qr -= 1

    def handle_data(self, data):
        if self.depth:
            self.text += data
            if self.in_bold:
                self.bold[-1] += data


def assert_no_secrets(relay, remote_auth, tickets):
    for where, text in (("stderr", relay.stderr()), ("vlrelay.log", relay.log())):
        assert remote_auth.token not in text, where
        for t in tickets:
            assert t not in text, where


USER = 'Mac <b>"Fan"</b> & co'


def test_first_run_logs_in_saves_the_token_and_listens(start_login_relay, remote_auth, tmp_path):
    r = start_login_relay()
    page = r.setup_port

    # Before the QR URL is known: the empty picture and the waiting state.
    empty_svg = b"<svg xmlns='http://www.w3.org/2000/svg' width='200' height='200'></svg>"
    head, body = split_answer(http_get(page, "/qr.svg"))
    assert body == empty_svg
    assert "Content-Length: %d\r\n" % len(empty_svg) in head
    assert json.loads(split_answer(http_get(page, "/auth/status"))[1]) == {
        "status": "waiting", "qr_url": "", "username": ""}
    assert http_get(page, "/auth/status?x") == (
        b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found")
    page_answer = http_get(page, "/")
    assert page_answer.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")
    assert http_raw(page, b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n") == page_answer
    assert http_raw(page, b"GET / HTTP/1.1\r\nX: " + b"a" * 4977 + b"\r\n\r\n") == b""

    # The gateway connection as the desktop client makes it.
    remote_auth.wait_init()
    assert remote_auth.errors == []
    hs = remote_auth.handshake_headers
    assert hs.get("Origin") == remote_auth.web_origin
    assert "Electron/30.2.0" in hs.get("User-Agent", "")
    url = remote_auth.handshake("fp-Xy_9-abcdEFGH")
    assert r.wait_stderr("\n  %s\n\n" % url)

    # The console QR code reads back as the URL.
    time.sleep(0.3)  # the whole code is printed at once; let it arrive
    png = str(tmp_path / "console-qr.png")
    console_qr_to_png(r.stderr(), url, png)
    assert zbar_decode(png) == url

    assert json.loads(split_answer(http_get(page, "/auth/status"))[1])["qr_url"] == url

    # The user approves; the first ticket exchange fails, the second works.
    remote_auth.user_ticket(USER)
    remote_auth.login_statuses = [500]
    remote_auth.pending_login("ticket-first-7f3a")
    assert r.wait_stderr("Token exchange failed: HTTP 500")
    remote_auth.pending_login("ticket-second-9c1d")
    assert r.wait_stderr("Relay running on"), r.stderr()

    with open(r.token_path) as f:
        saved = json.load(f)
    assert remote_auth.token in saved.values()
    assert stat.S_IMODE(os.stat(r.token_path).st_mode) == 0o600
    with socket.create_connection(("127.0.0.1", r.port), timeout=5):
        pass
    status = json.loads(split_answer(http_get(page, "/auth/status"))[1])
    assert status == {"status": "success", "qr_url": url, "username": USER}

    reqs = remote_auth.login_requests
    assert [q["status"] for q in reqs] == [500, 200]
    assert [json.loads(q["body"]) for q in reqs] == [
        {"ticket": "ticket-first-7f3a"}, {"ticket": "ticket-second-9c1d"}]
    assert all(q["headers"].get("Origin") == remote_auth.web_origin for q in reqs)
    assert all(q["headers"].get("Content-Type") == "application/json" for q in reqs)
    assert remote_auth.heartbeats >= 1

    r.stop()
    assert r.proc.returncode == 0, r.stderr()
    assert_no_secrets(r, remote_auth, ["ticket-first-7f3a", "ticket-second-9c1d"])


def wait_page_status(page, wanted, timeout=10):
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        try:
            seen = json.loads(split_answer(http_get(page, "/auth/status"))[1])
        except (OSError, ValueError):
            seen = None
        if seen and seen["status"] == wanted:
            return seen
        time.sleep(0.1)
    return seen


def login_that_cannot_save(r, remote_auth, ticket):
    """Runs the login to the token save; the relay must end with status 1,
    the failure shown on the console and on the setup page."""
    url = remote_auth.handshake("fp-unsaved")
    assert r.wait_stderr(url)
    # An open page: it has polled, so the relay waits until it sees the end.
    assert wait_page_status(r.setup_port, "waiting")["qr_url"] == url
    remote_auth.user_ticket("someone")
    remote_auth.pending_login(ticket)
    assert r.wait_stderr("Login failed: the token could not be saved"), r.stderr()
    shown = wait_page_status(r.setup_port, "failed")
    assert shown and shown["status"] == "failed", shown
    assert r.wait_exit(20) == 1, r.stderr()
    r.stop()
    text = r.stderr()
    assert "Token saved for" not in text
    assert "Relay running on" not in text
    assert_no_secrets(r, remote_auth, [ticket])
    return text


def test_token_that_cannot_be_saved_fails_the_login(start_login_relay, remote_auth, tmp_path):
    # A directory where the token file would go: nothing is loaded from it,
    # and the save after the login cannot replace it.
    (tmp_path / "token.json").mkdir()
    r = start_login_relay()
    text = login_that_cannot_save(r, remote_auth, "ticket-unsaved-5d0c")
    assert f"Could not save {r.token_path}: rename: Is a directory" in text
    assert os.listdir(tmp_path / "token.json") == []
    assert not [n for n in os.listdir(tmp_path) if n.startswith("token.json.tmp")]


# Mounts a small tmpfs in a private mount namespace, fills it, runs the relay
# in it (passing SIGTERM on) and lists what the disk holds once it ended.
FULL_DISK_SH = r"""
mount -t tmpfs -o size=64k,mode=0700 tmpfs "$0" || exit 77
head -c 1048576 /dev/zero > "$0/fill" 2>/dev/null
trap 'kill -TERM $pid 2>/dev/null' TERM
"$@" & pid=$!
wait $pid; rc=$?
while kill -0 $pid 2>/dev/null; do wait $pid; rc=$?; done
ls -A "$0" > "$0.listing"
exit $rc
"""


def test_token_save_on_a_full_disk_fails_the_login(start_login_relay, remote_auth, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs",
                            "-o", "size=64k", "tmpfs", str(disk)], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("a tmpfs cannot be mounted here (unshare -m and mount need root): " +
                    probe.stderr.strip())
    prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_DISK_SH, str(disk)]
    r = start_login_relay(prefix=prefix, token_path=str(disk / "token.json"))
    text = login_that_cannot_save(r, remote_auth, "ticket-full-disk-77aa")
    assert (f"Could not save {disk}/token.json: write: No space left on device" in text or
            f"Could not save {disk}/token.json: create: No space left on device" in text), text
    # No empty or partial token.json and no temporary file on the full disk.
    assert (tmp_path / "disk.listing").read_text().split() == ["fill"]


@pytest.mark.parametrize("how", ["cancel", "gateway_closes", "only_201"])
def test_login_without_token_ends_with_status_1(start_login_relay, remote_auth, how):
    r = start_login_relay()
    url = remote_auth.handshake("fp-ends")
    assert r.wait_stderr(url)
    if how == "cancel":
        remote_auth.cancel()
    elif how == "gateway_closes":
        remote_auth.close()
    else:
        remote_auth.user_ticket("someone")
        remote_auth.login_statuses = [201]
        remote_auth.pending_login("ticket-201-b4e2")
        assert r.wait_stderr("Token exchange failed: HTTP 201")
        remote_auth.cancel()
    assert r.wait_exit(20) == 1, r.stderr()
    r.stop()
    text = r.stderr()
    assert "Authentication failed or timed out" in text
    if how == "cancel":
        assert "Authentication cancelled by user" in text
    if how == "gateway_closes":
        assert "WebSocket receive error" in text
    assert not os.path.exists(r.token_path)
    assert "Relay running on" not in text
    assert_no_secrets(r, remote_auth, ["ticket-201-b4e2"])


def test_undecryptable_nonce_gets_no_proof(start_login_relay, remote_auth):
    r = start_login_relay()
    remote_auth.wait_init()
    remote_auth.send_raw("this is not json")
    remote_auth.send_raw('{"op": 7}')
    remote_auth.send({"op": "nonce_proof", "encrypted_nonce": "A" * 60000})
    remote_auth.send_undecryptable_nonce()
    assert r.wait_stderr("Failed to decrypt nonce")
    time.sleep(0.5)
    assert "nonce_proof" not in remote_auth.ops()
    # The run goes on: a good nonce is still proven.
    assert remote_auth.prove_nonce()
    remote_auth.cancel()
    assert r.wait_exit(20) == 1


def test_setup_page_in_a_browser(start_login_relay, remote_auth, tmp_path):
    """The page through the whole login: Connecting... before the code exists;
    the code and the time it has left on the first paint once it exists, and
    the word when that time is up; after the login the user's name and where
    to point the Mac, then the status page in its place. A proxy in front of
    the page holds the browser's status polls until the test has moved the
    login on (headless Chromium's virtual clock waits for a held request, so
    each poll sees the next state) and adds the page log of browser.py, which
    keeps every text the page showed."""
    r = start_login_relay()
    profile = str(tmp_path / "profile")

    # A fresh page before the QR URL exists.
    dom = chromium({"profile": profile, "budget": 5000,
                    "extra": ["--dump-dom"], "url": "http://127.0.0.1:%d/" % r.setup_port})
    area = StatusArea()
    area.feed(dom)
    assert '<div id="qr"><div class="st waiting">Connecting...</div></div>' in dom
    assert area.text == ""
    assert '<p id="expiry" hidden="">' in dom

    url = remote_auth.handshake("fp-browser-42")
    assert r.wait_stderr(url)

    # Opened now, the page paints the code at once with its time left, and
    # says so when the three minutes are up (virtual time runs them fast).
    proxy = HoldingProxy(r.setup_port, "/auth/status", lambda n: None, timeout=20, log_pages=True)
    try:
        dom = chromium({"profile": str(tmp_path / "p-expiry"), "budget": 185000,
                        "extra": ["--dump-dom"], "url": "http://127.0.0.1:%d/" % proxy.port},
                       timeout=120)
    finally:
        proxy.stop()
    texts, _ = page_log(dom)
    first = texts[0]
    assert "Waiting for scan..." in first and "Connecting" not in first, texts[:2]
    left = re.search(r"The code is valid for three minutes: (\d):(\d\d) left\.", first)
    assert left, first
    assert 150 <= int(left.group(1)) * 60 + int(left.group(2)) <= 180, first
    assert proxy.paths[0] == "/" and "/qr.svg" in proxy.paths[1:3], proxy.paths
    assert "The code has expired. Start vlrelay again for a new one." in texts[-1], texts[-1]

    done = threading.Event()
    running = {}

    def before_status(n):
        if n == 2:
            remote_auth.user_ticket(USER)
            remote_auth.pending_login("ticket-browser-5e6f")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                s = json.loads(split_answer(http_get(r.setup_port, "/status"))[1])
                if s["state"] == "running":
                    running.update(s)
                    break
                time.sleep(0.1)
            done.set()

    proxy = HoldingProxy(r.setup_port, "/auth/status", before_status, timeout=20, log_pages=True)
    try:
        dom = chromium({"profile": profile, "budget": 20000, "extra": ["--dump-dom"],
                        "url": "http://127.0.0.1:%d/" % proxy.port})
    finally:
        proxy.stop()
    assert done.is_set() and running, "the relay did not come up after the login"
    assert proxy.errors == []
    point = "Point your Mac at 127.0.0.1:%d" % r.port
    assert running["mac_address"] == "127.0.0.1:%d" % r.port
    texts, _ = page_log(dom)
    logged_in = [t for t in texts if "Logged in as" in t]
    assert logged_in and logged_in[-1] == "Velloran Relay\nLogged in as %s!\n%s." % (
        USER, point), texts
    # Then the status page took its place, still saying where to point the Mac.
    assert "Velloran Relay status" in dom and point in texts[-1], texts[-1]
    assert "No Mac connected." in texts[-1]
    paths = [p for p in proxy.paths if p != "/favicon.ico"]
    assert paths.count("/qr.svg") == 1 and paths.count("/auth/done") == 1, paths
    after_login = paths[paths.index("/auth/done"):]
    assert "/" in after_login and after_login[-1] == "/status", paths

    # The QR picture as the browser draws it reads back as the URL.
    png = str(tmp_path / "page-qr.png")
    chromium({"profile": profile, "budget": 3000,
              "extra": ["--screenshot=" + png, "--window-size=400,400", "--hide-scrollbars"],
              "url": "http://127.0.0.1:%d/qr.svg" % r.setup_port})
    assert zbar_decode(png) == url
    assert_no_secrets(r, remote_auth, ["ticket-browser-5e6f"])


def end_login(r, remote_auth):
    """Cancels the login, which ends the relay with status 1."""
    remote_auth.wait_init()
    remote_auth.cancel()
    assert r.wait_exit(20) == 1, r.stderr()


def closed_within(sock, timeout):
    """Seconds until the relay closes `sock` without an answer, or None."""
    started = time.monotonic()
    sock.settimeout(timeout)
    try:
        data = sock.recv(1)
    except socket.timeout:
        return None
    except ConnectionResetError:
        data = b""
    assert data == b"", "the page answered a connection it should have closed"
    return time.monotonic() - started


@pytest.mark.serial
def test_setup_page_bounds_idle_connections(start_login_relay, remote_auth):
    r = start_login_relay()
    head, _ = split_answer(http_get(r.setup_port, "/auth/status"))
    assert head.startswith("HTTP/1.1 200 OK")
    assert "access-control" not in head.lower(), head

    opened = time.monotonic()
    idle = [socket.create_connection(("127.0.0.1", r.setup_port), timeout=5) for _ in range(16)]
    try:
        idle[0].sendall(b"GET / HTTP/1.1\r\n")  # a head that never ends
        extra = socket.create_connection(("127.0.0.1", r.setup_port), timeout=5)
        with extra:
            assert closed_within(extra, 3) is not None, "the 17th connection stays open"
        assert r.wait_stderr("Setup page: 16 connections open, closing a new one"), r.stderr()
        for s in idle:
            assert closed_within(s, 15) is not None, "an idle connection outlived its limit"
        lifetime = time.monotonic() - opened
        assert 9.5 <= lifetime <= 13, lifetime
    finally:
        for s in idle:
            s.close()
    # Room again once the idle ones are gone.
    assert split_answer(http_get(r.setup_port, "/"))[0].startswith("HTTP/1.1 200 OK"), r.stderr()
    end_login(r, remote_auth)


def test_setup_page_start_line_says_whether_a_login_runs(start_login_relay, start_relay,
                                                         remote_auth):
    login = start_login_relay()
    saved = start_relay()  # a saved token: no login, the page shows the status
    cases = [
        ("QR login", login, login.stderr, "Setup page running during auth on port %d"),
        ("saved token", saved, saved.stderr_text, "Setup page running on port %d"),
    ]
    for name, relay, stderr, line in cases:
        expected = line % relay.setup_port
        deadline = time.monotonic() + 10
        while expected not in stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert expected in stderr(), f"{name}: no {expected!r}:\n{stderr()}"
        assert stderr().count("Setup page running") == 1, f"{name}:\n{stderr()}"
    end_login(login, remote_auth)


@pytest.mark.parametrize("allow_public", [False, True])
def test_setup_page_admits_public_peers_only_when_allowed(start_login_relay, remote_auth, tmp_path,
                                                          non_local_peer_env, allow_public):
    with open(tmp_path / "config.json", "w") as f:
        json.dump({"allow_public_clients": allow_public}, f)
    r = start_login_relay(non_local_peer_env)
    answer = http_get(r.setup_port, "/")
    if allow_public:
        assert answer.startswith(b"HTTP/1.1 200 OK"), answer[:100]
    else:
        assert answer == b"", answer[:100]
        assert r.wait_stderr(
            "Setup page: rejected connection from non-local address 203.0.113.9"), r.stderr()
    end_login(r, remote_auth)


def test_setup_page_answers_only_to_its_own_names(start_login_relay, remote_auth, tmp_path):
    """DNS rebinding: a page from elsewhere whose name now points here must
    not read the login's QR URL."""
    with open(tmp_path / "config.json", "w") as f:
        json.dump({"setup_hosts": ["relay.home.arpa"]}, f)
    r = start_login_relay()
    url = remote_auth.handshake("fp-rebinding")
    assert r.wait_stderr(url)
    page = r.setup_port
    misdirected = (b"HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\n"
                   b"Connection: close\r\n\r\n")
    refused = [
        ("foreign name", b"GET /auth/status HTTP/1.1\r\nHost: rebind.example:%d\r\n\r\n" % page),
        ("no Host", b"GET /auth/status HTTP/1.1\r\n\r\n"),
        ("foreign name, page", b"GET / HTTP/1.1\r\nHost: rebind.example\r\n\r\n"),
        ("foreign name, QR", b"GET /qr.svg HTTP/1.1\r\nHost: rebind.example\r\n\r\n"),
    ]
    for name, raw in refused:
        assert http_raw(page, raw) == misdirected, name
    answered = [("IPv4", b"127.0.0.1:%d" % page), ("localhost", b"LOCALHOST"),
                ("own name", socket.gethostname().encode()),
                ("setting", b"Relay.Home.Arpa:%d" % page)]
    for name, host in answered:
        head, body = split_answer(http_get(page, "/auth/status", host))
        assert head.startswith("HTTP/1.1 200 OK"), name
        assert json.loads(body)["qr_url"] == url, name
    assert r.wait_stderr("Setup page: refused a request for another host name "
                         "(Host: rebind.example:%d)" % page), r.stderr()
    end_login(r, remote_auth)
