// Gateway client over libwebsockets on the main libuv loop. See gateway.h.
//
// The record is driven from three places, all on the loop thread: the
// libwebsockets callback (connect, receive, writable, close), the heartbeat
// timer and the reconnect timer. The connection's opaque user data points at
// the record; destroying a record detaches it first, so a late callback of a
// closing connection finds no record. Both timers live inside the record and
// the record is freed only after both have finished closing.
//
// IDENTIFY is rationed for the whole relay, since the service counts it per
// account: records that got HELLO wait in one line, and each takes its turn
// from its own one-shot timer GW_IDENTIFY_SPACING_MS after the last IDENTIFY
// (the session shows "connecting" meanwhile). A record that closes or goes
// leaves the line, so peers that log in and vanish hold no turn.
//
// Closes the relay asks for are never done from inside a receive callback:
// the code and reason are parked and the next writable callback ends the
// connection, which is the one way this library version sends the close frame.
#include "discord/gateway.h"

#include <libwebsockets.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "core/util.h"

namespace {

constexpr const char *GW_PATH = "/?v=10&encoding=json";
// The identity the relay presents in IDENTIFY: the desktop client's
// capability flags and build.
constexpr int GW_CAPABILITIES = 16381;
constexpr int GW_CLIENT_BUILD_NUMBER = 254573;
// Heartbeat interval (ms) when HELLO does not carry one.
constexpr int GW_DEFAULT_HEARTBEAT_MS = 41250;
// The member list is asked for in ranges of this many members, this many
// ranges per channel.
constexpr int GW_MEMBER_RANGE = 100;
constexpr int GW_MEMBER_RANGES = 3;
// Port of a resume URL that names none.
constexpr int GW_DEFAULT_TLS_PORT = 443;
// Reconnect back-off: doubles from the base with each failed attempt, capped.
constexpr long GW_RECONNECT_BASE_MS = 5000;
constexpr long GW_RECONNECT_MAX_MS = 300000;
// libwebsockets receive buffer of the connection.
constexpr size_t GW_RX_BUFFER = 1048576;
// HELLO's heartbeat interval is held to this range (ms).
constexpr int GW_HEARTBEAT_MIN_MS = 1000;
constexpr int GW_HEARTBEAT_MAX_MS = 600000;

int gw_lws_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                    size_t len);

const struct lws_protocols gw_protocols[] = {
    {"discord-gateway", gw_lws_callback, 8, GW_RX_BUFFER, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// The process's one libwebsockets context and its teardown state.
struct lws_context *g_context;
struct lws_context *g_context_slot; // cleared by lws once the context is freed
uv_loop_t *g_context_loop;
int g_released;
uv_idle_t g_release_idle;
int g_release_iterations;
// The connection whose callback is running, if any: it must not be killed
// synchronously from inside that callback.
struct lws *g_servicing;
// Live records, so a global release can detach their connections first.
discord_gw *g_live[64];
int g_live_count;
// The line of records waiting to IDENTIFY, first in line first, and when
// the relay last identified.
discord_gw *g_identify_line[64];
int g_identify_line_count;
uint64_t g_last_identify_ms;
bool g_identified_before;

void live_add(discord_gw *gw) {
    if (g_live_count < (int)(sizeof g_live / sizeof g_live[0])) g_live[g_live_count++] = gw;
}

void live_remove(discord_gw *gw) {
    for (int i = 0; i < g_live_count; i++) {
        if (g_live[i] == gw) {
            g_live[i] = g_live[--g_live_count];
            return;
        }
    }
}

void lws_log_emit(int level, const char *line) {
    char text[512];
    safe_strcpy(text, line);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
    if (level & LLL_ERR)
        vlr_log_warn("GW: lws: %s", text);
    else
        vlr_log_debug("GW: lws: %s", text);
}

void gw_emit(discord_gw *gw, const char *name, cJSON *data) {
    if (gw->on_event) gw->on_event(gw->user_data, name, data);
}

// Tells the session once per outage that the gateway is down.
void gw_report_outage(discord_gw *gw, const char *pseudo_event) {
    if (gw->outage_reported || gw->closing || gw->destroyed) return;
    gw->outage_reported = 1;
    gw_emit(gw, pseudo_event, nullptr);
}

void gw_request_close(discord_gw *gw, uint16_t code, const char *reason) {
    if (!gw->wsi) return;
    gw->close_pending = 1;
    gw->close_code_out = code;
    safe_strcpy(gw->close_reason_out, reason);
    lws_callback_on_writable(gw->wsi);
}

// Ends a connection at once, with a close frame; only from outside this
// connection's own callbacks (a uv callback) or from its writable callback.
// A connection still in its handshake has no WebSocket role yet: it is just
// dropped, since this library version asserts on a close reason for it.
void gw_kill_now(struct lws *wsi, uint16_t code, const char *reason, bool established = true) {
    if (established)
        lws_close_reason(wsi, (enum lws_close_status)code, (unsigned char *)reason, strlen(reason));
    lws_set_timeout(wsi, (enum pending_timeout)1, LWS_TO_KILL_SYNC);
}

// Ends a connection whose record is going away. From inside that connection's
// own callback (an event handler that closed its session) the kill is left to
// the library's next timeout check.
void gw_kill_detached(struct lws *wsi, bool established) {
    lws_set_opaque_user_data(wsi, nullptr);
    if (wsi == g_servicing) {
        lws_set_timeout(wsi, (enum pending_timeout)1, LWS_TO_KILL_ASYNC);
        return;
    }
    gw_kill_now(wsi, GW_CLOSE_NORMAL, "bye", established);
}

void gw_stop_heartbeat(discord_gw *gw) {
    if (uv_is_active((uv_handle_t *)&gw->heartbeat_timer)) uv_timer_stop(&gw->heartbeat_timer);
}

void gw_clear_session(discord_gw *gw) {
    gw->resumable = 0;
    gw->session_id[0] = '\0';
    gw->resume_gateway_url[0] = '\0';
    gw->seq = -1;
}

// Drops every waiting message (a new connection starts with an empty queue).
void gw_queue_clear(discord_gw *gw) {
    while (gw->send_queue.count > 0)
        gw_queue_pop(gw);
}

// The pacing window; VLRELAY_GW_PACE_WINDOW_MS shortens it for tests, which
// cannot wait a minute to see a command held back.
uint64_t pace_window_ms() {
    static const uint64_t window = [] {
        const char *v = getenv("VLRELAY_GW_PACE_WINDOW_MS");
        long ms = v ? strtol(v, nullptr, 10) : 0;
        return ms > 0 ? (uint64_t)ms : (uint64_t)GW_PACE_WINDOW_MS;
    }();
    return window;
}

// Whether one more paced command fits the window ending at `now`; commands
// older than the window leave it.
bool pace_room(discord_gw *gw, uint64_t now) {
    while (const uint64_t *oldest = vl_ring_at(gw->paced_sent, 0)) {
        if (now - *oldest < pace_window_ms()) break;
        vl_ring_pop(gw->paced_sent);
    }
    return !vl_ring_full(gw->paced_sent);
}

// Paced commands fill at most half of the send queue, so that a burst of them
// never crowds out a heartbeat; the writable callback moves more as it drains.
bool send_room(const discord_gw *gw) {
    return gw->send_queue.count < GW_SEND_QUEUE_MAX / 2;
}

void pace_timer_cb(uv_timer_t *t) {
    auto *gw = static_cast<discord_gw *>(t->data);
    if (gw->destroyed) return;
    uint64_t wait = gw_pace_step(gw, vl_now_ms());
    if (wait) uv_timer_start(&gw->pace_timer, pace_timer_cb, wait, 0);
}

// Drops the paced commands and the window (the service counts per connection).
void paced_clear(discord_gw *gw) {
    while (gw_paced *p = vl_ring_at(gw->paced, 0)) {
        free(p->text);
        *p = {};
        vl_ring_pop(gw->paced);
    }
    vl_ring_clear(gw->paced_sent);
    if (gw->loop && uv_is_active((uv_handle_t *)&gw->pace_timer)) uv_timer_stop(&gw->pace_timer);
}

void identify_now(discord_gw *gw) {
    g_last_identify_ms = vl_now_ms();
    g_identified_before = true;
    discord_gw_send_identify(gw);
}

void identify_timer_cb(uv_timer_t *t);

// Lets the first in line identify when its turn has come, else sets its timer
// for the turn.
void identify_line_serve() {
    // A record whose connection is closing would spend the turn for nothing.
    while (g_identify_line_count > 0 && g_identify_line[0]->closing) {
        g_identify_line[0]->identify_waiting = 0;
        uv_timer_stop(&g_identify_line[0]->identify_timer);
        g_identify_line_count--;
        memmove(g_identify_line, g_identify_line + 1,
                sizeof g_identify_line[0] * g_identify_line_count);
    }
    if (g_identify_line_count == 0) return;
    discord_gw *first = g_identify_line[0];
    uint64_t now = vl_now_ms();
    uint64_t due = g_identified_before ? g_last_identify_ms + GW_IDENTIFY_SPACING_MS : now;
    if (due > now) {
        uv_timer_start(&first->identify_timer, identify_timer_cb, due - now, 0);
        return;
    }
    g_identify_line_count--;
    memmove(g_identify_line, g_identify_line + 1,
            sizeof g_identify_line[0] * g_identify_line_count);
    first->identify_waiting = 0;
    identify_now(first);
    if (g_identify_line_count > 0)
        uv_timer_start(&g_identify_line[0]->identify_timer, identify_timer_cb,
                       GW_IDENTIFY_SPACING_MS, 0);
}

void identify_timer_cb(uv_timer_t *) {
    identify_line_serve();
}

// Takes a record out of the line (its connection ended or it goes); the next
// one then waits for the turn in its place.
void identify_line_leave(discord_gw *gw) {
    if (!gw->identify_waiting) return;
    gw->identify_waiting = 0;
    uv_timer_stop(&gw->identify_timer);
    bool was_first = g_identify_line_count > 0 && g_identify_line[0] == gw;
    for (int i = 0; i < g_identify_line_count; i++) {
        if (g_identify_line[i] != gw) continue;
        g_identify_line_count--;
        memmove(g_identify_line + i, g_identify_line + i + 1,
                sizeof g_identify_line[0] * (size_t)(g_identify_line_count - i));
        break;
    }
    if (was_first) identify_line_serve();
}

void gw_reconnect_cb(uv_timer_t *t) {
    auto *gw = static_cast<discord_gw *>(t->data);
    gw->reconnect_pending = 0;
    if (gw->destroyed) return;
    vlr_log_debug("GW: attempting reconnect (resumable=%d)", gw->resumable);
    gw->wsi = nullptr;
    if (discord_gw_connect(gw) != VL_OK) gw_attempt_reconnect(gw);
}

void gw_heartbeat_cb(uv_timer_t *t) {
    auto *gw = static_cast<discord_gw *>(t->data);
    if (gw->destroyed) return;
    if (gw->heartbeat_acked) {
        gw->heartbeat_acked = 0;
        discord_gw_send_heartbeat(gw);
        return;
    }
    vlr_log_warn("GW: heartbeat not ACKed, connection is zombie");
    gw_report_outage(gw, "GATEWAY_ZOMBIE");
    gw->closing = 0;
    gw_request_close(gw, GW_CLOSE_RESUMABLE, "zombie");
    uv_timer_stop(&gw->heartbeat_timer);
}

// The service's heartbeat pace, kept within 1 s .. 10 min: a tiny value
// would make the relay flood the gateway (and its own loop), a huge or
// negative one would let a dead connection go unnoticed.
int gw_clamp_heartbeat(double ms) {
    double bounded = ms;
    if (!(bounded >= GW_HEARTBEAT_MIN_MS)) bounded = GW_HEARTBEAT_MIN_MS; // NaN too
    if (bounded > GW_HEARTBEAT_MAX_MS) bounded = GW_HEARTBEAT_MAX_MS;
    if (bounded != ms)
        vlr_log_warn("GW: heartbeat_interval %.0f out of range, using %dms", ms, (int)bounded);
    return (int)bounded;
}

void gw_start_heartbeat(discord_gw *gw, int interval) {
    gw->heartbeat_interval = interval;
    gw->heartbeat_acked = 1;
    uint64_t repeat = interval > 0 ? (uint64_t)interval : 0;
    uv_timer_start(&gw->heartbeat_timer, gw_heartbeat_cb, repeat * 3 / 4, repeat);
    vlr_log_debug("GW: heartbeat started, interval=%dms", interval);
}

void gw_timer_closed(uv_handle_t *h) {
    auto *gw = static_cast<discord_gw *>(h->data);
    if (--gw->timers_open == 0) free(gw);
}

void gw_release_idle_cb(uv_idle_t *idle) {
    // The first destroy closed lws's own handles; the second one may only run
    // after libuv has delivered those closes, a couple of iterations later.
    if (++g_release_iterations < 4) return;
    if (g_context) lws_context_destroy(g_context);
    g_context = nullptr;
    uv_idle_stop(idle);
    uv_close((uv_handle_t *)idle, nullptr);
}

vl_result gw_create_context(uv_loop_t *loop) {
    const char *ca = vl_endpoints_get()->ca_file;
    // A missing CA file would not fail the context, only every handshake.
    if (access(ca, R_OK) != 0) {
        vlr_log_error("GW: CA file %s is not readable", ca);
        return VL_ERR;
    }
    lws_set_log_level(LLL_ERR | LLL_WARN, lws_log_emit);
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    void *loops[1] = {loop};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = gw_protocols;
    info.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT |
                   LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    info.foreign_loops = loops;
    info.client_ssl_ca_filepath = ca;
    info.pcontext = &g_context_slot;
    g_context = lws_create_context(&info);
    if (!g_context) {
        vlr_log_error("GW: failed to create lws context");
        return VL_ERR;
    }
    g_context_slot = g_context;
    g_context_loop = loop;
    return VL_OK;
}

cJSON *identify_payload(const char *token) {
    json_ptr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root.get(), "op", GW_OP_IDENTIFY);
    cJSON *d = cJSON_AddObjectToObject(root.get(), "d");
    if (!d) return nullptr;
    cJSON_AddStringToObject(d, "token", token);
    cJSON_AddNumberToObject(d, "capabilities", GW_CAPABILITIES);
    cJSON *p = cJSON_AddObjectToObject(d, "properties");
    if (!p) return nullptr;
    cJSON_AddStringToObject(p, "os", "Windows");
    cJSON_AddStringToObject(p, "browser", "Discord Client");
    cJSON_AddStringToObject(p, "device", "");
    cJSON_AddStringToObject(p, "system_locale", "en-US");
    cJSON_AddStringToObject(p, "browser_user_agent", VL_USER_AGENT);
    cJSON_AddStringToObject(p, "browser_version", "30.2.0");
    cJSON_AddStringToObject(p, "os_version", "10.0.19045");
    cJSON_AddStringToObject(p, "referrer", "");
    cJSON_AddStringToObject(p, "referring_domain", "");
    cJSON_AddStringToObject(p, "referrer_current", "");
    cJSON_AddStringToObject(p, "referring_domain_current", "");
    cJSON_AddStringToObject(p, "release_channel", "stable");
    cJSON_AddNumberToObject(p, "client_build_number", GW_CLIENT_BUILD_NUMBER);
    cJSON_AddNullToObject(p, "client_event_source");
    cJSON *presence = cJSON_AddObjectToObject(d, "presence");
    if (!presence) return nullptr;
    cJSON_AddStringToObject(presence, "status", "online");
    cJSON_AddNumberToObject(presence, "since", 0);
    cJSON_AddArrayToObject(presence, "activities");
    cJSON_AddFalseToObject(presence, "afk");
    if (!cJSON_AddFalseToObject(d, "compress")) return nullptr;
    return root.release();
}

// Wipes the text of `obj`'s string member `key` (a copy of the token) before
// the tree is deleted.
void wipe_json_string(cJSON *obj, const char *key) {
    cJSON *item = obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
    if (cJSON_IsString(item) && item->valuestring)
        vl_wipe(item->valuestring, strlen(item->valuestring));
}

// Frees a send buffer or frame, which may hold IDENTIFY or RESUME, wiped.
void free_wiped(void *p, size_t len) {
    vl_wipe(p, len);
    free(p);
}

// Prints {"op": op, "d": d} and queues it, paced under `pace_key` when one is
// given; takes ownership of `d`.
void queue_op(discord_gw *gw, int op, cJSON *d, const char *pace_key = nullptr) {
    json_ptr root(cJSON_CreateObject());
    if (!root || !d) {
        cJSON_Delete(d);
        return;
    }
    cJSON_AddNumberToObject(root.get(), "op", op);
    cJSON_AddItemToObject(root.get(), "d", d);
    char *text = cJSON_PrintUnformatted(root.get());
    // RESUME carries the token: its tree and every printed payload are wiped.
    wipe_json_string(d, "token");
    if (!text) return;
    if (pace_key)
        gw_queue_paced(gw, pace_key, text);
    else
        gw_queue_send(gw, text);
    vl_wipe(text, strlen(text));
    cJSON_free(text);
}

int gw_lws_callback_inner(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len) {
    auto *gw = wsi ? static_cast<discord_gw *>(lws_get_opaque_user_data(wsi)) : nullptr;
    if (!gw || gw->destroyed) return 0;

    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (gw->wsi && gw->wsi != wsi) return 0; // an old connection's late report
        vlr_log_error("GW: connection error: %s", in ? static_cast<const char *>(in) : "unknown");
        lws_set_opaque_user_data(wsi, nullptr);
        gw->wsi = nullptr;
        gw->connected = 0;
        gw_stop_heartbeat(gw);
        identify_line_leave(gw);
        gw_report_outage(gw, "GATEWAY_DISCONNECT");
        gw_attempt_reconnect(gw);
        return 0;

    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
        // lws would send "http://" + origin; the service expects its https origin.
        auto **p = static_cast<unsigned char **>(in);
        const char *origin = vl_endpoints_get()->web_origin;
        if (lws_add_http_header_by_token(wsi, WSI_TOKEN_ORIGIN, (const unsigned char *)origin,
                                         (int)strlen(origin), p, *p + len))
            return -1;
        return 0;
    }

    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        if (wsi != gw->wsi) return 0;
        vlr_log_debug("GW: WebSocket connected");
        gw->connected = 1;
        gw->recv_len = 0;
        return 0;

    case LWS_CALLBACK_CLIENT_RECEIVE:
        if (wsi != gw->wsi) return 0;
        gw_recv_append(gw, in, len, lws_is_final_fragment(wsi));
        return 0;

    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        if (wsi == gw->wsi && in && len >= 2) gw->close_code_in = vl_load_be16(in);
        return 0;

    case LWS_CALLBACK_CLIENT_WRITEABLE: {
        if (wsi != gw->wsi) return 0;
        if (gw->close_pending) {
            gw->close_pending = 0;
            gw_kill_now(wsi, gw->close_code_out, gw->close_reason_out);
            return 0;
        }
        const gw_outgoing *next = vl_ring_at(gw->send_queue, 0);
        if (!next) return 0;
        // One frame per callback: lws_write may only be called once per
        // writable notification.
        int written = lws_write(wsi, next->frame + LWS_PRE, next->len, LWS_WRITE_TEXT);
        if (written < (int)next->len) vlr_log_error("GW: lws_write failed");
        gw_queue_pop(gw);
        if (gw->paced.count > 0 && !uv_is_active((uv_handle_t *)&gw->pace_timer)) {
            uint64_t wait = gw_pace_step(gw, vl_now_ms());
            if (wait) uv_timer_start(&gw->pace_timer, pace_timer_cb, wait, 0);
        }
        if (gw->send_queue.count > 0) lws_callback_on_writable(wsi);
        return 0;
    }

    case LWS_CALLBACK_CLIENT_CLOSED: {
        if (wsi != gw->wsi) return 0;
        unsigned code = gw->close_code_in;
        vlr_log_info("GW: connection closed (code=%u)", code);
        lws_set_opaque_user_data(wsi, nullptr);
        gw->wsi = nullptr;
        gw->connected = 0;
        gw->close_pending = 0;
        gw_stop_heartbeat(gw);
        identify_line_leave(gw);
        gw_apply_close_code(gw, code);
        if (!gw->closing) {
            gw_report_outage(gw, "GATEWAY_DISCONNECT");
            gw_attempt_reconnect(gw);
        }
        return 0;
    }

    default:
        return 0;
    }
}

int gw_lws_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in,
                    size_t len) {
    struct lws *outer = g_servicing;
    g_servicing = wsi;
    int rc = gw_lws_callback_inner(wsi, reason, in, len);
    g_servicing = outer;
    return rc;
}

} // namespace

void gw_attempt_reconnect(discord_gw *gw) {
    if (gw->destroyed || gw->closing || g_released) return;
    if (gw->fatal_close) {
        vlr_log_error("GW: fatal close code received, not reconnecting");
        return;
    }
    if (gw->reconnect_attempts >= GW_MAX_RECONNECTS) {
        vlr_log_error("GW: max reconnect attempts (%d) reached, giving up", GW_MAX_RECONNECTS);
        return;
    }
    if (gw->reconnect_pending) return;
    int delay = gw_reconnect_delay_ms(gw->reconnect_attempts);
    gw->reconnect_attempts++;
    gw->reconnect_pending = 1;
    uv_timer_start(&gw->reconnect_timer, gw_reconnect_cb, (uint64_t)delay, 0);
    vlr_log_info("GW: reconnecting in %dms (attempt %d/%d)", delay, gw->reconnect_attempts,
                 GW_MAX_RECONNECTS);
}

// ---------------------------------------------------------------- pure pieces

int gw_reconnect_delay_ms(int attempts) {
    if (attempts < 0) attempts = 0;
    int doublings = attempts < 6 ? attempts : 6;
    long delay = GW_RECONNECT_BASE_MS << doublings;
    return delay > GW_RECONNECT_MAX_MS ? (int)GW_RECONNECT_MAX_MS : (int)delay;
}

void gw_target(const discord_gw *gw, char *host, size_t host_cap, int *port) {
    const vl_endpoints *ep = vl_endpoints_get();
    if (gw->resumable && gw->resume_gateway_url[0]) {
        const char *u = gw->resume_gateway_url;
        if (strncmp(u, "wss://", 6) == 0) u += 6;
        char hostport[256];
        size_t n = strcspn(u, "/");
        if (n >= sizeof hostport) n = sizeof hostport - 1;
        memcpy(hostport, u, n);
        hostport[n] = '\0';
        if (vl_split_host_port(hostport, host, host_cap, port, GW_DEFAULT_TLS_PORT) == VL_OK)
            return;
    }
    safe_strcpy(host, ep->gateway_host, host_cap);
    *port = ep->gateway_port;
}

void gw_apply_close_code(discord_gw *gw, unsigned code) {
    switch (code) {
    case GW_CLOSE_AUTH_FAILED:
        vlr_log_error("GW: authentication failed (4004), token is invalid");
        gw->fatal_close = 1;
        break;
    case GW_CLOSE_DISALLOWED_INTENTS:
        vlr_log_error("GW: disallowed intent (4014), check gateway intents");
        gw->fatal_close = 1;
        break;
    case GW_CLOSE_INVALID_SEQ:
    case GW_CLOSE_SESSION_TIMED_OUT:
        vlr_log_warn("GW: close code %u, session invalidated", code);
        gw_clear_session(gw);
        break;
    default:
        break;
    }
}

int gw_recv_append(discord_gw *gw, const void *chunk, size_t len, int final_fragment) {
    if (gw->recv_len + len >= gw->recv_cap) {
        size_t cap = gw->recv_cap ? gw->recv_cap : GW_RECV_INITIAL;
        while (cap <= gw->recv_len + len && cap <= GW_RECV_MAX)
            cap *= 2;
        if (cap > GW_RECV_MAX) {
            vlr_log_error("GW: recv_buf exceeds 16MB limit");
            gw->recv_len = 0;
            return 0;
        }
        char *grown = static_cast<char *>(realloc(gw->recv_buf, cap));
        if (!grown) {
            vlr_log_error("GW: recv_buf realloc failed");
            gw->recv_len = 0;
            return 0;
        }
        gw->recv_buf = grown;
        gw->recv_cap = cap;
        vlr_log_debug("GW: recv_buf grown to %zu bytes", cap);
    }
    if (len) memcpy(gw->recv_buf + gw->recv_len, chunk, len);
    gw->recv_len += len;
    if (!final_fragment) return 0;
    gw->recv_buf[gw->recv_len] = '\0';
    size_t n = gw->recv_len;
    gw->recv_len = 0;
    gw_handle_message(gw, gw->recv_buf, n);
    return 1;
}

void gw_handle_message(discord_gw *gw, const char *text, size_t len) {
    json_ptr msg(cJSON_ParseWithLength(text, len));
    if (!msg) {
        vlr_log_warn("GW: failed to parse JSON message");
        return;
    }
    const cJSON *op_item = cJSON_GetObjectItemCaseSensitive(msg.get(), "op");
    if (!cJSON_IsNumber(op_item)) {
        vlr_log_warn("GW: message missing op field");
        return;
    }
    cJSON *d = cJSON_GetObjectItemCaseSensitive(msg.get(), "d");
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(msg.get(), "t");
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(msg.get(), "s");
    int op = op_item->valueint;

    switch (op) {
    case GW_OP_DISPATCH: {
        if (cJSON_IsNumber(s)) gw->seq = s->valueint;
        const char *name = cJSON_IsString(t) ? t->valuestring : nullptr;
        if (name && strcmp(name, "READY") == 0 && cJSON_IsObject(d)) {
            const cJSON *sid = cJSON_GetObjectItemCaseSensitive(d, "session_id");
            const cJSON *url = cJSON_GetObjectItemCaseSensitive(d, "resume_gateway_url");
            if (cJSON_IsString(sid)) safe_strcpy(gw->session_id, sid->valuestring);
            if (cJSON_IsString(url)) safe_strcpy(gw->resume_gateway_url, url->valuestring);
            gw->resumable = 1;
            gw->reconnect_attempts = 0;
            gw->fatal_close = 0;
            gw->outage_reported = 0;
            vlr_log_debug("GW: READY, session=%s", gw->session_id);
        } else if (name && strcmp(name, "RESUMED") == 0) {
            gw->reconnect_attempts = 0;
            gw->fatal_close = 0;
            gw->outage_reported = 0;
            vlr_log_info("GW: session resumed successfully");
        }
        if (name) gw_emit(gw, name, d);
        break;
    }
    case GW_OP_HEARTBEAT:
        vlr_log_debug("GW: server requested heartbeat");
        discord_gw_send_heartbeat(gw);
        break;
    case GW_OP_RECONNECT:
        vlr_log_debug("GW: server requested reconnect");
        gw->closing = 0;
        gw_request_close(gw, GW_CLOSE_RESUMABLE, "reconnect");
        break;
    case GW_OP_INVALID_SESSION:
        if (cJSON_IsTrue(d)) {
            vlr_log_debug("GW: invalid session (resumable), sending RESUME");
            discord_gw_send_resume(gw);
        } else {
            vlr_log_warn("GW: invalid session (not resumable), re-identifying");
            gw_clear_session(gw);
            gw->identified = 0;
            gw_identify_in_turn(gw);
        }
        break;
    case GW_OP_HELLO: {
        const cJSON *hb = d ? cJSON_GetObjectItemCaseSensitive(d, "heartbeat_interval") : nullptr;
        int interval =
            cJSON_IsNumber(hb) ? gw_clamp_heartbeat(hb->valuedouble) : GW_DEFAULT_HEARTBEAT_MS;
        vlr_log_debug("GW: HELLO received, heartbeat_interval=%d", interval);
        gw_start_heartbeat(gw, interval);
        if (gw->resumable && gw->session_id[0])
            discord_gw_send_resume(gw);
        else
            gw_identify_in_turn(gw);
        break;
    }
    case GW_OP_HEARTBEAT_ACK:
        gw->heartbeat_acked = 1;
        vlr_log_debug("GW: heartbeat ACK");
        break;
    default:
        vlr_log_debug("GW: unhandled op %d", op);
        break;
    }
}

// ---------------------------------------------------------------- interface

void discord_gw_init(discord_gw *gw, uv_loop_t *loop, const char *token,
                     discord_gw_event_cb on_event, void *user_data) {
    if (!gw) return;
    memset(gw, 0, sizeof *gw);
    gw->loop = loop;
    safe_strcpy(gw->token, token);
    gw->on_event = on_event;
    gw->user_data = user_data;
    gw->seq = -1;
    gw->heartbeat_acked = 1;
    if (loop) {
        uv_timer_init(loop, &gw->heartbeat_timer);
        uv_timer_init(loop, &gw->reconnect_timer);
        uv_timer_init(loop, &gw->identify_timer);
        uv_timer_init(loop, &gw->pace_timer);
        gw->heartbeat_timer.data = gw;
        gw->reconnect_timer.data = gw;
        gw->identify_timer.data = gw;
        gw->pace_timer.data = gw;
        gw->timers_open = 4;
    }
    live_add(gw);
}

vl_result discord_gw_connect(discord_gw *gw) {
    if (!gw || !gw->loop || g_released) return VL_ERR;
    bool was_connected = gw->connected != 0;
    gw->connected = 0;
    gw->identified = 0;
    gw->heartbeat_acked = 1;
    gw->recv_len = 0;
    if (!gw->recv_buf) {
        gw->recv_buf = static_cast<char *>(malloc(GW_RECV_INITIAL));
        if (!gw->recv_buf) {
            vlr_log_error("GW: failed to allocate the receive buffer");
            return VL_ERR;
        }
        gw->recv_cap = GW_RECV_INITIAL;
    }
    gw->closing = 0;
    gw_queue_clear(gw);
    paced_clear(gw);
    identify_line_leave(gw);
    gw->close_pending = 0;
    gw->close_code_in = 0;
    if (gw->wsi) {
        // A connection still open is superseded by the new one.
        gw_kill_detached(gw->wsi, was_connected);
        gw->wsi = nullptr;
    }

    char host[256];
    int port = GW_DEFAULT_TLS_PORT;
    gw_target(gw, host, sizeof host, &port);

    if (!g_context && gw_create_context(gw->loop) != VL_OK) return VL_ERR;

    vlr_log_debug("GW: connecting to %s:%d%s", host, port, GW_PATH);
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof info);
    info.context = g_context;
    info.address = host;
    info.port = port;
    info.ssl_connection = LCCSCF_USE_SSL;
    info.path = GW_PATH;
    info.host = host;
    info.protocol = "discord-gateway";
    info.opaque_user_data = gw;
    struct lws *wsi = lws_client_connect_via_info(&info);
    if (!wsi) {
        vlr_log_error("GW: lws_client_connect_via_info failed");
        return VL_ERR;
    }
    gw->wsi = wsi;
    return VL_OK;
}

void discord_gw_disconnect(discord_gw *gw) {
    if (!gw) return;
    gw->closing = 1;
    gw_stop_heartbeat(gw);
    if (gw->reconnect_pending) {
        uv_timer_stop(&gw->reconnect_timer);
        gw->reconnect_pending = 0;
    }
    gw_request_close(gw, GW_CLOSE_NORMAL, "bye");
    gw->connected = 0;
    gw->identified = 0;
}

void discord_gw_destroy(discord_gw *gw) {
    if (!gw) return;
    gw->destroyed = 1;
    gw->closing = 1;
    live_remove(gw);
    identify_line_leave(gw);
    if (gw->wsi) {
        gw_kill_detached(gw->wsi, gw->connected != 0);
        gw->wsi = nullptr;
    }
    free(gw->recv_buf);
    gw->recv_buf = nullptr;
    gw->recv_len = gw->recv_cap = 0;
    gw_queue_clear(gw);
    paced_clear(gw);
    gw->connected = 0;
    gw->identified = 0;
    vl_wipe(gw->token, sizeof gw->token);
    if (gw->timers_open == 0) {
        free(gw);
        return;
    }
    uv_timer_stop(&gw->heartbeat_timer);
    uv_timer_stop(&gw->reconnect_timer);
    uv_close((uv_handle_t *)&gw->heartbeat_timer, gw_timer_closed);
    uv_close((uv_handle_t *)&gw->reconnect_timer, gw_timer_closed);
    uv_close((uv_handle_t *)&gw->identify_timer, gw_timer_closed);
    uv_close((uv_handle_t *)&gw->pace_timer, gw_timer_closed);
}

void discord_gw_global_release(void) {
    if (g_released) return;
    g_released = 1;
    gw_identify_turns_reset(); // nobody identifies any more
    // Records still alive lose their connections with the context.
    for (int i = 0; i < g_live_count; i++) {
        discord_gw *gw = g_live[i];
        gw->closing = 1;
        gw_stop_heartbeat(gw);
        if (gw->reconnect_pending) uv_timer_stop(&gw->reconnect_timer);
        gw->reconnect_pending = 0;
        paced_clear(gw);
        if (gw->wsi) lws_set_opaque_user_data(gw->wsi, nullptr);
        gw->wsi = nullptr;
        gw->connected = 0;
    }
    if (!g_context) return;
    lws_context_destroy(g_context);
    g_release_iterations = 0;
    uv_idle_init(g_context_loop, &g_release_idle);
    uv_idle_start(&g_release_idle, gw_release_idle_cb);
}

void gw_queue_send(discord_gw *gw, const char *text) {
    if (!gw || !text) return;
    size_t n = strlen(text);
    // Only the size is logged: the text may be an IDENTIFY or RESUME.
    if (vl_ring_full(gw->send_queue) || n > GW_SEND_QUEUE_BYTES - gw->send_bytes) {
        vlr_log_warn("GW: send queue full (%zu messages, %zu bytes), dropping a %zu-byte message",
                     gw->send_queue.count, gw->send_bytes, n);
        return;
    }
    auto *frame = static_cast<unsigned char *>(malloc(LWS_PRE + n + 1));
    if (!frame) {
        vlr_log_error("GW: out of memory queuing a %zu-byte message", n);
        return;
    }
    memcpy(frame + LWS_PRE, text, n + 1);
    *vl_ring_push(gw->send_queue) = {frame, n};
    gw->send_bytes += n;
    if (gw->wsi) lws_callback_on_writable(gw->wsi);
}

void gw_queue_paced(discord_gw *gw, const char *key, const char *text) {
    if (!gw || !key || !text) return;
    uint64_t now = vl_now_ms();
    if (gw->paced.count == 0 && send_room(gw) && pace_room(gw, now)) {
        *vl_ring_push(gw->paced_sent) = now;
        gw_queue_send(gw, text);
        return;
    }
    for (size_t i = 0; i < gw->paced.count; i++) {
        gw_paced *p = vl_ring_at(gw->paced, i);
        if (strcmp(p->key, key) != 0) continue;
        char *copy = strdup(text);
        if (!copy) return;
        free(p->text);
        p->text = copy;
        return;
    }
    if (vl_ring_full(gw->paced)) {
        vlr_log_warn("GW: paced queue full (%zu commands), dropping a %s command", gw->paced.count,
                     key);
        return;
    }
    char *copy = strdup(text);
    if (!copy) return;
    gw_paced *p = vl_ring_push(gw->paced);
    safe_strcpy(p->key, key);
    p->text = copy;
    vlr_log_debug("GW: %zu gateway commands wait for room", gw->paced.count);
    if (gw->loop && !uv_is_active((uv_handle_t *)&gw->pace_timer)) {
        uint64_t wait = gw_pace_step(gw, now);
        if (wait) uv_timer_start(&gw->pace_timer, pace_timer_cb, wait, 0);
    }
}

uint64_t gw_pace_step(discord_gw *gw, uint64_t now_ms) {
    while (gw_paced *p = vl_ring_at(gw->paced, 0)) {
        if (!send_room(gw)) return 0; // the writable callback calls again
        if (!pace_room(gw, now_ms)) break;
        *vl_ring_push(gw->paced_sent) = now_ms;
        gw_queue_send(gw, p->text);
        free(p->text);
        *p = {};
        vl_ring_pop(gw->paced);
    }
    if (gw->paced.count == 0) return 0;
    // No room: the oldest command of the window is younger than the window.
    return *vl_ring_at(gw->paced_sent, 0) + pace_window_ms() - now_ms;
}

void gw_identify_in_turn(discord_gw *gw) {
    if (!gw || gw->identify_waiting) return;
    uint64_t now = vl_now_ms();
    bool turn_free = !g_identified_before || now - g_last_identify_ms >= GW_IDENTIFY_SPACING_MS;
    // A record without a loop has no timer to wait with.
    if (!gw->loop || (g_identify_line_count == 0 && turn_free)) {
        identify_now(gw);
        return;
    }
    if (g_identify_line_count >= (int)(sizeof g_identify_line / sizeof g_identify_line[0])) {
        vlr_log_warn("GW: IDENTIFY line full, identifying at once");
        identify_now(gw);
        return;
    }
    g_identify_line[g_identify_line_count++] = gw;
    gw->identify_waiting = 1;
    vlr_log_debug("GW: IDENTIFY waits its turn (%d in line)", g_identify_line_count);
    if (g_identify_line_count == 1) identify_line_serve();
}

void gw_identify_turns_reset(void) {
    for (int i = 0; i < g_identify_line_count; i++) {
        g_identify_line[i]->identify_waiting = 0;
        uv_timer_stop(&g_identify_line[i]->identify_timer);
    }
    g_identify_line_count = 0;
    g_identified_before = false;
    g_last_identify_ms = 0;
}

const char *gw_queued_text(const discord_gw *gw, size_t i) {
    const gw_outgoing *m = gw ? vl_ring_at(gw->send_queue, i) : nullptr;
    if (!m) return nullptr;
    return reinterpret_cast<const char *>(m->frame + LWS_PRE);
}

void gw_queue_pop(discord_gw *gw) {
    gw_outgoing *m = gw ? vl_ring_at(gw->send_queue, 0) : nullptr;
    if (!m) return;
    // IDENTIFY and RESUME carry the token: no text outlives its frame.
    free_wiped(m->frame, LWS_PRE + m->len);
    gw->send_bytes -= m->len;
    *m = {nullptr, 0};
    vl_ring_pop(gw->send_queue);
}

vl_result discord_gw_send_json(discord_gw *gw, const char *text) {
    if (!gw || !gw->wsi || !text) return VL_ERR;
    size_t n = strlen(text);
    auto *frame = static_cast<unsigned char *>(malloc(LWS_PRE + n));
    if (!frame) return VL_ERR_NOMEM;
    memcpy(frame + LWS_PRE, text, n);
    int written = lws_write(gw->wsi, frame + LWS_PRE, n, LWS_WRITE_TEXT);
    free_wiped(frame, LWS_PRE + n);
    if (written < (int)n) {
        vlr_log_error("GW: lws_write failed");
        return VL_ERR_IO;
    }
    return VL_OK;
}

void discord_gw_send_heartbeat(discord_gw *gw) {
    if (!gw) return;
    cJSON *d = gw->seq < 0 ? cJSON_CreateNull() : cJSON_CreateNumber(gw->seq);
    vlr_log_debug("GW: heartbeat (seq=%d)", gw->seq);
    queue_op(gw, GW_OP_HEARTBEAT, d);
}

void discord_gw_send_identify(discord_gw *gw) {
    if (!gw) return;
    json_ptr payload(identify_payload(gw->token));
    if (!payload) return;
    vlr_log_debug("GW: sending IDENTIFY");
    if (vlr_log_get_level() >= VLR_LOG_DEBUG) {
        json_ptr redacted(identify_payload("<redacted>"));
        char *text = redacted ? cJSON_PrintUnformatted(redacted.get()) : nullptr;
        if (text) vlr_log_debug("GW: IDENTIFY payload: %.256s...", text);
        cJSON_free(text);
    }
    char *text = cJSON_PrintUnformatted(payload.get());
    wipe_json_string(cJSON_GetObjectItemCaseSensitive(payload.get(), "d"), "token");
    if (!text) return;
    gw_queue_send(gw, text);
    vl_wipe(text, strlen(text));
    cJSON_free(text);
    gw->identified = 1;
}

void discord_gw_send_resume(discord_gw *gw) {
    if (!gw) return;
    cJSON *d = cJSON_CreateObject();
    if (!d) return;
    cJSON_AddStringToObject(d, "token", gw->token);
    cJSON_AddStringToObject(d, "session_id", gw->session_id);
    cJSON_AddNumberToObject(d, "seq", gw->seq);
    vlr_log_debug("GW: sending RESUME (session=%s, seq=%d)", gw->session_id, gw->seq);
    queue_op(gw, GW_OP_RESUME, d);
}

void discord_gw_send_voice_state_update(discord_gw *gw, const char *guild_id,
                                        const char *channel_id, int self_mute, int self_deaf) {
    if (!gw) return;
    cJSON *d = cJSON_CreateObject();
    if (!d) return;
    cJSON_AddStringToObject(d, "guild_id", guild_id ? guild_id : "");
    if (channel_id && *channel_id)
        cJSON_AddStringToObject(d, "channel_id", channel_id);
    else
        cJSON_AddNullToObject(d, "channel_id");
    cJSON_AddBoolToObject(d, "self_mute", self_mute != 0);
    cJSON_AddBoolToObject(d, "self_deaf", self_deaf != 0);
    vlr_log_debug("GW: voice state update guild=%s channel=%s", guild_id ? guild_id : "null",
                  channel_id ? channel_id : "null");
    // One voice state per account: a newer one replaces a waiting one.
    queue_op(gw, GW_OP_VOICE_STATE_UPDATE, d, "4");
}

void discord_gw_request_guild_members(discord_gw *gw, const char *guild_id,
                                      const char *channel_id) {
    if (!gw || !guild_id) return;
    cJSON *d = cJSON_CreateObject();
    if (!d) return;
    cJSON_AddStringToObject(d, "guild_id", guild_id);
    cJSON *channels = cJSON_AddObjectToObject(d, "channels");
    if (channels && channel_id && *channel_id) {
        cJSON *ranges = cJSON_AddArrayToObject(channels, channel_id);
        for (int lo = 0; ranges && lo < GW_MEMBER_RANGE * GW_MEMBER_RANGES; lo += GW_MEMBER_RANGE) {
            int pair[2] = {lo, lo + GW_MEMBER_RANGE - 1};
            cJSON_AddItemToArray(ranges, cJSON_CreateIntArray(pair, 2));
        }
    }
    vlr_log_debug("GW: lazy guild request guild=%s channel=%s", guild_id,
                  channel_id ? channel_id : "null");
    char key[40];
    snprintf(key, sizeof key, "14:%s", guild_id);
    queue_op(gw, GW_OP_LAZY_GUILD_REQUEST, d, key);
}
