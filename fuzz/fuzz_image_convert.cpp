// Fuzz target: pictures from the network. The first two bytes pick the depth
// and the bounds; the rest is the file. A produced bitmap must respect its
// bounds and row layout, and its packed rows must unpack to exactly
// row_bytes x height bytes with zero padding.
#include "content/converter.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static size_t expected_row_bytes(int width, int depth) {
    size_t w = (size_t)width;
    if (depth == 1) return (w + 15) / 16 * 2;
    if (depth == 4) return ((w + 1) / 2 + 3) / 4 * 4;
    return (w + 3) / 4 * 4;
}

static void check(const vl_image_result &r, int max_w, int max_h, int depth) {
    if (r.depth != depth || r.width < 1 || r.height < 1) abort();
    if (r.width > max_w || r.height > max_h) abort(); // bounds are at least 1 here
    if (r.row_bytes != expected_row_bytes(r.width, depth)) abort();
    size_t raw_size = (size_t)r.row_bytes * r.height;
    std::vector<uint8_t> raw(raw_size);
    if (!r.compressed) {
        if (r.data_len != raw_size) abort();
        memcpy(raw.data(), r.data, raw_size);
    } else {
        if (r.data_len >= raw_size) abort();
        size_t in = 0;
        for (size_t row = 0; row < r.height; row++) {
            size_t out = 0;
            while (out < r.row_bytes) {
                if (in >= r.data_len) abort();
                int8_t n = (int8_t)r.data[in++];
                if (n == -128) abort();
                size_t count = n >= 0 ? (size_t)n + 1 : (size_t)(1 - n);
                if (out + count > r.row_bytes) abort(); // a run crossing rows
                if (n >= 0) {
                    if (in + count > r.data_len) abort();
                    memcpy(&raw[row * r.row_bytes + out], r.data + in, count);
                    in += count;
                } else {
                    if (in >= r.data_len) abort();
                    memset(&raw[row * r.row_bytes + out], r.data[in++], count);
                }
                out += count;
            }
        }
        if (in != r.data_len) abort();
    }
    size_t used_bits = (size_t)r.width * depth;
    for (size_t row = 0; row < r.height; row++) {
        const uint8_t *p = &raw[row * r.row_bytes];
        for (size_t bit = used_bits; bit < (size_t)r.row_bytes * 8; bit++)
            if (p[bit / 8] & (0x80 >> (bit % 8))) abort();
        if (depth == 8)
            for (size_t x = 0; x < r.width; x++)
                if (p[x] > 215) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const int depths[] = {1, 4, 8};
    int depth = depths[data[0] % 3];
    int max_w = 1 + (data[0] >> 2) * 4; // 1 to 253
    int max_h = 1 + data[1];            // 1 to 256
    vl_image_result r, untouched;
    memset(&r, 0x77, sizeof r);
    memset(&untouched, 0x77, sizeof untouched);
    vl_result rc = vl_image_convert(data + 2, size - 2, max_w, max_h, depth, &r);
    if (rc == VL_OK) {
        check(r, max_w, max_h, depth);
    } else if (size == 2) {
        // Refused before anything was touched (no data).
        if (memcmp(&r, &untouched, sizeof r) != 0) abort();
        return 0;
    } else {
        vl_image_result zero;
        memset(&zero, 0, sizeof zero);
        if (memcmp(&r, &zero, sizeof r) != 0) abort();
    }
    vl_image_result_free(&r);
    vl_image_result_free(&r);
    return 0;
}
