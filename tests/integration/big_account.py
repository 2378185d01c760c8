"""READY messages of big accounts, built from real payload shapes.

The shapes come from ../shared/corpora/discord/ (read at run time, never
copied here): the captured GUILD_CREATE of discord4j gives a server's fields;
its roles and the documented role give the roles; its channels and the
documented text, announcement, news and forum channels give the channels,
the documented category the categories; READY of the same source gives the
account; the documented DM channel gives the DMs. A server of the account is
that server with fresh IDs and names, `roles` roles and `channels` channels
taken in turn from those shapes (every 20th a category holding the ones after
it), without the member and presence lists, which an account's READY does not
carry per server. Used by the integration tests and
by measure_big_account.py.
"""

import copy
import json
import os

CORPORA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                       "corpora", "discord")

GUILD_BASE = 300000000000000000
ROLE_BASE = 400000000000000000
CHANNEL_BASE = 500000000000000000
DM_BASE = 600000000000000000
CATEGORY_EVERY = 20


def _load(path):
    with open(os.path.join(CORPORA, path), encoding="utf-8") as f:
        return json.load(f)


def shapes():
    guild = _load("discord4j/gateway/GuildCreate.json")["d"]
    guild["roles"].append(_load("userdoccers/example_role.json"))
    guild["channels"] += [_load(f) for f in (
        "api-docs/example_guild_text_channel.json", "api-docs/example_announcement_channel.json",
        "userdoccers/example_news_channel.json", "userdoccers/example_forum_channel.json")]
    guild["category"] = _load("userdoccers/example_category_channel.json")
    ready = _load("discord4j/gateway/Ready.json")["d"]
    dm = _load("api-docs/example_dm_channel.json")
    return guild, ready, dm


def guild_id(n):
    return str(GUILD_BASE + n)


def guild_name(n):
    return f"Server {n:03d}"


def channel_id(n, i):
    return str(CHANNEL_BASE + n * 10000 + i)


def channel_name(i):
    return f"chan-{i:03d}"


def make_guild(template, n, roles, channels, icons=False):
    """Server number `n` in the template's shape; without `icons` it has none
    (hundreds of icon fetches are not what these accounts measure)."""
    g = copy.deepcopy(template)
    category_shape = g.pop("category")
    for key in ("members", "presences", "voice_states"):
        g[key] = []
    gid = guild_id(n)
    g["id"] = gid
    g["name"] = guild_name(n)
    g["icon"] = f"{n:032x}" if icons else None
    g["owner_id"] = str(ROLE_BASE - 1)
    src_roles = template["roles"]
    g["roles"] = []
    for i in range(roles):
        r = copy.deepcopy(src_roles[i % len(src_roles)])
        # The first role is @everyone, whose ID is the server's.
        r["id"] = gid if i == 0 else str(ROLE_BASE + n * 1000 + i)
        r["name"] = "@everyone" if i == 0 else f"role {i}"
        r["position"] = i
        g["roles"].append(r)
    src_channels = template["channels"]
    g["channels"] = []
    category = None
    for i in range(channels):
        if i % CATEGORY_EVERY == 0:
            ch = copy.deepcopy(category_shape)
            ch["parent_id"] = None
        else:
            ch = copy.deepcopy(src_channels[i % len(src_channels)])
            ch["parent_id"] = category
        ch["id"] = channel_id(n, i)
        ch["guild_id"] = gid
        ch["name"] = channel_name(i)
        ch["position"] = i
        # Everyone may see every channel: the lists hold them all.
        ch["permission_overwrites"] = [{"type": 0, "id": gid, "deny": "2048", "allow": "0"}]
        if i % CATEGORY_EVERY == 0:
            category = ch["id"]
        g["channels"].append(ch)
    return g


def ready_data(servers, roles=50, channels=200, dms=50, session_id="big0123456789",
               resume_url=None, icons=False):
    guild, ready, dm = shapes()
    d = copy.deepcopy(ready)
    d["guilds"] = [make_guild(guild, n, roles, channels, icons) for n in range(servers)]
    d["private_channels"] = []
    for i in range(dms):
        ch = copy.deepcopy(dm)
        ch["id"] = str(DM_BASE + i)
        ch["last_message_id"] = str(DM_BASE + 5000 + i)
        for j, r in enumerate(ch.get("recipients", [])):
            r["id"] = str(DM_BASE + 100000 + i * 10 + j)
            r["username"] = f"friend{i}"
        d["private_channels"].append(ch)
    d["session_id"] = session_id
    if resume_url:
        d["resume_gateway_url"] = resume_url
    return d


def over_bound_text(size):
    """A READY of `size` bytes whose "d" is mostly one long string."""
    head, tail = '{"t":"READY","s":1,"op":0,"d":{"v":9,"pad":"', '"}}'
    return head + "x" * (size - len(head) - len(tail)) + tail


def ready_text(servers, roles=50, channels=200, dms=50, **kw):
    """The whole READY message, in the service's order (t, s, op, then d)."""
    d = ready_data(servers, roles, channels, dms, **kw)
    return json.dumps({"t": "READY", "s": 1, "op": 0, "d": d}, separators=(",", ":"))


# The accounts of the measurements: 100 and 200 servers of 50 roles and 200
# channels, and 200 bigger servers (100 roles, 490 channels) for about 40 MiB.
ACCOUNTS = {
    "100": dict(servers=100, roles=50, channels=200),
    "200": dict(servers=200, roles=50, channels=200),
    "40mib": dict(servers=200, roles=100, channels=490),
}
