// PICT decoder.
//
// Every read goes through `pict_stream`, whose readers return 0 and skips
// stop at the end, so truncated or hostile files simply end the walk with
// whatever was drawn. The canvas is the picture frame (made when the first
// raster arrives; a picture with an unusable frame gets its first raster's
// size), and each raster is drawn at its destination rectangle, cut to the
// frame: scanners, screen shots and many applications write a picture as
// bands, each its own raster. Row buffers are sized for both the declared
// row length and the pixels the bounds ask for, so a row length that
// disagrees with the bounds reads zeros rather than memory outside the row.
//
// QuickTime-era applications store a JPEG inside opcode 0x8200, followed by
// a plain raster for readers without QuickTime; the JPEG is decoded with
// libjpeg-turbo and that stand-in skipped. Other codecs leave the stand-in.
//
// The canvas is written as PNG through libpng (see encode_png for the
// compression settings).
#include "content/pict_decode.h"

#include "core/bytes.h"
#include "core/log.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace {

struct pict_stream {
    const uint8_t *data;
    size_t len;
    size_t pos; // always <= len
};

struct pict_rect {
    int top, left, bottom, right;
};

struct pict_image {
    uint8_t *pixels;
    int width, height;
    bool allocated;
    uint64_t paint_left; // pixels the rasters may still paint, set with the canvas
    bool over_budget;    // a raster asked for more: the conversion fails
    pict_rect frame;     // the picture frame; canvas pixel (0, 0) is its top-left
    // The raster being drawn: where its pixel (0, 0) lands on the canvas, and
    // the canvas pixels it may paint (its destination, clipped to the canvas).
    int ox, oy;
    int x0, y0, x1, y1;
    // A QuickTime image was drawn: the raster after it is its stand-in for
    // readers without QuickTime (often a thumbnail) and is not drawn.
    bool skip_stand_in;
};

struct pict_ctab {
    int count;
    uint8_t r[256], g[256], b[256];
};

bool ps_avail(const pict_stream *ps, size_t n) {
    return n <= ps->len - ps->pos;
}
uint8_t ps_u8(pict_stream *ps) {
    return ps_avail(ps, 1) ? ps->data[ps->pos++] : 0;
}
uint16_t ps_u16(pict_stream *ps) {
    if (!ps_avail(ps, 2)) return 0;
    uint16_t v = vl_load_be16(ps->data + ps->pos);
    ps->pos += 2;
    return v;
}
int16_t ps_s16(pict_stream *ps) {
    return (int16_t)ps_u16(ps);
}
uint32_t ps_u32(pict_stream *ps) {
    if (!ps_avail(ps, 4)) return 0;
    uint32_t v = vl_load_be32(ps->data + ps->pos);
    ps->pos += 4;
    return v;
}
void ps_skip(pict_stream *ps, size_t n) {
    ps->pos += std::min(n, ps->len - ps->pos);
}
void ps_align2(pict_stream *ps) {
    if ((ps->pos & 1) && ps->pos < ps->len) ps->pos++;
}
pict_rect ps_rect(pict_stream *ps) {
    pict_rect r;
    r.top = ps_s16(ps);
    r.left = ps_s16(ps);
    r.bottom = ps_s16(ps);
    r.right = ps_s16(ps);
    return r;
}

// Pixel (j, i) of the current raster, placed at its destination; pixels
// outside the destination or the canvas are dropped.
void image_set_pixel(pict_image *img, int j, int i, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    int x = j + img->ox, y = i + img->oy;
    if (x < img->x0 || y < img->y0 || x >= img->x1 || y >= img->y1) return;
    uint8_t *p = img->pixels + ((size_t)y * (size_t)img->width + (size_t)x) * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
}

// Rows that consumed no input (a zero row length, or data that ran out) are
// all zero and so one colour; they are painted with one copy per row. This
// keeps a stream of data-less full-size rasters from costing a pixel loop
// each.
struct uniform_row {
    uint8_t *pixels; // cols x RGBA, built on first use
    int first, cols; // the raster's visible columns
};

// Whether row i of the current raster lands on the canvas.
bool row_visible(const pict_image *img, int i) {
    int y = i + img->oy;
    return y >= img->y0 && y < img->y1;
}

// The raster columns [*first, *last) of a raster `cols` wide that land on
// the canvas; empty when none does.
uniform_row visible_columns(const pict_image *img, int cols) {
    int first = std::max(0, img->x0 - img->ox), last = std::min(cols, img->x1 - img->ox);
    return {nullptr, first, std::max(0, last - first)};
}

void paint_uniform_row(pict_image *img, uniform_row *u, int i, const uint8_t rgba[4]) {
    if (!row_visible(img, i) || u->cols <= 0) return;
    if (!u->pixels) {
        u->pixels = (uint8_t *)malloc((size_t)u->cols * 4);
        if (!u->pixels) return;
        for (int x = 0; x < u->cols; x++)
            memcpy(u->pixels + (size_t)x * 4, rgba, 4);
    }
    size_t at = ((size_t)(i + img->oy) * (size_t)img->width + (size_t)(u->first + img->ox)) * 4;
    memcpy(img->pixels + at, u->pixels, (size_t)u->cols * 4);
}

bool rect_drawable(const pict_rect &r) {
    int w = r.right - r.left, h = r.bottom - r.top;
    return w >= 1 && h >= 1 && w <= PICT_MAX_SIDE && h <= PICT_MAX_SIDE;
}

// The first raster with sane bounds makes the canvas: the picture frame, or
// when the frame is unusable the raster's own bounds (the frame then moves
// there, so the raster's destination places it as before).
void ensure_canvas(pict_image *img, const pict_rect &bounds, const pict_rect &dst) {
    if (img->allocated || !rect_drawable(bounds)) return;
    if (!rect_drawable(img->frame))
        img->frame = {dst.top, dst.left, dst.top + bounds.bottom - bounds.top,
                      dst.left + bounds.right - bounds.left};
    int w = img->frame.right - img->frame.left, h = img->frame.bottom - img->frame.top;
    img->pixels = (uint8_t *)calloc((size_t)w * (size_t)h, 4);
    if (!img->pixels) return;
    img->width = w;
    img->height = h;
    img->allocated = true;
    img->paint_left = (uint64_t)PICT_PAINT_FACTOR * (uint64_t)w * (uint64_t)h;
}

// Sets where the next raster goes: the part of `bounds` inside `src` is
// drawn at `dst`, both in the picture's coordinates, the canvas starting at
// the frame's top-left. QuickDraw would stretch a source of another size
// than its destination; such a raster is drawn unscaled from the
// destination's corner and cut to it.
void place_raster(pict_image *img, const pict_rect &bounds, const pict_rect &src,
                  const pict_rect &dst) {
    if (src.right - src.left != dst.right - dst.left ||
        src.bottom - src.top != dst.bottom - dst.top)
        vlr_log_debug("PICT: raster scaled from %dx%d to %dx%d, drawn unscaled",
                      src.right - src.left, src.bottom - src.top, dst.right - dst.left,
                      dst.bottom - dst.top);
    img->ox = dst.left - src.left + bounds.left - img->frame.left;
    img->oy = dst.top - src.top + bounds.top - img->frame.top;
    img->x0 = std::max(0, dst.left - img->frame.left);
    img->y0 = std::max(0, dst.top - img->frame.top);
    img->x1 = std::min(img->width, dst.right - img->frame.left);
    img->y1 = std::min(img->height, dst.bottom - img->frame.top);
}

// Charges one raster against the paint budget before it is decoded: its
// bounds in pixels, or its row length in 4-byte units when that is larger,
// since every row is cleared and read whole even where it paints nothing.
// Rows below the canvas are charged too: they are read all the same. False
// (and the picture refused) when the budget cannot cover it.
bool charge_raster(pict_image *img, const pict_rect &bounds, size_t row_len) {
    int cols = bounds.right - bounds.left, rows = bounds.bottom - bounds.top;
    if (cols < 1 || rows < 1) return true; // nothing will be decoded
    uint64_t per_row = std::max((uint64_t)cols, (uint64_t)row_len / 4);
    uint64_t cost = per_row * (uint64_t)rows;
    if (cost <= img->paint_left) {
        img->paint_left -= cost;
        return true;
    }
    if (!img->over_budget)
        vlr_log_warn("PICT: rasters paint more than %d times the %dx%d canvas, giving up",
                     PICT_PAINT_FACTOR, img->width, img->height);
    img->over_budget = true;
    return false;
}

// A region (or polygon) block whose 16-bit size counts itself.
void skip_region(pict_stream *ps) {
    uint16_t size = ps_u16(ps);
    if (size > 2) ps_skip(ps, (size_t)size - 2);
}

void read_color_table(pict_stream *ps, pict_ctab *ct) {
    memset(ct, 0, sizeof *ct);
    ps_u32(ps); // seed
    uint16_t flags = ps_u16(ps);
    int entries = (int)ps_u16(ps) + 1;
    bool device = (flags & 0x8000) != 0;
    for (int k = 0; k < entries; k++) {
        if (k >= 256) {
            ps_skip(ps, 8);
            continue;
        }
        uint16_t value = ps_u16(ps);
        uint16_t r = ps_u16(ps), g = ps_u16(ps), b = ps_u16(ps);
        int slot = device ? k : value;
        if (slot > 255) continue;
        ct->r[slot] = (uint8_t)(r >> 8);
        ct->g[slot] = (uint8_t)(g >> 8);
        ct->b[slot] = (uint8_t)(b >> 8);
    }
    ct->count = std::min(entries, 256);
}

// PackBits; never reads past `src_len` or writes past `dst_len`. Returns the
// bytes written.
size_t unpackbits(const uint8_t *src, size_t src_len, uint8_t *dst, size_t dst_len) {
    size_t i = 0, o = 0;
    while (i < src_len && o < dst_len) {
        int8_t n = (int8_t)src[i++];
        if (n >= 0) {
            size_t count = std::min({(size_t)n + 1, src_len - i, dst_len - o});
            memcpy(dst + o, src + i, count);
            i += (size_t)n + 1;
            o += count;
        } else if (n != -128) {
            if (i >= src_len) break;
            size_t count = std::min((size_t)(1 - n), dst_len - o);
            memset(dst + o, src[i++], count);
            o += count;
        }
    }
    return o;
}

// PackBits over two-byte units, for 16-bit pixels.
size_t unpackbits16(const uint8_t *src, size_t src_len, uint8_t *dst, size_t dst_len) {
    size_t i = 0, o = 0;
    while (i < src_len && o < dst_len) {
        int8_t n = (int8_t)src[i++];
        if (n >= 0) {
            size_t want = ((size_t)n + 1) * 2;
            size_t count = std::min({want, src_len - i, dst_len - o});
            memcpy(dst + o, src + i, count);
            i += want;
            o += count;
        } else if (n != -128) {
            if (src_len - i < 2) break;
            for (int k = 0; k < 1 - n && o < dst_len; k++) {
                dst[o++] = src[i];
                if (o < dst_len) dst[o++] = src[i + 1];
            }
            i += 2;
        }
    }
    return o;
}

// One packed row of `row_len` bytes: a byte count (16 bits above 250 row
// bytes) then PackBits data. Rows shorter than 8 bytes are stored raw.
void read_packed_row(pict_stream *ps, uint8_t *buf, size_t row_len, bool units16) {
    if (row_len < 8) {
        if (ps_avail(ps, row_len)) {
            memcpy(buf, ps->data + ps->pos, row_len);
            ps->pos += row_len;
        }
        return;
    }
    size_t count = row_len > 250 ? ps_u16(ps) : ps_u8(ps);
    if (count == 0 || !ps_avail(ps, count)) return;
    if (units16)
        unpackbits16(ps->data + ps->pos, count, buf, row_len);
    else
        unpackbits(ps->data + ps->pos, count, buf, row_len);
    ps->pos += count;
}

void read_packed_scanline(pict_stream *ps, uint8_t *buf, size_t row_len) {
    read_packed_row(ps, buf, row_len, false);
}
void read_packed_scanline16(pict_stream *ps, uint8_t *buf, size_t row_len) {
    read_packed_row(ps, buf, row_len, true);
}

// A raw row is copied only when it is all there; otherwise it stays zero.
void read_raw_row(pict_stream *ps, uint8_t *buf, size_t row_len) {
    if (!ps_avail(ps, row_len)) return;
    memcpy(buf, ps->data + ps->pos, row_len);
    ps->pos += row_len;
}

bool raster_size(const pict_rect &bounds, int *cols, int *rows) {
    *cols = bounds.right - bounds.left;
    *rows = bounds.bottom - bounds.top;
    return *cols >= 1 && *rows >= 1 && *cols <= PICT_MAX_SIDE && *rows <= PICT_MAX_SIDE;
}

void decode_indexed_raster(pict_stream *ps, pict_image *img, const pict_rect &bounds,
                           size_t row_len, int pixel_size, const pict_ctab *ct, bool packed) {
    int cols, rows;
    if (!raster_size(bounds, &cols, &rows)) return;
    bool known = pixel_size == 1 || pixel_size == 2 || pixel_size == 4 || pixel_size == 8;
    size_t need = known ? ((size_t)cols * (size_t)pixel_size + 7) / 8 : 0;
    size_t buf_len = std::max(row_len, need) + 256;
    uint8_t *buf = (uint8_t *)malloc(buf_len);
    if (!buf) return;
    uniform_row zero_row = visible_columns(img, cols);
    int j_end = zero_row.first + zero_row.cols;
    const uint8_t zero_rgba[4] = {ct->r[0], ct->g[0], ct->b[0], 255};
    for (int i = 0; i < rows; i++) {
        memset(buf, 0, buf_len);
        size_t before = ps->pos;
        if (packed)
            read_packed_scanline(ps, buf, row_len);
        else
            read_raw_row(ps, buf, row_len);
        if (!row_visible(img, i)) continue;
        if (ps->pos == before) {
            if (ct->count > 0) paint_uniform_row(img, &zero_row, i, zero_rgba);
            continue;
        }
        for (int j = zero_row.first; j < j_end; j++) {
            int index;
            switch (pixel_size) {
            case 8:
                index = buf[j];
                break;
            case 4:
                index = (j & 1) ? (buf[j >> 1] & 0x0F) : (buf[j >> 1] >> 4);
                break;
            case 2:
                index = (buf[j >> 2] >> (6 - 2 * (j & 3))) & 0x03;
                break;
            case 1:
                index = (buf[j >> 3] >> (7 - (j & 7))) & 0x01;
                break;
            default:
                index = 0;
                break;
            }
            if (index < ct->count)
                image_set_pixel(img, j, i, ct->r[index], ct->g[index], ct->b[index], 255);
        }
    }
    free(zero_row.pixels);
    free(buf);
}

void decode_bitmap(pict_stream *ps, pict_image *img, const pict_rect &bounds, size_t row_len,
                   bool packed) {
    pict_ctab bw;
    memset(&bw, 0, sizeof bw);
    bw.count = 2;
    bw.r[0] = bw.g[0] = bw.b[0] = 255; // 0 bits are white, 1 bits black
    decode_indexed_raster(ps, img, bounds, row_len, 1, &bw, packed);
}

uint8_t expand5(unsigned v) {
    return (uint8_t)((v * 8) | (v / 4));
}

void decode_direct16(pict_stream *ps, pict_image *img, const pict_rect &bounds, size_t row_bytes,
                     int pack_type) {
    int cols, rows;
    if (!raster_size(bounds, &cols, &rows)) return;
    size_t buf_len = std::max(row_bytes, (size_t)cols * 2) + 256;
    uint8_t *buf = (uint8_t *)malloc(buf_len);
    if (!buf) return;
    uniform_row zero_row = visible_columns(img, cols);
    int j_end = zero_row.first + zero_row.cols;
    const uint8_t black[4] = {0, 0, 0, 255};
    for (int i = 0; i < rows; i++) {
        memset(buf, 0, buf_len);
        size_t before = ps->pos;
        if (pack_type == 1)
            read_raw_row(ps, buf, row_bytes);
        else
            read_packed_scanline16(ps, buf, row_bytes);
        if (!row_visible(img, i)) continue;
        if (ps->pos == before) {
            paint_uniform_row(img, &zero_row, i, black);
            continue;
        }
        for (int j = zero_row.first; j < j_end; j++) {
            unsigned v = vl_load_be16(buf + 2 * j);
            image_set_pixel(img, j, i, expand5((v >> 10) & 31), expand5((v >> 5) & 31),
                            expand5(v & 31), 255);
        }
    }
    free(zero_row.pixels);
    free(buf);
}

void decode_direct32(pict_stream *ps, pict_image *img, const pict_rect &bounds, size_t row_bytes,
                     int pack_type, int cmp_count) {
    int cols, rows;
    if (!raster_size(bounds, &cols, &rows)) return;
    if (pack_type == 0) pack_type = 4;
    size_t w = (size_t)cols;
    // Planes kept: alpha (with four components), red, green, blue. Extra
    // components of a hostile file are consumed but not stored.
    size_t planes = cmp_count == 4 ? 4 : 3;
    size_t stored = std::min((size_t)std::max(cmp_count, 0), planes) * w;
    size_t raw_len = pack_type == 1 ? row_bytes : pack_type == 2 ? 3 * w : 0;
    size_t buf_len = std::max({planes * w, raw_len, 4 * w}) + 256;
    uint8_t *buf = (uint8_t *)malloc(buf_len);
    if (!buf) return;
    uniform_row zero_row = visible_columns(img, cols);
    int j_end = zero_row.first + zero_row.cols;
    const uint8_t zero_rgba[4] = {0, 0, 0, (uint8_t)(cmp_count == 4 ? 0 : 255)};
    for (int i = 0; i < rows; i++) {
        memset(buf, 0, buf_len);
        size_t before = ps->pos;
        if (pack_type == 1 || pack_type == 2) {
            read_raw_row(ps, buf, raw_len);
        } else {
            size_t count = row_bytes > 250 ? ps_u16(ps) : ps_u8(ps);
            if (count > 0 && ps_avail(ps, count)) {
                unpackbits(ps->data + ps->pos, count, buf, stored);
                ps->pos += count;
            }
        }
        if (!row_visible(img, i)) continue;
        if (ps->pos == before) {
            paint_uniform_row(img, &zero_row, i, zero_rgba);
            continue;
        }
        for (int j = zero_row.first; j < j_end; j++) {
            uint8_t r, g, b, a = 255;
            if (pack_type == 1) {
                const uint8_t *p = buf + 4 * (size_t)j;
                if (cmp_count == 4) a = p[0];
                r = p[1], g = p[2], b = p[3];
            } else if (pack_type == 2) {
                const uint8_t *p = buf + 3 * (size_t)j;
                r = p[0], g = p[1], b = p[2];
            } else {
                const uint8_t *p = buf + (size_t)j;
                if (cmp_count == 4) {
                    a = p[0];
                    p += w;
                }
                r = p[0], g = p[w], b = p[2 * w];
            }
            image_set_pixel(img, j, i, r, g, b, a);
        }
    }
    free(zero_row.pixels);
    free(buf);
}

// Opcodes (QuickDraw picture format). Version 1 pictures have one-byte
// opcodes, version 2 word-aligned two-byte ones; the values agree below 0x100.
enum : unsigned {
    OP_NOP = 0x0000,
    OP_CLIP = 0x0001,
    OP_BK_PAT = 0x0002,
    OP_TX_FONT = 0x0003,
    OP_TX_FACE = 0x0004,
    OP_TX_MODE = 0x0005,
    OP_SP_EXTRA = 0x0006,
    OP_PN_SIZE = 0x0007,
    OP_PN_MODE = 0x0008,
    OP_PN_PAT = 0x0009,
    OP_FILL_PAT = 0x000A,
    OP_OV_SIZE = 0x000B,
    OP_ORIGIN = 0x000C,
    OP_TX_SIZE = 0x000D,
    OP_FG_COLOR = 0x000E,
    OP_BK_COLOR = 0x000F,
    OP_TX_RATIO = 0x0010,
    OP_VERSION = 0x0011,
    OP_PN_LOC_H_FRAC = 0x0015,
    OP_CH_EXTRA = 0x0016,
    OP_RGB_FG_COL = 0x001A,
    OP_RGB_BK_COL = 0x001B,
    OP_HILITE_COLOR = 0x001D,
    OP_DEF_HILITE = 0x001E,
    OP_OP_COLOR = 0x001F,
    OP_LINE = 0x0020,
    OP_LINE_FROM = 0x0021,
    OP_SHORT_LINE = 0x0022,
    OP_SHORT_LINE_FROM = 0x0023,
    OP_LONG_TEXT = 0x0028,
    OP_DH_TEXT = 0x0029,
    OP_DV_TEXT = 0x002A,
    OP_DHDV_TEXT = 0x002B,
    OP_FONT_NAME = 0x002C,
    OP_GLYPH_STATE = 0x002E,
    OP_BITS_RECT = 0x0090,
    OP_BITS_RGN = 0x0091,
    OP_PACK_BITS_RECT = 0x0098,
    OP_PACK_BITS_RGN = 0x0099,
    OP_DIRECT_BITS_RECT = 0x009A,
    OP_DIRECT_BITS_RGN = 0x009B,
    OP_SHORT_COMMENT = 0x00A0,
    OP_LONG_COMMENT = 0x00A1,
    OP_END_PIC = 0x00FF,
    OP_HEADER = 0x0C00,
    OP_COMPRESSED_QUICKTIME = 0x8200,
};

// The word after a version 2 picture's OP_VERSION.
constexpr unsigned PICT_VERSION_2 = 0x02FF;
constexpr size_t HEADER_DATA_SIZE = 24;
constexpr uint16_t HEADER_EXTENDED = 0xFFFE;

// Shapes: a kind in the high nibble, a verb (frame, paint, erase, invert,
// fill) in the low three bits and a flag for "the same shape as last time".
constexpr unsigned OP_SHAPES_FIRST = 0x0030, OP_SHAPES_LAST = 0x008C;
constexpr unsigned SHAPE_RECT = 0x30, SHAPE_RRECT = 0x40, SHAPE_OVAL = 0x50, SHAPE_ARC = 0x60;
constexpr unsigned SHAPE_KIND_MASK = 0xF0, SHAPE_VERB_MASK = 0x07, SHAPE_LAST_VERB = 4;
constexpr unsigned SHAPE_SAME = 0x08;

// Version 2 opcodes reserved for later use, with sizes known in advance: two
// bytes per unit of the high byte, none, or a 32-bit length first.
constexpr unsigned OP_RESERVED_SIZED_FIRST = 0x0100, OP_RESERVED_SIZED_LAST = 0x7FFF;
constexpr unsigned OP_RESERVED_EMPTY_FIRST = 0x8000, OP_RESERVED_EMPTY_LAST = 0x80FF;
constexpr unsigned OP_RESERVED_LONG_FIRST = 0x8100;

// The row-bytes word of a bitmap or pixel map: a flag for pixel maps and the
// row length.
constexpr uint16_t ROW_BYTES_PIXMAP = 0x8000, ROW_BYTES_MASK = 0x3FFF;

// OP_BITS_RECT, OP_BITS_RGN, OP_PACK_BITS_RECT, OP_PACK_BITS_RGN: a bitmap or an
// indexed pixel map.
void op_packbits_rect(pict_stream *ps, pict_image *img, bool packed, bool has_region) {
    uint16_t row_word = ps_u16(ps);
    bool pixmap = (row_word & ROW_BYTES_PIXMAP) != 0;
    size_t row_len = row_word & ROW_BYTES_MASK;
    pict_rect bounds = ps_rect(ps);
    int pixel_size = 1;
    pict_ctab ct;
    if (pixmap) {
        ps_u16(ps); // version
        ps_u16(ps); // pack type
        ps_u32(ps); // pack size
        ps_u32(ps); // horizontal resolution
        ps_u32(ps); // vertical resolution
        ps_u16(ps); // pixel type
        pixel_size = ps_u16(ps);
        ps_u16(ps); // component count
        ps_u16(ps); // component size
        ps_u32(ps); // plane bytes
        ps_u32(ps); // colour table handle
        ps_u32(ps); // reserved
        read_color_table(ps, &ct);
    }
    pict_rect src = ps_rect(ps);
    pict_rect dst = ps_rect(ps);
    ps_u16(ps); // transfer mode
    if (has_region) skip_region(ps);
    ensure_canvas(img, bounds, dst);
    if (!img->allocated || !charge_raster(img, bounds, row_len)) return;
    place_raster(img, bounds, src, dst);
    if (img->skip_stand_in) img->x1 = img->x0; // read, not drawn
    img->skip_stand_in = false;
    if (pixmap)
        decode_indexed_raster(ps, img, bounds, row_len, pixel_size, &ct, packed);
    else
        decode_bitmap(ps, img, bounds, row_len, packed);
}

void op_packbits_rgn(pict_stream *ps, pict_image *img, bool packed) {
    op_packbits_rect(ps, img, packed, true);
}

// OP_DIRECT_BITS_RECT, OP_DIRECT_BITS_RGN: a direct-colour pixel map.
void op_directbits(pict_stream *ps, pict_image *img, bool has_region) {
    ps_u32(ps); // base address
    size_t row_bytes = ps_u16(ps) & ROW_BYTES_MASK;
    pict_rect bounds = ps_rect(ps);
    ps_u16(ps); // version
    int pack_type = ps_u16(ps);
    ps_u32(ps); // pack size
    ps_u32(ps); // horizontal resolution
    ps_u32(ps); // vertical resolution
    ps_u16(ps); // pixel type
    int pixel_size = ps_u16(ps);
    int cmp_count = ps_u16(ps);
    ps_u16(ps); // component size
    ps_u32(ps); // plane bytes
    ps_u32(ps); // colour table handle
    ps_u32(ps); // reserved
    pict_rect src = ps_rect(ps);
    pict_rect dst = ps_rect(ps);
    ps_u16(ps); // transfer mode
    if (has_region) skip_region(ps);
    ensure_canvas(img, bounds, dst);
    if (!img->allocated || !charge_raster(img, bounds, row_bytes)) return;
    place_raster(img, bounds, src, dst);
    if (img->skip_stand_in) img->x1 = img->x0; // read, not drawn
    img->skip_stand_in = false;
    if (pixel_size == 16)
        decode_direct16(ps, img, bounds, row_bytes, pack_type);
    else if (pixel_size == 32)
        decode_direct32(ps, img, bounds, row_bytes, pack_type, cmp_count);
    else
        vlr_log_warn("PICT: unsupported DirectBits pixelSize=%d", pixel_size);
}

struct png_buffer {
    uint8_t *data;
    size_t len, cap;
    bool failed;
};

// Growable output for the PNG writer: 4096 bytes at first, doubled as needed.
// A failed growth poisons the whole result rather than leaving a cut file.
void png_write_cb(png_structp png, png_bytep data, size_t size) {
    png_buffer *out = (png_buffer *)png_get_io_ptr(png);
    if (out->failed || size == 0) return;
    size_t need = out->len + size;
    if (need > out->cap) {
        size_t cap = out->cap ? out->cap : 4096;
        while (cap < need)
            cap *= 2;
        uint8_t *grown = (uint8_t *)realloc(out->data, cap);
        if (!grown) {
            out->failed = true;
            return;
        }
        out->data = grown;
        out->cap = cap;
    }
    memcpy(out->data + out->len, data, size);
    out->len = need;
}

void png_flush_cb(png_structp) {}

void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// zlib level 1 with the Sub and Up filters, the encoder choosing per row,
// picked by measuring 640 x 480 canvases: on a photo the file is 10% larger
// than at level 6 with every filter and almost 30% smaller than the earlier
// encoder's, in an eighth of level 6's time; on a flat screen shot it is
// twice level 6's size (43 KB) in under half its time. Uploads are sent on
// at once and the service recompresses pictures anyway, so time wins.
const int PICT_PNG_LEVEL = 1;
const int PICT_PNG_FILTERS = PNG_FILTER_SUB | PNG_FILTER_UP;

// 8-bit RGBA PNG of the canvas into `out`; false on any encoder failure.
// Plain C between setjmp and the jump.
bool encode_png(const pict_image *img, png_buffer *out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, png_write_cb, png_flush_cb);
    png_set_compression_level(png, PICT_PNG_LEVEL);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PICT_PNG_FILTERS);
    png_set_IHDR(png, info, (png_uint_32)img->width, (png_uint_32)img->height, 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < img->height; y++)
        png_write_row(png, img->pixels + (size_t)y * (size_t)img->width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return !out->failed;
}

// Header rules at `start`; on success `ps` sits at the first opcode.
bool detect_version(pict_stream *ps, size_t start, int *version, pict_rect *frame) {
    ps->pos = std::min(start, ps->len);
    ps_u16(ps); // picture size
    *frame = ps_rect(ps);
    uint16_t v = ps_u16(ps);
    if (v == OP_VERSION) {
        size_t after_v = ps->pos;
        if (ps_u16(ps) == PICT_VERSION_2) {
            *version = 2;
            ps_u16(ps); // OP_HEADER
            size_t header = ps->pos;
            // An extended header (version -2) gives the picture's own
            // resolution and its rectangle there, the space the opcodes draw
            // in; the frame is the same picture at 72 dpi.
            if (ps_u16(ps) == HEADER_EXTENDED) {
                ps_skip(ps, 2 + 4 + 4); // reserved, horizontal and vertical resolution
                pict_rect native = ps_rect(ps);
                if (rect_drawable(native)) *frame = native;
            }
            ps->pos = header;
            ps_skip(ps, HEADER_DATA_SIZE);
        } else {
            *version = 1;
            ps->pos = after_v;
        }
        return true;
    }
    // Version 1: the one-byte OP_VERSION, then the version byte.
    if ((v >> 8) == OP_VERSION) {
        *version = 1;
        return true;
    }
    return false;
}

void skip_counted_text(pict_stream *ps, size_t before) {
    ps_skip(ps, before);
    ps_skip(ps, ps_u8(ps));
}

// Size of the data of opcodes that carry a fixed number of bytes (picture
// header, pen, text and colour state, lines, short comments); -1 for others.
int fixed_data_size(unsigned op) {
    switch (op) {
    case OP_NOP:
    case OP_DEF_HILITE:
        return 0;
    case OP_TX_FACE:
        return 1;
    case OP_TX_FONT:
    case OP_TX_MODE:
    case OP_PN_MODE:
    case OP_TX_SIZE:
    case OP_PN_LOC_H_FRAC:
    case OP_CH_EXTRA:
    case OP_SHORT_LINE_FROM:
    case OP_SHORT_COMMENT:
        return 2;
    case OP_SP_EXTRA:
    case OP_PN_SIZE:
    case OP_OV_SIZE:
    case OP_ORIGIN:
    case OP_FG_COLOR:
    case OP_BK_COLOR:
    case OP_LINE_FROM:
        return 4;
    case OP_RGB_FG_COL:
    case OP_RGB_BK_COL:
    case OP_HILITE_COLOR:
    case OP_OP_COLOR:
    case OP_SHORT_LINE:
        return 6;
    case OP_BK_PAT:
    case OP_PN_PAT:
    case OP_FILL_PAT:
    case OP_TX_RATIO:
    case OP_LINE:
        return 8;
    case OP_HEADER:
        return (int)HEADER_DATA_SIZE;
    default:
        return -1;
    }
}

// Opcodes whose data says its own size: the clip region, text, font names,
// glyph state and long comments. False for others.
bool skip_sized_data(pict_stream *ps, unsigned op) {
    switch (op) {
    case OP_CLIP:
        skip_region(ps);
        return true;
    case OP_LONG_TEXT:
        skip_counted_text(ps, 4);
        return true;
    case OP_DH_TEXT:
    case OP_DV_TEXT:
        skip_counted_text(ps, 1);
        return true;
    case OP_DHDV_TEXT:
        skip_counted_text(ps, 2);
        return true;
    case OP_FONT_NAME:
    case OP_GLYPH_STATE:
        ps_skip(ps, ps_u16(ps));
        return true;
    case OP_LONG_COMMENT:
        ps_skip(ps, 2); // kind
        ps_skip(ps, ps_u16(ps));
        return true;
    default:
        return false;
    }
}

// The raster opcodes, the only ones that draw. False for others.
bool copy_raster(pict_stream *ps, pict_image *img, unsigned op) {
    switch (op) {
    case OP_BITS_RECT:
        op_packbits_rect(ps, img, false, false);
        return true;
    case OP_BITS_RGN:
        op_packbits_rgn(ps, img, false);
        return true;
    case OP_PACK_BITS_RECT:
        op_packbits_rect(ps, img, true, false);
        return true;
    case OP_PACK_BITS_RGN:
        op_packbits_rgn(ps, img, true);
        return true;
    case OP_DIRECT_BITS_RECT:
        op_directbits(ps, img, false);
        return true;
    case OP_DIRECT_BITS_RGN:
        op_directbits(ps, img, true);
        return true;
    default:
        return false;
    }
}

// Shapes: rectangle, rounded rectangle, oval, arc, polygon and region; the
// "same shape" variants carry no data except an arc's angles. False for
// other opcodes.
bool skip_shape(pict_stream *ps, unsigned op) {
    if (op < OP_SHAPES_FIRST || op > OP_SHAPES_LAST || (op & SHAPE_VERB_MASK) > SHAPE_LAST_VERB)
        return false;
    unsigned kind = op & SHAPE_KIND_MASK;
    bool same = (op & SHAPE_SAME) != 0;
    if (kind == SHAPE_RECT || kind == SHAPE_RRECT || kind == SHAPE_OVAL) {
        if (!same) ps_skip(ps, 8);
    } else if (kind == SHAPE_ARC) {
        ps_skip(ps, same ? 4 : 12);
    } else if (!same) {
        skip_region(ps);
    }
    return true;
}

// ---- QuickTime-compressed images (OP_COMPRESSED_QUICKTIME) ----

struct pict_jpeg_guard {
    jpeg_error_mgr err;
    jmp_buf jump;
};

void pict_jpeg_fail(j_common_ptr cinfo) {
    longjmp(((pict_jpeg_guard *)cinfo->err)->jump, 1);
}

void pict_jpeg_quiet(j_common_ptr) {}

// Decodes a JPEG image and draws it with its top-left pixel at canvas (x, y),
// cut to the canvas. The picture is charged against the paint budget like a
// raster first; one too large for the canvas's limits is not decoded. False
// when nothing could be decoded. Plain C between setjmp and the jump.
bool draw_jpeg(pict_image *img, const uint8_t *data, size_t len, int x, int y) {
    jpeg_decompress_struct cinfo;
    pict_jpeg_guard guard;
    uint8_t *volatile row = nullptr;
    memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&guard.err);
    guard.err.error_exit = pict_jpeg_fail;
    guard.err.output_message = pict_jpeg_quiet;
    if (setjmp(guard.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(row);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, (unsigned long)len);
    jpeg_read_header(&cinfo, TRUE);
    pict_rect bounds = {0, 0, (int)std::min(cinfo.image_height, 65535u),
                        (int)std::min(cinfo.image_width, 65535u)};
    if (!rect_drawable(bounds) || !charge_raster(img, bounds, 0)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    size_t comps = (size_t)cinfo.output_components;
    row = (uint8_t *)malloc((size_t)cinfo.output_width * comps);
    if (!row) pict_jpeg_fail((j_common_ptr)&cinfo);
    img->ox = x, img->oy = y;
    img->x0 = std::max(0, x), img->y0 = std::max(0, y);
    img->x1 = std::min(img->width, x + bounds.right);
    img->y1 = std::min(img->height, y + bounds.bottom);
    while (cinfo.output_scanline < cinfo.output_height) {
        int i = (int)cinfo.output_scanline;
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&cinfo, rows, 1);
        if (!row_visible(img, i)) continue;
        for (int j = 0; j < bounds.right; j++) {
            const uint8_t *p = row + (size_t)j * comps;
            if (cmyk) // Adobe's inverted CMYK: R = C x K / 255
                image_set_pixel(img, j, i, (uint8_t)(p[0] * p[3] / 255),
                                (uint8_t)(p[1] * p[3] / 255), (uint8_t)(p[2] * p[3] / 255), 255);
            else
                image_set_pixel(img, j, i, p[0], p[1], p[2], 255);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(row);
    return true;
}

// The fixed layout of the opcode's data before its matte and mask: version,
// a 3 x 3 matrix of 32-bit values (16.16 fixed point in the first two
// columns), matte size and rectangle, transfer mode, source rectangle,
// accuracy, mask size. Then come the matte (matte size bytes), the mask
// region (mask size bytes) and the image description, whose compressed data
// follows it.
constexpr size_t QT_MATRIX_WORDS = 9;
constexpr size_t QT_DESCRIPTION_SIZE = 86; // up to and with the colour table ID
constexpr size_t QT_DESCRIPTION_DATA_SIZE_AT = 44;

// OP_COMPRESSED_QUICKTIME: an image compressed by a QuickTime codec. A JPEG
// is decoded and drawn where the matrix moves its source rectangle (scaling
// and turning are not applied); other codecs are skipped, leaving the raster
// the writer puts after the opcode for readers without them.
void op_quicktime(pict_stream *ps, pict_image *img) {
    uint32_t len = ps_u32(ps);
    size_t end = ps->pos + std::min((size_t)len, ps->len - ps->pos);
    pict_stream op = {ps->data, end, ps->pos}; // reads stop at the opcode's end
    ps->pos = end;
    ps_u16(&op); // version
    int32_t matrix[QT_MATRIX_WORDS];
    for (size_t i = 0; i < QT_MATRIX_WORDS; i++)
        matrix[i] = (int32_t)ps_u32(&op);
    uint32_t matte_size = ps_u32(&op);
    ps_rect(&op); // matte rectangle
    ps_u16(&op);  // transfer mode
    pict_rect src = ps_rect(&op);
    ps_u32(&op); // accuracy
    uint32_t mask_size = ps_u32(&op);
    ps_skip(&op, matte_size);
    ps_skip(&op, mask_size);
    size_t desc = op.pos;
    if (!ps_avail(&op, QT_DESCRIPTION_SIZE)) return;
    uint32_t desc_size = ps_u32(&op);
    uint32_t codec = ps_u32(&op);
    op.pos = desc + QT_DESCRIPTION_DATA_SIZE_AT;
    uint32_t data_size = ps_u32(&op);
    if (desc_size < QT_DESCRIPTION_SIZE || desc_size > end - desc) return;
    op.pos = desc + desc_size;
    vlr_log_debug("PICT: QuickTime image, codec '%c%c%c%c', %u bytes", (char)(codec >> 24),
                  (char)(codec >> 16), (char)(codec >> 8), (char)codec, data_size);
    if (codec != 0x6A706567 /* 'jpeg' */) return;
    size_t avail = end - op.pos;
    size_t data_len = data_size > 0 && data_size < avail ? data_size : avail;
    // The matrix's translation, in 16.16 fixed point, moves the source.
    int left = src.left + (matrix[6] >> 16), top = src.top + (matrix[7] >> 16);
    pict_rect dst = {top, left, top + (src.bottom - src.top), left + (src.right - src.left)};
    ensure_canvas(img, dst, dst);
    if (!img->allocated) return;
    if (draw_jpeg(img, op.data + op.pos, data_len, left - img->frame.left, top - img->frame.top))
        img->skip_stand_in = true;
}

// Version 2 opcodes reserved for later use. False for others.
bool skip_reserved(pict_stream *ps, unsigned op) {
    if (op >= OP_RESERVED_SIZED_FIRST && op <= OP_RESERVED_SIZED_LAST) {
        ps_skip(ps, 2 * (size_t)(op >> 8));
        return true;
    }
    if (op >= OP_RESERVED_EMPTY_FIRST && op <= OP_RESERVED_EMPTY_LAST) return true;
    if (op >= OP_RESERVED_LONG_FIRST) {
        uint32_t n = ps_u32(ps);
        vlr_log_debug("PICT: skipping opcode 0x%04X (%u bytes)", op, n);
        ps_skip(ps, n);
        return true;
    }
    return false;
}

// Walks the opcodes; false stops the walk.
bool do_opcode(pict_stream *ps, pict_image *img, int version, unsigned op) {
    int fixed = fixed_data_size(op);
    if (fixed >= 0) {
        ps_skip(ps, (size_t)fixed);
        return true;
    }
    if (op == OP_VERSION) {
        ps_skip(ps, version == 1 ? 1 : 2);
        return true;
    }
    if (skip_sized_data(ps, op) || copy_raster(ps, img, op) || skip_shape(ps, op)) return true;
    if (version == 2 && op == OP_COMPRESSED_QUICKTIME) {
        op_quicktime(ps, img);
        return true;
    }
    if (version == 2 && skip_reserved(ps, op)) return true;
    if (version == 2)
        vlr_log_debug("PICT: unknown opcode 0x%04X at pos %zu", op, ps->pos);
    else
        vlr_log_debug("PICT: unknown v1 opcode 0x%02X at pos %zu", op, ps->pos);
    return false;
}

} // namespace

uint8_t *pict_decode_to_png(const uint8_t *data, size_t len, size_t *out_len) {
    if (out_len) *out_len = 0;
    if (!data || !out_len) return nullptr;
    if (len <= 39) {
        vlr_log_warn("PICT: file too small (%zu bytes)", len);
        return nullptr;
    }

    pict_stream ps = {data, len, 0};
    size_t start = len < 522 ? 0 : 512;
    int version = 0;
    pict_rect frame;
    bool found = detect_version(&ps, start, &version, &frame);
    if (!found && start == 512) found = detect_version(&ps, 0, &version, &frame);
    if (!found) {
        vlr_log_warn("PICT: cannot detect version");
        return nullptr;
    }
    vlr_log_debug("PICT: version %d, frame %dx%d", version, frame.right - frame.left,
                  frame.bottom - frame.top);

    pict_image img = {nullptr, 0, 0, false, 0, false, frame, 0, 0, 0, 0, 0, 0, false};
    long opcodes = 0;
    bool refused = false;
    while (ps.pos < ps.len) {
        unsigned op;
        if (version == 2) {
            ps_align2(&ps);
            if (!ps_avail(&ps, 2)) break;
            op = ps_u16(&ps);
        } else {
            if (!ps_avail(&ps, 1)) break;
            op = ps_u8(&ps);
        }
        if (op == OP_END_PIC) break;
        if (++opcodes > PICT_MAX_OPCODES) {
            vlr_log_warn("PICT: more than %d opcodes, giving up", PICT_MAX_OPCODES);
            refused = true;
            break;
        }
        if (!do_opcode(&ps, &img, version, op)) break;
        if (img.over_budget) {
            refused = true;
            break;
        }
    }
    if (refused) {
        free(img.pixels);
        return nullptr;
    }

    if (!img.allocated) {
        vlr_log_warn("PICT: no raster data found");
        return nullptr;
    }
    vlr_log_debug("PICT: decoded %dx%d image", img.width, img.height);
    png_buffer png = {nullptr, 0, 0, false};
    bool ok = encode_png(&img, &png);
    free(img.pixels);
    if (!ok || png.len == 0) {
        free(png.data);
        vlr_log_warn("PICT: PNG encoding failed");
        return nullptr;
    }
    *out_len = png.len;
    return png.data;
}
