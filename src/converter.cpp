// Image converter. Steps: refuse oversized pictures from their header,
// decode to RGBA, flatten onto white, shrink to fit, then build the bitmap
// row by row at the requested depth, packing each row as soon as it is done.
//
// Shrinking by a factor of two or more first averages whole k x k blocks
// (k = the integer part of the factor) and only then resamples the small
// remainder: the resampler's cost grows with the pixels it reads, and a
// 1024 x 768 photo brought to 200 x 150 would otherwise cost it several
// times the JPEG decode.
//
// stb_image is compiled here, privately (STB_IMAGE_STATIC), with only the
// four loaders the service serves; its other loaders have a record of memory
// bugs on hostile files. Resizing uses stb_image_resize (v1) on linear
// values, which matches a linear RGBA resize since alpha is always opaque by
// then. JPEG Huffman tables and PNG chunk lengths are checked before
// stb_image sees them (see jpeg_huffman_tables_sane, png_chunks_sane).
#include "converter.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS VL_IMAGE_MAX_SIDE
#include <stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>
#pragma GCC diagnostic pop

namespace {

// Raw rows plus their packed form, built side by side. The packing buffer
// of twice the raw size always suffices: a row of n bytes never packs to
// more than n + ceil(n / 128) bytes.
struct row_packer {
    uint8_t *raw;
    uint8_t *pack;
    size_t row_bytes;
    size_t raw_size;
    size_t pack_cap;
    size_t packed;
    bool pack_fits;
};

int packer_init(row_packer *p, size_t row_bytes, size_t height) {
    memset(p, 0, sizeof *p);
    p->row_bytes = row_bytes;
    p->raw_size = row_bytes * height;
    p->pack_cap = p->raw_size * 2;
    p->pack_fits = true;
    p->raw = (uint8_t *)calloc(p->raw_size, 1);
    p->pack = (uint8_t *)malloc(p->pack_cap);
    if (!p->raw || !p->pack) {
        free(p->raw);
        free(p->pack);
        p->raw = p->pack = nullptr;
        return -1;
    }
    return 0;
}

uint8_t *packer_row(row_packer *p, size_t y) {
    return p->raw + y * p->row_bytes;
}

void packer_row_done(row_packer *p, size_t y) {
    if (!p->pack_fits) return;
    size_t n = packbits_compress_line(packer_row(p, y), p->row_bytes, p->pack + p->packed,
                                      p->pack_cap - p->packed);
    if (n == 0)
        p->pack_fits = false; // cannot happen with the doubled buffer; fall back to raw rows
    else
        p->packed += n;
}

// Chooses the smaller form and hands its buffer to the result record.
void packer_finish(row_packer *p, vl_image_result *out, int width, int height, int depth) {
    if (p->pack_fits && p->packed < p->raw_size) {
        uint8_t *shrunk = (uint8_t *)realloc(p->pack, p->packed);
        out->data = shrunk ? shrunk : p->pack;
        out->data_len = (uint32_t)p->packed;
        out->compressed = 1;
        free(p->raw);
    } else {
        out->data = p->raw;
        out->data_len = (uint32_t)p->raw_size;
        out->compressed = 0;
        free(p->pack);
    }
    p->raw = p->pack = nullptr;
    out->width = (uint16_t)width;
    out->height = (uint16_t)height;
    out->row_bytes = (uint16_t)p->row_bytes;
    out->depth = (uint8_t)depth;
}

inline float gray_of(const uint8_t *px) {
    return (0.299f * (float)px[0] + 0.587f * (float)px[1]) + 0.114f * (float)px[2];
}

int convert_1bit(const uint8_t *px, size_t bpp, int width, int height, vl_image_result *out) {
    size_t w = (size_t)width;
    row_packer p;
    if (packer_init(&p, (w + 15) / 16 * 2, (size_t)height) != 0) return -1;
    // Column x uses cell x + 1; cells 0 and w + 1 only absorb spilled error.
    float *cur = (float *)calloc(w + 2, sizeof(float));
    float *next = (float *)calloc(w + 2, sizeof(float));
    if (!cur || !next) {
        free(cur);
        free(next);
        free(p.raw);
        free(p.pack);
        return -1;
    }
    for (int y = 0; y < height; y++) {
        const uint8_t *src = px + (size_t)y * w * bpp;
        for (size_t x = 0; x < w; x++)
            cur[x + 1] += gray_of(src + x * bpp);
        memset(next, 0, (w + 2) * sizeof(float));
        uint8_t *row = packer_row(&p, (size_t)y);
        for (size_t x = 0; x < w; x++) {
            float v = cur[x + 1];
            float t = v < 128.0f ? 0.0f : 255.0f;
            if (t == 0.0f) row[x >> 3] |= (uint8_t)(0x80 >> (x & 7));
            float e = v - t;
            cur[x + 2] += e * 7.0f / 16.0f;
            next[x] += e * 3.0f / 16.0f;
            next[x + 1] += e * 5.0f / 16.0f;
            next[x + 2] += e * 1.0f / 16.0f;
        }
        packer_row_done(&p, (size_t)y);
        memset(cur, 0, (w + 2) * sizeof(float));
        float *tmp = cur;
        cur = next;
        next = tmp;
    }
    free(cur);
    free(next);
    packer_finish(&p, out, width, height, 1);
    return 0;
}

int convert_4bit(const uint8_t *px, size_t bpp, int width, int height, vl_image_result *out) {
    size_t w = (size_t)width;
    row_packer p;
    if (packer_init(&p, ((w + 1) / 2 + 3) / 4 * 4, (size_t)height) != 0) return -1;
    for (int y = 0; y < height; y++) {
        const uint8_t *src = px + (size_t)y * w * bpp;
        uint8_t *row = packer_row(&p, (size_t)y);
        for (size_t x = 0; x < w; x++) {
            int v = (int)gray_of(src + x * bpp);
            if (v > 255) v = 255;
            uint8_t nibble = (uint8_t)(15 - v / 17);
            row[x >> 1] |= (x & 1) ? nibble : (uint8_t)(nibble << 4);
        }
        packer_row_done(&p, (size_t)y);
    }
    packer_finish(&p, out, width, height, 4);
    return 0;
}

int convert_8bit(const uint8_t *px, size_t bpp, int width, int height, vl_image_result *out) {
    size_t w = (size_t)width;
    row_packer p;
    if (packer_init(&p, (w + 3) / 4 * 4, (size_t)height) != 0) return -1;
    for (int y = 0; y < height; y++) {
        const uint8_t *src = px + (size_t)y * w * bpp;
        uint8_t *row = packer_row(&p, (size_t)y);
        for (size_t x = 0; x < w; x++)
            row[x] = nearest_color_8bit(src[x * bpp], src[x * bpp + 1], src[x * bpp + 2]);
        packer_row_done(&p, (size_t)y);
    }
    packer_finish(&p, out, width, height, 8);
    return 0;
}

// Composites every pixel onto white in place and makes it opaque. Most
// pictures are opaque throughout; that is checked first with one AND over
// the pixels, which the compiler vectorises.
void flatten_on_white(uint8_t *rgba, size_t pixels) {
    uint32_t all = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        uint32_t block[16];
        memcpy(block, rgba + i * 4, sizeof block);
        for (int j = 0; j < 16; j++)
            all &= block[j];
    }
    for (; i < pixels; i++) {
        uint32_t px;
        memcpy(&px, rgba + i * 4, 4);
        all &= px;
    }
    static_assert(std::endian::native == std::endian::little, "alpha is the top byte");
    if ((all & 0xFF000000u) == 0xFF000000u) return;
    for (i = 0; i < pixels; i++) {
        uint8_t *px = rgba + i * 4;
        unsigned a = px[3];
        if (a == 255) continue;
        for (int c = 0; c < 3; c++)
            px[c] = (uint8_t)((px[c] * a + 255u * (255u - a)) / 255u);
        px[3] = 255;
    }
}

// cols[i] += row[i]. Written in blocks of 16 so that the compiler's cheap
// vectoriser at -O2 turns each block into a few vector adds.
template <typename T>
void add_row_to_columns(T *__restrict cols, const uint8_t *__restrict row, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t j = 0; j < 16; j++)
            cols[i + j] += row[i + j];
    for (; i < n; i++)
        cols[i] += row[i];
}

// Composites onto white and averages k x k blocks, leaving at most k - 1
// edge pixels out (less than one pixel of the final picture). Averaging whole
// blocks is a sound anti-aliasing filter on its own, and it leaves the final
// resampler a small fractional step instead of a pass over every decoded
// pixel. Rows are flattened in place, summed into per-column totals (a loop
// the compiler vectorises; 16-bit totals while k x 255 fits), and the totals
// are folded once per block row.
template <typename T>
uint8_t *flatten_box_shrink(uint8_t *rgba, int w, int h, int k, bool has_alpha, int *out_w,
                            int *out_h) {
    int bw = w / k, bh = h / k;
    size_t row_len = (size_t)w * 4;
    uint8_t *out = (uint8_t *)malloc((size_t)bw * (size_t)bh * 3);
    T *cols = (T *)malloc(row_len * sizeof(T));
    if (!out || !cols) {
        free(out);
        free(cols);
        return nullptr;
    }
    uint32_t n = (uint32_t)k * (uint32_t)k;
    // Rounded x / n through a reciprocal, corrected to the exact quotient:
    // a hardware divide per channel would cost more than the whole fold.
    double inv = 1.0 / (double)n;
    auto average = [n, inv](uint32_t sum) {
        uint32_t x = sum + n / 2;
        uint32_t q = (uint32_t)((double)x * inv);
        if ((uint64_t)(q + 1) * n <= x) q++;
        if ((uint64_t)q * n > x) q--;
        return (uint8_t)q;
    };
    for (int by = 0; by < bh; by++) {
        memset(cols, 0, row_len * sizeof(T));
        for (int ky = 0; ky < k; ky++) {
            uint8_t *row = rgba + (size_t)(by * k + ky) * row_len;
            if (has_alpha) flatten_on_white(row, (size_t)w);
            add_row_to_columns(cols, row, row_len);
        }
        uint8_t *dst = out + (size_t)by * (size_t)bw * 3;
        for (int bx = 0; bx < bw; bx++) {
            const T *c = cols + (size_t)bx * (size_t)k * 4;
            uint32_t r = 0, g = 0, b = 0;
            for (int kx = 0; kx < k; kx++, c += 4)
                r += c[0], g += c[1], b += c[2];
            dst[bx * 3] = average(r);
            dst[bx * 3 + 1] = average(g);
            dst[bx * 3 + 2] = average(b);
        }
    }
    free(cols);
    *out_w = bw;
    *out_h = bh;
    return out;
}

uint8_t byte_at(const uint8_t *d, size_t len, size_t p) {
    return p < len ? d[p] : 0;
}

// The packaged stb_image (2.27) builds a Huffman table from a DHT segment
// without checking that its 16 code counts add up to at most 256, and then
// writes past the table's arrays. This walks the JPEG's segments the way
// stb_image does (reading zeros past the end, skipping fill bytes and
// entropy-coded data) and refuses the file when any table it would build is
// too large. It errs on the side of checking more segments than stb_image
// would reach.
bool jpeg_huffman_tables_sane(const uint8_t *d, size_t len) {
    size_t p = 0;
    if (len < 2 || d[p] != 0xFF) return true;
    while (p < len && d[p] == 0xFF)
        p++;
    if (p >= len || d[p] != 0xD8) return true; // not a JPEG
    p++;
    while (p < len) {
        if (d[p] != 0xFF) {
            p++;
            continue;
        }
        while (p < len && d[p] == 0xFF)
            p++;
        if (p >= len) break;
        uint8_t m = d[p++];
        if (m == 0xD9) break;                                             // end of image
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue; // no segment
        size_t seg_len = ((size_t)byte_at(d, len, p) << 8) | byte_at(d, len, p + 1);
        if (m == 0xC4) {
            long remaining = (long)seg_len - 2;
            size_t q = p + 2;
            while (remaining > 0) {
                q++; // table class and id
                size_t n = 0;
                for (int i = 0; i < 16; i++)
                    n += byte_at(d, len, q + (size_t)i);
                if (n > 256) return false;
                q += 16 + n;
                remaining -= 17 + (long)n;
            }
        }
        if (seg_len < 2) break; // stb_image stops with an error here
        p += seg_len;
        if (m != 0xDA) continue;
        // Entropy-coded data after a scan header: stuffed 0xFF 0x00 and
        // restart markers belong to it; any other marker ends it.
        while (p < len) {
            if (d[p] != 0xFF) {
                p++;
                continue;
            }
            size_t r = p + 1;
            while (r < len && d[r] == 0xFF)
                r++;
            if (r < len && (d[r] == 0x00 || (d[r] >= 0xD0 && d[r] <= 0xD7))) {
                p = r + 1;
                continue;
            }
            break;
        }
    }
    return true;
}

uint32_t be32_at(const uint8_t *d) {
    return ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
}

// The packaged stb_image grows its compressed-data buffer to a PNG chunk's
// announced length before reading the chunk, so a tiny file announcing a 2 GB
// chunk costs a 2 GB allocation; and an empty first data chunk makes it copy
// into a null buffer. Such files would fail to decode anyway (the data is not
// there) or are never written by real encoders, so they are refused here.
bool png_chunks_sane(const uint8_t *d, size_t len) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (len < 8 || memcmp(d, sig, 8) != 0) return true; // not a PNG
    size_t p = 8;
    bool seen_data = false;
    while (len - p >= 8) {
        uint32_t length = be32_at(d + p);
        uint32_t type = be32_at(d + p + 4);
        p += 8;
        if (length > len - p) return false;
        if (type == 0x49444154u) { // IDAT
            if (!seen_data && length == 0) return false;
            seen_data = true;
        }
        if (type == 0x49454E44u) break; // IEND
        p += length;
        if (len - p < 4) break;
        p += 4; // CRC
    }
    return true;
}

} // namespace

uint8_t nearest_color_8bit(uint8_t r, uint8_t g, uint8_t b) {
    auto level = [](unsigned c) {
        unsigned l = (c + 25) / 51;
        return l > 5 ? 5u : l;
    };
    return (uint8_t)((5 - level(r)) * 36 + (5 - level(g)) * 6 + (5 - level(b)));
}

size_t packbits_compress_line(const uint8_t *src, size_t src_len, uint8_t *dst, size_t dst_cap) {
    size_t p = 0, o = 0;
    while (p < src_len) {
        size_t run = 1;
        while (p + run < src_len && run < 128 && src[p + run] == src[p])
            run++;
        if (run >= 3) {
            if (o + 2 > dst_cap) return 0;
            dst[o++] = (uint8_t)(int8_t)(1 - (int)run);
            dst[o++] = src[p];
            p += run;
            continue;
        }
        // Literal block: stops at the row end, before three equal bytes, or at 128.
        size_t end = p + 1;
        while (end < src_len && end - p < 128) {
            if (src_len - end >= 3 && src[end] == src[end + 1] && src[end] == src[end + 2]) break;
            end++;
        }
        size_t count = end - p;
        if (o + 1 + count > dst_cap) return 0;
        dst[o++] = (uint8_t)(count - 1);
        memcpy(dst + o, src + p, count);
        o += count;
        p = end;
    }
    return o;
}

int vl_image_convert(const uint8_t *data, size_t data_len, int32_t max_width, int32_t max_height,
                     int depth, vl_image_result *out) {
    if (!data || !out || data_len == 0 || (depth != 1 && depth != 4 && depth != 8)) return -1;
    memset(out, 0, sizeof *out);
    // stb_image takes an int length; a longer buffer would be misread.
    if (data_len > (size_t)INT_MAX) return -1;

    if (!jpeg_huffman_tables_sane(data, data_len) || !png_chunks_sane(data, data_len)) return -1;

    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, (int)data_len, &w, &h, &comp)) return -1;
    if (w <= 0 || h <= 0 || w > VL_IMAGE_MAX_SIDE || h > VL_IMAGE_MAX_SIDE ||
        (uint64_t)w * (uint64_t)h > VL_IMAGE_MAX_PIXELS)
        return -1;

    uint8_t *pixels = stbi_load_from_memory(data, (int)data_len, &w, &h, &comp, 4);
    if (!pixels) return -1;
    // The header said one thing; trust only sizes within the same limits.
    if (w <= 0 || h <= 0 || w > VL_IMAGE_MAX_SIDE || h > VL_IMAGE_MAX_SIDE ||
        (uint64_t)w * (uint64_t)h > VL_IMAGE_MAX_PIXELS) {
        stbi_image_free(pixels);
        return -1;
    }
    int nw = w, nh = h;
    if (w > max_width || h > max_height) {
        float sx = (float)max_width / (float)w;
        float sy = (float)max_height / (float)h;
        float s = sy > sx ? sx : sy;
        float fw = (float)w * s, fh = (float)h * s;
        nw = fw < 1.0f ? 1 : (int)fw;
        nh = fh < 1.0f ? 1 : (int)fh;
    }
    // A JPEG decodes fully opaque. (The channel count is no guide for other
    // formats: a PNG with a transparent-colour chunk reports three.)
    bool has_alpha = !(data_len >= 2 && data[0] == 0xFF && data[1] == 0xD8);
    // Shrinking by two or more: average whole blocks first (flattening as it
    // goes), so the resampler only covers the remaining fraction. The blocks
    // come out as packed RGB, which also spares the resampler a channel.
    size_t bpp = 4;
    int k = std::min(w / nw, h / nh);
    if (k >= 2) {
        int bw = 0, bh = 0;
        uint8_t *shrunk = k * 255 <= 0xFFFF
                              ? flatten_box_shrink<uint16_t>(pixels, w, h, k, has_alpha, &bw, &bh)
                              : flatten_box_shrink<uint32_t>(pixels, w, h, k, has_alpha, &bw, &bh);
        stbi_image_free(pixels);
        if (!shrunk) return -1;
        pixels = shrunk;
        w = bw;
        h = bh;
        bpp = 3;
    } else if (has_alpha) {
        flatten_on_white(pixels, (size_t)w * (size_t)h);
    }
    if (nw != w || nh != h) {
        uint8_t *resized = (uint8_t *)malloc((size_t)nw * (size_t)nh * bpp);
        // The resizer only fails when its own work memory cannot be had; the
        // target would then hold garbage, so that is a failure here too.
        if (!resized || !stbir_resize_uint8(pixels, w, h, 0, resized, nw, nh, 0, (int)bpp)) {
            free(resized);
            free(pixels);
            return -1;
        }
        free(pixels);
        pixels = resized;
        w = nw;
        h = nh;
    }

    int rc = depth == 1   ? convert_1bit(pixels, bpp, w, h, out)
             : depth == 4 ? convert_4bit(pixels, bpp, w, h, out)
                          : convert_8bit(pixels, bpp, w, h, out);
    // stbi_image_free and free are the same allocator here (STBI_FREE is free).
    free(pixels);
    if (rc != 0) memset(out, 0, sizeof *out);
    return rc;
}

void vl_image_result_free(vl_image_result *result) {
    if (!result) return;
    free(result->data);
    result->data = nullptr;
    result->data_len = 0;
}
