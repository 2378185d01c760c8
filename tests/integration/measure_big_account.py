"""Measures big accounts against the fake service: for READYs of 100 and 200
servers (50 roles, 200 channels each) and of 200 bigger servers (about
40 MiB), built by big_account.py from the real shapes, one relay each:

- READY sent -> server list on the Mac: from the moment the fake service has
  written the READY to the moment the Mac holds the complete server list;
- the relay's resident memory: idle (one small Mac logged in), the peak that
  the big Mac's READY adds (VmHWM, reset before the READY) and what stays 2 s
  after the list was sent;
- the small Mac's worst ping round trip while the big Mac's READY is received
  and read. The small Mac runs in a process of its own: in this one the fake
  service's TLS writes of the READY hold the interpreter for tens of
  milliseconds, which a pinger here would count against the relay.

Not a test (pytest does not collect it); run it by hand, for the relay of
today and of before:

    VLRELAY_BIN=build/vlrelay /usr/bin/python3 tests/integration/measure_big_account.py
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))

import big_account  # noqa: E402
from fakecord.server import FakeDiscord  # noqa: E402
from fakecord.testca import make_test_ca  # noqa: E402
from fakecord_relay import STATUS, auth, decode  # noqa: E402
from macsim import PING, PONG, Mac  # noqa: E402
from textchat import GUILD_LIST, FakeRelay, Session, channel, decode_guild_list, guild  # noqa: E402

MIB = 1024 * 1024
WAIT_S = 30


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def big_login(relay, out):
    """Logs a Mac in and records when the server list and "Ready" came."""
    mac = relay.mac()
    mac.handshake(depth=8)
    auth(mac)
    deadline = time.monotonic() + WAIT_S
    try:
        while time.monotonic() < deadline:
            t, p = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
            if t == GUILD_LIST:
                out["servers"] = len(decode_guild_list(p))
                out["list_at"] = time.monotonic()
            if t == STATUS and decode(t, p)["text"] == "Ready":
                out["ready_at"] = time.monotonic()
                break
    except Exception as e:  # a relay that never answers: the figure is "none"
        out["error"] = repr(e)
    out["mac"] = mac


class RelayAt:
    """What Session needs of a relay: Macs connected to its port."""

    def __init__(self, port):
        self.port = port

    def mac(self):
        return Mac(self.port, timeout=15)


def pinger(port):
    """The small Mac, in its own process: logs in, says "ready", then pings
    every 10 ms until its standard input closes and prints the round trips."""
    small = Session(RelayAt(port), depth=8)
    print("ready", flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    rtts = []
    while not stop.is_set():
        t0 = time.monotonic()
        small.mac.send(PING)
        small.expect(PONG, timeout=10)
        rtts.append(time.monotonic() - t0)
        time.sleep(0.01)
    print(json.dumps(rtts), flush=True)


def measure(name, account):
    text = big_account.ready_text(**account)
    tmp = Path(tempfile.mkdtemp(prefix="vl-big-"))
    fake = FakeDiscord(make_test_ca(str(tmp / "ca")), heartbeat_interval=30000)
    fake.start()
    fake.guilds = [guild("900000000000000001", "Small", [channel("910000000000000001", "a")])]
    relay = FakeRelay(tmp / "relay", fake, log_level="info")
    pid = relay.proc.pid
    try:
        small = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--pinger",
                                  str(relay.port)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        assert small.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        idle = status_kib(pid, "VmRSS")
        reset_peak(pid)
        fake.ready_texts.append(text)
        out = {}
        big_login(relay, out)
        small.stdin.close()
        rtts = json.loads(small.stdout.readline())
        small.wait(10)
        peak = status_kib(pid, "VmHWM")
        time.sleep(2.0)
        after = status_kib(pid, "VmRSS")
        sent_at = fake.ready_sent_at[0] if fake.ready_sent_at else None
        mib = len(text) / MIB
        if "list_at" in out and sent_at:
            to_list = f"{(out['list_at'] - sent_at) * 1000:.0f} ms ({out['servers']} servers)"
        else:
            to_list = "none (" + out.get("error", "no server list") + ")"
        print(f"{name}: READY {mib:.1f} MiB")
        print(f"  READY sent -> server list: {to_list}")
        print(f"  resident: idle {idle / 1024:.0f} MiB, peak added {(peak - idle) / 1024:.0f} MiB "
              f"({(peak - idle) / 1024 / mib:.1f} x READY), after the list "
              f"{(after - idle) / 1024:+.0f} MiB")
        print(f"  other Mac's pings: {len(rtts)}, worst {max(rtts) * 1000:.1f} ms, "
              f"median {sorted(rtts)[len(rtts) // 2] * 1000:.1f} ms")
        sys.stdout.flush()
        if out.get("mac"):
            out["mac"].close()
    finally:
        relay.stop()
        fake.stop()


def main():
    if sys.argv[1:2] == ["--pinger"]:
        pinger(int(sys.argv[2]))
        return
    names = sys.argv[1:] or list(big_account.ACCOUNTS)
    for name in names:
        measure(name, big_account.ACCOUNTS[name])


if __name__ == "__main__":
    main()
