// Image converter. Steps: read the picture's header and refuse oversized
// pictures, decode to RGB or RGBA, flatten onto white, shrink to fit, then
// build the bitmap row by row at the requested depth, packing each row as
// soon as it is done.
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
// next one over the whole picture: a JPEG is decoded straight at 1/2, 1/4 or
// 1/8 scale when that still leaves it at least as large as its target (the
// scaled inverse DCT skips most of the decode work); a remaining factor of
// two or more averages whole k x k blocks; stb_image_resize (v1) resamples
// the small fraction left, on linear values, which matches a linear RGBA
// resize since alpha is always opaque by then.
#include "content/converter.h"

#include "core/bytes.h"

#include <algorithm>
#include <bit>
#include <climits>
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

inline float gray_of(const uint8_t *px) {
    return (0.299f * (float)px[0] + 0.587f * (float)px[1]) + 0.114f * (float)px[2];
}

vl_result convert_1bit(const uint8_t *px, size_t bpp, int width, int height, vl_image_result *out) {
    size_t w = (size_t)width;
    row_packer p;
    if (packer_init(&p, (w + 15) / 16 * 2, (size_t)height) != VL_OK) return VL_ERR;
    // Column x uses cell x + 1; cells 0 and w + 1 only absorb spilled error.
    float *cur = (float *)calloc(w + 2, sizeof(float));
    float *next = (float *)calloc(w + 2, sizeof(float));
    if (!cur || !next) {
        free(cur);
        free(next);
        free(p.raw);
        free(p.pack);
        return VL_ERR;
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

// A decoded picture: `bpp` 3 (packed RGB, always opaque) or 4 (RGBA).
// fit_w x fit_h is the size the result will have, worked out from the
// picture's full size even when the decoder already shrank it.
struct decoded_picture {
    uint8_t *px;
    int w, h;
    size_t bpp;
    int fit_w, fit_h;
};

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

// Decodes at the smallest of 1/8, 1/4, 1/2 and full scale that is still at
// least the fitted size. Plain C between setjmp and the jump.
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
    jpeg_read_header(&cinfo, TRUE);
    int w = (int)cinfo.image_width, h = (int)cinfo.image_height;
    if (!size_allowed(w, h)) {
        jpeg_destroy_decompress(&cinfo);
        return VL_ERR;
    }
    fit_size(w, h, max_w, max_h, &pic->fit_w, &pic->fit_h);
    unsigned denom = 8;
    while (denom > 1 && ((w + (int)denom - 1) / (int)denom < pic->fit_w ||
                         (h + (int)denom - 1) / (int)denom < pic->fit_h))
        denom /= 2;
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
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
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        free(px);
        free(rows);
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
            png_set_interlace_handling(png);
            png_read_update_info(png, info);
            if (png_get_rowbytes(png, info) != (size_t)w * 4) png_error(png, "unexpected layout");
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
            fit_size(pic->w, pic->h, max_w, max_h, &pic->fit_w, &pic->fit_h);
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

// Draws the first frame onto a transparent canvas of the screen size. The
// frame's transparent index and indices outside its palette leave the
// canvas transparent; outside the frame the screen's background colour is
// used when it names an entry other than 0, as the decoder before did.
vl_result draw_first_gif_frame(GifFileType *gif, decoded_picture *pic) {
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
    uint8_t *px = (uint8_t *)calloc((size_t)sw * (size_t)sh, 4);
    GifPixelType *line = (GifPixelType *)malloc((size_t)d.Width + 1);
    if (!px || !line) {
        free(px);
        free(line);
        return VL_ERR;
    }
    // Interlaced frames send rows 0, 8, 16, ..., then 4, 12, ..., then
    // 2, 6, ..., then the odd rows.
    static const int pass_start[4] = {0, 4, 2, 1}, pass_step[4] = {8, 8, 4, 2};
    int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes && d.Width > 0; pass++) {
        int step = d.Interlace ? pass_step[pass] : 1;
        for (int y = d.Interlace ? pass_start[pass] : 0; y < d.Height; y += step) {
            if (DGifGetLine(gif, line, d.Width) == GIF_ERROR) {
                free(px);
                free(line);
                return VL_ERR;
            }
            uint8_t *dst = px + ((size_t)(d.Top + y) * (size_t)sw + (size_t)d.Left) * 4;
            for (int x = 0; x < d.Width; x++, dst += 4) {
                int c = line[x];
                if (c == transparent || c >= map->ColorCount) continue;
                dst[0] = map->Colors[c].Red;
                dst[1] = map->Colors[c].Green;
                dst[2] = map->Colors[c].Blue;
                dst[3] = 255;
            }
        }
    }
    free(line);
    int bg = gif->SBackGroundColor;
    if (bg > 0 && (d.Width < sw || d.Height < sh || d.Width == 0 || d.Height == 0)) {
        GifColorType colour = {0, 0, 0};
        if (gif->SColorMap && bg < gif->SColorMap->ColorCount) colour = gif->SColorMap->Colors[bg];
        for (int y = 0; y < sh; y++)
            for (int x = 0; x < sw; x++) {
                bool inside =
                    x >= d.Left && x < d.Left + d.Width && y >= d.Top && y < d.Top + d.Height;
                if (inside) continue;
                uint8_t *p = px + ((size_t)y * (size_t)sw + (size_t)x) * 4;
                p[0] = colour.Red, p[1] = colour.Green, p[2] = colour.Blue, p[3] = 255;
            }
    }
    pic->px = px;
    pic->w = sw;
    pic->h = sh;
    pic->bpp = 4;
    return VL_OK;
}

vl_result decode_gif(const uint8_t *data, size_t len, int32_t max_w, int32_t max_h,
                     decoded_picture *pic) {
    gif_source src = {data, len, 0};
    int err = 0;
    GifFileType *gif = DGifOpen(&src, gif_read_mem, &err);
    if (!gif) return VL_ERR;
    vl_result rc = draw_first_gif_frame(gif, pic);
    DGifCloseFile(gif, &err);
    if (rc == VL_OK) fit_size(pic->w, pic->h, max_w, max_h, &pic->fit_w, &pic->fit_h);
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

vl_result vl_image_convert(const uint8_t *data, size_t data_len, int32_t max_width,
                           int32_t max_height, int depth, vl_image_result *out) {
    if (!data || !out || data_len == 0 || (depth != 1 && depth != 4 && depth != 8)) return VL_ERR;
    memset(out, 0, sizeof *out);
    // Lengths are handed on as int; a longer buffer would be misread.
    if (data_len > (size_t)INT_MAX) return VL_ERR;

    decoded_picture pic = {nullptr, 0, 0, 4, 0, 0};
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
        uint8_t *resized = (uint8_t *)malloc((size_t)nw * (size_t)nh * bpp);
        // The resizer only fails when its own work memory cannot be had; the
        // target would then hold garbage, so that is a failure here too.
        if (!resized || !stbir_resize_uint8(pixels, w, h, 0, resized, nw, nh, 0, (int)bpp)) {
            free(resized);
            free(pixels);
            return VL_ERR;
        }
        free(pixels);
        pixels = resized;
        w = nw;
        h = nh;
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
