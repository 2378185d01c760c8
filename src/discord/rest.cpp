// REST client over libcurl. See rest.h for the contract.
//
// Each attempt builds a fresh easy handle; what survives between attempts and
// calls is the session's share object, which keeps the TLS connections to the
// API and CDN hosts open. Retries follow a fixed policy: network errors and
// 5xx answers twice after 2 s, 429 twice after the advertised "retry_after"
// (clamped to 0.1..60 s); everything else is returned as it came.
#include "discord/rest.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoints.h"
#include "core/log.h"
#include "core/util.h"
#include "discord/rest_buf.h"

namespace {

constexpr int MAX_ATTEMPTS = 3;
// Wait before retrying a network error or a 5xx answer.
constexpr long RETRY_DELAY_MS = 2000;
// Bounds of the wait a 429 answer asks for.
constexpr unsigned long long RETRY_AFTER_MIN_MS = 100;
constexpr unsigned long long RETRY_AFTER_MAX_MS = 60000;
constexpr long HTTP_TOO_MANY_REQUESTS = 429;
// Whole-transfer limits in seconds; uploads get longer.
constexpr long CONNECT_TIMEOUT_S = 10;
constexpr long REQUEST_TIMEOUT_S = 30;
constexpr long UPLOAD_TIMEOUT_S = 60;
constexpr long MAX_REDIRECTS = 3;
// Messages per history page: the default, and the most the service returns.
constexpr int MESSAGES_DEFAULT = 25;
constexpr int MESSAGES_MAX = 100;

bool http_success(long status) {
    return status >= 200 && status <= 299;
}
bool http_server_error(long status) {
    return status >= 500 && status <= 599;
}

struct mime_deleter {
    void operator()(curl_mime *m) const { curl_mime_free(m); }
};
using mime_ptr = std::unique_ptr<curl_mime, mime_deleter>;

// Owns a rest_buf for one transfer.
struct body_buf {
    rest_buf b;
    body_buf() { buf_init(&b); }
    ~body_buf() { buf_free(&b); }
    body_buf(const body_buf &) = delete;
    body_buf &operator=(const body_buf &) = delete;
};

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *userptr) {
    auto *rest = static_cast<discord_rest *>(userptr);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) uv_mutex_lock(&rest->share_locks[data]);
}

void share_unlock(CURL *, curl_lock_data data, void *userptr) {
    auto *rest = static_cast<discord_rest *>(userptr);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) uv_mutex_unlock(&rest->share_locks[data]);
}

// Whether a transfer that ended in a write error stopped at the buffer's
// limit (rather than on a failed allocation).
bool body_over_limit(const rest_buf *b) {
    return b->limit && b->len + CURL_MAX_WRITE_SIZE > b->limit;
}

// Longest stretch a transfer or a retry wait goes without looking at the
// abort flag.
constexpr long ABORT_POLL_MS = 50;

// Waits `ms`, or less when the client is aborted meanwhile.
void sleep_ms(const discord_rest *rest, long ms) {
    while (ms > 0 && !discord_rest_aborted(rest)) {
        long step = ms < ABORT_POLL_MS ? ms : ABORT_POLL_MS;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        ms -= step;
    }
}

// libcurl's progress callback: a non-zero answer ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int xferinfo_cb(void *userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return discord_rest_aborted(static_cast<const discord_rest *>(userdata)) ? 1 : 0;
}

struct curl_multi_deleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
using curl_multi_ptr = std::unique_ptr<CURLM, curl_multi_deleter>;

// Runs one transfer to its end. libcurl calls the progress callback only
// about once a second while a transfer waits, so the transfer runs on a multi
// handle of its own whose wait is cut into short polls, each followed by a look
// at the abort flag. Connections still come from the share object.
CURLcode perform(discord_rest *rest, CURL *c) {
    if (discord_rest_aborted(rest)) return CURLE_ABORTED_BY_CALLBACK;
    curl_multi_ptr m(curl_multi_init());
    if (!m || curl_multi_add_handle(m.get(), c) != CURLM_OK) return curl_easy_perform(c);
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(m.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (discord_rest_aborted(rest)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(m.get(), nullptr, 0, ABORT_POLL_MS, nullptr);
    }
    curl_multi_remove_handle(m.get(), c);
    return result;
}

// Settings every transfer of the client has: https only (redirects included),
// the time limits, the CA file and the session's shared caches.
void apply_common(CURL *c, discord_rest *rest, const char *url, rest_buf *buf, long timeout_s,
                  bool follow) {
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_CAINFO, vl_endpoints_get()->ca_file);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, buf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    if (rest->share) curl_easy_setopt(c, CURLOPT_SHARE, rest->share);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, rest);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

curl_slist_ptr auth_headers(const discord_rest *rest, bool json_type) {
    char line[600];
    curl_slist *list = nullptr;
    snprintf(line, sizeof line, "Authorization: %s", rest->token);
    list = curl_slist_append(list, line);
    vl_wipe(line, sizeof line);
    if (list && json_type) list = curl_slist_append(list, "Content-Type: application/json");
    snprintf(line, sizeof line, "User-Agent: %s", rest->user_agent);
    if (list) list = curl_slist_append(list, line);
    return curl_slist_ptr(list);
}

// The rate-limit wait in milliseconds: "retry_after" seconds when the body
// carries it, else one second; clamped to 100..60000. The bound checks are
// done on the unsigned value so that a negative wait becomes the maximum.
long retry_after_ms(const rest_buf *buf, double *seconds_out) {
    double seconds = 1.0;
    if (buf->data && buf->len > 0) {
        json_ptr doc(cJSON_ParseWithLength(buf->data, buf->len));
        const cJSON *ra =
            doc ? cJSON_GetObjectItemCaseSensitive(doc.get(), "retry_after") : nullptr;
        if (cJSON_IsNumber(ra)) seconds = ra->valuedouble;
    }
    *seconds_out = seconds;
    double product = seconds * 1000.0;
    // Out-of-range doubles (NaN, huge) would be undefined to convert.
    long long ms = (product >= -9.0e18 && product <= 9.0e18) ? (long long)product : -1;
    unsigned long long u = (unsigned long long)ms;
    if (u < RETRY_AFTER_MIN_MS) u = RETRY_AFTER_MIN_MS;
    if (u > RETRY_AFTER_MAX_MS) u = RETRY_AFTER_MAX_MS;
    return (long)u;
}

bool is_retryable_net_error(CURLcode rc) {
    return rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
           rc == CURLE_OPERATION_TIMEDOUT;
}

// Returns the parsed body when the status is 2xx; everything else is dropped.
cJSON *json_on_success(discord_rest *rest, const char *method, const char *path, const char *body) {
    cJSON *out = nullptr;
    long status = discord_rest_request(rest, method, path, body, &out);
    if (http_success(status)) return out;
    cJSON_Delete(out);
    return nullptr;
}

vl_result status_only(discord_rest *rest, const char *method, const char *path, const char *body) {
    long status = discord_rest_request(rest, method, path, body, nullptr);
    return http_success(status) ? VL_OK : VL_ERR;
}

// JSON body {"content": ..., "message_reference": {"message_id": ...}}.
char *message_body(const char *content, const char *reply_to_id, bool content_always) {
    json_ptr obj(cJSON_CreateObject());
    if (!obj) return nullptr;
    if (content_always || (content && *content)) {
        if (!cJSON_AddStringToObject(obj.get(), "content", content ? content : "")) return nullptr;
    }
    if (reply_to_id && *reply_to_id) {
        cJSON *ref = cJSON_AddObjectToObject(obj.get(), "message_reference");
        if (!ref || !cJSON_AddStringToObject(ref, "message_id", reply_to_id)) return nullptr;
    }
    return cJSON_PrintUnformatted(obj.get());
}

} // namespace

// ---------------------------------------------------------------- body buffer

void buf_init(rest_buf *b) {
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
    b->limit = 0;
}

void buf_free(rest_buf *b) {
    free(b->data);
    size_t limit = b->limit;
    buf_init(b);
    b->limit = limit;
}

size_t write_cb(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *b = static_cast<rest_buf *>(userdata);
    if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
    size_t n = size * nmemb;
    if (b->limit && (n > b->limit || b->len > b->limit - n)) return 0;
    if (n > SIZE_MAX - b->len - 1) return 0;
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        while (cap < b->len + n + 1) {
            if (cap > SIZE_MAX / 2) return 0;
            cap *= 2;
        }
        char *grown = static_cast<char *>(realloc(b->data, cap));
        if (!grown) return 0;
        b->data = grown;
        b->cap = cap;
    }
    if (n) memcpy(b->data + b->len, ptr, n);
    b->len += n;
    b->data[b->len] = '\0';
    return n;
}

// ---------------------------------------------------------------- lifecycle

void discord_rest_init(discord_rest *rest, const char *token) {
    if (!rest) return;
    // Thread-safe since libcurl 7.84; done here so that no easy handle ever
    // runs the global set-up implicitly.
    static const CURLcode global_rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)global_rc;
    memset(static_cast<void *>(rest), 0, sizeof *rest);
    safe_strcpy(rest->token, token);
    safe_strcpy(rest->user_agent, VL_USER_AGENT);

    for (int i = 0; i < CURL_LOCK_DATA_LAST; i++) {
        if (uv_mutex_init(&rest->share_locks[i]) != 0) {
            while (i-- > 0)
                uv_mutex_destroy(&rest->share_locks[i]);
            return;
        }
    }
    rest->locks_ready = 1;
    CURLSH *share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, rest);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    rest->share = share;
}

void discord_rest_cleanup(discord_rest *rest) {
    if (!rest) return;
    if (rest->share) curl_share_cleanup(rest->share);
    if (rest->locks_ready)
        for (auto &m : rest->share_locks)
            uv_mutex_destroy(&m);
    vl_wipe(rest, sizeof *rest);
}

void discord_rest_abort(discord_rest *rest) {
    if (rest) rest->aborted.store(true);
}

bool discord_rest_aborted(const discord_rest *rest) {
    return rest && rest->aborted.load();
}

// ---------------------------------------------------------------- requests

namespace {

// How many times one call may be tried, and which failures count.
enum class retry_policy {
    all,         // network errors (time-outs included), 5xx and 429
    no_timeouts, // the same, except a transfer that ran out of time
    once,        // a single attempt
};

// One request with the retry policy: network errors and 5xx answers are tried
// again after a pause and 429 after the wait it names, MAX_ATTEMPTS in all.
// With `no_timeouts` a transfer that ran out of time is not tried again, so a
// stalled service costs one REQUEST_TIMEOUT_S, not three.
long request_with_retries(discord_rest *rest, const char *method, const char *path,
                          const char *body, cJSON **out_json, retry_policy policy) {
    if (out_json) *out_json = nullptr;
    if (!rest || !method || !path) return VL_ERR;

    char url[512];
    snprintf(url, sizeof url, "%s%s", vl_endpoints_get()->api_base, path);

    body_buf buf;
    buf.b.limit = VL_REST_BODY_MAX;
    long status = -1;
    const int attempts = policy == retry_policy::once ? 1 : MAX_ATTEMPTS;
    for (int attempt = 1; attempt <= attempts; attempt++) {
        buf_free(&buf.b);
        curl_easy_ptr c(curl_easy_init());
        if (!c) {
            vlr_log_error("REST: curl_easy_init failed");
            return VL_ERR;
        }
        curl_slist_ptr headers = auth_headers(rest, true);
        apply_common(c.get(), rest, url, &buf.b, REQUEST_TIMEOUT_S, true);
        curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
        if (strcmp(method, "POST") == 0) {
            curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
        } else if (strcmp(method, "PATCH") == 0 || strcmp(method, "DELETE") == 0 ||
                   strcmp(method, "PUT") == 0) {
            curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method);
        }
        if (body) {
            curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, (long)strlen(body));
            curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body);
        } else if (strcmp(method, "POST") == 0) {
            curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, "");
        }

        curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)VL_REST_BODY_MAX);
        CURLcode rc = perform(rest, c.get());
        if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && body_over_limit(&buf.b))) {
            vlr_log_error("REST: answer to %s %s larger than %u bytes, refused", method, path,
                          VL_REST_BODY_MAX);
            return VL_ERR;
        }
        if (rc != CURLE_OK) {
            vlr_log_error("REST: %s %s failed: %s", method, path, curl_easy_strerror(rc));
            bool retry = is_retryable_net_error(rc) &&
                         (policy == retry_policy::all || rc != CURLE_OPERATION_TIMEDOUT);
            if (retry && attempt < attempts) {
                vlr_log_warn("REST: network error, retrying in 2s (attempt %d/%d)", attempt,
                             MAX_ATTEMPTS);
                sleep_ms(rest, RETRY_DELAY_MS);
                continue;
            }
            return VL_ERR;
        }
        curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status == HTTP_TOO_MANY_REQUESTS && attempt < attempts) {
            double seconds = 0;
            long wait = retry_after_ms(&buf.b, &seconds);
            vlr_log_warn("REST: rate limited on %s %s, retrying in %.1fs", method, path, seconds);
            sleep_ms(rest, wait);
            continue;
        }
        if (http_server_error(status) && attempt < attempts) {
            vlr_log_warn("REST: server error %ld, retrying in 2s (attempt %d/%d)", status, attempt,
                         MAX_ATTEMPTS);
            sleep_ms(rest, RETRY_DELAY_MS);
            continue;
        }
        break;
    }

    if (out_json && buf.b.len > 0) {
        *out_json = cJSON_ParseWithLength(buf.b.data, buf.b.len);
        if (!*out_json) vlr_log_warn("REST: failed to parse JSON from %s %s", method, path);
    }
    if (status >= 400 && status != HTTP_TOO_MANY_REQUESTS) {
        vlr_log_warn("REST: %s %s returned %ld", method, path, status);
        if (buf.b.len > 0) vlr_log_debug("REST: response body: %.512s", buf.b.data);
    } else {
        vlr_log_debug("REST: %s %s -> %ld (%zu bytes)", method, path, status, buf.b.len);
    }
    return status;
}

} // namespace

long discord_rest_request(discord_rest *rest, const char *method, const char *path,
                          const char *body, cJSON **out_json) {
    return request_with_retries(rest, method, path, body, out_json, retry_policy::all);
}

cJSON *discord_rest_get_me(discord_rest *rest) {
    return json_on_success(rest, "GET", "/users/@me", nullptr);
}

long discord_rest_check_me(discord_rest *rest, cJSON **out_json) {
    return request_with_retries(rest, "GET", "/users/@me", nullptr, out_json,
                                retry_policy::no_timeouts);
}

long discord_rest_logout(discord_rest *rest) {
    // One attempt: the person at the terminal waits for it, and the token
    // file goes whatever the answer. The desktop client names no
    // push-notification registrations to drop with the session; neither
    // does the relay.
    return request_with_retries(rest, "POST", "/auth/logout",
                                "{\"provider\":null,\"voip_provider\":null}", nullptr,
                                retry_policy::once);
}

cJSON *discord_rest_get_guilds(discord_rest *rest) {
    return json_on_success(rest, "GET", "/users/@me/guilds", nullptr);
}

cJSON *discord_rest_get_guild_channels(discord_rest *rest, const char *guild_id) {
    if (!guild_id) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "/guilds/%s/channels", guild_id);
    return json_on_success(rest, "GET", path, nullptr);
}

cJSON *discord_rest_get_messages(discord_rest *rest, const char *channel_id, int limit,
                                 const char *before_id) {
    if (!channel_id) return nullptr;
    if (limit <= 0) limit = MESSAGES_DEFAULT;
    if (limit > MESSAGES_MAX) limit = MESSAGES_MAX;
    char path[256];
    if (before_id && *before_id)
        snprintf(path, sizeof path, "/channels/%s/messages?limit=%d&before=%s", channel_id, limit,
                 before_id);
    else
        snprintf(path, sizeof path, "/channels/%s/messages?limit=%d", channel_id, limit);
    return json_on_success(rest, "GET", path, nullptr);
}

cJSON *discord_rest_send_message(discord_rest *rest, const char *channel_id, const char *content,
                                 const char *reply_to_id) {
    if (!channel_id) return nullptr;
    char *body = message_body(content, reply_to_id, true);
    if (!body) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "/channels/%s/messages", channel_id);
    cJSON *out = json_on_success(rest, "POST", path, body);
    cJSON_free(body);
    return out;
}

cJSON *discord_rest_edit_message(discord_rest *rest, const char *channel_id, const char *message_id,
                                 const char *content) {
    if (!channel_id || !message_id) return nullptr;
    char *body = message_body(content, nullptr, true);
    if (!body) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "/channels/%s/messages/%s", channel_id, message_id);
    cJSON *out = json_on_success(rest, "PATCH", path, body);
    cJSON_free(body);
    return out;
}

vl_result discord_rest_delete_message(discord_rest *rest, const char *channel_id,
                                      const char *message_id) {
    if (!channel_id || !message_id) return VL_ERR;
    char path[256];
    snprintf(path, sizeof path, "/channels/%s/messages/%s", channel_id, message_id);
    return status_only(rest, "DELETE", path, nullptr);
}

vl_result discord_rest_trigger_typing(discord_rest *rest, const char *channel_id) {
    if (!channel_id) return VL_ERR;
    char path[256];
    snprintf(path, sizeof path, "/channels/%s/typing", channel_id);
    return status_only(rest, "POST", path, nullptr);
}

cJSON *discord_rest_create_dm(discord_rest *rest, const char *recipient_id) {
    if (!recipient_id) return nullptr;
    json_ptr obj(cJSON_CreateObject());
    if (!obj || !cJSON_AddStringToObject(obj.get(), "recipient_id", recipient_id)) return nullptr;
    char *body = cJSON_PrintUnformatted(obj.get());
    if (!body) return nullptr;
    cJSON *out = json_on_success(rest, "POST", "/users/@me/channels", body);
    cJSON_free(body);
    return out;
}

cJSON *discord_rest_get_dm_channels(discord_rest *rest) {
    return json_on_success(rest, "GET", "/users/@me/channels", nullptr);
}

cJSON *discord_rest_get_my_member(discord_rest *rest, const char *guild_id) {
    if (!guild_id) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "/users/@me/guilds/%s/member", guild_id);
    return json_on_success(rest, "GET", path, nullptr);
}

cJSON *discord_rest_get_guild_member(discord_rest *rest, const char *guild_id,
                                     const char *user_id) {
    if (!guild_id || !user_id) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "/guilds/%s/members/%s", guild_id, user_id);
    return json_on_success(rest, "GET", path, nullptr);
}

cJSON *discord_rest_search_forum_threads(discord_rest *rest, const char *forum_channel_id,
                                         int limit) {
    if (!forum_channel_id) return nullptr;
    char path[256];
    snprintf(path, sizeof path,
             "/channels/%s/threads/search?archived=false&sort_by=last_message_time&sort_order="
             "desc&limit=%d&offset=0",
             forum_channel_id, limit);
    cJSON *out = nullptr;
    discord_rest_request(rest, "GET", path, nullptr, &out);
    return out;
}

cJSON *discord_rest_get_archived_threads(discord_rest *rest, const char *channel_id, int limit) {
    if (!channel_id) return nullptr;
    char path[128];
    snprintf(path, sizeof path, "/channels/%s/threads/archived/public?limit=%d", channel_id, limit);
    cJSON *out = nullptr;
    discord_rest_request(rest, "GET", path, nullptr, &out);
    return out;
}

// ---------------------------------------------------------------- images and uploads

namespace {

// One image GET: its handle, header list and body. The per-transfer rules of
// every image fetch live in image_transfer_start and image_transfer_finish, so
// a single fetch and a fetch of several side by side cannot drift apart.
struct image_transfer {
    curl_easy_ptr easy;
    curl_slist_ptr headers;
    body_buf buf;
    char shown[256]; // the URL without its query: CDN addresses are signed there
};

// Prepares `t` for a GET of `url` with only the User-Agent header and the
// image size limit. False (logged) when no handle could be made.
bool image_transfer_start(image_transfer *t, discord_rest *rest, const char *url) {
    vl_url_for_log(t->shown, sizeof t->shown, url);
    t->easy.reset(curl_easy_init());
    if (!t->easy) {
        vlr_log_error("REST: curl_easy_init failed");
        return false;
    }
    t->buf.b.limit = VL_REST_IMAGE_MAX;
    char ua[300];
    snprintf(ua, sizeof ua, "User-Agent: %s", rest->user_agent);
    t->headers.reset(curl_slist_append(nullptr, ua));
    apply_common(t->easy.get(), rest, url, &t->buf.b, REQUEST_TIMEOUT_S, true);
    curl_easy_setopt(t->easy.get(), CURLOPT_HTTPHEADER, t->headers.get());
    return true;
}

// Judges a transfer that ended with `rc`: VL_OK for a 2xx answer, else VL_ERR
// with the reason logged.
vl_result image_transfer_finish(image_transfer *t, CURLcode rc) {
    if (rc != CURLE_OK) {
        if (rc == CURLE_WRITE_ERROR && t->buf.b.len + CURL_MAX_WRITE_SIZE >= VL_REST_IMAGE_MAX)
            vlr_log_warn("REST: image larger than %u bytes, dropped: %s", VL_REST_IMAGE_MAX,
                         t->shown);
        vlr_log_error("REST: image fetch failed: %s", curl_easy_strerror(rc));
        return VL_ERR;
    }
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (!http_success(status)) {
        vlr_log_warn("REST: image fetch returned %ld for %s", status, t->shown);
        return VL_ERR;
    }
    return VL_OK;
}

// One slot of a fetch of several images: the transfer and where it stands in
// the caller's list.
struct image_slot {
    image_transfer t;
    size_t index = 0;
    bool added = false; // in the multi handle
};

// Starts the transfer of urls[index] in `slot` and adds it to `multi`. False
// (after reporting the failure through `on_done`) when it could not start.
bool image_slot_start(image_slot *slot, CURLM *multi, discord_rest *rest, const char *url,
                      size_t index) {
    slot->index = index;
    buf_free(&slot->t.buf.b); // the previous picture's body
    if (!url || !image_transfer_start(&slot->t, rest, url)) return false;
    // Wait for a connection that may multiplex rather than open another one.
    curl_easy_setopt(slot->t.easy.get(), CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(slot->t.easy.get(), CURLOPT_PRIVATE, slot);
    CURLMcode rc = curl_multi_add_handle(multi, slot->t.easy.get());
    if (rc != CURLM_OK) {
        vlr_log_error("REST: image fetch failed: %s", curl_multi_strerror(rc));
        return false;
    }
    slot->added = true;
    return true;
}

void image_slot_stop(image_slot *slot, CURLM *multi) {
    if (slot->added) curl_multi_remove_handle(multi, slot->t.easy.get());
    slot->added = false;
    slot->t.easy.reset();
    slot->t.headers.reset();
}

} // namespace

// Whether query parameter `param` (up to `end`) is named `name`.
static bool param_named(const char *param, const char *end, const char *name) {
    size_t n = strlen(name);
    return (size_t)(end - param) >= n && strncmp(param, name, n) == 0 &&
           (param + n == end || param[n] == '=');
}

void discord_media_sized_url(char *out, size_t out_cap, const char *url, int max_w, int max_h) {
    if (!out || out_cap == 0) return;
    out[0] = '\0';
    if (!url) return;
    const char *media = vl_endpoints_get()->media_base;
    size_t media_len = strlen(media);
    bool proxied = media_len > 0 && strncmp(url, media, media_len) == 0 && url[media_len] == '/';
    if (!proxied || max_w < 1 || max_h < 1) {
        safe_strcpy(out, url, out_cap);
        return;
    }
    const char *query = strchr(url, '?');
    size_t base_len = query ? (size_t)(query - url) : strlen(url);
    std::string sized(url, base_len);
    char sep = '?';
    for (const char *p = query ? query + 1 : nullptr; p && *p;) {
        const char *end = strchr(p, '&');
        if (!end) end = p + strlen(p);
        if (end > p && !param_named(p, end, "width") && !param_named(p, end, "height")) {
            sized += sep;
            sized.append(p, (size_t)(end - p));
            sep = '&';
        }
        p = *end ? end + 1 : nullptr;
    }
    char size[48];
    snprintf(size, sizeof size, "%cwidth=%d&height=%d", sep, max_w, max_h);
    sized += size;
    safe_strcpy(out, sized.size() < out_cap ? sized.c_str() : url, out_cap);
}

vl_result discord_rest_fetch_image(discord_rest *rest, const char *url, uint8_t **out_data,
                                   size_t *out_len) {
    if (!rest || !url || !out_data || !out_len) return VL_ERR;
    *out_data = nullptr;
    *out_len = 0;

    image_transfer t;
    if (!image_transfer_start(&t, rest, url)) return VL_ERR;
    if (image_transfer_finish(&t, perform(rest, t.easy.get())) != VL_OK) return VL_ERR;
    *out_data = reinterpret_cast<uint8_t *>(t.buf.b.data);
    *out_len = t.buf.b.len;
    t.buf.b.data = nullptr; // handed to the caller
    t.buf.b.len = t.buf.b.cap = 0;
    return VL_OK;
}

void discord_rest_fetch_images(discord_rest *rest, const char *const *urls, size_t count,
                               discord_rest_image_cb on_done, void *user_data) {
    if (!rest || !urls || !on_done || count == 0) return;
    auto report = [&](size_t index, vl_result result, const rest_buf *b) {
        bool ok = result == VL_OK && b;
        return on_done(user_data, index, ok ? VL_OK : VL_ERR,
                       ok ? reinterpret_cast<const uint8_t *>(b->data) : nullptr,
                       ok ? b->len : 0) != 0;
    };
    curl_multi_ptr multi(curl_multi_init());
    if (!multi) {
        vlr_log_error("REST: curl_multi_init failed");
        for (size_t i = 0; i < count; i++)
            if (report(i, VL_ERR, nullptr)) return;
        return;
    }
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);

    size_t slot_count = count < VL_REST_IMAGES_IN_FLIGHT ? count : VL_REST_IMAGES_IN_FLIGHT;
    std::vector<image_slot> slots(slot_count);
    size_t next = 0;    // the next URL to start
    size_t running = 0; // slots with a transfer in the multi handle
    bool stopped = false;

    // Fills a free slot with the next URL that starts; URLs that cannot start
    // are reported failed at once.
    auto fill = [&](image_slot *slot) {
        while (!stopped && next < count) {
            size_t index = next++;
            if (image_slot_start(slot, multi.get(), rest, urls[index], index)) {
                running++;
                return;
            }
            image_slot_stop(slot, multi.get());
            if (report(index, VL_ERR, nullptr)) stopped = true;
        }
    };
    for (size_t i = 0; i < slot_count && !stopped; i++)
        fill(&slots[i]);

    // Transfers that ended in one step of the multi handle. Their bodies leave
    // the slots, which take the next URLs and send their requests before the
    // caller gets to work on what arrived (it converts pictures meanwhile).
    struct finished_image {
        size_t index = 0;
        vl_result result = VL_ERR;
        body_buf body;
    };
    std::vector<finished_image> done(slot_count);
    while (running > 0 && !stopped) {
        int still = 0;
        if (curl_multi_perform(multi.get(), &still) != CURLM_OK) break;
        size_t done_count = 0;
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            image_slot *slot = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
            CURLcode rc = msg->data.result;
            finished_image &f = done[done_count++];
            f.index = slot->index;
            f.result = image_transfer_finish(&slot->t, rc);
            image_slot_stop(slot, multi.get());
            running--;
            buf_free(&f.body.b);
            std::swap(f.body.b, slot->t.buf.b);
            fill(slot);
        }
        if (done_count > 0 && running > 0) curl_multi_perform(multi.get(), &still);
        // A closing session stops the fetch within one poll step; transfers
        // its abort cut off are not reported to it.
        if (discord_rest_aborted(rest)) stopped = true;
        for (size_t i = 0; i < done_count; i++) {
            if (!stopped && report(done[i].index, done[i].result, &done[i].body.b)) stopped = true;
            buf_free(&done[i].body.b);
        }
        // After a step that finished transfers, step again before waiting:
        // the second step above may have finished more, whose news waits in
        // the handle rather than on a socket.
        if (done_count > 0) continue;
        if (discord_rest_aborted(rest)) stopped = true;
        if (running > 0 && !stopped &&
            curl_multi_poll(multi.get(), nullptr, 0, ABORT_POLL_MS, nullptr) != CURLM_OK)
            break;
    }
    // A multi handle that failed leaves transfers unreported: they fail.
    for (size_t i = 0; i < slot_count; i++) {
        image_slot *slot = &slots[i];
        bool unreported = slot->added;
        image_slot_stop(slot, multi.get());
        if (unreported && !stopped && report(slot->index, VL_ERR, nullptr)) stopped = true;
    }
    while (!stopped && next < count)
        if (report(next++, VL_ERR, nullptr)) stopped = true;
}

cJSON *discord_rest_upload_file(discord_rest *rest, const char *channel_id, const char *filename,
                                const uint8_t *data, size_t data_len, const char *content,
                                const char *reply_to_id) {
    if (!rest || !channel_id || (!data && data_len)) return nullptr;
    char url[512];
    snprintf(url, sizeof url, "%s/channels/%s/messages", vl_endpoints_get()->api_base, channel_id);

    curl_easy_ptr c(curl_easy_init());
    if (!c) {
        vlr_log_error("REST: curl_easy_init failed");
        return nullptr;
    }
    mime_ptr mime(curl_mime_init(c.get()));
    if (!mime) return nullptr;
    curl_mimepart *part = curl_mime_addpart(mime.get());
    curl_mime_name(part, "files[0]");
    curl_mime_data(part, reinterpret_cast<const char *>(data ? data : (const uint8_t *)""),
                   data_len);
    curl_mime_filename(part, filename ? filename : "file");

    char *payload = message_body(content, reply_to_id, false);
    if (payload) {
        part = curl_mime_addpart(mime.get());
        curl_mime_name(part, "payload_json");
        curl_mime_data(part, payload, CURL_ZERO_TERMINATED);
        curl_mime_type(part, "application/json");
        cJSON_free(payload);
    }

    body_buf buf;
    buf.b.limit = VL_REST_BODY_MAX;
    curl_slist_ptr headers = auth_headers(rest, false);
    apply_common(c.get(), rest, url, &buf.b, UPLOAD_TIMEOUT_S, false);
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c.get(), CURLOPT_MIMEPOST, mime.get());

    CURLcode rc = perform(rest, c.get());
    if (rc != CURLE_OK) {
        vlr_log_error("REST: file upload failed: %s", curl_easy_strerror(rc));
        return nullptr;
    }
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    cJSON *out = buf.b.len > 0 ? cJSON_ParseWithLength(buf.b.data, buf.b.len) : nullptr;
    if (!http_success(status)) {
        vlr_log_warn("REST: file upload returned %ld", status);
        cJSON_Delete(out);
        return nullptr;
    }
    return out;
}
