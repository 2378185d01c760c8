// Voice for one Mac session: the join and leave requests, the gateway's voice
// events, the voice member table and the voice thread.
//
// The voice thread touches only its engine: it connects it, hands the outcome
// (with the users the engine recognised) to the session's thread through the
// session's work queue, polls the engine until the call ends and hands that
// over too, as it does the engine's reports of who starts and stops speaking.
// The session's thread does everything else: the Mac's voice status, speaking
// flags and member list, the short-ID tables, the channel cache, member lookups over
// REST, the gateway's voice state updates, and starting, stopping and joining
// the voice thread. A session without a thread of its own (unit tests, fuzz
// targets) runs its handlers on the main loop, so it gets no voice thread.
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "discord/rest.h"
#include "session/client_internal.h"
#include "voice/voice.h"

namespace {

constexpr long VOICE_POLL_PAUSE_NS = 5000000; // between two polls

uint16_t voice_channel_short_id(client *c) {
    return idmap_short_id(&c->channel_map, c->voice_channel_id);
}

void send_voice_status(client *c, uint8_t state, const char *name) {
    size_t len = 0;
    uint8_t *frame = klp_build_voice_status(&len, state, voice_channel_short_id(c), name);
    client_send_frame(c, frame, len);
}

void send_voice_members(client *c) {
    klp_voice_member_entry entries[VL_VOICE_MEMBERS_MAX];
    for (int i = 0; i < c->voice_member_count; i++) {
        const voice_member &m = c->voice_members[i];
        entries[i] = {m.short_id, m.name, static_cast<uint8_t>(m.speaking ? 1 : 0)};
    }
    size_t len = 0;
    uint8_t *frame =
        klp_build_voice_members(&len, voice_channel_short_id(c), entries, c->voice_member_count);
    client_send_frame(c, frame, len);
}

// A guild member object's name to show: "nick", else the user's
// "global_name", else "username", in Mac OS Roman; "" when none is there.
void member_name(const cJSON *member, char *out, size_t out_size) {
    const char *name = json_string(member, "nick");
    if (!name) name = user_display_name(json_object(member, "user"));
    out[0] = '\0';
    if (name) strip_emoji_text(name, out, out_size);
}

// A new table entry for `user_id`, named from `member` (may be NULL), else
// from the guild member the REST API returns, else "User".
void add_voice_member(client *c, const char *user_id, const cJSON *member) {
    voice_member &m = c->voice_members[c->voice_member_count++];
    m = voice_member{};
    safe_strcpy(m.user_id, user_id);
    m.short_id = idmap_short_id(&c->user_map, user_id);
    member_name(member, m.name, sizeof m.name);
    if (!m.name[0] && c->rest && c->voice_guild_id[0]) {
        json_ptr fetched(discord_rest_get_guild_member(c->rest, c->voice_guild_id, user_id));
        member_name(fetched.get(), m.name, sizeof m.name);
    }
    if (!m.name[0]) safe_strcpy(m.name, "User");
}

int find_voice_member(const client *c, const char *user_id) {
    for (int i = 0; i < c->voice_member_count; i++)
        if (strcmp(c->voice_members[i].user_id, user_id) == 0) return i;
    return -1;
}

// State 2 with the call's channel and its name as the Mac shows it.
void send_voice_connected(client *c) {
    char name[64];
    safe_strcpy(name, "Voice");
    const cJSON *channel = channel_cache_find(c, c->voice_channel_id, nullptr);
    if (channel) strip_emoji_text(json_string(channel, "name"), name, sizeof name);
    send_voice_status(c, KLP_VOICE_CONNECTED, name);
}

// The member table holds the own entry alone.
void reset_voice_members(client *c) {
    c->voice_member_count = 0;
    voice_member &own = c->voice_members[c->voice_member_count++];
    own = voice_member{};
    safe_strcpy(own.user_id, c->user_id);
    strip_emoji_text(c->username, own.name, sizeof own.name);
    own.short_id = idmap_short_id(&c->user_map, c->user_id);
}

// The call is up: the Mac gets state 2 with the channel's name and the table,
// rebuilt from the own entry and the users the engine recognised.
void voice_connected(client *c, const cJSON *users) {
    c->voice_busy = 0;
    send_voice_connected(c);
    reset_voice_members(c);
    const cJSON *user = nullptr;
    cJSON_ArrayForEach(user, users) {
        if (c->voice_member_count >= VL_VOICE_MEMBERS_MAX) break;
        if (!cJSON_IsString(user) || !user->valuestring[0] ||
            strcmp(user->valuestring, c->user_id) == 0)
            continue;
        add_voice_member(c, user->valuestring, nullptr);
    }
    send_voice_members(c);
    vlr_log_debug("Voice: sent %d members to Mac", c->voice_member_count);
}

// On the voice thread: a participant started or stopped making a sound. The
// session's thread updates the table and tells the Mac.
void on_voice_speaking(void *user_data, const char *user_id, int speaking) {
    auto *hook = static_cast<client_voice_hook *>(user_data);
    cJSON *news = cJSON_CreateObject();
    if (!news || !cJSON_AddStringToObject(news, "user_id", user_id) ||
        !cJSON_AddNumberToObject(news, "speaking", speaking ? 1 : 0)) {
        cJSON_Delete(news);
        return; // out of memory: the next change tells the Mac again
    }
    client_queue_voice(hook->c, CLIENT_VOICE_SPEAKING, hook->generation, news);
}

// The member's speaking flag, and VOICE_SPEAKING for the Mac when it changed.
// Someone not in the table (it holds 16) is not shown on the Mac either.
void voice_speaking_changed(client *c, const cJSON *news) {
    const char *user_id = json_string(news, "user_id");
    int speaking = json_int(news, "speaking", 0);
    int index = user_id ? find_voice_member(c, user_id) : -1;
    if (index < 0) return;
    voice_member &m = c->voice_members[index];
    int now = speaking ? 1 : 0;
    if (m.speaking == now) return;
    m.speaking = now;
    size_t len = 0;
    uint8_t *frame = klp_build_voice_speaking(&len, m.short_id, static_cast<uint8_t>(now));
    client_send_frame(c, frame, len);
}

// Also empties the member table, so a later call starts from its own.
void clear_voice_fields(client *c) {
    c->voice_busy = 0;
    c->voice_channel_id[0] = '\0';
    c->voice_guild_id[0] = '\0';
    c->voice_session_id[0] = '\0';
    vl_wipe(c->voice_token, sizeof c->voice_token);
    c->voice_endpoint[0] = '\0';
    c->voice_member_count = 0;
}

} // namespace

void handle_voice_join(client *c, const uint8_t *payload, size_t len) {
    uint16_t short_id = 0;
    klp_reader r{payload, len};
    if (!r.u16(&short_id)) return;
    const char *channel_id = idmap_get_snowflake(&c->channel_map, short_id);
    if (c->voice_busy || c->voice) {
        vlr_log_debug("Voice: already joining/connected, ignoring duplicate");
        return;
    }
    if (!channel_id || !c->gw_wanted) return;
    vlr_log_info("Voice join requested: channel %s", channel_id);
    c->voice_busy = 1;
    safe_strcpy(c->voice_channel_id, channel_id, sizeof c->voice_channel_id);
    // The call's server is the one the channel is listed under; the Mac may
    // open another server to read while the call goes on, and the leave
    // must still name this one.
    const char *guild_id = nullptr;
    channel_cache_find(c, channel_id, &guild_id);
    safe_strcpy(c->voice_guild_id, guild_id ? guild_id : c->current_guild_id);
    client_voice_send_state(c, c->voice_channel_id);
}

void handle_voice_leave(client *c) {
    vlr_log_info("Voice leave requested");
    client_voice_shutdown(c);
    c->voice_busy = 0;
    client_voice_send_state(c, nullptr);
    clear_voice_fields(c);

    size_t frame_len = 0;
    uint8_t *frame = klp_build_voice_status(&frame_len, KLP_VOICE_NONE, 0, "");
    client_send_frame(c, frame, frame_len);
}

void gw_on_voice_state_update(client *c, const cJSON *data) {
    const char *user_id = json_string(data, "user_id");
    const char *channel_id = json_string(data, "channel_id"); // NULL when null or empty
    if (user_id && c->user_id[0] && strcmp(user_id, c->user_id) == 0) {
        const char *session_id = json_string(data, "session_id");
        if (session_id) safe_strcpy(c->voice_session_id, session_id);
        // Moved to another channel during a call (by someone with the right
        // to, or from another client of the account): the Mac shows the new
        // channel, and its table starts again from the own entry.
        bool moved = channel_id && c->voice && !c->voice_busy && c->voice_channel_id[0] &&
                     strcmp(channel_id, c->voice_channel_id) != 0;
        if (channel_id) safe_strcpy(c->voice_channel_id, channel_id);
        vlr_log_debug("Voice state update: session=%s channel=%s", c->voice_session_id,
                      c->voice_channel_id);
        if (moved) {
            vlr_log_info("Voice: moved to channel %s", c->voice_channel_id);
            send_voice_connected(c);
            reset_voice_members(c);
            send_voice_members(c);
            return;
        }
    }
    if (!c->voice_channel_id[0] || !user_id) return;

    int index = find_voice_member(c, user_id);
    if (!channel_id || strcmp(channel_id, c->voice_channel_id) != 0) {
        if (index >= 0) {
            memmove(&c->voice_members[index], &c->voice_members[index + 1],
                    sizeof(voice_member) * static_cast<size_t>(c->voice_member_count - index - 1));
            c->voice_member_count--;
        }
    } else if (index < 0 && c->voice_member_count < VL_VOICE_MEMBERS_MAX) {
        add_voice_member(c, user_id, json_object(data, "member"));
    }
    send_voice_members(c);
}

void gw_on_voice_server_update(client *c, const cJSON *data) {
    const char *token = json_string(data, "token");
    const char *endpoint = json_string(data, "endpoint");
    const char *guild_id = json_string(data, "guild_id");
    if (token) safe_strcpy(c->voice_token, token);
    if (endpoint) safe_strcpy(c->voice_endpoint, endpoint);
    if (guild_id) safe_strcpy(c->voice_guild_id, guild_id);
    vlr_log_debug("Voice server update: endpoint=%s", c->voice_endpoint);
    send_voice_status(c, KLP_VOICE_CONNECTING, "");

    if (!c->voice_session_id[0] || !c->voice_token[0] || !c->voice_endpoint[0]) return;
    // A call already under way gives way to the one just named.
    client_voice_shutdown(c);
    if (!c->worker_started) {
        vlr_log_warn("Voice: this session has no thread of its own, no voice call");
        return;
    }
    vl_voice_callbacks callbacks{};
    c->voice_hook = {c, c->voice_generation};
    callbacks.on_speaking = on_voice_speaking;
    callbacks.user_data = &c->voice_hook;
    c->voice = vl_voice_create(c->voice_guild_id, c->voice_channel_id, c->user_id,
                               c->voice_session_id, c->voice_token, c->voice_endpoint, &callbacks);
    if (!c->voice) {
        vlr_log_error("Failed to create voice engine");
        return;
    }
    vl_voice_set_mac_peer(c->voice, c->peer_ip);
    c->voice_busy = 1;
    c->voice_thread_running = 1;
    if (uv_thread_create(&c->voice_thread, voice_thread_func, c) != 0) {
        vlr_log_error("Could not start the voice thread");
        c->voice_thread_running = 0;
        client_voice_shutdown(c);
        c->voice_busy = 0;
        send_voice_status(c, KLP_VOICE_NONE, "");
    }
}

// The engine is never disconnected or destroyed while its thread may still
// use it: stop (a connect gives up at its next read), join, then release.
void client_voice_shutdown(client *c) {
    if (c->voice) vl_voice_stop(c->voice);
    if (c->voice_thread_running) {
        uv_thread_join(&c->voice_thread);
        c->voice_thread_running = 0;
    }
    vl_voice_destroy(c->voice);
    c->voice = nullptr;
    c->voice_generation++;
}

void client_voice_news_arrived(client *c, client_voice_news news, uint32_t generation,
                               const cJSON *users) {
    if (generation != c->voice_generation || !c->voice) return; // that engine has gone
    switch (news) {
    case CLIENT_VOICE_CONNECTED:
        voice_connected(c, users);
        return;
    case CLIENT_VOICE_CONNECT_FAILED:
        send_voice_status(c, KLP_VOICE_NONE, "");
        client_voice_shutdown(c);
        c->voice_busy = 0;
        return;
    case CLIENT_VOICE_SPEAKING:
        voice_speaking_changed(c, users);
        return;
    case CLIENT_VOICE_NO_KEYS: {
        // The voice server took the account into the call, but the relay
        // never got into its end-to-end group: the Mac could neither hear
        // nor be heard, so it is told why and the call is left.
        vlr_log_warn("Voice: no end-to-end keys for the call, leaving the voice channel");
        size_t len = 0;
        uint8_t *frame = klp_build_voice_error(&len, KLP_VOICE_ERROR_NO_KEYS,
                                               "End-to-end encryption keys unavailable");
        client_send_frame(c, frame, len);
        send_voice_status(c, KLP_VOICE_NONE, "");
        client_voice_send_state(c, nullptr);
        client_voice_shutdown(c);
        clear_voice_fields(c);
        return;
    }
    case CLIENT_VOICE_ENDED:
        // Neither a leave, nor a new voice server, nor the session's close
        // ended it (each of those shuts the engine down first): the voice
        // server closed or the network broke. The Mac and the service learn
        // that the call is over, and a new join starts afresh.
        vlr_log_warn("Voice: the call ended, leaving the voice channel");
        send_voice_status(c, KLP_VOICE_NONE, "");
        client_voice_send_state(c, nullptr);
        client_voice_shutdown(c);
        clear_voice_fields(c);
        return;
    }
}

void voice_thread_func(void *arg) {
    auto *c = static_cast<client *>(arg);
    // Both were set before this thread started and stay until it is joined.
    vl_voice *voice = c->voice;
    const uint32_t generation = c->voice_generation;
    if (!voice) return;

    vlr_log_debug("Voice thread: connecting...");
    if (vl_voice_connect(voice) != VL_OK) {
        vlr_log_error("Voice thread: connect failed");
        client_queue_voice(c,
                           vl_voice_failure(voice) == VOICE_FAIL_NO_KEYS
                               ? CLIENT_VOICE_NO_KEYS
                               : CLIENT_VOICE_CONNECT_FAILED,
                           generation, nullptr);
        return;
    }
    vlr_log_debug("Voice thread: connected, starting audio loop");
    const char **ids = nullptr;
    int count = vl_voice_get_user_ids(voice, &ids);
    cJSON *users = cJSON_CreateArray();
    for (int i = 0; users && i < count; i++)
        cJSON_AddItemToArray(users, cJSON_CreateString(ids[i]));
    client_queue_voice(c, CLIENT_VOICE_CONNECTED, generation, users);

    const timespec pause{0, VOICE_POLL_PAUSE_NS};
    while (vl_voice_is_connected(voice) && !c->closing) {
        if (vl_voice_poll(voice) != VL_OK) break;
        nanosleep(&pause, nullptr);
    }
    vlr_log_debug("Voice thread: disconnected");
    client_queue_voice(c, CLIENT_VOICE_ENDED, generation, nullptr);
}

// The voice state update travels on the gateway connection; a NULL or empty
// channel leaves voice. Both the join and the leave name the call's server,
// whatever server the Mac has open by then.
void client_voice_send_state(client *c, const char *channel_id) {
    if (!c || !c->gw_wanted) return;
    client_gw_call(c, CLIENT_GW_VOICE_STATE, c->voice_guild_id, channel_id, nullptr);
}
