// REST client: blocking HTTPS calls to the chat service's REST API, image
// fetches from the CDN and multipart file uploads, all over libcurl.
//
// One `discord_rest` per authenticated session. Every attempt uses a fresh easy
// handle, but the handles of one session share a libcurl share object
// (connection cache, TLS sessions, DNS), so a session keeps reusing a few
// connections instead of opening one per request. The share object carries its
// own locks because the voice thread calls the client too.
//
// The pictures of one push (a batch's avatars and attachments, the server
// icons) are fetched side by side over a multi handle whose transfers use the
// same share object, so HTTP/2 streams to the CDN ride one connection.
//
// Only https is allowed, for the first URL and across redirects: image URLs
// come from message JSON written by other users. An image fetch stops with a
// failure past VL_REST_IMAGE_MAX bytes, any other answer body past
// VL_REST_BODY_MAX bytes (the request then returns VL_ERR).
//
// Results: JSON documents returned here belong to the caller (cJSON_Delete);
// image buffers belong to the caller (free). Functions block the calling
// thread, retry sleeps included.
//
// A closing session cuts its calls short with discord_rest_abort from any
// thread: transfers in flight stop within about 50 ms, retry waits end at once
// and every later call fails without touching the network.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#define VL_REST_IMAGE_MAX (50u * 1024u * 1024u)
#define VL_REST_BODY_MAX (64u * 1024u * 1024u)
// Most image transfers of one discord_rest_fetch_images call in flight at once.
#define VL_REST_IMAGES_IN_FLIGHT 6u

struct curl_easy_deleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
// An owned libcurl easy handle.
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;

// Header lists may hold the Authorization line: wiped before they are freed.
struct curl_slist_deleter {
    void operator()(curl_slist *l) const {
        for (curl_slist *n = l; n; n = n->next)
            if (n->data) vl_wipe(n->data, strlen(n->data));
        curl_slist_free_all(l);
    }
};
// An owned libcurl header list.
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

struct discord_rest {
    char token[512]; // secret: sent as the whole Authorization value, never logged
    char user_agent[256];
    CURLSH *share; // NULL when the share object could not be made (handles then work alone)
    uv_mutex_t share_locks[CURL_LOCK_DATA_LAST];
    int locks_ready;
    // Set once by discord_rest_abort; every transfer built by the client
    // checks it (progress callback and the wait between polls).
    std::atomic<bool> aborted;
};

void discord_rest_init(discord_rest *rest, const char *token);
// Closes the shared connections and wipes the record (token included).
void discord_rest_cleanup(discord_rest *rest);
// Cuts every call of this client short, now and later; safe from any thread
// while the record lives.
void discord_rest_abort(discord_rest *rest);
// Whether discord_rest_abort was called.
bool discord_rest_aborted(const discord_rest *rest);

// The final HTTP status, or VL_ERR when no HTTP answer was obtained.
long discord_rest_request(discord_rest *rest, const char *method, const char *path,
                          const char *body, cJSON **out_json);

cJSON *discord_rest_get_me(discord_rest *rest);
// The account check of a login: GET /users/@me like discord_rest_request
// (final status, or VL_ERR when no complete HTTP answer came: no connection,
// TLS failure, cut body, time-out), except that a time-out is not retried, so
// a stalled service answers VL_ERR within one REQUEST_TIMEOUT_S (30 s).
long discord_rest_check_me(discord_rest *rest, cJSON **out_json);
// Ends the token's session at the service (POST /auth/logout), so a copy of
// the token stops working too. The final HTTP status (2xx: the session is
// over), or VL_ERR without a complete answer. One attempt, never retried, so
// a stalled service answers within one REQUEST_TIMEOUT_S (30 s).
long discord_rest_logout(discord_rest *rest);
cJSON *discord_rest_get_guilds(discord_rest *rest);
cJSON *discord_rest_get_guild_channels(discord_rest *rest, const char *guild_id);
cJSON *discord_rest_get_messages(discord_rest *rest, const char *channel_id, int limit,
                                 const char *before_id);
cJSON *discord_rest_send_message(discord_rest *rest, const char *channel_id, const char *content,
                                 const char *reply_to_id);
cJSON *discord_rest_edit_message(discord_rest *rest, const char *channel_id, const char *message_id,
                                 const char *content);
// VL_OK for a 2xx answer, else VL_ERR.
vl_result discord_rest_delete_message(discord_rest *rest, const char *channel_id,
                                      const char *message_id);
vl_result discord_rest_trigger_typing(discord_rest *rest, const char *channel_id);
cJSON *discord_rest_create_dm(discord_rest *rest, const char *recipient_id);
cJSON *discord_rest_get_dm_channels(discord_rest *rest);
cJSON *discord_rest_get_my_member(discord_rest *rest, const char *guild_id);
cJSON *discord_rest_get_guild_member(discord_rest *rest, const char *guild_id, const char *user_id);
// Both thread listings return the parsed body whatever the status.
cJSON *discord_rest_search_forum_threads(discord_rest *rest, const char *forum_channel_id,
                                         int limit);
cJSON *discord_rest_get_archived_threads(discord_rest *rest, const char *channel_id, int limit);

// GET of a complete https URL without Authorization, no retries. VL_OK with
// the body in *out_data (NUL-terminated, *out_len excludes the NUL), else
// VL_ERR.
[[nodiscard]] vl_result discord_rest_fetch_image(discord_rest *rest, const char *url,
                                                 uint8_t **out_data, size_t *out_len);

// The address to fetch a picture from for a Mac box of max_w x max_h. The
// media proxy (addresses under the endpoints' media_base) resizes a picture
// to the "width" and "height" of its query, so there those two are set to
// the box (any the address had are replaced, every other parameter kept in
// its order) and a 12-megapixel photo comes as a few kilobytes; any other
// address, or one whose sized form would not fit in out_cap, is copied as it
// is (cut at out_cap - 1). What comes back is fitted to the box as usual.
void discord_media_sized_url(char *out, size_t out_cap, const char *url, int max_w, int max_h);

// Called by discord_rest_fetch_images once per URL, in the order the transfers
// end: VL_OK with the body (NUL-terminated, `len` excludes the NUL; valid only
// during the call), or VL_ERR with NULL and 0 after a failure that the REST
// client has logged. A nonzero return stops the fetch: transfers still running
// are cut off and no further calls are made.
typedef int (*discord_rest_image_cb)(void *user_data, size_t index, vl_result result,
                                     const uint8_t *data, size_t len);

// Fetches urls[0..count) side by side on the calling thread, at most
// VL_REST_IMAGES_IN_FLIGHT at a time, started in list order. Each transfer
// follows the rules of discord_rest_fetch_image (same limits, headers and log
// lines); transfers to one host share an HTTP/2 connection where the server
// offers it, and every connection goes back to the session's shared cache.
// Returns when every URL has been reported, the callback asked to stop, or
// the client was aborted (within one 50 ms poll step; the rest go unreported).
void discord_rest_fetch_images(discord_rest *rest, const char *const *urls, size_t count,
                               discord_rest_image_cb on_done, void *user_data);
cJSON *discord_rest_upload_file(discord_rest *rest, const char *channel_id, const char *filename,
                                const uint8_t *data, size_t data_len, const char *content,
                                const char *reply_to_id);
