"""The markup of today's client as the Mac sees it: role, command and
foreign-channel mentions, timestamps in the relay's zone, masked and
preview-less links, headings and subtext, each in a channel's first page and
in live events.

The relay runs in a zone of its own (central European, given as a POSIX
rule so that no zone files are needed), so a timestamp shows the relay's
local time rather than UTC.
"""

import time

import pytest

from textchat import (MESSAGE_CREATE, MESSAGE_UPDATE, ME_ID, Reader, Session, channel,
                      decode_create, guild, message, user)

G1 = "700000000000000001"
CID = "710000000000000001"
ROLE = "720000000000000001"
ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"
WHEN = 1618935630  # Tuesday 20 April 2021, 16:20:30 UTC: 18:20:30 in summer time there

pytestmark = pytest.mark.fakecord(
    heartbeat_interval=5000,
    me={"id": ME_ID, "username": "macfan", "global_name": "Mac Fan", "discriminator": "0",
        "avatar": None})


@pytest.fixture
def zoned_relay(fake, tmp_path, _relays):
    from relay_fixtures import FakeRelay
    relay = FakeRelay(tmp_path, fake, env_extra={"TZ": ZONE})
    _relays.append((relay, fake.token))  # stopped and checked like the shared relay
    return relay


def markup_text(three_days_ago):
    return ("<@&" + ROLE + "> and <@&999>: meet at <t:" + str(WHEN) + ":F> (<t:" + str(WHEN) +
            ":t>, <t:" + str(three_days_ago) + ":R>)\n"
            "# Agenda **today**\n"
            "-# see [the docs](https://example.com/docs) or <https://example.com/faq>\n"
            "run </ping:730000000000000001> in <#740000000000000001>, not `<t:0>`")


WANT = (b"@Moderators and @999: meet at Tuesday, 20 April 2021 18:20 (18:20, 3 days ago)\n"
        b"\x01Agenda today\x01\n"
        b"see the docs (https://example.com/docs) or https://example.com/faq\n"
        b"run /ping in #announcements, not \x03<t:0>\x03")

FOREIGN = [{"id": "740000000000000001", "guild_id": "700000000000000009", "type": 0,
            "name": "announcements"}]


def open_channel(fake, relay):
    fake.guilds.append(guild(G1, "Home", [channel(CID, "general")],
                             roles=[{"id": ROLE, "name": "Moderators", "permissions": "0"}]))
    s = Session(relay)
    s.select_guild("Home")
    return s


def test_markup_in_a_first_page(fake, zoned_relay):
    ann = user("300000000000000001", "Ann")
    fake.messages[CID] = [message("801", ann, markup_text(int(time.time()) - 3 * 86400),
                                  mention_channels=FOREIGN)]
    s = open_channel(fake, zoned_relay)
    batch = s.select_channel(s.channels["general"])
    assert [r["text"] for r in batch["records"]] == [WANT]
    s.close()


def test_markup_in_live_events(fake, zoned_relay):
    ann = user("300000000000000001", "Ann")
    fake.messages[CID] = []
    s = open_channel(fake, zoned_relay)
    sid = s.channels["general"]
    s.select_channel(sid)
    s.drain(quiet=0.3)

    fake.dispatch("MESSAGE_CREATE", message("802", ann, markup_text(int(time.time()) - 3 * 86400),
                                            channel_id=CID, mention_channels=FOREIGN))
    rec = decode_create(s.expect(MESSAGE_CREATE))
    assert rec["channel"] == sid and rec["text"] == WANT

    # An edit goes through the same rewriting; without the message's channels
    # the foreign channel keeps its digits.
    fake.dispatch("MESSAGE_UPDATE", {"id": "802", "channel_id": CID,
                                     "content": "## <t:" + str(WHEN) + ":D> <#740000000000000001>"})
    r = Reader(s.expect(MESSAGE_UPDATE))
    assert (r.u16(), r.u16(), r.s()) == (sid, rec["id"],
                                         b"\x0120 April 2021 #740000000000000001\x01")
    s.close()
