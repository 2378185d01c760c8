// The engine's side of DAVE: the MLS group runs inside libvldave; this file
// carries its messages over the voice gateway (binary ops 25 to 30, text ops
// 21 to 24 and 31), keeps the recognised users the group may contain, and
// hands the per-user key ratchets to the speakers' decryptors and to the
// relay's own encryptor.
//
// A commit or welcome that libvldave cannot process would leave the relay
// outside the group for the rest of the call, deaf and unheard. The protocol's
// way back: tell the voice server with op 31 (the transition's ID), start a
// fresh session with the same external sender and offer a new key package;
// the voice server then adds the relay again.
//
// A DAVE message that cannot be sent is logged where the send fails and the
// caller carries on: a failed write ends the connection at its next read,
// where the handshake fails the connect and the poll resumes the call.
//
// Everything here runs on the voice thread; libvldave calls the log sink and
// the failure callback from within the calls made here.
#include "voice/voice_internal.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "net/ws_simple.h"
#include "vldave/vldave.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void dave_log_cb(int severity, const char * /*file*/, int /*line*/, const char *message) {
    if (!message) message = "";
    // Per-frame notes would flood the log at 50 frames a second per speaker.
    if (strstr(message, "Decrypt failed") || strstr(message, "pass through") ||
        strstr(message, "Decrypted audio") || strstr(message, "Decrypted video")) {
        vlr_log_debug("dave: %s", message);
        return;
    }
    switch (severity) {
    case DAVE_LOG_INFO:
        vlr_log_info("dave: %s", message);
        break;
    case DAVE_LOG_WARNING:
        vlr_log_warn("dave: %s", message);
        break;
    case DAVE_LOG_ERROR:
        vlr_log_error("dave: %s", message);
        break;
    default:
        vlr_log_debug("dave: %s", message);
        break;
    }
}

void dave_failure_cb(const char *source, const char *reason, void * /*user_data*/) {
    vlr_log_error("voice: DAVE failure [%s]: %s", source ? source : "?",
                  reason ? reason : "unknown");
}

// Sends op and payload as one binary message: VL_OK or VL_ERR (logged).
vl_result send_dave_binary(vl_voice *voice, uint8_t op, const uint8_t *payload, size_t length) {
    std::vector<uint8_t> frame(length + 1);
    frame[0] = op;
    if (length) memcpy(frame.data() + 1, payload, length);
    if (!voice->ws || vl_ws_send_binary(voice->ws, frame.data(), frame.size()) != VL_OK) {
        vlr_log_error("voice: failed to send DAVE binary op %u", op);
        return VL_ERR;
    }
    return VL_OK;
}

// Sends text op `op` (Transition Ready or Invalid Commit) for the transition
// `transition_id`: VL_OK or VL_ERR (logged).
vl_result send_dave_transition_op(vl_voice *voice, int op, int transition_id) {
    char buf[128];
    snprintf(buf, sizeof buf, "{\"op\":%d,\"d\":{\"transition_id\":%d}}", op, transition_id);
    if (!voice->ws || vl_ws_send(voice->ws, buf, strlen(buf)) != VL_OK) {
        vlr_log_error("voice: failed to send DAVE op %d (tid=%d)", op, transition_id);
        return VL_ERR;
    }
    return VL_OK;
}

// Brings the current key ratchets into use: every speaker's decryptor and
// the own encryptor, which is made on first use.
void update_all_decryptors(vl_voice *voice) {
    for (voice_speaker &slot : voice->speakers)
        if (slot.in_use && slot.user_id[0]) voice__dave_update_decryptor(voice, &slot);
    if (!voice->dave_session) return;
    if (!voice->dave_encryptor) {
        voice->dave_encryptor = daveEncryptorCreate();
        if (voice->dave_encryptor) {
            daveEncryptorAssignSsrcToCodec(voice->dave_encryptor, voice->ssrc, DAVE_CODEC_OPUS);
            vlr_log_debug("voice: DAVE encryptor created");
        }
    }
    if (!voice->dave_encryptor) return;
    void *ratchet = daveSessionGetKeyRatchet(voice->dave_session, voice->user_id);
    if (!ratchet) return;
    daveEncryptorSetKeyRatchet(voice->dave_encryptor, ratchet);
    daveKeyRatchetDestroy(ratchet);
    vlr_log_debug("voice: TX DAVE encryptor key ratchet set");
}

// The voice channel's snowflake is the MLS group ID.
void session_init(vl_voice *voice) {
    uint64_t group_id = strtoull(voice->channel_id, nullptr, 10);
    daveSessionInit(voice->dave_session, voice->dave_protocol_version, group_id, voice->user_id);
}

// Fetches a key package and sends it as op 26: true when one went out.
bool send_key_package(vl_voice *voice) {
    uint8_t *kp = nullptr;
    size_t kp_len = 0;
    daveSessionGetMarshalledKeyPackage(voice->dave_session, &kp, &kp_len);
    bool sent = kp && kp_len;
    if (sent) {
        vlr_log_debug("voice: sending MLS Key Package (%zu bytes)", kp_len);
        send_dave_binary(voice, VOICE_OP_DAVE_KEY_PACKAGE, kp, kp_len);
    }
    daveFree(kp);
    return sent;
}

// Resets the session and initialises it as at connect, with the kept
// external sender: the start of a new epoch or of a recovery.
void session_restart(vl_voice *voice) {
    daveSessionReset(voice->dave_session);
    session_init(voice);
    if (voice->external_sender_len != 0)
        daveSessionSetExternalSender(voice->dave_session, voice->external_sender,
                                     voice->external_sender_len);
}

// A commit or welcome that could not be processed: op 31, a fresh session
// and a new key package so that the voice server adds the relay again.
void recover(vl_voice *voice, unsigned transition_id) {
    vlr_log_warn("voice: DAVE recovery: invalid commit or welcome (tid=%u), rejoining the group",
                 transition_id);
    send_dave_transition_op(voice, VOICE_OP_DAVE_INVALID_COMMIT, (int)transition_id);
    session_restart(voice);
    if (!send_key_package(voice))
        vlr_log_error("voice: failed to get MLS key package after re-init");
}

// The keys of a processed commit or welcome are in use from now on.
void keys_changed(vl_voice *voice, unsigned transition_id) {
    update_all_decryptors(voice);
    voice->dave_active = 1;
    vlr_log_debug("voice: sending Transition Ready (tid=%u)", transition_id);
    send_dave_transition_op(voice, VOICE_OP_DAVE_TRANSITION_READY, (int)transition_id);
}

void handle_external_sender(vl_voice *voice, const uint8_t *payload, size_t len) {
    vlr_log_debug("voice: MLS External Sender (%zu bytes)", len);
    if (!voice->dave_session) return;
    daveSessionSetExternalSender(voice->dave_session, payload, len);
    // A longer one than the copy holds is not kept: a later epoch then starts
    // without one rather than with a stale one.
    if (len <= sizeof voice->external_sender) {
        if (len) memcpy(voice->external_sender, payload, len);
        voice->external_sender_len = len;
    } else {
        voice->external_sender_len = 0;
    }
    send_key_package(voice);
}

void handle_proposals(vl_voice *voice, const uint8_t *payload, size_t len) {
    vlr_log_debug("voice: MLS Proposals (%zu bytes, %d users)", len, voice->dave_user_count);
    if (!voice->dave_session) {
        vlr_log_warn("voice: MLS Proposals but no DAVE session");
        return;
    }
    const char **ids = nullptr;
    int count = vl_voice_get_user_ids(voice, &ids);
    uint8_t *out = nullptr;
    size_t out_len = 0;
    daveSessionProcessProposals(voice->dave_session, payload, len, ids, (size_t)count, &out,
                                &out_len);
    if (out && out_len) {
        vlr_log_debug("voice: sending MLS Commit Welcome (%zu bytes)", out_len);
        send_dave_binary(voice, VOICE_OP_DAVE_COMMIT_WELCOME, out, out_len);
    }
    daveFree(out);
}

void handle_announce_commit(vl_voice *voice, const uint8_t *data, size_t length) {
    if (length <= 4) {
        vlr_log_warn("voice: Announce Commit Transition too short");
        return;
    }
    unsigned tid = vl_load_be16(data + 3);
    const uint8_t *commit = data + 5;
    size_t commit_len = length - 5;
    vlr_log_debug("voice: MLS Announce Commit Transition (tid=%u, %zu bytes)", tid, commit_len);
    if (!voice->dave_session) {
        vlr_log_warn("voice: Announce Commit but no DAVE session");
        return;
    }
    void *result = daveSessionProcessCommit(voice->dave_session, commit, commit_len);
    if (!result) {
        vlr_log_error("voice: daveSessionProcessCommit returned NULL");
        recover(voice, tid);
        return;
    }
    if (daveCommitResultIsFailed(result)) {
        vlr_log_error("voice: MLS commit processing failed");
        daveCommitResultDestroy(result);
        recover(voice, tid);
        return;
    }
    if (!daveCommitResultIsIgnored(result)) keys_changed(voice, tid);
    daveCommitResultDestroy(result);
}

void handle_welcome(vl_voice *voice, const uint8_t *data, size_t length) {
    if (length <= 4) {
        vlr_log_warn("voice: MLS Welcome too short");
        return;
    }
    unsigned tid = vl_load_be16(data + 3);
    const uint8_t *welcome = data + 5;
    size_t welcome_len = length - 5;
    vlr_log_debug("voice: MLS Welcome (tid=%u, %zu bytes)", tid, welcome_len);
    if (!voice->dave_session) {
        vlr_log_warn("voice: MLS Welcome but no DAVE session");
        return;
    }
    const char **ids = nullptr;
    int count = vl_voice_get_user_ids(voice, &ids);
    void *result =
        daveSessionProcessWelcome(voice->dave_session, welcome, welcome_len, ids, (size_t)count);
    if (!result) {
        vlr_log_error("voice: daveSessionProcessWelcome returned NULL");
        recover(voice, tid);
        return;
    }
    keys_changed(voice, tid);
    daveWelcomeResultDestroy(result);
}

void handle_prepare_transition(vl_voice *voice, const cJSON *d) {
    int version = json_int(d, "protocol_version", -1);
    int tid = json_int(d, "transition_id", -1);
    vlr_log_info("voice: DAVE Prepare Transition (ver=%d tid=%d)", version, tid);
    voice->dave_downgraded = version == 0;
    if (version == 0) {
        // The relay's own frames stay encrypted; only what it hears may now
        // arrive in the clear.
        for (voice_speaker &slot : voice->speakers)
            if (slot.in_use && slot.decryptor)
                daveDecryptorTransitionToPassthroughMode(slot.decryptor, true);
        vlr_log_info("voice: DAVE downgrade — passthrough enabled");
    }
    if (tid != 0) {
        send_dave_transition_op(voice, VOICE_OP_DAVE_TRANSITION_READY, tid);
        vlr_log_debug("voice: sent Transition Ready (tid=%d) for Prepare Transition", tid);
    } else {
        vlr_log_info("voice: transition_id=0 — executing immediately");
        voice->dave_active = 1;
        update_all_decryptors(voice);
    }
}

void handle_execute_transition(vl_voice *voice, const cJSON *d) {
    int tid = json_int(d, "transition_id", 0);
    vlr_log_info("voice: DAVE Execute Transition (tid=%d)", tid);
    if (!voice->dave_session) return;
    voice->dave_active = 1;
    update_all_decryptors(voice);
    vlr_log_info("voice: DAVE E2EE active — decryptors updated");
}

void handle_prepare_epoch(vl_voice *voice) {
    vlr_log_info("voice: DAVE Prepare Epoch — re-initializing for new epoch");
    if (!voice->dave_session) return;
    session_restart(voice);
    if (!send_key_package(voice))
        vlr_log_error("voice: failed to get MLS key package after re-init");
}

// Creates and initialises the session: false when libvldave gives none.
bool create_session(vl_voice *voice) {
    daveSetLogSinkCallback(dave_log_cb);
    voice->dave_session = daveSessionCreate(nullptr, nullptr, dave_failure_cb, voice);
    if (!voice->dave_session) {
        vlr_log_error("voice: daveSessionCreate failed");
        return false;
    }
    session_init(voice);
    voice__dave_add_user(voice, voice->user_id);
    vlr_log_info("voice: DAVE session created (channel=%s user=%s)", voice->channel_id,
                 voice->user_id);
    return true;
}

// The relay is a member of the call's group: the group's exporter gives its
// own sender key. Before a welcome or a processed commit it does not.
bool group_keys_held(vl_voice *voice) {
    void *ratchet = daveSessionGetKeyRatchet(voice->dave_session, voice->user_id);
    const bool held = ratchet != nullptr;
    daveKeyRatchetDestroy(ratchet);
    return held;
}

void heartbeat_if_due(vl_voice *voice, bool log) {
    if (!voice__gw_heartbeat_due(voice, vl_now_ms())) return;
    if (log) vlr_log_debug("voice: DAVE loop: sending heartbeat (seq_ack=%d)", voice->last_seq);
    voice__gw_send_heartbeat(voice);
}

// One text message read by the handshake loop; sets `*executed` when the
// group's keys are to be used now.
void handshake_text(vl_voice *voice, const char *text, size_t len, bool external_sender_seen,
                    bool *executed) {
    vlr_log_debug("voice: DAVE loop text: %.120s", text);
    json_ptr root(cJSON_ParseWithLength(text, len));
    int seq = json_int(root.get(), "seq", -1);
    if (seq >= 0) voice->last_seq = seq;
    int op = 0;
    if (!json_number(root.get(), "op", &op)) return;
    const cJSON *d = json_object(root.get(), "d");
    switch (op) {
    case VOICE_OP_DAVE_PREPARE_TRANSITION: {
        int tid = json_int(d, "transition_id", -1);
        vlr_log_debug("voice: DAVE Prepare Transition (during handshake, tid=%d)", tid);
        voice->dave_downgraded = json_int(d, "protocol_version", -1) == 0;
        if (tid != 0) {
            send_dave_transition_op(voice, VOICE_OP_DAVE_TRANSITION_READY, tid);
            vlr_log_debug("voice: sent Transition Ready (tid=%d) for Prepare Transition", tid);
        } else {
            vlr_log_info("voice: transition_id=0 — executing immediately (no op 22 expected)");
            voice->dave_active = 1;
            update_all_decryptors(voice);
            *executed = true;
        }
        break;
    }
    case VOICE_OP_DAVE_EXECUTE_TRANSITION: {
        int tid = json_int(d, "transition_id", 0);
        vlr_log_info("voice: DAVE Execute Transition (tid=%d)", tid);
        voice->dave_active = 1;
        update_all_decryptors(voice);
        *executed = true;
        break;
    }
    case VOICE_OP_DAVE_PREPARE_EPOCH:
        vlr_log_debug("voice: DAVE Prepare Epoch (during handshake)");
        if (external_sender_seen && voice->dave_session) send_key_package(voice);
        break;
    default:
        vlr_log_debug("voice: DAVE loop text op=%d", op);
        // The handshake waits for DAVE ops only: another message's handler
        // has logged any failure, and the handshake goes on.
        (void)voice__gw_dispatch(voice, text, len);
        break;
    }
}

} // namespace

void voice__dave_add_user(vl_voice *voice, const char *user_id) {
    if (!user_id || !user_id[0]) return;
    char id[32];
    safe_strcpy(id, user_id);
    for (int i = 0; i < voice->dave_user_count; i++)
        if (strcmp(voice->dave_users[i], id) == 0) return;
    if (voice->dave_user_count >= VOICE_DAVE_USERS_MAX) return;
    safe_strcpy(voice->dave_users[voice->dave_user_count++], id);
    vlr_log_debug("voice: DAVE recognized user %s (%d total)", id, voice->dave_user_count);
}

void voice__dave_remove_user(vl_voice *voice, const char *user_id) {
    if (!user_id || !user_id[0]) return;
    for (int i = 0; i < voice->dave_user_count; i++) {
        if (strcmp(voice->dave_users[i], user_id) != 0) continue;
        memmove(voice->dave_users[i], voice->dave_users[i + 1],
                sizeof voice->dave_users[0] * (size_t)(voice->dave_user_count - i - 1));
        voice->dave_user_count--;
        vlr_log_debug("voice: DAVE removed user %s (%d remaining)", user_id,
                      voice->dave_user_count);
        return;
    }
}

vl_result voice__dave_handle_binary(vl_voice *voice, const uint8_t *data, size_t length) {
    if (length <= 2) {
        vlr_log_debug("voice: DAVE binary frame too short (%d bytes)", (int)length);
        return VL_OK;
    }
    voice->last_seq = vl_load_be16(data);
    unsigned op = data[2];
    vlr_log_debug("voice: DAVE binary frame op=%u len=%d", op, (int)length);
    switch (op) {
    case VOICE_OP_DAVE_EXTERNAL_SENDER:
        handle_external_sender(voice, data + 3, length - 3);
        break;
    case VOICE_OP_DAVE_PROPOSALS:
        handle_proposals(voice, data + 3, length - 3);
        break;
    case VOICE_OP_DAVE_ANNOUNCE_COMMIT:
        handle_announce_commit(voice, data, length);
        break;
    case VOICE_OP_DAVE_WELCOME:
        handle_welcome(voice, data, length);
        break;
    default:
        vlr_log_debug("voice: unhandled DAVE binary op %u", op);
        break;
    }
    return VL_OK;
}

void voice__dave_update_decryptor(vl_voice *voice, voice_speaker *slot) {
    if (!voice->dave_session || !slot->user_id[0]) return;
    if (!slot->decryptor) {
        slot->decryptor = daveDecryptorCreate();
        if (!slot->decryptor) {
            vlr_log_error("voice: daveDecryptorCreate failed for user %s", slot->user_id);
            return;
        }
        vlr_log_debug("voice: created DAVE decryptor for user=%s ssrc=%u", slot->user_id,
                      slot->ssrc);
    }
    void *ratchet = daveSessionGetKeyRatchet(voice->dave_session, slot->user_id);
    if (!ratchet) {
        vlr_log_warn("voice: no DAVE key ratchet for user=%s", slot->user_id);
        return;
    }
    daveDecryptorTransitionToKeyRatchet(slot->decryptor, ratchet);
    daveKeyRatchetDestroy(ratchet);
    vlr_log_debug("voice: DAVE key ratchet set for user=%s", slot->user_id);
}

vl_result voice__dave_handshake(vl_voice *voice) {
    voice__gw_send_heartbeat(voice);
    vlr_log_info("voice: DAVE protocol v%u — starting MLS handshake",
                 (unsigned)voice->dave_protocol_version);
    if (!create_session(voice)) return VL_ERR;

    bool executed = false;
    bool external_sender_seen = false;
    // An executed transition alone is not enough: the Mac hears and is heard
    // only once the relay is in the group, so the wait goes on for the keys
    // (a welcome after a recovery comes after the transition that failed).
    const uint64_t deadline = vl_now_ms() + voice->dave_handshake_ms;
    bool keys = false;
    while (!(keys = group_keys_held(voice)) && !(executed && voice->dave_downgraded) &&
           vl_now_ms() < deadline) {
        if (voice__gw_connect_abandoned(voice)) {
            vlr_log_info("voice: connect stopped");
            return VL_ERR;
        }
        int opcode = 0;
        ssize_t n = voice__gw_recv(voice, &opcode);
        if (n < 0) {
            vlr_log_error("voice: WS recv error during DAVE handshake");
            return VL_ERR;
        }
        if (n == 0) {
            heartbeat_if_due(voice, true);
            continue;
        }
        vlr_log_debug("voice: DAVE loop recv: opcode=0x%02X len=%d seq_ack=%d", opcode, (int)n,
                      voice->last_seq);
        if (opcode == VL_WS_OP_BINARY) {
            const uint8_t *data = (const uint8_t *)voice->ws_buf;
            voice__dave_handle_binary(voice, data, (size_t)n);
            if (n > 2 && data[2] == VOICE_OP_DAVE_EXTERNAL_SENDER) external_sender_seen = true;
        } else {
            handshake_text(voice, voice->ws_buf, (size_t)n, external_sender_seen, &executed);
        }
        heartbeat_if_due(voice, false);
    }
    if (voice__gw_connect_abandoned(voice)) {
        vlr_log_info("voice: connect stopped");
        return VL_ERR;
    }

    if (keys) {
        if (!voice->dave_active) {
            voice->dave_active = 1;
            update_all_decryptors(voice);
        }
        vlr_log_info("voice: DAVE MLS handshake complete — E2EE active");
        return VL_OK;
    }
    if (executed && voice->dave_downgraded) {
        vlr_log_info("voice: DAVE downgraded during the handshake, the call goes on without "
                     "end-to-end encryption");
        return VL_OK;
    }
    vlr_log_error("voice: no end-to-end keys for the call within %llu ms, giving up",
                  (unsigned long long)voice->dave_handshake_ms);
    voice->failure = VOICE_FAIL_NO_KEYS;
    return VL_ERR;
}

vl_result voice__dave_handle_text(vl_voice *voice, int op, const cJSON *d) {
    switch (op) {
    case VOICE_OP_DAVE_PREPARE_TRANSITION:
        handle_prepare_transition(voice, d);
        break;
    case VOICE_OP_DAVE_EXECUTE_TRANSITION:
        handle_execute_transition(voice, d);
        break;
    case VOICE_OP_DAVE_PREPARE_EPOCH:
        handle_prepare_epoch(voice);
        break;
    default:
        break;
    }
    return VL_OK;
}

void voice__dave_free_decryptor(voice_speaker *slot) {
    if (slot->decryptor) daveDecryptorDestroy(slot->decryptor);
    slot->decryptor = nullptr;
}

void voice__dave_teardown(vl_voice *voice) {
    if (voice->dave_encryptor) daveEncryptorDestroy(voice->dave_encryptor);
    voice->dave_encryptor = nullptr;
    if (voice->dave_session) daveSessionDestroy(voice->dave_session);
    voice->dave_session = nullptr;
    voice->dave_protocol_version = 0;
    voice->dave_active = 0;
    voice->dave_downgraded = 0;
}
