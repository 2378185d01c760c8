// Gateway client: one event WebSocket per session to the chat service, over
// TLS with libwebsockets on the relay's libuv loop.
//
// It identifies as the desktop client, keeps heartbeats, resumes or
// re-identifies after drops, reconnects with back-off and hands every dispatch
// (op 0) by name to the session's callback. Everything runs on the main loop
// thread; nothing blocks.
//
// One libwebsockets context serves the whole process (this library version
// misbehaves with several contexts alive and needs a two-step destroy on a
// foreign loop): it is created on the first connect and released once by
// discord_gw_global_release at shutdown. Each connect or reconnect opens a new
// connection of that context.
//
// The loop never parses an event for the session: it reassembles the frame,
// reads the few top-level fields it needs itself (op, s, t; "d" only of the
// small control messages) with a field scan that stops where "d" starts, and
// hands the whole text to the callback, which owns it from then on. An
// account's READY can be tens of MiB; parsing it here would stall every other
// Mac served by the loop. READY's session ID and resume URL come back from
// the session through discord_gw_set_session.
//
// Besides the service's events the callback receives made-up ones without
// text: "GATEWAY_DISCONNECT" when a connection is lost without the relay
// asking for it, and "GATEWAY_ZOMBIE" when a heartbeat went unacknowledged
// (each outage is reported once, until READY or RESUMED), and
// "GATEWAY_TOO_LARGE" when a message passed GW_MESSAGE_MAX (its size in
// `len`); the relay then closes the connection and reconnects.
//
// The service's limits on an account are kept here: IDENTIFY goes out at most
// once per GW_IDENTIFY_SPACING_MS for the whole process (a record that got
// HELLO waits its turn on a timer, never blocking the loop), and voice state
// updates and member-list requests are paced per connection (see
// GW_PACED_PER_WINDOW). Heartbeats, IDENTIFY and RESUME are never held back.
//
// The relay's own reconnect and zombie closes use close code 4000 so that the
// service keeps the session resumable (1000 and 1001 end it).
#pragma once

#include "core/fifo.h"
#include "core/util.h" // vl_result codes named below

#include <cjson/cJSON.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

struct lws;

// `text` is one whole message of `len` bytes (NUL-terminated, followed by
// GW_TEXT_PADDING more readable bytes, as simdjson wants them), malloc'd: the
// callee owns it and frees it with free(). NULL for the made-up events.
typedef void (*discord_gw_event_cb)(void *user_data, const char *event_name, char *text,
                                    size_t len);

#define GW_RECV_INITIAL (256u * 1024u)
// The largest message taken: a READY of 200 big servers is about 40 MiB.
#define GW_MESSAGE_MAX (64u * 1024u * 1024u)
// Readable bytes after the NUL of every text handed to the callback.
#define GW_TEXT_PADDING 64u
// "d" of a control message (HELLO, INVALID_SESSION) is parsed on the loop
// only when the whole message is at most this long.
#define GW_CONTROL_MAX 4096u
#define GW_MAX_RECONNECTS 20
// Outgoing messages waiting for the socket: beyond either bound a new message
// is dropped with a warning. The service answers far fewer per second than a
// heartbeat interval lets pile up, so only a stalled connection reaches them.
#define GW_SEND_QUEUE_MAX 64
#define GW_SEND_QUEUE_BYTES (1024u * 1024u)

// Commands the service counts against a connection's budget of 120 per 60 s
// (voice state updates, member-list requests) are paced: at most
// GW_PACED_PER_WINDOW of them per GW_PACE_WINDOW_MS go into the send queue,
// which leaves ten of the service's 120 for heartbeats (about two a minute),
// IDENTIFY or RESUME and heartbeats the service asks for. The rest wait in
// their own queue, where a newer command of the same kind (the voice state;
// the member list of one server) replaces the waiting one, since only the
// last one asked matters.
#define GW_PACED_PER_WINDOW 110
#define GW_PACE_WINDOW_MS 60000
#define GW_PACED_QUEUE_MAX 32
// IDENTIFYs of the whole relay are this far apart at least: the service
// allows one per 5 s for an account.
#define GW_IDENTIFY_SPACING_MS 5000

// A paced command waiting for room: `key` names its kind ("4", or "14:" and
// the server's ID), `text` is its malloc'd JSON.
struct gw_paced {
    char key[40];
    char *text;
};

// One queued text frame: `frame` holds the libwebsockets preamble space, then
// `len` bytes of text and a NUL, so it is written without another copy.
struct gw_outgoing {
    unsigned char *frame;
    size_t len;
};

// Gateway opcodes ("op" of every message), both directions.
enum gw_opcode {
    GW_OP_DISPATCH = 0,            // service -> relay: an event, named by "t"
    GW_OP_HEARTBEAT = 1,           // both: heartbeat, or the service asking for one
    GW_OP_IDENTIFY = 2,            // relay -> service
    GW_OP_VOICE_STATE_UPDATE = 4,  // relay -> service: join, move or leave voice
    GW_OP_RESUME = 6,              // relay -> service
    GW_OP_RECONNECT = 7,           // service -> relay: reconnect and resume
    GW_OP_INVALID_SESSION = 9,     // service -> relay; "d" tells whether to resume
    GW_OP_HELLO = 10,              // service -> relay: carries the heartbeat interval
    GW_OP_HEARTBEAT_ACK = 11,      // service -> relay
    GW_OP_LAZY_GUILD_REQUEST = 14, // relay -> service: member list ranges of a channel
};

// WebSocket close codes the gateway sends or acts on.
enum gw_close_code {
    GW_CLOSE_NORMAL = 1000,             // ends the session for good
    GW_CLOSE_RESUMABLE = 4000,          // any 4000-range code keeps the session resumable
    GW_CLOSE_AUTH_FAILED = 4004,        // token invalid: no reconnect
    GW_CLOSE_INVALID_SEQ = 4007,        // session lost: re-identify
    GW_CLOSE_SESSION_TIMED_OUT = 4009,  // session lost: re-identify
    GW_CLOSE_DISALLOWED_INTENTS = 4014, // no reconnect
};

struct discord_gw {
    struct lws *wsi; // the live connection; NULL when closed
    uv_loop_t *loop;
    char token[512]; // secret: never logged
    char session_id[64];
    char resume_gateway_url[256];
    int32_t seq;
    int32_t heartbeat_interval;
    uv_timer_t heartbeat_timer; // data = the record
    uv_timer_t reconnect_timer; // one-shot; data = the record
    uv_timer_t identify_timer;  // one-shot: this record's turn to IDENTIFY
    uv_timer_t pace_timer;      // one-shot: room for the next paced command
    int identify_waiting;       // in the relay's IDENTIFY line
    int reconnect_pending;
    int heartbeat_acked;
    int identified;
    int connected;
    discord_gw_event_cb on_event;
    void *user_data;
    char *recv_buf;
    size_t recv_len, recv_cap;
    // Bytes of a message over GW_MESSAGE_MAX seen so far; its fragments are
    // counted and dropped until its last one.
    size_t recv_refused;
    // Outgoing FIFO; one frame is written per writable callback.
    // `send_bytes` counts the text bytes of the frames in it.
    vl_ring<gw_outgoing, GW_SEND_QUEUE_MAX> send_queue;
    size_t send_bytes;
    // Paced commands waiting, oldest first, and when the last ones of this
    // connection went into the send queue (oldest first).
    vl_ring<gw_paced, GW_PACED_QUEUE_MAX> paced;
    vl_ring<uint64_t, GW_PACED_PER_WINDOW> paced_sent;
    int closing;
    int resumable;
    int destroyed;
    // A close the relay asked for, sent from the next writable callback.
    int close_pending;
    uint16_t close_code_out;
    char close_reason_out[32];
    uint16_t close_code_in; // code of the server's close frame, 0 when none
    int outage_reported;    // GATEWAY_DISCONNECT/ZOMBIE sent since the last READY/RESUMED
    int timers_open;        // libuv handles still to close before the record may go
    // Reconnects since the last READY or RESUMED; at GW_MAX_RECONNECTS the
    // record gives up.
    int reconnect_attempts;
    // Set by a close code that no reconnect can cure (invalid token,
    // disallowed intent); cleared by READY or RESUMED.
    int fatal_close;
};

// `gw` must come from malloc/calloc: discord_gw_destroy frees it.
void discord_gw_init(discord_gw *gw, uv_loop_t *loop, const char *token,
                     discord_gw_event_cb on_event, void *user_data);
// VL_OK when the connection was started (the outcome arrives on the loop),
// VL_ERR when it could not be (no loop, no receive buffer, no context, connect refused).
[[nodiscard]] vl_result discord_gw_connect(discord_gw *gw);
// Main thread: the session ID and resume URL the session read from READY
// (cut to their fields); an empty `session_id` keeps the record unresumable.
void discord_gw_set_session(discord_gw *gw, const char *session_id, const char *resume_url);
// Ends the connection with code 1000 "bye" and stops reconnecting.
void discord_gw_disconnect(discord_gw *gw);
// Ends all activity and frees the record once libwebsockets and libuv no
// longer refer to it: the caller must not touch or free `gw` afterwards.
// Must not be called from inside this record's own event callback.
void discord_gw_destroy(discord_gw *gw);

void discord_gw_send_voice_state_update(discord_gw *gw, const char *guild_id,
                                        const char *channel_id, int self_mute, int self_deaf);
void discord_gw_request_guild_members(discord_gw *gw, const char *guild_id, const char *channel_id);
void discord_gw_send_heartbeat(discord_gw *gw);
void discord_gw_send_identify(discord_gw *gw);
void discord_gw_send_resume(discord_gw *gw);
// Writes one text frame at once: VL_OK, VL_ERR (no record, connection or
// text), VL_ERR_NOMEM, VL_ERR_IO (short write).
[[nodiscard]] vl_result discord_gw_send_json(discord_gw *gw,
                                             const char *text); // kept: nothing calls it

// Starts the teardown of the process's libwebsockets context (if any) on the
// main loop; the loop then finishes it by itself within a few iterations and
// may run to completion. Call once, at shutdown, after every record is gone.
void discord_gw_global_release(void);

// ---- pieces of the client, visible for tests and the fuzz target ----

// Appends a copy of `text` to the outgoing FIFO and asks for a writable
// callback; a full FIFO drops it with a warning.
void gw_queue_send(discord_gw *gw, const char *text);
// The text of the i-th waiting message (0 = next to go), NULL past the end.
const char *gw_queued_text(const discord_gw *gw, size_t i);
// Drops the next waiting message (after it was written), wiping its text.
void gw_queue_pop(discord_gw *gw);
// Queues a command of the service's budget (see GW_PACED_PER_WINDOW): into
// the send queue at once while this connection has room, else into the
// paced queue, replacing a waiting one of the same `key`.
void gw_queue_paced(discord_gw *gw, const char *key, const char *text);
// Moves paced commands into the send queue while the window at `now_ms` has
// room and the send queue is less than half full; returns the milliseconds
// until the window lets the next one go (0: none waits, or the send queue is
// what holds them, and its writable callback calls again).
uint64_t gw_pace_step(discord_gw *gw, uint64_t now_ms);
// IDENTIFY now if the relay's last one is GW_IDENTIFY_SPACING_MS old (and no
// other record waits), else join the line and IDENTIFY at this record's turn.
void gw_identify_in_turn(discord_gw *gw);
// Forgets when the relay last identified and empties the line without
// identifying anyone (tests, and the release at shutdown).
void gw_identify_turns_reset(void);
// The top-level fields the gateway itself acts on, read without building a
// tree: the scan stops where "d" starts once op (and, for a dispatch, t and s)
// are known, so a READY costs the same as a heartbeat when "d" comes last.
struct gw_header {
    int op;          // -1 when missing or not a number
    int32_t seq;     // -1 when missing, null or not a number
    char t[48];      // "" when missing, null or not a string; cut at size - 1
    size_t d_offset; // where the value of "d" starts; 0 when there is none
};
// VL_OK when `text` (`len` bytes) opens a JSON object; the fields found so
// far are in *out even when the rest is malformed. Never reads past `len`.
[[nodiscard]] vl_result gw_scan_header(const char *text, size_t len, gw_header *out);
// Handles one complete gateway message (NUL-terminated text of `len` bytes);
// a dispatch goes to the callback as a copy.
void gw_handle_message(discord_gw *gw, const char *text, size_t len);
// Appends one received chunk; 1 when it completed a message that was handled.
// A message past GW_MESSAGE_MAX is dropped: at its last fragment the size is
// logged, GATEWAY_TOO_LARGE goes to the callback and the connection closes.
int gw_recv_append(discord_gw *gw, const void *chunk, size_t len, int final_fragment);
// Applies the rules for a close code (fatal codes, invalidated sessions).
void gw_apply_close_code(discord_gw *gw, unsigned code);
// Reconnect delay before attempt number `attempts` (0-based): 5 s doubling to
// 160 s, then 300 s.
int gw_reconnect_delay_ms(int attempts);
// Schedules the next reconnect of this record unless it is closing, gave up
// (GW_MAX_RECONNECTS) or met a fatal close code; one at a time.
void gw_attempt_reconnect(discord_gw *gw);
// Host and port of a connection: the resume URL when the session is resumable
// and one is known (a "wss://" prefix and anything from the first "/" cut, a
// ":port" honoured, else 443), otherwise the default gateway endpoint.
void gw_target(const discord_gw *gw, char *host, size_t host_cap, int *port);
