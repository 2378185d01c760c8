// Gateway events for one session: the callback the gateway client calls with
// every dispatch by name, and the handlers for READY and GUILD_CREATE.
//
// Event data belongs to the gateway client and is deleted when the callback
// returns, so whatever the session keeps is deep-copied. Data can be any JSON
// value (the service is not trusted to send objects); every lookup tolerates
// that. The made-up events GATEWAY_DISCONNECT and GATEWAY_ZOMBIE (no data)
// report an outage; RESUMED reports the gateway back.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "discord/rest.h"
#include "session/client_internal.h"

namespace {

void send_gateway_state(client *c, uint8_t state) {
    size_t len = 0;
    uint8_t *frame = klp_build_gateway_state(&len, state);
    client_send_frame(c, frame, len);
}

// "last_message_id" as a number; missing or unreadable counts as 0.
uint64_t last_message_id(const cJSON *ch) {
    return parse_snowflake(json_string(ch, "last_message_id"));
}

// Latest activity first; equal values keep their order.
void order_dm_channels(cJSON *channels) {
    std::vector<cJSON *> items;
    while (cJSON_GetArraySize(channels) > 0)
        items.push_back(cJSON_DetachItemFromArray(channels, 0));
    std::stable_sort(items.begin(), items.end(), [](const cJSON *a, const cJSON *b) {
        return last_message_id(a) > last_message_id(b);
    });
    for (cJSON *item : items)
        cJSON_AddItemToArray(channels, item);
}

// With the capabilities the relay identifies with, a guild of READY and of
// GUILD_CREATE may carry its name and icon only inside "properties"; they are
// copied up to where the rest of the session reads them.
void lift_guild_properties(cJSON *g) {
    if (!cJSON_IsObject(g) || cJSON_GetObjectItemCaseSensitive(g, "name")) return;
    const cJSON *props = json_object(g, "properties");
    if (!props) return;
    const char *keys[] = {"name", "icon"};
    for (const char *key : keys) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(props, key);
        if (v && !cJSON_GetObjectItemCaseSensitive(g, key))
            cJSON_AddItemToObject(g, key, cJSON_Duplicate(v, 1));
    }
}

} // namespace

void gw_on_ready(client *c, const cJSON *data) {
    vlr_log_debug("Processing READY");
    send_gateway_state(c, KLP_GW_READY);

    cJSON *guilds = json_array(data, "guilds");
    if (guilds) {
        cJSON *copy = cJSON_Duplicate(guilds, 1);
        if (copy) {
            cJSON_Delete(c->guilds);
            c->guilds = copy;
            cJSON *g = nullptr;
            cJSON_ArrayForEach(g, c->guilds) lift_guild_properties(g);
        }
    }
    send_guild_list(c);

    cJSON *dms = json_array(data, "private_channels");
    if (dms) {
        cJSON *copy = cJSON_Duplicate(dms, 1);
        if (copy) {
            cJSON_Delete(c->dm_channels);
            c->dm_channels = copy;
        }
    }
    if (c->dm_channels && c->rest) {
        const cJSON *first = cJSON_GetArrayItem(c->dm_channels, 0);
        if (!first || !json_array(first, "recipients")) {
            cJSON *fetched = discord_rest_get_dm_channels(c->rest);
            if (cJSON_IsArray(fetched)) {
                cJSON_Delete(c->dm_channels);
                c->dm_channels = fetched;
            } else {
                cJSON_Delete(fetched);
            }
        }
    }
    if (cJSON_IsArray(c->dm_channels)) order_dm_channels(c->dm_channels);
    send_dm_list(c, c->dm_channels);

    vlr_log_info("READY: %d guilds, %d DMs", c->guilds ? cJSON_GetArraySize(c->guilds) : 0,
                 c->dm_channels ? cJSON_GetArraySize(c->dm_channels) : 0);
    size_t len = 0;
    uint8_t *frame = klp_build_status(&len, KLP_STAGE_READY, KLP_PROGRESS_DONE, "Ready");
    client_send_frame(c, frame, len);
    send_guild_icons(c);
}

void gw_on_guild_create(client *c, const cJSON *data) {
    const char *id = json_string(data, "id");
    if (!id) return;
    cJSON *copy = cJSON_Duplicate(data, 1);
    if (!copy) return;
    lift_guild_properties(copy);
    const char *name = json_string(copy, "name");
    vlr_log_debug("GUILD_CREATE: %s name=%s", id, name ? name : "???");
    if (!cJSON_IsArray(c->guilds)) {
        cJSON_Delete(c->guilds);
        c->guilds = cJSON_CreateArray();
        if (!c->guilds) {
            cJSON_Delete(copy);
            return;
        }
    }
    int index = 0;
    bool replaced = false;
    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, c->guilds) {
        const char *gid = json_string(g, "id");
        if (gid && strcmp(gid, id) == 0) {
            cJSON_ReplaceItemInArray(c->guilds, index, copy);
            replaced = true;
            break;
        }
        index++;
    }
    if (!replaced) cJSON_AddItemToArray(c->guilds, copy);

    cJSON *channels = json_array(data, "channels");
    if (channels) {
        cJSON *channels_copy = cJSON_Duplicate(channels, 1);
        if (channels_copy) channel_cache_put(c, id, channels_copy);
    }

    send_guild_list(c);
    if (c->current_guild_id[0] && strcmp(c->current_guild_id, id) == 0) send_channel_list(c, id);
    send_guild_icons(c);
}

void on_gateway_event(client *c, const char *event_name, cJSON *data) {
    if (!c || c->closing || !event_name) return;
    vlr_log_debug("GW event: %s", event_name);

    if (strcmp(event_name, "READY") == 0) {
        gw_on_ready(c, data);
    } else if (strcmp(event_name, "MESSAGE_CREATE") == 0) {
        const char *channel = json_string(data, "channel_id");
        if (channel && strcmp(channel, c->current_channel_id) == 0)
            vlr_log_debug("MESSAGE_CREATE in channel %s (current)", channel);
        else
            vlr_log_debug("MESSAGE_CREATE in channel %s (current=%s) - skipped",
                          channel ? channel : "?", c->current_channel_id);
        gw_on_message_create(c, data);
    } else if (strcmp(event_name, "MESSAGE_UPDATE") == 0) {
        gw_on_message_update(c, data);
    } else if (strcmp(event_name, "MESSAGE_DELETE") == 0) {
        gw_on_message_delete(c, data);
    } else if (strcmp(event_name, "TYPING_START") == 0) {
        gw_on_typing_start(c, data);
    } else if (strcmp(event_name, "GUILD_MEMBER_LIST_UPDATE") == 0) {
        gw_on_member_list_update(c, data);
    } else if (strcmp(event_name, "GUILD_CREATE") == 0) {
        gw_on_guild_create(c, data);
    } else if (strcmp(event_name, "VOICE_STATE_UPDATE") == 0) {
        gw_on_voice_state_update(c, data);
    } else if (strcmp(event_name, "VOICE_SERVER_UPDATE") == 0) {
        gw_on_voice_server_update(c, data);
    } else if (strcmp(event_name, "RESUMED") == 0) {
        send_gateway_state(c, KLP_GW_READY);
    } else if (strcmp(event_name, "GATEWAY_DISCONNECT") == 0) {
        vlr_log_warn("Gateway disconnected");
        send_gateway_state(c, KLP_GW_DISCONNECTED);
    } else if (strcmp(event_name, "GATEWAY_ZOMBIE") == 0) {
        vlr_log_warn("Gateway zombie detected");
        send_gateway_state(c, KLP_GW_DISCONNECTED);
    }
}
