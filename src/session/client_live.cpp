// Live message events for the channel the Mac is looking at: new, edited and
// deleted messages and typing notices. Events of every other channel are
// dropped; the Mac loads them when it opens that channel.
//
// A new message brings its author's avatar and its picture attachments along
// every time, sent right after the message, because the Mac may have dropped
// earlier copies with the channel it left.
#include <cstring>
#include <vector>

#include "core/log.h"
#include "session/client_internal.h"

#define TEXT_BUF_SIZE 4096
#define CREATE_BODY_SIZE 8192

namespace {

bool in_current_channel(client *c, const cJSON *data) {
    const char *channel = json_string(data, "channel_id");
    return channel && c->current_channel_id[0] && strcmp(channel, c->current_channel_id) == 0;
}

} // namespace

void gw_on_message_create(client *c, const cJSON *data) {
    if (!c || !in_current_channel(c, data)) return;

    // A message with many attachments needs more than the usual body.
    size_t room = 2 + encode_record_room(data);
    if (room < CREATE_BODY_SIZE) room = CREATE_BODY_SIZE;
    std::vector<uint8_t> body(room);
    klp_writer w{body.data(), room};
    w.u16(idmap_short_id(&c->channel_map, json_string(data, "channel_id")));
    size_t n = encode_one_message(c, data, w.tail(), w.room(), nullptr);
    if (n == 0) return; // a message type the Mac is not shown
    w.advance(n);
    uint8_t *frame = nullptr;
    size_t len = klp_build_message(&frame, KLP_MSG_MESSAGE_CREATE, body.data(), w.used);
    if (len == 0) return;
    client_send_frame(c, frame, len);

    int avatar = client_avatar_size(c);
    char url[512];
    if (user_avatar_url(c, json_object(data, "author"), url, sizeof url)) {
        int id = image_cache_lookup_url(c, url);
        if (id >= 0)
            send_image(c, url, static_cast<uint16_t>(id), KLP_IMAGE_AVATAR, avatar, avatar);
    }

    int w_max = 0, h_max = 0;
    client_attachment_box(c, &w_max, &h_max);
    std::vector<const cJSON *> attachments;
    message_attachments(data, &attachments);
    for (const cJSON *a : attachments) {
        const char *picture = attachment_picture_url(a);
        if (!picture) continue;
        int id = image_cache_lookup_url(c, picture);
        if (id >= 0)
            send_image(c, picture, static_cast<uint16_t>(id), KLP_IMAGE_ATTACHMENT, w_max, h_max);
    }
}

void gw_on_message_update(client *c, const cJSON *data) {
    if (!c || !json_string(data, "id") || !in_current_channel(c, data)) return;
    if (!json_text(data, "content")) return; // an embed-only update of a link preview

    // An edit carries the whole message: its shapes (a poll's new counts, a
    // bot's new embed) are shown as the record showed them.
    std::vector<char> text(TEXT_BUF_SIZE);
    chat_line_text(c, data, text.data(), text.size());
    size_t len = 0;
    uint8_t *frame = klp_build_message_update(
        &len, idmap_short_id(&c->channel_map, json_string(data, "channel_id")),
        idmap_short_id(&c->message_map, json_string(data, "id")), text.data());
    client_send_frame(c, frame, len);
}

void gw_on_message_delete(client *c, const cJSON *data) {
    if (!c || !json_string(data, "id") || !in_current_channel(c, data)) return;
    size_t len = 0;
    uint8_t *frame = klp_build_message_delete(
        &len, idmap_short_id(&c->channel_map, json_string(data, "channel_id")),
        idmap_short_id(&c->message_map, json_string(data, "id")));
    client_send_frame(c, frame, len);
}

void gw_on_typing_start(client *c, const cJSON *data) {
    if (!c || !in_current_channel(c, data)) return;
    const cJSON *user = json_object(json_object(data, "member"), "user");
    const char *raw = user_display_name(user);
    char name[64];
    strip_emoji_text(raw ? raw : "Someone", name, sizeof name);
    size_t len = 0;
    uint8_t *frame = klp_build_typing_start(
        &len, idmap_short_id(&c->channel_map, json_string(data, "channel_id")), name);
    client_send_frame(c, frame, len);
}
