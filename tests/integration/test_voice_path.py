"""Voice calls over a realistic path (impair.py): the voice gateway's stream
delayed and cut into small segments with gaps, datagrams delayed 40 +/- 20 ms,
reordered and 1 % of them lost, both ways. A big end-to-end encrypted call
joins, hears and is heard, survives a resume and leaves clean; a small call
hears cleanly in both transport modes.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import VOICE_LEAVE, VOICE_MEMBERS, VOICE_STATUS, tone  # noqa: E402
from voicecall import (FAKEVOICE, GUILD, Player, clean_shares, join_call,  # noqa: E402
                       settle_dominant)

pytestmark = [pytest.mark.threads, pytest.mark.fakecord(heartbeat_interval=30000)]

BIG = 30


def hears(call, freq):
    f, _ = settle_dominant(call.link, freq, tries=10)
    return abs(f - freq) <= 10


def heard_by(call, user_id, freq):
    """`user_id` hears the Mac's microphone at `freq`."""
    heard = call.voice.wait_heard(user_id, freq, ms=400, timeout=15)
    return heard.get("frequency") is not None and abs(heard["frequency"] - freq) <= 15


@pytest.mark.fakevoice(**{**FAKEVOICE, "participants": BIG, "dave": 1})
def test_big_encrypted_call_over_the_path(fake, voice_server, impaired, relay):
    call = join_call(relay, fake, voice_server)
    try:
        statuses = [v["state"] for t, v in call.frames if t == VOICE_STATUS]
        assert statuses == [1, 2], call.frames
        members = call.frames[-1][1]["members"]
        assert len(members) == 16, "the Mac's table holds 16 of the 31"
        client = call.client()
        assert client["in_group"], "the relay is not in the encryption group"
        assert relay.wait_log("E2EE active")

        # Hears one participant, and a far one is heard.
        speaker = voice_server.participants()[BIG - 1]["user_id"]
        voice_server.speak(speaker, freq=500)
        assert hears(call, 500)
        player = Player(call.link, tone(600, 20.0))
        first = voice_server.participants()[0]["user_id"]
        assert heard_by(call, first, 600)
        assert heard_by(call, speaker, 600)

        # The gateway connection drops: resumed over the same path, the
        # group kept, sound both ways again.
        since = len(voice_server.events())
        voice_server.close_client(client["id"], 4015, "going away")
        resumed = voice_server.wait_event("resumed", since=since, client=client["id"],
                                          timeout=15)
        assert resumed, voice_server.events(since=since)
        assert resumed["identifies"] == client["identifies"]
        assert resumed["key_packages"] == client["key_packages"]
        assert hears(call, 500)
        assert heard_by(call, first, 600)

        # A clean leave: the Mac is told, the service hears of it, the voice
        # server sees the connection closed, and no resume is attempted.
        before = len([m for m in fake.gw_conns[-1].received if m.get("op") == 4])
        call.mac.send(VOICE_LEAVE, b"")
        assert call.next_status(timeout=10)["state"] == 0
        assert fake.wait_for(lambda: [m for m in fake.gw_conns[-1].received
                                      if m.get("op") == 4][before:])
        leave = [m for m in fake.gw_conns[-1].received if m.get("op") == 4][-1]
        assert leave["d"]["guild_id"] == GUILD and leave["d"]["channel_id"] is None
        assert voice_server.wait_for(lambda: (c := call.client()) and c["closed"])
        assert call.link.wait_closed(5)
        player.join()
        stats = impaired.stats()
        assert stats["udp_dropped"] > 0 and stats["udp_reordered"] > 0, stats
        assert stats["tcp_segments"] > 2 * stats["tcp_connections"], stats
        log = relay.log()
        assert "voice: WS recv error" not in log
        assert "resuming" in log and log.count("resuming") == 1, \
            "only the one drop the voice server made"
    finally:
        call.close()


@pytest.mark.parametrize("dave", [
    pytest.param(1, marks=pytest.mark.fakevoice(**FAKEVOICE, dave=1), id="dave"),
    pytest.param(0, marks=pytest.mark.fakevoice(**FAKEVOICE, dave=0), id="passthrough")])
def test_small_call_sounds_clean_over_the_path(fake, voice_server, impaired, relay, dave):
    call = join_call(relay, fake, voice_server)
    try:
        assert call.frames[-1][0] == VOICE_MEMBERS
        voice_server.speak(call.participant, freq=440, level_db=-12)
        assert hears(call, 440)
        shares = clean_shares(call.link, 440)
        assert shares[-1] > 0.8, shares
        player = Player(call.link, tone(700, 6.0))
        assert heard_by(call, call.participant, 700)
        player.join()
    finally:
        call.close()
