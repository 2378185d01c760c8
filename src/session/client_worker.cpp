// The session's own thread: a FIFO of work (KLP frames and gateway events,
// each a private copy) fed by the main loop, the background avatar ticks timed
// by the thread's own wait, and the hand-off of gateway requests back to the
// main loop, where libwebsockets lives.
//
// The thread takes one piece of work at a time and runs it to its end, REST
// round trips included, so one slow answer holds up only its own Mac. When
// the connection closes, the main thread aborts the REST client and sets
// `worker_stop`; the thread finishes what it is running (cut short by the
// abort), joins its voice thread, releases the REST client, sets
// `worker_ended` and wakes the main loop, which joins it and frees the record.
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "discord/gateway.h"
#include "discord/rest.h"
#include "mac/tcp_server.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

void free_work(client_work *w) {
    if (!w) return;
    cJSON_Delete(w->data);
    free(w->text);
    free(w);
}

// Runs one piece of work on the thread that runs the handlers, then
// publishes the status page's view of the session.
void run_work(client *c, client_work *w) {
    if (w->kind == CLIENT_WORK_FRAME) {
        client_handle_message(c, w->type, w->payload, w->len);
    } else if (w->kind == CLIENT_WORK_VOICE) {
        client_voice_news_arrived(c, static_cast<client_voice_news>(w->type), w->voice_generation,
                                  w->data);
    } else if (w->gw_generation == c->gw_generation) {
        client_gateway_text(c, w->event, w->text, w->text_len);
    }
    client_publish_status(c);
}

// Pops the next piece of work, or returns NULL when an avatar tick is due or
// the thread is to end (`*stop`). Called and returns with `work_lock` held.
client_work *next_work(client *c, bool *stop) {
    for (;;) {
        if (c->worker_stop) {
            *stop = true;
            return nullptr;
        }
        uint64_t now = vl_now_ms();
        if (c->avatar_timer_active && now >= c->avatar_next_ms) return nullptr;
        if (client_work *w = vl_fifo_pop(c->work)) {
            c->work_count--;
            c->work_bytes -= w->len;
            return w;
        }
        if (c->avatar_timer_active)
            uv_cond_timedwait(&c->work_cond, &c->work_lock, (c->avatar_next_ms - now) * 1000000);
        else
            uv_cond_wait(&c->work_cond, &c->work_lock);
    }
}

void worker_main(void *arg) {
    auto *c = static_cast<client *>(arg);
    uv_mutex_lock(&c->work_lock);
    for (;;) {
        bool stop = false;
        client_work *w = next_work(c, &stop);
        if (stop) break;
        // Below half of both bounds a Mac paused for too much input is read
        // again.
        bool wake_main = c->work_full && c->work_count <= VL_WORK_FRAMES_MAX / 2 &&
                         c->work_bytes <= VL_WORK_BYTES_MAX / 2;
        if (wake_main) c->work_full = 0;
        uv_mutex_unlock(&c->work_lock);
        if (wake_main) uv_async_send(&c->send_async);

        if (w) {
            run_work(c, w);
            free_work(w);
        } else {
            client_avatar_tick(c);
            if (c->avatar_timer_active) c->avatar_next_ms = vl_now_ms() + AVATAR_REPEAT_MS;
        }
        uv_mutex_lock(&c->work_lock);
    }
    uv_mutex_unlock(&c->work_lock);

    // The session's own teardown: the voice thread is joined here, never on
    // the main loop, and the REST client goes with its share object.
    client_voice_shutdown(c);
    client_release_rest(c);

    uv_mutex_lock(&c->work_lock);
    c->worker_ended = 1;
    uv_mutex_unlock(&c->work_lock);
    uv_async_send(&c->send_async);
}

// Appends to the FIFO and wakes the thread; the caller holds no lock.
void push_work(client *c, client_work *w) {
    uv_mutex_lock(&c->work_lock);
    vl_fifo_push(c->work, w);
    c->work_count++;
    c->work_bytes += w->len;
    uv_cond_signal(&c->work_cond);
    uv_mutex_unlock(&c->work_lock);
}

void free_gw_request(client_gw_request *r) {
    vl_wipe(r->token, sizeof r->token);
    free(r);
}

void gateway_event_trampoline(void *user_data, const char *event_name, char *text, size_t len) {
    client_queue_event(static_cast<client *>(user_data), event_name, text, len);
}

// Carries out one gateway request on the main thread.
void run_gw_request(client *c, const client_gw_request *r) {
    switch (r->kind) {
    case CLIENT_GW_START: {
        client_gateway_detach(c);
        c->gw_generation_main++;
        if (c->closing) return;
        auto *gw = static_cast<discord_gw *>(calloc(1, sizeof(discord_gw)));
        size_t len = 0;
        if (!gw) {
            client_send_error(c, KLP_ERROR_GATEWAY, "Gateway alloc failed");
            return;
        }
        discord_gw_init(gw, c->relay->loop, r->token, gateway_event_trampoline, c);
        c->gw = gw;
        if (discord_gw_connect(gw) != VL_OK) {
            client_send_error(c, KLP_ERROR_GATEWAY, "Gateway connection failed");
            uint8_t *frame = klp_build_gateway_state(&len, KLP_GW_DISCONNECTED);
            client_send_frame(c, frame, len);
        }
        return;
    }
    case CLIENT_GW_STOP:
        client_gateway_detach(c);
        return;
    case CLIENT_GW_VOICE_STATE:
        if (c->gw)
            discord_gw_send_voice_state_update(c->gw, r->guild_id,
                                               r->channel_id[0] ? r->channel_id : nullptr, 0, 0);
        return;
    case CLIENT_GW_MEMBER_LIST:
        if (c->gw) discord_gw_request_guild_members(c->gw, r->guild_id, r->channel_id);
        return;
    case CLIENT_GW_SESSION:
        if (c->gw) discord_gw_set_session(c->gw, r->session_id, r->resume_url);
        return;
    }
}

} // namespace

vl_result client_start_worker(client *c) {
    if (!c || c->worker_started) return VL_ERR;
    if (uv_thread_create(&c->worker, worker_main, c) != 0) {
        vlr_log_error("Could not start the session's thread");
        return VL_ERR;
    }
    c->worker_started = 1;
    return VL_OK;
}

int client_queue_frame(client *c, uint8_t type, const uint8_t *payload, size_t len) {
    if (!c->worker_started) {
        client_handle_message(c, type, payload, len);
        client_publish_status(c);
        return VL_OK;
    }
    uv_mutex_lock(&c->work_lock);
    bool full = c->work_count > 0 &&
                (c->work_count >= VL_WORK_FRAMES_MAX || c->work_bytes + len > VL_WORK_BYTES_MAX);
    if (full) c->work_full = 1;
    uv_mutex_unlock(&c->work_lock);
    if (full) return 1;

    auto *w = static_cast<client_work *>(calloc(1, sizeof(client_work) + len));
    if (!w) {
        vlr_log_error("Out of memory queueing a frame, dropped");
        return VL_OK;
    }
    w->kind = CLIENT_WORK_FRAME;
    w->type = type;
    w->len = len;
    if (len) memcpy(w->payload, payload, len);
    push_work(c, w);
    return VL_OK;
}

void client_queue_event(client *c, const char *event_name, char *text, size_t len) {
    if (!c || c->closing || !event_name) {
        free(text);
        return;
    }
    if (!c->worker_started) {
        client_gateway_text(c, event_name, text, len);
        free(text);
        client_publish_status(c);
        return;
    }
    auto *w = static_cast<client_work *>(calloc(1, sizeof(client_work)));
    if (!w) {
        vlr_log_warn("Out of memory queueing %s, dropped", event_name);
        free(text);
        return;
    }
    w->kind = CLIENT_WORK_EVENT;
    w->gw_generation = c->gw_generation_main;
    safe_strcpy(w->event, event_name);
    w->text = text;
    w->text_len = len;
    push_work(c, w);
}

void client_queue_voice(client *c, client_voice_news news, uint32_t generation, cJSON *users) {
    auto *w = static_cast<client_work *>(calloc(1, sizeof(client_work)));
    if (!w || c->closing || !c->worker_started) {
        // A closing session shuts its engine down without news.
        if (!w) vlr_log_error("Out of memory telling the session about its voice call");
        cJSON_Delete(users);
        free(w);
        return;
    }
    w->kind = CLIENT_WORK_VOICE;
    w->type = static_cast<uint8_t>(news);
    w->voice_generation = generation;
    w->data = users;
    push_work(c, w);
}

void client_stop_worker(client *c) {
    uv_mutex_lock(&c->work_lock);
    c->worker_stop = 1;
    uv_cond_signal(&c->work_cond);
    uv_mutex_unlock(&c->work_lock);
}

bool client_worker_done(client *c) {
    if (!c->worker_started || c->worker_joined) return true;
    uv_mutex_lock(&c->work_lock);
    bool ended = c->worker_ended != 0;
    uv_mutex_unlock(&c->work_lock);
    if (!ended) return false;
    uv_thread_join(&c->worker); // it has only to return
    c->worker_joined = 1;
    return true;
}

bool client_input_drained(client *c) {
    uv_mutex_lock(&c->work_lock);
    bool drained = !c->work_full;
    uv_mutex_unlock(&c->work_lock);
    return drained;
}

void client_drop_work(client *c) {
    client_work *w = vl_fifo_take_all(c->work);
    c->work_count = c->work_bytes = 0;
    while (w) {
        client_work *next = w->next;
        free_work(w);
        w = next;
    }
    client_gw_request *r = vl_fifo_take_all(c->gw_queue);
    while (r) {
        client_gw_request *next = r->next;
        free_gw_request(r);
        r = next;
    }
}

void client_gw_call(client *c, client_gw_request_kind kind, const char *guild_id,
                    const char *channel_id, const char *token, const char *session_id,
                    const char *resume_url) {
    auto *r = static_cast<client_gw_request *>(calloc(1, sizeof(client_gw_request)));
    if (!r) {
        vlr_log_error("Out of memory asking for the gateway, dropped");
        return;
    }
    r->kind = kind;
    safe_strcpy(r->guild_id, guild_id);
    safe_strcpy(r->channel_id, channel_id);
    safe_strcpy(r->token, token);
    safe_strcpy(r->session_id, session_id);
    safe_strcpy(r->resume_url, resume_url);
    if (kind == CLIENT_GW_START) c->gw_generation++;

    uv_thread_t self = uv_thread_self();
    if (uv_thread_equal(&self, &c->loop_thread)) {
        run_gw_request(c, r);
        free_gw_request(r);
        return;
    }
    uv_mutex_lock(&c->send_lock);
    if (c->closing) {
        uv_mutex_unlock(&c->send_lock);
        free_gw_request(r);
        return;
    }
    vl_fifo_push(c->gw_queue, r);
    uv_mutex_unlock(&c->send_lock);
    uv_async_send(&c->send_async);
}

void client_run_gw_requests(client *c) {
    uv_mutex_lock(&c->send_lock);
    client_gw_request *r = vl_fifo_take_all(c->gw_queue);
    uv_mutex_unlock(&c->send_lock);
    while (r) {
        client_gw_request *next = r->next;
        if (!c->closing) run_gw_request(c, r);
        free_gw_request(r);
        r = next;
    }
}
