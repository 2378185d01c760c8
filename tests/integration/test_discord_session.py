"""A Mac session against the fake chat service: authentication, the gateway
life cycle, the server and DM lists, the REST retry policy and bad input.

Each test runs its own fake and relay; heartbeat intervals are short so the
gateway tests stay quick (a reconnect still waits its 5 s back-off).
"""

import json
import os
import re
import struct
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from fakecord.server import FakeDiscord, make_png  # noqa: E402
from fakecord.testca import make_test_ca  # noqa: E402

from fakecord_relay import (AUTH_RESULT, DM_LIST, ERROR, GATEWAY_STATE, GUILD_LIST,  # noqa: E402
                            IMAGE_DATA, STATUS, FakeRelay, auth, decode, frames_until)
from macsim import REQUEST_IMAGE  # noqa: E402

ME = {"id": "100000000000000001", "username": "macfan", "global_name": "Mac Fan",
      "discriminator": "0", "avatar": "a1b2c3d4"}
NONE = 0xFFFF


pytestmark = pytest.mark.fakecord(heartbeat_interval=400, me=ME)


def guild(n, name=None, icon="ic", **extra):
    g = {"id": str(200000000000000000 + n), "roles": [], "channels": []}
    if name is not None:
        g["name"] = name
    if icon:
        g["icon"] = f"{icon}{n:04d}"
    g.update(extra)
    return g


def user(uid, username, global_name=None):
    return {"id": uid, "username": username, "global_name": global_name, "avatar": None}


def ready_mac(relay, depth=1):
    """A Mac that has shaken hands and authenticated up to "Ready"; returns it
    with every decoded frame it received on the way."""
    mac = relay.mac()
    mac.handshake(depth=depth)
    auth(mac)
    seen = frames_until(mac, lambda t, v: t == STATUS and v["text"] == "Ready")
    return mac, seen


def images_after_ready(mac, count, timeout=15):
    out = {}
    deadline = time.monotonic() + timeout
    while len(out) < count:
        t, p = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        if t == IMAGE_DATA:
            v = decode(t, p)
            out[v["id"]] = v
    return out


def state_frames(frames):
    return [v["state"] for t, v in frames if t == GATEWAY_STATE]


# ---------------------------------------------------------------- authentication

def test_auth_ready_lists_and_icons(fake, relay):
    long_name = "A server whose name is much longer than thirty-one bytes"
    fake.guilds = [guild(1, "Classic Macintosh"), guild(2, long_name), guild(3, None),
                   guild(4, "No Icon", icon=None), {"name": "no id at all", "icon": "x"},
                   dict(guild(5, "Empty icon", icon=None), icon="")]
    ann, bo, cy, dee = (user("11", "ann", "Ann"), user("12", "bo", "Bo"),
                        user("13", "cy", "Cy"), user("14", "dee", "Dee"))
    fake.dm_channels = [
        {"id": "300", "type": 1, "recipients": [bo], "last_message_id": "300"},
        {"id": "301", "type": 1, "recipients": [user("15", "solo", "X")]},
        {"id": "500", "type": 3, "name": None, "recipients": [ann, bo, cy, dee],
         "last_message_id": "500"},
        {"id": "400", "type": 3, "name": "Book club", "recipients": [ann],
         "last_message_id": "400"},
        {"id": "250", "type": 1, "recipients": [], "last_message_id": "250"},
    ]
    mac, seen = ready_mac(relay)

    kinds = [t for t, _ in seen]
    # what AUTH itself answers, in order
    assert kinds[:5] == [STATUS, AUTH_RESULT, IMAGE_DATA, STATUS, GATEWAY_STATE]
    assert seen[0][1] == {"stage": 0, "progress": 255, "text": "Authenticating..."}
    result = seen[1][1]
    assert (result["result"], result["text"], result["discriminator"]) == (0, "Mac Fan", "0")
    avatar = seen[2][1]
    assert (avatar["id"], avatar["kind"], avatar["width"], avatar["height"], avatar["depth"]) == \
        (0xFFFE, 0, 32, 32, 1)
    assert seen[3][1] == {"stage": 1, "progress": 255, "text": "Connecting to Discord..."}
    assert seen[4][1] == {"state": 1}
    # then READY: state 2, servers, DMs, "Ready"
    assert kinds[5:] == [GATEWAY_STATE, GUILD_LIST, DM_LIST, STATUS]
    assert seen[5][1] == {"state": 2}
    assert seen[-1][1] == {"stage": 5, "progress": 100, "text": "Ready"}

    servers = seen[6][1]
    names = [s["name"] for s in servers]
    assert names == [b"Classic Macintosh", long_name.encode()[:31], b"Unknown", b"No Icon",
                     b"Empty icon"]
    assert len({s["id"] for s in servers}) == 5 and all(s["flags"] == 0 for s in servers)
    assert [s["icon"] == NONE for s in servers] == [False, False, False, True, True]
    icon_ids = {s["icon"] for s in servers if s["icon"] != NONE}
    assert len(icon_ids) == 3

    icons = images_after_ready(mac, 3)
    assert set(icons) == icon_ids
    for v in icons.values():
        assert v["kind"] == 2 and v["depth"] == 1
        assert 1 <= v["width"] <= 32 and 1 <= v["height"] <= 32 and v["data"]
    assert {r["path"] for r in fake.cdn_requests()} >= {
        f"/icons/{g['id']}/{g['icon']}.png" for g in fake.guilds[:3]}

    dms = seen[7][1]
    assert [d["name"] for d in dms] == [b"Ann, Bo, Cy", b"Book club", b"Bo", b"DM", b"solo"]
    assert dms[1]["recipient"] == NONE and dms[0]["recipient"] == NONE
    assert dms[2]["recipient"] not in (NONE, result["user"])
    assert dms[3]["recipient"] == NONE  # no recipients at all

    # IDENTIFY checked key by key by the fake, and the token in no log line
    assert fake.gw_sent(op=2) and fake.identify_errors == []
    relay.wait_log("READY: 5 guilds, 5 DMs")  # the server without an ID is not kept
    assert fake.token not in relay.log()
    assert fake.token not in relay.file_log()
    assert "<redacted>" in relay.log()


@pytest.mark.threads  # the REST share object and its locks
def test_icons_of_ten_servers_reuse_a_few_connections(fake, relay):
    fake.guilds = [guild(i, f"Server {i}") for i in range(10)]
    mac, seen = ready_mac(relay)
    servers = [v for t, v in seen if t == GUILD_LIST][0]
    icons = images_after_ready(mac, 10)
    assert set(icons) == {s["icon"] for s in servers}
    # AUTH (users/@me), the own avatar, READY's DM fetch and ten icons; the
    # icons go side by side, over the fake's HTTP/1.1 on up to six connections
    print(f"REST+CDN connections: {fake.rest_connections} for "
          f"{len(fake.requests)} requests")
    assert len(fake.requests) >= 12
    assert fake.rest_connections <= 6


@pytest.mark.threads  # the multi handle shares the session's connection cache
def test_icons_fetched_side_by_side_reach_the_mac_in_list_order(fake, relay):
    """Earlier icons answer later and one is missing: the others still come in
    server-list order, each with the bytes a request for it alone gives."""
    fake.guilds = [guild(i, f"Server {i}") for i in range(8)]
    for i, g in enumerate(fake.guilds):
        action = {"delay": 0.04 * (8 - i)}
        if i == 2:
            action["status"] = 404
        fake.fail("GET", f"/icons/{g['id']}/{g['icon']}.png", action)
    mac, seen = ready_mac(relay)
    servers = [v for t, v in seen if t == GUILD_LIST][0]
    expected = [s["icon"] for i, s in enumerate(servers) if i != 2]
    pushed = []
    while len(pushed) < len(expected):
        t, p = mac.recv_frame(timeout=15)
        if t == IMAGE_DATA:
            pushed.append(p)
    assert [decode(IMAGE_DATA, p)["id"] for p in pushed] == expected
    assert 1 < fake.cdn_max_in_flight <= 6, fake.cdn_max_in_flight
    for icon_id, p in zip(expected, pushed):
        mac.send(REQUEST_IMAGE, struct.pack(">HB", icon_id, 2))
        while (t := mac.recv_frame(timeout=15))[0] != IMAGE_DATA:
            pass
        assert t[1] == p, icon_id
    assert mac.no_frame_within(0.5)  # the missing icon is not sent later either


def test_invalid_token_then_a_second_auth_succeeds(tmp_path, fake):
    relay = FakeRelay(tmp_path, fake, saved_token="not-the-right-token")
    try:
        mac = relay.mac()
        auth(mac)
        seen = frames_until(mac, lambda t, v: t == AUTH_RESULT)
        assert [t for t, _ in seen] == [STATUS, AUTH_RESULT]
        assert seen[1][1] == {"result": 1, "text": "Invalid token", "discriminator": "0",
                              "user": 0}
        relay.wait_log("Token validation failed")
        assert mac.no_frame_within(0.5)
        assert fake.gateway_connections == 0
        assert len(fake.api_requests("GET", "/users/@me")) == 1  # 401 is not retried

        fake.token = "not-the-right-token"
        auth(mac)
        seen = frames_until(mac, lambda t, v: t == STATUS and v["text"] == "Ready")
        assert [v for t, v in seen if t == AUTH_RESULT][0]["result"] == 0
        assert "not-the-right-token" not in relay.log()
    finally:
        relay.stop_cleanly()


def test_saved_token_wins_over_the_macs(fake, relay):
    mac = relay.mac()
    auth(mac, "token-the-mac-sent")
    frames_until(mac, lambda t, v: t == STATUS and v["text"] == "Ready")
    assert {r["headers"]["Authorization"] for r in fake.api_requests()} == {fake.token}
    assert fake.gw_sent(op=2)[0]["d"]["token"] == fake.token


def test_certificate_from_another_ca_is_refused(tmp_path, ca):
    other = make_test_ca(str(tmp_path / "other"), name="other")
    fake = FakeDiscord(other).start()
    try:
        relay = FakeRelay(tmp_path, fake, env_extra={"VLRELAY_CA_FILE": ca.ca_cert})
        try:
            mac = relay.mac()
            auth(mac)
            seen = frames_until(mac, lambda t, v: t == AUTH_RESULT)
            assert seen[-1][1]["text"] == "Cannot reach Discord"
            assert not fake.api_requests()  # the TLS handshake never completed
            assert re.search(r"REST: GET /users/@me failed: .*(SSL|certificate)", relay.log())
        finally:
            relay.stop()
    finally:
        fake.stop()


def test_repeated_auth_replaces_rest_and_gateway(fake, relay):
    mac, _ = ready_mac(relay)
    first = fake.gw
    auth(mac)
    seen = frames_until(mac, lambda t, v: t == STATUS and v["text"] == "Ready")
    assert [v for t, v in seen if t == AUTH_RESULT][0]["result"] == 0
    assert fake.wait_for(lambda: first.closed_code is not None, 5)
    assert len(fake.gw_conns) == 2 and fake.gw_conns[1].closed_code is None
    assert len(fake.gw_sent(op=2)) == 2


# ---------------------------------------------------------------- READY variants

def test_ready_with_properties_only_and_dms_without_recipients(fake, relay):
    fake.guilds = [guild(1, "From properties")]
    fake.ready_guilds_as_properties = True
    fake.dm_channels = [{"id": "301", "type": 1, "recipients": [user("12", "bo", "Bo")],
                         "last_message_id": "10"}]
    fake.ready_dm_without_recipients = True
    mac, seen = ready_mac(relay)
    servers = [v for t, v in seen if t == GUILD_LIST][0]
    assert servers[0]["name"] == b"From properties" and servers[0]["icon"] != NONE
    assert [d["name"] for d in [v for t, v in seen if t == DM_LIST][0]] == [b"Bo"]
    assert len(fake.api_requests("GET", "/users/@me/channels")) == 1


def test_guild_create_appends_or_replaces_in_place(fake, relay):
    fake.guilds = [guild(1, "One"), guild(2, "Two")]
    mac, seen = ready_mac(relay)
    images_after_ready(mac, 2)
    first = [v for t, v in seen if t == GUILD_LIST][0]

    fake.dispatch("GUILD_CREATE", dict(guild(3, "Three"), channels=[{"id": "9", "type": 0}]))
    lists = frames_until(mac, lambda t, v: t == GUILD_LIST)
    after = lists[-1][1]
    assert [s["name"] for s in after] == [b"One", b"Two", b"Three"]
    assert [s["id"] for s in after[:2]] == [s["id"] for s in first]
    assert [s["icon"] for s in after[:2]] == [s["icon"] for s in first]

    fake.dispatch("GUILD_CREATE", guild(1, "One renamed"))
    after = frames_until(mac, lambda t, v: t == GUILD_LIST)[-1][1]
    assert [s["name"] for s in after] == [b"One renamed", b"Two", b"Three"]
    assert after[0]["id"] == first[0]["id"]


def test_guild_create_sends_only_icons_the_mac_lacks(fake, relay):
    fake.guilds = [guild(1, "One"), guild(2, "Two"), guild(3, "Three")]
    mac, _ = ready_mac(relay)
    first = images_after_ready(mac, 3)
    cdn_before = len(fake.cdn_requests())

    repeats = 10
    for _ in range(repeats):
        fake.dispatch("GUILD_CREATE", guild(1, "One"))
    fake.dispatch("GUILD_CREATE", guild(2, "Two", icon="new"))  # changed icon hash
    fake.dispatch("GUILD_CREATE", guild(4, "Four"))             # a server the Mac lacks
    seen, lists = [], 0
    while lists < repeats + 2:
        t, p = mac.recv_frame(timeout=15)
        seen.append((t, decode(t, p)))
        lists += t == GUILD_LIST
    while True:  # whatever follows the last list
        try:
            t, p = mac.recv_frame(timeout=1.0)
        except OSError:
            break
        seen.append((t, decode(t, p)))

    last = [v for t, v in seen if t == GUILD_LIST][-1]
    icons = [v for t, v in seen if t == IMAGE_DATA]
    assert sorted(v["id"] for v in icons) == sorted([last[1]["icon"], last[3]["icon"]])
    assert last[0]["icon"] in first
    assert last[1]["icon"] not in first
    assert len(fake.cdn_requests()) - cdn_before == 2


# ---------------------------------------------------------------- gateway life cycle

def test_heartbeat_is_null_before_any_dispatch(fake, relay):
    fake.auto_ready = False
    fake.heartbeat_interval = 200
    mac = relay.mac()
    auth(mac)
    beats = fake.wait_for(lambda: fake.gw_sent(op=1), 5)
    assert beats[0] == {"op": 1, "d": None}
    assert fake.gw_sent(op=2)


def test_resume_after_a_plain_close_and_after_a_reconnect_request(fake, relay):
    mac, _ = ready_mac(relay)
    first = fake.gw
    fake.dispatch("TYPING_START", {"channel_id": "1"})
    seq = fake.seq
    fake.close_gateway(1000)
    frames = frames_until(mac, lambda t, v: t == GATEWAY_STATE)
    assert state_frames(frames) == [0]
    assert fake.wait_for(lambda: len(fake.gw_conns) >= 2, 10)
    second = fake.gw
    assert second.port == fake.resume_port  # host:port of resume_gateway_url honoured
    resume = fake.wait_for(lambda: fake.gw_sent(op=6, conn=second), 5)
    assert resume[0]["d"] == {"token": fake.token, "session_id": first.session_id, "seq": seq}
    assert not fake.gw_sent(op=2, conn=second)
    frames = frames_until(mac, lambda t, v: t == GATEWAY_STATE)
    assert state_frames(frames) == [2]

    # op 7: the relay closes with 4000 so the session stays resumable
    fake.send_op(7)
    assert fake.wait_for(lambda: second.closed_code is not None, 5)
    assert second.closed_code == 4000
    assert fake.wait_for(lambda: len(fake.gw_conns) >= 3, 10)
    assert fake.wait_for(lambda: fake.gw_sent(op=6, conn=fake.gw_conns[2]), 5)


def test_close_4009_reidentifies_on_the_default_host(fake, relay):
    mac, _ = ready_mac(relay)
    fake.close_gateway(4009)
    relay.wait_log("GW: close code 4009, session invalidated")
    assert fake.wait_for(lambda: len(fake.gw_conns) >= 2, 10)
    second = fake.gw
    assert second.port == fake.gateway_port
    assert fake.wait_for(lambda: fake.gw_sent(op=2, conn=second), 5)
    assert not fake.gw_sent(op=6, conn=second)


def test_invalid_session_false_reidentifies_on_the_same_connection(fake, relay):
    mac, _ = ready_mac(relay)
    fake.send_op(9, False)
    assert fake.wait_for(lambda: len(fake.gw_sent(op=2)) == 2, 5)
    old_session = fake.gw.session_id
    # the fresh IDENTIFY got a new READY, so a resumable INVALID_SESSION now
    # resumes that new session
    assert fake.wait_for(lambda: fake.gw.session_id != old_session or
                         len(fake.gw_sent(op=2)) == 2, 5)
    fake.wait_for(lambda: relay.log().count("GW: READY, session=") == 2, 5)
    fake.send_op(9, True)
    resume = fake.wait_for(lambda: fake.gw_sent(op=6), 5)
    assert resume[0]["d"]["session_id"] == fake.gw.session_id
    assert len(fake.gw_conns) == 1


def test_no_reconnect_after_4004(fake, relay):
    mac, _ = ready_mac(relay)
    fake.close_gateway(4004)
    relay.wait_log(r"GW: authentication failed \(4004\), token is invalid")
    assert state_frames(frames_until(mac, lambda t, v: t == GATEWAY_STATE)) == [0]
    time.sleep(6)
    assert len(fake.gw_conns) == 1
    assert "reconnecting in" not in relay.log()


def test_zombie_closes_tells_the_mac_and_resumes(fake, relay):
    fake.heartbeat_interval = 300
    mac, _ = ready_mac(relay)
    first = fake.gw
    fake.withhold_acks = True
    frames = frames_until(mac, lambda t, v: t == GATEWAY_STATE, timeout=5)
    assert state_frames(frames) == [0]
    relay.wait_log("GW: heartbeat not ACKed, connection is zombie")
    assert fake.wait_for(lambda: first.closed_code is not None, 5)
    assert first.closed_code == 4000
    fake.withhold_acks = False
    assert fake.wait_for(lambda: len(fake.gw_conns) >= 2, 10)
    assert fake.wait_for(lambda: fake.gw_sent(op=6, conn=fake.gw), 5)
    assert state_frames(frames_until(mac, lambda t, v: t == GATEWAY_STATE)) == [2]


# ---------------------------------------------------------------- REST policy

def _auth_result(mac):
    auth(mac)
    return frames_until(mac, lambda t, v: t == AUTH_RESULT, timeout=20)[-1][1]


def test_rest_retry_policy(tmp_path, fake, relay):
    # A successful check stands for a minute, so the failures come first and
    # each success runs in a relay of its own.
    mac = relay.mac()
    me = "/users/@me"

    fake.fail("GET", me, *[{"status": 429, "retry_after": 0.05}] * 3)
    assert _auth_result(mac)["text"] == "Discord error 429"
    assert len(fake.api_requests("GET", me)) == 3

    fake.requests.clear()
    fake.fail("GET", me, {"status": 404, "body": {"message": "Unknown User"}})
    assert _auth_result(mac)["text"] == "Discord error 404"
    assert len(fake.api_requests("GET", me)) == 1
    relay.wait_log(r"REST: GET /users/@me returned 404")

    fake.requests.clear()
    fake.fail("GET", me, {"status": 500}, {"status": 503})
    started = time.monotonic()
    assert _auth_result(mac)["result"] == 0
    assert time.monotonic() - started >= 3.5  # two 2-second pauses
    assert len(fake.api_requests("GET", me)) == 3

    second = FakeRelay(tmp_path / "second", fake)
    try:
        fake.requests.clear()
        fake.fail("GET", me, {"status": 429, "retry_after": 0.05})
        assert _auth_result(second.mac())["result"] == 0
        assert len(fake.api_requests("GET", me)) == 2
        second.wait_log(r"REST: rate limited on GET /users/@me, retrying in 0\.1s")
    finally:
        second.stop_cleanly()
    relay.wait_log(r"REST: response body: .*Unknown User")
    relay.wait_log(r"REST: rate limited on GET /users/@me, retrying in 0\.1s")


def test_image_fetch_is_https_only_and_capped(fake, relay):
    fake.guilds = [guild(1, "Fine"), guild(2, "To http"), guild(3, "To file"),
                   guild(4, "Huge"), guild(5, "Fine too")]
    size = 32
    base = f"https://127.0.0.1:{fake.rest_port}"
    fake.redirects[f"/icons/{fake.guilds[1]['id']}/{fake.guilds[1]['icon']}.png"] = \
        f"http://127.0.0.1:{fake.rest_port}/icons/x/y.png"
    fake.redirects[f"/icons/{fake.guilds[2]['id']}/{fake.guilds[2]['icon']}.png"] = \
        "file:///etc/hostname"
    huge = make_png(size, size, (1, 2, 3)) + b"\0" * (51 * 1024 * 1024)
    fake.images[f"/icons/{fake.guilds[3]['id']}/{fake.guilds[3]['icon']}.png"] = huge
    fake.redirects[f"/icons/{fake.guilds[4]['id']}/{fake.guilds[4]['icon']}.png"] = \
        f"{base}/icons/{fake.guilds[0]['id']}/{fake.guilds[0]['icon']}.png"
    mac, seen = ready_mac(relay)
    servers = [v for t, v in seen if t == GUILD_LIST][0]
    icons = images_after_ready(mac, 2, timeout=30)
    assert set(icons) == {servers[0]["icon"], servers[4]["icon"]}
    assert mac.no_frame_within(1.0)
    relay.wait_log("REST: image larger than")
    assert len(re.findall(r"REST: image fetch failed: ", relay.log())) == 3


# ---------------------------------------------------------------- bad input

def test_hostile_gateway_data_is_survived(fake, relay):
    # Sending 20 MB keeps the fake from acknowledging heartbeats for a while.
    fake.heartbeat_interval = 20000
    mac, _ = ready_mac(relay)
    for d in [None, 5, "x", [], {"guilds": 7, "private_channels": {"a": 1}},
              {"guilds": [None, 1, {"id": 5, "name": ["x"], "icon": {}}, {"properties": 3}],
               "private_channels": [None, {"id": 7}, {"id": "8", "type": "3",
                                                      "recipients": [None, 3]}]}]:
        fake.dispatch("READY", d)
    fake.dispatch("GUILD_CREATE", {"name": "no id"})
    fake.dispatch("GUILD_CREATE", {"id": "77", "channels": {"not": "a list"}})
    fake.dispatch("GUILD_CREATE", {"id": "78", "name": "many",
                                   "channels": [{"id": str(i)} for i in range(20000)]})
    fake.send_raw("not json")
    fake.send_raw('{"op": "0"}')
    fake.send_raw('{"op": 0, "t": 5, "s": "x", "d": 1}')
    fake.send_raw(json.dumps({"op": 0, "t": "NOPE", "s": 999999999999, "d": {}}))
    fake.send_raw('{"op":0,"t":"BIG","s":1,"d":"' + "a" * (20 * 1024 * 1024) + '"}')
    fake.dispatch("GUILD_CREATE", guild(9, "After the flood"))
    relay.wait_log("GW event: BIG", timeout=20)  # within the bound: handed on whole
    relay.wait_log("GUILD_CREATE: 200000000000000009 name=After the flood", timeout=20)
    mac.send(13)  # PING: the session still answers
    frames_until(mac, lambda t, v: t == 146)
    assert relay.proc.poll() is None


@pytest.mark.parametrize("sent,used", [(5, 1000), (-20, 1000), (10**12, 600000)])
def test_heartbeat_interval_out_of_range_is_clamped(fake, relay, sent, used):
    fake.heartbeat_interval = sent
    ready_mac(relay)
    assert relay.wait_log(rf"GW: heartbeat_interval {sent} out of range, using {used}ms")
    assert relay.wait_log(rf"GW: HELLO received, heartbeat_interval={used}\b")
    before = len(fake.gw_sent(op=1))
    time.sleep(2.5)
    beats = len(fake.gw_sent(op=1))
    if used == 1000:  # one a second, not one every few milliseconds
        assert beats - before <= 3, f"{beats - before} heartbeats in 2.5 s for {sent}"
    else:  # the first beat is minutes away
        assert beats == 0, f"{beats} heartbeats for {sent}"


MIB = 1024 * 1024


@pytest.mark.parametrize("size,chunked,accepted", [
    (65 * MIB, False, False),  # refused from its Content-Length
    (65 * MIB, True, False),   # refused while it arrives
    (63 * MIB, True, True),
])
def test_rest_answer_size_is_capped_at_64_mib(fake, relay, size, chunked, accepted):
    me = json.dumps(ME).encode()
    fake.fail("GET", "/users/@me", {"raw": me + b" " * (size - len(me)), "chunked": chunked})
    result = _auth_result(relay.mac())
    assert (result["result"] == 0) == accepted, result
    refused = r"REST: answer to GET /users/@me larger than 67108864 bytes, refused"
    if accepted:
        assert not re.search(refused, relay.log())
    else:
        assert relay.wait_log(refused)
        assert len(fake.api_requests("GET", "/users/@me")) == 1  # not retried


def test_control_bytes_from_the_service_are_escaped_in_the_log(fake, relay):
    mac, _ = ready_mac(relay)  # held: the session lives as long as its Mac
    fake.dispatch("GUILD_CREATE", guild(9, "Evil\n00:00:00 [ERROR] forged\x1b[2J\x7f\tend"))
    escaped = r"name=Evil\x0a00:00:00 [ERROR] forged\x1b[2J\x7f\x09end"
    assert relay.wait_log(re.escape(escaped))
    for text in (relay.log(), relay.file_log()):
        assert escaped in text
        assert not re.search(r"^00:00:00 \[ERROR\] forged", text, re.M)
        assert not re.search(r"[\x01-\x08\x0b-\x1f\x7f]", text)


# ---------------------------------------------------------------- standalone fake

def test_standalone_fake_serves_a_mac(tmp_path):
    tests_dir = os.path.join(os.path.dirname(__file__), "..")
    token_file = tmp_path / "token.json"
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "fakecord", "--token-file",
                             str(token_file), "--ca-dir", str(tmp_path / "ca")],
                            cwd=tests_dir, stdout=subprocess.PIPE, text=True)
    try:
        env = {}
        for line in proc.stdout:
            if line.startswith("export "):
                k, v = line[len("export "):].strip().split("=", 1)
                env[k] = v
            if line.startswith("# Ctrl-C"):
                break
        assert set(env) >= {"VLRELAY_API_BASE", "VLRELAY_GATEWAY", "VLRELAY_CA_FILE"}
        token = json.loads(token_file.read_text())["token"]

        class Stub:  # what FakeRelay needs from a fake
            def __init__(self):
                self.token = token

            def env(self):
                return env

        relay = FakeRelay(tmp_path / "r", Stub())
        try:
            mac, seen = ready_mac(relay)
            servers = [v for t, v in seen if t == GUILD_LIST][0]
            assert len(servers) == 3
            assert len([v for t, v in seen if t == DM_LIST][0]) == 2
            images_after_ready(mac, 2)
        finally:
            relay.stop()
    finally:
        proc.terminate()
        proc.wait(10)
