"""Today's message shapes and system notices as the Mac receives them, with
payloads the service really sends: the public examples of
../shared/corpora/discord/ (read from there, never copied here) and, for the
shapes no public source recorded, messages built from the documented
structures around them.

Every shape is served twice, as a history page and as a live MESSAGE_CREATE,
and both records must say the same. A server that arrives in the `properties`
form of GUILD_CREATE must be named in the Mac's server list.
"""

import calendar
import copy
import json
import os
import time

import pytest

from textchat import (GUILD_LIST, IMAGE_DATA, MESSAGE_CREATE, MESSAGE_UPDATE, NONE, ME_ID,
                      Reader, Session, channel, decode_batch, decode_create, decode_guild_list,
                      decode_image, frames_of, guild, image_attachment, message, user)

CORPORA = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "corpora", "discord")
G1 = "700000000000000001"
CID = "710000000000000001"
ALERTS = "1121695809839308901"  # the channel the AutoMod example names
BULLET = b"  \xa5 "  # the Mac's list bullet, from "- " at a line's start

pytestmark = pytest.mark.fakecord(
    heartbeat_interval=5000,
    me={"id": ME_ID, "username": "macfan", "global_name": "Mac Fan", "discriminator": "0",
        "avatar": None})


def corpus(name):
    """A corpus file's JSON; a gateway capture gives its event data."""
    with open(os.path.join(CORPORA, name), encoding="utf-8") as f:
        doc = json.load(f)
    if isinstance(doc, dict) and "op" in doc and "d" in doc:
        return doc["d"]
    return doc


ANN = user("300000000000000001", "Ann", avatar="ann1")
BOB = user("300000000000000002", "Bob")
TS = "2026-03-01T12:00:00.000000+00:00"


def wrap(mid, doc, author=ANN, **extra):
    """A documentation example without the fields of a whole message."""
    m = message(mid, author, "", ts=TS)
    m.update(copy.deepcopy(doc))
    m.update(extra)
    return m


def notice(mid, mtype, content="", **extra):
    return message(mid, ANN, content, type=mtype, **extra)


def local_minute(iso):
    """A UTC time as the relay shows it, in its (and this test's) time zone."""
    t = calendar.timegm(time.strptime(iso[:19], "%Y-%m-%dT%H:%M:%S"))
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(t))


def shapes(fake):
    """Chat lines and notices, each (name, message, check): check(record)
    asserts what the Mac shows. Each list fits one first page (25)."""
    snap = corpus("userdoccers/example_message_snapshot.json")
    snap["message"]["attachments"] = [image_attachment(fake, CID, "fwd.png")]
    poll = corpus("userdoccers/example_poll.json")
    sticker = corpus("userdoccers/example_sticker.json")
    reply = corpus("discord4j/rest/Message.Reply.json")
    embed_only = reply["referenced_message"]
    call = corpus("remora/Objects/MESSAGE_CALL/MESSAGE_CALL.json")
    group_add = dict(corpus("remora/Objects/MESSAGE/MESSAGE.json"), attachments=[],
                     id="600000000000000001")  # its picture's host is not the fake's
    forward = corpus("discord4j/rest/CreateMessageWithForwardResponse.json")
    poll_result = corpus("userdoccers/example_poll_result_embed.json")
    automod = corpus("userdoccers/example_automod_alert_embed.json")
    security_end = "2026-03-02T08:30:00.000000+00:00"
    stats = b"Channels: 136\nEmojis: 75\nGuilds: 6\nMembers: 4\nMessages: 136\nPresences: 4\n"

    def text(want, flags=0):
        def check(r):
            assert r["text"] == want
            assert r["flags"] == flags
        return check

    def forward_doc(r):
        assert r["text"] == b"Forwarded:\nguh" and r["flags"] == 0x02  # no reply flag
        (a,) = r["attachments"]
        assert a["name"] == b"fwd.png" and a["not_image"] == 0 and a["image"] != NONE

    def captured_reply(r):
        assert r["flags"] == 0x04 and r["reply_author"] == b"Reacton"
        assert r["reply_text"] == stats[:60]  # the quoted bot message is embed-only

    def voice(r):
        assert r["text"] == b"[Voice message, 0:12]" and r["flags"] == 0x02
        assert r["attachments"][0]["not_image"] == 1

    def deleted(r):
        assert r["flags"] == 0x04 and r["text"] == b"me too"
        assert (r["reply_author"], r["reply_text"]) == (b"", b"Original message was deleted")

    def contains(*parts, flags=0):
        def check(r):
            for p in parts:
                assert p in r["text"], p
            assert r["flags"] == flags
        return check

    chat = [
        ("forward (captured)", forward,
         text(b"Forwarded:\n" + forward["message_snapshots"][0]["message"]["content"].encode(),
              0x08)),
        ("forward (documented snapshot)",
         message("601", ANN, "", message_reference={"type": 1, "message_id": "9"},
                 message_snapshots=[snap]), forward_doc),
        ("poll with results",
         message("602", ANN, "", poll=poll),
         text(b"Poll: Aliens?\n" + BULLET + b"Alien (1 vote)\n" + BULLET +
              b"Alien 2 (0 votes)\n" + BULLET + b"Alien 3 (0 votes)")),
        ("sticker",
         message("603", ANN, "", sticker_items=[
             {k: sticker[k] for k in ("id", "name", "format_type")}]),
         text(b"[Sticker: Wave]")),
        ("embed-only bot message (captured)", embed_only,
         text(stats + b"Roles: 12299\nUsers: 1\nVoiceStates: 2", 0x08)),
        ("reply to it (captured)", reply, captured_reply),
        ("crosspost (documented)", corpus("api-docs/example_crossposted_message.json"),
         contains(b"Big news! In this #")),
        ("crosspost from a bot (documented)",
         corpus("userdoccers/example_crossposted_message.json"), text(b"test", 0x08)),
        ("action row", wrap("604", corpus("api-docs/components_action_row_message.json")),
         text(b"[Accept] [Learn More] [Decline]")),
        ("container", wrap("605", corpus("api-docs/components_container_message.json")),
         contains(b"You have encountered a wild coyote!",
                  b"\nWhat would you like to do?\n[Pet it!] [Attempt to feed it] [Run away!]")),
        ("section", wrap("606", corpus("api-docs/components_section_message.json")),
         contains(b"Hope you're excited, the update is finally here!",
                  BULLET + b"Fixed a bug where certain treasure chests wouldn't open properly",
                  b"That last one wasn't real")),
        ("component tree", wrap("607", {"flags": 1 << 15,
                                        "components": corpus("jda/components_v2_tree.json")}),
         text(b"[Click me!]\nSection with thumbnail\nFirst text")),
        ("voice message",
         message("608", ANN, "", flags=1 << 13, attachments=[
             {"id": "1", "filename": "voice-message.ogg", "content_type": "audio/ogg",
              "duration_secs": 12.04, "url": "https://127.0.0.1:1/voice-message.ogg"}]), voice),
        ("thread starter",
         message("609", ANN, "", type=21, message_reference={"message_id": "9"},
                 referenced_message=message("9", BOB, "Trip plans: **Sat**")),
         text(b"Trip plans: \x01Sat\x01")),
        ("reply to a deleted message",
         message("610", ANN, "me too", type=19, message_reference={"message_id": "8"},
                 referenced_message=None), deleted),
        ("context-menu command answer",
         message("611", user("300000000000000009", "Helper", bot=True), "Translated: hi",
                 type=23), text(b"Translated: hi", 0x08)),
    ]
    # The notices of today's client, one line each.
    notices = [
        ("group DM add (library sample)", group_add,
         text(b"none added none to the group.", 0x10 | 0x01)),
        ("call (library sample)", notice("612", 3, call=call), text(b"Ann started a call.", 0x10)),
        ("call that lasted",
         notice("613", 3, call={"participants": [], "ended_timestamp": "2026-03-01T12:05:00Z"}),
         text(b"Ann started a call that lasted 5 minutes.", 0x10)),
        ("group DM remove", notice("614", 2, mentions=[BOB]),
         text(b"Ann removed Bob from the group.", 0x10)),
        ("channel name", notice("615", 4, "plans"),
         text(b"Ann changed the channel name: plans", 0x10)),
        ("channel icon", notice("616", 5), text(b"Ann changed the channel icon.", 0x10)),
        ("pin", notice("617", 6, message_reference={"message_id": "602"}),
         text(b"Ann pinned a message to this channel.", 0x10)),
        ("follow", notice("618", 12, "Testing Server #News"),
         text(b"Ann has added Testing Server #News to this channel. Its most important "
              b"updates will show up here.", 0x10)),
        ("thread created", notice("619", 18, "Trip", message_reference={"channel_id": "77"}),
         text(b"Ann started a thread: Trip", 0x10)),
        ("AutoMod (documented embed)", notice("620", 24, embeds=[automod]),
         contains(b"AutoMod has blocked a message in #alerts: can i say alien", flags=0x10)),
        ("role subscription",
         notice("621", 25, role_subscription_data={"tier_name": "Gold",
                                                   "total_months_subscribed": 2,
                                                   "is_renewal": False}),
         text(b"Ann joined Gold and has been a subscriber of Home for 2 months!", 0x10)),
        ("stage start", notice("622", 27, "Town hall"), text(b"Ann started Town hall", 0x10)),
        ("stage end", notice("623", 28, "Town hall"), text(b"Ann ended Town hall", 0x10)),
        ("stage speaker", notice("624", 29), text(b"Ann is now a speaker.", 0x10)),
        ("stage hand", notice("625", 30), text(b"Ann requested to speak.", 0x10)),
        ("stage topic", notice("626", 31, "Q&A"), text(b"Ann changed the Stage topic: Q&A", 0x10)),
        ("security on", notice("627", 36, security_end),
         text(f"Ann enabled security actions until {local_minute(security_end)}.".encode(),
              0x10)),
        ("security off", notice("628", 37), text(b"Ann disabled security actions.", 0x10)),
        ("raid", notice("629", 38), text(b"Ann reported a raid in Home.", 0x10)),
        ("false alarm", notice("630", 39), text(b"Ann reported a false alarm in Home.", 0x10)),
        ("purchase",
         notice("631", 44, purchase_notification={
             "type": 0, "guild_product_purchase": {"listing_id": "1", "product_name": "Pack"}}),
         text(b"Ann has purchased Pack!", 0x10)),
        ("poll result (documented embed)", notice("632", 46, embeds=[poll_result]),
         text(b"Ann's poll aliens? has closed. Winner: ofc (100 votes)", 0x10)),
        ("join, as always", notice("633", 7), text(b"Ann joined the server", 0x10)),
    ]
    return {"chat lines": chat, "notices": notices}


def home(fake):
    fake.guilds.append(guild(G1, "Home", [channel(CID, "general"), channel(ALERTS, "alerts")]))


@pytest.mark.parametrize("kind", ["chat lines", "notices"])
def test_shapes_in_a_history_page_and_live(fake, relay, kind):
    home(fake)
    cases = shapes(fake)[kind]
    fake.messages[CID] = [m for _, m, _ in reversed(cases)]
    s = Session(relay)
    s.select_guild("Home")
    batch = s.select_channel(s.channels["general"])
    assert len(batch["records"]) == len(cases), [r["text"][:30] for r in batch["records"]]
    for (name, _, check), rec in zip(cases, batch["records"]):
        try:
            check(rec)
        except AssertionError as e:
            raise AssertionError(f"history, {name}: {rec}") from e
    if kind == "chat lines":
        # The forwarded picture follows the batch like any attachment's.
        fwd_image = batch["records"][1]["attachments"][0]["image"]
        frames = s.drain()
        assert fwd_image in [decode_image(p)["id"] for p in frames_of(frames, IMAGE_DATA)]

    for name, m, check in cases:
        fake.dispatch("MESSAGE_CREATE", dict(m, channel_id=CID))
        rec = decode_create(s.expect(MESSAGE_CREATE))
        try:
            check(rec)
        except AssertionError as e:
            raise AssertionError(f"live, {name}: {rec}") from e
    s.close()


def test_live_forward_brings_its_picture_and_edits_keep_shapes(fake, relay):
    home(fake)
    s = Session(relay)
    s.select_guild("Home")
    sid = s.channels["general"]
    s.select_channel(sid)
    s.drain(quiet=0.3)

    pic = image_attachment(fake, CID, "snap.png")
    fake.dispatch("MESSAGE_CREATE", message(
        "701", ANN, "", channel_id=CID, message_reference={"type": 1, "message_id": "9"},
        message_snapshots=[{"message": {"content": "look", "attachments": [pic]}}]))
    frames = s.drain()
    creates = frames_of(frames, MESSAGE_CREATE)
    assert len(creates) == 1
    rec = decode_create(creates[0])
    assert rec["text"] == b"Forwarded:\nlook" and rec["flags"] == 0x02
    sent = [(i["id"], i["kind"]) for i in map(decode_image, frames_of(frames, IMAGE_DATA))]
    assert (rec["attachments"][0]["image"], 1) in sent

    # A poll's counts change by MESSAGE_UPDATE; the update shows them.
    poll = corpus("userdoccers/example_poll.json")
    fake.dispatch("MESSAGE_CREATE", message("702", ANN, "", channel_id=CID, poll=poll))
    created = decode_create(s.expect(MESSAGE_CREATE))
    poll["results"]["answer_counts"] = [{"id": 3, "count": 2}]
    fake.dispatch("MESSAGE_UPDATE", message("702", ANN, "", channel_id=CID, poll=poll))
    r = Reader(s.expect(MESSAGE_UPDATE))
    assert (r.u16(), r.u16()) == (sid, created["id"])
    assert r.s() == (b"Poll: Aliens?\n" + BULLET + b"Alien (0 votes)\n" + BULLET +
                     b"Alien 2 (0 votes)\n" + BULLET + b"Alien 3 (2 votes)")
    s.close()


def properties_form(g):
    g = copy.deepcopy(g)
    g["properties"] = {k: g.pop(k) for k in ("name", "icon") if k in g}
    return g


@pytest.mark.parametrize("source", ["discord4j/gateway/GuildCreate.json",
                                    "remora/Gateway/Events/GUILD_CREATE/GUILD_CREATE.json"])
@pytest.mark.parametrize("form", ["properties", "top level"])
def test_guild_create_is_named_in_either_form(fake, relay, source, form):
    home(fake)
    s = Session(relay)
    g = corpus(source)
    fake.dispatch("GUILD_CREATE", properties_form(g) if form == "properties" else g)
    listed = {e["name"]: e for e in decode_guild_list(s.expect(GUILD_LIST))}
    assert set(listed) == {"Home", g["name"]}, listed
    assert listed[g["name"]]["icon"] != NONE  # the icon came up with the name
    s.close()
