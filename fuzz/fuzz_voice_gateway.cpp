// Arbitrary voice gateway messages through the engine's dispatcher: JSON text
// (every op, missing keys, wrong types) and binary DAVE frames of any length.
//
// Input: one mode byte, then records of [kind u8][length u16 big-endian]
// [bytes]; kind bit 0 set sends the record as a binary frame, clear as text.
// Mode bit 0 gives the engine a DAVE session (MLS version 1) before the first
// record, so the commit, welcome, proposal and recovery paths run too. Each
// input gets a fresh engine without a WebSocket: every send fails quietly,
// and nothing leaves the process.
#include "core/bytes.h"
#include "core/log.h"
#include "net/ws_simple.h"
#include "vldave/vldave.h"
#include "voice/voice_internal.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vlr_log_init(-1, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    vl_voice *voice =
        vl_voice_create("111222333444555666", "222333444555666777", "999888777666555444", "session",
                        "token", "voice.test:443", nullptr);
    if (!voice) return 0;
    if (data[0] & 1) {
        voice->dave_protocol_version = 1;
        voice->dave_session = daveSessionCreate(nullptr, nullptr, nullptr, nullptr);
        daveSessionInit(voice->dave_session, 1, 222333444555666777ull, voice->user_id);
        voice__dave_add_user(voice, voice->user_id);
    }
    size_t off = 1;
    std::vector<char> message;
    while (size - off >= 3) {
        int kind = data[off];
        size_t len = vl_load_be16(data + off + 1);
        off += 3;
        if (len > size - off) len = size - off;
        // An exact-size copy, so that reads past the message are caught.
        message.assign(data + off, data + off + len);
        off += len;
        int opcode = (kind & 1) ? VL_WS_OP_BINARY : VL_WS_OP_TEXT;
        // A message that would end the call leaves the engine as it was, so
        // the rest of the input still runs against it.
        (void)voice__gw_handle_message(voice, opcode, message.data(), message.size());
        if (voice->dave_user_count < 0 || voice->dave_user_count > VOICE_DAVE_USERS_MAX ||
            voice->external_sender_len > sizeof voice->external_sender)
            __builtin_trap();
    }
    vl_voice_destroy(voice);
    return 0;
}
