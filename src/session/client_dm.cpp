// Opening a direct message from the Mac: find or create the DM channel with
// a user the Mac knows by short ID, make it the current channel so its live
// events reach the Mac, and send its newest messages.
//
// The DM list itself is sent only on READY; a conversation opened here shows
// up in it at the next READY.
#include <cstring>

#include "discord/rest.h"
#include "session/client_internal.h"

#define DM_PAGE_SIZE 25

void handle_request_dm(client *c, const uint8_t *payload, size_t len) {
    uint16_t user_sid = 0;
    klp_reader r{payload, len};
    if (!r.u16(&user_sid)) return;
    const char *user_id = idmap_get_snowflake(&c->user_map, user_sid);
    if (!user_id || !c->rest) return;

    cJSON *dm = discord_rest_create_dm(c->rest, user_id);
    const char *dm_id = json_string(dm, "id");
    if (!dm_id) {
        cJSON_Delete(dm);
        return;
    }
    uint16_t dm_sid = idmap_short_id(&c->channel_map, dm_id);
    if (strcmp(dm_id, c->current_channel_id) != 0) idmap_unpin_all(&c->message_map);
    safe_strcpy(c->current_channel_id, dm_id, sizeof c->current_channel_id);
    cJSON_Delete(dm);

    cJSON *page = discord_rest_get_messages(c->rest, c->current_channel_id, DM_PAGE_SIZE, nullptr);
    if (cJSON_IsArray(page)) {
        int has_more = cJSON_GetArraySize(page) > DM_PAGE_SIZE - 1;
        reverse_message_page(page);
        send_messages(c, dm_sid, page, 0, has_more);
    } else {
        send_messages(c, dm_sid, nullptr, 0, 0);
    }
    cJSON_Delete(page);
}
