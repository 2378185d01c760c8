"""Voice calls over paths worse than loopback, and stops that must finish:
the voice gateway's frames arriving in small segments with gaps, calls big
enough for DAVE messages of tens of kilobytes, a voice server that stops
reading what the relay sends, and leaves and SIGTERM in every stage of the
call, the first TLS connect included.
"""

import os
import socket
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import VOICE_JOIN, VOICE_LEAVE, VOICE_MEMBERS, VOICE_STATUS  # noqa: E402
from impair import ImpairedPath  # noqa: E402
from voicecall import (FAKEVOICE, Call, name_participants, settle_dominant,  # noqa: E402
                       voice_guild)

pytestmark = [pytest.mark.threads, pytest.mark.fakecord(heartbeat_interval=30000),
              pytest.mark.fakevoice(**FAKEVOICE)]


def hears(call, freq):
    f, _ = settle_dominant(call.link, freq)
    return abs(f - freq) <= 10


def joined_call(relay, fake, voice, endpoint=None):
    """A Mac that has joined (VOICE_STATUS 2 and the members) with its audio
    link up; `endpoint` replaces the voice server's address the service names."""
    if endpoint:
        fake.voice_endpoint = endpoint
    voice_guild(fake)
    name_participants(fake, voice)
    call = Call(relay, fake, voice)
    frames = call.join(timeout=40)
    assert frames[-1][0] == VOICE_MEMBERS, (frames[-2:], relay.log()[-3000:])
    call.open_link()
    assert call.wait_linked(), "the relay never streamed to the audio link"
    return call


def assert_no_drop(relay):
    log = relay.log()
    assert "voice: WS recv error" not in log
    assert "voice: connection lost" not in log
    assert "WebSocket frame incomplete" not in log


# ------------------------------------------------------- frames in pieces

# 20 members, two more joining during the call and a message of 40 KB: the
# welcome that brings the relay in, the proposals and commits of each
# addition and the big message (read by the call's 1 ms polls) come in
# 1,400-byte segments 10 ms apart, or in 40-byte ones.
@pytest.mark.fakevoice(**dict(FAKEVOICE, participants=20, dave=1))
@pytest.mark.parametrize("segment,gap_ms", [(1400, 10), (40, 2)], ids=["1400B-10ms", "40B-2ms"])
def test_frames_in_segments_with_gaps_make_a_call(fake, voice_server, relay, segment, gap_ms):
    # Only the server's stream is cut, and nothing is held back: the pieces
    # and their gaps are what this test is about.
    path = ImpairedPath(voice_server.endpoint, tcp_delay_ms=0, segment=segment, gap_ms=gap_ms,
                        impair_up=False).start()
    try:
        call = joined_call(relay, fake, voice_server, path.endpoint)
        assert "handshake complete — E2EE active" in relay.log()
        mark = len(voice_server.events())
        added = [voice_server.add_participant()["user_id"] for _ in range(2)]
        assert voice_server.wait_event("member added", since=mark, timeout=15)
        relay.wait_log("voice: MLS Announce Commit Transition", count=2, timeout=15)
        # A 40 KB message spans several TLS records, so its later pieces come
        # behind its header while the call polls.
        voice_server.inject(text='{"op":99,"d":{"pad":"' + "x" * 40000 + '"}}')
        relay.wait_log("voice: unhandled op 99", timeout=10)
        # The path really did cut it: a pump that passed reads on whole
        # would leave this test on loopback.
        assert path.stats()["tcp_segments"] >= 40000 // segment, path.stats()
        voice_server.speak(added[-1], freq=660, level_db=-12)
        assert hears(call, 660)
        assert_no_drop(relay)
        call.close()
    finally:
        path.stop()


# ------------------------------------------------------------ big calls

@pytest.mark.parametrize("members", [
    pytest.param(30, marks=pytest.mark.fakevoice(**dict(FAKEVOICE, participants=30, dave=1))),
    pytest.param(100, marks=pytest.mark.fakevoice(**dict(FAKEVOICE, participants=100, dave=1))),
])
def test_big_dave_calls_get_their_keys(fake, voice_server, relay, members):
    call = joined_call(relay, fake, voice_server)
    log = relay.log()
    assert "handshake complete — E2EE active" in log
    assert "malformed" not in log and "DAVE recovery" not in log
    p = voice_server.participants()[-1]["user_id"]
    voice_server.speak(p, freq=550, level_db=-12)
    assert hears(call, 550)
    call.close()


# -------------------------------------------------- keys that never come

@pytest.mark.fakevoice(**dict(FAKEVOICE, participants=3, dave=1))
def test_mac_is_told_when_the_calls_keys_cannot_be_had(fake, voice_server, relay):
    # Every commit and welcome the relay gets is corrupted: it never gets
    # into the group, whatever it recovers.
    voice_server.knobs(corrupt_commits=1000)
    voice_guild(fake)
    name_participants(fake, voice_server)
    call = Call(relay, fake, voice_server)
    call.mac.send(VOICE_JOIN, struct.pack(">H", call.channel))
    seen = []
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        t, p = call.mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        seen.append((t, p))
        if t == VOICE_STATUS and p[0] == 0:
            break
    types = [t for t, _ in seen]
    states = [p[0] for t, p in seen if t == VOICE_STATUS]
    assert 2 not in states, "told connected without the group's keys"
    assert states[-1] == 0, seen
    errors = [p for t, p in seen if t == 150]
    assert errors and errors[0][0] == 1, seen
    assert types.index(150) < len(types) - 1, "the reason comes before state 0"
    assert "voice: no end-to-end keys for the call" in relay.log()
    assert "handshake complete" not in relay.log()
    # The account left the call.
    def left():
        op4 = [m for m in fake.gw_conns[-1].received if m.get("op") == 4]
        return op4 and op4[-1]["d"]["channel_id"] is None
    assert voice_server.wait_for(left, timeout=5)
    call.close()


# ------------------------------------------------------------ stops

class SilentServer:
    """Takes TCP connections and never says a word: a TLS handshake with it
    waits for ever."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.endpoint = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def stop(self):
        self.sock.close()


def joining(relay, fake, voice, endpoint):
    """A Mac whose join waits in the connect (VOICE_STATUS 1 seen)."""
    fake.voice_endpoint = endpoint
    voice_guild(fake)
    call = Call(relay, fake, voice)
    call.mac.send(VOICE_JOIN, struct.pack(">H", call.channel))
    assert call.next_status()["state"] == 1
    relay.wait_log("voice: connecting to 127.0.0.1")
    return call


def leave_answer_s(call):
    t0 = time.monotonic()
    call.mac.send(VOICE_LEAVE)
    while call.next_status(timeout=10)["state"] != 0:
        pass
    return time.monotonic() - t0


@pytest.mark.serial
def test_leave_during_the_first_tls_connect_is_answered_at_once(fake, voice_server, relay):
    silent = SilentServer()
    try:
        call = joining(relay, fake, voice_server, silent.endpoint)
        time.sleep(0.3)  # well into the TLS handshake, whose budget is 10 s
        assert leave_answer_s(call) < 0.5
        call.mac.ping(timeout=2)
        assert "Voice thread: connect failed" in relay.log()
        call.close()
    finally:
        silent.stop()


def blocked_writer(relay, fake, voice):
    """A call whose voice server stopped reading: the relay's next big
    writes (its commits for members joining) fill the path."""
    path = ImpairedPath(voice.endpoint, tcp_delay_ms=0, segment=0, gap_ms=0,
                        small_window=True).start()
    call = joined_call(relay, fake, voice, path.endpoint)
    # The relay commits each addition, and each commit and welcome carries
    # the whole ratchet tree (about 9 KB at 30 members); the voice server
    # waits 200 ms for each instead of 3 s, so the path fills in seconds.
    voice.knobs(committer="client", commit_timeout_ms=200, transition_ready_timeout_ms=200)
    path.stop_reading()
    voice.add_participants(30)
    return call, path


@pytest.mark.serial
@pytest.mark.fakevoice(**dict(FAKEVOICE, participants=30, dave=1))
def test_voice_server_that_stops_reading_does_not_freeze_the_session(fake, voice_server, relay):
    call, path = blocked_writer(relay, fake, voice_server)
    try:
        assert path.wait_sender_blocked(), "the relay's writes never filled the path"
        call.mac.ping(timeout=2)
        # The write that cannot finish ends the connection at its deadline
        # (the resume then cannot reach a server that does not read either).
        relay.wait_log(r"WebSocket send of \d+ bytes failed or passed 2000 ms", timeout=15)
        relay.wait_log("voice: connection lost")
        call.mac.ping(timeout=2)
        assert leave_answer_s(call) < 1.0
        call.mac.ping(timeout=2)
        call.close()
    finally:
        path.stop()


def stage_first_tls_connect(relay, fake, voice):
    silent = SilentServer()
    call = joining(relay, fake, voice, silent.endpoint)
    time.sleep(0.3)
    return call, silent


def stage_in_call(relay, fake, voice):
    return joined_call(relay, fake, voice), None


def stage_blocked_write(relay, fake, voice):
    call, path = blocked_writer(relay, fake, voice)
    # The relay now waits in a write (for at most its 2 s write time-out).
    assert path.wait_sender_blocked(), "the relay's writes never filled the path"
    return call, path


def stage_resuming(relay, fake, voice):
    call = joined_call(relay, fake, voice)
    voice.refuse_upgrades(100)
    voice.drop_client(call.client()["id"])
    relay.wait_log("voice: resume attempt 2 of")
    return call, None


@pytest.mark.serial
@pytest.mark.fakevoice(**dict(FAKEVOICE, participants=30, dave=1))
@pytest.mark.parametrize("stage", [stage_first_tls_connect, stage_in_call, stage_blocked_write,
                                   stage_resuming],
                         ids=["first TLS connect", "in call", "blocked write", "resuming"])
def test_sigterm_ends_the_relay_within_two_seconds(fake, voice_server, relay, stage):
    call, helper = stage(relay, fake, voice_server)
    try:
        t0 = time.monotonic()
        rc = relay.stop(timeout=10)
        took = time.monotonic() - t0
        assert rc == 0, relay.log()[-3000:]
        assert took < 2.0, f"SIGTERM took {took:.2f} s"
    finally:
        if helper:
            helper.stop()
