// Feeds arbitrary bytes to the audio-link parser the way reads from the Mac
// arrive: the first byte picks how the rest is cut into reads. After every
// read the parser's promises are checked: the buffer holds only what cannot
// be a frame yet (under 8 bytes, or a header with the magic and an allowed
// length whose payload is still missing), the queue never exceeds its 128
// frames, and every queued frame is 1 to 2048 bytes that came from the input.
#include "core/bytes.h"
#include "voice/voice_internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

vl_voice *engine() {
    static std::unique_ptr<vl_voice> v{new vl_voice()};
    return v.get();
}

void check_held(const vl_voice *v) {
    check(v->mac_rx_len >= 0 && v->mac_rx_len <= VOICE_MAC_RX_BUF);
    if (v->mac_rx_len < 8) return;
    const uint8_t *p = v->mac_rx_buf;
    int n = vl_load_be16(p + 6);
    check(p[0] == 'M' && p[1] == 'V');
    check(n <= VOICE_MAC_HEADER_MAX_PAYLOAD);
    check(v->mac_rx_len < 8 + n);
}

void check_queue(const vl_voice *v, const uint8_t *input, size_t size) {
    check(v->mic.count <= VOICE_MIC_QUEUE);
    for (size_t i = 0; const voice_mic_frame *f = vl_ring_at(v->mic, i); i++) {
        check(f->len >= 1 && f->len <= VOICE_MIC_FRAME_MAX);
        check(memmem(input, size, f->data, (size_t)f->len) != nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    vl_voice *v = engine();
    v->mac_rx_len = 0;
    while (vl_ring_at(v->mic, 0))
        vl_ring_pop(v->mic);
    v->logs.mac_recv = 10; // keep the fuzzer's output quiet
    // Read sizes from 1 to 256 bytes, or everything at once for 0.
    size_t step = data[0] ? data[0] : size;
    const uint8_t *in = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        size_t room = VOICE_MAC_RX_BUF - (size_t)v->mac_rx_len;
        check(room > 0); // the parser never lets the buffer fill up
        size_t n = left < step ? left : step;
        if (n > room) n = room;
        memcpy(v->mac_rx_buf + v->mac_rx_len, in, n);
        v->mac_rx_len += (int)n;
        in += n;
        left -= n;
        voice__mac_take_frames(v);
        check_held(v);
        check_queue(v, data + 1, size - 1);
    }
    return 0;
}
