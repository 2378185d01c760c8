// Per-Mac session: the record behind every KLP connection, request dispatch,
// the small helpers every session module shares, and the session caches.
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
// The request handlers are spread over client_*.cpp by feature; they share this
// header.
#pragma once

#include <cjson/cJSON.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "id_mapper.h"
#include "klp.h"
#include "util.h"

struct relay;
struct discord_rest;
struct discord_gw;
struct vl_voice;

// The largest frame a Mac may send: header plus the largest payload.
#define VL_RECV_BUF_SIZE (10 + 2097152)

#define VL_CHANNEL_CACHE_MAX 128
#define VL_ROLE_CACHE_MAX 64
#define VL_ROLE_IDS_MAX 128
#define VL_IMAGE_CACHE_MAX 2048
#define VL_SENT_AVATARS_MAX 1024
#define VL_THREAD_PARENTS_MAX 256
#define VL_AVATAR_QUEUE_MAX 256
#define VL_VOICE_MEMBERS_MAX 16

// Image IDs outside the per-session counter.
#define VL_IMAGE_ID_SELF_AVATAR 0xFFFE
#define VL_IMAGE_ID_NONE 0xFFFF

// Image cache origins (not the image kinds on the wire).
#define VL_IMAGE_ORIGIN_ATTACHMENT 0
#define VL_IMAGE_ORIGIN_AVATAR 1
#define VL_IMAGE_ORIGIN_GUILD_ICON 2

struct channel_cache_entry {
    char guild_id[24];
    cJSON *channels; // owned array of Discord channel objects
};

struct role_cache_entry {
    char guild_id[24];
    char role_ids[VL_ROLE_IDS_MAX][24];
    int role_count;
};

struct image_cache_entry {
    uint16_t id;
    uint8_t origin;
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

    // What the Mac told us in its handshake.
    uint16_t screen_width;
    uint16_t screen_height;
    uint8_t screen_depth;
    uint8_t tier;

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
    int history_loading;

    // Caches (client_cache.cpp).
    channel_cache_entry channel_cache[VL_CHANNEL_CACHE_MAX];
    int channel_cache_count;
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

// ---- Lifetime and dispatch (client.cpp) ----

// Allocates a zeroed session bound to the relay's main loop; NULL when memory
// runs out. Call on the loop thread.
client *client_create(relay *r);
// Releases everything the session owns. The stream handle must have finished
// closing (or never been initialised). The memory itself goes once the
// session's own loop handles have closed, so the loop must run afterwards.
void client_destroy(client *c);
// Handles one complete frame; `payload` is valid only during the call.
void client_handle_message(client *c, uint8_t type, const uint8_t *payload, size_t len);
// Sending entry for threads other than the loop thread; the same results as
// tcp_client_send. Frames from one thread reach the Mac in the order sent.
// From the loop thread itself the frame is sent directly.
int tcp_client_send_locked(client *c, const void *data, size_t len);

// ---- Requests handled by the core (client.cpp, client_auth.cpp, client_voice.cpp) ----

void handle_handshake(client *c, const uint8_t *payload, size_t len);
void handle_auth(client *c, const uint8_t *payload, size_t len);
void handle_ping(client *c);
void handle_voice_join(client *c, const uint8_t *payload, size_t len);
void handle_voice_leave(client *c);

// Authentication once a token has been chosen: creates the REST client,
// validates the account, answers the Mac and starts the gateway. `token` is
// not empty. Called by handle_auth after it answered "Authenticating...".
void client_auth_with_token(client *c, const char *token);
// Releases the REST client and the gateway connection (client_auth.cpp).
void client_release_discord(client *c);
// Marks the gateway connection as destroyed so none of its callbacks or timers
// acts for this session any more; called when the connection starts closing.
void client_gateway_detach(client *c);
// Stops the voice engine, joins the voice thread and releases the engine
// (client_voice.cpp); safe when there is none. With `wait_busy`, first waits
// up to 500 ms for a connect in progress to finish.
void client_voice_shutdown(client *c, int wait_busy);
// Sends a voice state update for `current_guild_id` and `channel_id` (NULL to
// leave) when the session has a gateway connection (client_voice.cpp).
void client_voice_send_state(client *c, const char *channel_id);

// ---- Service connection (client_connect.cpp, client_events.cpp,
//      client_guild_list.cpp, client_dm_list.cpp) ----

// The gateway client's event callback for this session: dispatches by name;
// `data` belongs to the gateway client and may be any JSON value or NULL.
void on_gateway_event(client *c, const char *event_name, cJSON *data);
void gw_on_ready(client *c, const cJSON *data);
void gw_on_guild_create(client *c, const cJSON *data);
// The server list, registering each icon URL in the image cache; then the
// icons as bitmaps under the announced IDs (blocking fetches, one per icon).
void send_guild_list(client *c);
void send_guild_icons(client *c);
// The DM list from an array of DM channel objects, at most 128 entries.
void send_dm_list(client *c, const cJSON *dm_channels);
// Emoji filter over a name or title into `out`; bytes written. NULL gives "".
size_t strip_emoji_text(const char *text, char *out, size_t out_size);

// ---- Requests of the feature modules ----

void handle_select_guild(client *c, const uint8_t *payload, size_t len);   // client_channels.cpp
void handle_select_channel(client *c, const uint8_t *payload, size_t len); // client_view.cpp
void handle_send_message(client *c, const uint8_t *payload, size_t len);   // client_view.cpp
void handle_fetch_history(client *c, const uint8_t *payload, size_t len);  // client_view.cpp
void handle_typing(client *c, const uint8_t *payload, size_t len);         // client_view.cpp
void handle_delete_message(client *c, const uint8_t *payload, size_t len); // client_view.cpp
void handle_edit_message(client *c, const uint8_t *payload, size_t len);   // client_view.cpp
void handle_mark_read(client *c, const uint8_t *payload, size_t len);      // client_view.cpp
void handle_request_image(client *c, const uint8_t *payload, size_t len);  // client_images.cpp
void handle_upload_file(client *c, const uint8_t *payload, size_t len);    // client_upload.cpp
void handle_request_dm(client *c, const uint8_t *payload, size_t len);     // client_dm.cpp

// ---- Shared helpers (client.cpp) ----

// Sends a frame made by a klp_build_* builder and frees it; a NULL frame (the
// builder ran out of memory) gives -2. Loop thread only.
int client_send_frame(client *c, uint8_t *frame, size_t len);

// Key lookups match names without regard to letter case.
const char *json_string(const cJSON *obj, const char *key); // NULL unless a non-empty string
int json_int(const cJSON *obj, const char *key, int fallback);
int json_bool_true(const cJSON *obj, const char *key);
cJSON *json_array(const cJSON *obj, const char *key);
cJSON *json_object(const cJSON *obj, const char *key);
uint8_t tier_from_ram(uint16_t kb);

// ---- Session caches (client_cache.cpp) ----

uint16_t image_cache_put(client *c, const char *url, uint16_t id, uint8_t origin);
int image_cache_lookup_url(client *c, const char *url);
const char *image_cache_lookup_id(client *c, uint16_t id);
int image_was_sent(client *c, uint16_t id);
void image_mark_sent(client *c, uint16_t id);
void image_cache_evict_transient(client *c);
uint16_t next_image_id(client *c);

int avatar_was_sent(client *c, const char *user_id);
void avatar_mark_sent(client *c, const char *user_id);

// The cache keeps ownership of the returned array.
cJSON *channel_cache_get(client *c, const char *guild_id);
// Takes ownership of `channels` (deleted when replaced, or at once when the
// cache is full).
void channel_cache_put(client *c, const char *guild_id, cJSON *channels);

role_cache_entry *role_cache_get(client *c, const char *guild_id);
// `roles` is an array of role ID strings or NULL; the caller keeps it.
void role_cache_put(client *c, const char *guild_id, const cJSON *roles);
int role_cache_has_role(const role_cache_entry *entry, const char *role_id);

void thread_parent_put(client *c, const char *thread_id, const char *parent_id);
const char *thread_parent_get(client *c, const char *thread_id);

// CDN URLs; both cut silently at buf_size - 1. An icon URL without a hash is "".
void build_avatar_url(char *buf, size_t buf_size, const char *user_id, const char *avatar_hash,
                      int size);
void build_guild_icon_url(char *buf, size_t buf_size, const char *guild_id, const char *icon_hash,
                          int size);

// ---- Text chat: channel lists, messages, pictures, members, DMs, uploads ----
// Main loop thread only. Handlers of the Mac's requests are declared above.

// Channel list and permissions (client_channels.cpp).
struct ch_sort_item {
    const cJSON *channel;
    int position;
    int group; // 0 text-like and categories, 1 voice and everything else
};
void send_channel_list(client *c, const char *guild_id);
int can_view_channel(client *c, const cJSON *channel, const cJSON *guild);
int get_channel_type(client *c, const char *channel_id);
int ch_sort_cmp(const ch_sort_item *a, const ch_sort_item *b);

// Message encoding (client_messages.cpp). A record needs at most
// encode_record_room(message) bytes; `batch` is the array the message came from.
size_t encode_record_room(const cJSON *message);
size_t encode_one_message(client *c, const cJSON *message, uint8_t *out, size_t out_size,
                          const cJSON *batch);
void send_messages(client *c, uint16_t channel_short_id, const cJSON *messages, int is_history,
                   int has_more);
void process_text(char *text, size_t text_size, const cJSON *mentions, client *c);
void resolve_mentions_in_place(char *text, size_t text_size, const cJSON *mentions, client *c);
int64_t parse_iso_timestamp(const char *text);
// Discord pages run newest first; a channel's first page goes to the Mac
// oldest first.
void reverse_message_page(cJSON *page);

// Image delivery (client_images.cpp).
void send_image(client *c, const char *url, uint16_t image_id, uint8_t image_kind, int max_width,
                int max_height);
void send_pending_avatars(client *c, const cJSON *messages);
void send_pending_attachments(client *c, const cJSON *messages);

// Member list (client_members.cpp).
struct member_entry {
    uint16_t short_id;
    char name[64];
    uint8_t presence;
    uint16_t avatar_id;
};
void request_member_list(client *c, const char *channel_id);
void gw_on_member_list_update(client *c, const cJSON *data);
void process_and_send_members(client *c, const cJSON *members, const cJSON *presences);
int member_cmp_name(const member_entry *a, const member_entry *b);
void on_avatar_timer(uv_timer_t *timer);

// File upload (client_upload.cpp).
int is_pict_file(const char *name);

// Live message events of the current channel (client_live.cpp).
void gw_on_message_create(client *c, const cJSON *data);
void gw_on_message_update(client *c, const cJSON *data);
void gw_on_message_delete(client *c, const cJSON *data);
void gw_on_typing_start(client *c, const cJSON *data);
