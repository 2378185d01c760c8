// What the status page shows of one session: the Mac's address and handshake,
// the gateway state, the open server and channel and the voice call. The
// thread that runs the session's handlers publishes the part taken from the
// session's tables after each piece of work; the main thread adds the address
// and the gateway state, which are its own. Names
// come from the session's own copies of the server list, the channel cache
// and the DM list; an ID without a known name is shown without one. Only
// display values leave the session: no token, no voice token, no URL.
#include "discord/gateway.h"
#include "session/client_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace {

// The DM channel with this ID in the session's DM list, or NULL.
const cJSON *find_dm(client *c, const char *channel_id) {
    const cJSON *ch = nullptr;
    cJSON_ArrayForEach(ch, c->dm_channels) {
        if (text_equal(json_string(ch, "id"), channel_id)) return ch;
    }
    return nullptr;
}

// A channel's name from the cached server channels, or for a DM its name or
// first recipient.
void channel_name(client *c, const char *channel_id, char *out, size_t out_size) {
    safe_strcpy(out, "", out_size);
    if (!channel_id[0]) return;
    const cJSON *ch = channel_cache_find(c, channel_id, nullptr);
    if (!ch) ch = find_dm(c, channel_id);
    if (!ch) return;
    const char *name = json_string(ch, "name");
    if (!name) name = user_display_name(cJSON_GetArrayItem(json_array(ch, "recipients"), 0));
    safe_strcpy(out, name, out_size);
}

int gateway_state(const client *c) {
    const discord_gw *gw = c->gw;
    if (!gw) return STATUS_GATEWAY_NONE;
    if (gw->connected && !gw->outage_reported && gw->session_id[0]) return STATUS_GATEWAY_READY;
    if (gw->reconnect_pending || (gw->outage_reported && gw->connected))
        return STATUS_GATEWAY_RECONNECTING;
    if (gw->outage_reported) return STATUS_GATEWAY_NONE; // lost, and no new attempt pending
    return STATUS_GATEWAY_CONNECTING;
}

void peer_address(client *c, char *out, size_t out_size) {
    safe_strcpy(out, "unknown", out_size);
    sockaddr_storage ss;
    int len = sizeof ss;
    if (uv_tcp_getpeername(&c->handle, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return;
    char ip[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (ss.ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
        port = ntohs(sin6->sin6_port);
    }
    snprintf(out, out_size, "%s:%u", ip, port);
}

} // namespace

void client_publish_status(client *c) {
    status_page_mac out{};
    out.has_handshake = c->handshake_seen;
    out.system_major = c->system_major;
    out.system_minor = c->system_minor;
    out.screen_width = c->screen_width;
    out.screen_height = c->screen_height;
    out.screen_depth = c->screen_depth;

    safe_strcpy(out.server_id, c->current_guild_id);
    safe_strcpy(out.server_name, json_string(client_find_guild(c, c->current_guild_id), "name"));
    safe_strcpy(out.channel_id, c->current_channel_id);
    channel_name(c, c->current_channel_id, out.channel_name, sizeof out.channel_name);

    if (c->voice && !c->voice_busy)
        out.voice = STATUS_VOICE_CONNECTED;
    else if (c->voice_busy || c->voice_channel_id[0])
        out.voice = STATUS_VOICE_JOINING;
    if (out.voice != STATUS_VOICE_NONE) {
        safe_strcpy(out.voice_channel_id, c->voice_channel_id);
        channel_name(c, c->voice_channel_id, out.voice_channel_name, sizeof out.voice_channel_name);
    }

    uv_mutex_lock(&c->send_lock);
    c->status = out;
    uv_mutex_unlock(&c->send_lock);
}

void client_fill_status(client *c, status_page_mac *out) {
    uv_mutex_lock(&c->send_lock);
    *out = c->status;
    uv_mutex_unlock(&c->send_lock);
    peer_address(c, out->address, sizeof out->address);
    out->gateway = gateway_state(c);
}
