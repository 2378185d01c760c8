// Cryptographic primitives of the DAVE library, all on OpenSSL 3.0 EVP:
// SHA-256, HMAC, HKDF, AES-128-GCM, P-256 key agreement, ECDSA P-256 and HPKE
// base mode (RFC 9180) for DHKEM(P-256, HKDF-SHA256) / HKDF-SHA256 /
// AES-128-GCM, which this OpenSSL does not offer itself.
//
// Every byte buffer of the library is a `bytes`, whose allocator wipes the
// memory before it is released, so secrets never linger in freed heap blocks
// (vector growth wipes the old block too). Functions return false on any
// failure and leave their outputs unspecified.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vldave {

template <class T> struct wipe_alloc {
    using value_type = T;
    wipe_alloc() = default;
    template <class U> wipe_alloc(const wipe_alloc<U> &) {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U> bool operator==(const wipe_alloc<U> &) const { return true; }
};

using bytes = std::vector<uint8_t, wipe_alloc<uint8_t>>;
using bspan = std::span<const uint8_t>;

inline bspan as_span(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}
inline void append(bytes &out, bspan b) {
    out.insert(out.end(), b.begin(), b.end());
}

constexpr size_t HASH_LEN = 32;
constexpr size_t AEAD_KEY_LEN = 16;
constexpr size_t AEAD_NONCE_LEN = 12;
constexpr size_t AEAD_TAG_LEN = 16;
constexpr size_t P256_PRIV_LEN = 32;
constexpr size_t P256_PUB_LEN = 65;

bool random_fill(uint8_t *out, size_t len);
bytes random_bytes(size_t len);
bytes sha256(bspan data);
bytes hmac_sha256(bspan key, bspan data);
bool ct_equal(bspan a, bspan b);

// HKDF-SHA256 (RFC 5869); an empty salt means HashLen zero bytes.
bytes hkdf_extract(bspan salt, bspan ikm);
bool hkdf_expand(bspan prk, bspan info, size_t len, bytes &out);

// AES-128-GCM with a 16-byte tag appended to the ciphertext.
bool aead_seal(bspan key, bspan nonce, bspan aad, bspan plaintext, bytes &out);
bool aead_open(bspan key, bspan nonce, bspan aad, bspan ciphertext, bytes &out);

// A P-256 key pair: the private scalar (32 bytes, big-endian) and the
// uncompressed public point (65 bytes).
struct p256_key {
    bytes priv;
    bytes pub;
};

bool p256_generate(p256_key &key);
bool p256_from_private(bspan priv, p256_key &key);
// DHKEM DeriveKeyPair of RFC 9180 section 7.1.3.
bool p256_derive_key_pair(bspan ikm, p256_key &key);
bool p256_valid_public(bspan pub);
bool ecdsa_sign(const p256_key &key, bspan message, bytes &der_signature);
bool ecdsa_verify(bspan pub, bspan message, bspan der_signature);

// HPKE base mode, one context per setup.
struct hpke_context {
    bytes key;
    bytes base_nonce;
    bytes exporter_secret;
    uint64_t seq = 0;
};

// ikm_e fixes the ephemeral key (test vectors); empty means a fresh one.
bool hpke_setup_base_s(bspan pk_r, bspan info, bspan ikm_e, bytes &enc, hpke_context &ctx);
bool hpke_setup_base_r(bspan enc, const p256_key &sk_r, bspan info, hpke_context &ctx);
bool hpke_seal(hpke_context &ctx, bspan aad, bspan plaintext, bytes &out);
bool hpke_open(hpke_context &ctx, bspan aad, bspan ciphertext, bytes &out);
bool hpke_export(const hpke_context &ctx, bspan exporter_context, size_t len, bytes &out);

// MLS 1.0 ExpandWithLabel (RFC 9420 section 8): the label gets the
// "MLS 1.0 " prefix and both label and context are length-prefixed.
bool mls_expand_with_label(bspan secret, std::string_view label, bspan context, size_t len,
                           bytes &out);
// MLS variable-length integer prefix (1, 2 or 4 bytes).
void mls_put_varint(bytes &out, size_t value);

// Single-shot forms used by MLS (SealBase / OpenBase with sequence 0).
bool hpke_seal_base(bspan pk_r, bspan info, bspan aad, bspan plaintext, bytes &enc, bytes &ct);
bool hpke_open_base(const p256_key &sk_r, bspan enc, bspan info, bspan aad, bspan ct,
                    bytes &plaintext);

} // namespace vldave
