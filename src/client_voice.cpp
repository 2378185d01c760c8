// Voice join and leave requests of a Mac session. The voice engine and its
// thread start when the gateway answers a join (gateway event handling); this
// file only asks for the join, tears the engine down and answers the leave.
#include "client_internal.h"
#include "gateway.h"
#include "log.h"

void handle_voice_join(client *c, const uint8_t *payload, size_t len) {
    uint16_t short_id = 0;
    klp_reader r{payload, len};
    if (!r.u16(&short_id)) return;
    const char *channel_id = idmap_get_snowflake(&c->channel_map, short_id);
    if (c->voice_busy || c->voice) {
        vlr_log_info("Voice: already joining/connected, ignoring duplicate");
        return;
    }
    if (!channel_id || !c->gw_wanted) return;
    vlr_log_info("Voice join requested: channel %s", channel_id);
    c->voice_busy = 1;
    safe_strcpy(c->voice_channel_id, channel_id, sizeof c->voice_channel_id);
    client_voice_send_state(c, c->voice_channel_id);
}

void handle_voice_leave(client *c) {
    vlr_log_info("Voice leave requested");
    client_voice_shutdown(c, 1);
    c->voice_busy = 0;
    client_voice_send_state(c, nullptr);
    c->voice_channel_id[0] = '\0';
    c->voice_session_id[0] = '\0';
    vl_wipe(c->voice_token, sizeof c->voice_token);
    c->voice_endpoint[0] = '\0';

    size_t frame_len = 0;
    uint8_t *frame = klp_build_voice_status(&frame_len, KLP_VOICE_NONE, 0, "");
    client_send_frame(c, frame, frame_len);
}

// The engine is never disconnected or destroyed while its thread may still
// use it: stop, wait, join, then release. The engine calls arrive with the
// voice engine; without one only a stray thread needs joining.
void client_voice_shutdown(client *c, int) {
    if (c->voice_thread_running) {
        uv_thread_join(&c->voice_thread);
        c->voice_thread_running = 0;
    }
}

// The voice state update travels on the gateway connection; a NULL or empty
// channel leaves voice.
void client_voice_send_state(client *c, const char *channel_id) {
    if (!c || !c->gw_wanted) return;
    client_gw_call(c, CLIENT_GW_VOICE_STATE, c->current_guild_id, channel_id, nullptr);
}
