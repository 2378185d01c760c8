// Member list: who in the current server is online, idle or busy, sorted by
// name, with their avatars fed to the Mac in the background.
//
// A user account rarely gets the members in the guild object, so the list
// usually comes from a lazy member-list request on the gateway, answered by a
// GUILD_MEMBER_LIST_UPDATE. Only its SYNC ops are used, and at most one per
// server each 60 s, counted per session: the service sends a stream of them
// while a channel is open, and each would rebuild the list and restart the
// avatar feed.
//
// The avatars follow from a repeating timer, one picture per 200 ms tick, so
// a channel's messages are never held up behind a long member list. The
// timer skips its ticks while a channel selection is loading.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "discord/gateway.h"
#include "relay/relay.h"
#include "session/client_internal.h"

#define MEMBER_SYNC_INTERVAL_MS 60000

namespace {

uint8_t presence_code(const char *status) {
    if (!status) return 0;
    if (strcmp(status, "online") == 0) return KLP_PRESENCE_ONLINE;
    if (strcmp(status, "idle") == 0) return KLP_PRESENCE_IDLE;
    if (strcmp(status, "dnd") == 0) return KLP_PRESENCE_DND;
    return 0;
}

const char *presence_status(const cJSON *member, const char *user_id, const cJSON *presences) {
    const cJSON *own = json_object(member, "presence");
    if (own) return json_string(own, "status");
    const cJSON *p = nullptr;
    cJSON_ArrayForEach(p, presences) {
        if (text_equal(json_string(json_object(p, "user"), "id"), user_id))
            return json_string(p, "status");
    }
    return nullptr;
}

const char *avatar_hash_of(const cJSON *members, const char *user_id) {
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, members) {
        const cJSON *user = json_object(m, "user");
        if (text_equal(json_string(user, "id"), user_id)) return json_string(user, "avatar");
    }
    return nullptr;
}

} // namespace

int member_cmp_name(const member_entry *a, const member_entry *b) {
    return strcasecmp(a->name, b->name);
}

void request_member_list(client *c, const char *channel_id) {
    if (!c || !channel_id) return;
    const char *guild_id = nullptr;
    if (!channel_cache_find(c, channel_id, &guild_id)) return;
    safe_strcpy(c->member_guild_id, guild_id, sizeof c->member_guild_id);

    const cJSON *guild = client_find_guild(c, c->member_guild_id);
    const cJSON *members = json_array(guild, "members");
    if (cJSON_GetArraySize(members) > 0) {
        process_and_send_members(c, members, json_array(guild, "presences"));
        return;
    }
    if (c->gw_wanted)
        client_gw_call(c, CLIENT_GW_MEMBER_LIST, c->member_guild_id, channel_id, nullptr);
}

void gw_on_member_list_update(client *c, const cJSON *data) {
    const cJSON *ops = json_array(data, "ops");
    if (!c || !ops) return;
    uint64_t now = vl_now_ms();

    if (strcmp(c->member_sync_guild, c->current_guild_id) != 0) {
        c->member_sync_ms = 0;
        safe_strcpy(c->member_sync_guild, c->current_guild_id);
    }

    bool has_sync = false;
    const cJSON *op = nullptr;
    cJSON_ArrayForEach(op, ops) {
        if (text_equal(json_string(op, "op"), "SYNC") &&
            cJSON_GetArraySize(json_array(op, "items")) > 0)
            has_sync = true;
    }
    if (!has_sync) return;
    if (c->member_sync_ms != 0 && now - c->member_sync_ms < MEMBER_SYNC_INTERVAL_MS) return;
    c->member_sync_ms = now;

    vlr_log_debug("MEMBER_LIST_UPDATE: %d ops (processing)", cJSON_GetArraySize(ops));
    cJSON *members = cJSON_CreateArray();
    if (!members) return;
    int collected = 0;
    cJSON_ArrayForEach(op, ops) {
        if (!text_equal(json_string(op, "op"), "SYNC")) continue;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, json_array(op, "items")) {
            const cJSON *member = json_object(item, "member");
            if (!member) continue;
            cJSON *copy = cJSON_Duplicate(member, 1);
            if (!copy) continue;
            cJSON_AddItemToArray(members, copy);
            collected++;
        }
    }
    vlr_log_debug("Member list update holds %d members", collected);
    if (collected > 0) {
        const cJSON *presences = nullptr;
        if (c->member_guild_id[0])
            presences = json_array(client_find_guild(c, c->member_guild_id), "presences");
        process_and_send_members(c, members, presences);
    }
    cJSON_Delete(members);
}

void process_and_send_members(client *c, const cJSON *members, const cJSON *presences) {
    if (!c || cJSON_GetArraySize(members) <= 0) return;
    int size = client_avatar_size(c);

    std::vector<member_entry> entries;
    entries.reserve(static_cast<size_t>(cJSON_GetArraySize(members)));
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, members) {
        const cJSON *user = json_object(m, "user");
        const char *user_id = json_string(user, "id");
        if (!user_id || strcmp(user_id, "0") == 0) continue;

        const char *name = json_string(m, "nick");
        if (!name) name = user_display_name(user);
        if (!name) name = "Unknown";

        uint8_t presence = presence_code(presence_status(m, user_id, presences));
        if (presence == 0) continue;

        char url[512];
        user_avatar_url(c, user, url, sizeof url); // user_id is real: checked above
        uint16_t avatar_id = KLP_ID_NONE;
        int cached = image_cache_lookup_url(c, url);
        if (cached >= 0) {
            avatar_id = static_cast<uint16_t>(cached);
        } else if (!avatar_was_sent(c, user_id)) {
            avatar_id = image_cache_put(c, url, next_image_id(c), VL_IMAGE_ORIGIN_AVATAR);
            avatar_mark_sent(c, user_id);
        }

        member_entry e{};
        e.short_id = idmap_short_id(&c->user_map, user_id);
        strip_emoji_text(name, e.name, sizeof e.name);
        if (!e.name[0]) continue;
        e.presence = presence;
        e.avatar_id = avatar_id;
        entries.push_back(e);
    }

    std::sort(entries.begin(), entries.end(), [](const member_entry &a, const member_entry &b) {
        return member_cmp_name(&a, &b) < 0;
    });
    if (entries.size() > KLP_MAX_MEMBER_ENTRIES) entries.resize(KLP_MAX_MEMBER_ENTRIES);

    if (!entries.empty()) {
        std::vector<klp_member_entry> wire;
        for (const member_entry &e : entries)
            wire.push_back({e.short_id, e.name, e.presence, e.avatar_id});
        size_t len = 0;
        uint8_t *frame = klp_build_member_list(&len, wire.data(), static_cast<int>(wire.size()));
        if (client_send_frame(c, frame, len) != VL_ERR_NOMEM)
            vlr_log_debug("Sent %d members", static_cast<int>(wire.size()));
    }

    vl_ring_clear(c->avatar_queue);
    for (const member_entry &e : entries) {
        if (vl_ring_full(c->avatar_queue)) break;
        if (e.avatar_id == KLP_ID_NONE) continue;
        const char *user_id = idmap_get_snowflake(&c->user_map, e.short_id);
        char url[512];
        build_avatar_url(url, sizeof url, user_id, avatar_hash_of(members, user_id), size);
        int cached = image_cache_lookup_url(c, url);
        client_avatar_item *item = vl_ring_push(c->avatar_queue);
        safe_strcpy(item->url, url);
        item->image_id = cached >= 0 ? static_cast<uint16_t>(cached) : e.avatar_id;
    }
    int queued = static_cast<int>(c->avatar_queue.count);

    if (queued > 0) {
        vlr_log_debug("Queued %d member avatars for background fetch (A-Z)", queued);
        if (!c->avatar_timer_active) {
            c->avatar_next_ms = vl_now_ms() + AVATAR_FIRST_TICK_MS;
            c->avatar_timer_active = 1;
        }
    }
}

void client_avatar_tick(client *c) {
    const client_avatar_item *next = vl_ring_at(c->avatar_queue, 0);
    if (!c->closing && next) {
        if (c->history_loading) return;
        int size = client_avatar_size(c);
        // Copy out: a member list arriving during the fetch refills the queue.
        client_avatar_item item = *next;
        vl_ring_pop(c->avatar_queue);
        send_image(c, item.url, item.image_id, KLP_IMAGE_AVATAR, size, size);
        return;
    }
    c->avatar_timer_active = 0;
}
