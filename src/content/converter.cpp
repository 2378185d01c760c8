// Image converter. Steps: read the picture's header and refuse oversized
// pictures, decode to RGB or RGBA, flatten onto white, shrink to fit, turn
// the small result upright by its EXIF orientation (the fit having used the
// Mac's box turned the same way), then build the bitmap row by row at the
// requested depth, packing each row as soon as it is done. EXIF is read with
// a walk of its first directory here: libjpeg-turbo hands over the APP1
// segment and libpng the eXIf chunk, and the one tag needed is a few dozen
// lines, less than taking libexif on for it.
//
// Pictures come from the network, so each format goes through the library
// the distribution keeps patched: JPEG through libjpeg-turbo, PNG through
// libpng, GIF (first frame) through giflib; BMP through stb_image's BMP
// loader alone. Each decoder reads the header first and refuses a picture
// over VL_IMAGE_MAX_SIDE or VL_IMAGE_MAX_PIXELS before any pixel memory is
// taken. libjpeg and libpng report errors by longjmp: the functions that
// setjmp are plain C in all but name (no object with a destructor is live
// across the jump) and free what they own in the jump's landing branch.
//
// Shrinking happens in up to three steps, each cheaper than a pass of the
// next one over the whole picture: a JPEG is decoded straight at the fewest
// eighths of its size that still leave it at least as large as its target
// (the scaled inverse DCT skips most of the decode work, and makes the whole
// shrink when the target is an exact eighth); a remaining factor of
// two or more averages whole k x k blocks; an area-weighted resampler
// covers the fraction left (alpha is always opaque by then). Both are
// integer passes that the compiler vectorises where they run over whole rows.
//
// A PNG or GIF that needs the block step is never held whole: its rows go
// straight from the decoder into the block sums (libpng's row reading, with
// its interlace handling filling in each pass's pixels; giflib's line
// reading), so memory follows the fitted size, not the picture's. The sums
// are exact, so the result is bit for bit that of averaging the whole
// decoded picture. vl_image_work_bytes tells a caller beforehand how much
// memory a conversion will take, from the same plan.
#include "content/converter.h"

#include "core/bytes.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS VL_IMAGE_MAX_SIDE
#include <stb_image.h>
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

vl_result packer_init(row_packer *p, size_t row_bytes, size_t height) {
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
        return VL_ERR;
    }
    return VL_OK;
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

// Each channel's weighted share of a gray, one float product per level: a
// load in place of a conversion and a multiply, with the same bits.
struct gray_shares {
    float r[256], g[256], b[256];
    constexpr gray_shares() : r(), g(), b() {
        for (unsigned c = 0; c < 256; c++) {
            r[c] = 0.299f * (float)c;
            g[c] = 0.587f * (float)c;
            b[c] = 0.114f * (float)c;
        }
    }
};
constexpr gray_shares GRAY_SHARES;

inline float gray_of(const uint8_t *px) {
    return (GRAY_SHARES.r[px[0]] + GRAY_SHARES.g[px[1]]) + GRAY_SHARES.b[px[2]];
}

// cells[x] += the gray of pixel x, for pixels of BPP bytes (a fixed stride
// lets the compiler unroll the loads).
template <size_t BPP>
void add_grays(float *__restrict cells, const uint8_t *__restrict src, size_t w) {
    for (size_t x = 0; x < w; x++)
        cells[x] += gray_of(src + x * BPP);
}

// One row's place in the dithering: the error carried to the right (in v,
// already added to the next pixel's cell), the errors for the two cells
// below that later pixels still add to, and the bits of the byte being
// filled. Kept in registers, so each pixel waits on the one before only
// through its own arithmetic.
struct dither_row {
    const float *cells; // this row's grays plus the errors from the row above
    float *below;       // the next row's cells, which this row's errors go into
    uint8_t *bits_out;
    float v, below_left, below_right;
    unsigned bits;
    size_t flush_x; // the pixel that completes the byte being filled
};

// Pixel x of one row (column x is cell x + 1). A dithered picture is black
// or white at random, so a branch on the pixel would be mispredicted half
// the time: the bits are gathered by shifting, eight pixels a byte. Each
// error share is added to a cell below once complete; the additions are the
// same and in the same order as spreading each error into the rows directly
// (a cell holds the row's gray and the error from above, summed either way
// round), so the bits are too.
inline void dither_step(dither_row &d, size_t x, size_t w) {
    bool black = d.v < 128.0f;
    d.bits = d.bits << 1 | (unsigned)black;
    float e = black ? d.v : d.v - 255.0f; // v - 0 is v
    // Sixteenths are powers of two apart from their numerators, so one
    // rounded multiply gives the same bits as e * 7 / 16.
    d.v = d.cells[x + 2] + e * (7.0f / 16.0f);
    d.below[x] += d.below_left + e * (3.0f / 16.0f);
    d.below_left = d.below_right + e * (5.0f / 16.0f);
    d.below_right = 0.0f + e * (1.0f / 16.0f);
    if (x != d.flush_x) return; // seven pixels in eight stop here, after one comparison
    d.bits_out[x >> 3] = (uint8_t)(d.bits << (7 - (x & 7)));
    d.bits = 0;
    d.flush_x = std::min(x + 8, w - 1);
    if (x == w - 1) {
        d.below[w] += d.below_left; // the last column's cell; w + 1 is a margin
        d.below[w + 1] += d.below_right;
    }
}

// Adds the grays of one picture row to its cells (column x in cell x + 1).
void add_row_grays(float *cells, const uint8_t *src, size_t w, size_t bpp) {
    if (bpp == 3)
        add_grays<3>(cells + 1, src, w);
    else
        add_grays<4>(cells + 1, src, w);
}

vl_result convert_1bit(const uint8_t *px, size_t bpp, int width, int height, vl_image_result *out) {
    size_t w = (size_t)width, n = w + 2;
    row_packer p;
    if (packer_init(&p, (w + 15) / 16 * 2, (size_t)height) != VL_OK) return VL_ERR;
    // Column x uses cell x + 1; cells 0 and w + 1 only absorb spilled error.
    // Three rows of cells: a pair of rows being dithered and the row below.
    float *cells = (float *)calloc(n * 3, sizeof(float));
    if (!cells) {
        free(p.raw);
        free(p.pack);
        return VL_ERR;
    }
    float *upper = cells, *lower = cells + n, *next = cells + 2 * n;
    // Rows go in pairs, each its own chain of operations so that the
    // processor overlaps them. The lower row needs from the upper one only
    // the errors up to one column to its right, so it runs two pixels
    // behind: at step i the upper row takes pixel i and then the lower row
    // pixel i - 2, whose next cell the upper row has just completed.
    for (int y = 0; y < height; y += 2) {
        bool pair = y + 1 < height;
        add_row_grays(upper, px + (size_t)y * w * bpp, w, bpp); // onto the errors from above
        memset(lower, 0, n * sizeof(float));
        memset(next, 0, n * sizeof(float));
        size_t first_flush = std::min<size_t>(7, w - 1);
        dither_row a = {upper, lower,      packer_row(&p, (size_t)y), upper[1], 0.0f, 0.0f,
                        0,     first_flush};
        if (!pair) {
            for (size_t x = 0; x < w; x++)
                dither_step(a, x, w);
            packer_row_done(&p, (size_t)y);
            break;
        }
        add_row_grays(lower, px + (size_t)(y + 1) * w * bpp, w, bpp);
        dither_row b = {lower, next,       packer_row(&p, (size_t)y + 1), 0.0f, 0.0f, 0.0f,
                        0,     first_flush};
        for (size_t i = 0; i < w + 2; i++) {
            if (i < w) dither_step(a, i, w);
            if (i == 2) b.v = lower[1];
            if (i >= 2) dither_step(b, i - 2, w);
        }
        packer_row_done(&p, (size_t)y);
        packer_row_done(&p, (size_t)y + 1);
        std::swap(upper, next); // the errors for the next pair's upper row
    }
    free(cells);
    packer_finish(&p, out, width, height, 1);
    return VL_OK;
}

vl_result convert_4bit(const uint8_t *px, size_t bpp, int width, int height, vl_image_result *out) {
    size_t w = (size_t)width;
    row_packer p;
    if (packer_init(&p, ((w + 1) / 2 + 3) / 4 * 4, (size_t)height) != VL_OK) return VL_ERR;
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
    return VL_OK;
}

vl_result convert_8bit(const uint8_t *px, size_t bpp, int width, int height, vl_image_result *out) {
    size_t w = (size_t)width;
    row_packer p;
    if (packer_init(&p, (w + 3) / 4 * 4, (size_t)height) != VL_OK) return VL_ERR;
    for (int y = 0; y < height; y++) {
        const uint8_t *src = px + (size_t)y * w * bpp;
        uint8_t *row = packer_row(&p, (size_t)y);
        for (size_t x = 0; x < w; x++)
            row[x] = nearest_color_8bit(src[x * bpp], src[x * bpp + 1], src[x * bpp + 2]);
        packer_row_done(&p, (size_t)y);
    }
    packer_finish(&p, out, width, height, 8);
    return VL_OK;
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

// The rounded mean of a k x k block's sum, through a reciprocal corrected
// to the exact quotient: a hardware divide per channel would cost more than
// the whole fold.
struct block_divider {
    uint32_t n;
    double inv;
};

block_divider block_divider_for(int k) {
    uint32_t n = (uint32_t)k * (uint32_t)k;
    return {n, 1.0 / (double)n};
}

inline uint8_t block_average(block_divider d, uint32_t sum) {
    uint32_t x = sum + d.n / 2;
    uint32_t q = (uint32_t)((double)x * d.inv);
    if ((uint64_t)(q + 1) * d.n <= x) q++;
    if ((uint64_t)q * d.n > x) q--;
    return (uint8_t)q;
}

// Averages k x k blocks of a picture with `bpp` bytes per pixel (3: RGB,
// 4: RGBA, composited onto white on the way), leaving at most k - 1 edge
// pixels out (less than one pixel of the final picture). Averaging whole
// blocks is a sound anti-aliasing filter on its own, and it leaves the final
// resampler a small fractional step instead of a pass over every decoded
// pixel. Rows are summed into per-column totals (a loop the compiler
// vectorises; 16-bit totals while k x 255 fits), and the totals are folded
// once per block row. The result is packed RGB.
template <typename T>
uint8_t *flatten_box_shrink(uint8_t *px, int w, int h, size_t bpp, int k, bool has_alpha,
                            int *out_w, int *out_h) {
    int bw = w / k, bh = h / k;
    size_t row_len = (size_t)w * bpp;
    uint8_t *out = (uint8_t *)malloc((size_t)bw * (size_t)bh * 3);
    T *cols = (T *)malloc(row_len * sizeof(T));
    if (!out || !cols) {
        free(out);
        free(cols);
        return nullptr;
    }
    block_divider average = block_divider_for(k);
    for (int by = 0; by < bh; by++) {
        memset(cols, 0, row_len * sizeof(T));
        for (int ky = 0; ky < k; ky++) {
            uint8_t *row = px + (size_t)(by * k + ky) * row_len;
            if (has_alpha) flatten_on_white(row, (size_t)w);
            add_row_to_columns(cols, row, row_len);
        }
        uint8_t *dst = out + (size_t)by * (size_t)bw * 3;
        for (int bx = 0; bx < bw; bx++) {
            const T *c = cols + (size_t)bx * (size_t)k * bpp;
            uint32_t r = 0, g = 0, b = 0;
            for (int kx = 0; kx < k; kx++, c += bpp)
                r += c[0], g += c[1], b += c[2];
            dst[bx * 3] = block_average(average, r);
            dst[bx * 3 + 1] = block_average(average, g);
            dst[bx * 3 + 2] = block_average(average, b);
        }
    }
    free(cols);
    *out_w = bw;
    *out_h = bh;
    return out;
}

// ---- area resampling: the fractional step after the block averages ----

// Each output pixel is the mean of the input area it covers, the input
// pixels cut by the area's edges counted by the part inside: a sound
// anti-aliasing filter for a shrink, and after the block averages the
// factor left is below two (at most three input pixels per output pixel and
// axis). Weights are 12-bit fixed point summing to exactly 1 << 12, so a
// plain colour stays that colour. The picture is resampled down the columns
// first, a pass over whole rows that the compiler vectorises, so that the
// costlier pass along the rows runs on the fewer output rows only.
const int AREA_BITS = 12;
const uint32_t AREA_ONE = 1u << AREA_BITS;

// The input pixels and weights of every output pixel along one axis.
struct area_axis {
    int *first;  // out entries: the first input pixel
    int *count;  // out entries: how many input pixels
    uint16_t *w; // out x `stride` entries: their weights
    int stride;  // the most input pixels one output pixel covers
};

void area_axis_free(area_axis *a) {
    free(a->first);
    free(a->count);
    free(a->w);
}

// False when out of memory.
bool area_axis_init(area_axis *a, int in, int out) {
    double s = (double)in / (double)out;
    a->stride = (int)s + 2;
    a->first = (int *)malloc(sizeof(int) * (size_t)out);
    a->count = (int *)malloc(sizeof(int) * (size_t)out);
    a->w = (uint16_t *)calloc((size_t)out * (size_t)a->stride, sizeof(uint16_t));
    if (!a->first || !a->count || !a->w) return false;
    for (int o = 0; o < out; o++) {
        double lo = o * s, hi = std::min((double)in, (o + 1) * s);
        int first = std::min(in - 1, (int)lo);
        int last = std::min(in - 1, std::max(first, (int)std::ceil(hi) - 1));
        uint16_t *w = a->w + (size_t)o * (size_t)a->stride;
        uint32_t sum = 0, biggest = 0;
        int n = last - first + 1;
        for (int i = 0; i < n; i++) {
            double cover =
                std::min(hi, (double)(first + i + 1)) - std::max(lo, (double)(first + i));
            w[i] = (uint16_t)(cover / s * AREA_ONE + 0.5);
            sum += w[i];
            if (w[i] > w[biggest]) biggest = (uint32_t)i;
        }
        w[biggest] = (uint16_t)(w[biggest] + AREA_ONE - sum); // rounding left over
        a->first[o] = first;
        a->count[o] = n;
    }
    return true;
}

// acc[i] += weight x row[i] (or = for the first row of a sum, which spares
// clearing the totals), in blocks of 16 for the cheap vectoriser.
template <bool FIRST>
void area_accumulate(uint32_t *__restrict acc, const uint8_t *__restrict row, uint32_t weight,
                     size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (size_t j = 0; j < 16; j++)
            acc[i + j] = (FIRST ? 0 : acc[i + j]) + weight * row[i + j];
    for (; i < n; i++)
        acc[i] = (FIRST ? 0 : acc[i]) + weight * row[i];
}

inline uint8_t area_round(uint32_t v) {
    return (uint8_t)((v + AREA_ONE / 2) >> AREA_BITS);
}

// A pixel's three channels in one 64-bit word, 21 bits apart. A weighted
// sum of a channel is at most AREA_ONE x 255, plus the rounding half: it
// stays within its 21 bits, so one multiply by a weight weighs all three
// channels at once, with the same integers as weighing each on its own.
const int AREA_LANE = 21;
const uint64_t AREA_LANE_HALVES =
    (uint64_t)(AREA_ONE / 2) * (1u | 1ull << AREA_LANE | 1ull << (2 * AREA_LANE));

// lanes[x] = pixel x of the column pass's totals (`bpp` a pixel), rounded
// and in lane form: one pass from the totals, with no byte row between.
template <size_t BPP>
void area_lanes_row(uint64_t *__restrict lanes, const uint32_t *__restrict acc, size_t n) {
    for (size_t x = 0; x < n; x++, acc += BPP)
        lanes[x] = area_round(acc[0]) | (uint64_t)area_round(acc[1]) << AREA_LANE |
                   (uint64_t)area_round(acc[2]) << (2 * AREA_LANE);
}

// One output row along the row from a row in lane form, padded with
// `stride` pixels so that every output pixel can take exactly `taps` of
// them (weights past its own are zero). TAPS fixes the count for the
// common shrinks so the loop has a fixed shape; 0 reads it from the axis.
template <int TAPS>
void area_row(uint8_t *__restrict dst, const uint64_t *__restrict lanes, const area_axis &ax,
              int nw, size_t bpp) {
    const int taps = TAPS > 0 ? TAPS : ax.stride;
    for (int x = 0; x < nw; x++, dst += bpp) {
        const uint16_t *wx = ax.w + (size_t)x * (size_t)ax.stride;
        const uint64_t *l = lanes + ax.first[x];
        uint64_t acc = AREA_LANE_HALVES;
        // Unrolled, the taps of neighbouring pixels overlap in the processor
        // instead of each pixel waiting on its own loop's branch.
#pragma GCC unroll 4
        for (int t = 0; t < taps; t++)
            acc += wx[t] * l[t];
        dst[0] = (uint8_t)(acc >> AREA_BITS);
        dst[1] = (uint8_t)(acc >> (AREA_BITS + AREA_LANE));
        dst[2] = (uint8_t)(acc >> (AREA_BITS + 2 * AREA_LANE));
        if (bpp == 4) dst[3] = 255;
    }
}

// A new nw x nh picture resampled from w x h (`bpp` bytes a pixel, opaque);
// NULL when out of memory. Never enlarges: nw <= w and nh <= h.
uint8_t *area_resize(const uint8_t *px, int w, int h, size_t bpp, int nw, int nh) {
    area_axis ax{}, ay{};
    size_t in_row = (size_t)w * bpp, out_row = (size_t)nw * bpp;
    bool axes = area_axis_init(&ax, w, nw) && area_axis_init(&ay, h, nh);
    // Each output row is resampled down the columns into one row in lane
    // form (padded with zero pixels for area_row's fixed taps) and
    // resampled along it while it is still in the cache.
    size_t lanes_n = (size_t)w + (size_t)ax.stride;
    uint32_t *acc = axes ? (uint32_t *)malloc(in_row * sizeof(uint32_t)) : nullptr;
    uint8_t *out = (uint8_t *)malloc(out_row * (size_t)nh);
    uint64_t *lanes = (uint64_t *)calloc(lanes_n, sizeof(uint64_t));
    bool ready = acc && out && lanes;
    for (int y = 0; ready && y < nh; y++) {
        const uint16_t *wy = ay.w + (size_t)y * (size_t)ay.stride;
        const uint8_t *src = px + (size_t)ay.first[y] * in_row;
        area_accumulate<true>(acc, src, wy[0], in_row); // every output row covers an input row
        for (int t = 1; t < ay.count[y]; t++)
            area_accumulate<false>(acc, src + (size_t)t * in_row, wy[t], in_row);
        if (bpp == 3)
            area_lanes_row<3>(lanes, acc, (size_t)w);
        else
            area_lanes_row<4>(lanes, acc, (size_t)w);
        uint8_t *dst = out + (size_t)y * out_row;
        if (ax.stride == 2)
            area_row<2>(dst, lanes, ax, nw, bpp);
        else if (ax.stride == 3)
            area_row<3>(dst, lanes, ax, nw, bpp);
        else
            area_row<0>(dst, lanes, ax, nw, bpp);
    }
    area_axis_free(&ax);
    area_axis_free(&ay);
    free(acc);
    free(lanes);
    if (!ready) {
        free(out);
        return nullptr;
    }
    return out;
}

// A decoded picture: `bpp` 3 (packed RGB, always opaque) or 4 (RGBA).
// fit_w x fit_h is the size the result will have, worked out from the
// picture's full size even when the decoder already shrank it; both are as
// stored, before `orientation` (EXIF's 1 to 8) turns the fitted picture
// upright.
struct decoded_picture {
    uint8_t *px;
    int w, h;
    size_t bpp;
    int fit_w, fit_h;
    int orientation;
};

// ---- EXIF orientation ----

// The Orientation tag (0x0112) of the first image directory of a TIFF
// block (the body of a JPEG's "Exif" APP1 segment or of a PNG's eXIf chunk):
// 1 to 8, or 1 when the block has no valid one. Only that one directory is
// read, entry by entry within the block's bounds, so a hostile block costs
// at most its own length.
int exif_orientation(const uint8_t *tiff, size_t len) {
    if (len < 8) return 1;
    bool big = tiff[0] == 'M' && tiff[1] == 'M';
    if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
    auto u16 = [&](size_t at) { return big ? vl_load_be16(tiff + at) : vl_load_le16(tiff + at); };
    auto u32 = [&](size_t at) { return big ? vl_load_be32(tiff + at) : vl_load_le32(tiff + at); };
    if (u16(2) != 42) return 1;
    size_t dir = u32(4);
    if (dir > len - 2) return 1;
    size_t entries = u16(dir);
    const unsigned TAG_ORIENTATION = 0x0112, TYPE_SHORT = 3;
    for (size_t i = 0; i < entries; i++) {
        size_t at = dir + 2 + i * 12;
        if (at > len - 12) return 1;
        if (u16(at) != TAG_ORIENTATION) continue;
        if (u16(at + 2) != TYPE_SHORT || u32(at + 4) != 1) return 1;
        unsigned v = u16(at + 8); // a SHORT sits at the start of the value field
        return v >= 1 && v <= 8 ? (int)v : 1;
    }
    return 1;
}

// Whether an orientation stands the picture on its side (width and height
// trade places).
bool orientation_turns(int orientation) {
    return orientation >= 5;
}

// Copies `n` pixels of BPP bytes, reading from `src` on by `step` bytes.
template <size_t BPP>
void copy_strided(uint8_t *__restrict dst, const uint8_t *__restrict src, ptrdiff_t step, int n) {
    for (int i = 0; i < n; i++, dst += BPP, src += step)
        memcpy(dst, src, BPP);
}

// A new w x h (`bpp` bytes a pixel) picture turned upright by `orientation`;
// *w and *h become the upright size. NULL when out of memory. Each output
// pixel is read from the stored picture at the place the orientation maps it
// from (EXIF: 2 mirrors, 3 turns half way, 4 flips, 5 transposes, 6 turns a
// quarter clockwise, 7 transposes the other way, 8 turns a quarter back).
// Along an output row that place moves by a fixed step, so each row is one
// strided copy.
uint8_t *orient_pixels(const uint8_t *px, int *w, int *h, size_t bpp, int orientation) {
    int sw = *w, sh = *h;
    bool turns = orientation_turns(orientation);
    int ow = turns ? sh : sw, oh = turns ? sw : sh;
    uint8_t *out = (uint8_t *)malloc((size_t)ow * (size_t)oh * bpp);
    if (!out) return nullptr;
    // The stored pixel of output (0, oy) is (x0 + oy * ax, y0 + oy * ay); one
    // step right moves it by (dx, dy).
    int x0 = 0, y0 = 0, ax = 0, ay = 1, dx = 1, dy = 0;
    switch (orientation) {
    case 2:
        x0 = sw - 1, dx = -1;
        break;
    case 3:
        x0 = sw - 1, y0 = sh - 1, ay = -1, dx = -1;
        break;
    case 4:
        y0 = sh - 1, ay = -1;
        break;
    case 5:
        ax = 1, ay = 0, dx = 0, dy = 1;
        break;
    case 6:
        y0 = sh - 1, ax = 1, ay = 0, dx = 0, dy = -1;
        break;
    case 7:
        x0 = sw - 1, y0 = sh - 1, ax = -1, ay = 0, dx = 0, dy = -1;
        break;
    case 8:
        x0 = sw - 1, ax = -1, ay = 0, dx = 0, dy = 1;
        break;
    default:
        break;
    }
    ptrdiff_t step = ((ptrdiff_t)dy * sw + dx) * (ptrdiff_t)bpp;
    for (int oy = 0; oy < oh; oy++) {
        size_t at = ((size_t)(y0 + oy * ay) * (size_t)sw + (size_t)(x0 + oy * ax)) * bpp;
        uint8_t *dst = out + (size_t)oy * (size_t)ow * bpp;
        if (bpp == 3)
            copy_strided<3>(dst, px + at, step, ow);
        else
            copy_strided<4>(dst, px + at, step, ow);
    }
    *w = ow;
    *h = oh;
    return out;
}

// The same k x k block averages as flatten_box_shrink, for a picture that
// arrives a row (or, interlaced, a part of a row) at a time and is never held
// whole: each pixel is composited onto white and added to its block's sums
// as it comes, so memory follows the shrunk size, not the decoded one. Sums
// are exact integers, so the order of arrival does not change the result,
// and the result is bit for bit the one the whole-picture path gives.
// Pixels past the last whole block are left out, as there.
struct block_sums {
    uint32_t *sums; // bw * bh * 3
    int k, bw, bh;
};

bool block_sums_init(block_sums *g, int w, int h, int k) {
    g->k = k;
    g->bw = w / k;
    g->bh = h / k;
    g->sums = (uint32_t *)calloc((size_t)g->bw * (size_t)g->bh * 3, sizeof(uint32_t));
    return g->sums != nullptr;
}

// Adds the `count` RGBA pixels of row y at columns x0, x0 + step, ... of
// `row` (a whole row of the picture, other columns left unread).
void block_sums_add(block_sums *g, int y, const uint8_t *row_px, int x0, int step, int count) {
    int by = y / g->k;
    if (by >= g->bh) return;
    uint32_t *row = g->sums + (size_t)by * (size_t)g->bw * 3;
    int x = x0;
    for (int i = 0; i < count; i++, x += step) {
        const uint8_t *rgba = row_px + (size_t)x * 4;
        int bx = x / g->k;
        if (bx >= g->bw) break; // columns only grow along a row
        unsigned a = rgba[3];
        uint32_t *dst = row + (size_t)bx * 3;
        if (a == 255) {
            dst[0] += rgba[0], dst[1] += rgba[1], dst[2] += rgba[2];
            continue;
        }
        for (int c = 0; c < 3; c++)
            dst[c] += (rgba[c] * a + 255u * (255u - a)) / 255u;
    }
}

// Folds the sums into packed RGB and frees them; NULL when out of memory.
uint8_t *block_sums_finish(block_sums *g) {
    size_t n = (size_t)g->bw * (size_t)g->bh * 3;
    uint8_t *out = (uint8_t *)malloc(n);
    if (out) {
        block_divider d = block_divider_for(g->k);
        for (size_t i = 0; i < n; i++)
            out[i] = block_average(d, g->sums[i]);
    }
    free(g->sums);
    g->sums = nullptr;
    return out;
}

// The whole-block factor vl_image_convert shrinks by first: two or more
// when the picture is at least twice its fitted size both ways.
int block_factor(int w, int h, int fit_w, int fit_h) {
    return std::min(w / fit_w, h / fit_h);
}

// A picture shrunk while it was decoded hands on its block averages: packed
// RGB at w x h, with a factor of less than two left for the resampler.
void take_block_sums(decoded_picture *pic, uint8_t *rgb, const block_sums &g) {
    pic->px = rgb;
    pic->w = g.bw;
    pic->h = g.bh;
    pic->bpp = 3;
}

bool size_allowed(long w, long h) {
    return w > 0 && h > 0 && w <= VL_IMAGE_MAX_SIDE && h <= VL_IMAGE_MAX_SIDE &&
           (uint64_t)w * (uint64_t)h <= VL_IMAGE_MAX_PIXELS;
}

// Proportional fit within the bounds; never enlarges, never below 1 x 1.
void fit_size(int w, int h, int32_t max_w, int32_t max_h, int *nw, int *nh) {
    *nw = w;
    *nh = h;
    if (w <= max_w && h <= max_h) return;
    float sx = (float)max_w / (float)w;
    float sy = (float)max_h / (float)h;
    float s = sy > sx ? sx : sy;
    float fw = (float)w * s, fh = (float)h * s;
    *nw = fw < 1.0f ? 1 : (int)fw;
    *nh = fh < 1.0f ? 1 : (int)fh;
}

// fit_size for a picture as stored, within the Mac's box turned the way
// the picture's orientation turns it.
void fit_stored(int w, int h, int orientation, int32_t max_w, int32_t max_h, int *nw, int *nh) {
    bool turns = orientation_turns(orientation);
    fit_size(w, h, turns ? max_h : max_w, turns ? max_w : max_h, nw, nh);
}

// ---- JPEG (libjpeg-turbo) ----

// A progressive JPEG may hold any number of scans, each a pass over the
// whole picture; real encoders write about ten.
const int JPEG_MAX_SCANS = 256;
// Working memory libjpeg may take beyond the output rows (mainly the
// coefficient buffers of a progressive picture).
const long JPEG_MAX_MEMORY = 512L * 1024 * 1024;

// libjpeg hands the error manager back as cinfo->err, so it comes first.
struct jpeg_guard {
    jpeg_error_mgr err;
    jpeg_progress_mgr progress;
    jmp_buf jump;
};

void jpeg_fail(j_common_ptr cinfo) {
    longjmp(((jpeg_guard *)cinfo->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {} // corrupt-data warnings: decoding goes on

void jpeg_scan_limit(j_common_ptr cinfo) {
    if (((j_decompress_ptr)cinfo)->input_scan_number > JPEG_MAX_SCANS) jpeg_fail(cinfo);
}

// Adobe's CMYK (and YCCK, which libjpeg turns into CMYK) is stored
// inverted; R = C x K / 255 rounded, the way stb_image converts it. In place:
// 4 bytes in, 3 bytes out per pixel.
void cmyk_to_rgb(uint8_t *px, size_t pixels) {
    auto mul = [](unsigned x, unsigned y) {
        unsigned t = x * y + 128;
        return (uint8_t)((t + (t >> 8)) >> 8);
    };
    for (size_t i = 0; i < pixels; i++) {
        const uint8_t *s = px + i * 4;
        uint8_t k = s[3], r = mul(s[0], k), g = mul(s[1], k), b = mul(s[2], k);
        px[i * 3] = r;
        px[i * 3 + 1] = g;
        px[i * 3 + 2] = b;
    }
}

// The orientation the "Exif" APP1 segment (kept by jpeg_save_markers) gives.
int jpeg_orientation(j_decompress_ptr cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
            memcmp(m->data, "Exif\0\0", 6) == 0)
            return exif_orientation(m->data + 6, m->data_length - 6);
    return 1;
}

// The fewest eighths (1 to 8) of the picture whose exact size, before the
// decoder rounds it up to whole pixels, still covers the fitted size. The
// exact size counts: a rounded-up last pixel is only partly picture, and a
// picture that needs no shrink at all must come out at its own scale. A fit
// that is an exact eighth of the picture (320 x 240 into 200 x 150 is five
// eighths) is then made by the decoder alone; otherwise the resampler is
// left the smallest shrink.
unsigned jpeg_scale_eighths(int w, int h, int fit_w, int fit_h) {
    unsigned n = 1;
    while (n < 8 && ((long)w * n < (long)fit_w * 8 || (long)h * n < (long)fit_h * 8))
        n++;
    return n;
}

// Sets the decoder's scale for a w x h picture fitted to fit_w x fit_h.
void jpeg_set_scale(j_decompress_ptr cinfo, int w, int h, int fit_w, int fit_h) {
    cinfo->scale_num = jpeg_scale_eighths(w, h, fit_w, fit_h);
    cinfo->scale_denom = 8;
}

// The size a JPEG is decoded at, and the bytes of its whole-picture
// coefficient buffers: a progressive picture keeps every coefficient of
// every component at the full size (two bytes a sample, subsampling left
// aside), whatever the scale it is decoded at. Plain C between setjmp and
// the jump.
vl_result jpeg_decode_size(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h,
                           size_t *out_w, size_t *out_h, int *fit_w, int *fit_h,
                           size_t *coefficient_bytes, int *orientation) {
    jpeg_decompress_struct cinfo;
    jpeg_guard guard;
    memset(&cinfo, 0, sizeof cinfo);
    memset(&guard, 0, sizeof guard);
    cinfo.err = jpeg_std_error(&guard.err);
    guard.err.error_exit = jpeg_fail;
    guard.err.output_message = jpeg_quiet;
    if (setjmp(guard.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return VL_ERR;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, (unsigned long)len);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    int w = (int)cinfo.image_width, h = (int)cinfo.image_height;
    if (!size_allowed(w, h)) {
        jpeg_destroy_decompress(&cinfo);
        return VL_ERR;
    }
    *orientation = jpeg_orientation(&cinfo);
    fit_stored(w, h, *orientation, max_w, max_h, fit_w, fit_h);
    jpeg_set_scale(&cinfo, w, h, *fit_w, *fit_h);
    jpeg_calc_output_dimensions(&cinfo);
    *out_w = cinfo.output_width;
    *out_h = cinfo.output_height;
    *coefficient_bytes =
        cinfo.progressive_mode ? (size_t)w * (size_t)h * (size_t)cinfo.num_components * 2 : 0;
    jpeg_destroy_decompress(&cinfo);
    return VL_OK;
}

// Decodes at the fewest eighths of its size that are still at least the
// fitted size, fitted as stored within the Mac's box turned by the
// EXIF orientation. Plain C between setjmp and the jump.
vl_result decode_jpeg(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h,
                      decoded_picture *pic) {
    jpeg_decompress_struct cinfo;
    jpeg_guard guard;
    uint8_t *volatile px = nullptr;
    memset(&cinfo, 0, sizeof cinfo);
    memset(&guard, 0, sizeof guard);
    cinfo.err = jpeg_std_error(&guard.err);
    guard.err.error_exit = jpeg_fail;
    guard.err.output_message = jpeg_quiet;
    guard.progress.progress_monitor = jpeg_scan_limit;
    if (setjmp(guard.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(px);
        return VL_ERR;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &guard.progress;
    cinfo.mem->max_memory_to_use = JPEG_MAX_MEMORY;
    jpeg_mem_src(&cinfo, data, (unsigned long)len);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    int w = (int)cinfo.image_width, h = (int)cinfo.image_height;
    if (!size_allowed(w, h)) {
        jpeg_destroy_decompress(&cinfo);
        return VL_ERR;
    }
    pic->orientation = jpeg_orientation(&cinfo);
    fit_stored(w, h, pic->orientation, max_w, max_h, &pic->fit_w, &pic->fit_h);
    jpeg_set_scale(&cinfo, w, h, pic->fit_w, pic->fit_h);
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    size_t ow = cinfo.output_width, oh = cinfo.output_height;
    size_t row_len = ow * (size_t)cinfo.output_components;
    px = (uint8_t *)malloc(row_len * oh);
    if (!px) jpeg_fail((j_common_ptr)&cinfo);
    while (cinfo.output_scanline < oh) {
        JSAMPROW rows[8];
        JDIMENSION n = 0;
        for (; n < 8 && cinfo.output_scanline + n < oh; n++)
            rows[n] = px + (cinfo.output_scanline + n) * row_len;
        jpeg_read_scanlines(&cinfo, rows, n);
    }
    // Reading on to the end of the file catches a table or marker that is
    // broken after the last scan.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (cmyk) cmyk_to_rgb(px, ow * oh);
    pic->px = px;
    pic->w = (int)ow;
    pic->h = (int)oh;
    pic->bpp = 3;
    return VL_OK;
}

// ---- PNG (libpng) ----

// libpng's own memory (row buffers, inflate state, ancillary chunks) is held
// to a budget; the pixel rows are ours and sized from the checked header.
const size_t PNG_MAX_LIB_MEMORY = 16u * 1024 * 1024;
const png_alloc_size_t PNG_MAX_CHUNK = 1024 * 1024;
const png_uint_32 PNG_MAX_CACHED_CHUNKS = 64;

struct png_source {
    const uint8_t *data;
    size_t len, pos;
    size_t lib_memory; // bytes libpng holds now
};

void png_read_mem(png_structp png, png_bytep out, size_t n) {
    png_source *src = (png_source *)png_get_io_ptr(png);
    if (n > src->len - src->pos) png_error(png, "truncated");
    memcpy(out, src->data + src->pos, n);
    src->pos += n;
}

void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// Each block carries its size in front so that the budget can be given back.
const size_t PNG_BLOCK_HEADER = 16;

png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
    png_source *src = (png_source *)png_get_mem_ptr(png);
    if (size > PNG_MAX_LIB_MEMORY - src->lib_memory) return nullptr; // libpng reports it
    uint8_t *block = (uint8_t *)malloc(size + PNG_BLOCK_HEADER);
    if (!block) return nullptr;
    memcpy(block, &size, sizeof size);
    src->lib_memory += size;
    return block + PNG_BLOCK_HEADER;
}

void png_budget_free(png_structp png, png_voidp ptr) {
    if (!ptr) return;
    png_source *src = (png_source *)png_get_mem_ptr(png);
    uint8_t *block = (uint8_t *)ptr - PNG_BLOCK_HEADER;
    png_alloc_size_t size;
    memcpy(&size, block, sizeof size);
    src->lib_memory -= size;
    free(block);
}

// Always RGBA, 8 bits a channel: palettes and gray expanded, a
// transparent-colour chunk turned into alpha, 16-bit samples cut to their
// high byte. Plain C between setjmp and the jump.
vl_result decode_png(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h,
                     decoded_picture *pic) {
    png_source src = {data, len, 0, 0};
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet,
                                               &src, png_budget_malloc, png_budget_free);
    if (!png) return VL_ERR;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return VL_ERR;
    }
    uint8_t *volatile px = nullptr;
    png_bytep *volatile rows = nullptr;
    block_sums grid = {nullptr, 0, 0, 0};
    uint32_t *volatile grid_sums = nullptr; // grid.sums, for the jump's landing branch
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        free(px);
        free(rows);
        free(grid_sums);
        return VL_ERR;
    }
    png_set_read_fn(png, &src, png_read_mem);
    png_set_user_limits(png, VL_IMAGE_MAX_SIDE, VL_IMAGE_MAX_SIDE);
    png_set_chunk_malloc_max(png, PNG_MAX_CHUNK);
    png_set_chunk_cache_max(png, PNG_MAX_CACHED_CHUNKS);
    // Like the decoder before it, accept checksum errors: a picture whose
    // pixels decode is shown.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(png, info);
    // png_read_info stops right after the first data chunk's header. No
    // encoder writes an empty first data chunk; such files are refused.
    if (src.pos < 8 || vl_load_be32(data + src.pos - 8) != 0) {
        png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
        if (size_allowed((long)w, (long)h)) {
            int color = png_get_color_type(png, info);
            if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
            if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
                png_set_expand_gray_1_2_4_to_8(png);
            bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
            if (trns) png_set_tRNS_to_alpha(png);
            png_set_strip_16(png);
            if (!(color & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
            if (!(color & PNG_COLOR_MASK_ALPHA) && !trns)
                png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
            int passes = png_set_interlace_handling(png);
            png_read_update_info(png, info);
            if (png_get_rowbytes(png, info) != (size_t)w * 4) png_error(png, "unexpected layout");
            // An eXIf chunk before the pixels turns the picture like a JPEG's.
            png_bytep exif = nullptr;
            png_uint_32 exif_len = 0;
            if (png_get_eXIf_1(png, info, &exif_len, &exif) != 0 && exif)
                pic->orientation = exif_orientation(exif, exif_len);
            fit_stored((int)w, (int)h, pic->orientation, max_w, max_h, &pic->fit_w, &pic->fit_h);
            int k = block_factor((int)w, (int)h, pic->fit_w, pic->fit_h);
            if (k >= 2) {
                // Shrunk while decoding: one row buffer and the block sums.
                // With libpng's interlace handling every pass reads each
                // row of the picture once and fills in only its own pixels.
                bool interlaced = passes > 1;
                px = (uint8_t *)malloc((size_t)w * 4);
                bool ready = px && block_sums_init(&grid, (int)w, (int)h, k);
                grid_sums = grid.sums;
                if (!ready) png_error(png, "out of memory");
                for (int pass = 0; pass < passes; pass++)
                    for (png_uint_32 y = 0; y < h; y++) {
                        png_read_row(png, px, nullptr);
                        if (!interlaced) {
                            block_sums_add(&grid, (int)y, px, 0, 1, (int)w);
                        } else if (PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
                            int x0 = (int)PNG_PASS_START_COL(pass);
                            int step = (int)PNG_PASS_COL_OFFSET(pass);
                            block_sums_add(&grid, (int)y, px, x0, step,
                                           (int)PNG_PASS_COLS(w, pass));
                        }
                    }
                free(px);
                px = nullptr;
                uint8_t *rgb = block_sums_finish(&grid);
                grid_sums = nullptr;
                if (!rgb) png_error(png, "out of memory");
                take_block_sums(pic, rgb, grid);
            } else {
                px = (uint8_t *)malloc((size_t)w * h * 4);
                rows = (png_bytep *)malloc(h * sizeof(png_bytep));
                if (!px || !rows) png_error(png, "out of memory");
                for (png_uint_32 y = 0; y < h; y++)
                    rows[y] = px + (size_t)y * w * 4;
                png_read_image(png, rows);
                pic->px = px;
                pic->w = (int)w;
                pic->h = (int)h;
                pic->bpp = 4;
            }
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    free(rows);
    return pic->px ? VL_OK : VL_ERR;
}

// ---- GIF (giflib), first frame ----

struct gif_source {
    const uint8_t *data;
    size_t len, pos;
};

int gif_read_mem(GifFileType *gif, GifByteType *out, int n) {
    gif_source *src = (gif_source *)gif->UserData;
    size_t take = std::min((size_t)n, src->len - src->pos);
    memcpy(out, src->data + src->pos, take);
    src->pos += take;
    return (int)take;
}

// Where the canvas rows of a GIF go: into the whole canvas, or one at a time
// through a scratch row into block sums when the picture is shrunk while it
// is decoded.
struct gif_canvas {
    uint8_t *px;  // the whole canvas, or NULL when streaming
    uint8_t *row; // the scratch row when streaming
    block_sums grid;
    int sw;
};

uint8_t *gif_canvas_row(gif_canvas *cv, int y) {
    return cv->px ? cv->px + (size_t)y * (size_t)cv->sw * 4 : cv->row;
}

void gif_canvas_row_done(gif_canvas *cv, int y) {
    if (!cv->px) block_sums_add(&cv->grid, y, cv->row, 0, 1, cv->sw);
}

void gif_canvas_free(gif_canvas *cv) {
    free(cv->px);
    free(cv->row);
    free(cv->grid.sums);
}

// Fills columns [from, to) of a canvas row with the colour outside the frame.
void gif_fill(uint8_t *row, int from, int to, const uint8_t outside[4]) {
    for (int x = from; x < to; x++)
        memcpy(row + (size_t)x * 4, outside, 4);
}

// Draws the first frame onto a transparent canvas of the screen size. The
// frame's transparent index and indices outside its palette leave the
// canvas transparent; outside the frame the screen's background colour is
// used when it names an entry other than 0 and other than the transparent
// index, as the decoder before did. A
// canvas at least twice its fitted size both ways is never held whole: its
// rows go into block sums as they are drawn.
vl_result draw_first_gif_frame(GifFileType *gif, int32_t max_w, int32_t max_h,
                               decoded_picture *pic) {
    int sw = gif->SWidth, sh = gif->SHeight;
    if (!size_allowed(sw, sh)) return VL_ERR;
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return VL_ERR;
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type != EXTENSION_RECORD_TYPE) return VL_ERR; // the end, with no picture
        int code = 0;
        GifByteType *ext = nullptr;
        if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return VL_ERR;
        if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] == 4)
            transparent = (ext[1] & 0x01) ? ext[4] : -1;
        while (ext)
            if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return VL_ERR;
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) return VL_ERR;
    const GifImageDesc &d = gif->Image;
    if (d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0 || d.Left + d.Width > sw ||
        d.Top + d.Height > sh)
        return VL_ERR;
    const ColorMapObject *map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return VL_ERR;
    uint8_t outside[4] = {0, 0, 0, 0};
    int bg = gif->SBackGroundColor;
    // A background that is the frame's transparent index is transparent
    // too: painting its palette colour would frame the picture in it.
    if (bg > 0 && bg != transparent &&
        (d.Width < sw || d.Height < sh || d.Width == 0 || d.Height == 0)) {
        GifColorType colour = {0, 0, 0};
        if (gif->SColorMap && bg < gif->SColorMap->ColorCount) colour = gif->SColorMap->Colors[bg];
        outside[0] = colour.Red, outside[1] = colour.Green, outside[2] = colour.Blue;
        outside[3] = 255;
    }
    fit_size(sw, sh, max_w, max_h, &pic->fit_w, &pic->fit_h);
    int k = block_factor(sw, sh, pic->fit_w, pic->fit_h);
    gif_canvas cv = {nullptr, nullptr, {nullptr, 0, 0, 0}, sw};
    bool ready = k >= 2 ? (cv.row = (uint8_t *)malloc((size_t)sw * 4)) != nullptr &&
                              block_sums_init(&cv.grid, sw, sh, k)
                        : (cv.px = (uint8_t *)malloc((size_t)sw * (size_t)sh * 4)) != nullptr;
    GifPixelType *line = (GifPixelType *)malloc((size_t)d.Width + 1);
    if (!ready || !line) {
        gif_canvas_free(&cv);
        free(line);
        return VL_ERR;
    }
    // Rows above and below the frame come first; the sums do not mind the order.
    bool frame_drawn = d.Width > 0;
    for (int y = 0; y < sh; y++) {
        if (frame_drawn && y >= d.Top && y < d.Top + d.Height) continue;
        gif_fill(gif_canvas_row(&cv, y), 0, sw, outside);
        gif_canvas_row_done(&cv, y);
    }
    // Interlaced frames send rows 0, 8, 16, ..., then 4, 12, ..., then
    // 2, 6, ..., then the odd rows.
    static const int pass_start[4] = {0, 4, 2, 1}, pass_step[4] = {8, 8, 4, 2};
    int passes = d.Interlace ? 4 : 1;
    static const uint8_t clear[4] = {0, 0, 0, 0};
    for (int pass = 0; pass < passes && frame_drawn; pass++) {
        int step = d.Interlace ? pass_step[pass] : 1;
        for (int y = d.Interlace ? pass_start[pass] : 0; y < d.Height; y += step) {
            if (DGifGetLine(gif, line, d.Width) == GIF_ERROR) {
                gif_canvas_free(&cv);
                free(line);
                return VL_ERR;
            }
            uint8_t *row = gif_canvas_row(&cv, d.Top + y);
            gif_fill(row, 0, d.Left, outside);
            gif_fill(row, d.Left + d.Width, sw, outside);
            uint8_t *dst = row + (size_t)d.Left * 4;
            for (int x = 0; x < d.Width; x++, dst += 4) {
                int c = line[x];
                if (c == transparent || c >= map->ColorCount) {
                    memcpy(dst, clear, 4);
                    continue;
                }
                dst[0] = map->Colors[c].Red;
                dst[1] = map->Colors[c].Green;
                dst[2] = map->Colors[c].Blue;
                dst[3] = 255;
            }
            gif_canvas_row_done(&cv, d.Top + y);
        }
    }
    free(line);
    if (cv.px) {
        pic->px = cv.px;
        pic->w = sw;
        pic->h = sh;
        pic->bpp = 4;
        return VL_OK;
    }
    free(cv.row);
    uint8_t *rgb = block_sums_finish(&cv.grid);
    if (!rgb) return VL_ERR;
    take_block_sums(pic, rgb, cv.grid);
    return VL_OK;
}

vl_result decode_gif(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h,
                     decoded_picture *pic) {
    gif_source src = {data, len, 0};
    int err = 0;
    GifFileType *gif = DGifOpen(&src, gif_read_mem, &err);
    if (!gif) return VL_ERR;
    vl_result rc = draw_first_gif_frame(gif, max_w, max_h, pic);
    DGifCloseFile(gif, &err);
    return rc;
}

// ---- BMP (stb_image's BMP loader) ----

uint32_t le_at(const uint8_t *d, size_t len, size_t p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = (v << 8) | (p + (size_t)i < len ? d[p + (size_t)i] : 0);
    return v;
}

// The BMP loader reads zeros past the end of the file, so a header of a few
// dozen bytes could become a picture of many megapixels. The loader only
// takes uncompressed rows, so the file must at least be as long as the rows
// its header announces (short headers give 16-bit sizes, the others 32-bit
// ones, the height negative for top-down rows).
bool bmp_rows_present(const uint8_t *d, size_t len) {
    uint32_t header = le_at(d, len, 14, 4);
    int64_t w, h;
    uint32_t bits;
    if (header == 12) {
        w = le_at(d, len, 18, 2), h = le_at(d, len, 20, 2), bits = le_at(d, len, 24, 2);
    } else {
        w = (int32_t)le_at(d, len, 18, 4), h = (int32_t)le_at(d, len, 22, 4);
        bits = le_at(d, len, 28, 2);
    }
    if (h < 0) h = -h;
    if (w <= 0 || w > VL_IMAGE_MAX_SIDE || h > VL_IMAGE_MAX_SIDE || bits == 0 || bits > 32)
        return false;
    uint64_t stride = ((uint64_t)w * bits + 31) / 32 * 4;
    return stride * (uint64_t)h <= len;
}

vl_result decode_bmp(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h,
                     decoded_picture *pic) {
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, (int)len, &w, &h, &comp) || !size_allowed(w, h)) return VL_ERR;
    if (!bmp_rows_present(data, len)) return VL_ERR;
    uint8_t *px = stbi_load_from_memory(data, (int)len, &w, &h, &comp, 4);
    if (!px) return VL_ERR;
    // The header said one thing; trust only sizes within the same limits.
    if (!size_allowed(w, h)) {
        stbi_image_free(px);
        return VL_ERR;
    }
    pic->px = px; // stbi_image_free is free (STBI_FREE)
    pic->w = w;
    pic->h = h;
    pic->bpp = 4;
    fit_size(w, h, max_w, max_h, &pic->fit_w, &pic->fit_h);
    return VL_OK;
}

vl_result decode_picture(const uint8_t *d, size_t len, int32_t max_w, int32_t max_h,
                         decoded_picture *pic) {
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (len >= 2 && d[0] == 0xFF && d[1] == 0xD8) return decode_jpeg(d, len, max_w, max_h, pic);
    if (len >= 8 && memcmp(d, png_sig, 8) == 0) return decode_png(d, len, max_w, max_h, pic);
    if (len >= 6 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0))
        return decode_gif(d, len, max_w, max_h, pic);
    if (len >= 2 && d[0] == 'B' && d[1] == 'M') return decode_bmp(d, len, max_w, max_h, pic);
    return VL_ERR;
}

} // namespace

// Each channel's share of the cube index: its level (c + 25) / 51, capped
// at 5, counted down from full. A table, since the conversion asks for it
// three times a pixel.
struct cube_shares {
    uint8_t r[256], g[256], b[256];
    constexpr cube_shares() : r(), g(), b() {
        for (unsigned c = 0; c < 256; c++) {
            unsigned l = (c + 25) / 51 > 5 ? 5 : (c + 25) / 51;
            r[c] = (uint8_t)((5 - l) * 36);
            g[c] = (uint8_t)((5 - l) * 6);
            b[c] = (uint8_t)(5 - l);
        }
    }
};
constexpr cube_shares CUBE_SHARES;

uint8_t nearest_color_8bit(uint8_t r, uint8_t g, uint8_t b) {
    return (uint8_t)(CUBE_SHARES.r[r] + CUBE_SHARES.g[g] + CUBE_SHARES.b[b]);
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
        // Literal block: stops at the row end, before three equal bytes, or at
        // 128. `same` counts the equal neighbours in a row up to byte j, so
        // each byte is compared once; the first three cannot start at p, as
        // the run there was shorter.
        size_t limit = std::min(src_len, p + 128), end = limit;
        unsigned same = 0;
        for (size_t j = p + 2; j < src_len && j - 2 < limit; j++) {
            same = src[j] == src[j - 1] ? same + 1 : 0;
            if (same >= 2) {
                end = j - 2;
                break;
            }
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

namespace {

// Memory of the steps after decoding, for a picture decoded at w x h with
// `bpp` bytes per pixel and fitted to fit_w x fit_h: the block averages when
// they are taken from the whole decoded picture (with their column totals),
// the resampler's work (one row of 32-bit totals down its columns and the
// same row in lane form: at most eight bytes per byte of a
// row, counted generously as fit_h + 4 rows, the fixed part covering the
// flattest fits), the resampled picture and its upright copy when EXIF
// turns it, and the bitmap with its packed form (at most three bytes per
// pixel at 8-bit depth).
size_t after_decode_bytes(size_t w, size_t h, size_t bpp, size_t fit_w, size_t fit_h,
                          bool blocks_taken) {
    const size_t fixed = 1024 * 1024;
    size_t fitted = fit_w * fit_h * 3 * 3;
    size_t k = std::min(w / fit_w, h / fit_h);
    bool blocks = !blocks_taken && k >= 2;
    size_t block_bytes = blocks ? (w / k) * (h / k) * 3 + w * bpp * 4 : 0;
    size_t row = blocks ? (w / k) * 3 : w * bpp; // a row as the resampler gets it
    return fixed + fitted + block_bytes + row * (fit_h + 4);
}

// A picture shrunk while decoding holds one decoded row (twice, with
// libpng's own) and the block sums with their averages.
size_t streamed_bytes(size_t w, size_t h, size_t k) {
    return w * 4 * 3 + (w / k) * (h / k) * (3 * 4 + 3);
}

// The work memory of a PNG, GIF or BMP of w x h fitted to the box as it is.
size_t unoriented_work_bytes(size_t w, size_t h, bool png, bool gif, int32_t max_w, int32_t max_h) {
    int fit_w = 0, fit_h = 0;
    fit_size((int)w, (int)h, max_w, max_h, &fit_w, &fit_h);
    size_t k = (size_t)block_factor((int)w, (int)h, fit_w, fit_h);
    if ((png || gif) && k >= 2)
        return streamed_bytes(w, h, k) +
               after_decode_bytes(w / k, h / k, 3, (size_t)fit_w, (size_t)fit_h, true);
    // Decoded whole: RGBA (with a row pointer each for libpng), then shrunk.
    size_t decoded = w * h * 4 + (png ? h * sizeof(void *) + w * 4 * 2 : 0);
    return decoded + after_decode_bytes(w, h, 4, (size_t)fit_w, (size_t)fit_h, false);
}

} // namespace

vl_result vl_image_work_bytes(const uint8_t *d, size_t len, int32_t max_width, int32_t max_height,
                              size_t *bytes) {
    if (!d || !bytes || len == 0 || len > (size_t)INT_MAX) return VL_ERR;
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    size_t w = 0, h = 0;
    int fit_w = 0, fit_h = 0;
    if (len >= 2 && d[0] == 0xFF && d[1] == 0xD8) {
        size_t ow = 0, oh = 0, coefficients = 0;
        int orientation = 1;
        if (jpeg_decode_size(d, len, max_width, max_height, &ow, &oh, &fit_w, &fit_h, &coefficients,
                             &orientation) != VL_OK)
            return VL_ERR;
        // Four bytes a pixel: CMYK comes out of the library as such.
        *bytes = coefficients + ow * oh * 4 +
                 after_decode_bytes(ow, oh, 3, (size_t)fit_w, (size_t)fit_h, false);
        return VL_OK;
    }
    bool png = len >= 24 && memcmp(d, png_sig, 8) == 0 && memcmp(d + 12, "IHDR", 4) == 0;
    bool gif = len >= 10 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0);
    if (png) {
        w = vl_load_be32(d + 16), h = vl_load_be32(d + 20);
    } else if (gif) {
        w = (size_t)d[6] | (size_t)d[7] << 8, h = (size_t)d[8] | (size_t)d[9] << 8;
    } else if (len >= 2 && d[0] == 'B' && d[1] == 'M') {
        int bw = 0, bh = 0, comp = 0;
        if (!stbi_info_from_memory(d, (int)len, &bw, &bh, &comp)) return VL_ERR;
        w = (size_t)bw, h = (size_t)bh;
    } else {
        return VL_ERR;
    }
    if (!size_allowed((long)w, (long)h)) return VL_ERR;
    *bytes = unoriented_work_bytes(w, h, png, gif, max_width, max_height);
    // A PNG's eXIf chunk may turn the Mac's box; the header alone does not
    // tell, so the costlier way round is taken.
    if (png)
        *bytes = std::max(*bytes, unoriented_work_bytes(w, h, png, gif, max_height, max_width));
    return VL_OK;
}

vl_result vl_image_convert(const uint8_t *data, size_t data_len, int32_t max_width,
                           int32_t max_height, int depth, vl_image_result *out) {
    if (!data || !out || data_len == 0 || (depth != 1 && depth != 4 && depth != 8)) return VL_ERR;
    memset(out, 0, sizeof *out);
    // Lengths are handed on as int; a longer buffer would be misread.
    if (data_len > (size_t)INT_MAX) return VL_ERR;

    decoded_picture pic = {nullptr, 0, 0, 4, 0, 0, 1};
    if (decode_picture(data, data_len, max_width, max_height, &pic) != VL_OK) return VL_ERR;
    uint8_t *pixels = pic.px;
    int w = pic.w, h = pic.h, nw = pic.fit_w, nh = pic.fit_h;
    size_t bpp = pic.bpp;
    // Only RGBA pictures carry alpha. (A PNG with a transparent-colour chunk
    // comes out as RGBA too.)
    bool has_alpha = bpp == 4;
    // Shrinking by two or more: average whole blocks first (flattening as it
    // goes), so the resampler only covers the remaining fraction. The blocks
    // come out as packed RGB, which also spares the resampler a channel.
    int k = std::min(w / nw, h / nh);
    if (k >= 2) {
        int bw = 0, bh = 0;
        uint8_t *shrunk =
            k * 255 <= 0xFFFF
                ? flatten_box_shrink<uint16_t>(pixels, w, h, bpp, k, has_alpha, &bw, &bh)
                : flatten_box_shrink<uint32_t>(pixels, w, h, bpp, k, has_alpha, &bw, &bh);
        free(pixels);
        if (!shrunk) return VL_ERR;
        pixels = shrunk;
        w = bw;
        h = bh;
        bpp = 3;
    } else if (has_alpha) {
        flatten_on_white(pixels, (size_t)w * (size_t)h);
    }
    if (nw != w || nh != h) {
        uint8_t *resized = area_resize(pixels, w, h, bpp, nw, nh);
        if (!resized) {
            free(pixels);
            return VL_ERR;
        }
        free(pixels);
        pixels = resized;
        w = nw;
        h = nh;
    }

    if (pic.orientation != 1) {
        uint8_t *upright = orient_pixels(pixels, &w, &h, bpp, pic.orientation);
        free(pixels);
        if (!upright) return VL_ERR;
        pixels = upright;
    }

    vl_result rc = depth == 1   ? convert_1bit(pixels, bpp, w, h, out)
                   : depth == 4 ? convert_4bit(pixels, bpp, w, h, out)
                                : convert_8bit(pixels, bpp, w, h, out);
    free(pixels);
    if (rc != VL_OK) memset(out, 0, sizeof *out);
    return rc;
}

void vl_image_result_free(vl_image_result *result) {
    if (!result) return;
    free(result->data);
    result->data = nullptr;
    result->data_len = 0;
}
