// Byte order of the wire formats: KLP, RTP, WebSocket frames, PICT and PNG
// fields, the DAVE and MLS encodings are all big-endian. These are the one
// set of loads and stores for them; the pointer is unaligned and unchecked,
// so the caller has made sure the bytes are there.
//
// Header-only and free of other project headers, so that the DAVE library
// (src/vldave, a shared library of its own) uses the same ones.
#pragma once

#include <cstdint>

inline uint16_t vl_load_be16(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint16_t)((unsigned)b[0] << 8 | b[1]);
}

inline uint32_t vl_load_be32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

inline uint64_t vl_load_be64(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint64_t)vl_load_be32(b) << 32 | vl_load_be32(b + 4);
}

inline void vl_store_be16(void *p, uint16_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

inline void vl_store_be32(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

inline void vl_store_be64(void *p, uint64_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    vl_store_be32(b, (uint32_t)(v >> 32));
    vl_store_be32(b + 4, (uint32_t)v);
}

// Little-endian exceptions: the DAVE frame nonce inside the AES-GCM IV, the
// width and height of the test pictures' small headers, and EXIF blocks
// written by little-endian cameras.
inline uint16_t vl_load_le16(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint16_t)(b[0] | (unsigned)b[1] << 8);
}

inline uint32_t vl_load_le32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

inline void vl_store_le32(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}
