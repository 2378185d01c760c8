"""A small made-up account for trying the relay against the fake by hand."""


def seed_demo(fake):
    me = fake.me
    friends = [
        {"id": "100000000000000002", "username": "ann", "global_name": "Ann", "avatar": "ff00aa11"},
        {"id": "100000000000000003", "username": "bo", "global_name": "Bo", "avatar": None},
        {"id": "100000000000000004", "username": "cy", "global_name": None, "avatar": "0badcafe"},
    ]
    for u in friends:
        fake.users[u["id"]] = u
    everyone_perms = "1024"  # VIEW_CHANNEL
    for n, (name, icon) in enumerate([("Classic Macintosh", "c1a551c0"),
                                      ("Retro Computing Club", "e7e7e7e7"),
                                      ("No Icon Server", None)]):
        gid = str(200000000000000000 + n)
        channels = [
            {"id": str(300000000000000000 + n * 10), "type": 4, "name": "Text", "position": 0,
             "guild_id": gid, "permission_overwrites": []},
            {"id": str(300000000000000001 + n * 10), "type": 0, "name": "general", "position": 1,
             "parent_id": str(300000000000000000 + n * 10), "guild_id": gid,
             "permission_overwrites": [], "last_message_id": None},
            {"id": str(300000000000000002 + n * 10), "type": 2, "name": "Voice", "position": 2,
             "guild_id": gid, "permission_overwrites": []},
        ]
        fake.guilds.append({"id": gid, "name": name, "icon": icon, "owner_id": friends[0]["id"],
                            "roles": [{"id": gid, "name": "@everyone", "permissions": everyone_perms,
                                       "position": 0}],
                            "channels": channels})
        fake.my_members[gid] = {"user": me, "roles": [], "nick": None}
        general = channels[1]["id"]
        for i in range(3):
            author = friends[i % len(friends)]
            fake.messages.setdefault(general, []).insert(0, {
                "id": fake.new_id(), "channel_id": general, "type": 0,
                "content": f"Hello from {author['username']} ({i + 1}) in **{name}**",
                "author": author, "timestamp": "2026-01-01T00:00:00+00:00",
                "edited_timestamp": None, "attachments": [], "embeds": [], "mentions": []})
    fake.dm_channels = [
        {"id": "400000000000000001", "type": 1, "recipients": [friends[0]],
         "last_message_id": "400000000000000100"},
        {"id": "400000000000000002", "type": 3, "name": None, "recipients": friends,
         "last_message_id": "400000000000000200"},
    ]
