// Image delivery: fetch one picture by URL, convert it for the Mac's screen
// depth and send it under the image ID an earlier message announced.
//
// After a message batch the relay pushes the batch's avatars and picture
// attachments without being asked, each at most once per image-cache entry
// (the entry's `sent` flag). Everything else, including an attachment in a
// larger size, is sent when the Mac asks for its image ID.
//
// A Mac whose send queue is full (it stopped reading) gets no pictures until
// it has drained it; whatever it asked for meanwhile is dropped.
//
// Fetches block the main loop (bounded by the REST client's limits). A server
// selection made while a fetch was outstanding is noticed by the generation
// counter and the late picture is dropped, since its image ID may already name
// something else.
#include <cstdlib>
#include <cstring>

#include "client_internal.h"
#include "converter.h"
#include "log.h"
#include "rest.h"
#include "tcp_server.h"
#include "util.h"

namespace {

struct image_buffers {
    uint8_t *bytes = nullptr;
    vl_image_result result{};
    ~image_buffers() {
        free(bytes);
        vl_image_result_free(&result);
    }
};

} // namespace

void send_image(client *c, const char *url, uint16_t image_id, uint8_t image_kind, int max_width,
                int max_height) {
    if (!c || c->closing || !c->rest || !url || !url[0]) return;
    if (tcp_client_backlogged(c)) {
        vlr_log_debug("Mac's send queue is full, picture id=%u not sent", image_id);
        return;
    }
    int generation = c->guild_generation;

    image_buffers buf;
    size_t len = 0;
    char shown[81]; // signed CDN addresses lose their query in the log
    vl_url_for_log(shown, sizeof shown, url);
    if (discord_rest_fetch_image(c->rest, url, &buf.bytes, &len) != 0 || !buf.bytes || len == 0) {
        vlr_log_warn("Failed to fetch image: %s", shown);
        return;
    }
    if (c->guild_generation != generation) return;
    if (vl_image_convert(buf.bytes, len, max_width, max_height, c->screen_depth, &buf.result) !=
        0) {
        vlr_log_warn("Failed to convert image: %s", shown);
        return;
    }
    const vl_image_result &r = buf.result;
    vlr_log_info("Sending image id=%u: %ux%u depth=%u pixels=%uB", image_id, r.width, r.height,
                 r.depth, r.data_len);
    size_t frame_len = 0;
    uint8_t *frame = klp_build_image_data(&frame_len, image_id, image_kind, r.depth, r.compressed,
                                          r.width, r.height, r.row_bytes, r.data, r.data_len);
    client_send_frame(c, frame, frame_len);
}

void send_pending_avatars(client *c, const cJSON *messages) {
    if (!c || !messages || !c->rest) return;
    int size = client_avatar_size(c);
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, messages) {
        if (c->closing || !c->rest) return;
        char url[512];
        if (!user_avatar_url(c, json_object(m, "author"), url, sizeof url)) continue;
        int id = image_cache_lookup_url(c, url);
        if (id < 0 || image_was_sent(c, static_cast<uint16_t>(id))) continue;
        send_image(c, url, static_cast<uint16_t>(id), KLP_IMAGE_AVATAR, size, size);
        image_mark_sent(c, static_cast<uint16_t>(id));
    }
}

void send_pending_attachments(client *c, const cJSON *messages) {
    if (!c || !messages || !c->rest) return;
    int w = 0, h = 0;
    client_attachment_box(c, &w, &h);
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, messages) {
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, json_array(m, "attachments")) {
            if (c->closing || !c->rest) return;
            const char *url = attachment_picture_url(a);
            if (!url) continue;
            int id = image_cache_lookup_url(c, url);
            if (id < 0) {
                char shown[61];
                vl_url_for_log(shown, sizeof shown, url);
                vlr_log_warn("Attachment picture not in the image cache: %s", shown);
                continue;
            }
            uint16_t image_id = static_cast<uint16_t>(id);
            if (image_was_sent(c, image_id)) {
                vlr_log_debug("Attachment picture id=%u already sent", image_id);
                continue;
            }
            vlr_log_debug("Sending attachment picture id=%u", image_id);
            send_image(c, url, image_id, KLP_IMAGE_ATTACHMENT, w, h);
            image_mark_sent(c, image_id);
        }
    }
}

void handle_request_image(client *c, const uint8_t *payload, size_t len) {
    uint16_t id = 0;
    uint8_t kind = 0;
    klp_reader r{payload, len};
    if (!r.u16(&id) || !r.u8(&kind)) return;
    vlr_log_info("Mac requested image id=%u type=%u", id, kind);

    image_cache_entry *e = image_cache_entry_by_id(c, id);
    if (!e) {
        vlr_log_warn("Requested image id=%u not found in cache", id);
        return;
    }
    int w, h;
    if (kind == KLP_IMAGE_AVATAR) {
        w = h = client_avatar_size(c);
    } else if (kind == KLP_IMAGE_GUILD_ICON) {
        w = h = client_guild_icon_size(c);
    } else {
        w = 1024;
        h = 768;
        vlr_log_info("Sending full-size attachment id=%u: %dx%d", id, w, h);
    }
    // send_image may run a long fetch; copy the URL so a table change during
    // it cannot pull the text away.
    char url[512];
    safe_strcpy(url, e->url, sizeof url);
    send_image(c, url, id, kind, w, h);
}
