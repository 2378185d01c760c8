"""The relay as a service on an always-on machine: `make install` into a
scratch root (file layout, run path, systemd unit, manual page, uninstall),
and the status page on the setup port with Macs coming and going against the
fake service, as JSON, as HTML and in headless Chromium."""

import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
from html.parser import HTMLParser
from pathlib import Path

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from browser import HoldingProxy, chromium, page_log  # noqa: E402
from macsim import VOICE_JOIN  # noqa: E402
from textchat import (ME_ID, Session, channel, guild, message,  # noqa: E402
                      user)

REPO = Path(__file__).resolve().parents[2]

# ------------------------------------------------------------------ install

INSTALLED = sorted([
    "bin/vlrelay",
    "lib/vlrelay/libvldave.so",
    "share/man/man1/vlrelay.1",
    "lib/systemd/system/vlrelay.service",
    "lib/sysusers.d/vlrelay.conf",
    "lib/tmpfiles.d/vlrelay.conf",
])


def build_dir():
    """The build folder of the binary under test, so that what is installed
    is what the other tests ran."""
    here = Path(os.environ["VLRELAY_BIN"]).resolve().parent
    return here if (here / "CMakeCache.txt").exists() else REPO / "build"


def make(*args):
    # A fresh make: the jobserver of a `make test` around this run is not ours.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    return subprocess.run(["make", "--no-print-directory", "-C", str(REPO),
                           f"BUILD={build_dir()}", *args],
                          capture_output=True, text=True, timeout=900, env=env)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if not p.is_dir())


def run(argv, env=None):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=60,
                          env=env)


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr"])
def test_install_into_a_scratch_root_and_uninstall(tmp_path, prefix):
    root = tmp_path / "root"
    real = [Path(prefix) / f for f in INSTALLED]
    before = {p: p.exists() for p in real}

    r = make("install", f"DESTDIR={root}", f"PREFIX={prefix}")
    assert r.returncode == 0, r.stdout + r.stderr
    top = root / prefix.lstrip("/")
    # Exactly these files, all under the prefix inside DESTDIR, none outside.
    assert files_under(root) == sorted(str(Path(prefix.lstrip("/")) / f) for f in INSTALLED)
    assert {p: p.exists() for p in real} == before, "install wrote outside DESTDIR"

    # The installed program finds its private library through its run path.
    binary = top / "bin/vlrelay"
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = run([binary, "--version"], env=env)
    assert (out.returncode, out.stdout) == (0, "Velloran Relay 1.0.0-pre\n"), out.stderr
    dyn = run(["readelf", "-d", binary]).stdout
    assert re.findall(r"\((?:RPATH|RUNPATH)\).*\[(.*)\]", dyn) == ["$ORIGIN/../lib/vlrelay"], dyn
    ldd = run(["ldd", binary], env=env).stdout
    assert "not found" not in ldd, ldd
    if "[libvldave.so]" in dyn:
        found = re.search(r"libvldave\.so => (\S+)", ldd)
        assert found and Path(found.group(1)).resolve() == top / "lib/vlrelay/libvldave.so", ldd

    # The unit names the installed program and verifies cleanly, its manual
    # page included. systemd-analyze resolves the unit's dependencies inside
    # the root, so it gets a copy of the installed files beside this
    # machine's system units.
    unit = top / "lib/systemd/system/vlrelay.service"
    assert f"\nExecStart={prefix}/bin/vlrelay\n" in unit.read_text()
    vroot = tmp_path / "verify-root"
    shutil.copytree(root, vroot, symlinks=True)
    shutil.copytree("/usr/lib/systemd/system", vroot / "usr/lib/systemd/system", symlinks=True,
                    dirs_exist_ok=True)
    vtop = vroot / prefix.lstrip("/")
    verify = run(["systemd-analyze", "verify", f"--root={vroot}",
                  vtop / "lib/systemd/system/vlrelay.service"],
                 env=dict(env, MANPATH=str(vtop / "share/man")))
    assert (verify.returncode, verify.stdout + verify.stderr) == (0, "")
    security = run(["systemd-analyze", "security", "--offline=true", f"--root={root}", unit])
    level = re.search(r"Overall exposure level for vlrelay\.service: (\d+\.\d+)", security.stdout)
    assert level and float(level.group(1)) <= 2.0, security.stdout

    sysusers = top / "lib/sysusers.d/vlrelay.conf"
    dry = run(["systemd-sysusers", f"--root={root}", "--dry-run", sysusers])
    assert dry.returncode == 0, dry.stderr
    assert "Creating user 'vlrelay' (Velloran Relay)" in dry.stdout + dry.stderr

    lint = run(["mandoc", "-T", "lint", top / "share/man/man1/vlrelay.1"])
    assert (lint.returncode, lint.stdout + lint.stderr) == (0, "")

    r = make("uninstall", f"DESTDIR={root}", f"PREFIX={prefix}")
    assert r.returncode == 0, r.stdout + r.stderr
    assert files_under(root) == []
    assert {p: p.exists() for p in real} == before


# -------------------------------------------------------------- status page

G1 = "700000000000000001"
TEXT_ID = "710000000000000001"
VOICE_ID = "710000000000000002"
SIGNATURE = "hm=5f3c9d0e7a1b2c4d6e8f0a1b3c5d7e9f"
# Long enough to need cutting on a 1024-pixel status page; the Mac sees it
# cut to 31 bytes.
HOME_NAME = "Home <b>&</b> of the Vintage Macintosh Users' Group, 1984"


pytestmark = pytest.mark.fakecord(
    heartbeat_interval=5000,
    me={"id": ME_ID, "username": "macfan", "global_name": "Mac Fan", "discriminator": "0",
        "avatar": None})


@pytest.fixture
def served(fake):
    """The shared `fake` with one server and a picture behind a signed CDN
    address, which the status page must never show."""
    fake.guilds.append(guild(G1, HOME_NAME, [channel(TEXT_ID, "general"),
                                                    channel(VOICE_ID, "Lounge", 2, position=1)]))
    signed = (f"https://127.0.0.1:{fake.rest_port}/attachments/{TEXT_ID}/cat.png"
              f"?ex=65f1a2b3&is=65de2c33&{SIGNATURE}&")
    fake.messages[TEXT_ID] = [message("900000000000000001", user("200000000000000002", "Ann"),
                                      "hello", attachments=[{
                                          "id": "800000000000000001", "filename": "cat.png",
                                          "content_type": "image/png", "url": signed,
                                          "proxy_url": signed}])]
    return fake


def http_get(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", target)
        answer = conn.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read().decode()
    finally:
        conn.close()


def status(port):
    code, ctype, body = http_get(port, "/status")
    assert (code, ctype) == (200, "application/json"), body
    return json.loads(body)


def wait_status(port, pred, what, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        s = status(port)
        if pred(s):
            return s
        assert time.monotonic() < deadline, f"{what} not shown; last status {s}"
        time.sleep(0.2)


def address_of(session):
    return "127.0.0.1:%d" % session.mac.sock.getsockname()[1]


def mac_a(relay):
    """A colour Mac reading #general."""
    s = Session(relay, width=640, height=480, depth=8, system=(7, 6))
    s.select_guild(next(iter(s.guilds)))  # the one server, by its cut name
    s.select_channel(s.channels["general"])
    return s


def mac_b(relay):
    """A black-and-white Mac asking to join the voice channel."""
    s = Session(relay, width=512, height=342, depth=1, system=(7, 1))
    s.select_guild(next(iter(s.guilds)))  # the one server, by its cut name
    s.mac.send(VOICE_JOIN, struct.pack(">H", s.channels["Lounge"]))
    return s


HOME = {"id": G1, "name": HOME_NAME}


def expected_a(session):
    return {"address": address_of(session), "system": "7.6",
            "screen": {"width": 640, "height": 480, "depth": 8}, "gateway": "ready",
            "server": HOME, "channel": {"id": TEXT_ID, "name": "general"}, "voice": None}


def expected_b(session):
    return {"address": address_of(session), "system": "7.1",
            "screen": {"width": 512, "height": 342, "depth": 1}, "gateway": "ready",
            "server": HOME, "channel": None,
            "voice": {"state": "joining", "channel": {"id": VOICE_ID, "name": "Lounge"}}}


def assert_no_secret(fake, *texts):
    for text in texts:
        assert fake.token not in text
        assert SIGNATURE not in text and "ex=65f1a2b3" not in text
        assert "https://" not in text


def test_status_follows_macs_coming_and_going(served, relay):
    fake = served
    page = relay.setup_port
    first = status(page)
    assert {k: first[k] for k in ("version", "state", "account", "macs")} == {
        "version": "1.0.0-pre", "state": "running", "account": "tester", "macs": []}
    started = time.monotonic() - first["uptime_s"]

    # The same address now shows the status page, not the login page.
    code, ctype, html = http_get(page, "/")
    assert (code, ctype) == (200, "text/html; charset=utf-8")
    assert "<title>Velloran Relay status</title>" in html and "qr.svg" not in html

    a = mac_a(relay)
    b = mac_b(relay)
    both = wait_status(page, lambda s: len(s["macs"]) == 2 and all(
        m["gateway"] == "ready" for m in s["macs"]) and any(m["voice"] for m in s["macs"]),
        "two Macs")
    assert sorted(both["macs"], key=lambda m: m["address"]) == sorted(
        [expected_a(a), expected_b(b)], key=lambda m: m["address"])

    raw = http_get(page, "/status")[2]
    assert_no_secret(fake, raw, http_get(page, "/")[2], http_get(page, "/index.html")[2])

    b.close()
    left = wait_status(page, lambda s: len(s["macs"]) == 1, "one Mac leaving")
    assert left["macs"] == [expected_a(a)]
    # Uptime counts from the start of the run, not from the last refresh.
    assert abs((time.monotonic() - left["uptime_s"]) - started) < 2.5

    a.close()
    wait_status(page, lambda s: s["macs"] == [], "no Mac")


def test_a_taken_setup_port_costs_the_page_not_the_relay(start_relay):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        busy = blocker.getsockname()[1]
        # The last --setup-port wins over the fixture's own.
        r = start_relay(args=["--setup-port", str(busy)])
        assert "Running without the setup and status page" in r.stderr_text()
        with socket.create_connection(("127.0.0.1", r.port), timeout=5):
            pass


# ---------------------------------------------------------- headless browser

class MacRows(HTMLParser):
    """The text of each cell of each tr.mac row, by the cell's first class."""

    def __init__(self):
        super().__init__()
        self.rows = []
        self.fields = {}
        self._cell = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr" and a.get("class") == "mac":
            self.rows.append({})
        elif tag == "td" and self.rows:
            self._cell = (a.get("class") or "").split()[0]
            self.rows[-1][self._cell] = ""
        elif a.get("id") in ("version", "uptime", "account", "count"):
            self._cell = "#" + a["id"]
            self.fields[self._cell] = ""

    def handle_endtag(self, tag):
        if tag in ("td", "dd"):
            self._cell = None

    def handle_data(self, data):
        if self._cell is None:
            return
        if self._cell.startswith("#"):
            self.fields[self._cell] += data
        else:
            self.rows[-1][self._cell] += data


def test_status_page_in_a_browser(served, relay, tmp_path):
    """One page load in a 1024-pixel window: it first shows no Mac; before its
    first refresh two Macs log in, before its second one Mac leaves, before
    its third the relay stops. Headless Chromium's virtual clock waits for
    the held requests, so each refresh sees the next state; the page log of
    browser.py keeps every text the page showed and how it fitted."""
    fake = served
    page = relay.setup_port
    macs = {}
    window = ["--window-size=1024,768", "--hide-scrollbars"]

    def before_status(n):
        if n == 2:
            macs["a"], macs["b"] = mac_a(relay), mac_b(relay)
            macs["addr_a"], macs["addr_b"] = address_of(macs["a"]), address_of(macs["b"])
            wait_status(page, lambda s: len(s["macs"]) == 2 and any(
                m["voice"] for m in s["macs"]), "two Macs")
            rows = chromium({"profile": str(tmp_path / "p2"), "url": "http://127.0.0.1:%d/" % page,
                             "budget": 2000, "extra": ["--dump-dom"] + window}, timeout=120)
            macs["both"] = MacRows()
            macs["both"].feed(rows)
        elif n == 3:
            macs["b"].close()
            wait_status(page, lambda s: len(s["macs"]) == 1, "one Mac leaving")
        elif n == 4:
            macs["a"].close()
            relay.stop()

    proxy = HoldingProxy(page, "/status", before_status, log_pages=True)
    try:
        dom = chromium({"profile": str(tmp_path / "p1"), "url": "http://127.0.0.1:%d/" % proxy.port,
                        "budget": 11000, "extra": ["--dump-dom"] + window}, timeout=120)
    finally:
        proxy.stop()
    assert proxy.errors == []
    assert [p for p in proxy.paths if p != "/favicon.ico"][:5] == ["/", "/status", "/status",
                                                                   "/status", "/status"]
    texts, fit = page_log(dom)
    point = "Point your Mac at 127.0.0.1:%d" % relay.port
    first = next(t for t in texts if "Uptime\n0" in t)
    assert point in first and "No Mac connected." in first, first
    # The widest state (two Macs, a long server name) fits the window, no
    # cell taking a second line.
    assert fit["cells"] > 0 and fit["wrapped"] == [], fit
    assert fit["scroll"] <= fit["window"] == 1024, fit
    # The relay gone: the page says so and keeps the last figures it had.
    assert re.search(r"The relay stopped answering at \d?\d:\d\d:\d\d", texts[-1]), texts[-1]
    assert '<div id="figures" class="stale">' in dom
    assert point in texts[-1]

    # While both were connected (a second browser looked then).
    both = macs["both"]
    assert both.fields["#count"] == "2"
    # A Mac is named by its address; the port, new with every connection,
    # is left out.
    assert [r["address"] for r in both.rows] == ["127.0.0.1", "127.0.0.1"]
    row_b = next(r for r in both.rows if r["system"] == "System 7.1")
    assert row_b == {"address": "127.0.0.1", "system": "System 7.1",
                     "screen": "512\u00d7342, 1-bit", "gateway": "ready",
                     "server": HOME_NAME, "channel": "-", "voice": "joining: Lounge"}

    # After the refreshes of the first page: the one Mac that stayed.
    after = MacRows()
    after.feed(dom)
    assert after.fields["#version"] == "1.0.0-pre"
    assert after.fields["#account"] == "tester"
    assert after.fields["#count"] == "1"
    assert re.fullmatch(r"\d\d:\d\d:\d\d", after.fields["#uptime"]), after.fields
    assert after.rows == [{"address": "127.0.0.1", "system": "System 7.6",
                           "screen": "640\u00d7480, 8-bit", "gateway": "ready",
                           "server": HOME_NAME, "channel": "general", "voice": "-"}]
    assert_no_secret(fake, dom)
    macs["a"].close()
