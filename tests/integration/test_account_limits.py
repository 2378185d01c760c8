"""What a LAN peer can make the relay do to the account: log in again and
again (IDENTIFY and the account check), storm voice joins and leaves (gateway
commands), and what the Mac is told when the account check fails.

The service allows one IDENTIFY per 5 s for an account and 120 gateway
commands per 60 s per connection; the relay keeps under both and answers a
failed check with what failed.
"""

import os
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fakecord.testca import make_test_ca  # noqa: E402

from fakecord_relay import AUTH_RESULT, GATEWAY_STATE, STATUS, FakeRelay, auth, frames_until  # noqa: E402
from macsim import VOICE_JOIN, VOICE_LEAVE  # noqa: E402
from relay_fixtures import free_port  # noqa: E402
from textchat import Session  # noqa: E402
from voicecall import VOICE_NAME, voice_guild  # noqa: E402

pytestmark = pytest.mark.fakecord()

ME = "/users/@me"
IDENTIFY_SPACING_S = 5.0
# The relay's own clock and the fake's differ by scheduling only.
SLACK_S = 0.2


def _auth_result(mac, timeout=20):
    auth(mac)
    return frames_until(mac, lambda t, v: t == AUTH_RESULT, timeout=timeout)[-1][1]


def test_a_login_loop_identifies_once_per_five_seconds_and_checks_once(fake, relay):
    # A peer that connects, shakes hands, logs in and hangs up, for 11 s.
    end = time.monotonic() + 11
    logins = 0
    while time.monotonic() < end:
        mac = relay.mac()
        mac.handshake()
        assert _auth_result(mac)["result"] == 0
        # Long enough for the gateway to say HELLO, so each one would identify.
        time.sleep(0.05)
        mac.close()
        logins += 1
    assert logins > 20, logins

    # The account was checked once; the cached check served every later login.
    assert len(fake.api_requests("GET", ME)) == 1
    times = list(fake.identify_times)
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(g >= IDENTIFY_SPACING_S - SLACK_S for g in gaps), gaps
    assert len(times) <= 3, times

    # The real Mac still gets in: "connecting" while it waits its turn, then Ready.
    mac = relay.mac()
    mac.handshake()
    auth(mac)
    seen = frames_until(mac, lambda t, v: t == STATUS and v["text"] == "Ready", timeout=15)
    states = [v["state"] for t, v in seen if t == GATEWAY_STATE]
    assert states[0] == 1, seen
    times = list(fake.identify_times)
    assert len(times) >= 1
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(g >= IDENTIFY_SPACING_S - SLACK_S for g in gaps), gaps
    mac.close()


PACE_WINDOW_MS = 3000
PACED_PER_WINDOW = 110


def test_a_voice_storm_is_paced_and_ends_in_the_last_state_asked(tmp_path, fake):
    # The window is shortened so the held-back commands go out within seconds.
    relay = FakeRelay(tmp_path, fake,
                      env_extra={"VLRELAY_GW_PACE_WINDOW_MS": str(PACE_WINDOW_MS)})
    try:
        voice_guild(fake)
        session = Session(relay)
        session.select_guild("Home")
        channel = session.channels[VOICE_NAME]
        # Join and leave until the session has asked for well over a window's
        # budget of voice state updates (each is logged when asked).
        asked = 0
        end = time.monotonic() + 20
        while asked <= 2 * PACED_PER_WINDOW and time.monotonic() < end:
            for _ in range(25):
                session.mac.send(VOICE_JOIN, struct.pack(">H", channel))
                session.mac.send(VOICE_LEAVE)
            session.drain(quiet=0.05, timeout=1)
            asked = relay.log().count("GW: voice state update")
        assert asked > 2 * PACED_PER_WINDOW, asked
        stormed_at = time.monotonic()
        session.drain(quiet=0.5, timeout=30)

        def op4_times():
            conn = fake.gw
            return [(t, m) for t, m in zip(list(conn.received_at), list(conn.received))
                    if m.get("op") == 4]

        # Settled: nothing new for longer than a window.
        deadline = time.monotonic() + 30
        last = -1
        while time.monotonic() < deadline:
            n = len(op4_times())
            if n == last:
                break
            last = n
            time.sleep(PACE_WINDOW_MS / 1000 + 0.5)
        sent = op4_times()
        # All went out in the end, most of them held back: the storm lasted
        # less than the windows the commands needed.
        assert len(sent) >= PACED_PER_WINDOW + 1, len(sent)
        assert sent[-1][0] > stormed_at, "nothing was held back"
        at = [t for t, _ in sent]
        window = PACE_WINDOW_MS / 1000
        for i in range(len(at) - PACED_PER_WINDOW):
            assert at[i + PACED_PER_WINDOW] - at[i] >= window - SLACK_S, (i, at[i],
                                                                          at[i + PACED_PER_WINDOW])
        # The last state the Mac asked for (leave) is the last one sent.
        assert sent[-1][1]["d"]["channel_id"] is None, sent[-1]
        assert "GW: send queue full" not in relay.log()
        assert "GW: paced queue full" not in relay.log()
        session.mac.close()
    finally:
        relay.stop_cleanly()


CANNOT_REACH = "Cannot reach Discord"


@pytest.mark.parametrize("case", ["401", "refused", "tls", "cut", "drop"])
def test_each_auth_failure_says_what_failed(tmp_path, fake, case):
    env = {}
    saved = None
    if case == "401":
        saved = "not-the-right-token"
    elif case == "refused":
        env["VLRELAY_API_BASE"] = f"https://127.0.0.1:{free_port()}/api/v10"
    elif case == "tls":
        env["VLRELAY_CA_FILE"] = make_test_ca(str(tmp_path / "other"), name="other").ca_cert
    elif case == "cut":
        fake.fail("GET", ME, {"cut": b'{"id": "100000000000000001", "username": "mac'})
    elif case == "drop":
        fake.fail("GET", ME, {"drop": True})
    want = "Invalid token" if case == "401" else CANNOT_REACH
    relay = FakeRelay(tmp_path, fake, saved_token=saved, env_extra=env)
    try:
        mac = relay.mac()
        mac.handshake()
        result = _auth_result(mac)
        assert result == {"result": 1, "text": want, "discriminator": "0", "user": 0}, case
        relay.wait_log("Token validation failed")
        assert fake.gateway_connections == 0, case
        # A failure is not kept: the next login asks the service again.
        if case in ("cut", "drop"):
            assert _auth_result(mac)["result"] == 0, case
            assert len(fake.api_requests("GET", ME)) == 2, case
        mac.close()
    finally:
        relay.stop_cleanly()


# The REST client's whole-transfer limit; a time-out is not tried again.
REQUEST_TIMEOUT_S = 30


@pytest.mark.serial
def test_a_stalled_account_check_ends_at_the_rest_time_limit(tmp_path, fake):
    fake.fail("GET", ME, {"delay": REQUEST_TIMEOUT_S + 20, "status": 200, "body": fake.me})
    relay = FakeRelay(tmp_path, fake)
    try:
        mac = relay.mac()
        mac.handshake()
        started = time.monotonic()
        result = _auth_result(mac, timeout=REQUEST_TIMEOUT_S + 10)
        took = time.monotonic() - started
        assert result["text"] == CANNOT_REACH, result
        assert REQUEST_TIMEOUT_S - 1 <= took <= REQUEST_TIMEOUT_S + 4, took
        assert len(fake.api_requests("GET", ME)) == 1
        mac.close()
    finally:
        relay.stop_cleanly()
