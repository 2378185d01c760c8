// Server selection and the Mac's channel list.
//
// The Mac cannot evaluate roles and permission overwrites, so the relay decides
// which channels the account may see and sends only those: top-level channels
// first, then each category that has a visible child, followed by its children.
// Within a level text-like channels come before voice channels, each by
// position. A hidden category hides its children even when they are visible
// themselves, because the Mac can only show a child under its category.
//
// Selecting a server is where per-server state starts afresh: the image cache,
// the sent-avatar tracker and the background avatar queue are emptied and the
// generation counter moves on, so pictures still being fetched for the old
// server are dropped when they arrive.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "discord/rest.h"
#include "session/client_internal.h"

namespace {

// A permission set as the service sends it: a decimal string. Missing or
// unreadable counts as no permissions.
uint64_t perm_value(const cJSON *obj, const char *key) {
    return parse_snowflake(json_string(obj, key));
}

uint64_t apply_overwrite(uint64_t perms, const cJSON *ow) {
    return (perms & ~perm_value(ow, "deny")) | perm_value(ow, "allow");
}

uint8_t channel_code(int type) {
    switch (type) {
    case DISCORD_CHANNEL_TEXT:
    case DISCORD_CHANNEL_ANNOUNCEMENT:
        return KLP_CHANNEL_TEXT;
    case DISCORD_CHANNEL_FORUM:
    case DISCORD_CHANNEL_MEDIA:
        return KLP_CHANNEL_FORUM;
    case DISCORD_CHANNEL_CATEGORY:
        return KLP_CHANNEL_CATEGORY;
    default:
        return KLP_CHANNEL_OTHER;
    }
}

int sort_group(int type) {
    return channel_code(type) == KLP_CHANNEL_OTHER ? 1 : 0;
}

ch_sort_item make_item(const cJSON *ch) {
    return {ch, json_int(ch, "position", 0), sort_group(json_int(ch, "type", 0))};
}

void sort_items(std::vector<ch_sort_item> &items) {
    std::sort(items.begin(), items.end(),
              [](const ch_sort_item &a, const ch_sort_item &b) { return ch_sort_cmp(&a, &b) < 0; });
}

struct list_builder {
    std::vector<klp_channel_entry> entries;
    std::vector<std::string> names; // owns the names the entries point to
};

void add_entry(list_builder &b, client *c, const cJSON *ch, uint8_t code, const char *name,
               uint16_t parent) {
    b.names.emplace_back(name);
    b.entries.push_back(
        {idmap_short_id(&c->channel_map, json_string(ch, "id")), code, nullptr, 0, parent});
}

} // namespace

int ch_sort_cmp(const ch_sort_item *a, const ch_sort_item *b) {
    if (a->group != b->group) return a->group < b->group ? -1 : 1;
    if (a->position != b->position) return a->position < b->position ? -1 : 1;
    return 0;
}

int get_channel_type(client *c, const char *channel_id) {
    const cJSON *ch = channel_cache_find(c, channel_id, nullptr);
    return ch ? json_int(ch, "type", DISCORD_CHANNEL_TEXT) : DISCORD_CHANNEL_TEXT;
}

int can_view_channel(client *c, const cJSON *channel, const cJSON *guild) {
    const char *guild_id = json_string(guild, "id");
    if (!guild_id) return 1;

    const cJSON *roles = json_array(guild, "roles");
    uint64_t perms = 0;
    const cJSON *role = nullptr;
    cJSON_ArrayForEach(role, roles) {
        if (text_equal(json_string(role, "id"), guild_id)) {
            perms = perm_value(role, "permissions");
            break;
        }
    }
    if (perms & DISCORD_PERM_ADMINISTRATOR) return 1;

    const role_cache_entry *mine = role_cache_get(c, guild_id);
    if (roles && mine) {
        cJSON_ArrayForEach(role, roles) {
            if (role_cache_has_role(mine, json_string(role, "id")))
                perms |= perm_value(role, "permissions");
        }
    }
    if (perms & DISCORD_PERM_ADMINISTRATOR) return 1;

    const cJSON *overwrites = json_array(channel, "permission_overwrites");
    if (!overwrites) return (perms & DISCORD_PERM_VIEW_CHANNEL) ? 1 : 0;

    const cJSON *ow = nullptr;
    cJSON_ArrayForEach(ow, overwrites) {
        if (text_equal(json_string(ow, "id"), guild_id)) {
            perms = apply_overwrite(perms, ow);
            break;
        }
    }
    // One role overwrite at a time, in array order: a later deny beats an
    // earlier allow, as the service itself resolves them.
    if (mine) {
        cJSON_ArrayForEach(ow, overwrites) {
            if (json_int(ow, "type", -1) == DISCORD_OVERWRITE_ROLE &&
                role_cache_has_role(mine, json_string(ow, "id")))
                perms = apply_overwrite(perms, ow);
        }
    }
    if (c->user_id[0]) {
        cJSON_ArrayForEach(ow, overwrites) {
            if (json_int(ow, "type", -1) == DISCORD_OVERWRITE_MEMBER &&
                text_equal(json_string(ow, "id"), c->user_id)) {
                perms = apply_overwrite(perms, ow);
                break;
            }
        }
    }
    return (perms & DISCORD_PERM_VIEW_CHANNEL) ? 1 : 0;
}

void send_channel_list(client *c, const char *guild_id) {
    if (!c || !guild_id) return;
    uint16_t guild_sid = idmap_short_id(&c->guild_map, guild_id);
    const cJSON *channels = channel_cache_get(c, guild_id);
    if (!channels) return;
    const cJSON *guild = client_find_guild(c, guild_id);

    // The account's roles: READY's, else asked of the service once.
    if (!role_cache_get(c, guild_id)) {
        const cJSON *mine = json_array(guild, "my_roles");
        if (mine) role_cache_put(c, guild_id, mine);
    }
    if (!role_cache_get(c, guild_id) && c->rest) {
        cJSON *member = discord_rest_get_my_member(c->rest, guild_id);
        role_cache_put(c, guild_id, json_array(member, "roles"));
        cJSON_Delete(member);
    }

    std::vector<const cJSON *> visible;
    const cJSON *ch = nullptr;
    cJSON_ArrayForEach(ch, channels) {
        if (!guild || can_view_channel(c, ch, guild)) visible.push_back(ch);
    }

    std::vector<ch_sort_item> categories, top;
    for (const cJSON *v : visible) {
        if (json_int(v, "type", 0) == DISCORD_CHANNEL_CATEGORY)
            categories.push_back(make_item(v));
        else if (!json_string(v, "parent_id"))
            top.push_back(make_item(v));
    }
    sort_items(categories);
    sort_items(top);

    list_builder b;
    char name[64];
    for (const ch_sort_item &it : top) {
        if (!json_string(it.channel, "id")) continue;
        strip_emoji_text(json_string(it.channel, "name"), name, sizeof name);
        if (!name[0]) continue;
        add_entry(b, c, it.channel, channel_code(json_int(it.channel, "type", 0)), name,
                  KLP_ID_NONE);
    }
    for (const ch_sort_item &cat : categories) {
        const char *cat_id = json_string(cat.channel, "id");
        if (!cat_id) continue;
        std::vector<ch_sort_item> children;
        for (const cJSON *v : visible) {
            if (json_int(v, "type", 0) != DISCORD_CHANNEL_CATEGORY &&
                text_equal(json_string(v, "parent_id"), cat_id))
                children.push_back(make_item(v));
        }
        if (children.empty()) continue;
        sort_items(children);
        strip_emoji_text(json_string(cat.channel, "name"), name, sizeof name);
        add_entry(b, c, cat.channel, KLP_CHANNEL_CATEGORY, name, KLP_ID_NONE);
        uint16_t cat_sid = b.entries.back().id;
        for (const ch_sort_item &child : children) {
            if (!json_string(child.channel, "id")) continue;
            strip_emoji_text(json_string(child.channel, "name"), name, sizeof name);
            add_entry(b, c, child.channel, channel_code(json_int(child.channel, "type", 0)), name,
                      cat_sid);
        }
    }

    // The names vector has stopped growing, so the pointers stay valid.
    for (size_t i = 0; i < b.entries.size(); i++)
        b.entries[i].name = b.names[i].c_str();
    int count = static_cast<int>(std::min<size_t>(b.entries.size(), 0xFFFF));
    size_t len = 0;
    uint8_t *frame = klp_build_channel_list(&len, guild_sid, b.entries.data(), count);
    client_send_frame(c, frame, len);
}

void handle_select_guild(client *c, const uint8_t *payload, size_t len) {
    uint16_t sid = 0;
    klp_reader r{payload, len};
    if (!r.u16(&sid)) return;
    const char *guild_id = idmap_get_snowflake(&c->guild_map, sid);
    if (!guild_id) {
        client_send_error(c, KLP_ERROR_UNKNOWN, "Unknown guild");
        return;
    }

    safe_strcpy(c->current_guild_id, guild_id, sizeof c->current_guild_id);
    c->current_channel_id[0] = '\0';
    idmap_unpin_all(&c->message_map);
    c->guild_generation++;

    c->avatar_timer_active = 0;
    vl_ring_clear(c->avatar_queue);
    c->history_loading = 0;

    vlr_log_debug("Selected server %s, clearing caches (%d images, %d avatars sent)",
                  c->current_guild_id, c->image_cache_count, c->sent_avatar_count);
    c->image_cache_count = 0;
    c->sent_avatar_count = 0;

    // READY's channels of this server, kept as text, come before a REST call.
    if (!channel_cache_get(c, c->current_guild_id)) {
        if (cJSON *ready = guild_ready_channels(client_find_guild(c, c->current_guild_id)))
            channel_cache_put(c, c->current_guild_id, ready);
    }
    if (!channel_cache_get(c, c->current_guild_id) && c->rest) {
        cJSON *channels = discord_rest_get_guild_channels(c->rest, c->current_guild_id);
        if (!cJSON_IsArray(channels)) {
            // Cache an empty list so a failing server is not asked again on
            // every selection; a GUILD_CREATE replaces it.
            cJSON_Delete(channels);
            channels = cJSON_CreateArray();
        }
        if (channels) channel_cache_put(c, c->current_guild_id, channels);
    }
    send_channel_list(c, c->current_guild_id);
}
