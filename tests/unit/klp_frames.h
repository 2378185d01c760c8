// KLP bytes as the tests spell them, written from the wire layout and not with
// the codec under test (only the byte-order stores of core/bytes.h, which the
// kit's own table checks byte by byte): the frame header, a whole frame, a string field,
// joining pieces, and cutting the frames a session sent out of the bytes read
// from its connection. Free of the test framework, so the benchmarks use it
// too.
#pragma once

#include "core/bytes.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct sent_frame {
    uint8_t type;
    std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 'D' 'C' 'R' 'D', version 1, the type, the payload length as a big-endian u32.
inline std::vector<uint8_t> klp_header_bytes(uint8_t type, uint32_t payload_len) {
    std::vector<uint8_t> h = {'D', 'C', 'R', 'D', 1, type, 0, 0, 0, 0};
    vl_store_be32(&h[6], payload_len);
    return h;
}

// A whole frame, as the Mac would send it.
inline std::vector<uint8_t> mac_frame(uint8_t type, const std::vector<uint8_t> &payload = {}) {
    return concat({klp_header_bytes(type, static_cast<uint32_t>(payload.size())), payload});
}

// A string field: the u16 byte count, then the bytes.
inline std::vector<uint8_t> klp_str(const std::string &s) {
    std::vector<uint8_t> v(2);
    vl_store_be16(v.data(), uint16_t(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    return v;
}

// Moves every whole frame at the front of `stream` into `out` and leaves the
// bytes of a frame not yet complete behind. Returns false when a header lacks
// the magic or version 1; that frame is still cut by its length field.
inline bool cut_frames(std::vector<uint8_t> &stream, std::vector<sent_frame> &out) {
    bool headers_ok = true;
    size_t off = 0;
    while (stream.size() - off >= 10) {
        const uint8_t *h = stream.data() + off;
        if (h[0] != 'D' || h[1] != 'C' || h[2] != 'R' || h[3] != 'D' || h[4] != 1)
            headers_ok = false;
        uint32_t len = vl_load_be32(h + 6);
        if (stream.size() - off - 10 < len) break;
        out.push_back({h[5], std::vector<uint8_t>(h + 10, h + 10 + len)});
        off += 10 + len;
    }
    stream.erase(stream.begin(), stream.begin() + off);
    return headers_ok;
}

} // namespace
