// Gateway events for one session, on its thread: the text the gateway handed
// on is parsed here (READY by client_ready.cpp, the rest with cJSON) and
// dispatched by name; the handlers for the server list's events
// (GUILD_CREATE, GUILD_UPDATE, GUILD_DELETE) live here too.
//
// Parsed data is deleted when the handler returns, so whatever the session
// keeps is copied. Data can be any JSON value (the service is not trusted to
// send objects); every lookup tolerates that. The made-up events GATEWAY_DISCONNECT and
// GATEWAY_ZOMBIE (no data) report an outage; RESUMED reports the gateway back.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "discord/rest.h"
#include "session/client_internal.h"

namespace {

void send_gateway_state(client *c, uint8_t state) {
    size_t len = 0;
    uint8_t *frame = klp_build_gateway_state(&len, state);
    client_send_frame(c, frame, len);
}

// The index of the server record with this ID in c->guilds, or -1.
int guild_index(client *c, const char *id) {
    int index = 0;
    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, c->guilds) {
        if (text_equal(json_string(g, "id"), id)) return index;
        index++;
    }
    return -1;
}

// Moves `key` from `from` to `to`, replacing what `to` had; nothing when
// `from` has none.
void move_item(cJSON *to, cJSON *from, const char *key) {
    cJSON *v = cJSON_DetachItemFromObjectCaseSensitive(from, key);
    if (!v) return;
    cJSON_DeleteItemFromObjectCaseSensitive(to, key);
    cJSON_AddItemToObject(to, key, v);
}

} // namespace

void gw_on_guild_create(client *c, const cJSON *data) {
    cJSON *record = guild_record_from(data);
    if (!record) return;
    const char *id = json_string(record, "id");
    const char *name = json_string(record, "name");
    vlr_log_debug("GUILD_CREATE: %s name=%s", id, name ? name : "???");
    if (!cJSON_IsArray(c->guilds)) {
        cJSON_Delete(c->guilds);
        c->guilds = cJSON_CreateArray();
        if (!c->guilds) {
            cJSON_Delete(record);
            return;
        }
    }
    int index = guild_index(c, id);
    if (index >= 0)
        cJSON_ReplaceItemInArray(c->guilds, index, record);
    else
        cJSON_AddItemToArray(c->guilds, record);

    cJSON *channels = json_array(data, "channels");
    if (channels) {
        cJSON *channels_copy = cJSON_Duplicate(channels, 1);
        if (channels_copy) channel_cache_put(c, id, channels_copy);
    }

    send_guild_list(c);
    if (c->current_guild_id[0] && strcmp(c->current_guild_id, id) == 0) send_channel_list(c, id);
    send_guild_icons(c);
}

void gw_on_guild_update(client *c, const cJSON *data) {
    json_ptr update(guild_record_from(data));
    if (!update) return;
    const char *id = json_string(update.get(), "id");
    int index = guild_index(c, id);
    if (index < 0) {
        vlr_log_debug("GUILD_UPDATE of server %s the session does not list", id);
        return;
    }
    // Name, icon and roles change in place; members, presences and READY's
    // channels stay.
    cJSON *record = cJSON_GetArrayItem(c->guilds, index);
    const char *keys[] = {"name", "icon", "roles"};
    for (const char *key : keys)
        move_item(record, update.get(), key);
    vlr_log_debug("GUILD_UPDATE: %s", id);
    send_guild_list(c);
    send_guild_icons(c);
}

void gw_on_guild_delete(client *c, const cJSON *data) {
    const char *id = json_string(data, "id");
    if (!id) return;
    // An outage makes a server unavailable for a while; it comes back with a
    // GUILD_CREATE and stays listed meanwhile.
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(data, "unavailable"))) {
        vlr_log_info("Server %s is unavailable for now", id);
        return;
    }
    int index = guild_index(c, id);
    if (index < 0) return;
    // The account left or was removed: off the list. The other servers keep
    // their short IDs, which the map holds by server ID.
    cJSON_DeleteItemFromArray(c->guilds, index);
    vlr_log_info("Server %s left the account's list", id);
    send_guild_list(c);
}

void client_gateway_text(client *c, const char *event_name, const char *text, size_t len) {
    if (!c || c->closing || !event_name) return;
    if (strcmp(event_name, "GATEWAY_TOO_LARGE") == 0) {
        // `len` is the size of the message the gateway refused.
        char line[96];
        snprintf(line, sizeof line, "Account data too large (%zu MiB)", len / (1024 * 1024));
        vlr_log_warn("The account's data was too large (%zu bytes)", len);
        size_t frame_len = 0;
        uint8_t *frame =
            klp_build_status(&frame_len, KLP_STAGE_CONNECTING, KLP_PROGRESS_NONE, line);
        client_send_frame(c, frame, frame_len);
        send_gateway_state(c, KLP_GW_DISCONNECTED);
        return;
    }
    if (!text) {
        on_gateway_event(c, event_name, nullptr);
        return;
    }
    if (strcmp(event_name, "READY") == 0) {
        vlr_log_debug("Processing READY (%zu bytes)", len);
        gw_on_ready_text(c, text, len);
        return;
    }
    json_ptr msg(cJSON_ParseWithLength(text, len));
    if (!msg) {
        vlr_log_warn("GW: %s: a %zu-byte message that is not JSON", event_name, len);
        return;
    }
    on_gateway_event(c, event_name, cJSON_GetObjectItemCaseSensitive(msg.get(), "d"));
}

void on_gateway_event(client *c, const char *event_name, cJSON *data) {
    if (!c || c->closing || !event_name) return;
    vlr_log_debug("GW event: %s", event_name);

    if (strcmp(event_name, "MESSAGE_CREATE") == 0) {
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
    } else if (strcmp(event_name, "GUILD_UPDATE") == 0) {
        gw_on_guild_update(c, data);
    } else if (strcmp(event_name, "GUILD_DELETE") == 0) {
        gw_on_guild_delete(c, data);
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
