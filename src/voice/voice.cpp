// Voice engine core: the record's lifecycle, the blocking connect sequence,
// the voice gateway's JSON messages, heartbeats and the poll cycle.
//
// The voice gateway's text messages are parsed with cJSON and read by key:
// the values that matter sit at fixed places ("op" and "seq" at the top,
// everything else inside "d"), and the service's real Ready carries video
// streams with SSRCs of their own ahead of the relay's own "ssrc", so a text
// search would take the wrong one.
//
// The connect sequence blocks for seconds (three waits of up to 10 s plus the
// DAVE handshake), so it runs on the voice thread. A leave must not wait for
// it: the gateway connection is given `stop_requested`, so its TCP connect,
// TLS handshake, upgrade, reads and writes all give up within 50 ms of
// vl_voice_stop, and every wait checks voice__gw_connect_abandoned between
// reads. A write the voice server does not take within the connection's
// write time-out ends the connection like a broken stream (a resume), so a
// server that stops reading cannot hold the poll either.
//
// Gateway messages are read whole up to VOICE_WS_MESSAGE_MAX, however their
// TCP segments are spread out: the WebSocket layer assembles a frame across
// polls and fails it only past its own deadline.
//
// A gateway connection that drops during the call (a close code that allows
// it, a broken stream, heartbeats no longer acknowledged) is resumed from the
// poll cycle: reconnect to the same endpoint, Resume (op 7) with the last
// sequence number handled, wait for Resumed (op 9). Everything else of the
// call stays; the poll keeps receiving media and feeding the Mac its 20 ms
// frames meanwhile, and the Mac's microphone frames wait in their queue until
// the gateway is back. Messages the server replays are handled once.
#include "voice/voice_internal.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "net/ws_simple.h"

#include <cjson/cJSON.h>
#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

constexpr uint64_t VOICE_WAIT_MS = 10000;         // each of Hello, Ready, Session Description
constexpr int VOICE_CONNECT_MS = 10000;           // TCP, TLS and upgrade of the first connect
constexpr int VOICE_RESUME_CONNECT_MS = 1000;     // TCP, TLS and upgrade of one resume attempt
constexpr uint64_t VOICE_RESUME_WAIT_MS = 2000;   // Resumed after the Resume was sent
constexpr uint64_t VOICE_UDP_KEEPALIVE_MS = 5000; // one silence frame when idle this long
constexpr int VOICE_DEFAULT_PORT = 443;
constexpr int VOICE_RESUME_ATTEMPTS = 5;
// A resumed connection that drops sooner than this after its Resumed counts
// as one more drop in a row: longer than a server takes to fail a connection
// it cannot hold, shorter than the quiet stretches of a call that is fine.
constexpr uint64_t VOICE_RESUME_STABLE_MS = 10000;
constexpr const char *VOICE_MODE = "aead_xchacha20_poly1305_rtpsize";

void notify_state(vl_voice *voice, int state) {
    if (voice->on_state) voice->on_state(voice->user_data, state);
}

[[nodiscard]] vl_result send_text(vl_voice *voice, const char *text) {
    return voice->ws ? vl_ws_send(voice->ws, text, strlen(text)) : VL_ERR;
}

[[nodiscard]] vl_result handle_hello(vl_voice *voice, const cJSON *d) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(d, "heartbeat_interval");
    if (!cJSON_IsNumber(item)) {
        vlr_log_error("voice: Hello missing heartbeat_interval");
        return VL_ERR;
    }
    // Bounded before the conversion: the value is the server's to choose.
    double value = item->valuedouble;
    int64_t interval = value > 1e9 ? (int64_t)1e9 : value < -1e9 ? (int64_t)-1e9 : (int64_t)value;
    voice->heartbeat_interval_ms = voice__gw_heartbeat_send_interval(interval);
    voice->heartbeat_ack_limit_ms =
        2 * (interval > (int64_t)voice->heartbeat_interval_ms ? (uint64_t)interval
                                                              : voice->heartbeat_interval_ms);
    vlr_log_debug("voice: Hello, heartbeat interval=%dms (sending every %llums)", (int)interval,
                  (unsigned long long)voice->heartbeat_interval_ms);
    return VL_OK;
}

[[nodiscard]] vl_result handle_ready(vl_voice *voice, const cJSON *d) {
    uint32_t ssrc = 0;
    if (!json_u32(d, "ssrc", &ssrc)) {
        vlr_log_error("voice: Ready missing ssrc");
        return VL_ERR;
    }
    const char *ip = json_text(d, "ip");
    if (!ip) {
        vlr_log_error("voice: Ready missing ip");
        return VL_ERR;
    }
    int port = 0;
    if (!json_number(d, "port", &port)) {
        vlr_log_error("voice: Ready missing port");
        return VL_ERR;
    }
    voice->ssrc = ssrc;
    safe_strcpy(voice->server_ip, ip);
    voice->server_port = port;
    vlr_log_debug("voice: Ready, ssrc=%u ip=%s port=%d", voice->ssrc, voice->server_ip,
                  voice->server_port);
    return VL_OK;
}

// The 32 numbers of "secret_key"; false when missing, short or not numbers.
bool read_secret_key(const cJSON *d, uint8_t key[32]) {
    const cJSON *arr = json_array(d, "secret_key");
    if (!arr) return false;
    int i = 0;
    for (const cJSON *item = arr->child; item && i < 32; item = item->next, i++) {
        if (!cJSON_IsNumber(item)) return false;
        key[i] = (uint8_t)item->valueint; // cJSON saturates valueint
    }
    return i == 32;
}

[[nodiscard]] vl_result handle_session_description(vl_voice *voice, const cJSON *d) {
    char mode[64];
    const char *mode_text = json_text(d, "mode");
    if (!mode_text) {
        vlr_log_error("voice: Session Description missing mode");
        return VL_ERR;
    }
    safe_strcpy(mode, mode_text);
    if (strcmp(mode, VOICE_MODE) != 0) {
        vlr_log_error("voice: unexpected encryption mode: %s", mode);
        return VL_ERR;
    }
    uint8_t key[32];
    if (!read_secret_key(d, key)) {
        vl_wipe(key, sizeof key);
        vlr_log_error("voice: Session Description missing secret_key");
        return VL_ERR;
    }
    // Under a new key the server's nonces may start over.
    if (voice->has_key && memcmp(voice->secret_key, key, sizeof key) != 0)
        for (voice_speaker &s : voice->speakers)
            s.replay = voice_replay_window{};
    memcpy(voice->secret_key, key, sizeof key);
    vl_wipe(key, sizeof key);
    voice->has_key = 1;
    int version = 0;
    if (json_number(d, "dave_protocol_version", &version)) {
        voice->dave_protocol_version = (uint16_t)version;
        vlr_log_debug("voice: Session Description: dave_protocol_version=%d", version);
    } else {
        voice->dave_protocol_version = 0;
    }
    vlr_log_debug("voice: Session Description: mode=%s key=<redacted>", mode);
    return VL_OK;
}

void handle_speaking(vl_voice *voice, const cJSON *d) {
    uint32_t ssrc = 0;
    int speaking = 0;
    char user_id[32];
    json_u32(d, "ssrc", &ssrc);
    json_number(d, "speaking", &speaking);
    safe_strcpy(user_id, json_text(d, "user_id"));
    if (ssrc == 0) return;

    voice_speaker *slot = voice__rx_speaker_alloc(voice, ssrc);
    if (slot && user_id[0]) {
        safe_strcpy(slot->user_id, user_id);
        voice__dave_add_user(voice, user_id);
        if (voice->dave_active && voice->dave_session && slot->user_id[0])
            voice__dave_update_decryptor(voice, slot);
    }
    // The flags say whose microphone is on, not who makes a sound: who is
    // speaking comes from the packets (the receive tick).
    vlr_log_debug("voice: Speaking ssrc=%u user=%s flags=%d", ssrc, user_id, speaking);
}

void handle_clients_connect(vl_voice *voice, const cJSON *d) {
    const cJSON *ids = json_array(d, "user_ids");
    if (!ids) return;
    for (const cJSON *id = ids->child; id; id = id->next)
        if (cJSON_IsString(id)) voice__dave_add_user(voice, id->valuestring);
}

void handle_client_disconnect(vl_voice *voice, const cJSON *d) {
    char user_id[32];
    safe_strcpy(user_id, json_text(d, "user_id"));
    if (!user_id[0]) return;
    for (voice_speaker &slot : voice->speakers) {
        if (!slot.in_use || strcmp(slot.user_id, user_id) != 0) continue;
        vlr_log_debug("voice: client disconnect user=%s ssrc=%u", user_id, slot.ssrc);
        voice__rx_speaker_free(&slot);
    }
    voice__dave_remove_user(voice, user_id);
}

// The close codes after which the session cannot be resumed.
bool close_is_final(int close_code) {
    switch (close_code) {
    case 4004: // authentication failed
    case 4006: // session no longer valid
    case 4009: // session timed out
    case 4011: // server not found
    case 4014: // disconnected: moved, kicked or the channel deleted
    case 4016: // unknown encryption mode
        return true;
    default:
        return false;
    }
}

// The wait before resume attempt `attempt` (1-based): none before the
// first, then 0.5 s, 1 s and 2 s, then 2 s again.
uint64_t resume_delay_ms(int attempt) {
    if (attempt <= 1) return 0;
    uint64_t delay = 500ull << (attempt - 2);
    return delay > 2000 ? 2000 : delay;
}

// The wait before resuming a connection that dropped soon after its
// Resumed, the `flaps`-th time in a row: 1 s, 2 s, 4 s, then 8 s. A server
// that drops every resumed connection at once is resumed 9 times a minute at
// most, not as fast as TLS connects.
uint64_t flap_delay_ms(int flaps) {
    return 1000ull << (flaps < 4 ? flaps - 1 : 3);
}

// `seq` (a text message's "seq" or a binary frame's u16) is not newer than
// the last one handled on a resumed connection: the server replayed it.
bool seq_replayed(const vl_voice *voice, int seq) {
    if ((!voice->resume_attempt && !voice->resumes) || voice->last_seq < 0) return false;
    // Binary frames carry the low 16 bits, so compare on that circle.
    uint16_t ahead = (uint16_t)((unsigned)seq - (unsigned)voice->last_seq);
    return ahead == 0 || ahead >= 0x8000;
}

// The voice gateway connection ended with `close_code` (0 when no close frame
// came: a broken stream, a read error or a dead link). Codes that end the
// session give VL_ERR; any other starts a resume and gives VL_OK.
[[nodiscard]] vl_result connection_lost(vl_voice *voice, int close_code, uint64_t now_ms) {
    if (close_is_final(close_code)) {
        vlr_log_error("voice: connection closed (code %d), ending the call", close_code);
        return VL_ERR;
    }
    vlr_log_warn("voice: connection lost (close code %d), resuming", close_code);
    vl_ws_close(voice->ws);
    voice->ws = nullptr;
    voice->ack_wait_since_ms = 0;
    voice->dropped_at_ms = now_ms;
    voice->resume_attempt = 1;
    if (voice->resumed_at_ms && now_ms - voice->resumed_at_ms < VOICE_RESUME_STABLE_MS)
        voice->resume_flaps++;
    else
        voice->resume_flaps = 0;
    voice->resume_at_ms =
        now_ms + (voice->resume_flaps ? flap_delay_ms(voice->resume_flaps) : resume_delay_ms(1));
    if (voice->resume_flaps)
        vlr_log_warn(
            "voice: dropped %llums after the last resume (%d in a row), resuming in %llums",
            (unsigned long long)(now_ms - voice->resumed_at_ms), voice->resume_flaps,
            (unsigned long long)(voice->resume_at_ms - now_ms));
    return VL_OK;
}

// A Resumed while resuming: the call goes on over the new connection.
void resume_done(vl_voice *voice) {
    if (!voice->resume_attempt) return;
    voice->resume_attempt = 0;
    voice->resumes++;
    voice->resumed_at_ms = vl_now_ms();
    voice->last_heartbeat_ms = 0; // the first heartbeat goes out at once
    vlr_log_info("voice: resumed %llums after the connection was lost",
                 (unsigned long long)(vl_now_ms() - voice->dropped_at_ms));
}

// Messages about the connection itself, which a resume never replays.
bool op_is_connection_state(int op) {
    return op == VOICE_OP_HELLO || op == VOICE_OP_HEARTBEAT_ACK || op == VOICE_OP_RESUMED;
}

// The dispatcher over a parsed message: "seq" first, then by "op". The
// results of voice__gw_dispatch.
[[nodiscard]] vl_result dispatch_parsed(vl_voice *voice, const cJSON *root) {
    int op = 0;
    bool has_op = json_number(root, "op", &op);
    int seq = -1;
    if (json_number(root, "seq", &seq) && seq >= 0) {
        if (!(has_op && op_is_connection_state(op)) && seq_replayed(voice, seq)) {
            vlr_log_debug("voice: replayed message seq=%d op=%d already handled", seq, op);
            return VL_OK;
        }
        voice->last_seq = seq;
    }
    if (!has_op) {
        vlr_log_debug("voice: WS text message without op");
        return VL_OK;
    }
    const cJSON *d = json_object(root, "d");
    switch (op) {
    case VOICE_OP_READY:
        return handle_ready(voice, d);
    case VOICE_OP_SESSION_DESCRIPTION:
        vlr_log_debug("voice: Session Description received");
        return handle_session_description(voice, d);
    case VOICE_OP_SPEAKING:
        handle_speaking(voice, d);
        return VL_OK;
    case VOICE_OP_HEARTBEAT_ACK:
        voice->ack_wait_since_ms = 0;
        return VL_OK;
    case VOICE_OP_HELLO:
        return handle_hello(voice, d);
    case VOICE_OP_RESUMED:
        vlr_log_info("voice: session resumed");
        resume_done(voice);
        return VL_OK;
    case VOICE_OP_CLIENTS_CONNECT:
        handle_clients_connect(voice, d);
        return VL_OK;
    case VOICE_OP_CLIENT_DISCONNECT:
        handle_client_disconnect(voice, d);
        return VL_OK;
    case VOICE_OP_DAVE_PREPARE_TRANSITION:
    case VOICE_OP_DAVE_EXECUTE_TRANSITION:
    case VOICE_OP_DAVE_PREPARE_EPOCH:
        return voice__dave_handle_text(voice, op, d);
    default:
        vlr_log_debug("voice: unhandled op %d", op);
        return VL_OK;
    }
}

// One wait of the connect sequence: reads for up to 10 s until `op` arrived
// and was handled. Other ops are ignored while waiting for Hello and handled
// normally otherwise. VL_OK when it arrived and its handler succeeded, VL_ERR
// on a read error, a handler failure, a time-out or a stop.
[[nodiscard]] vl_result wait_for_op(vl_voice *voice, int want_op,
                                    vl_result (*handler)(vl_voice *, const cJSON *),
                                    const char *recv_error, const char *timed_out) {
    const uint64_t deadline = vl_now_ms() + VOICE_WAIT_MS;
    while (vl_now_ms() < deadline) {
        if (voice__gw_connect_abandoned(voice)) {
            vlr_log_info("voice: connect stopped");
            return VL_ERR;
        }
        int opcode = 0;
        ssize_t n = voice__gw_recv(voice, &opcode);
        if (n < 0) {
            if (recv_error) vlr_log_error("%s", recv_error);
            return VL_ERR;
        }
        if (n == 0) continue;
        if (opcode == VL_WS_OP_BINARY) {
            // DAVE frames have no place before the handshake except while
            // the later waits run; they are handled there as at any time.
            if (want_op != VOICE_OP_HELLO)
                voice__dave_handle_binary(voice, (const uint8_t *)voice->ws_buf, (size_t)n);
            continue;
        }
        json_ptr root(cJSON_ParseWithLength(voice->ws_buf, (size_t)n));
        int op = 0;
        if (!root || !json_number(root.get(), "op", &op)) continue;
        if (op == want_op) {
            int seq = -1;
            if (json_number(root.get(), "seq", &seq) && seq >= 0) voice->last_seq = seq;
            if (handler(voice, json_object(root.get(), "d")) != VL_OK) return VL_ERR;
            // A Ready without an SSRC of its own leaves the wait going.
            if (want_op != VOICE_OP_READY || voice->ssrc != 0) return VL_OK;
            continue;
        }
        // Only the awaited op can fail the wait; another one's handler has
        // logged why it failed.
        if (want_op != VOICE_OP_HELLO) (void)dispatch_parsed(voice, root.get());
    }
    if (voice__gw_connect_abandoned(voice)) {
        vlr_log_info("voice: connect stopped");
        return VL_ERR;
    }
    vlr_log_error("%s", timed_out);
    return VL_ERR;
}

[[nodiscard]] vl_result send_identify(vl_voice *voice) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "{\"op\":%d,\"d\":{\"server_id\":\"%s\",\"user_id\":\"%s\",\"session_id\":\"%s\","
             "\"token\":\"%s\",\"max_dave_protocol_version\":1}}",
             VOICE_OP_IDENTIFY, voice->guild_id, voice->user_id, voice->session_id, voice->token);
    vlr_log_debug("voice: Identify guild=%s user=%s", voice->guild_id, voice->user_id);
    vlr_log_debug("voice: Identify session=%s", voice->session_id);
    vlr_log_debug("voice:   token=<redacted>");
    vl_result rc = send_text(voice, buf);
    vl_wipe(buf, sizeof buf);
    vlr_log_debug("voice:   identify payload sent");
    return rc;
}

[[nodiscard]] vl_result send_select_protocol(vl_voice *voice) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "{\"op\":%d,\"d\":{\"protocol\":\"udp\",\"data\":{\"address\":\"%s\",\"port\":%d,"
             "\"mode\":\"aead_xchacha20_poly1305_rtpsize\"}}}",
             VOICE_OP_SELECT_PROTOCOL, voice->external_ip, voice->external_port);
    vlr_log_debug("voice: sending Select Protocol (ip=%s port=%d)", voice->external_ip,
                  voice->external_port);
    return send_text(voice, buf);
}

// Tears the engine down after a failed step of the connect: always VL_ERR.
// A step that knows better has set `failure` already.
[[nodiscard]] vl_result connect_failed(vl_voice *voice) {
    if (voice->failure == VOICE_FAIL_NONE) voice->failure = VOICE_FAIL_NETWORK;
    vl_voice_disconnect(voice);
    return VL_ERR;
}

[[nodiscard]] vl_result send_resume(vl_voice *voice) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "{\"op\":%d,\"d\":{\"server_id\":\"%s\",\"session_id\":\"%s\",\"token\":\"%s\","
             "\"seq_ack\":%d}}",
             VOICE_OP_RESUME, voice->guild_id, voice->session_id, voice->token, voice->last_seq);
    vlr_log_debug("voice: Resume guild=%s seq_ack=%d", voice->guild_id, voice->last_seq);
    vl_result rc = send_text(voice, buf);
    vl_wipe(buf, sizeof buf);
    return rc;
}

// The attempt under way failed: VL_OK with the next one after its wait, or
// VL_ERR when that was the last.
[[nodiscard]] vl_result resume_attempt_failed(vl_voice *voice, uint64_t now) {
    vl_ws_close(voice->ws);
    voice->ws = nullptr;
    if (voice->resume_attempt >= VOICE_RESUME_ATTEMPTS) {
        vlr_log_error("voice: could not resume after %d attempts, ending the call",
                      VOICE_RESUME_ATTEMPTS);
        return VL_ERR;
    }
    voice->resume_attempt++;
    voice->resume_at_ms = now + resume_delay_ms(voice->resume_attempt);
    return VL_OK;
}

// Connects again and sends Resume. The connect blocks the poll for at most
// VOICE_RESUME_CONNECT_MS (milliseconds on a working network); the answer is
// read by the following polls. VL_OK, or VL_ERR when the call must end.
[[nodiscard]] vl_result resume_begin_attempt(vl_voice *voice) {
    char host[128];
    int port = VOICE_DEFAULT_PORT;
    voice__gw_parse_endpoint(voice->endpoint, host, sizeof host, &port);
    vlr_log_info("voice: resume attempt %d of %d to %s:%d", voice->resume_attempt,
                 VOICE_RESUME_ATTEMPTS, host, port);
    voice->ws = voice__gw_open(voice, VOICE_RESUME_CONNECT_MS);
    uint64_t now = vl_now_ms();
    if (!voice->ws) {
        vlr_log_warn("voice: resume connect to %s:%d failed", host, port);
        return resume_attempt_failed(voice, now);
    }
    vl_ws_set_timeout(voice->ws, 1);
    if (send_resume(voice) != VL_OK) {
        vlr_log_warn("voice: failed to send Resume");
        return resume_attempt_failed(voice, now);
    }
    voice->resume_deadline_ms = now + VOICE_RESUME_WAIT_MS;
    return VL_OK;
}

// The poll's gateway work while resuming: VL_OK, or VL_ERR when the call
// must end.
[[nodiscard]] vl_result resume_step(vl_voice *voice, uint64_t now) {
    if (!voice->ws) return now < voice->resume_at_ms ? VL_OK : resume_begin_attempt(voice);
    int opcode = 0;
    ssize_t n = voice__gw_recv(voice, &opcode);
    if (n > 0 && voice__gw_handle_message(voice, opcode, voice->ws_buf, (size_t)n) != VL_OK)
        return VL_ERR;
    if (!voice->resume_attempt) return VL_OK; // Resumed
    if (n < 0 || !voice->ws->connected) {
        int code = n < 0 ? 0 : voice->ws->close_code;
        if (close_is_final(code)) {
            vlr_log_error("voice: resume refused (close code %d), ending the call", code);
            return VL_ERR;
        }
        vlr_log_warn("voice: resume attempt %d lost its connection", voice->resume_attempt);
        return resume_attempt_failed(voice, now);
    }
    if (now >= voice->resume_deadline_ms) {
        vlr_log_warn("voice: no Resumed within %llums", (unsigned long long)VOICE_RESUME_WAIT_MS);
        return resume_attempt_failed(voice, now);
    }
    return VL_OK;
}

// The poll's gateway work on a live connection: one message, the heartbeat
// and its acknowledgement. VL_OK, or VL_ERR when the call must end.
[[nodiscard]] vl_result gateway_step(vl_voice *voice, uint64_t now) {
    int opcode = 0;
    ssize_t n = voice__gw_recv(voice, &opcode);
    if (n < 0) {
        vlr_log_warn("voice: WS recv error");
        return connection_lost(voice, 0, now);
    }
    if (n > 0 && voice__gw_handle_message(voice, opcode, voice->ws_buf, (size_t)n) != VL_OK)
        return VL_ERR;
    if (!voice->ws->connected) return connection_lost(voice, voice->ws->close_code, now);
    if (voice->ack_wait_since_ms &&
        now - voice->ack_wait_since_ms > voice->heartbeat_ack_limit_ms) {
        vlr_log_warn("voice: no heartbeat ACK for %llums, the connection is dead",
                     (unsigned long long)(now - voice->ack_wait_since_ms));
        return connection_lost(voice, 0, now);
    }
    if (voice__gw_heartbeat_due(voice, now) && voice__gw_send_heartbeat(voice) != VL_OK) {
        vlr_log_warn("voice: heartbeat send failed");
        return connection_lost(voice, 0, now);
    }
    return VL_OK;
}

} // namespace

void voice__gw_parse_endpoint(const char *endpoint, char *host, size_t host_size, int *port) {
    // The endpoint is cut to 127 characters first; a colon that is the first
    // character leaves the whole text as the host.
    char copy[128];
    safe_strcpy(copy, endpoint);
    if (vl_split_host_port(copy, host, host_size, port, VOICE_DEFAULT_PORT) != VL_OK) {
        safe_strcpy(host, copy, host_size);
        *port = VOICE_DEFAULT_PORT;
    }
}

uint64_t voice__gw_heartbeat_send_interval(int64_t interval_ms) {
    int64_t every = interval_ms * 75 / 100;
    return every < 1000 ? 1000 : (uint64_t)every;
}

int voice__gw_connect_abandoned(const vl_voice *voice) {
    return voice->stop_requested.load() || voice->state.load() != VOICE_STATE_CONNECTING;
}

int voice__gw_heartbeat_due(const vl_voice *voice, uint64_t now_ms) {
    return voice->heartbeat_interval_ms != 0 &&
           now_ms - voice->last_heartbeat_ms >= voice->heartbeat_interval_ms;
}

vl_result voice__gw_send_heartbeat(vl_voice *voice) {
    uint64_t now = vl_now_ms();
    voice->heartbeat_nonce = now;
    voice->last_heartbeat_ms = now;
    if (!voice->ack_wait_since_ms) voice->ack_wait_since_ms = now;
    char buf[128];
    snprintf(buf, sizeof buf, "{\"op\":%d,\"d\":{\"t\":%llu,\"seq_ack\":%d}}", VOICE_OP_HEARTBEAT,
             (unsigned long long)now, voice->last_seq);
    return send_text(voice, buf);
}

vl_result voice__gw_send_speaking(vl_voice *voice, int speaking) {
    char buf[256];
    snprintf(buf, sizeof buf, "{\"op\":%d,\"d\":{\"speaking\":%d,\"delay\":0,\"ssrc\":%u}}",
             VOICE_OP_SPEAKING, speaking, voice->ssrc);
    return send_text(voice, buf);
}

vl_ws *voice__gw_open(vl_voice *voice, int timeout_ms) {
    char host[128];
    int port = VOICE_DEFAULT_PORT;
    voice__gw_parse_endpoint(voice->endpoint, host, sizeof host, &port);
    vl_ws *ws =
        vl_ws_connect_within(host, port, "/?v=8", nullptr, nullptr, vl_endpoints_get()->ca_file,
                             timeout_ms, &voice->stop_requested);
    if (ws) vl_ws_set_frame_max(ws, VOICE_WS_MESSAGE_MAX);
    return ws;
}

ssize_t voice__gw_recv(vl_voice *voice, int *opcode) {
    ssize_t n = vl_ws_recv_ex(voice->ws, voice->ws_buf, sizeof voice->ws_buf, opcode);
    if (n <= 0 || voice->ws->last_frame_len <= VOICE_WS_MESSAGE_MAX) return n;
    // Half a DAVE message is worse than none: the group state would be built
    // from it. Dropped whole, it is a lost message the recovery handles.
    VL_LOG_LIMITED_BY(voice->logs.oversized, 10, VLR_LOG_WARN,
                      "voice: gateway message of %llu bytes is above the %d-byte limit, dropped",
                      (unsigned long long)voice->ws->last_frame_len, VOICE_WS_MESSAGE_MAX);
    return 0;
}

vl_result voice__gw_dispatch(vl_voice *voice, const char *text, size_t len) {
    json_ptr root(cJSON_ParseWithLength(text, len));
    if (!root) {
        vlr_log_debug("voice: WS text message without op");
        return VL_OK;
    }
    return dispatch_parsed(voice, root.get());
}

vl_result voice__gw_handle_message(vl_voice *voice, int opcode, const char *data, size_t len) {
    if (opcode == VL_WS_OP_BINARY) {
        const auto *bytes = (const uint8_t *)data;
        if (len >= 2 && seq_replayed(voice, vl_load_be16(bytes))) {
            vlr_log_debug("voice: replayed DAVE frame seq=%d already handled", vl_load_be16(bytes));
            return VL_OK;
        }
        voice__dave_handle_binary(voice, bytes, len);
        return VL_OK;
    }
    return voice__gw_dispatch(voice, data, len);
}

vl_voice *vl_voice_create(const char *guild_id, const char *channel_id, const char *user_id,
                          const char *session_id, const char *token, const char *endpoint,
                          const vl_voice_callbacks *callbacks) {
    if (sodium_init() < 0) vlr_log_error("voice: sodium_init() failed");
    vl_voice *voice = new (std::nothrow) vl_voice(); // value-initialised: all zero
    if (!voice) return nullptr;
    voice->last_seq = -1;
    safe_strcpy(voice->guild_id, guild_id);
    safe_strcpy(voice->channel_id, channel_id);
    safe_strcpy(voice->user_id, user_id);
    safe_strcpy(voice->session_id, session_id);
    safe_strcpy(voice->token, token);
    if (endpoint && strncmp(endpoint, "wss://", 6) == 0) endpoint += 6;
    safe_strcpy(voice->endpoint, endpoint);
    if (callbacks) {
        voice->on_state = callbacks->on_state;
        voice->on_speaking = callbacks->on_speaking;
        voice->user_data = callbacks->user_data;
    }
    voice->udp_sock = -1;
    voice->mac_fd = -1;
    voice->dave_handshake_ms = VOICE_DAVE_HANDSHAKE_MS;
    voice->state = VOICE_STATE_IDLE;
    return voice;
}

void vl_voice_set_mac_peer(vl_voice *voice, const char *ip) {
    if (voice) safe_strcpy(voice->mac_peer_ip, ip);
}

vl_result vl_voice_connect(vl_voice *voice) {
    if (!voice) return VL_ERR;
    voice->failure = VOICE_FAIL_NONE;
    if (voice->stop_requested.load()) return connect_failed(voice); // stopped before it began
    voice->state = VOICE_STATE_CONNECTING;
    notify_state(voice, VOICE_STATE_CONNECTING);

    char host[128];
    int port = VOICE_DEFAULT_PORT;
    voice__gw_parse_endpoint(voice->endpoint, host, sizeof host, &port);
    vlr_log_debug("voice: connecting to %s:%d", host, port);
    voice->ws = voice__gw_open(voice, VOICE_CONNECT_MS);
    if (!voice->ws) {
        if (voice__gw_connect_abandoned(voice))
            vlr_log_info("voice: connect stopped");
        else
            vlr_log_error("voice: WebSocket connect failed to %s", voice->endpoint);
        return connect_failed(voice);
    }

    if (wait_for_op(voice, VOICE_OP_HELLO, handle_hello, "voice: WS recv error waiting for Hello",
                    "voice: timed out waiting for Hello") != VL_OK)
        return connect_failed(voice);
    if (send_identify(voice) != VL_OK) {
        vlr_log_error("voice: failed to send Identify");
        return connect_failed(voice);
    }
    if (wait_for_op(voice, VOICE_OP_READY, handle_ready, nullptr,
                    "voice: timed out waiting for Ready") != VL_OK)
        return connect_failed(voice);
    if (voice__udp_open(voice) != VL_OK || voice__udp_ip_discovery(voice) != VL_OK)
        return connect_failed(voice);
    if (voice__gw_connect_abandoned(voice)) {
        vlr_log_info("voice: connect stopped");
        return connect_failed(voice);
    }
    if (send_select_protocol(voice) != VL_OK) {
        vlr_log_error("voice: failed to send Select Protocol");
        return connect_failed(voice);
    }
    if (wait_for_op(voice, VOICE_OP_SESSION_DESCRIPTION, handle_session_description, nullptr,
                    "voice: timed out waiting for Session Description") != VL_OK)
        return connect_failed(voice);

    voice__gw_send_speaking(voice, 0);
    voice__udp_send_silence(voice, 5);
    if (voice->dave_protocol_version != 0 && voice__dave_handshake(voice) != VL_OK)
        return connect_failed(voice);
    if (voice__mac_open(voice) != VL_OK) return connect_failed(voice);

    voice__gw_send_heartbeat(voice);
    voice__gw_send_speaking(voice, 0);
    vl_ws_set_timeout(voice->ws, 1);
    int expected = VOICE_STATE_CONNECTING;
    if (voice->stop_requested.load() ||
        !voice->state.compare_exchange_strong(expected, VOICE_STATE_CONNECTED)) {
        vlr_log_info("voice: connect stopped");
        return connect_failed(voice);
    }
    voice->last_mac_keepalive_ms = vl_now_ms();
    notify_state(voice, VOICE_STATE_CONNECTED);
    voice__udp_send_silence(voice, 5);
    vlr_log_info("voice: connected successfully");
    return VL_OK;
}

vl_result vl_voice_poll(vl_voice *voice) {
    if (!voice || voice->state.load() != VOICE_STATE_CONNECTED) return VL_ERR;
    uint64_t now = vl_now_ms();

    // Each step logs why it ends the call, except for a handler's failure,
    // which has logged its own.
    if ((voice->resume_attempt ? resume_step(voice, now) : gateway_step(voice, now)) != VL_OK)
        return VL_ERR;

    voice__mac_try_accept(voice);
    if (voice->mac_fd >= 0 && voice->mac_connected) voice__mac_recv_mic(voice);

    // The microphone waits while the gateway is away (Speaking cannot be
    // sent); the backlog goes out once it is back.
    if (!voice->resume_attempt) {
        voice__tx_send_queued(voice, now);
        voice__dave_poll(voice, now);
    }

    if (now - voice->last_udp_keepalive_ms > VOICE_UDP_KEEPALIVE_MS) {
        voice__udp_send_silence(voice, 1);
        voice->last_udp_keepalive_ms = now;
    }

    int got = voice__rx_recv_rtp(voice);
    if (got > 0) {
        voice->rtp_total += got;
        if (voice->rtp_total == got) vlr_log_debug("voice: receiving RTP audio (%d packets)", got);
        if (voice->rtp_total % 500 == 0)
            vlr_log_debug("voice: %d total RTP packets received", voice->rtp_total);
    }

    voice__rx_audio_tick(voice, now);
    voice__mac_send_keepalive(voice, now);
    return VL_OK;
}

void vl_voice_disconnect(vl_voice *voice) {
    if (!voice) return;
    voice->logs = voice_log_counts{};
    voice__tx_cleanup(voice);
    vl_ws_close(voice->ws);
    voice->ws = nullptr;
    voice__udp_close(voice);
    voice__mac_close(voice);
    voice__rx_speakers_free_all(voice);
    voice__dave_teardown(voice);
    vl_wipe(voice->secret_key, sizeof voice->secret_key);
    voice->has_key = 0;
    voice->ssrc = 0;
    voice->heartbeat_interval_ms = 0;
    voice->heartbeat_ack_limit_ms = 0;
    voice->ack_wait_since_ms = 0;
    voice->resume_attempt = 0;
    voice->resumes = 0;
    voice->resumed_at_ms = 0;
    voice->resume_flaps = 0;
    voice->stop_requested = 0;
    if (voice->state.exchange(VOICE_STATE_IDLE) != VOICE_STATE_IDLE)
        notify_state(voice, VOICE_STATE_IDLE);
    vlr_log_info("voice: disconnected");
}

void vl_voice_stop(vl_voice *voice) {
    if (!voice) return;
    voice->stop_requested = 1;
    voice->state = VOICE_STATE_IDLE;
}

void vl_voice_destroy(vl_voice *voice) {
    if (!voice) return;
    vl_voice_disconnect(voice);
    vl_wipe(voice->token, sizeof voice->token);
    delete voice;
}

int vl_voice_failure(const vl_voice *voice) {
    return voice ? voice->failure : VOICE_FAIL_NONE;
}

int vl_voice_is_connected(const vl_voice *voice) {
    return voice && voice->state.load() == VOICE_STATE_CONNECTED ? 1 : 0;
}

int vl_voice_get_user_ids(vl_voice *voice, const char ***out_ids) {
    if (!voice) return 0;
    for (int i = 0; i < voice->dave_user_count; i++)
        voice->user_id_ptrs[i] = voice->dave_users[i];
    if (out_ids) *out_ids = voice->user_id_ptrs;
    return voice->dave_user_count;
}
