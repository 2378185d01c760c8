// Session core: creation and destruction of the `client` record, dispatch of
// KLP requests, handshake and ping, the hand-off of frames sent from other
// threads, and the helpers all session modules share.
//
// The record owns one loop handle of its own, the main loop's wake-up
// (`send_async`); it is freed once that has finished closing and the session's
// thread has been joined. Frames that the session's thread or a voice thread
// sends are copied into a FIFO under `send_lock` and written by the loop
// thread in the order they were queued, because a libuv stream must only be
// used from its loop's thread. The same wake-up carries the gateway requests,
// the "input drained" signal and the end of the session's thread.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "session/client_internal.h"

#include "core/endpoints.h"
#include "core/log.h"
#include "discord/rest.h"
#include "mac/tcp_server.h"
#include "relay/relay.h"

namespace {

void on_handle_closed(uv_handle_t *handle) {
    client *c = static_cast<client *>(handle->data);
    if (--c->handles_open == 0) free(c);
}

void finish_destroy(client *c);

// Detaches the whole queue under the lock, then writes it without the lock so
// no sending thread is ever held up by a write; then the other hand-offs.
void on_send_async(uv_async_t *async) {
    client *c = static_cast<client *>(async->data);
    if (c->destroy_wanted) {
        if (client_worker_done(c)) finish_destroy(c);
        return;
    }
    uv_mutex_lock(&c->send_lock);
    client_pending_send *node = vl_fifo_take_all(c->send_queue);
    uv_mutex_unlock(&c->send_lock);
    while (node) {
        client_pending_send *next = node->next;
        // A write that cannot be queued has been logged, and a closing
        // connection drops what is left by design.
        (void)tcp_client_send(c, node->data, node->len);
        free(node);
        node = next;
    }
    client_run_gw_requests(c);
    if (c->input_paused && client_input_drained(c)) tcp_client_resume_input(c);
}

void drop_pending_sends(client *c) {
    client_pending_send *node = vl_fifo_take_all(c->send_queue);
    while (node) {
        client_pending_send *next = node->next;
        free(node);
        node = next;
    }
}

} // namespace

client *client_create(relay *r) {
    if (!r || !r->loop) return nullptr;
    auto *c = static_cast<client *>(calloc(1, sizeof(client)));
    if (!c) return nullptr;
    c->relay = r;
    if (uv_mutex_init(&c->send_lock) != 0) {
        free(c);
        return nullptr;
    }
    if (uv_mutex_init(&c->work_lock) != 0) {
        uv_mutex_destroy(&c->send_lock);
        free(c);
        return nullptr;
    }
    if (uv_cond_init(&c->work_cond) != 0) {
        uv_mutex_destroy(&c->work_lock);
        uv_mutex_destroy(&c->send_lock);
        free(c);
        return nullptr;
    }
    uv_async_init(r->loop, &c->send_async, on_send_async);
    c->send_async.data = c;
    c->handles_open = 1;
    c->loop_thread = uv_thread_self();
    idmap_init(&c->guild_map);
    idmap_init(&c->channel_map);
    idmap_init(&c->user_map);
    idmap_init(&c->message_map);
    // Messages come and go over a long session; those the Mac shows are
    // pinned (encode_one_message), the rest may give their IDs to new ones.
    idmap_set_recycling(&c->message_map, 1);
    return c;
}

void client_destroy(client *c) {
    if (!c) return;
    // A session that never reached the table was never closed: its thread
    // (if any) is told to end here. The memory goes once it has.
    client_stop_worker(c);
    c->destroy_wanted = 1;
    if (client_worker_done(c)) finish_destroy(c);
}

namespace {

// The rest of client_destroy, once no other thread uses the session.
void finish_destroy(client *c) {
    client_voice_shutdown(c);
    client_release_discord(c);

    cJSON_Delete(c->guilds);
    cJSON_Delete(c->dm_channels);
    c->guilds = c->dm_channels = nullptr;
    channel_cache_clear(c);

    idmap_clear(&c->guild_map);
    idmap_clear(&c->channel_map);
    idmap_clear(&c->user_map);
    idmap_clear(&c->message_map);

    // The session's and the voice threads have been joined: nobody queues.
    drop_pending_sends(c);
    client_drop_work(c);
    uv_mutex_destroy(&c->send_lock);
    uv_cond_destroy(&c->work_cond);
    uv_mutex_destroy(&c->work_lock);

    uv_close(reinterpret_cast<uv_handle_t *>(&c->send_async), on_handle_closed);
    vlr_log_debug("Session released");
}

} // namespace

vl_result tcp_client_send_locked(client *c, const void *data, size_t len) {
    if (!c || !data || len == 0) return VL_ERR;
    uv_thread_t self = uv_thread_self();
    if (uv_thread_equal(&self, &c->loop_thread)) {
        uv_mutex_lock(&c->send_lock);
        vl_result rc = tcp_client_send(c, data, len);
        uv_mutex_unlock(&c->send_lock);
        return rc;
    }

    auto *node = static_cast<client_pending_send *>(malloc(sizeof(client_pending_send) + len));
    if (!node) return VL_ERR_NOMEM;
    node->next = nullptr;
    node->len = len;
    memcpy(node->data, data, len);

    uv_mutex_lock(&c->send_lock);
    if (c->closing) {
        uv_mutex_unlock(&c->send_lock);
        free(node);
        return VL_ERR;
    }
    vl_fifo_push(c->send_queue, node);
    uv_mutex_unlock(&c->send_lock);

    uv_async_send(&c->send_async);
    return VL_OK;
}

vl_result client_send_frame(client *c, uint8_t *frame, size_t len) {
    if (!frame) return VL_ERR_NOMEM;
    vl_result rc = tcp_client_send_locked(c, frame, len);
    free(frame);
    return rc;
}

void client_send_error(client *c, uint8_t code, const char *text) {
    size_t len = 0;
    uint8_t *frame = klp_build_error(&len, code, 0, text);
    client_send_frame(c, frame, len);
}

void client_on_connection_closing(client *c) {
    // Under the lock so a voice thread never queues a frame after the close
    // has begun (tcp_client_send_locked checks the flag under the same lock).
    // The REST client is aborted under the same lock, so the session's thread
    // cannot swap it meanwhile; one made later sees `closing` and is aborted
    // at once (client_auth_with_token).
    uv_mutex_lock(&c->send_lock);
    c->closing = 1;
    if (c->rest) discord_rest_abort(c->rest);
    uv_mutex_unlock(&c->send_lock);

    client_stop_worker(c);
    client_gateway_detach(c);
}

void client_handle_message(client *c, uint8_t type, const uint8_t *payload, size_t len) {
    using handler = void (*)(client *, const uint8_t *, size_t);
    // Indexed by request type; ping and voice leave carry no payload.
    static const handler handlers[] = {
        nullptr,
        handle_handshake,                                                  // 1
        handle_auth,                                                       // 2
        handle_select_guild,                                               // 3
        handle_select_channel,                                             // 4
        handle_send_message,                                               // 5
        handle_fetch_history,                                              // 6
        handle_typing,                                                     // 7
        handle_request_image,                                              // 8
        handle_delete_message,                                             // 9
        handle_edit_message,                                               // 10
        handle_mark_read,                                                  // 11
        handle_upload_file,                                                // 12
        [](client *s, const uint8_t *, size_t) { handle_ping(s); },        // 13
        handle_voice_join,                                                 // 14
        handle_request_dm,                                                 // 15
        [](client *s, const uint8_t *, size_t) { handle_voice_leave(s); }, // 16
    };
    static_assert(sizeof handlers / sizeof handlers[0] == KLP_MSG_VOICE_LEAVE + 1);
    if (type < sizeof handlers / sizeof handlers[0] && handlers[type]) {
        handlers[type](c, payload, len);
        return;
    }
    vlr_log_warn("Unknown message type 0x%02X (%zu bytes payload)", type, len);
}

uint8_t tier_from_ram(uint16_t kb) {
    if (kb >= 32768) return 3;
    if (kb >= 8192) return 2;
    if (kb >= 3072) return 1;
    return 0;
}

void handle_handshake(client *c, const uint8_t *payload, size_t len) {
    uint16_t width = 0, height = 0, ram = 0;
    uint8_t depth = 0, sys_major = 0, sys_minor = 0, cpu = 0;
    klp_reader r{payload, len};
    r.u16(&width);
    r.u16(&height);
    r.u8(&depth);
    r.u8(&sys_major);
    r.u8(&sys_minor);
    r.u16(&ram);
    r.u8(&cpu);
    if (!r.ok()) {
        vlr_log_warn("Client sent malformed handshake (%zu bytes)", len);
        return;
    }

    c->screen_width = width;
    c->screen_height = height;
    c->screen_depth = depth;
    c->system_major = sys_major;
    c->system_minor = sys_minor;
    c->handshake_seen = 1;
    c->tier = tier_from_ram(ram);
    vlr_log_info("Client handshake: %ux%u %u-bit, System %u.%u, %u KB RAM, CPU type %u -> tier %u",
                 width, height, depth, sys_major, sys_minor, ram, cpu, c->tier);

    size_t frame_len = 0;
    uint8_t *frame = klp_build_handshake_ack(&frame_len, 0, c->tier, VL_VERSION);
    client_send_frame(c, frame, frame_len);
}

void handle_ping(client *c) {
    size_t frame_len = 0;
    uint8_t *frame = klp_build_pong(&frame_len);
    client_send_frame(c, frame, frame_len);
}

bool text_equal(const char *a, const char *b) {
    return a && b && strcmp(a, b) == 0;
}

const cJSON *client_find_guild(client *c, const char *guild_id) {
    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, c->guilds) {
        if (text_equal(json_string(g, "id"), guild_id)) return g;
    }
    return nullptr;
}

uint64_t parse_snowflake(const char *text) {
    if (!text) return 0;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text) return 0;
    return v;
}

const char *user_display_name(const cJSON *user) {
    const char *name = json_string(user, "global_name");
    return name ? name : json_string(user, "username");
}

bool attachment_is_image(const cJSON *attachment) {
    const char *type = json_string(attachment, "content_type");
    return type && strncmp(type, "image/", 6) == 0;
}

const char *attachment_picture_url(const cJSON *attachment) {
    if (!attachment_is_image(attachment)) return nullptr;
    const char *url = json_string(attachment, "proxy_url");
    return url ? url : json_string(attachment, "url");
}

int client_avatar_size(const client *c) {
    return c->relay ? c->relay->config.avatar_size : 24;
}

void client_attachment_box(const client *c, int *max_width, int *max_height) {
    *max_width = c->relay ? c->relay->config.max_attach_w : 200;
    *max_height = c->relay ? c->relay->config.max_attach_h : 200;
}

int client_guild_icon_size(const client *c) {
    return c->relay ? c->relay->config.guild_icon_size : 32;
}
