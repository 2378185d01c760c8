// Per-frame cost of DAVE media encryption and decryption for Opus-sized frames.
#include "vldave/dave_frame.h"
#include "vldave/vldave.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// The caller owns the returned ratchet and destroys it once it has been handed on. The key bytes
// are the same on every call, so an encryptor and a decryptor given separate ratchets still agree.
void *make_ratchet() {
    return new vldave::key_ratchet{vldave::bytes(16, 0x5a)};
}

void BM_DaveEncrypt(benchmark::State &state) {
    size_t size = size_t(state.range(0));
    void *enc = daveEncryptorCreate();
    void *r = make_ratchet();
    // The SSRC registered here, 1, is the one passed with each frame below.
    daveEncryptorAssignSsrcToCodec(enc, 1, DAVE_CODEC_OPUS);
    daveEncryptorSetKeyRatchet(enc, r);
    daveKeyRatchetDestroy(r);
    std::vector<uint8_t> frame(size, 0x42), out(4128);
    size_t n = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        // Nonces run out after 2^32 frames; start a fresh ratchet long before.
        if (++frames == (1u << 31)) {
            daveEncryptorSetKeyRatchet(enc, r = make_ratchet());
            daveKeyRatchetDestroy(r);
            frames = 0;
        }
        if (daveEncryptorEncrypt(enc, DAVE_MEDIA_AUDIO, 1, frame.data(), size, out.data(),
                                 out.size(), &n) != 0)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    daveEncryptorDestroy(enc);
}

void BM_DaveDecrypt(benchmark::State &state) {
    size_t size = size_t(state.range(0));
    void *enc = daveEncryptorCreate();
    void *dec = daveDecryptorCreate();
    void *r = make_ratchet();
    daveEncryptorSetKeyRatchet(enc, r);
    daveDecryptorTransitionToKeyRatchet(dec, r);
    daveKeyRatchetDestroy(r);
    // A pool of distinct frames; each is decrypted once, as replays are refused.
    constexpr size_t pool = 1 << 16;
    std::vector<std::vector<uint8_t>> frames(pool);
    std::vector<uint8_t> plain(size, 0x42), out(4000);
    for (auto &f : frames) {
        // Encrypted frames are longer than their input, so each buffer starts with ample room and
        // is then cut to the n bytes written, because the decrypt loop passes f.size() as the
        // frame length.
        f.resize(4128);
        size_t n = 0;
        daveEncryptorEncrypt(enc, DAVE_MEDIA_AUDIO, 1, plain.data(), size, f.data(), f.size(), &n);
        f.resize(n);
    }
    size_t i = 0, n = 0;
    for (auto _ : state) {
        // A new decryptor has seen no frames and derives the same keys, so the pool can be
        // replayed without encrypting it again. With 65536 frames, iteration 65537 finds i ==
        // pool, rebuilds with the clock stopped and takes frames[0] again.
        if (i == pool) {
            state.PauseTiming();
            daveDecryptorDestroy(dec);
            dec = daveDecryptorCreate();
            r = make_ratchet();
            daveDecryptorTransitionToKeyRatchet(dec, r);
            daveKeyRatchetDestroy(r);
            i = 0;
            state.ResumeTiming();
        }
        const auto &f = frames[i++];
        if (daveDecryptorDecrypt(dec, DAVE_MEDIA_AUDIO, f.data(), f.size(), out.data(), out.size(),
                                 &n) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    daveEncryptorDestroy(enc);
    daveDecryptorDestroy(dec);
}

} // namespace

// The arguments are plaintext bytes per frame, read through state.range(0).
BENCHMARK(BM_DaveEncrypt)->Arg(60)->Arg(200);
BENCHMARK(BM_DaveDecrypt)->Arg(60)->Arg(200);
