// The Mac's list of direct-message conversations.
//
// One-to-one DMs are named after the partner, group DMs after the group or
// its first three members. The list is sent as READY left it (latest activity
// first) and holds at most 128 conversations.
#include <array>
#include <cstring>
#include <vector>

#include "session/client_internal.h"

namespace {

constexpr int DM_LIST_MAX = 128;

// "Ann, Bo, Cy": a separator only while the text is at most 60 bytes, a name
// only while the text stays at most 62 bytes with it.
void group_name_from_recipients(const cJSON *recipients, char *out, size_t out_size) {
    out[0] = '\0';
    size_t len = 0;
    int taken = 0;
    const cJSON *r = nullptr;
    cJSON_ArrayForEach(r, recipients) {
        if (taken == 3) break;
        const char *raw = user_display_name(r);
        char name[64];
        strip_emoji_text(raw ? raw : "?", name, sizeof name);
        if (taken > 0 && len <= 60 && len + 2 < out_size) {
            memcpy(out + len, ", ", 3);
            len += 2;
        }
        size_t n = strlen(name);
        if (len + n <= 62 && len + n < out_size) {
            memcpy(out + len, name, n + 1);
            len += n;
        }
        taken++;
    }
}

void partner_name(const cJSON *user, char *out, size_t out_size) {
    strip_emoji_text(json_string(user, "global_name"), out, out_size);
    if (strlen(out) < 2) strip_emoji_text(json_string(user, "username"), out, out_size);
    // A short username stays as converted above; a user without one is "DM".
    if (!out[0] && !json_string(user, "username")) safe_strcpy(out, "DM", out_size);
    if (!out[0]) safe_strcpy(out, "User", out_size);
}

} // namespace

void send_dm_list(client *c, const cJSON *dm_channels) {
    if (!c || !cJSON_IsArray(dm_channels) || cJSON_GetArraySize(dm_channels) == 0) return;
    std::vector<klp_dm_entry> entries;
    std::vector<std::array<char, 64>> names;
    entries.reserve(DM_LIST_MAX);
    names.reserve(DM_LIST_MAX);

    const cJSON *ch = nullptr;
    cJSON_ArrayForEach(ch, dm_channels) {
        if ((int)entries.size() >= DM_LIST_MAX) break;
        const char *id = json_string(ch, "id");
        if (!id) continue;
        names.emplace_back();
        char *name = names.back().data();
        name[0] = '\0';
        uint16_t partner = KLP_ID_NONE;
        const cJSON *recipients = json_array(ch, "recipients");
        bool has_recipients = recipients && cJSON_GetArraySize(recipients) > 0;
        if (json_int(ch, "type", DISCORD_CHANNEL_DM) == DISCORD_CHANNEL_GROUP_DM) {
            const char *group = json_string(ch, "name");
            if (group) strip_emoji_text(group, name, 64);
            if (!name[0] && has_recipients) group_name_from_recipients(recipients, name, 64);
            if (!name[0] && !has_recipients) safe_strcpy(name, "Group DM", 64);
        } else if (has_recipients) {
            const cJSON *first = cJSON_GetArrayItem(recipients, 0);
            partner_name(first, name, 64);
            const char *uid = json_string(first, "id");
            if (uid) partner = idmap_short_id(&c->user_map, uid);
        } else {
            safe_strcpy(name, "DM", 64);
        }
        entries.push_back({idmap_short_id(&c->channel_map, id), name, partner, 0});
    }
    size_t len = 0;
    uint8_t *frame = klp_build_dm_list(&len, entries.data(), (int)entries.size());
    client_send_frame(c, frame, len);
}
