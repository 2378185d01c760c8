"""Big accounts: READYs of 200 servers in the real shapes (built at run time by
big_account.py), a READY over the gateway's bound, the server list's events
on the records the session keeps, and a Mac that keeps its quick answers
while another Mac's 40 MiB READY is received and read.
"""

import os
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import big_account  # noqa: E402
from fakecord_relay import GATEWAY_STATE, STATUS, auth, decode, frames_until  # noqa: E402
from macsim import PING, PONG  # noqa: E402
from textchat import (CHANNEL_LIST, GUILD_LIST, SELECT_GUILD, Session,  # noqa: E402
                      channel, decode_channel_list, decode_guild_list, guild, ow)

pytestmark = pytest.mark.fakecord(heartbeat_interval=2000)

MIB = 1024 * 1024
GW_MESSAGE_MAX = 64 * MIB
KLP_GW_DISCONNECTED = 0


def guild_list_after(s, pred=lambda p: True, timeout=15):
    """The next server list (decoded) that satisfies `pred`."""
    while True:
        p = s.expect(GUILD_LIST, timeout)
        if pred(p):
            return decode_guild_list(p)


def test_200_server_ready_lists_every_server_and_opens_one_from_ready(fake, relay):
    fake.ready_texts.append(big_account.ready_text(**big_account.ACCOUNTS["200"]))
    s = Session(relay)
    assert len(s.guilds) == 200
    assert sorted(s.guilds) == sorted(big_account.guild_name(n) for n in range(200))
    # The channels READY carried open the server without asking the service.
    n = 137
    s.mac.send(SELECT_GUILD, struct.pack(">H", s.guilds[big_account.guild_name(n)]))
    guild_sid, entries = decode_channel_list(s.expect(CHANNEL_LIST))
    assert guild_sid == s.guilds[big_account.guild_name(n)]
    names = [e["name"] for e in entries]
    assert sorted(names) == sorted(big_account.channel_name(i) for i in range(200))
    # Categories come first in the shape's order, each followed by its 19.
    first_category = names.index(big_account.channel_name(0))
    assert names[first_category + 1:first_category + 20] == \
        [big_account.channel_name(i) for i in range(1, 20)]
    assert not fake.api_requests("GET", f"/guilds/{big_account.guild_id(n)}/channels")


def test_ready_over_the_bound_tells_the_mac_and_the_reconnect_serves(fake, relay):
    size = GW_MESSAGE_MAX + MIB
    fake.ready_texts.append(big_account.over_bound_text(size))
    fake.guilds = [guild("900000000000000001", "After", [channel("910000000000000001", "hi")])]
    mac = relay.mac()
    mac.handshake(depth=8)
    auth(mac)
    told, state = None, None
    deadline = time.monotonic() + 20
    while told is None or state is None:
        t, p = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        v = decode(t, p)
        if t == STATUS and "too large" in v["text"]:
            told = v["text"]
        if t == GATEWAY_STATE and told is not None:
            state = v["state"]
        assert t != GUILD_LIST, "a server list from a READY that was refused"
    assert told == "Account data too large (65 MiB)"
    assert state == KLP_GW_DISCONNECTED
    # The session goes on answering.
    mac.send(PING)
    frames_until(mac, lambda t, v: t == PONG, timeout=5)
    # The relay reconnects (after its 5 s back-off) and identifies afresh;
    # that READY fits and is served.
    lists = []
    deadline = time.monotonic() + 20
    while True:
        t, p = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        if t == GUILD_LIST:
            lists.append(decode_guild_list(p))
        if t == STATUS and decode(t, p)["text"] == "Ready":
            break
    assert [g["name"] for g in lists[-1]] == ["After"]
    identifies = fake.gw_sent(op=2)
    assert len(identifies) == 2 and not fake.gw_sent(op=6)
    assert f"a {size}-byte message is over the 64 MiB bound" in relay.log()


def test_server_events_work_on_the_kept_records(fake, relay):
    g1, g2, g3 = "800000000000000001", "800000000000000002", "800000000000000003"
    hidden = channel("810000000000000003", "staff", overwrites=[ow(g3, 0, deny=0x400)])
    fake.guilds = [guild(g1, "One", [channel("810000000000000001", "a")]),
                   dict(guild(g2, "Two", [channel("810000000000000002", "b")]), icon="i2")]
    s = Session(relay)
    ids = dict(s.guilds)
    assert set(ids) == {"One", "Two"}

    # GUILD_CREATE of a server the account joins: listed; its channels, as
    # visibility allows, open it.
    fake.dispatch("GUILD_CREATE", dict(guild(g3, "Three", [channel("810000000000000004", "c"),
                                                          hidden]), icon=None))
    listed = guild_list_after(s, lambda p: b"Three" in p)
    assert [g["name"] for g in listed] == ["One", "Two", "Three"]
    s.mac.send(SELECT_GUILD, struct.pack(">H", listed[2]["id"]))
    _, entries = decode_channel_list(s.expect(CHANNEL_LIST))
    assert [e["name"] for e in entries] == ["c"]

    # GUILD_UPDATE renames and re-icons in place.
    icon_before = next(g["icon"] for g in listed if g["name"] == "Two")
    fake.dispatch("GUILD_UPDATE", {"id": g2, "name": "Deux", "icon": "i2new", "roles": []})
    listed = guild_list_after(s, lambda p: b"Deux" in p)
    assert [g["name"] for g in listed] == ["One", "Deux", "Three"]
    assert listed[1]["id"] == ids["Two"]
    assert listed[1]["icon"] not in (icon_before, 0xFFFF)

    # An outage changes nothing; leaving the server takes it off the list and
    # the others keep their short IDs.
    fake.dispatch("GUILD_DELETE", {"id": g1, "unavailable": True})
    fake.dispatch("GUILD_DELETE", {"id": g2})
    listed = guild_list_after(s)
    assert [(g["name"], g["id"]) for g in listed] == [("One", ids["One"]),
                                                      ("Three", listed[1]["id"])]
    assert listed[1]["id"] not in (ids["One"], ids["Two"])


@pytest.mark.threads
@pytest.mark.serial
def test_other_mac_answers_quickly_while_one_reads_a_40_mib_ready(fake, relay):
    text = big_account.ready_text(**big_account.ACCOUNTS["40mib"])
    assert len(text) > 40 * MIB
    a = Session(relay)
    fake.ready_texts.append(text)
    result = {}

    def log_in_b():
        b = Session(relay)
        result["guilds"] = len(b.guilds)
        result["at"] = time.monotonic()

    t = threading.Thread(target=log_in_b)
    t.start()
    rtts = []
    while t.is_alive():
        t0 = time.monotonic()
        a.mac.send(PING)
        a.expect(PONG, timeout=5)
        rtts.append(time.monotonic() - t0)
        time.sleep(0.02)
    t.join()
    assert result.get("guilds") == 200
    # The READY went out and was read while A was asked.
    assert fake.ready_sent_at and fake.ready_sent_at[0] < result["at"]
    assert len(rtts) >= 20 and max(rtts) < 0.25, sorted(rtts)[-5:]
