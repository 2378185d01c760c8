// TLS presentation language codec as MLS uses it (RFC 9420 section 2.1):
// big-endian fixed-width integers and vectors prefixed with the MLS
// variable-length integer. The reader never reads past its span; the first
// error latches `ok` to false and every later read returns zeros/empty spans,
// so parsers check once at the end.
#pragma once

#include "dave_crypto.h"

#include "core/bytes.h"

namespace vldave {

struct tls_reader {
    const uint8_t *p = nullptr;
    const uint8_t *end = nullptr;
    bool ok = true;

    tls_reader() = default;
    explicit tls_reader(bspan b) : p(b.data()), end(b.data() + b.size()) {}

    bool fail() {
        ok = false;
        p = end;
        return false;
    }
    size_t remaining() const { return size_t(end - p); }
    bool done() const { return ok && p == end; }

    bspan raw(size_t n) {
        if (!ok || remaining() < n) {
            fail();
            return {};
        }
        bspan out(p, n);
        p += n;
        return out;
    }
    // A failed read gives an empty span, which reads as 0.
    uint8_t u8() {
        bspan b = raw(1);
        return b.empty() ? 0 : b[0];
    }
    uint16_t u16() {
        bspan b = raw(2);
        return b.empty() ? 0 : vl_load_be16(b.data());
    }
    uint32_t u32() {
        bspan b = raw(4);
        return b.empty() ? 0 : vl_load_be32(b.data());
    }
    uint64_t u64() {
        bspan b = raw(8);
        return b.empty() ? 0 : vl_load_be64(b.data());
    }

    // Minimal encodings only, as RFC 9420 requires.
    size_t varint() {
        uint8_t first = u8();
        size_t len = size_t(1) << (first >> 6);
        if (len == 8) return fail(), 0;
        size_t v = first & 0x3f;
        for (size_t i = 1; i < len; i++)
            v = (v << 8) | u8();
        if (!ok) return 0;
        if ((len == 2 && v < 0x40) || (len == 4 && v < 0x4000)) return fail(), 0;
        return v;
    }
    bspan vec() { return raw(varint()); }
    bool optional_present() {
        uint8_t b = u8();
        if (b > 1) fail();
        return b == 1;
    }
};

inline void put_u8(bytes &o, uint8_t v) {
    o.push_back(v);
}
// The presence byte of an optional<T>; the value follows when present.
inline void put_optional_present(bytes &o, bool present) {
    put_u8(o, present ? 1 : 0);
}
inline void put_u16(bytes &o, uint16_t v) {
    uint8_t b[2];
    vl_store_be16(b, v);
    o.insert(o.end(), b, b + 2);
}
inline void put_u32(bytes &o, uint32_t v) {
    uint8_t b[4];
    vl_store_be32(b, v);
    o.insert(o.end(), b, b + 4);
}
inline void put_u64(bytes &o, uint64_t v) {
    uint8_t b[8];
    vl_store_be64(b, v);
    o.insert(o.end(), b, b + 8);
}
// Size of a vector field on the wire: prefix and content.
inline size_t vec_size(size_t len) {
    return len + (len < 0x40 ? 1 : len < 0x4000 ? 2 : 4);
}

inline void put_vec(bytes &o, bspan v) {
    mls_put_varint(o, v.size());
    append(o, v);
}

} // namespace vldave
