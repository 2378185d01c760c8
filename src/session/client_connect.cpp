// The session's connections to the service: account validation over REST,
// the own avatar, the gateway start, and their release.
//
// A session holds at most one REST client and one gateway record. A repeated
// AUTH releases both (and any voice engine that uses them) before it starts
// afresh, so nothing of the earlier login keeps running. The gateway record
// lives on the main loop: the session's thread asks for its start and stop
// (client_gw_call), and it frees itself once libwebsockets and libuv are done
// with it.
#include <cstdlib>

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

    cJSON *me = discord_rest_get_me(rest);
    if (!me) {
        vlr_log_error("Token validation failed");
        send_auth_failure(c, "Invalid token");
        client_release_rest(c);
        return;
    }
    const char *id = json_string(me, "id");
    if (!id) {
        vlr_log_error("Token validation: no user ID in response");
        send_auth_failure(c, "Invalid token");
        client_release_rest(c);
        cJSON_Delete(me);
        return;
    }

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
