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
// Threads: everything runs on the main loop thread except the voice thread,
// which sends only through tcp_client_send_locked. Those frames are queued
// under `send_lock` and written by the loop thread when `send_async` fires,
// because libuv streams may only be touched by their loop's thread.
//
// The connection members are the TCP server's (tcp_server.cpp); the rest
// belong to the session files, client*.cpp, split by feature.
#pragma once

#include <cjson/cJSON.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "hashmap.h"
#include "id_mapper.h"
#include "klp.h"
#include "status_page.h"
#include "util.h"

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

// A frame built off the loop thread, waiting for the loop to write it.
struct client_pending_send {
    client_pending_send *next;
    size_t len;
    uint8_t data[];
};

struct client {
    // Connection (tcp_server.cpp). `handle` must stay the first member.
    uv_tcp_t handle;
    struct relay *relay;
    uint8_t recv_buf[VL_RECV_BUF_SIZE];
    size_t recv_len;
    uint64_t last_rx_ms;
    int closing;
    // Reading stopped because too many bytes wait to be written to the Mac;
    // since when (loop time), so that pause does not count as silence.
    int write_paused;
    uint64_t write_paused_since_ms;

    // What the Mac told us in its handshake.
    uint16_t screen_width;
    uint16_t screen_height;
    uint8_t screen_depth;
    uint8_t tier;
    uint8_t system_major; // System 7.5 is 7 and 5
    uint8_t system_minor;
    int handshake_seen;

    // Account and Discord connections.
    discord_rest *rest;
    discord_gw *gw;
    char token[512]; // secret: never logged
    char username[64];
    char user_id[24];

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

    // Background avatars.
    char avatar_queue_urls[VL_AVATAR_QUEUE_MAX][256];
    uint16_t avatar_queue_ids[VL_AVATAR_QUEUE_MAX];
    int avatar_queue_count;
    int avatar_queue_pos;
    uv_timer_t avatar_timer;
    int avatar_timer_active;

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
    voice_member voice_members[VL_VOICE_MEMBERS_MAX];
    int voice_member_count;

    // Sends from other threads: a FIFO under `send_lock`, drained on the loop
    // thread by `send_async`.
    uv_mutex_t send_lock;
    uv_async_t send_async;
    client_pending_send *send_queue_head;
    client_pending_send *send_queue_tail;
    uv_thread_t loop_thread;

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
// Handles one complete frame; `payload` is valid only during the call. Loop
// thread only.
void client_handle_message(client *c, uint8_t type, const uint8_t *payload, size_t len);
// The connection has begun to close (called once, on the loop thread, before
// the stream stops reading): marks the session closing under `send_lock`, so
// no other thread queues a frame any more, stops the background avatars and
// detaches the gateway connection so none of its callbacks acts for this
// session again.
void client_on_connection_closing(client *c);
// Sending entry for threads other than the loop thread; the same results as
// tcp_client_send. Frames from one thread reach the Mac in the order sent.
// From the loop thread itself the frame is sent directly.
int tcp_client_send_locked(client *c, const void *data, size_t len);
// Fills `out` with what the status page shows of this session
// (client_status.cpp). Loop thread only: it reads the session's tables.
void client_fill_status(client *c, status_page_mac *out);
