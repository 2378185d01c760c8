// The session's connections to the service: account validation over REST,
// the own avatar, the gateway start, and their release.
//
// A session holds at most one REST client and one gateway record. A repeated
// AUTH releases both (and any voice engine that uses them) before it starts
// afresh, so nothing of the earlier login keeps running. The gateway record
// lives on the main loop: the session's thread asks for its start and stop
// (client_gw_call), and it frees itself once libwebsockets and libuv are done
// with it.
//
// The account check is shared across sessions for a short while: a Mac (or a
// peer posing as one) that logs in again and again with the same token gets
// the answer of the last check instead of a new GET /users/@me each time.
// The cache keeps a hash of the token, never the token itself.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "discord/gateway.h"
#include "discord/rest.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

void send_auth_failure(client *c, const char *reason) {
    size_t len = 0;
    uint8_t *frame = klp_build_auth_result(&len, KLP_AUTH_FAILED, reason, "0", 0);
    client_send_frame(c, frame, len);
}

// How long a successful account check stands for later logins with the same
// token. A minute turns a login loop into one request a minute, while a
// renamed account or a new avatar still shows at the next login after it; a
// token revoked meanwhile is still refused by the gateway (close 4004).
constexpr uint64_t ME_REUSE_MS = 60000;
constexpr int HTTP_UNAUTHORIZED = 401;

// The last successful check: the token's hash, when it was made and the
// account document as text. Sessions run on threads of their own, hence the
// lock.
struct me_cache {
    std::mutex lock;
    unsigned char key[crypto_generichash_BYTES];
    uint64_t at_ms;
    char *json; // NULL when empty
};
me_cache g_me;

void token_key(const char *token, unsigned char out[crypto_generichash_BYTES]) {
    // Idempotent and thread-safe; picks the hash implementation.
    if (sodium_init() < 0) vlr_log_warn("sodium_init() failed");
    crypto_generichash(out, crypto_generichash_BYTES,
                       reinterpret_cast<const unsigned char *>(token), strlen(token), nullptr, 0);
}

// A fresh copy of the cached account of `token`, or NULL when there is none
// younger than ME_REUSE_MS.
cJSON *me_cache_get(const char *token) {
    unsigned char key[crypto_generichash_BYTES];
    token_key(token, key);
    std::lock_guard<std::mutex> hold(g_me.lock);
    if (!g_me.json || vl_now_ms() - g_me.at_ms >= ME_REUSE_MS) return nullptr;
    if (sodium_memcmp(key, g_me.key, sizeof key) != 0) return nullptr;
    return cJSON_Parse(g_me.json);
}

void me_cache_put(const char *token, const cJSON *me) {
    char *text = cJSON_PrintUnformatted(me);
    if (!text) return;
    std::lock_guard<std::mutex> hold(g_me.lock);
    token_key(token, g_me.key);
    g_me.at_ms = vl_now_ms();
    cJSON_free(g_me.json);
    g_me.json = text;
}

// The account of `token`: the cached one, else the service's answer. NULL
// with the reason for the Mac when there is none: "Invalid token" only when
// the service said so; no answer at all means it could not be reached.
cJSON *check_account(discord_rest *rest, const char *token, char *reason, size_t reason_cap) {
    if (cJSON *cached = me_cache_get(token)) {
        vlr_log_debug("Token validation: reusing the account check of the last minute");
        return cached;
    }
    cJSON *me = nullptr;
    long status = discord_rest_check_me(rest, &me);
    if (status == VL_ERR) {
        vlr_log_error("Token validation failed: Discord could not be reached");
        safe_strcpy(reason, "Cannot reach Discord", reason_cap);
        return nullptr;
    }
    if (status == HTTP_UNAUTHORIZED) {
        vlr_log_error("Token validation failed: the token was refused");
        safe_strcpy(reason, "Invalid token", reason_cap);
        cJSON_Delete(me);
        return nullptr;
    }
    if (status < 200 || status > 299) {
        vlr_log_error("Token validation failed: Discord answered %ld", status);
        snprintf(reason, reason_cap, "Discord error %ld", status);
        cJSON_Delete(me);
        return nullptr;
    }
    if (!me || !json_string(me, "id")) {
        vlr_log_error("Token validation: no user ID in response");
        safe_strcpy(reason, "Bad answer from Discord", reason_cap);
        cJSON_Delete(me);
        return nullptr;
    }
    me_cache_put(token, me);
    return me;
}

} // namespace

void client_release_rest(client *c) {
    if (!c->rest) return;
    uv_mutex_lock(&c->send_lock);
    discord_rest *rest = c->rest;
    c->rest = nullptr;
    uv_mutex_unlock(&c->send_lock);
    discord_rest_cleanup(rest);
    free(rest);
}

void client_auth_with_token(client *c, const char *token) {
    client_release_discord(c);

    auto *rest = static_cast<discord_rest *>(calloc(1, sizeof(discord_rest)));
    if (!rest) {
        send_auth_failure(c, "Out of memory");
        return;
    }
    discord_rest_init(rest, token);
    uv_mutex_lock(&c->send_lock);
    c->rest = rest;
    if (c->closing) discord_rest_abort(rest);
    uv_mutex_unlock(&c->send_lock);

    char reason[KLP_MAX_AUTH_TEXT + 1];
    c->auth_checking = 1;
    cJSON *me = check_account(rest, token, reason, sizeof reason);
    c->auth_checking = 0;
    if (!me) {
        send_auth_failure(c, reason);
        client_release_rest(c);
        return;
    }
    const char *id = json_string(me, "id");

    safe_strcpy(c->token, token, sizeof c->token);
    safe_strcpy(c->user_id, id, sizeof c->user_id);
    const char *name = user_display_name(me);
    if (!name) name = "Unknown";
    safe_strcpy(c->username, name, sizeof c->username);
    const char *disc = json_string(me, "discriminator");
    if (!disc) disc = "0";
    uint16_t user_short = idmap_short_id(&c->user_map, c->user_id);

    vlr_log_info("Authenticated as %s#%s", c->username, disc);
    char mac_name[64];
    strip_emoji_text(c->username, mac_name, sizeof mac_name);
    size_t len = 0;
    uint8_t *frame = klp_build_auth_result(&len, KLP_AUTH_OK, mac_name, disc, user_short);
    client_send_frame(c, frame, len);
    c->authenticated = 1;

    char url[512];
    build_avatar_url(url, sizeof url, c->user_id, json_string(me, "avatar"), 64);
    cJSON_Delete(me);
    image_cache_put(c, url, KLP_IMAGE_ID_OWN_AVATAR, VL_IMAGE_ORIGIN_AVATAR);
    send_image(c, url, KLP_IMAGE_ID_OWN_AVATAR, KLP_IMAGE_AVATAR, 32, 32);
    if (c->closing) return;

    frame =
        klp_build_status(&len, KLP_STAGE_CONNECTING, KLP_PROGRESS_NONE, "Connecting to Discord...");
    client_send_frame(c, frame, len);
    frame = klp_build_gateway_state(&len, KLP_GW_CONNECTING);
    client_send_frame(c, frame, len);

    // The connection lives on the main loop, which reports a failed start to
    // the Mac itself.
    c->gw_wanted = 1;
    client_gw_call(c, CLIENT_GW_START, nullptr, nullptr, c->token);
}

void client_release_discord(client *c) {
    if (!c) return;
    // A voice engine talks through both connections; it goes first.
    client_voice_shutdown(c);
    if (c->gw_wanted) client_gw_call(c, CLIENT_GW_STOP, nullptr, nullptr, nullptr);
    c->gw_wanted = 0;
    client_release_rest(c);
    vl_wipe(c->token, sizeof c->token);
    vl_wipe(c->voice_token, sizeof c->voice_token);
}

void client_gateway_detach(client *c) {
    if (!c || !c->gw) return;
    discord_gw_destroy(c->gw); // frees the record when libuv is done with it
    c->gw = nullptr;
}
