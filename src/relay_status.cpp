// Status snapshot of the running relay. See relay_status.h.
//
// Everything here reads session fields, so it runs on the main loop thread
// only. Names come from the session's own copies of the server list, the
// channel cache and the DM list; an ID without a known name is shown as is.
#include "relay_status.h"

#include "client.h"
#include "gateway.h"
#include "relay.h"
#include "tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

static_assert(TCP_SERVER_MAX_CLIENTS <= STATUS_PAGE_MACS_MAX, "a status row for every slot");

namespace {

constexpr uint64_t kRefreshMs = 1000;

// Static storage matters at shutdown: uv_close finishes on a later loop pass, and the handle must
// still exist then.
uv_timer_t s_timer;
int s_timer_open;
// Milliseconds on the monotonic clock of uv_hrtime, not a time of day.
uint64_t s_started_ms;

// The object of `array` whose "id" is `id`, or NULL.
const cJSON *find_by_id(const cJSON *array, const char *id) {
    // An empty ID matches nothing, so a session with no server or channel selected gets null
    // without a search.
    if (!id[0] || !cJSON_IsArray(array)) return nullptr;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array) {
        const char *item_id = json_string(item, "id");
        if (item_id && strcmp(item_id, id) == 0) return item;
    }
    return nullptr;
}

// A channel's name from the server's cached channels, or for a DM its name or
// first recipient.
void channel_name(client *c, const char *guild_id, const char *channel_id, char *out,
                  size_t out_size) {
    // Emptied first, so the early returns below leave an empty name rather than stale text.
    safe_strcpy(out, "", out_size);
    if (!channel_id[0]) return;
    // Without a server ID the channel cache is skipped; a miss there also falls through to the DM
    // list.
    const cJSON *ch =
        guild_id[0] ? find_by_id(channel_cache_get(c, guild_id), channel_id) : nullptr;
    if (!ch) ch = find_by_id(c->dm_channels, channel_id);
    if (!ch) return;
    const char *name = json_string(ch, "name");
    if (!name) {
        const cJSON *first = cJSON_GetArrayItem(json_array(ch, "recipients"), 0);
        name = json_string(first, "global_name");
        if (!name) name = json_string(first, "username");
    }
    safe_strcpy(out, name, out_size);
}

// The order of the tests decides the answer. A connected gateway with a session ID but
// outage_reported still set is reconnecting, not ready; one connected with no outage and no
// session ID yet falls to the last line, connecting.
int gateway_state(const client *c) {
    const discord_gw *gw = c->gw;
    if (!gw) return STATUS_GATEWAY_NONE;
    if (gw->connected && !gw->outage_reported && gw->session_id[0]) return STATUS_GATEWAY_READY;
    if (gw->reconnect_pending || (gw->outage_reported && gw->connected))
        return STATUS_GATEWAY_RECONNECTING;
    if (gw->outage_reported) return STATUS_GATEWAY_NONE; // lost and given up
    return STATUS_GATEWAY_CONNECTING;
}

void peer_address(client *c, char *out, size_t out_size) {
    // This text stays when the peer name cannot be read.
    safe_strcpy(out, "unknown", out_size);
    // Large enough for either address family, which is known only after the call.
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

// Expects `m` zeroed by relay_status_collect: the voice fields are written only when a call exists
// or is being joined.
void collect_mac(client *c, status_page_mac *m) {
    peer_address(c, m->address, sizeof m->address);
    m->has_handshake = c->handshake_seen;
    m->system_major = c->system_major;
    m->system_minor = c->system_minor;
    m->screen_width = c->screen_width;
    m->screen_height = c->screen_height;
    m->screen_depth = c->screen_depth;
    m->gateway = gateway_state(c);

    safe_strcpy(m->server_id, c->current_guild_id);
    const cJSON *guild = find_by_id(c->guilds, c->current_guild_id);
    safe_strcpy(m->server_name, json_string(guild, "name"));
    safe_strcpy(m->channel_id, c->current_channel_id);
    channel_name(c, c->current_guild_id, c->current_channel_id, m->channel_name,
                 sizeof m->channel_name);

    // A live voice object wins over the joining signs, since voice_channel_id may be set in both
    // states.
    if (c->voice)
        m->voice = STATUS_VOICE_CONNECTED;
    else if (c->voice_busy || c->voice_channel_id[0])
        m->voice = STATUS_VOICE_JOINING;
    if (m->voice != STATUS_VOICE_NONE) {
        // With no voice server recorded, the channel is looked up in the server being viewed.
        const char *guild_id = c->voice_guild_id[0] ? c->voice_guild_id : c->current_guild_id;
        safe_strcpy(m->voice_channel_id, c->voice_channel_id);
        channel_name(c, guild_id, c->voice_channel_id, m->voice_channel_name,
                     sizeof m->voice_channel_name);
    }
}

void publish(const relay *r) {
    status_page_record record{};
    relay_status_collect(r, &record);
    status_page_publish(&record);
}

void on_refresh(uv_timer_t *timer) {
    publish(static_cast<const relay *>(timer->data));
}

} // namespace

// Rows are packed: with only slots 0 and 3 in use, they become macs[0] and macs[1]. The index
// needs no check because the static_assert above gives each slot a row.
void relay_status_collect(const relay *r, status_page_record *out) {
    *out = status_page_record{};
    safe_strcpy(out->account, r->username);
    out->started_ms = s_started_ms;
    for (int i = 0; i < TCP_SERVER_MAX_CLIENTS; i++) {
        client *c = tcp_server_client_at(i);
        if (!c || c->closing) continue;
        collect_mac(c, &out->macs[out->mac_count++]);
    }
}

// The start time is set before the first publish, which copies it into the record. That publish
// comes before the timer, so the page has data at once, even when -1 is returned.
int relay_status_start(relay *r) {
    s_started_ms = uv_hrtime() / 1000000;
    publish(r);
    if (uv_timer_init(r->loop, &s_timer) != 0) return -1;
    // on_refresh reads the relay through this pointer, so `r` must outlive the timer.
    s_timer.data = r;
    s_timer_open = 1;
    uv_timer_start(&s_timer, on_refresh, kRefreshMs, kRefreshMs);
    return 0;
}

// The flag lets this run without a successful start, or twice, since closing a libuv handle a
// second time is not allowed. The page is cleared either way.
void relay_status_stop(void) {
    status_page_clear();
    if (!s_timer_open) return;
    s_timer_open = 0;
    uv_timer_stop(&s_timer);
    uv_close(reinterpret_cast<uv_handle_t *>(&s_timer), nullptr);
}
