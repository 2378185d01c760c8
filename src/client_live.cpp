// Live message events for the channel the Mac is looking at: new, edited and
// deleted messages and typing notices. Events of every other channel are
// dropped; the Mac loads them when it opens that channel.
//
// A new message brings its author's avatar and its picture attachments along
// every time, sent right after the message, because the Mac may have dropped
// earlier copies with the channel it left.
#include <cstring>
#include <vector>

#include "client.h"
#include "log.h"
#include "relay.h"

#define TEXT_BUF_SIZE 4096
#define CREATE_BODY_SIZE 8192

namespace {

bool in_current_channel(client *c, const cJSON *data) {
    const char *channel = json_string(data, "channel_id");
    return channel && c->current_channel_id[0] && strcmp(channel, c->current_channel_id) == 0;
}

uint16_t short_of(idmap *map, const char *snowflake) {
    int id = idmap_get_short(map, snowflake);
    return id < 0 ? KLP_ID_NONE : static_cast<uint16_t>(id);
}

} // namespace

void gw_on_message_create(client *c, const cJSON *data) {
    if (!c || !in_current_channel(c, data)) return;

    // A message with many attachments needs more than the usual body.
    size_t room = 2 + encode_record_room(data);
    if (room < CREATE_BODY_SIZE) room = CREATE_BODY_SIZE;
    std::vector<uint8_t> body(room);
    size_t off = klp_encode_u16(body.data(), room,
                                short_of(&c->channel_map, json_string(data, "channel_id")));
    size_t n = encode_one_message(c, data, body.data() + off, room - off, nullptr);
    if (n == 0) return;
    uint8_t *frame = nullptr;
    size_t len = klp_build_message(&frame, KLP_MSG_MESSAGE_CREATE, body.data(), off + n);
    if (len == 0) return;
    client_send_frame(c, frame, len);

    int avatar = c->relay ? c->relay->config.avatar_size : 24;
    const cJSON *author = json_object(data, "author");
    const char *author_id = json_string(author, "id");
    if (author_id && strcmp(author_id, "0") != 0) {
        char url[512];
        build_avatar_url(url, sizeof url, author_id, json_string(author, "avatar"), avatar);
        int id = image_cache_lookup_url(c, url);
        if (id >= 0)
            send_image(c, url, static_cast<uint16_t>(id), KLP_IMAGE_AVATAR, avatar, avatar);
    }

    int w = c->relay ? c->relay->config.max_attach_w : 200;
    int h = c->relay ? c->relay->config.max_attach_h : 200;
    const cJSON *a = nullptr;
    cJSON_ArrayForEach(a, json_array(data, "attachments")) {
        const char *type = json_string(a, "content_type");
        if (!type || strncmp(type, "image/", 6) != 0) continue;
        const char *url = json_string(a, "proxy_url");
        if (!url) url = json_string(a, "url");
        if (!url) continue;
        int id = image_cache_lookup_url(c, url);
        if (id >= 0) send_image(c, url, static_cast<uint16_t>(id), KLP_IMAGE_ATTACHMENT, w, h);
    }
}

void gw_on_message_update(client *c, const cJSON *data) {
    if (!c || !json_string(data, "id") || !in_current_channel(c, data)) return;
    const cJSON *content = cJSON_GetObjectItem(data, "content");
    if (!cJSON_IsString(content)) return;

    std::vector<char> text(TEXT_BUF_SIZE);
    safe_strcpy(text.data(), content->valuestring, text.size());
    process_text(text.data(), text.size(), json_array(data, "mentions"), c);
    size_t len = 0;
    uint8_t *frame =
        klp_build_message_update(&len, short_of(&c->channel_map, json_string(data, "channel_id")),
                                 short_of(&c->message_map, json_string(data, "id")), text.data());
    client_send_frame(c, frame, len);
}

void gw_on_message_delete(client *c, const cJSON *data) {
    if (!c || !json_string(data, "id") || !in_current_channel(c, data)) return;
    size_t len = 0;
    uint8_t *frame =
        klp_build_message_delete(&len, short_of(&c->channel_map, json_string(data, "channel_id")),
                                 short_of(&c->message_map, json_string(data, "id")));
    client_send_frame(c, frame, len);
}

void gw_on_typing_start(client *c, const cJSON *data) {
    if (!c || !in_current_channel(c, data)) return;
    const cJSON *user = json_object(json_object(data, "member"), "user");
    const char *raw = json_string(user, "global_name");
    if (!raw) raw = json_string(user, "username");
    char name[64];
    strip_emoji_text(raw ? raw : "Someone", name, sizeof name);
    size_t len = 0;
    uint8_t *frame = klp_build_typing_start(
        &len, short_of(&c->channel_map, json_string(data, "channel_id")), name);
    client_send_frame(c, frame, len);
}
