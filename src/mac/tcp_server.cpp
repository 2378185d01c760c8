// Mac TCP server. See tcp_server.h for the contract.
//
// Reads land directly in the session's receive buffer, which holds exactly one
// frame of the largest size; complete frames are dispatched in place and only
// a trailing partial frame is moved to the front. Every send copies the
// caller's bytes into its write request, freed when the write completes (or is
// cancelled by the close). A session is freed only by a one-shot timer started
// from its stream's close callback, so libuv never calls back into freed memory.
#include "mac/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "mac/klp.h"
#include "net/net_util.h"
#include "relay/relay.h"
#include "session/client.h"

namespace {

// Delay between a connection closing and its session being freed.
constexpr uint64_t DESTROY_DELAY_MS = 100;

tcp_server g_server;
// Lines a peer can provoke at will, summarised across all connections so that
// reconnecting does not buy a fresh budget.
vlr_log_summary g_unknown_log;
vlr_log_summary g_run_close_log;
vlr_log_summary g_full_log;

// One allocation per send: the libuv request, its buffer descriptor and the
// private copy of the bytes.
struct write_req {
    uv_write_t req;
    uv_buf_t buf;
    char data[];
};

void alloc_cb(uv_handle_t *handle, size_t, uv_buf_t *buf);
void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *);

size_t unsent_bytes(const client *c) {
    return uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t *>(&c->handle));
}

bool reading_stopped(const client *c) {
    return c->write_paused || c->input_paused;
}

// Stops reading the Mac for one of the two pauses; the time from here on is
// not silence.
void stop_reading(client *c) {
    if (reading_stopped(c)) return;
    uv_read_stop(reinterpret_cast<uv_stream_t *>(&c->handle));
    c->write_paused_since_ms = uv_now(c->handle.loop);
}

// Reads the Mac again once neither pause holds. The time of an input pause
// was credited when it ended (tcp_client_resume_input); that of a write pause
// is the Mac's own silence.
void start_reading(client *c) {
    if (reading_stopped(c) || c->closing) return;
    int rc = uv_read_start(reinterpret_cast<uv_stream_t *>(&c->handle), alloc_cb, read_cb);
    if (rc != 0) {
        vlr_log_warn("uv_read_start failed: %s", uv_strerror(rc));
        tcp_client_close(c);
    }
}

// A Mac that does not read while it keeps asking would make the relay queue
// pictures for it without bound; past the limit its requests stay in the
// kernel until it has taken most of what is queued.
void pause_if_backlogged(client *c) {
    if (c->write_paused || c->closing || unsent_bytes(c) <= TCP_SERVER_WRITE_BACKLOG_MAX) return;
    stop_reading(c);
    c->write_paused = 1;
    vlr_log_warn("Mac is not reading (%zu bytes queued), pausing its requests", unsent_bytes(c));
}

void resume_if_drained(client *c) {
    if (!c->write_paused || c->closing || unsent_bytes(c) >= TCP_SERVER_WRITE_BACKLOG_MAX / 2)
        return;
    c->write_paused = 0;
    // Any input pause still holding counts from here, not from the write
    // pause's start.
    c->write_paused_since_ms = uv_now(c->handle.loop);
    vlr_log_info("Mac drained its queue, reading again");
    start_reading(c);
}

void on_write_done(uv_write_t *req, int status) {
    if (status < 0 && status != UV_ECANCELED) vlr_log_warn("Write error: %s", uv_strerror(status));
    // Cancelled writes complete from the close, when the session is closing.
    if (status != UV_ECANCELED) {
        client *c = static_cast<client *>(req->handle->data);
        // A paused Mac that still takes bytes is slow, not silent.
        if (c->write_paused && status == 0) c->last_rx_ms = uv_now(req->handle->loop);
        resume_if_drained(c);
    }
    free(req->data);
}

void free_handle_cb(uv_handle_t *handle) {
    free(handle);
}

void deferred_destroy_cb(uv_timer_t *timer) {
    client *c = static_cast<client *>(timer->data);
    uv_timer_stop(timer);
    uv_close(reinterpret_cast<uv_handle_t *>(timer), free_handle_cb);
    client_destroy(c);
}

// Close callback of a session that holds a slot in the table.
void on_close(uv_handle_t *handle) {
    client *c = static_cast<client *>(handle->data);
    for (int i = 0; i < TCP_SERVER_MAX_CLIENTS; i++) {
        if (g_server.clients[i] == c) {
            g_server.clients[i] = nullptr;
            g_server.client_count--;
            break;
        }
    }
    vlr_log_info("Client closed (%d remaining)", g_server.client_count);

    // The session goes a little later, once whatever is still queued on the
    // loop for this connection has run.
    auto *timer = static_cast<uv_timer_t *>(malloc(sizeof(uv_timer_t)));
    if (!timer) {
        client_destroy(c);
        return;
    }
    uv_timer_init(handle->loop, timer);
    timer->data = c;
    uv_timer_start(timer, deferred_destroy_cb, DESTROY_DELAY_MS, 0);
}

// Close callback of a session that never made it into the table.
void on_close_unlisted(uv_handle_t *handle) {
    client_destroy(static_cast<client *>(handle->data));
}

// Accepts the pending connection on a throw-away handle and closes it, so the
// peer sees the close at once and the listener's queue moves on.
bool accept_and_drop(uv_stream_t *listener) {
    auto *tmp = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    if (!tmp) return false;
    uv_tcp_init(listener->loop, tmp);
    bool accepted = uv_accept(listener, reinterpret_cast<uv_stream_t *>(tmp)) == 0;
    uv_close(reinterpret_cast<uv_handle_t *>(tmp), free_handle_cb);
    return accepted;
}

// A Mac beyond the limit, on a throw-away handle: it is told why in an ERROR
// frame it can show, and closed once the frame is written (closing earlier
// would cancel the write). The record holds the handle and the request; it
// and the frame are freed in the close callback.
struct turned_away {
    uv_tcp_t handle;
    uv_write_t req;
    uv_buf_t buf;
    uint8_t *frame;
};

void turned_away_closed(uv_handle_t *handle) {
    auto *t = static_cast<turned_away *>(handle->data);
    free(t->frame);
    free(t);
}

void turned_away_written(uv_write_t *req, int) {
    auto *t = static_cast<turned_away *>(req->data);
    uv_close(reinterpret_cast<uv_handle_t *>(&t->handle), turned_away_closed);
}

// Accepts the pending connection and, for a peer that may connect at all,
// sends "Relay full" before the close. False when nothing was accepted.
bool turn_away(uv_stream_t *listener) {
    auto *t = static_cast<turned_away *>(calloc(1, sizeof(turned_away)));
    if (!t) return accept_and_drop(listener);
    uv_tcp_init(listener->loop, &t->handle);
    t->handle.data = t;
    t->req.data = t;
    uv_handle_t *h = reinterpret_cast<uv_handle_t *>(&t->handle);
    if (uv_accept(listener, reinterpret_cast<uv_stream_t *>(&t->handle)) != 0) {
        uv_close(h, turned_away_closed);
        return false;
    }
    // A peer from outside the local network learns nothing about the relay.
    char peer[INET6_ADDRSTRLEN];
    if (!vlr_peer_admitted(&t->handle, g_server.relay->config.allow_public_clients, peer,
                           sizeof peer)) {
        uv_close(h, turned_away_closed);
        return true;
    }
    char text[64];
    snprintf(text, sizeof text, "Relay full: %d Mac%s connected", g_server.max_clients,
             g_server.max_clients == 1 ? "" : "s");
    size_t len = 0;
    t->frame = klp_build_error(&len, KLP_ERROR_UNKNOWN, 0, text);
    if (!t->frame) {
        uv_close(h, turned_away_closed);
        return true;
    }
    t->buf = uv_buf_init(reinterpret_cast<char *>(t->frame), static_cast<unsigned>(len));
    if (uv_write(&t->req, reinterpret_cast<uv_stream_t *>(&t->handle), &t->buf, 1,
                 turned_away_written) != 0)
        uv_close(h, turned_away_closed);
    return true;
}

void alloc_cb(uv_handle_t *handle, size_t, uv_buf_t *buf) {
    client *c = static_cast<client *>(handle->data);
    // A full buffer yields an empty one; libuv then reports UV_ENOBUFS, which
    // the read path treats like any read error.
    buf->base = reinterpret_cast<char *>(c->recv_buf) + c->recv_len;
    buf->len = sizeof c->recv_buf - c->recv_len;
}

void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *) {
    client *c = static_cast<client *>(stream->data);
    if (nread < 0) {
        if (nread != UV_EOF) vlr_log_debug("Read error: %s", uv_strerror(static_cast<int>(nread)));
        vlr_log_info("Client disconnected");
        tcp_client_close(c);
        return;
    }
    if (nread == 0) return;
    c->recv_len += static_cast<size_t>(nread);
    c->last_rx_ms = uv_now(stream->loop);
    tcp_client_process_recv_buffer(c);
}

// The slot a newcomer may take from a full table: the connection accepted
// first among those that have not logged in, else among those paused for not
// reading; -1 when every slot holds a logged-in Mac that reads.
int slot_to_give_way(void) {
    int best = -1;
    int best_rank = 2;
    for (int i = 0; i < TCP_SERVER_MAX_CLIENTS; i++) {
        client *c = g_server.clients[i];
        if (!c || c->closing) continue;
        int rank = !c->authenticated ? 0 : c->write_paused ? 1 : 2;
        if (rank == 2) continue;
        if (rank < best_rank ||
            (rank == best_rank && c->accepted_ms < g_server.clients[best]->accepted_ms)) {
            best = i;
            best_rank = rank;
        }
    }
    return best;
}

// Frees slot `slot` for a newcomer: the connection leaves the table at once
// (its close callback then finds it gone) and closes.
void give_way(int slot) {
    client *c = g_server.clients[slot];
    vlr_log_warn("Client table full: closing a connection that %s for a newcomer",
                 c->authenticated ? "is not reading" : "has not logged in");
    g_server.clients[slot] = nullptr;
    g_server.client_count--;
    tcp_client_close(c);
}

void on_connection(uv_stream_t *listener, int status) {
    if (status < 0) {
        vlr_log_warn("Connection error: %s", uv_strerror(status));
        return;
    }
    if (g_server.client_count >= g_server.max_clients) {
        int slot = slot_to_give_way();
        if (slot >= 0) {
            give_way(slot);
        } else {
            if (turn_away(listener))
                vlr_log_summarised(g_full_log, 5, VLR_LOG_WARN,
                                   "Max clients (%d) reached, rejecting connection",
                                   g_server.max_clients);
            return;
        }
    }

    client *c = client_create(g_server.relay);
    if (!c) {
        vlr_log_error("Failed to allocate client");
        accept_and_drop(listener);
        return;
    }
    uv_handle_t *h = reinterpret_cast<uv_handle_t *>(&c->handle);
    if (uv_tcp_init(g_server.loop, &c->handle) != 0) {
        client_destroy(c);
        return;
    }
    c->handle.data = c;
    int rc = uv_accept(listener, reinterpret_cast<uv_stream_t *>(&c->handle));
    if (rc != 0) {
        vlr_log_warn("Accept failed: %s", uv_strerror(rc));
        uv_close(h, on_close_unlisted);
        return;
    }

    char peer[INET6_ADDRSTRLEN];
    if (!vlr_peer_admitted(&c->handle, g_server.relay->config.allow_public_clients, peer,
                           sizeof peer)) {
        vlr_log_warn("Rejected connection from non-local address %s", peer);
        uv_close(h, on_close_unlisted);
        return;
    }
    safe_strcpy(c->peer_ip, peer);

    int slot = -1;
    for (int i = 0; i < TCP_SERVER_MAX_CLIENTS; i++) {
        if (!g_server.clients[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        vlr_log_warn("Client table full, closing");
        uv_close(h, on_close_unlisted);
        return;
    }
    g_server.clients[slot] = c;
    g_server.client_count++;

    uv_tcp_nodelay(&c->handle, 1);
    c->last_rx_ms = uv_now(g_server.loop);
    c->accepted_ms = c->last_rx_ms;
    if (client_start_worker(c) != VL_OK) {
        tcp_client_close(c);
        return;
    }
    rc = uv_read_start(reinterpret_cast<uv_stream_t *>(&c->handle), alloc_cb, read_cb);
    if (rc != 0) {
        vlr_log_warn("uv_read_start failed: %s", uv_strerror(rc));
        tcp_client_close(c);
    }
    vlr_log_info("Client connected (%d/%d)", g_server.client_count, g_server.max_clients);
}

void stale_timer_cb(uv_timer_t *timer) {
    uint64_t now = uv_now(timer->loop);
    for (client *c : g_server.clients) {
        if (!c || c->closing) continue;
        uint64_t silent = tcp_client_silence_ms(c, now);
        if (silent > TCP_SERVER_STALE_MS) {
            vlr_log_warn("Client stale (no data for %us), closing",
                         static_cast<unsigned>(silent / 1000));
            tcp_client_close(c);
            continue;
        }
        // An AUTH still being checked with the service holds the deadline
        // back; it counts again from the last sweep that saw the check.
        if (c->auth_checking) c->handshake_ms = now;
        uint64_t since = c->handshake_ms ? c->handshake_ms : c->accepted_ms;
        if (!c->authenticated && now - since > TCP_SERVER_LOGIN_MS) {
            vlr_log_warn("Client has not logged in within %us, closing",
                         static_cast<unsigned>(TCP_SERVER_LOGIN_MS / 1000));
            tcp_client_close(c);
        }
    }
}

void on_listener_closed(uv_handle_t *) {
    vlr_log_debug("TCP server handle closed");
}

} // namespace

int tcp_server_init(relay *r, uv_loop_t *loop) {
    memset(&g_server, 0, sizeof g_server);
    g_server.loop = loop;
    g_server.relay = r;
    // The configured limit, within the table; main has checked it already,
    // a host program may not have.
    int wanted = r ? r->config.max_clients : TCP_SERVER_MAX_CLIENTS;
    g_server.max_clients =
        wanted >= 1 && wanted <= TCP_SERVER_MAX_CLIENTS ? wanted : TCP_SERVER_MAX_CLIENTS;
    int rc = uv_tcp_init(loop, &g_server.listener);
    g_server.listener.data = &g_server;
    return rc;
}

namespace {

// A bind or listen failure, naming the address and what the user can do
// about the usual cause. libuv reports a port in use from either call.
vl_result listen_failed(const char *step, const vlrelay_config *cfg, int rc) {
    if (rc == UV_EADDRINUSE)
        vlr_log_error("%s failed on %s:%d: the port is already in use (is another relay "
                      "running?); stop that program or start with another --port",
                      step, cfg->bind_host, cfg->port);
    else
        vlr_log_error("%s failed on %s:%d: %s", step, cfg->bind_host, cfg->port, uv_strerror(rc));
    return VL_ERR;
}

} // namespace

vl_result tcp_server_start(relay *r) {
    const vlrelay_config *cfg = &r->config;
    sockaddr_in addr;
    int rc = uv_ip4_addr(cfg->bind_host, cfg->port, &addr);
    if (rc != 0) {
        vlr_log_error("Invalid bind address %s:%d: %s", cfg->bind_host, cfg->port, uv_strerror(rc));
        return VL_ERR;
    }
    rc = uv_tcp_bind(&g_server.listener, reinterpret_cast<const sockaddr *>(&addr), 0);
    if (rc != 0) {
        return listen_failed("Bind", cfg, rc);
    }
    rc = uv_listen(reinterpret_cast<uv_stream_t *>(&g_server.listener), 8, on_connection);
    if (rc != 0) {
        return listen_failed("Listen", cfg, rc);
    }

    char shown[64];
    vlr_mac_address(cfg->bind_host, shown, sizeof shown);
    vlr_log_debug("TCP server listening on %s:%d", shown, cfg->port);

    uv_timer_init(g_server.loop, &g_server.stale_timer);
    g_server.stale_timer_started = 1;
    uv_timer_start(&g_server.stale_timer, stale_timer_cb, TCP_SERVER_SWEEP_MS, TCP_SERVER_SWEEP_MS);
    return VL_OK;
}

void tcp_server_stop(relay *) {
    if (!g_server.loop) return;
    uv_handle_t *timer = reinterpret_cast<uv_handle_t *>(&g_server.stale_timer);
    if (g_server.stale_timer_started && !uv_is_closing(timer)) {
        uv_timer_stop(&g_server.stale_timer);
        uv_close(timer, nullptr);
    }
    for (client *c : g_server.clients)
        if (c) tcp_client_close(c);
    uv_handle_t *listener = reinterpret_cast<uv_handle_t *>(&g_server.listener);
    if (!uv_is_closing(listener)) uv_close(listener, on_listener_closed);
}

int tcp_server_client_count(void) {
    return g_server.client_count;
}

client *tcp_server_client_at(int slot) {
    if (slot < 0 || slot >= TCP_SERVER_MAX_CLIENTS) return nullptr;
    return g_server.clients[slot];
}

vl_result tcp_client_send(client *c, const void *data, size_t len) {
    if (!c || c->closing || !data || len == 0) return VL_ERR;
    auto *w = static_cast<write_req *>(malloc(sizeof(write_req) + len));
    if (!w) return VL_ERR_NOMEM;
    memcpy(w->data, data, len);
    w->buf.base = w->data;
    w->buf.len = len;
    w->req.data = w;
    int rc =
        uv_write(&w->req, reinterpret_cast<uv_stream_t *>(&c->handle), &w->buf, 1, on_write_done);
    if (rc != 0) {
        vlr_log_warn("uv_write failed: %s", uv_strerror(rc));
        free(w);
        return VL_ERR_IO;
    }
    pause_if_backlogged(c);
    return VL_OK;
}

int tcp_client_backlogged(const client *c) {
    return c && c->write_paused;
}

uint64_t tcp_client_silence_ms(const client *c, uint64_t now_ms) {
    // Only an input pause is the relay's doing; a write pause is the Mac's.
    uint64_t until = c->input_paused && !c->write_paused ? c->write_paused_since_ms : now_ms;
    return until > c->last_rx_ms ? until - c->last_rx_ms : 0;
}

vl_result tcp_client_send_msg(client *c, uint8_t type, const void *payload, size_t len) {
    uint8_t *frame = nullptr;
    size_t frame_len = klp_build_message(&frame, type, payload, len);
    if (frame_len == 0) return VL_ERR_NOMEM;
    vl_result rc = tcp_client_send(c, frame, frame_len);
    free(frame);
    return rc;
}

void tcp_client_resume_input(client *c) {
    if (!c->input_paused || c->closing) return;
    if (!c->write_paused) {
        // The pause so far is not silence, whether or not the frames below
        // pause the Mac again.
        uint64_t now = uv_now(c->handle.loop);
        c->last_rx_ms += now - c->write_paused_since_ms;
        c->write_paused_since_ms = now;
    }
    c->input_paused = 0;
    // Frames held back in the buffer go first; they may pause it again.
    tcp_client_process_recv_buffer(c);
    if (c->input_paused || c->closing) return;
    vlr_log_info("Session caught up, reading the Mac again");
    start_reading(c);
}

void tcp_client_close(client *c) {
    if (!c || c->closing) return;
    client_on_connection_closing(c); // sets `closing`, so this runs once
    uv_read_stop(reinterpret_cast<uv_stream_t *>(&c->handle));
    uv_handle_t *h = reinterpret_cast<uv_handle_t *>(&c->handle);
    if (!uv_is_closing(h)) uv_close(h, on_close);
}

vl_result tcp_client_process_recv_buffer(client *c) {
    uint8_t *buf = c->recv_buf;
    size_t used = 0;
    while (c->recv_len - used >= KLP_HEADER_SIZE && !c->closing) {
        uint8_t type = 0;
        uint32_t payload_len = 0;
        if (klp_decode_header(buf + used, c->recv_len - used, &type, &payload_len) != VL_OK) {
            vlr_log_warn("Bad KLP header from client, closing");
            tcp_client_close(c);
            c->recv_len = 0;
            return VL_ERR_HEADER;
        }
        size_t frame_len = KLP_HEADER_SIZE + static_cast<size_t>(payload_len);
        if (c->recv_len - used < frame_len) break;
        if (!klp_is_request_type(type)) {
            // Skipped here, so the session's thread never sees it.
            used += frame_len;
            vlr_log_summarised(g_unknown_log, 5, VLR_LOG_WARN,
                               "Unknown message type 0x%02X (%u bytes payload)", type,
                               static_cast<unsigned>(payload_len));
            if (++c->unknown_in_row >= TCP_SERVER_UNKNOWN_RUN_MAX) {
                vlr_log_summarised(g_run_close_log, 5, VLR_LOG_WARN,
                                   "%d unknown frames in a row from client, closing",
                                   TCP_SERVER_UNKNOWN_RUN_MAX);
                tcp_client_close(c);
                c->recv_len = 0;
                return VL_OK;
            }
            continue;
        }
        c->unknown_in_row = 0;
        if (type == KLP_MSG_HANDSHAKE && !c->handshake_ms) c->handshake_ms = uv_now(c->handle.loop);
        if (client_queue_frame(c, type, buf + used + KLP_HEADER_SIZE, payload_len) != VL_OK) {
            // The session is behind: this frame and the rest wait here.
            if (!c->input_paused) {
                stop_reading(c);
                c->input_paused = 1;
                vlr_log_warn("Session is behind on the Mac's requests, pausing them");
            }
            break;
        }
        used += frame_len;
    }
    // One move per read rather than one per frame: a read full of small frames
    // would otherwise shift the buffer once for each of them.
    if (used > 0) {
        c->recv_len -= used;
        if (c->recv_len > 0) memmove(buf, buf + used, c->recv_len);
    }
    return VL_OK;
}
