// Feeds arbitrary bytes to the WebSocket frame parser the way TLS reads
// arrive, cut into pieces whose sizes come from the input, and checks that
// the pieces do not matter: the frames taken (opcode, kept payload, whole
// length) and the point where the stream turned bad are the same as when the
// whole stream comes in one read. Also checked: a kept payload never passes
// the frame maximum (125 bytes for control frames), and the parser takes all
// of its input whenever it asks for more.
//
// Layout: byte 0 is the frame maximum in units of 64 bytes (0: 64 KiB),
// bytes 1-2 seed the piece sizes, the rest is the stream.
#include "net/ws_simple.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct taken {
    int opcode;
    std::string payload;
    uint64_t whole;
};

struct outcome {
    std::vector<taken> frames;
    bool bad = false;
};

// Runs the parser over `stream` in pieces of the sizes `next_piece` gives.
template <typename F>
outcome parse(const uint8_t *stream, size_t size, size_t keep_max, F next_piece) {
    std::unique_ptr<vl_ws> ws(new vl_ws{});
    ws->frame_keep_max = keep_max;
    outcome out;
    size_t at = 0;
    while (at < size && !out.bad) {
        size_t n = next_piece();
        if (n > size - at) n = size - at;
        if (n > sizeof ws->in) n = sizeof ws->in;
        memcpy(ws->in, stream + at, n);
        ws->in_pos = 0;
        ws->in_len = n;
        at += n;
        for (;;) {
            int opcode = -1;
            int r = vl_ws_take_frame(ws.get(), &opcode);
            if (r < 0) {
                out.bad = true;
                break;
            }
            if (r == 0) {
                check(ws->in_pos == ws->in_len);
                break;
            }
            check(opcode >= 0 && opcode <= 15);
            const size_t limit = (opcode & 0x08) ? 125 : keep_max;
            check(ws->frame.size() <= limit);
            check(ws->frame.size() == (ws->last_frame_len < limit ? ws->last_frame_len : limit));
            out.frames.push_back(
                {opcode, std::string(ws->frame.begin(), ws->frame.end()), ws->last_frame_len});
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const size_t keep_max = data[0] ? (size_t)data[0] * 64 : 65536;
    uint32_t seed = (uint32_t)data[1] << 8 | data[2];
    const uint8_t *stream = data + 3;
    size_t len = size - 3;

    outcome whole = parse(stream, len, keep_max, [] { return sizeof(vl_ws::in); });
    outcome pieces = parse(stream, len, keep_max, [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (size_t)((seed >> 16) % 300) + 1; // 1 to 300 bytes
    });
    check(whole.bad == pieces.bad);
    check(whole.frames.size() == pieces.frames.size());
    for (size_t i = 0; i < whole.frames.size(); i++) {
        check(whole.frames[i].opcode == pieces.frames[i].opcode);
        check(whole.frames[i].payload == pieces.frames[i].payload);
        check(whole.frames[i].whole == pieces.frames[i].whole);
    }
    return 0;
}
