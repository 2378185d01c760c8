"""Text chat through the relay, as a Mac lives it, against the fake service:
channel lists and permissions, message batches and history, pictures,
members, direct messages, sending, uploads and live events.

Every test builds the fake's state itself, logs a simulated Mac in and
decodes what the Mac received with the decoders of textchat.py.
"""

import calendar
import json
import os
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from fakecord.server import make_png  # noqa: E402

from textchat import (ADMIN, CHANNEL_LIST, DELETE_MESSAGE, EDIT_MESSAGE, ERROR,  # noqa: E402
                      FETCH_HISTORY, IMAGE_DATA, ME_ID, MEMBER_LIST, MESSAGE_BATCH,
                      MESSAGE_CREATE, MESSAGE_DELETE, MESSAGE_UPDATE, NONE, REQUEST_DM,
                      REQUEST_IMAGE, SELECT_CHANNEL, SELECT_GUILD, SEND_MESSAGE, TYPING,
                      TYPING_START, UPLOAD_FILE, VIEW, Reader, Session, channel,
                      decode_batch, decode_channel_list, decode_create, decode_error,
                      decode_image, decode_member_list, frames_of, guild, image_attachment,
                      klp_string, message, ow, user)

DATA = os.environ.get("VL_TEST_DATA", os.path.join(os.path.dirname(__file__), "..", "data"))
G1 = "700000000000000001"


pytestmark = pytest.mark.fakecord(
    heartbeat_interval=5000,
    me={"id": ME_ID, "username": "macfan", "global_name": "Mac Fan", "discriminator": "0",
        "avatar": None})


def session(relay):
    return Session(relay)


def one_channel_guild(fake, cid="710000000000000001", name="general"):
    fake.guilds.append(guild(G1, "Home", [channel(cid, name)]))
    return cid


def iso_to_unix(text):
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


# ------------------------------------------------------------ channel list

def test_channel_list_order_groups_and_hidden_categories(fake, relay):
    g = G1
    fake.guilds.append(guild(g, "Home", [
        channel("11", "general", 0, position=5),
        channel("12", "lounge", 2, position=0),          # voice: after text despite position 0
        channel("13", "news", 5, position=7),
        channel("14", "\u200d\ufe0f", 0, position=1),  # name that converts to nothing: dropped
        channel("15", "caf\u00e9 \u2615", 0, position=6),  # Mac OS Roman and an emoji name
        channel("20", "Talk", 4, position=2),
        channel("21", "chat", 0, position=3, parent="20"),
        channel("22", "stage", 13, position=0, parent="20"),
        channel("23", "ideas", 15, position=9, parent="20"),
        channel("24", "\u200d", 0, position=10, parent="20"),  # child: kept, empty name
        channel("30", "Empty", 4, position=0),                # no children: dropped
        channel("40", "Secret", 4, position=1,
                overwrites=[ow(g, 0, deny=VIEW)]),
        channel("41", "visible-child", 0, position=0, parent="40",
                overwrites=[ow(g, 0, allow=VIEW)]),
        channel("50", "media", 16, position=0, parent="20"),
    ]))
    s = session(relay)
    entries = s.select_guild("Home")
    got = [(e["name"], e["kind"], e["parent"]) for e in entries]
    talk = next(e["id"] for e in entries if e["name"] == "Talk")
    assert got == [
        ("general", 0, NONE), ("caf\x8e (hot beverage)", 0, NONE), ("news", 0, NONE),
        ("lounge", 1, NONE),
        ("Talk", 2, NONE),
        ("media", 4, talk), ("chat", 0, talk), ("ideas", 4, talk), ("", 0, talk),
        ("stage", 1, talk),
    ]
    assert all(e["flags"] == 0 for e in entries)
    assert len({e["id"] for e in entries}) == len(entries)

    # READY carried the channels, so no selection asks the service for them.
    s.select_guild("Home")
    assert len(fake.api_requests("GET", f"/guilds/{g}/channels")) == 0
    s.close()


PERM_CASES = [
    # (name, everyone perms, extra roles, my roles, overwrites, visible)
    ("admin-everyone", ADMIN, [], [], "deny-everyone", True),
    ("no-overwrites-view", VIEW, [], [], None, True),
    ("no-overwrites-noview", 0, [], [], None, False),
    ("role-allow", VIEW, [], ["r1"], [("E", 0, 0, VIEW), ("r1", 0, VIEW, 0)], True),
    ("later-role-deny-wins", VIEW, [], ["r1", "r2"],
     [("E", 0, 0, VIEW), ("r1", 0, VIEW, 0), ("r2", 0, 0, VIEW)], False),
    ("later-role-allow-wins", VIEW, [], ["r1", "r2"],
     [("E", 0, 0, VIEW), ("r2", 0, 0, VIEW), ("r1", 0, VIEW, 0)], True),
    ("other-role-ignored", VIEW, [], ["r1"], [("E", 0, 0, VIEW), ("r9", 0, VIEW, 0)], False),
    ("member-allow", VIEW, [], ["r1"],
     [("E", 0, 0, VIEW), ("r1", 0, 0, VIEW), (ME_ID, 1, VIEW, 0)], True),
    ("member-deny", VIEW, [], [], [(ME_ID, 1, 0, VIEW)], False),
    ("role-admin", 0, [("r1", ADMIN)], ["r1"], [("E", 0, 0, VIEW)], True),
    ("role-grants-view", 0, [("r1", VIEW)], ["r1"], None, True),
    ("role-id-as-member-type-ignored", VIEW, [], ["r1"], [("E", 0, 0, VIEW), ("r1", 1, VIEW, 0)],
     False),
]


def test_permission_rules(fake, relay):
    for i, (name, everyone, extra, mine, overwrites, _) in enumerate(PERM_CASES):
        gid = str(800000000000000000 + i * 10)
        rid = {r: str(int(gid) + 1 + k) for k, r in enumerate(["r1", "r2", "r9"])}
        roles = [{"id": rid[r], "permissions": str(p)} for r, p in extra]
        if overwrites == "deny-everyone":
            ows = [ow(gid, 0, deny=VIEW)]
        elif overwrites is None:
            ows = None
        else:
            ows = [ow(gid if o == "E" else rid.get(o, o), t, a, d) for o, t, a, d in overwrites]
        chans = [channel(str(int(gid) + 5), "target", overwrites=ows),
                 channel(str(int(gid) + 6), "anchor", overwrites=[ow(gid, 0, allow=VIEW)])]
        g = guild(gid, name, chans, everyone=everyone, roles=roles)
        fake.guilds.append(g)
        fake.my_members[gid] = {"roles": [rid[r] for r in mine], "user": {"id": ME_ID}}
    s = session(relay)
    for name, *_, visible in PERM_CASES:
        names = [e["name"] for e in s.select_guild(name)]
        assert ("target" in names) == visible, name
        assert "anchor" in names, name
    s.close()


def test_unknown_guild_and_channel_answer_errors(fake, relay):
    one_channel_guild(fake)
    s = session(relay)
    s.mac.send(SELECT_GUILD, struct.pack(">H", 999))
    assert decode_error(s.expect(ERROR)) == {"code": 255, "detail": 0, "text": "Unknown guild"}
    s.mac.send(SELECT_CHANNEL, struct.pack(">H", 999))
    assert decode_error(s.expect(ERROR)) == {"code": 255, "detail": 0, "text": "Unknown channel"}
    s.close()


# ------------------------------------------------------------ message records

def test_message_records_byte_by_byte(fake, relay):
    cid = "710000000000000001"
    fake.guilds.append(guild(G1, "Home", [channel(cid, "general"), channel("712", "rules")]))
    ann = user("300000000000000001", "Ann", avatar="abc")
    bob = user("300000000000000002", None, username="bobby", bot=True)
    att_img = image_attachment(fake, cid, "cat.png")
    att_img_no_proxy = dict(image_attachment(fake, cid, "dog.png"))
    del att_img_no_proxy["proxy_url"]
    att_doc = {"id": "1", "filename": "notes.pdf", "content_type": "application/pdf",
               "url": "https://127.0.0.1:1/x.pdf"}
    long_text = "x" * 2500
    msgs = [  # oldest first here; the fake serves newest first
        message("401", ann, "hello **bold** *it* `code` <@300000000000000002> <@!999> "
                "<@&5> <#712> <#713>", mentions=[bob]),
        message("402", bob, "edited", edited_timestamp="2026-03-01T12:05:00+00:00"),
        message("403", ann, "", type=7),
        message("404", ann, "", type=10),
        message("405", ann, "pinned", type=6),
        message("406", ann, "thread", type=18),
        message("407", bob, "re: in batch", type=19, message_reference={"message_id": "401"}),
        message("408", ann, "re: embedded", type=19, message_reference={"message_id": "1"},
                referenced_message=message("1", bob, "E" * 80 + " \U0001F600")),
        message("409", ann, "re: unknown", type=19, message_reference={"message_id": "2"}),
        message("410", ann, long_text, attachments=[att_img, att_doc, att_img_no_proxy]),
        message("411", {"username": "ghost"}, "no author id", ts="2026-03-01"),
        {"type": 0, "content": "no id", "author": ann},
    ]
    fake.messages[cid] = list(reversed(msgs))
    s = session(relay)
    s.select_guild("Home")
    batch = s.select_channel(s.channels["general"])
    recs = batch["records"]
    assert batch["channel"] == s.channels["general"] and batch["flags"] == 0
    assert len(recs) == 11  # the id-less message is left out

    ids = [r["id"] for r in recs]
    assert len(set(ids)) == 11
    m401, m402, m403, m404, m405, m406, m407, m408, m409, m410, m411 = recs
    ts = iso_to_unix("2026-03-01T12:00:00")
    assert m401["timestamp"] == ts and m401["flags"] == 0 and m401["reply_to"] == NONE
    assert m401["author_name"] == b"Ann"
    assert m401["text"] == (b"hello \x01bold\x01 \x02it\x02 \x03code\x03 @bobby @999 @5 "
                            b"#rules #713")
    assert m401["avatar"] != NONE
    assert m402["flags"] == 0x01 | 0x08 and m402["author_name"] == b"bobby"
    assert m403["flags"] == 0x10 and m403["text"] == b"Ann joined the server"
    assert m404["flags"] == 0x10 and m404["text"] == b"Ann boosted the server!"
    assert m405["flags"] == 0x10 and m405["text"] == b"Ann pinned a message to this channel."
    assert m406["flags"] == 0x10 and m406["text"] == b"Ann started a thread: thread"
    assert m401["author"] == m403["author"] != m402["author"]
    # Ann's avatar is registered once and named by every record of hers.
    assert m401["avatar"] == m403["avatar"] == m408["avatar"]
    assert m402["avatar"] not in (NONE, m401["avatar"])

    assert m407["flags"] == 0x04 | 0x08 and m407["reply_to"] == m401["id"]
    assert m407["reply_author"] == b"Ann"
    assert m407["reply_text"] == msgs[0]["content"].encode()[:60]
    assert m408["reply_author"] == b"bobby" and m408["reply_text"] == b"E" * 60
    assert m409["flags"] == 0x04 and m409["reply_author"] == b"" and m409["reply_text"] == b""
    assert m409["reply_to"] not in (NONE, m401["id"])

    # Cut at the 2000-byte field, the last byte an ellipsis (Mac OS Roman 0xC9).
    assert m410["flags"] == 0x02 and m410["text"] == b"x" * 1999 + b"\xc9"
    a_img, a_doc, a_img2 = m410["attachments"]
    assert a_img["name"] == b"cat.png" and a_img["not_image"] == 0 and a_img["image"] != NONE
    assert a_doc == {"name": b"notes.pdf", "not_image": 1, "image": NONE}
    assert a_img2["not_image"] == 0 and a_img2["image"] not in (NONE, a_img["image"])

    assert m411["timestamp"] == 0 and m411["author_name"] == b"ghost" and m411["avatar"] == NONE

    # The pictures follow the batch: two avatars, two attachments, each once.
    frames = s.drain()
    images = [decode_image(p) for p in frames_of(frames, IMAGE_DATA)]
    assert sorted((i["id"], i["kind"]) for i in images) == sorted(
        [(m401["avatar"], 0), (m402["avatar"], 0), (a_img["image"], 1), (a_img2["image"], 1)])
    for i in images:
        limit = 24 if i["kind"] == 0 else 200
        assert i["width"] <= limit and i["height"] <= limit and i["depth"] == 8
    # The attachment came through its proxy URL, the other through its plain URL.
    cdn = [r["path"] + ("?proxy=1" if r["query"].get("proxy") else "") for r in fake.cdn_requests()]
    assert f"/attachments/{cid}/cat.png?proxy=1" in cdn and f"/attachments/{cid}/dog.png" in cdn
    s.close()


@pytest.mark.parametrize("n,more", [(25, True), (24, False)])
def test_first_page_oldest_first_and_more_flag(fake, relay, n, more):
    cid = one_channel_guild(fake)
    a = user("300000000000000001", "Ann")
    fake.messages[cid] = [message(str(500 + i), a, f"m{i}") for i in range(40, 40 - n, -1)]
    s = session(relay)
    s.select_guild("Home")
    batch = s.select_channel(s.channels["general"])
    assert batch["flags"] == (0x02 if more else 0)
    assert [r["text"] for r in batch["records"]] == [f"m{i}".encode() for i in
                                                    range(40 - n + 1, 41)]
    assert fake.api_requests("GET", f"/channels/{cid}/messages")[0]["query"] == {"limit": "25"}
    s.close()


def test_history_pages_newest_first(fake, relay):
    cid = one_channel_guild(fake)
    a = user("300000000000000001", "Ann")
    fake.messages[cid] = [message(str(1000 + i), a, f"m{i}") for i in range(60, 0, -1)]
    s = session(relay)
    s.select_guild("Home")
    sid = s.channels["general"]
    first = s.select_channel(sid)
    oldest = first["records"][0]
    assert oldest["text"] == b"m36"

    def history(before, count):
        s.mac.send(FETCH_HISTORY, struct.pack(">HHB", sid, before, count))
        return decode_batch(s.expect(MESSAGE_BATCH))

    page = history(oldest["id"], 10)
    assert page["flags"] == 0x01 | 0x02 and page["channel"] == sid
    assert [r["text"] for r in page["records"]] == [f"m{i}".encode() for i in range(35, 25, -1)]
    page = history(page["records"][-1]["id"], 20)
    assert page["flags"] == 0x01 | 0x02 and page["records"][-1]["text"] == b"m6"
    page = history(page["records"][-1]["id"], 10)  # only m5 to m1 are left
    assert page["flags"] == 0x01 and [r["text"] for r in page["records"]] == [
        b"m5", b"m4", b"m3", b"m2", b"m1"]
    # 0 and 200 both ask for 25; an unknown "before" asks for the newest page.
    history(NONE, 0)
    history(4321, 200)
    queries = [r["query"] for r in fake.api_requests("GET", f"/channels/{cid}/messages")]
    assert queries[-2:] == [{"limit": "25"}, {"limit": "25"}]
    # An unknown channel is answered by nothing.
    s.mac.send(FETCH_HISTORY, struct.pack(">HHB", 999, NONE, 5))
    assert s.mac.no_frame_within(0.5)
    s.close()


def test_message_ids_are_recycled_over_a_long_session(fake, relay):
    # Three channels of 1400 messages each, read to the end one after the
    # other: more messages than the short-ID table holds.
    a = user("300000000000000001", "Ann")
    cids = [f"71000000000000000{n}" for n in range(1, 4)]
    fake.guilds.append(guild(G1, "Home", [channel(c, f"c{n}") for n, c in enumerate(cids)]))
    for n, cid in enumerate(cids):
        base = 800000000000000000 + n * 10000
        fake.messages[cid] = [message(str(base + k), a, f"c{n} m{k}") for k in range(1400, 0, -1)]
    s = session(relay)
    s.select_guild("Home")

    def read_channel(n):
        sid = s.channels[f"c{n}"]
        shown = {}
        page = s.select_channel(sid)
        while True:
            for r in page["records"]:
                assert r["id"] != NONE, f"c{n}: {r['text']} got no ID"
                assert r["id"] not in shown, f"c{n}: ID {r['id']} given twice"
                shown[r["id"]] = r["text"]
            if not page["flags"] & 0x02:
                return sid, shown
            # A first page runs oldest first, a history page newest first.
            oldest = page["records"][-1 if page["flags"] & 0x01 else 0]["id"]
            s.mac.send(FETCH_HISTORY, struct.pack(">HHB", sid, oldest, 25))
            page = decode_batch(s.expect(MESSAGE_BATCH))

    for n in range(3):
        sid, shown = read_channel(n)
        assert len(shown) == 1400, n
    s.drain(quiet=0.3)
    # The IDs of the last channel, recycled from the first, still name its own
    # messages: an edit and a reply reach the right ones.
    by_text = {text: mid for mid, text in shown.items()}
    path = f"/channels/{cids[2]}/messages"
    for k in (1, 700, 1400):
        mid = by_text[f"c2 m{k}".encode()]
        s.mac.send(EDIT_MESSAGE, struct.pack(">HH", sid, mid) + klp_string(f"edit {k}"))
        s.mac.send(SEND_MESSAGE, struct.pack(">H", sid) + klp_string("re") + struct.pack(">H", mid))
    assert fake.wait_for(lambda: len(fake.api_requests("POST", path)) == 3, timeout=15)
    edited = sorted(r["path"] for r in fake.api_requests("PATCH"))
    assert edited == sorted(f"{path}/{800000000000020000 + k}" for k in (1, 700, 1400))
    replies = [json.loads(r["body"])["message_reference"]["message_id"]
               for r in fake.api_requests("POST", path)]
    assert replies == [str(800000000000020000 + k) for k in (1, 700, 1400)]
    s.close()


# ------------------------------------------------------------ pictures

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_mac_that_never_reads_is_paused_not_grown(fake, tmp_path, _relays):
    """A Mac that keeps asking for a full-size picture and reads nothing: the
    relay stops reading it once 4 MiB wait for it, stays within 16 MiB of its
    size, keeps serving another Mac and reads again once the first drained.

    Large blocks are mapped and unmapped by the allocator here (a fixed mmap
    threshold), so the resident size follows live memory rather than how the
    heap happened to be cut up by the pictures in flight."""
    from macsim import PING, frame
    from relay_fixtures import FakeRelay
    env = {"MALLOC_MMAP_THRESHOLD_": "131072"}
    # Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MiB
    # before reuse; without it the resident size follows live memory there too.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                 "quarantine_size_mb=0"]))
    relay = FakeRelay(tmp_path, fake, env_extra=env)
    _relays.append((relay, fake.token))  # stopped and checked like the shared relay
    cid = one_channel_guild(fake)
    big = image_attachment(fake, cid, "big.png", size=(1024, 768))
    # Noise, so the Mac's copy does not pack small: about 0.75 MB per answer.
    from PIL import Image
    import io
    out = io.BytesIO()
    Image.frombytes("RGB", (1024, 768), os.urandom(1024 * 768 * 3)).save(out, format="PNG")
    fake.images[big["url"].split(str(fake.rest_port))[1]] = out.getvalue()
    fake.messages[cid] = [message("610", user("300000000000000001", "Ann"), "pic",
                                  attachments=[big])]
    s = session(relay)
    s.select_guild("Home")
    att_id = s.select_channel(s.channels["general"])["records"][-1]["attachments"][0]["image"]
    s.drain()
    request = frame(REQUEST_IMAGE, struct.pack(">HB", att_id, 1))
    for _ in range(8):  # the start includes the working memory of a few answers
        s.mac.send_raw(request)
        s.expect(IMAGE_DATA)
    start = rss_kib(relay.proc.pid)

    other = relay.mac()
    other.handshake()
    s.mac.sock.settimeout(0.5)
    peak, pongs, sent = start, 0, 0
    deadline = time.monotonic() + 4.0
    while time.monotonic() < deadline:
        try:
            s.mac.sock.sendall(request * 20)
            sent += 20
        except OSError:  # the relay stopped reading: the kernel buffers are full
            pass
        other.send(PING)
        other.expect(146, timeout=5)  # PONG
        pongs += 1
        peak = max(peak, rss_kib(relay.proc.pid))
        time.sleep(0.05)
    relay.wait_log(r"Mac is not reading \(\d+ bytes queued\), pausing its requests")
    assert peak - start < 16 * 1024, f"relay grew by {peak - start} KiB for {sent} requests"
    assert pongs >= 20 and sent >= 20

    # Reading what was queued lets the relay read the paused Mac again.
    got = 0
    end = time.monotonic() + 30
    while "Mac drained its queue, reading again" not in relay.log():
        assert time.monotonic() < end, "never resumed"
        try:
            t, _ = s.mac.recv_frame(timeout=1)
            got += t == IMAGE_DATA
        except OSError:
            pass
    assert got >= 1
    other.close()
    s.close()


def test_pictures_pushed_once_and_requests_by_kind(fake, relay):
    cid = one_channel_guild(fake)
    fake.guilds[0]["channels"].append(channel("710000000000000002", "other", position=1))
    ann = user("300000000000000001", "Ann", avatar="a_anim")
    big = image_attachment(fake, cid, "big.png", size=(1500, 1000))
    msgs = [message(str(600 + i), ann, f"m{i}") for i in range(5)]
    msgs.append(message("610", ann, "pic", attachments=[big]))
    fake.messages[cid] = list(reversed(msgs))
    s = session(relay)
    s.select_guild("Home")
    batch = s.select_channel(s.channels["general"])
    frames = s.drain()
    images = [decode_image(p) for p in frames_of(frames, IMAGE_DATA)]
    avatar_id = batch["records"][0]["avatar"]
    att_id = batch["records"][-1]["attachments"][0]["image"]
    assert [(i["id"], i["kind"]) for i in images] == [(avatar_id, 0), (att_id, 1)]
    assert images[1]["width"] == 200 and images[1]["height"] in (133, 134)
    # The animated avatar was asked for as a gif.
    assert any(r["path"] == f"/avatars/{ann['id']}/a_anim.gif" and r["query"] == {"size": "24"}
               for r in fake.cdn_requests())

    # The same channel again: nothing is pushed twice.
    s.select_channel(s.channels["general"])
    assert frames_of(s.drain(), IMAGE_DATA) == []

    # Asked for: kind 1 fits 1024 x 768, kind 0 the avatar size, echoing the kind.
    s.mac.send(REQUEST_IMAGE, struct.pack(">HB", att_id, 1))
    full = decode_image(s.expect(IMAGE_DATA))
    assert (full["id"], full["kind"], full["width"]) == (att_id, 1, 1024)
    assert full["height"] in (682, 683)
    s.mac.send(REQUEST_IMAGE, struct.pack(">HB", att_id, 0))
    small = decode_image(s.expect(IMAGE_DATA))
    assert (small["kind"], small["width"], small["height"]) == (0, 24, 16)
    # An ID never handed out: only a warning.
    s.mac.send(REQUEST_IMAGE, struct.pack(">HB", 4000, 1))
    assert s.mac.no_frame_within(0.7)
    relay.wait_log(r"Requested image id=4000 not found in cache")

    # Another channel evicts the attachment; coming back registers and pushes it anew.
    s.select_channel(s.channels["other"])
    s.drain()
    batch = s.select_channel(s.channels["general"])
    new_att = batch["records"][-1]["attachments"][0]["image"]
    assert new_att != att_id
    images = [decode_image(p) for p in frames_of(s.drain(), IMAGE_DATA)]
    assert [(i["id"], i["kind"]) for i in images] == [(new_att, 1)]
    s.close()


@pytest.mark.threads  # the REST share object and its locks
def test_batch_pictures_reuse_connections(fake, relay):
    """25 messages by 10 authors with 5 pictures: the pushes share the
    session's connections instead of opening one each. Over the fake's
    HTTP/1.1 every transfer in flight needs a connection of its own, so the
    first push may open up to six; the next one finds them cached."""
    cid = one_channel_guild(fake)
    authors = [user(str(300000000000000100 + i), f"User{i}", avatar=f"h{i}") for i in range(10)]
    msgs = []
    for i in range(25):
        atts = [image_attachment(fake, cid, f"p{i}.png")] if i % 5 == 0 else []
        msgs.append(message(str(2000 + i), authors[i % 10], f"m{i}", attachments=atts))
    fake.messages[cid] = list(reversed(msgs))
    s = session(relay)
    s.select_guild("Home")
    before = fake.rest_connections
    s.select_channel(s.channels["general"])
    images = frames_of(s.drain(), IMAGE_DATA)
    assert len(images) == 15
    assert fake.rest_connections - before <= 6, fake.rest_connections - before
    s.select_guild("Home")  # empties the picture caches: the same 15 go out again
    before = fake.rest_connections
    s.select_channel(s.channels["general"])
    images = frames_of(s.drain(), IMAGE_DATA)
    assert len(images) == 15
    assert fake.rest_connections - before <= 2, fake.rest_connections - before
    s.close()


@pytest.mark.threads  # the multi handle shares the session's connection cache
def test_batch_pictures_fetched_side_by_side_reach_the_mac_in_order(fake, relay):
    """Earlier pictures answer later, one is missing and one is not a picture:
    the Mac still gets the others in the batch's order (avatars, then
    attachments), each with the bytes a request for it alone gives."""
    cid = one_channel_guild(fake)
    authors = [user(str(300000000000000100 + i), f"User{i}", avatar=f"h{i}") for i in range(8)]
    msgs = []
    for i in range(16):
        atts = ([image_attachment(fake, cid, f"p{i}.png", colour=(15 * i, 80, 160))]
                if i % 4 == 0 else [])
        msgs.append(message(str(2000 + i), authors[i % 8], f"m{i}", attachments=atts))
    fake.messages[cid] = list(reversed(msgs))
    missing, garbled = f"/attachments/{cid}/p4.png", f"/attachments/{cid}/p8.png"
    fake.images[garbled] = b"not a picture at all"
    paths = ([f"/avatars/{a['id']}/{a['avatar']}.png" for a in authors] +
             [f"/attachments/{cid}/p{i}.png" for i in range(0, 16, 4)])
    for k, path in enumerate(paths):  # the first asked answers last
        action = {"delay": 0.04 * (len(paths) - k)}
        if path == missing:
            action["status"] = 404
        fake.fail("GET", path, action)
    s = session(relay)
    s.select_guild("Home")
    fake.cdn_max_in_flight = 0
    batch = s.select_channel(s.channels["general"])
    got = frames_of(s.drain(quiet=1.0), IMAGE_DATA)

    recs = batch["records"]
    avatars = list(dict.fromkeys(r["avatar"] for r in recs))
    atts = [a["image"] for r in recs for a in r["attachments"]]
    assert len(avatars) == 8 and len(atts) == 4
    expected = [(i, 0) for i in avatars] + [(i, 1) for i in atts[:1] + atts[3:]]
    assert [(decode_image(p)["id"], decode_image(p)["kind"]) for p in got] == expected
    assert 1 < fake.cdn_max_in_flight <= 6, fake.cdn_max_in_flight
    relay.wait_log(r"Failed to fetch image: .*/p4\.png")
    relay.wait_log(r"Failed to convert image: .*/p8\.png")

    # A picture asked for alone (40 x 30 fits both boxes) is byte for byte the pushed one.
    for (image_id, kind), pushed in zip(expected, got):
        s.mac.send(REQUEST_IMAGE, struct.pack(">HB", image_id, kind))
        assert s.expect(IMAGE_DATA) == pushed, (image_id, kind)

    # Failed pictures count as sent, as before: the same channel pushes nothing.
    asked = len(fake.cdn_requests())
    s.select_channel(s.channels["general"])
    assert frames_of(s.drain(), IMAGE_DATA) == [] and len(fake.cdn_requests()) == asked
    s.close()


# ------------------------------------------------------------ members

def member(uid, name=None, nick=None, status=None, avatar=None):
    m = {"user": {"id": uid, "username": "u" + uid[-3:], "global_name": name, "avatar": avatar},
         "nick": nick}
    if status:
        m["presence"] = {"status": status}
    return m


def sync(members, extra_ops=()):
    items = [{"group": {"id": "online"}}] + [{"member": m} for m in members]
    return {"ops": [*extra_ops, {"op": "SYNC", "range": [0, 99], "items": items}],
            "guild_id": G1}


def test_member_list_sorted_filtered_and_throttled(fake, relay):
    cid = one_channel_guild(fake)
    g2 = "700000000000000002"
    fake.guilds.append(guild(g2, "Other", [channel("720000000000000001", "lobby")]))
    s = session(relay)
    s.select_guild("Home")
    s.select_channel(s.channels["general"])
    lazy = fake.wait_for(lambda: fake.gw_sent(op=14))
    assert lazy[-1]["d"]["guild_id"] == G1 and cid in lazy[-1]["d"]["channels"]

    members = [
        member("300000000000000011", "bob", status="online", avatar="b1"),
        member("300000000000000012", "Alice", status="idle", avatar="a1"),
        member("300000000000000013", "carol", status="dnd", avatar="c1"),
        member("300000000000000014", "dave", status="offline", avatar="d1"),
        member("300000000000000015", "erin", avatar="e1"),
        member("300000000000000016", "Zed", nick="", status="online", avatar="z1"),
        member("0", "nobody", status="online"),
    ]
    fake.dispatch("GUILD_MEMBER_LIST_UPDATE", sync(members, [{"op": "UPDATE", "index": 1}]))
    got = decode_member_list(s.expect(MEMBER_LIST))
    assert [(m["name"], m["presence"]) for m in got] == [
        ("Alice", 2), ("bob", 1), ("carol", 3), ("Zed", 1)]
    assert len({m["avatar"] for m in got}) == 4 and NONE not in {m["avatar"] for m in got}
    # The avatars follow in the background, in list order.
    avatars = []
    deadline = time.monotonic() + 10
    while len(avatars) < 4 and time.monotonic() < deadline:
        t, p = s.mac.recv_frame(timeout=5)
        if t == IMAGE_DATA:
            avatars.append(decode_image(p)["id"])
    assert avatars == [m["avatar"] for m in got]

    # A second SYNC within 60 s for the same server is ignored ...
    fake.dispatch("GUILD_MEMBER_LIST_UPDATE", sync(members[:1]))
    assert s.mac.no_frame_within(0.8)
    # ... but after selecting another server it is processed at once.
    s.select_guild("Other")
    s.select_channel(s.channels["lobby"])
    s.drain(quiet=0.3)
    fake.dispatch("GUILD_MEMBER_LIST_UPDATE", sync(members[:1]))
    assert [m["name"] for m in decode_member_list(s.expect(MEMBER_LIST))] == ["bob"]
    s.close()


def test_member_list_for_each_mac(fake, relay):
    """Two Macs in the same server each get their member list: the 60 s
    throttle holds back one session's repeats, not another session's list."""
    one_channel_guild(fake)
    macs = [session(relay), session(relay)]
    conns = []
    for s in macs:
        s.select_guild("Home")
        s.select_channel(s.channels["general"])
        asked = fake.wait_for(lambda: [c for c in fake.gw_conns if c not in conns
                                       and fake.gw_sent(op=14, conn=c)])
        assert asked, "no lazy member request on a new gateway connection"
        conns.append(asked[0])
        s.drain(quiet=0.3)
    members = [member("300000000000000011", "bob", status="online")]
    for s, conn in zip(macs, conns):
        fake.dispatch("GUILD_MEMBER_LIST_UPDATE", sync(members), conn=conn)
        assert [m["name"] for m in decode_member_list(s.expect(MEMBER_LIST))] == ["bob"]
    # Each session still throttles its own repeats (its avatars may still be
    # arriving, a second list may not).
    fake.dispatch("GUILD_MEMBER_LIST_UPDATE", sync(members), conn=conns[0])
    assert MEMBER_LIST not in [t for t, _ in macs[0].drain(quiet=0.8)]
    for s in macs:
        s.close()


# ------------------------------------------------------------ direct messages

def test_open_dm_and_its_batch(fake, relay):
    cid = one_channel_guild(fake)
    ann = user("300000000000000001", "Ann")
    fake.users[ann["id"]] = ann
    fake.messages[cid] = [message("700", ann, "hi")]
    s = session(relay)
    s.select_guild("Home")
    ann_sid = s.select_channel(s.channels["general"])["records"][0]["author"]
    s.drain(quiet=0.3)

    s.mac.send(REQUEST_DM, struct.pack(">H", ann_sid))
    first = decode_batch(s.expect(MESSAGE_BATCH))
    assert first["records"] == [] and first["flags"] == 0
    dm_id = fake.dm_channels[-1]["id"]
    fake.messages[dm_id] = [message(str(800 + i), ann, f"d{i}") for i in range(30, 0, -1)]
    s.mac.send(REQUEST_DM, struct.pack(">H", ann_sid))
    second = decode_batch(s.expect(MESSAGE_BATCH))
    assert second["channel"] == first["channel"] and second["flags"] == 0x02
    assert [r["text"] for r in second["records"]] == [f"d{i}".encode() for i in range(6, 31)]
    # The DM is now the current channel: its live events reach the Mac.
    fake.dispatch("MESSAGE_DELETE", {"id": "830", "channel_id": dm_id})
    r = Reader(s.expect(MESSAGE_DELETE))
    assert r.u16() == first["channel"] and r.u16() == second["records"][-1]["id"]
    # An unknown user: nothing at all.
    s.mac.send(REQUEST_DM, struct.pack(">H", 3999))
    assert s.mac.no_frame_within(0.5)
    s.close()


# ------------------------------------------------------------ writing

def test_send_edit_delete_and_typing(fake, relay):
    cid = one_channel_guild(fake)
    ann = user("300000000000000001", "Ann")
    fake.messages[cid] = [message("901", ann, "first")]
    s = session(relay)
    s.select_guild("Home")
    sid = s.channels["general"]
    msg_sid = s.select_channel(sid)["records"][0]["id"]
    s.drain(quiet=0.3)
    path = f"/channels/{cid}/messages"

    def posts():
        return [json.loads(r["body"]) for r in fake.api_requests("POST", path)]

    s.mac.send(SEND_MESSAGE, struct.pack(">H", sid) + klp_string("plain"))
    s.mac.send(SEND_MESSAGE, struct.pack(">H", sid) + klp_string("reply") + struct.pack(">H", msg_sid))
    s.mac.send(SEND_MESSAGE, struct.pack(">H", sid) + klp_string("ghost") + struct.pack(">H", 3000))
    s.mac.send(SEND_MESSAGE, struct.pack(">H", sid) + klp_string("L" * 2500))
    fake.wait_for(lambda: len(posts()) == 4)
    p = posts()
    assert p[0]["content"] == "plain" and "message_reference" not in p[0]
    assert p[1]["content"] == "reply" and p[1]["message_reference"]["message_id"] == "901"
    assert p[2]["content"] == "ghost" and "message_reference" not in p[2]
    assert p[3]["content"] == "L" * 2000

    s.mac.send(EDIT_MESSAGE, struct.pack(">HH", sid, msg_sid) + klp_string("changed"))
    s.mac.send(TYPING, struct.pack(">H", sid))
    s.mac.send(DELETE_MESSAGE, struct.pack(">HH", sid, msg_sid))
    s.mac.send(DELETE_MESSAGE, struct.pack(">HH", sid, 3001))  # unknown: ignored
    fake.wait_for(lambda: fake.api_requests("DELETE"))
    assert json.loads(fake.api_requests("PATCH", f"{path}/901")[0]["body"])["content"] == "changed"
    assert len(fake.api_requests("POST", f"/channels/{cid}/typing")) == 1
    assert len(fake.api_requests("DELETE")) == 1

    # A failed send is reported; edit and delete failures are not.
    fake.forced_status[("POST", path)] = 403
    s.mac.send(SEND_MESSAGE, struct.pack(">H", sid) + klp_string("nope"))
    assert decode_error(s.expect(ERROR)) == {"code": 5, "detail": 0,
                                            "text": "Failed to send message"}
    s.close()


def upload_payload(sid, name, data, declared=None):
    n = len(data) if declared is None else declared
    return struct.pack(">H", sid) + klp_string(name) + struct.pack(">I", n) + data


def test_upload_pict_converted_and_fallbacks(fake, relay):
    cid = one_channel_guild(fake)
    s = session(relay)
    s.select_guild("Home")
    sid = s.channels["general"]
    pict = open(os.path.join(DATA, "pict", "hb_direct32_pt0.pict"), "rb").read()
    broken = b"\x00" * 600

    s.mac.send(UPLOAD_FILE, upload_payload(sid, "photo.PICT", pict))
    s.mac.send(UPLOAD_FILE, upload_payload(sid, "junk.pct", broken))
    s.mac.send(UPLOAD_FILE, upload_payload(sid, "notes.pict.txt", b"text"))
    s.mac.send(UPLOAD_FILE, upload_payload(sid, "short.bin", b"x" * 999, declared=1000))
    s.mac.send(UPLOAD_FILE, upload_payload(sid, "huge.bin", b"x", declared=0xFFFFFFFF))
    s.mac.send(UPLOAD_FILE, upload_payload(999, "lost.txt", b"x"))
    fake.wait_for(lambda: len(fake.uploads) == 3)
    relay.wait_log(r"Upload: unknown channel")
    files = [[p for p in u["parts"] if p["filename"]][0] for u in fake.uploads]
    assert [f["filename"] for f in files] == ["photo.png", "junk.pct", "notes.pict.txt"]
    assert files[0]["data"].startswith(b"\x89PNG\r\n\x1a\n")
    from PIL import Image
    import io
    img = Image.open(io.BytesIO(files[0]["data"]))
    assert img.size[0] > 0 and img.size[1] > 0
    assert files[1]["data"] == broken and files[2]["data"] == b"text"
    assert all(u["channel_id"] == cid for u in fake.uploads)
    assert "PICT conversion failed, uploading original format" in relay.log()
    assert "Upload: data extends past payload (1000 + " in relay.log()
    assert "Upload: data extends past payload (4294967295 + " in relay.log()

    fake.forced_status[("POST", f"/channels/{cid}/messages")] = 500
    s.mac.send(UPLOAD_FILE, upload_payload(sid, "a.txt", b"abc"))
    assert decode_error(s.expect(ERROR, timeout=30)) == {"code": 5, "detail": 0,
                                                         "text": "File upload failed"}
    s.close()


def pict_paint_bomb(size):
    """A version 2 PICT of `size` bytes or less: full-size 4096 x 4096
    bitmaps with a zero row length, one after another."""
    head = struct.pack(">H4hHHH", 0, 0, 0, 4096, 4096, 0x0011, 0x02FF, 0x0C00) + bytes(24)
    bitmap = struct.pack(">HH4h4h4hH", 0x0090, 0, *(0, 0, 4096, 4096) * 3, 0)
    count = (size - len(head) - 2) // len(bitmap)
    return head + bitmap * count + struct.pack(">H", 0x00FF)


def test_upload_pict_paint_bomb_goes_up_unconverted(fake, relay):
    """A crafted picture that asks for far more painting than its canvas is
    refused quickly and the file is posted as it came."""
    cid = one_channel_guild(fake)
    s = session(relay)
    s.select_guild("Home")
    sid = s.channels["general"]
    bomb = pict_paint_bomb(2 * 1024 * 1024 - 64)
    s.mac.send(UPLOAD_FILE, upload_payload(sid, "bomb.pict", bomb))
    # Unrefused, this picture costs minutes of painting.
    assert fake.wait_for(lambda: fake.uploads, timeout=20)
    files = [p for p in fake.uploads[0]["parts"] if p["filename"]]
    assert [f["filename"] for f in files] == ["bomb.pict"]
    assert files[0]["data"] == bomb and fake.uploads[0]["channel_id"] == cid
    log = relay.log()
    assert "PICT: rasters paint more than 16 times the 4096x4096 canvas, giving up" in log
    assert "PICT conversion failed, uploading original format" in log
    s.close()


# ------------------------------------------------------------ live events

def test_live_events_only_for_current_channel(fake, relay):
    cid = one_channel_guild(fake)
    ann = user("300000000000000001", "Ann", avatar="ann1")
    s = session(relay)
    s.select_guild("Home")
    sid = s.channels["general"]
    s.select_channel(sid)
    s.drain(quiet=0.3)

    pic = image_attachment(fake, cid, "live.png")
    fake.dispatch("MESSAGE_CREATE", message("5001", ann, "elsewhere", channel_id="999"))
    fake.dispatch("MESSAGE_CREATE", message("5002", ann, "not shown", type=14, channel_id=cid))
    fake.dispatch("MESSAGE_UPDATE", {"id": "5003", "channel_id": cid, "embeds": []})
    fake.dispatch("TYPING_START", {"channel_id": "999", "user_id": "1"})
    fake.dispatch("MESSAGE_CREATE", message("5004", ann, "**hi**", channel_id=cid,
                                            attachments=[pic]))
    frames = s.drain()
    types = [t for t, _ in frames]
    assert types == [MESSAGE_CREATE, IMAGE_DATA, IMAGE_DATA], types
    rec = decode_create(frames[0][1])
    assert rec["channel"] == sid and rec["text"] == b"\x01hi\x01" and rec["flags"] == 0x02
    img_avatar, img_att = (decode_image(p) for _, p in frames[1:])
    assert (img_avatar["id"], img_avatar["kind"]) == (rec["avatar"], 0)
    assert (img_att["id"], img_att["kind"]) == (rec["attachments"][0]["image"], 1)
    relay.wait_log(r"MESSAGE_CREATE in channel 999 \(current=710000000000000001\) - skipped")

    fake.dispatch("MESSAGE_UPDATE", {"id": "5004", "channel_id": cid, "content": "*new* <@1>",
                                     "mentions": [{"id": "1", "username": "zed"}]})
    r = Reader(s.expect(MESSAGE_UPDATE))
    assert (r.u16(), r.u16(), r.s()) == (sid, rec["id"], b"\x02new\x02 @zed")
    fake.dispatch("TYPING_START", {"channel_id": cid, "user_id": "1"})
    r = Reader(s.expect(TYPING_START))
    assert (r.u16(), r.s()) == (sid, b"Someone")
    fake.dispatch("TYPING_START", {"channel_id": cid, "member": {"user": {"username": "zed"}}})
    r = Reader(s.expect(TYPING_START))
    assert (r.u16(), r.s()) == (sid, b"zed")
    fake.dispatch("MESSAGE_DELETE", {"id": "5004", "channel_id": cid})
    r = Reader(s.expect(MESSAGE_DELETE))
    assert (r.u16(), r.u16()) == (sid, rec["id"])
    s.close()


def test_accents_and_emoji_sequences_reach_the_mac_in_mac_os_roman(fake, relay):
    cid = one_channel_guild(fake)
    zoe = user("300000000000000003", "Zo\u00eb \U0001F525")
    text = ("\u00c7a va tr\u00e8s bien, **merci** \u00e0 vous \U0001F602 "
            "\U0001F44D\U0001F3FD \U0001F468\u200d\U0001F469\u200d\U0001F467 "
            "\U0001F1EB\U0001F1F7 \u0141\u00f3d\u017a \u0219 \u00a9\ufe0f <:party:1>")
    mac = (b"\x82a va tr\x8fs bien, \x01merci\x01 \x88 vous (face with tears of joy) "
           b"(+1) (family: man, woman, girl) (flag: France) L\x97dz s \xa9 (party)")
    fake.messages[cid] = [message("6001", zoe, text,
                                  referenced_message=message("6000", zoe, "J\u00fcrgen \u2764\ufe0f"),
                                  message_reference={"message_id": "6000"}, type=19)]
    s = session(relay)
    s.select_guild("Home")
    sid = s.channels["general"]
    (rec,) = s.select_channel(sid)["records"]
    assert rec["author_name"] == b"Zo\x91 (fire)"
    assert rec["text"] == mac
    assert rec["reply_author"] == b"Zo\x91 (fire)" and rec["reply_text"] == b"J\x9frgen (heart)"
    s.drain(quiet=0.3)

    # The same text as a live message and as an edit.
    fake.dispatch("MESSAGE_CREATE", message("6002", zoe, text, channel_id=cid))
    live = decode_create(s.expect(MESSAGE_CREATE))
    assert live["author_name"] == b"Zo\x91 (fire)" and live["text"] == mac
    fake.dispatch("MESSAGE_UPDATE", {"id": "6002", "channel_id": cid, "content": text})
    r = Reader(s.expect(MESSAGE_UPDATE))
    assert (r.u16(), r.u16(), r.s()) == (sid, live["id"], mac)
    s.close()


# ------------------------------------------------------------ forums and threads

def thread(tid, name, count=None, owner=None):
    t = {"id": tid, "name": name, "type": 11}
    if count is not None:
        t["message_count"] = count
    if owner:
        t["owner_id"] = owner
    return t


@pytest.mark.parametrize("active,archived", [(20, 10), (0, 7)])
def test_forum_threads_active_then_archived(fake, relay, active, archived):
    forum = "710000000000000009"
    fake.guilds.append(guild(G1, "Home", [channel(forum, "help", 15)]))
    base = 1 << 40  # snowflakes with a known creation time
    act = [thread(str((base + i) << 22), f"act{i}", i, owner="300000000000000001")
           for i in range(active)]
    arc = [thread(str((base + 100 + i) << 22), f"arc{i}") for i in range(archived)]
    fake.forum_threads[forum] = act
    fake.archived_threads[forum] = arc
    s = session(relay)
    entries = s.select_guild("Home")
    assert entries[0]["kind"] == 4
    batch = s.select_channel(s.channels["help"])
    recs = batch["records"]
    expect = ([f"[act{i}] - {i} messages" for i in range(active)] +
              [f"[arc{i}] - 0 messages" for i in range(archived)])[:25]
    assert [r["text"].decode() for r in recs] == expect
    assert batch["channel"] == s.channels["help"] and batch["flags"] == 0
    first = recs[0]
    created = ((base + (0 if active else 100)) + 1420070400000) // 1000
    assert first["timestamp"] == created and first["author_name"] == b"Thread"
    assert first["avatar"] == NONE and first["reply_to"] == NONE and first["flags"] == 0
    assert (first["author"] != 0) == bool(active)
    assert s.mac.no_frame_within(0.5)  # no member list, no pictures

    # Opening a listed thread loads it into a batch addressed to the forum.
    tid = (act or arc)[0]["id"]
    fake.messages[tid] = [message("950", user("300000000000000001", "Ann"), "in thread")]
    s.mac.send(SELECT_CHANNEL, struct.pack(">H", first["id"]))
    tb = decode_batch(s.expect(MESSAGE_BATCH))
    assert tb["channel"] == s.channels["help"] and tb["records"][0]["text"] == b"in thread"
    relay.wait_log(rf"Thread {tid} -> parent \(sid={s.channels['help']}\)")
    s.close()


# ------------------------------------------------------------ bad input

def test_hostile_json_survives(fake, relay):
    cid = "710000000000000001"
    weird_channels = [
        channel(cid, "general"), 5, "x", None, {"id": 7}, {"type": "text", "name": ["a"]},
        {"id": "1" * 30, "name": "n" * 300, "type": 0, "position": "high",
         "permission_overwrites": [None, 1, {"id": G1, "allow": "z" * 40, "deny": 3}]},
        {"id": "61", "type": 4, "name": "cat", "parent_id": "61"},
        {"id": "62", "type": 0, "name": "loop", "parent_id": "61"},
    ]
    fake.guilds.append({"id": G1, "name": "Home", "channels": weird_channels,
                        "roles": [None, 5, {"id": G1, "permissions": str(VIEW)}]})
    many = [{"filename": f"f{i}.png", "content_type": "image/png",
             "url": f"https://127.0.0.1:1/{i}.png"} for i in range(300)]
    msgs = [
        message("1" * 30, {"id": "2" * 30, "username": "big"}, "a" * 5000),
        message("2", user("3", "Ann"), "broken \xff\xfe utf8 **unterminated `code *x"),
        message("3", "not an object", 12, mentions="x", attachments={"a": 1}),
        message("4", user("3", "Ann"), "many", attachments=many),
        message("5", user("3", "Ann"), "<@" + "9" * 24 + "> <#" + "8" * 30 + "> <@!> <#>",
                type="7", message_reference={"message_id": 5}, referenced_message=[]),
        {"id": "6", "author": None, "timestamp": 5, "type": 7},
        [], None, 17,
    ]
    fake.messages[cid] = msgs
    s = session(relay)
    entries = s.select_guild("Home")
    assert all(len(e["name"].encode("latin-1")) <= 31 for e in entries)
    assert "general" in [e["name"] for e in entries] and "loop" in [e["name"] for e in entries]
    batch = s.select_channel(s.channels["general"])
    recs = {r["text"][:4]: r for r in batch["records"]}
    assert len(batch["records"]) == 6
    for r in batch["records"]:
        assert len(r["text"]) <= 2000 and len(r["author_name"]) <= 31
    assert len(recs[b"aaaa"]["text"]) == 2000
    many_rec = recs[b"many"]
    assert len(many_rec["attachments"]) == 255
    ids = [a["image"] for a in many_rec["attachments"]]
    assert len(set(ids)) == 255 and NONE not in ids
    s.drain()
    fake.dispatch("MESSAGE_CREATE", dict(msgs[3], channel_id=cid))
    live = decode_create(s.expect(MESSAGE_CREATE, timeout=60))
    assert len(live["attachments"]) == 255
    for bad in ([], "x", {"ops": "x"}, {"ops": [{"op": "SYNC", "items": [1, {"member": 5}]}]}):
        fake.dispatch("GUILD_MEMBER_LIST_UPDATE", bad)
    for name in ("MESSAGE_UPDATE", "MESSAGE_DELETE", "TYPING_START"):
        fake.dispatch(name, {"id": 5, "channel_id": cid, "content": None})
        fake.dispatch(name, "junk")
    s.drain()
    assert s.mac.ping(timeout=60)
    s.close()
