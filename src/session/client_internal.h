// What the session files (client*.cpp) share among themselves, grouped by the
// file that defines it. Nothing outside the session calls these; the TCP
// server and the voice thread use only client.h.
//
// Everything here runs on the thread that runs the session's handlers (its
// own thread, client_worker.cpp) unless its comment says otherwise. Names without a module prefix
// (handle_*, gw_on_*, send_*) are request and event handlers; the rest of the session's helpers
// start with the table or thing they work on (image_cache_*, channel_cache_*); the JSON
// getters (json_*) are the shared ones of core/json.h.
#pragma once

#include "core/json.h"
#include "discord/discord_types.h"
#include "session/client.h"

#include <string>
#include <vector>

// ---- client.cpp: dispatch, handshake, shared helpers -------------------------

void handle_handshake(client *c, const uint8_t *payload, size_t len);
void handle_ping(client *c);
uint8_t tier_from_ram(uint16_t kb);

// Sends a frame made by a klp_build_* builder and frees it: the results of
// tcp_client_send_locked, and VL_ERR_NOMEM for a NULL frame (the builder ran
// out of memory). Callers may ignore the result: a frame that cannot go is
// one the Mac will not see, and a connection that is closing cleans up by
// itself.
vl_result client_send_frame(client *c, uint8_t *frame, size_t len);
// An ERROR frame with detail 0.
void client_send_error(client *c, uint8_t code, const char *text);

// Both non-NULL and equal.
bool text_equal(const char *a, const char *b);
// The guild object with this ID in the session's server list, or NULL.
const cJSON *client_find_guild(client *c, const char *guild_id);

// A decimal ID or permission set as the service sends it; 0 for NULL, no
// digits or a value beyond 64 bits.
uint64_t parse_snowflake(const char *text);
// A user object's name to show: "global_name", else "username"; NULL when
// neither is there.
const char *user_display_name(const cJSON *user);
// A picture attachment: its content type starts "image/".
bool attachment_is_image(const cJSON *attachment);
// The URL a picture attachment is fetched from ("proxy_url", else "url");
// NULL for an attachment that is not a picture or has neither.
const char *attachment_picture_url(const cJSON *attachment);
// Settings with the defaults a session without a relay uses.
int client_avatar_size(const client *c);
void client_attachment_box(const client *c, int *max_width, int *max_height);
int client_guild_icon_size(const client *c);

// ---- client_worker.cpp: the session's thread and its hand-offs --------------

// Main thread: queues a gateway event's text for the session's thread (or
// handles it at once for a session without one); takes `text` (see
// discord_gw_event_cb), which may be NULL.
void client_queue_event(client *c, const char *event_name, char *text, size_t len);
// Voice thread: hands news of its engine (`generation`: the session's
// voice_generation when the engine started) to the session's thread; takes
// `users` (an array of user ID strings, or NULL). Dropped once the session
// is closing.
void client_queue_voice(client *c, client_voice_news news, uint32_t generation, cJSON *users);
// Main thread: tells the session's thread to end after the work it is running.
void client_stop_worker(client *c);
// Main thread: true when the session has no thread (any more); a thread that
// has ended is joined here.
bool client_worker_done(client *c);
// Main thread: the thread has drained the input that paused the Mac.
bool client_input_drained(client *c);
// Main thread, once the thread is joined: frees queued work and requests.
void client_drop_work(client *c);
// Asks for something of the session's gateway connection: carried out at once
// on the main thread, else queued for it. `token` only for CLIENT_GW_START,
// `session_id` and `resume_url` only for CLIENT_GW_SESSION.
void client_gw_call(client *c, client_gw_request_kind kind, const char *guild_id,
                    const char *channel_id, const char *token, const char *session_id = nullptr,
                    const char *resume_url = nullptr);
// Main thread: carries out the queued gateway requests in order.
void client_run_gw_requests(client *c);

// ---- client_status.cpp -------------------------------------------------------

// Stores what the status page shows of the session's tables (under
// send_lock), after each piece of work.
void client_publish_status(client *c);

// ---- client_auth.cpp, client_connect.cpp: login ------------------------------

void handle_auth(client *c, const uint8_t *payload, size_t len);
// Authentication once a token has been chosen: creates the REST client,
// validates the account, answers the Mac and starts the gateway. `token` is
// not empty. Called by handle_auth after it answered "Authenticating...".
void client_auth_with_token(client *c, const char *token);
// Releases the voice engine, the gateway connection and the REST client.
void client_release_discord(client *c);
// Releases the REST client (the pointer is cleared under send_lock).
void client_release_rest(client *c);
// Main thread: marks the gateway connection as destroyed so none of its
// callbacks or timers acts for this session any more.
void client_gateway_detach(client *c);

// ---- client_voice.cpp: voice requests, events and the voice thread -----------

void handle_voice_join(client *c, const uint8_t *payload, size_t len);
void handle_voice_leave(client *c);
void gw_on_voice_state_update(client *c, const cJSON *data);
void gw_on_voice_server_update(client *c, const cJSON *data);
// Stops the voice engine, joins the voice thread and releases the engine;
// safe when there is none. A connect in progress gives up at its next read,
// so this waits for at most one read time-out. Never on the main loop thread
// while a voice thread runs.
void client_voice_shutdown(client *c);
// What the voice thread reported (client_queue_voice), on the session's
// thread; news of an engine that has gone since is dropped.
void client_voice_news_arrived(client *c, client_voice_news news, uint32_t generation,
                               const cJSON *users);
// The voice thread's body; `arg` is the session, whose `voice` and
// `voice_generation` were set before the thread started.
void voice_thread_func(void *arg);
// Sends a voice state update for the call's server (`voice_guild_id`) and
// `channel_id` (NULL to leave) when the session has a gateway connection.
void client_voice_send_state(client *c, const char *channel_id);

// ---- client_events.cpp: gateway events ---------------------------------------

// One gateway event as the gateway handed it: the whole message's text
// (padded, see discord_gw_event_cb; the caller keeps it) or NULL for a made-up
// event. READY is read with simdjson straight into the session's records;
// every other event is parsed with cJSON and its "d" goes to on_gateway_event.
void client_gateway_text(client *c, const char *event_name, const char *text, size_t len);
// Dispatches one parsed event by name; `data` is the caller's and may be any
// JSON value or NULL.
void on_gateway_event(client *c, const char *event_name, cJSON *data);
// READY from its text (padded, see discord_gw_event_cb): the session's
// records, then the gateway state, the lists and "Ready" to the Mac. A text
// simdjson cannot read leaves the records as they were, and the Mac is still
// told.
void gw_on_ready_text(client *c, const char *text, size_t len);
void gw_on_guild_create(client *c, const cJSON *data);
void gw_on_guild_update(client *c, const cJSON *data);
void gw_on_guild_delete(client *c, const cJSON *data);
// What the session keeps of one server of READY or GUILD_CREATE (READY's
// also carry "my_roles", the account's role IDs there, and "channels", the
// channel list as raw text; see client_ready.cpp): a new
// object with "id", "name" and "icon" (lifted out of "properties" where the
// service puts them there), "roles" cut to each role's "id", "name" and
// "permissions", and "members" and "presences" when it carries them. NULL
// for a server without an ID.
cJSON *guild_record_from(const cJSON *guild);
// The channel list READY gave a server record, parsed (the caller owns it);
// NULL when READY carried none.
cJSON *guild_ready_channels(const cJSON *record);

// ---- client_guild_list.cpp, client_dm_list.cpp: the Mac's lists --------------

// The server list, registering each icon URL in the image cache; then the
// icons the Mac does not hold yet as bitmaps under the announced IDs (fetched
// side by side, sent in list order).
void send_guild_list(client *c);
void send_guild_icons(client *c);
// The DM list from an array of DM channel objects, at most 128 entries.
void send_dm_list(client *c, const cJSON *dm_channels);

// ---- client_cache.cpp: session caches and CDN URLs ---------------------------

// Image cache origins (not the image kinds on the wire).
#define VL_IMAGE_ORIGIN_ATTACHMENT 0
#define VL_IMAGE_ORIGIN_AVATAR 1
#define VL_IMAGE_ORIGIN_GUILD_ICON 2

uint16_t image_cache_put(client *c, const char *url, uint16_t id, uint8_t origin);
image_cache_entry *image_cache_entry_by_id(client *c, uint16_t id);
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
// Frees every cached list and the channel index.
void channel_cache_clear(client *c);
// The cached channel object with this ID (the first match over every server's
// list, found through the index), or NULL; *guild_id, when asked for, gets the
// server it is cached under.
const cJSON *channel_cache_find(client *c, const char *channel_id, const char **guild_id);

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
// A user's avatar URL at the configured avatar size; false (url untouched)
// for a user without an ID or with the placeholder ID "0".
bool user_avatar_url(const client *c, const cJSON *user, char *url, size_t url_size);

// ---- client_channels.cpp: server selection and channel list ------------------

struct ch_sort_item {
    const cJSON *channel;
    int position;
    int group; // 0 text-like and categories, 1 voice and everything else
};
void handle_select_guild(client *c, const uint8_t *payload, size_t len);
void send_channel_list(client *c, const char *guild_id);
int can_view_channel(client *c, const cJSON *channel, const cJSON *guild);
int get_channel_type(client *c, const char *channel_id);
int ch_sort_cmp(const ch_sort_item *a, const ch_sort_item *b);

// ---- client_view.cpp: one channel's requests ---------------------------------

void handle_select_channel(client *c, const uint8_t *payload, size_t len);
void handle_send_message(client *c, const uint8_t *payload, size_t len);
void handle_fetch_history(client *c, const uint8_t *payload, size_t len);
void handle_typing(client *c, const uint8_t *payload, size_t len);
void handle_delete_message(client *c, const uint8_t *payload, size_t len);
void handle_edit_message(client *c, const uint8_t *payload, size_t len);
void handle_mark_read(client *c, const uint8_t *payload, size_t len);

// ---- client_messages.cpp: message records and text ---------------------------

// A record needs at most encode_record_room(message) bytes; `batch` is the
// array the message came from (for reply lookups), or NULL.
size_t encode_record_room(const cJSON *message);
size_t encode_one_message(client *c, const cJSON *message, uint8_t *out, size_t out_size,
                          const cJSON *batch);
void send_messages(client *c, uint16_t channel_short_id, const cJSON *messages, int is_history,
                   int has_more);
// The text of a chat line (its content and shapes) through process_text.
void chat_line_text(client *c, const cJSON *message, char *text, size_t text_size);
// Mentions, then the Mac text conversion (emoji names, Mac OS Roman), then
// markdown styling, in place; a text longer than the record's text field
// (or already cut by its buffer) ends in an ellipsis within the field.
// `mention_channels` is the message's array of that name, or NULL.
void process_text(char *text, size_t text_size, const cJSON *mentions, client *c,
                  const cJSON *mention_channels = nullptr);
// Users from `mentions`, roles from the servers the session knows, channels
// from its caches or else `mention_channels`, each by name ("@", "#"), the
// digits when unknown; command mentions as "/name". Code is left as written.
void resolve_mentions_in_place(char *text, size_t text_size, const cJSON *mentions, client *c,
                               const cJSON *mention_channels = nullptr);
// A name or title from Discord into `out` as the Mac shows it (emoji names,
// Mac OS Roman); bytes written. NULL gives "". Every Mac-visible name goes
// through it once.
size_t strip_emoji_text(const char *text, char *out, size_t out_size);
int64_t parse_iso_timestamp(const char *text);
// Discord pages run newest first; a channel's first page goes to the Mac
// oldest first.
void reverse_message_page(cJSON *page);

// ---- client_message_shapes.cpp: what a message says beyond its content ------

// The raw text of a chat line: the content, then a few lines for each shape
// the message carries (forwards, stickers, a poll, embeds of an embed-only
// message, components, a voice message), appended to *out; a thread starter
// gives its starter message's. Still to go through process_text.
void message_shape_text(const cJSON *message, std::string *out);
// The one-line notice of a system message, worded as the service's client
// words it, into *out (raw, still to be filtered); false for a type that is
// not such a notice (join and boost notices are the record code's).
bool message_notice_text(client *c, const cJSON *message, std::string *out);
// Whether the Mac shows the message as a reply: it points at a message it
// answers (a forward, a crosspost, a thread starter and a notice do not).
bool message_is_reply(const cJSON *message);
// The record's attachments, at most 255: the message's own, then those of
// the messages it forwards. The items belong to `message`.
void message_attachments(const cJSON *message, std::vector<const cJSON *> *out);

// ---- client_images.cpp: picture delivery -------------------------------------

void handle_request_image(client *c, const uint8_t *payload, size_t len);
// Fetches, converts and sends one picture (blocking).
void send_image(client *c, const char *url, uint16_t image_id, uint8_t image_kind, int max_width,
                int max_height);

// One picture of a push: the URL it is fetched from, the image ID and kind the
// Mac knows it by, and the box it is scaled into.
struct picture_push_item {
    char url[512];
    uint16_t image_id;
    uint8_t kind;
    int max_width;
    int max_height;
};

// How a push treats a full send queue, failures and the `sent` flags.
enum picture_push_rules {
    // After a batch: a Mac with a full send queue is passed over, failures
    // are logged, a server selection drops late pictures, and every picture
    // counts as sent whatever came of it.
    PICTURE_PUSH_BATCH,
    // Server icons: a full send queue ends the push, failures are silent, an
    // icon counts as sent only once it went out.
    PICTURE_PUSH_ICONS,
    // One picture on request or for a live message: as a batch, but the
    // `sent` flag is left alone.
    PICTURE_PUSH_ON_DEMAND,
};

// Fetches the items side by side (blocking) and sends them to the Mac in list
// order, each converted as it arrives; ends at once when the session closes
// or loses its REST client.
void push_pictures(client *c, const std::vector<picture_push_item> &items,
                   picture_push_rules rules);
// Whether `items` already holds a picture under `image_id`.
bool picture_push_has(const std::vector<picture_push_item> &items, uint16_t image_id);
// After a batch: the avatars, then the picture attachments, that the Mac does
// not hold yet, each image ID once.
void send_pending_pictures(client *c, const cJSON *messages);

// ---- client_members.cpp: member list and background avatars ------------------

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
// Background avatars: the first tick after a member list, then one every
// AVATAR_REPEAT_MS, each fetching one avatar; a tick with nothing left (or a
// closing session) stops them.
#define AVATAR_FIRST_TICK_MS 500
#define AVATAR_REPEAT_MS 200
void client_avatar_tick(client *c);

// ---- client_live.cpp: live events of the current channel ---------------------

void gw_on_message_create(client *c, const cJSON *data);
void gw_on_message_update(client *c, const cJSON *data);
void gw_on_message_delete(client *c, const cJSON *data);
void gw_on_typing_start(client *c, const cJSON *data);

// ---- client_dm.cpp, client_upload.cpp ----------------------------------------

void handle_request_dm(client *c, const uint8_t *payload, size_t len);
void handle_upload_file(client *c, const uint8_t *payload, size_t len);
int is_pict_file(const char *name);
