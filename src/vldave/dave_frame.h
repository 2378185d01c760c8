// Per-frame media encryption of DAVE: key ratchets, the encryptor of the own
// stream and the decryptor of one remote sender.
//
// A sender's base secret (exported from the MLS group) seeds a hash ratchet;
// generation g of it yields one AES-128-GCM key. Frames carry an 8-byte tag,
// the 32-bit truncated nonce (top byte = generation) and the unencrypted
// ranges, all after the media, closed by a size byte and the 0xFAFA marker.
// A decryptor keeps the keys of earlier ratchets and generations for a short
// retention window so frames in flight across a transition still decrypt,
// and accepts each nonce once.
#pragma once

#include "dave_crypto.h"

#include <chrono>
#include <cstdint>

namespace vldave {

using clock_point = std::chrono::steady_clock::time_point;
// Tests move time forward without sleeping; null restores the steady clock.
void frame_set_clock_for_testing(clock_point (*now)());

constexpr size_t FRAME_TAG_LEN = 8;
constexpr int RATCHET_GENERATION_SHIFT = 24;
constexpr auto KEY_RETENTION = std::chrono::seconds(10);

// ULEB128 as used in the frame trailer; read fails on truncation and on
// values that do not fit 64 bits.
size_t uleb128_size(uint64_t value);
size_t uleb128_write(uint64_t value, uint8_t *out);
bool uleb128_read(const uint8_t *&p, const uint8_t *end, uint64_t &value);

struct key_ratchet {
    bytes base_secret;
};

// Forward-only hash ratchet (RFC 9420 section 9.1 style).
struct hash_ratchet {
    bytes secret;
    uint32_t next_generation = 0;
};
void hash_ratchet_init(hash_ratchet &r, bspan base_secret);
// Key of `generation`, moving the ratchet past it; fails for generations
// already passed.
bool hash_ratchet_key(hash_ratchet &r, uint32_t generation, bytes &key);

// The parsed trailer of an encrypted frame.
struct frame_trailer {
    size_t body_len = 0;          // bytes before the trailer
    const uint8_t *tag = nullptr; // FRAME_TAG_LEN bytes
    uint32_t nonce = 0;
    size_t range_count = 0;
    uint64_t ranges[2 * 16] = {}; // offset, length pairs
};
bool frame_parse_trailer(const uint8_t *frame, size_t length, frame_trailer &t);

} // namespace vldave
