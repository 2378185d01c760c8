// Mac TCP server: listener, connection table of four, KLP frame reassembly,
// send path and the sweep of silent and never-logged-in connections. The
// settings' max_clients (1 to 4) is the limit. When it is reached, a newcomer
// takes the slot of a connection that has not logged in (the oldest first) or,
// failing that, of one paused for not reading; with neither it gets an ERROR
// frame "Relay full: N Macs connected" and the close. Runs on the main loop
// thread only; each admitted session gets its own thread for its handlers (client_start_worker).
//
// The server is one static record. A connection's session (`client`, client.h)
// is created at accept and freed 100 ms after its stream handle has finished
// closing, so no callback can reach a freed session. Peers outside loopback and
// the private, link-local and shared IPv4 ranges are closed at accept unless
// the settings allow public clients (vlr_peer_admitted, net_util.h): KLP has
// no login of its own, so whoever reaches the port can use the relay's account.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <uv.h>

#include <cstddef>
#include <cstdint>

struct relay;
struct client;

#define TCP_SERVER_MAX_CLIENTS 4
// Silence after which a Mac is closed, and how often that is checked. Time
// the Mac spends paused for not reading what it is sent counts as silence,
// unless it is taking bytes meanwhile (a slow link, not a stuck peer).
#define TCP_SERVER_STALE_MS 90000
#define TCP_SERVER_SWEEP_MS 1000
// A connection that has not logged in (no successful AUTH) this long after its
// HANDSHAKE, or after its accept if none came, is closed: a real Mac sends
// both at once, and four idle peers would otherwise hold every slot.
#define TCP_SERVER_LOGIN_MS 15000
// Frames of unknown types in a row, with no known frame between them, after
// which the connection is closed. A Mac speaking a newer protocol may send a
// few requests this relay does not know, but always among pings and known
// requests; a run of 16 is never a Mac, and bounds what one connection costs.
#define TCP_SERVER_UNKNOWN_RUN_MAX 16
// Unsent bytes queued for one Mac above which the relay stops reading from it
// (and pushes it no pictures) until the queue has drained below half.
#define TCP_SERVER_WRITE_BACKLOG_MAX (4u * 1024u * 1024u)

struct tcp_server {
    uv_tcp_t listener;
    uv_loop_t *loop;
    struct relay *relay;
    client *clients[TCP_SERVER_MAX_CLIENTS];
    int client_count;
    int max_clients;
    uv_timer_t stale_timer;
    int stale_timer_started;
};

// Resets the server record and initialises the listener on `loop`; returns the
// libuv result (0 or a negative UV_E* code), not a vl_result.
[[nodiscard]] int tcp_server_init(relay *r, uv_loop_t *loop);
// Binds, listens and starts the silence sweep; VL_OK or VL_ERR.
[[nodiscard]] vl_result tcp_server_start(relay *r);
// Closes the sweep timer, every connection and the listener. The sessions go
// while the caller drains the loop.
void tcp_server_stop(relay *r);
// Connections currently in the table.
int tcp_server_client_count(void);
// The session in table slot `slot` (0 to TCP_SERVER_MAX_CLIENTS - 1), or NULL
// for an empty slot or a slot out of range. It may be closing.
client *tcp_server_client_at(int slot);

// Queues a copy of `len` bytes. VL_OK; VL_ERR for a NULL or closing session,
// NULL data or zero length; VL_ERR_NOMEM; VL_ERR_IO the write could not be
// queued. Loop thread only (other threads use tcp_client_send_locked,
// client.h).
[[nodiscard]] vl_result tcp_client_send(client *c, const void *data, size_t len);
// Wraps the payload in a frame and sends it: the results of tcp_client_send,
// and VL_ERR_NOMEM when the frame cannot be built.
[[nodiscard]] vl_result tcp_client_send_msg(client *c, uint8_t type, const void *payload,
                                            size_t len);
// Whether the Mac is paused for a full send queue (see
// TCP_SERVER_WRITE_BACKLOG_MAX): pictures are then not worth fetching for it.
int tcp_client_backlogged(const client *c);
// How long the Mac has been silent at `now_ms`, the time it was paused (full
// send queue, or too much input waiting for the session's thread) left out:
// the relay was not reading it then.
uint64_t tcp_client_silence_ms(const client *c, uint64_t now_ms);
// The session's thread has drained the input that paused this Mac: frames
// held back in the receive buffer are handed on and reading resumes.
void tcp_client_resume_input(client *c);
// Begins closing one connection; safe to call more than once.
void tcp_client_close(client *c);

// Cuts the complete frames held in the session's receive buffer and hands
// them on in order (client_queue_frame); a trailing partial frame, and every
// frame the session's thread had no room for, is kept at the start of the
// buffer, and reading pauses until the thread has caught up.
// A bad header closes the session and discards the rest. Returns VL_OK, or
// VL_ERR_HEADER when a bad header was met (the session is then closing, so a
// caller may ignore the result).
vl_result tcp_client_process_recv_buffer(client *c);
