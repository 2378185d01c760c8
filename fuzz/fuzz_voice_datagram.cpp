// Opens UDP datagrams with a known transport key. Raw input goes in as a
// datagram (almost always refused by its tag, never a crash); then the input
// is sealed with the key so that the opened plaintext reaches the header
// extension and the _rtpsize trailer clean-up. Input layout for the sealed
// part: byte 0 is the header's first byte (CSRC count, extension bit), bytes
// 1-2 the extension length in words, the rest the sealed plaintext. What
// comes out must be a piece of the plaintext: at most the extension body cut
// from the front and some trailer from the back.
#include "core/bytes.h"
#include "voice/voice_internal.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

vl_voice *engine() {
    static vl_voice *v = [] {
        vl_voice *e = vl_voice_create("1", "2", "3", "s", "t", "h", nullptr);
        for (int i = 0; i < 32; i++)
            e->secret_key[i] = uint8_t(0x11 * i);
        e->has_key = 1;
        // Keep the fuzzer's output quiet: every rate-limited line used up.
        e->logs.decrypt_info = e->logs.decrypt_failed = e->logs.strip_marker = 1000;
        e->logs.strip_non_dave = e->logs.rtp_ext = 1000;
        return e;
    }();
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vl_voice *v = engine();
    uint8_t *out = nullptr;
    int n = voice__udp_decrypt_rtp(v, data, size, &out);
    check(n < 0 ? out == nullptr : out != nullptr && size_t(n) <= size);
    free(out);
    if (size < 3 || size > VOICE_UDP_BUF) return 0;

    int csrcs = data[0] & 0x0F;
    bool ext = data[0] & 0x10;
    size_t words = vl_load_be16(data + 1);
    std::vector<uint8_t> d = {
        uint8_t(0x80 | csrcs | (ext ? 0x10 : 0)), 0x78, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
    d.resize(d.size() + 4 * size_t(csrcs), 0xCC);
    if (ext) d.insert(d.end(), {0xBE, 0xDE, data[1], data[2]});
    size_t header = d.size();
    const uint8_t *plain = data + 3;
    size_t plain_len = size - 3;
    d.resize(header + plain_len + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    uint8_t nonce[24] = {0, 0, 0, 42};
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(d.data() + header, &sealed, plain, plain_len,
                                               d.data(), header, nullptr, nonce, v->secret_key);
    d.insert(d.end(), {0, 0, 0, 42});

    n = voice__udp_decrypt_rtp(v, d.data(), d.size(), &out);
    if (n < 0) {
        check(out == nullptr);
        return 0;
    }
    size_t body = ext && 4 * words > 0 && 4 * words < plain_len ? 4 * words : 0;
    check(size_t(n) <= plain_len - body);
    check(n == 0 || memcmp(out, plain + body, size_t(n)) == 0);
    free(out);
    return 0;
}
