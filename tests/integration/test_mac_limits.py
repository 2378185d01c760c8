"""The four slots of the KLP port and what one LAN peer can cost the relay on
it: admission of four Macs, the silence sweep, a flood of unknown frames that
must not grow the log without bound, and peers that never log in, or stop
reading, that must not keep a real Mac out of the slots."""

import socket
import time

import pytest

import macsim
from fakecord_relay import AUTH_RESULT, ERROR, auth, decode
from macsim import Mac
from relay_fixtures import FakeRelay

pytestmark = pytest.mark.fakecord(heartbeat_interval=30000)

UNKNOWN = 0x40  # no request has this type


def logged_in_mac(relay):
    """A Mac that has handshaken and logged in with the relay's token."""
    mac = Mac(relay.port, timeout=15)
    mac.handshake()
    auth(mac)
    deadline = time.monotonic() + 15
    while True:
        t, p = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        if t == AUTH_RESULT:
            assert decode(t, p)["result"] == 0
            return mac


def served(mac, timeout=5):
    """True when the relay answers a ping, skipping whatever else it sends."""
    mac.send(macsim.PING)
    deadline = time.monotonic() + timeout
    while True:
        t, _ = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        if t == macsim.PONG:
            return True


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    pytest.fail(what)


def test_flood_of_unknown_frames_is_cut_off_and_the_log_stays_small(relay):
    mac = logged_in_mac(relay)
    log_file = relay.cwd / "vlrelay.log"
    before = log_file.stat().st_size

    # 5 MB of 10-byte frames of an unknown type, reconnecting whenever the
    # relay closes the flooder, as an attacker would.
    total, chunk = 5 * 1000 * 1000, macsim.frame(UNKNOWN) * 10000
    sent, connections = 0, 0
    deadline = time.monotonic() + 60
    while sent < total and time.monotonic() < deadline:
        connections += 1
        try:
            with socket.create_connection(("127.0.0.1", relay.port), timeout=5) as s:
                while sent < total:
                    s.sendall(chunk)
                    sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
    assert sent >= total
    assert served(mac)

    # Every flooding connection was closed after its run of unknown frames,
    # and the lines about them stopped after the opening burst.
    relay.wait_log(r"16 unknown frames in a row from client, closing")
    growth = log_file.stat().st_size - before
    log = relay.log()
    print(f"log growth {growth} bytes for {sent} bytes of unknown frames "
          f"over {connections} connections")
    assert log.count("Unknown message type 0x40") <= 5
    assert log.count("unknown frames in a row") <= 5
    # What remains is a few lines per connection (accept and close).
    assert growth < 300 * connections + 4096, growth
    mac.close()


def test_one_known_frame_between_unknown_ones_keeps_the_connection(relay):
    with Mac(relay.port) as mac:
        mac.handshake()
        for _ in range(3):
            mac.send_raw(macsim.frame(UNKNOWN) * 15)
            assert mac.ping()
        mac.send_raw(macsim.frame(UNKNOWN) * 16)
        assert mac.is_closed(timeout=5)


@pytest.mark.serial
def test_peer_that_never_logs_in_is_closed_after_15_s(relay):
    with Mac(relay.port) as peer, Mac(relay.port) as quiet:
        peer.handshake()
        handshaken = time.monotonic()
        closed_at = None
        # It keeps pinging, so silence alone would never close it; the
        # other never even handshakes.
        while time.monotonic() - handshaken < 25:
            try:
                peer.ping(timeout=1)
            except (macsim.Closed, socket.timeout, BrokenPipeError, ConnectionResetError):
                closed_at = time.monotonic()
                break
            time.sleep(1)
        assert closed_at is not None, "the peer was never closed"
        assert 14.9 <= closed_at - handshaken <= 18, closed_at - handshaken
        assert quiet.is_closed(timeout=3)
    relay.wait_log(r"Client has not logged in within 15s, closing", count=2)


def pause_for_not_reading(relay, mac):
    """Pings without reading the answers until the relay stops reading it."""
    mac.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    burst = macsim.frame(macsim.PING) * 50000
    mac.sock.settimeout(0.5)
    deadline = time.monotonic() + 30
    while "Mac is not reading" not in relay.log():
        assert time.monotonic() < deadline, "the relay never paused the peer"
        try:
            mac.sock.sendall(burst)
        except socket.timeout:
            pass  # the relay has stopped reading: our send buffer is full


def test_idle_and_paused_peers_give_way_to_a_real_mac(relay):
    paused = logged_in_mac(relay)
    pause_for_not_reading(relay, paused)
    idle = [Mac(relay.port) for _ in range(3)]
    for p in idle:
        p.handshake()
    relay.wait_log(r"Client connected \(4/4\)")

    # A fourth idle peer takes the slot of the oldest idle one, not of the
    # paused Mac, which has logged in.
    late_idle = Mac(relay.port)
    late_idle.handshake()
    assert idle[0].is_closed(timeout=5)
    # The real Mac is admitted in the next one's place and is served.
    mac = logged_in_mac(relay)
    assert idle[1].is_closed(timeout=5)
    assert served(mac)
    relay.wait_log(r"Client table full: closing a connection that has not logged in", count=2)

    # Once every slot holds a logged-in Mac, the one not reading gives way.
    for p in idle[2:] + [late_idle]:
        p.close()
    relay.wait_log(r"Client closed \(2 remaining\)")
    others = [logged_in_mac(relay) for _ in range(2)]
    newcomer = Mac(relay.port)
    assert newcomer.ping()
    assert paused.is_closed(timeout=10)
    relay.wait_log(r"Client table full: closing a connection that is not reading")
    for m in [mac] + others:
        assert served(m)
        m.close()
    newcomer.close()
    paused.close()


def assert_told_relay_full(mac, count):
    """The Mac turned away gets one ERROR frame it can show, then the close."""
    t, p = mac.recv_frame(timeout=5)
    assert t == ERROR, t
    assert decode(t, p) == {"code": 255, "detail": 0,
                            "text": f"Relay full: {count} Mac{'s' if count != 1 else ''} connected"}
    assert mac.is_closed(timeout=5)


def test_four_macs_admitted_fifth_told_and_closed(relay):
    macs = [logged_in_mac(relay) for _ in range(4)]
    relay.wait_log(r"Client connected \(4/4\)")

    # Every slot holds a logged-in Mac that reads: the newcomer is turned away.
    with Mac(relay.port) as fifth:
        assert_told_relay_full(fifth, 4)
    relay.wait_log(r"Max clients \(4\) reached, rejecting connection")
    for m in macs:
        assert served(m)

    # A slot frees once a Mac has gone, and the next Mac is admitted.
    macs.pop().close()
    relay.wait_log(r"Client closed \(3 remaining\)")
    with Mac(relay.port) as late:
        assert late.ping()
        assert late.handshake()["tier"] == 2
    for m in macs:
        assert served(m)
        m.close()


@pytest.mark.parametrize("limit", [1, 2])
def test_configured_limit_turns_away_the_next_mac(fake, tmp_path, limit):
    relay = FakeRelay(tmp_path, fake, args=["--max-clients", str(limit)])
    try:
        macs = [logged_in_mac(relay) for _ in range(limit)]
        relay.wait_log(rf"Client connected \({limit}/{limit}\)")
        with Mac(relay.port) as extra:
            assert_told_relay_full(extra, limit)
        relay.wait_log(rf"Max clients \({limit}\) reached, rejecting connection")
        for m in macs:
            assert served(m)
            m.close()
    finally:
        relay.stop_cleanly()
    assert fake.token not in relay.log() + relay.file_log()


@pytest.mark.slow
def test_silent_mac_is_swept_while_pinging_mac_stays(relay):
    silent = logged_in_mac(relay)
    pinger = logged_in_mac(relay)
    # The last bytes from the silent Mac: its AUTH, answered just now.
    last_data = time.monotonic()

    closed_at = None
    start = time.monotonic()
    next_ping = start + 30
    while time.monotonic() - start < 110:
        if time.monotonic() >= next_ping:
            assert served(pinger)
            next_ping += 30
        if closed_at is None:
            try:
                silent.sock.settimeout(0.2)
                if silent.sock.recv(65536) == b"":
                    closed_at = time.monotonic()
            except socket.timeout:
                pass
        else:
            break

    assert closed_at is not None, "the silent Mac was never closed"
    silence = closed_at - last_data
    # The sweep runs every second and closes after more than 90 s of silence.
    assert 89.0 <= silence <= 93.0, silence
    relay.wait_log(r"Client stale \(no data for 9\ds\), closing")
    assert relay.log().count("Client stale") == 1
    assert served(pinger)
    silent.close()
    pinger.close()
