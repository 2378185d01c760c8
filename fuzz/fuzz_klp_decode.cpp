// Feeds arbitrary bytes through the KLP header check and the field decoders
// the way the TCP server and the request handlers use them, and checks the
// codec's promises: a decoder never claims more than was available, a refusal
// leaves its result untouched, a decoded string is terminated within its
// buffer, and what decodes re-encodes to the same bytes.
#include "core/bytes.h"
#include "mac/klp.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// Checks the header decoder against the bytes it looked at.
void fuzz_header(const uint8_t *data, size_t size) {
    uint8_t type = 0xA5;
    uint32_t len = 0xA5A5A5A5;
    vl_result rc = klp_decode_header(data, size, &type, &len);
    check(rc == VL_OK || rc == VL_ERR_HEADER);
    bool well_formed = size >= 10 && memcmp(data, "DCRD", 4) == 0 && data[4] == 1;
    if (rc == VL_OK) {
        check(well_formed);
        check(type == data[5]);
        uint32_t wire = vl_load_be32(data + 6);
        check(len == wire && len <= KLP_MAX_PAYLOAD);
        uint8_t again[10];
        check(klp_encode_header(again, sizeof again, type, len) == 10);
        check(memcmp(again, data, 10) == 0);
    } else if (!well_formed) {
        check(type == 0xA5 && len == 0xA5A5A5A5);
    }
}

// Walks the bytes as a sequence of fields; the first byte of each step picks
// the kind, as a request handler's fixed layout would.
void fuzz_fields(const uint8_t *data, size_t size) {
    size_t off = 0;
    while (off < size) {
        uint8_t kind = data[off++] % 6;
        const uint8_t *p = data + off;
        size_t avail = size - off;
        size_t used = 0;
        switch (kind) {
        case 0: {
            uint8_t v = 0x5A;
            used = klp_decode_u8(p, avail, &v);
            check(used == (avail >= 1 ? 1u : 0u));
            if (!used) check(v == 0x5A);
            break;
        }
        case 1: {
            uint16_t v = 0x5A5A;
            used = klp_decode_u16(p, avail, &v);
            check(used == (avail >= 2 ? 2u : 0u));
            if (used) {
                uint8_t out[2];
                check(klp_encode_u16(out, 2, v) == 2 && memcmp(out, p, 2) == 0);
            } else {
                check(v == 0x5A5A);
            }
            break;
        }
        case 2: {
            uint32_t v = 0x5A5A5A5A;
            used = klp_decode_u32(p, avail, &v);
            check(used == (avail >= 4 ? 4u : 0u));
            if (used) {
                uint8_t out[4];
                check(klp_encode_u32(out, 4, v) == 4 && memcmp(out, p, 4) == 0);
            } else {
                check(v == 0x5A5A5A5A);
            }
            break;
        }
        case 3: {
            int16_t v = 0x5A5A;
            used = klp_decode_i16(p, avail, &v);
            check(used == (avail >= 2 ? 2u : 0u));
            if (used) {
                uint8_t out[2];
                check(klp_encode_i16(out, 2, v) == 2 && memcmp(out, p, 2) == 0);
            }
            break;
        }
        default: {
            // Small and large capacities, as for names and message texts.
            size_t cap = kind == 4 ? 32 : 2001;
            char *dst = (char *)malloc(cap + 1);
            if (!dst) return;
            memset(dst, 'Q', cap + 1);
            size_t declared = 0xABCD0;
            used = klp_decode_string(p, avail, dst, cap, &declared);
            check(dst[cap] == 'Q'); // nothing past the capacity
            if (used) {
                check(used == declared + 2 && used <= avail);
                check(vl_load_be16(p) == declared);
                size_t kept = strnlen(dst, cap);
                check(kept < cap);
                check(kept == (declared < cap - 1 ? declared : cap - 1) ||
                      memchr(p + 2, 0, kept + 1) != nullptr);
                check(memcmp(dst, p + 2, kept) == 0);
                if (declared < cap - 1 && memchr(p + 2, 0, declared) == nullptr) {
                    uint8_t *out = (uint8_t *)malloc(declared + 2);
                    if (out) {
                        check(klp_encode_string(out, declared + 2, dst, 0xFFFF) == used);
                        check(memcmp(out, p, used) == 0);
                        free(out);
                    }
                }
            } else {
                check(dst[0] == 'Q' && declared == 0xABCD0);
            }
            free(dst);
            break;
        }
        }
        if (!used) return; // a handler stops at the first field that does not fit
        check(used <= avail);
        off += used;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_header(data, size);
    // A valid header's payload is parsed as the handlers would parse it.
    uint8_t type = 0;
    uint32_t len = 0;
    if (klp_decode_header(data, size, &type, &len) == VL_OK && size - 10 >= len)
        fuzz_fields(data + 10, len);
    else
        fuzz_fields(data, size);
    return 0;
}
