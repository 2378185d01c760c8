// Per-Mac session: the record behind every KLP connection and the calls the
// TCP server and the voice thread make into it. Everything the session files
// share among themselves is in client_internal.h.
//
// A `client` is allocated zeroed in one piece when the TCP server accepts a
// connection: all tables are fixed arrays inside it, so only the JSON
// documents and the REST, gateway and voice objects are separate allocations.
// Its first member is the connection's stream handle, so the record libuv hands
// back to the stream callbacks is the session itself.
//
// Threads: the connection members belong to the main loop thread, which reads
// the Mac and writes to it. Once the TCP server has admitted the Mac, the
// session's handlers run on a thread of the session's own (client_worker.cpp)
// in the order their work arrived: KLP frames and gateway events, copied into
// the work FIFO, and the background avatar ticks. That thread sends through
// tcp_client_send_locked and asks the main loop for anything that needs the
// gateway connection (client_gw_call); it is the only one to touch the
// session's tables. The main loop reads of the session only what the
// members marked "main" or "under <lock>" say. A session without its own
// thread (unit tests, fuzz targets) runs every handler on the caller's thread.
// The connection members are the TCP server's (tcp_server.cpp); the rest
// belong to the session files, client*.cpp, split by feature.
#pragma once

#include <cjson/cJSON.h>
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/fifo.h"
#include "core/hashmap.h"
#include "core/util.h"
#include "mac/id_mapper.h"
#include "mac/klp.h"
#include "relay/status_page.h"

struct relay;
struct discord_rest;
struct discord_gw;
struct vl_voice;

// The largest frame a Mac may send: header plus the largest payload.
#define VL_RECV_BUF_SIZE KLP_MAX_FRAME

#define VL_CHANNEL_CACHE_MAX 128
#define VL_ROLE_CACHE_MAX 64
#define VL_ROLE_IDS_MAX 128
#define VL_IMAGE_CACHE_MAX 2048
#define VL_SENT_AVATARS_MAX 1024
#define VL_THREAD_PARENTS_MAX 256
#define VL_AVATAR_QUEUE_MAX 256
#define VL_VOICE_MEMBERS_MAX 16

struct channel_cache_entry {
    char guild_id[24];
    cJSON *channels; // owned array of Discord channel objects
};

// One cached channel in the ID index: the object and the cache slot it is in.
struct channel_index_ref {
    const cJSON *channel;
    int slot;
};

struct role_cache_entry {
    char guild_id[24];
    char role_ids[VL_ROLE_IDS_MAX][24];
    int role_count;
};

struct image_cache_entry {
    uint16_t id;
    uint8_t origin; // VL_IMAGE_ORIGIN_* (client_internal.h)
    uint8_t sent;
    char url[512];
};

struct thread_parent_entry {
    char thread_id[24];
    char parent_id[24];
};

struct voice_member {
    char user_id[24];
    char name[32]; // Mac OS Roman
    uint16_t short_id;
    int speaking;
};

// One avatar waiting for its background fetch.
struct client_avatar_item {
    char url[256];
    uint16_t image_id;
};

// A frame built off the loop thread, waiting for the loop to write it.
struct client_pending_send {
    client_pending_send *next;
    size_t len;
    uint8_t data[];
};

// Work for the session's thread: a KLP frame (type and payload), a gateway
// event (name and an owned copy of its data) or news from the voice thread
// (`type` is a client_voice_news, `data` the recognised users' IDs), in
// arrival order.
enum client_work_kind { CLIENT_WORK_FRAME, CLIENT_WORK_EVENT, CLIENT_WORK_VOICE };
enum client_voice_news {
    CLIENT_VOICE_CONNECT_FAILED, // the engine could not connect (it is torn down)
    CLIENT_VOICE_CONNECTED,      // connected; `data` lists the recognised users
    CLIENT_VOICE_ENDED,          // the poll loop ended
    CLIENT_VOICE_NO_KEYS,        // connected, but the call's end-to-end keys could not be had
    CLIENT_VOICE_SPEAKING,       // `data` is {"user_id", "speaking"}: a participant's sound
                                 // started (1) or stopped (0)
};
// The engine's hooks' way back to its session: the session and the
// voice_generation of the engine.
struct client;
struct client_voice_hook {
    client *c;
    uint32_t generation;
};
struct client_work {
    client_work *next;
    client_work_kind kind;
    uint8_t type;
    uint32_t gw_generation;    // of the gateway connection that sent the event
    uint32_t voice_generation; // of the engine the voice news is about
    char event[48];
    cJSON *data;
    // A gateway event's whole message as the gateway handed it (malloc'd,
    // padded; see discord_gw_event_cb), parsed on the session's thread;
    // NULL for a made-up event, whose `text_len` is the gateway's figure.
    char *text;
    size_t text_len;
    size_t len;
    uint8_t payload[];
};

// What the session's thread asks of its gateway connection, carried out on
// the main loop in the order asked.
enum client_gw_request_kind {
    CLIENT_GW_START,       // a new connection with `token` (replaces any)
    CLIENT_GW_STOP,        // the connection goes
    CLIENT_GW_VOICE_STATE, // voice state update; empty channel = leave
    CLIENT_GW_MEMBER_LIST, // member-list ranges of a channel
    CLIENT_GW_SESSION,     // READY's session ID and resume URL
};
struct client_gw_request {
    client_gw_request *next;
    client_gw_request_kind kind;
    char guild_id[24];
    char channel_id[24];
    char token[512];      // secret, START only: wiped before it is freed
    char session_id[64];  // SESSION only
    char resume_url[256]; // SESSION only
};

// At most this much input waits for a session's thread; the Mac is read again
// once it has drained below half of both.
#define VL_WORK_FRAMES_MAX 256
#define VL_WORK_BYTES_MAX (4u * 1024u * 1024u)

struct client {
    // Connection (tcp_server.cpp). `handle` must stay the first member.
    uv_tcp_t handle;
    struct relay *relay;
    uint8_t recv_buf[VL_RECV_BUF_SIZE];
    size_t recv_len;
    uint64_t last_rx_ms;
    // Set on the main thread (under send_lock) when the connection starts to
    // close; read anywhere.
    std::atomic<int> closing;
    // Reading stopped because too many bytes wait to be written to the Mac
    // (read by the session's thread too), or because too much input waits for
    // the session's thread (main only); since when reading has been stopped
    // for either (loop time), so that pauses do not count as silence.
    std::atomic<int> write_paused;
    int input_paused;
    uint64_t write_paused_since_ms;
    // Loop times of the accept and of the first HANDSHAKE frame (0 until
    // one arrives): a connection that has not logged in within
    // TCP_SERVER_LOGIN_MS of the later of them is closed.
    uint64_t accepted_ms;
    uint64_t handshake_ms;
    // Set by the session's thread once an AUTH has succeeded; read by the
    // main thread's sweep and by a full table choosing who gives way.
    std::atomic<int> authenticated;
    // Set by the session's thread while its AUTH asks the service about the
    // token (bounded by the REST client's time limits): the login deadline
    // waits for the answer and starts again once the check has ended, so a
    // slow service is reported to the Mac rather than cut short.
    std::atomic<int> auth_checking;
    // Frames of unknown types since the last known one (main thread only).
    int unknown_in_row;

    // What the Mac told us in its handshake.
    uint16_t screen_width;
    uint16_t screen_height;
    uint8_t screen_depth;
    uint8_t tier;
    uint8_t system_major; // System 7.5 is 7 and 5
    uint8_t system_minor;
    int handshake_seen;

    // Account and Discord connections. `rest` is set and cleared under
    // send_lock (the main thread aborts it when the connection closes); `gw`
    // is the main thread's, `gw_wanted` the session thread's idea of whether
    // it asked for one.
    discord_rest *rest;
    discord_gw *gw;
    int gw_wanted;
    char token[512]; // secret: never logged
    char username[64];
    char user_id[24];
    // The Mac's IPv4 address as text, set when the connection is accepted
    // (before the session's thread starts); the only peer a voice call's
    // audio link admits.
    char peer_ip[64];

    // Short-ID tables.
    idmap guild_map;
    idmap channel_map;
    idmap user_map;
    idmap message_map;

    // Navigation and Discord data.
    char current_guild_id[24];
    char current_channel_id[24];
    cJSON *guilds;
    cJSON *dm_channels;
    char member_guild_id[24];
    // Member-list throttle (client_members.cpp): the server of the last
    // processed SYNC and its loop time in ms, 0 for none.
    char member_sync_guild[24];
    uint64_t member_sync_ms;
    int history_loading;

    // Caches (client_cache.cpp).
    channel_cache_entry channel_cache[VL_CHANNEL_CACHE_MAX];
    int channel_cache_count;
    // Channel ID -> position in `channel_refs`, rebuilt whenever a slot's
    // list changes; the first list holding an ID wins, as the lists are
    // searched in slot order.
    vl_hashmap channel_index;
    channel_index_ref *channel_refs; // owned (malloc)
    role_cache_entry role_cache[VL_ROLE_CACHE_MAX];
    int role_cache_count;
    image_cache_entry image_cache[VL_IMAGE_CACHE_MAX];
    int image_cache_count;
    uint16_t image_id_counter;
    int guild_generation;
    char sent_avatars[VL_SENT_AVATARS_MAX][24];
    int sent_avatar_count;
    thread_parent_entry thread_parents[VL_THREAD_PARENTS_MAX];
    int thread_parent_count;

    // Background avatars, fetched one per tick from the oldest.
    vl_ring<client_avatar_item, VL_AVATAR_QUEUE_MAX> avatar_queue;
    int avatar_timer_active;
    uint64_t avatar_next_ms; // monotonic time of the next tick

    // Voice.
    char voice_session_id[64];
    char voice_token[128]; // secret: never logged
    char voice_endpoint[128];
    char voice_guild_id[24];
    char voice_channel_id[24];
    vl_voice *voice;
    int voice_busy;
    uv_thread_t voice_thread;
    int voice_thread_running;
    // Counts the engines shut down; news from the voice thread of an engine
    // that has gone since carries an older count and is dropped.
    uint32_t voice_generation;
    // What the engine's hooks need on the voice thread: set before the
    // thread starts, unchanged until it is joined.
    client_voice_hook voice_hook;
    voice_member voice_members[VL_VOICE_MEMBERS_MAX];
    int voice_member_count;

    // Sends from other threads: a FIFO under `send_lock`, drained on the loop
    // thread by `send_async`. The same wake-up carries the gateway requests
    // (also under `send_lock`), the end of the session's thread and its
    // "input drained" signal.
    uv_mutex_t send_lock;
    uv_async_t send_async;
    vl_fifo<client_pending_send> send_queue;
    vl_fifo<client_gw_request> gw_queue;
    uv_thread_t loop_thread;

    // The session's thread (client_worker.cpp). The FIFO, its counts and the
    // flags are under `work_lock`; `work_cond` wakes the thread.
    uv_thread_t worker;
    int worker_started; // main
    int worker_joined;  // main
    int destroy_wanted; // main: client_destroy ran, the memory goes once joined
    uv_mutex_t work_lock;
    uv_cond_t work_cond;
    vl_fifo<client_work> work;
    size_t work_count;
    size_t work_bytes;
    int work_full;    // input was refused; the thread wakes the main loop below half
    int worker_stop;  // the thread is to end
    int worker_ended; // the thread is done with the session
    // Gateway connection generations: the main thread's counts the
    // connections it started, the session thread's those it asked for; an
    // event of an older connection than the one asked for is dropped.
    uint32_t gw_generation_main;
    uint32_t gw_generation;

    // What the status page shows, published by whichever thread runs the
    // handlers after each piece of work; under `send_lock`.
    status_page_mac status;

    int handles_open; // loop handles still to close before the record may go
};

// ---- Contract with the TCP server (tcp_server.cpp) and the voice thread ----

// Allocates a zeroed session bound to the relay's main loop; NULL when memory
// runs out. Call on the loop thread.
client *client_create(relay *r);
// Releases everything the session owns. The stream handle must have finished
// closing (or never been initialised). The memory itself goes once the
// session's own loop handles have closed, so the loop must run afterwards.
void client_destroy(client *c);
// Starts the session's own thread; from then on frames and gateway events are
// queued for it. VL_OK, or VL_ERR when no thread could be made. Main thread.
[[nodiscard]] vl_result client_start_worker(client *c);
// Hands one complete frame to the session: queued for its thread (copied), or
// handled at once when it has none. VL_OK; 1 when the thread has too much
// input waiting (VL_WORK_FRAMES_MAX, VL_WORK_BYTES_MAX) and the frame was not
// taken: the caller keeps it, stops reading and resumes when the session calls
// tcp_client_resume_input. Main thread. (Not a vl_result: 1 is not a failure
// but a "not now".)
[[nodiscard]] int client_queue_frame(client *c, uint8_t type, const uint8_t *payload, size_t len);
// Handles one complete frame; `payload` is valid only during the call. On the
// thread that runs the session's handlers.
void client_handle_message(client *c, uint8_t type, const uint8_t *payload, size_t len);
// The connection has begun to close (called once, on the loop thread, before
// the stream stops reading): marks the session closing under `send_lock`, so
// no other thread queues a frame any more, aborts the REST calls in flight,
// tells the session's thread to end and detaches the gateway connection so
// none of its callbacks acts for this session again.
void client_on_connection_closing(client *c);
// Sending entry for threads other than the loop thread; the same results as
// tcp_client_send. Frames from one thread reach the Mac in the order sent.
// From the loop thread itself the frame is sent directly. A frame queued for
// the loop thread counts as sent (VL_OK); a failure of its write is logged
// there.
[[nodiscard]] vl_result tcp_client_send_locked(client *c, const void *data, size_t len);
// Fills `out` with what the status page shows of this session
// (client_status.cpp): the last published snapshot, with the address and the
// gateway state. Main thread.
void client_fill_status(client *c, status_page_mac *out);
