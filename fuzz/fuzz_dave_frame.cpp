// Media frame decryption with hostile frames: trailer parsing, ULEB128
// fields, unencrypted ranges, replay state and passthrough.
#include "vldave/dave_frame.h"
#include "vldave/vldave.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
void *make_decryptor() {
    void *d = daveDecryptorCreate();
    vldave::key_ratchet r{vldave::bytes(16, 0x5a)};
    daveDecryptorTransitionToKeyRatchet(d, &r);
    return d;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static void *decryptor = make_decryptor();
    if (size == 0) return 0;
    // The first byte picks the mode so passthrough paths are reached too.
    daveDecryptorTransitionToPassthroughMode(decryptor, data[0] & 1);
    std::vector<uint8_t> out(size);
    size_t n = 0;
    if (daveDecryptorDecrypt(decryptor, (data[0] >> 7) ? DAVE_MEDIA_VIDEO : DAVE_MEDIA_AUDIO,
                             data + 1, size - 1, out.data(), out.size(), &n) == 0 &&
        n > size - 1)
        __builtin_trap();
    vldave::frame_trailer t;
    if (vldave::frame_parse_trailer(data + 1, size - 1, t) && t.body_len > size - 1)
        __builtin_trap();
    return 0;
}
