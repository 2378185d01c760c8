"""The relay's KLP port, driven by the Mac client simulator: frame reassembly
over TCP, bad input, the requests that need no Discord connection and
shutdown. Admission of four Macs and the sweeps, which need Macs that have
logged in, are in test_mac_limits.py."""

import json
import random
import re
import signal
import socket
import threading
import time

import pytest

import macsim
from relay_fixtures import config_dir
from macsim import Mac

# The `relay` fixture (conftest.py) stops the relay at the end of each test and
# requires a clean exit, so a crash or a sanitizer report fails the test too.


def wait_log(relay, pattern, timeout=10.0, count=1):
    """Waits until the regular expression occurs `count` times in the relay's
    log output."""
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(rx.findall(relay.stderr_text())) >= count:
            return
        time.sleep(0.05)
    pytest.fail(f"log line {pattern!r} not seen:\n{relay.stderr_text()[-3000:]}")


def test_loopback_peer_is_admitted(relay):
    with Mac(relay.port, source="127.0.0.2") as mac:
        assert mac.ping()
    wait_log(relay, r"Client connected \(1/4\)")
    assert "Rejected connection" not in relay.stderr_text()


@pytest.mark.parametrize("allow_public", [False, True])
def test_peer_outside_the_local_network(start_relay, non_local_peer_env, tmp_path, allow_public):
    home = tmp_path / "home"
    config_dir(home).mkdir(parents=True)
    (config_dir(home) / "config.json").write_text(
        json.dumps({"allow_public_clients": allow_public}))
    relay = start_relay(env=non_local_peer_env, home=home)
    with Mac(relay.port) as mac:
        if allow_public:
            assert mac.ping(), "a public peer is served when the settings allow it"
        else:
            assert mac.is_closed(timeout=5), "a public peer must be closed at accept"
    if allow_public:
        wait_log(relay, r"Client connected \(1/4\)")
    else:
        wait_log(relay, r"Rejected connection from non-local address 203\.0\.113\.9")
        assert "Client connected" not in relay.stderr_text()


def test_split_and_coalesced_frames(relay):
    with Mac(relay.port) as mac:
        hs = macsim.frame(macsim.HANDSHAKE, macsim.handshake_payload(ram_kb=4096))
        # Header cut after 4 bytes, payload cut in the middle.
        mac.send_split(hs, cuts=[4, 14])
        assert macsim.decode_handshake_ack(mac.expect(macsim.HANDSHAKE_ACK))["tier"] == 1
        assert mac.no_frame_within(0.3)

        # One byte per write.
        mac.send_split(macsim.frame(macsim.PING), cuts=range(1, 10), pause=0.01)
        mac.expect(macsim.PONG)

        # Several frames in one write, answered in order.
        mac.send_raw(hs + macsim.frame(macsim.PING) + macsim.frame(macsim.VOICE_LEAVE)
                     + macsim.frame(macsim.PING))
        types = [mac.recv_frame()[0] for _ in range(4)]
        assert types == [macsim.HANDSHAKE_ACK, macsim.PONG, macsim.VOICE_STATUS, macsim.PONG]
        assert mac.no_frame_within(0.3)


@pytest.mark.parametrize("bad", [
    pytest.param(macsim.header(macsim.PING, 0, magic=b"XCRD"), id="magic"),
    pytest.param(macsim.header(macsim.PING, 0, version=2), id="version"),
    pytest.param(macsim.header(macsim.PING, macsim.MAX_PAYLOAD + 1), id="oversized"),
])
def test_bad_header_closes_only_that_connection(relay, bad):
    with Mac(relay.port) as good, Mac(relay.port) as offender:
        good.handshake()
        offender.ping()
        # Valid frames behind the bad header are not looked at.
        offender.send_raw(bad + macsim.frame(macsim.PING))
        assert offender.is_closed(timeout=5)
        wait_log(relay, "Bad KLP header from client, closing")
        assert good.ping()


def test_frame_of_the_largest_size_is_accepted(relay):
    with Mac(relay.port) as mac:
        payload = random.Random(7).randbytes(macsim.MAX_PAYLOAD)
        assert len(payload) == macsim.MAX_PAYLOAD
        # An unassigned type: the relay names the whole payload length it got.
        mac.send_raw(macsim.frame(0x7F, payload))
        wait_log(relay, r"Unknown message type 0x7F \(2097152 bytes payload\)")
        assert mac.ping()


def test_ping_before_handshake(relay):
    with Mac(relay.port) as mac:
        for _ in range(3):
            assert mac.ping()


@pytest.mark.parametrize("ram_kb,tier", [
    (0, 0), (3071, 0), (3072, 1), (8191, 1), (8192, 2), (32767, 2), (32768, 3), (65535, 3),
])
def test_tier_from_ram(relay, ram_kb, tier):
    with Mac(relay.port) as mac:
        ack = mac.handshake(width=640, height=480, depth=8, ram_kb=ram_kb)
        assert ack == {"flags": 0, "tier": tier, "reserved": 0, "version": "1.0.0-pre"}
    wait_log(relay, rf"Client handshake: 640x480 8-bit, System 7\.5, {ram_kb} KB RAM, "
                   rf"CPU type 3 -> tier {tier}")


def test_short_handshake_is_ignored(relay):
    with Mac(relay.port) as mac:
        mac.send(macsim.HANDSHAKE, macsim.handshake_payload()[:9])
        wait_log(relay, r"Client sent malformed handshake \(9 bytes\)")
        # The next answer is the pong: no acknowledgement was sent.
        assert mac.ping()


def test_unknown_type_is_logged_and_connection_stays(relay):
    with Mac(relay.port) as mac:
        mac.send(200, b"\x01\x02\x03")
        mac.send(138, b"")
        wait_log(relay, r"\[WARN \] Unknown message type 0xC8 \(3 bytes payload\)")
        wait_log(relay, r"Unknown message type 0x8A \(0 bytes payload\)")
        assert mac.ping()


def test_malformed_auth_is_ignored(relay):
    with Mac(relay.port) as mac:
        mac.send(macsim.AUTH, b"\x00")
        mac.send(macsim.AUTH, b"\x00\x10abc")
        wait_log(relay, r"Client sent malformed auth message \(1 bytes\)")
        wait_log(relay, r"Client sent malformed auth message \(5 bytes\)")
        assert mac.ping()


def test_voice_leave_without_voice(relay):
    with Mac(relay.port) as mac:
        assert mac.voice_leave() == {"state": 0, "channel": 0, "name": ""}
    wait_log(relay, "Voice leave requested")


def test_requests_before_authentication_keep_the_session(relay):
    # Every request type arrives before authentication, with short, empty and
    # odd payloads; none is refused and the session goes on.
    with Mac(relay.port) as mac:
        for msg_type in (3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15):
            for payload in (b"", b"\x00", b"\x00\x01\xff\xff\x00\x05hello\x00", b"\xff" * 40):
                mac.send(msg_type, payload)
        # Server and channel selections name short IDs that do not exist yet
        # and are answered with an error each; nothing else answers.
        mac.send(macsim.PING)
        errors = []
        while True:
            t, p = mac.recv_frame()
            if t == macsim.PONG:
                break
            assert t == macsim.ERROR, t
            errors.append(p)
        texts = sorted({p[5:].decode() for p in errors})
        assert texts == ["Unknown channel", "Unknown guild"]
        assert mac.ping()
    assert "Unknown message type" not in relay.stderr_text()


def test_sigterm_with_macs_connected(relay):
    macs = [Mac(relay.port) for _ in range(3)]
    for m in macs:
        m.handshake()
    wait_log(relay, r"Client connected \(3/4\)")
    assert relay.stop(signal.SIGTERM) == 0
    log = relay.stderr_text()
    assert "Received signal 15, shutting down..." in log
    assert "Relay shut down cleanly." in log
    assert log.index("Relay shut down cleanly.") > log.index("Received signal 15")
    assert log.count("Client closed (") == 3
    for m in macs:
        assert m.is_closed(timeout=2)
        m.close()


def test_floods_do_not_disturb_other_macs(relay):
    with Mac(relay.port) as calm, Mac(relay.port) as flooder, Mac(relay.port) as garbage:
        calm.handshake()
        count = 20000
        flood = macsim.frame(macsim.PING) * count + macsim.frame(
            macsim.HANDSHAKE, macsim.handshake_payload(ram_kb=65535)) * 200

        # The flooder writes everything at once while reading its answers on
        # another thread, so neither side's socket buffer stalls the other.
        answers = []

        def drain():
            try:
                for _ in range(count + 200):
                    answers.append(flooder.recv_frame(timeout=60)[0])
            except (macsim.Closed, socket.timeout):
                pass

        reader = threading.Thread(target=drain)
        reader.start()
        flooder.send_raw(flood)

        rng = random.Random(4)
        junk = rng.randbytes(1 << 20)
        try:
            garbage.send_raw(junk)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed at the first bad header while still writing
        assert garbage.is_closed(timeout=10)

        started = time.monotonic()
        for _ in range(5):
            assert calm.ping(timeout=5)
        assert time.monotonic() - started < 5

        reader.join(timeout=90)
        assert answers.count(macsim.PONG) == count
        assert answers.count(macsim.HANDSHAKE_ACK) == 200
        assert flooder.ping()
        assert calm.ping()
