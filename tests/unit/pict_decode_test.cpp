#include "content/pict_decode.h"

#include "core/bytes.h"
#include "core/log.h"
#include "log_capture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using bytes = std::vector<uint8_t>;

std::string pict_dir() {
    return test_data_path("pict");
}

// A rectangle in the order QuickDraw writes it.
struct pict_rect_t {
    int t, l, b, r;
};

struct picture {
    bool ok = false;
    int w = 0, h = 0;
    bytes rgba;
};

// Decodes to PNG, then reads the PNG back to pixels.
picture decode(const bytes &file) {
    picture p;
    // Starts at a nonzero value so that the check after a failed decode proves the decoder itself
    // set the length to 0.
    size_t png_len = 12345;
    uint8_t *png = pict_decode_to_png(file.data(), file.size(), &png_len);
    if (!png) {
        EXPECT_EQ(png_len, 0u);
        return p;
    }
    int comp = 0;
    // Asking for 4 channels makes stb_image return RGBA whatever the PNG stores, so the buffer
    // holds w * h * 4 bytes.
    uint8_t *px = stbi_load_from_memory(png, (int)png_len, &p.w, &p.h, &comp, 4);
    // The caller owns the PNG and releases it with free(); the pixels are a separate buffer with
    // its own release call.
    free(png);
    EXPECT_NE(px, nullptr);
    if (!px) return p;
    p.rgba.assign(px, px + (size_t)p.w * p.h * 4);
    stbi_image_free(px);
    p.ok = true;
    return p;
}

picture expected(const std::string &rgba_path) {
    rgba_image img = read_rgba(rgba_path);
    picture p;
    p.w = img.w;
    p.h = img.h;
    p.rgba = std::move(img.px);
    p.ok = !p.rgba.empty();
    return p;
}

// Builder for targeted pictures.
struct pict_builder {
    bytes b;
    pict_builder &u8(unsigned v) {
        b.push_back((uint8_t)v);
        return *this;
    }
    pict_builder &u16(unsigned v) {
        b.resize(b.size() + 2);
        vl_store_be16(&b[b.size() - 2], (uint16_t)v);
        return *this;
    }
    pict_builder &u32(uint32_t v) {
        b.resize(b.size() + 4);
        vl_store_be32(&b[b.size() - 4], v);
        return *this;
    }
    pict_builder &rect(int t, int l, int btm, int r) { return u16(t).u16(l).u16(btm).u16(r); }
    pict_builder &raw(const bytes &d) {
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
    // Version 2 header without the 512-byte file header.
    pict_builder &v2_start(int w, int h) {
        u16(0).rect(0, 0, h, w).u16(0x0011).u16(0x02FF).u16(0x0C00);
        for (int i = 0; i < 24; i++)
            u8(0);
        return *this;
    }
    pict_builder &pixmap8(int w, int h, unsigned row_bytes, int entries, int top = 0) {
        u16(0x8000 | row_bytes).rect(top, 0, top + h, w);
        u16(0).u16(0).u32(0).u32(72 << 16).u32(72 << 16).u16(0).u16(8).u16(1).u16(8);
        u32(0).u32(0).u32(0);
        u32(0).u16(0x8000).u16(entries - 1);
        for (int i = 0; i < entries; i++)
            u16(i).u16((i * 3) << 8).u16((i * 5) << 8).u16(i << 8);
        return rect(0, 0, h, w).rect(0, 0, h, w).u16(0);
    }
    pict_builder &end() {
        if (b.size() % 2) u8(0);
        return u16(0x00FF);
    }
};

} // namespace

// Every picture in tests/data/pict with an .rgba file decodes to exactly
// those pixels: ImageMagick-written ones and hand-built ones.
TEST(PictDecode, DataFilesDecodeToTheirPixels) {
    int checked = 0;
    for (const auto &entry : std::filesystem::directory_iterator(pict_dir())) {
        if (entry.path().extension() != ".pict") continue;
        std::string base = entry.path().string();
        base.resize(base.size() - 5);
        bytes file = read_bytes(entry.path().string());
        picture got = decode(file);
        if (!std::filesystem::exists(base + ".rgba")) {
            EXPECT_FALSE(got.ok) << base;
            continue;
        }
        picture want = expected(base + ".rgba");
        ASSERT_TRUE(want.ok) << base;
        ASSERT_TRUE(got.ok) << base;
        EXPECT_EQ(got.w, want.w) << base;
        EXPECT_EQ(got.h, want.h) << base;
        size_t differing = 0;
        for (size_t i = 0; i < std::min(got.rgba.size(), want.rgba.size()); i++)
            if (got.rgba[i] != want.rgba[i]) differing++;
        EXPECT_EQ(differing, 0u) << base;
        checked++;
    }
    EXPECT_GE(checked, 20);
}

TEST(PictDecode, NoRasterAndTooSmall) {
    {
        log_capture log;
        EXPECT_FALSE(decode(read_bytes(pict_dir() + "/hb_no_raster.pict")).ok);
        EXPECT_TRUE(log.has("PICT: no raster data found"));
    }
    {
        log_capture log;
        EXPECT_FALSE(decode(bytes(39, 0)).ok);
        EXPECT_TRUE(log.has("PICT: file too small (39 bytes)"));
    }
    {
        log_capture log;
        EXPECT_FALSE(decode(bytes(40, 0)).ok);
        EXPECT_TRUE(log.has("PICT: cannot detect version"));
    }
    size_t len = 7;
    EXPECT_EQ(pict_decode_to_png(nullptr, 100, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(PictDecode, HeaderlessLongFileFoundAtOffsetZero) {
    // Padding puts the files past 522 bytes; offset 512 then holds no marker.
    for (const char *name : {"hb_bitmap_rgn_noheader", "hb_v1_bitmap"}) {
        bytes file = read_bytes(pict_dir() + "/" + name + ".pict");
        ASSERT_LT(file.size(), 522u);
        file.resize(700, 0);
        picture want = expected(pict_dir() + "/" + name + ".rgba");
        log_capture log;
        picture got = decode(file);
        ASSERT_TRUE(got.ok) << name;
        EXPECT_EQ(got.rgba, want.rgba) << name;
    }
}

TEST(PictDecode, IndexBeyondTableStaysTransparent) {
    const int w = 8;
    pict_builder p;
    // The table has 4 entries, while the row below also uses the indexes 4, 5 and 255.
    p.v2_start(w, 1).u16(0x0090).pixmap8(w, 1, 8, 4);
    p.raw({0, 1, 2, 3, 4, 5, 255, 1}).end();
    picture got = decode(p.b);
    ASSERT_TRUE(got.ok);
    for (int x = 0; x < w; x++) {
        const uint8_t *px = &got.rgba[(size_t)x * 4];
        // Reads the index back from the built file: the last 2 bytes are the end opcode and the w
        // bytes before them are the row. For x = 6 this gives 255, so the pixel must be
        // transparent.
        int idx = (int)p.b[p.b.size() - 2 - w + x];
        if (idx < 4) {
            EXPECT_EQ(px[0], idx * 3);
            EXPECT_EQ(px[1], idx * 5);
            EXPECT_EQ(px[2], idx);
            EXPECT_EQ(px[3], 255);
        } else {
            EXPECT_EQ(px[3], 0) << x;
        }
    }

    // A full 256-entry table reaches every index.
    pict_builder q;
    q.v2_start(4, 1).u16(0x0090).pixmap8(4, 1, 4, 256).raw({0, 17, 85, 255}).end();
    got = decode(q.b);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.rgba[3 * 4 + 0], (255 * 3) & 0xFF);
    EXPECT_EQ(got.rgba[3 * 4 + 2], 255);
    EXPECT_EQ(got.rgba[1 * 4 + 1], (17 * 5) & 0xFF);
}

TEST(PictDecode, RowLengthShorterThanBoundsReadsNothingBeyondRow) {
    // Two row bytes for 4000 columns: the rest of the row is index 0.
    const int w = 4000;
    pict_builder p;
    p.v2_start(w, 2).u16(0x0090).pixmap8(w, 2, 2, 2);
    // Row 0 is 1, 1 and row 1 is 1, 0. If row 0 read on past its two bytes, column 2 would pick up
    // the 1 that starts row 1 and turn red 3 instead of 0.
    p.raw({1, 1, 1, 0}).end();
    picture got = decode(p.b);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.w, w);
    EXPECT_EQ(got.rgba[0], 3);     // index 1
    EXPECT_EQ(got.rgba[2 * 4], 0); // index 0 past the row bytes
    EXPECT_EQ(got.rgba[2 * 4 + 3], 255);
    EXPECT_EQ(got.rgba[(size_t)(w + 1) * 4 + 3], 255);
}

// Rows that carry no bytes (row length 0, or data that ran out) are zero
// rows: index 0 for indexed maps, black for direct pixels.
TEST(PictDecode, RowsWithoutDataAreZeroRows) {
    pict_builder p;
    p.v2_start(5, 3).u16(0x0090).pixmap8(5, 3, 0, 2).end();
    picture got = decode(p.b);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.rgba.size(), 5u * 3u * 4u);
    for (size_t i = 0; i < got.rgba.size(); i += 4) {
        EXPECT_EQ(got.rgba[i], 0);
        EXPECT_EQ(got.rgba[i + 3], 255);
    }

    // A 16-bit raster cut after its first row: the rest is black.
    bytes file = read_bytes(pict_dir() + "/hb_direct16_pt1.pict");
    picture want = expected(pict_dir() + "/hb_direct16_pt1.rgba");
    size_t pixel_data = file.size() - 2 - (size_t)want.w * want.h * 2;
    file.resize(pixel_data + (size_t)want.w * 2 + 5);
    got = decode(file);
    ASSERT_TRUE(got.ok);
    size_t row = (size_t)want.w * 4;
    EXPECT_TRUE(std::equal(got.rgba.begin(), got.rgba.begin() + (long)row, want.rgba.begin()));
    for (size_t i = row; i < got.rgba.size(); i += 4) {
        EXPECT_EQ(got.rgba[i] | got.rgba[i + 1] | got.rgba[i + 2], 0);
        EXPECT_EQ(got.rgba[i + 3], 255);
    }

    // As many data-less rasters as the paint budget allows stay well-formed.
    pict_builder many;
    many.v2_start(256, 256);
    for (int i = 0; i < PICT_PAINT_FACTOR; i++)
        many.u16(0x0090).pixmap8(256, 256, 0, 1);
    many.end();
    got = decode(many.b);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.w, 256);
}

namespace {

// A bitmap opcode with bounds `w` x `h` at the top-left and no row data.
void empty_bitmap(pict_builder &p, int w, int h, unsigned row_len) {
    // The row length goes in without the pixmap bit, so no colour table follows. One such opcode
    // takes 30 bytes in all.
    p.u16(0x0090).u16(row_len).rect(0, 0, h, w).rect(0, 0, h, w).rect(0, 0, h, w).u16(0);
}

} // namespace

// The upload that used to cost minutes: 2 MB of full-size 4096 x 4096
// bitmaps with a zero row length, each one a whole canvas of painting.
TEST(PictDecode, PaintBombIsRefused) {
    pict_builder p;
    p.v2_start(PICT_MAX_SIDE, PICT_MAX_SIDE);
    // At 30 bytes each this makes about 69,900 rasters, far below the opcode limit, so the paint
    // budget is what must stop the run.
    while (p.b.size() < 2u * 1024 * 1024)
        empty_bitmap(p, PICT_MAX_SIDE, PICT_MAX_SIDE, 0);
    p.end();
    log_capture log;
    EXPECT_FALSE(decode(p.b).ok);
    EXPECT_TRUE(log.has("PICT: rasters paint more than 16 times the 4096x4096 canvas, giving up"));
}

// The paint budget counts every raster's bounds (or its row length in
// 4-byte units when that is larger), against 16 canvases.
TEST(PictDecode, PaintBudgetBoundary) {
    // The canvas has 4096 pixels, so the budget is 65536, and the first raster spends 4096 of it.
    // Fifteen more full canvases reach 65536 exactly and pass. Rasters of 64x128 count 8192 each
    // although half lies below the canvas: seven give 61440, eight give 69632. A row of 16383
    // bytes counts as about 4096 units, so four rows make some 16384 per raster, and the fourth
    // raster goes over.
    const struct {
        const char *name;
        int rasters; // after the 64 x 64 one that makes the canvas
        int w, h;
        unsigned row_len;
        bool ok;
    } cases[] = {
        {"15 more full canvases", 15, 64, 64, 0, true},
        {"16 more full canvases", 16, 64, 64, 0, false},
        {"rows below the canvas count", 7, 64, 128, 0, true},
        {"rows below the canvas count, over", 8, 64, 128, 0, false},
        {"long rows of one column", 3, 1, 4, 16383, true},
        {"long rows of one column, over", 4, 1, 4, 16383, false},
        {"many small rasters", 15 * 64, 8, 8, 0, true},
    };
    for (const auto &c : cases) {
        pict_builder p;
        p.v2_start(64, 64);
        empty_bitmap(p, 64, 64, 0);
        for (int i = 0; i < c.rasters; i++)
            empty_bitmap(p, c.w, c.h, c.row_len);
        p.end();
        log_capture log;
        EXPECT_EQ(decode(p.b).ok, c.ok) << c.name;
        EXPECT_EQ(log.has("PICT: rasters paint more than 16 times the 64x64 canvas, giving up"),
                  !c.ok)
            << c.name;
    }
}

// A picture may run 1,000,000 opcodes: a drawing with that many lines,
// shapes and comments around its raster decodes; one more is refused.
TEST(PictDecode, OpcodeLimit) {
    for (int extra : {0, 1}) {
        pict_builder p;
        p.v2_start(8, 1).u16(0x0090).pixmap8(8, 1, 8, 2).raw({1, 0, 1, 0, 1, 0, 1, 0});
        // The four opcodes carry 8, 8, 2 and 0 bytes of operands, so a wrong skip length would
        // throw off the opcodes after it.
        const bytes line = {0x00, 0x20, 0, 1, 0, 2, 0, 3, 0, 4};
        const bytes frame_rect = {0x00, 0x30, 0, 0, 0, 0, 0, 8, 0, 8};
        const bytes comment = {0x00, 0xA0, 0, 100};
        const bytes nop = {0x00, 0x00};
        const bytes *cycle[] = {&line, &frame_rect, &comment, &nop};
        // The raster is the first opcode, so the loop starts at 1: with extra 0 it adds 999,999
        // and brings the total before the end opcode to exactly 1,000,000.
        for (int i = 1; i < PICT_MAX_OPCODES + extra; i++)
            p.raw(*cycle[i % 4]);
        p.end();
        log_capture log;
        picture got = decode(p.b);
        EXPECT_EQ(got.ok, extra == 0) << extra;
        EXPECT_EQ(log.has("PICT: more than 1000000 opcodes, giving up"), extra == 1) << extra;
        if (got.ok) {
            EXPECT_EQ(got.rgba[0], 3); // the raster's colour 1
        }
    }
}

TEST(PictDecode, OversizedOrEmptyRasterMakesNoCanvas) {
    struct Case {
        int top, left, bottom, right;
    };
    // In turn: too wide, one row too high, zero width, bottom above top, and a height of 60000,
    // which would turn negative if it were kept in a signed 16-bit value.
    for (const Case &c : {Case{0, 0, 1, 5000}, Case{0, 0, 4097, 1}, Case{0, 10, 1, 10},
                          Case{5, 0, 1, 8}, Case{-30000, 0, 30000, 8}}) {
        pict_builder p;
        p.v2_start(8, 8).u16(0x0090).u16(2).rect(c.top, c.left, c.bottom, c.right);
        // These two rectangles and the 8x8 frame are valid, so only the bounds can be the reason
        // for the refusal.
        p.rect(0, 0, 1, 1).rect(0, 0, 1, 1).u16(0).end();
        log_capture log;
        EXPECT_FALSE(decode(p.b).ok);
        EXPECT_TRUE(log.has("PICT: no raster data found"));
    }
}

TEST(PictDecode, UnknownOpcodeStopsKeepingWhatWasDrawn) {
    pict_builder p;
    p.v2_start(8, 1).u16(0x0090).pixmap8(8, 1, 8, 2).raw({1, 1, 1, 1, 1, 1, 1, 1});
    size_t op_pos = p.b.size();
    p.u16(0x0017).u16(0x0090).pixmap8(8, 1, 8, 2).raw({0, 0, 0, 0, 0, 0, 0, 0}).end();
    log_capture log;
    picture got = decode(p.b);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.rgba[0], 3); // the first raster, not the second
    char line[80];
    snprintf(line, sizeof line, "PICT: unknown opcode 0x0017 at pos %zu", op_pos + 2);
    EXPECT_TRUE(log.has(line));

    // Version 1 reports its 8-bit opcode.
    bytes v1 = read_bytes(pict_dir() + "/hb_v1_bitmap.pict");
    v1.pop_back(); // the end opcode
    v1.push_back(0x92);
    v1.push_back(0xFF);
    log_capture log1;
    EXPECT_TRUE(decode(v1).ok);
    snprintf(line, sizeof line, "PICT: unknown v1 opcode 0x92 at pos %zu", v1.size() - 1);
    EXPECT_TRUE(log1.has(line));
}

TEST(PictDecode, LogsSkippedOpcodesAndUnsupportedDepth) {
    log_capture log;
    EXPECT_TRUE(decode(read_bytes(pict_dir() + "/hb_bitmap_rgn_noheader.pict")).ok);
    EXPECT_TRUE(log.has("PICT: skipping opcode 0x8100 (6 bytes)"));
    EXPECT_TRUE(log.has("PICT: version 2, frame 64x3"));
    EXPECT_TRUE(log.has("PICT: decoded 64x3 image"));

    pict_builder p;
    p.v2_start(4, 1).u16(0x009A).u32(0xFF).u16(4 * 3).rect(0, 0, 1, 4);
    p.u16(0).u16(4).u32(0).u32(0).u32(0).u16(16).u16(24).u16(3).u16(8).u32(0).u32(0).u32(0);
    p.rect(0, 0, 1, 4).rect(0, 0, 1, 4).u16(0).end();
    log_capture log2;
    picture got = decode(p.b);
    EXPECT_TRUE(log2.has("PICT: unsupported DirectBits pixelSize=24"));
    ASSERT_TRUE(got.ok); // the canvas was made, nothing drawn on it
    for (uint8_t v : got.rgba)
        EXPECT_EQ(v, 0);
}

// Every cut of real pictures decodes quietly (the sanitizer build checks the
// reads); what comes out is a well-formed PNG within the canvas limits.
TEST(PictDecode, TruncatedFilesEndQuietly) {
    vlr_log_set_level(VLR_LOG_ERROR);
    for (const char *name : {"im_gradient32_wide", "im_palette8", "hb_direct16_pt3",
                             "hb_direct32_pt4_c4_rgn", "hb_v1_bitmap", "hb_bitmap_rgn_noheader"}) {
        bytes file = read_bytes(pict_dir() + "/" + name + ".pict");
        ASSERT_FALSE(file.empty()) << name;
        for (size_t cut = 0; cut < file.size(); cut += 3) {
            bytes part(file.begin(), file.begin() + (long)cut);
            size_t len = 0;
            uint8_t *png = pict_decode_to_png(part.data(), part.size(), &len);
            if (!png) continue;
            int w = 0, h = 0, comp = 0;
            ASSERT_TRUE(stbi_info_from_memory(png, (int)len, &w, &h, &comp)) << name << cut;
            EXPECT_LE(w, PICT_MAX_SIDE);
            EXPECT_LE(h, PICT_MAX_SIDE);
            free(png);
        }
    }
    vlr_log_set_level(VLR_LOG_INFO);
}

namespace {

std::string corpus_pict(const std::string &name) {
    return std::string(VL_PICTURE_CORPUS) + "/pict/" + name;
}

// ImageMagick's reading of a picture file, as RGBA; not ok when it cannot
// read it (or is not installed).
picture imagemagick_decode(const std::string &path) {
    picture p;
    temp_dir tmp;
    std::string out = tmp.file("im.png");
    std::string cmd = "convert '" + path + "' -depth 8 '" + out + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return p;
    bytes png = read_bytes(out);
    int comp = 0;
    uint8_t *px = stbi_load_from_memory(png.data(), (int)png.size(), &p.w, &p.h, &comp, 4);
    if (!px) return p;
    p.rgba.assign(px, px + (size_t)p.w * p.h * 4);
    stbi_image_free(px);
    p.ok = true;
    return p;
}

// Mean difference per channel over the area both pictures cover where
// `ours` drew something (is opaque); 255 when there is no such pixel.
double mean_rgb_difference(const picture &ours, const picture &theirs) {
    int w = std::min(ours.w, theirs.w), h = std::min(ours.h, theirs.h);
    double sum = 0;
    size_t counted = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *a = &ours.rgba[((size_t)y * ours.w + x) * 4];
            const uint8_t *b = &theirs.rgba[((size_t)y * theirs.w + x) * 4];
            if (a[3] != 255) continue;
            for (int c = 0; c < 3; c++)
                sum += std::abs(a[c] - b[c]);
            counted++;
        }
    return counted ? sum / (3.0 * (double)counted) : 255.0;
}

// The size a PICT file states for itself: its picture frame, or, when a
// version 2 picture has an extended header, the picture's rectangle at its
// own resolution given there (the frame is then the same picture at 72 dpi).
void stated_frame(const bytes &file, int *w, int *h) {
    size_t at = file.size() >= 522 + 10 ? 512 : 0;
    auto s16 = [&file](size_t p) { return (int)(int16_t)vl_load_be16(&file[p]); };
    int top = s16(at + 2), left = s16(at + 4), bottom = s16(at + 6), right = s16(at + 8);
    bool extended =
        vl_load_be16(&file[at + 10]) == 0x0011 && vl_load_be16(&file[at + 12]) == 0x02FF &&
        vl_load_be16(&file[at + 14]) == 0x0C00 && vl_load_be16(&file[at + 16]) == 0xFFFE;
    if (extended) { // version, reserved, two resolutions, then the rectangle
        top = s16(at + 28), left = s16(at + 30), bottom = s16(at + 32), right = s16(at + 34);
    }
    *w = right - left;
    *h = bottom - top;
}

} // namespace

// The public PICT files: banded scans and screen shots, QuickTime-compressed
// pictures, pixel maps of every depth, and a few that are broken, drawn
// without rasters or not PICT at all. Each decodes or is refused without a
// crash; each decoded one is the size of its picture frame and, where
// ImageMagick reads the file into a picture, matches its decoding wherever
// a raster was drawn (ImageMagick fills the rest of the frame black). The
// banded and QuickTime ones must decode whole.
TEST(PictCorpus, EveryFileDecodesLikeImageMagickOrIsRefused) {
    if (!std::filesystem::is_directory(corpus_pict(""))) GTEST_SKIP() << "no picture corpus";
    const std::set<std::string> must_decode = {
        "1.pict",       // 44 bands
        "9.pict",       // bands, the last once drawn over the first
        "J19.pict",     // three QuickTime JPEG bands, each with a thumbnail stand-in
        "qt_jpeg.pict", // one QuickTime JPEG that ImageMagick cannot read
        "qt_mire.pict",
    };
    // Files ImageMagick 6 reads into something other than the picture; the
    // decodings here were checked by eye against the pictures' content.
    const std::map<std::string, const char *> imagemagick_wrong = {
        {"CatDV==2.0=1=.pict", "a dialog box; ImageMagick draws black with the icon misplaced"},
        {"FC10.PCT", "a version 1 bitmap of a bird; ImageMagick draws all black"},
        {"Picture14.pict", "a screen shot; ImageMagick draws all black"},
    };
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(corpus_pict("")))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 30u);
    int compared = 0;
    for (const std::string &name : names) {
        bytes file = read_bytes(corpus_pict(name));
        picture got;
        {
            log_capture quiet;
            got = decode(file);
        }
        if (must_decode.count(name)) {
            EXPECT_TRUE(got.ok) << name;
        }
        if (!got.ok) continue;
        int frame_w = 0, frame_h = 0;
        stated_frame(file, &frame_w, &frame_h);
        EXPECT_EQ(got.w, frame_w) << name;
        EXPECT_EQ(got.h, frame_h) << name;
        picture im = imagemagick_decode(corpus_pict(name));
        if (!im.ok || imagemagick_wrong.count(name)) continue;
        compared++;
        EXPECT_LT(mean_rgb_difference(got, im), 5.0) << name;
    }
    EXPECT_GE(compared, 15) << "ImageMagick missing?";
}

namespace {

// A 1-bit raw bitmap of `bounds` whose every pixel is black, copied from
// `src` to `dst`.
void black_bitmap(pict_builder &p, const pict_rect_t &bounds, const pict_rect_t &src,
                  const pict_rect_t &dst) {
    int w = bounds.r - bounds.l, h = bounds.b - bounds.t;
    unsigned row_len = (unsigned)((w + 15) / 16 * 2);
    p.u16(0x0090).u16(row_len).rect(bounds.t, bounds.l, bounds.b, bounds.r);
    p.rect(src.t, src.l, src.b, src.r).rect(dst.t, dst.l, dst.b, dst.r).u16(0);
    for (int i = 0; i < h; i++)
        p.raw(bytes(row_len, 0xFF));
}

// The opaque pixels of a decoded picture as rows of '#' and '.'.
std::vector<std::string> drawn(const picture &p) {
    std::vector<std::string> rows((size_t)p.h, std::string((size_t)p.w, '.'));
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            if (p.rgba[((size_t)y * p.w + x) * 4 + 3] == 255) rows[y][x] = '#';
    return rows;
}

} // namespace

// Rasters land at their destination inside the picture frame, whatever the
// frame's origin, cut to the frame and to the destination.
TEST(PictDecode, RastersDrawnAtTheirDestinationWithinTheFrame) {
    const struct {
        const char *name;
        pict_rect_t frame, bounds, src, dst;
        std::vector<std::string> canvas;
    } cases[] = {
        {"a band lower down",
         {0, 0, 4, 4},
         {2, 0, 4, 4},
         {2, 0, 4, 4},
         {2, 0, 4, 4},
         {"....", "....", "####", "####"}},
        {"frame away from the origin",
         {100, 50, 103, 54},
         {0, 0, 1, 2},
         {0, 0, 1, 2},
         {101, 52, 102, 54},
         {"....", "..##", "...."}},
        {"cut at the frame's edge",
         {0, 0, 2, 3},
         {0, 0, 2, 2},
         {0, 0, 2, 2},
         {1, 2, 3, 4},
         {"...", "..#"}},
        {"only the source part is copied",
         {0, 0, 2, 4},
         {0, 0, 2, 4},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         {".##.", ".##."}},
        {"destination smaller than the source: cut to it",
         {0, 0, 2, 4},
         {0, 0, 2, 4},
         {0, 0, 2, 4},
         {0, 0, 1, 2},
         {"##..", "...."}},
    };
    for (const auto &c : cases) {
        pict_builder p;
        p.u16(0).rect(c.frame.t, c.frame.l, c.frame.b, c.frame.r);
        p.u16(0x0011).u16(0x02FF).u16(0x0C00).raw(bytes(24, 0));
        black_bitmap(p, c.bounds, c.src, c.dst);
        p.end();
        log_capture quiet;
        picture got = decode(p.b);
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ(drawn(got), c.canvas) << c.name;
    }
}

// A picture whose frame is unusable is drawn on a canvas the size of its
// first raster, as before there was a frame to go by.
TEST(PictDecode, UnusableFrameFallsBackToTheFirstRaster) {
    pict_builder p;
    p.u16(0).rect(0, 0, 0, 0).u16(0x0011).u16(0x02FF).u16(0x0C00).raw(bytes(24, 0));
    black_bitmap(p, {10, 10, 12, 13}, {10, 10, 12, 13}, {10, 10, 12, 13});
    p.end();
    log_capture quiet;
    picture got = decode(p.b);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(drawn(got), (std::vector<std::string>{"###", "###"}));
}

namespace {

void jpeg_append(void *ctx, void *data, int size) {
    bytes *out = (bytes *)ctx;
    out->insert(out->end(), (uint8_t *)data, (uint8_t *)data + size);
}

// A 4 x 2 JPEG of one gray.
bytes gray_jpeg() {
    bytes px(4 * 2 * 3, 100), out;
    stbi_write_jpg_to_func(jpeg_append, &out, 4, 2, 3, px.data(), 95);
    return out;
}

// A QuickTime-compressed image of `codec` with `data` as its compressed
// bytes, its 4 x 2 source moved down by `down` rows by the matrix.
void quicktime_image(pict_builder &p, const char *codec, const bytes &data, int down) {
    pict_builder body;
    body.u16(0);
    const uint32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, (uint32_t)down << 16, 0x40000000};
    for (uint32_t m : matrix)
        body.u32(m);
    body.u32(0).rect(0, 0, 0, 0).u16(0).rect(0, 0, 2, 4).u32(0).u32(0);
    // The image description: size, codec, reserved, version, vendor,
    // qualities, size, resolutions, data size, frames, name, depth, table.
    body.u32(86).raw(bytes(codec, codec + 4)).u32(0).u16(0).u16(0).u16(0).u16(0).u32(0);
    body.u32(0).u32(512).u16(4).u16(2).u32(72 << 16).u32(72 << 16).u32((uint32_t)data.size());
    body.u16(1).raw(bytes(32, 0)).u16(24).u16(0xFFFF);
    body.raw(data);
    p.u16(0x8200).u32((uint32_t)body.b.size()).raw(body.b);
    if (p.b.size() % 2) p.u8(0);
}

} // namespace

// A JPEG compressed by QuickTime is drawn where its matrix puts it, and the
// raster written after it for readers without QuickTime (here a black
// stand-in over the whole frame) is read but not drawn. Another codec, or a
// JPEG that does not decode, leaves the stand-in to be drawn.
TEST(PictDecode, QuickTimeJpegDrawnInPlaceOfItsStandIn) {
    const struct {
        const char *name;
        const char *codec;
        bytes data;
        std::vector<std::string> canvas;
        int gray_at_row; // -1: no JPEG pixels
    } cases[] = {
        {"jpeg", "jpeg", gray_jpeg(), {"....", "####", "####"}, 1},
        {"another codec", "rle ", gray_jpeg(), {"####", "####", "####"}, -1},
        {"broken jpeg", "jpeg", bytes{0xFF, 0xD8, 0xFF, 0xD9}, {"####", "####", "####"}, -1},
    };
    for (const auto &c : cases) {
        pict_builder p;
        p.v2_start(4, 3);
        quicktime_image(p, c.codec, c.data, 1);
        black_bitmap(p, {0, 0, 3, 4}, {0, 0, 3, 4}, {0, 0, 3, 4});
        p.end();
        log_capture quiet;
        picture got = decode(p.b);
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ(drawn(got), c.canvas) << c.name;
        if (c.gray_at_row >= 0) {
            const uint8_t *px = &got.rgba[(size_t)c.gray_at_row * 4 * 4];
            EXPECT_NEAR(px[0], 100, 3) << c.name;
            EXPECT_NEAR(px[1], 100, 3) << c.name;
        } else {
            EXPECT_EQ(got.rgba[4 * 4], 0) << c.name << ": the stand-in's black";
        }
    }
}

// A picture with an extended header draws in its own resolution's space:
// a 144-dpi picture of a 2 x 2 frame is 4 x 4 pixels, and its raster lands
// there, not cut to the frame.
TEST(PictDecode, ExtendedHeaderGivesTheCanvasAtThePicturesResolution) {
    pict_builder p;
    p.u16(0).rect(0, 0, 2, 2).u16(0x0011).u16(0x02FF).u16(0x0C00);
    p.u16(0xFFFE).u16(0).u32(144 << 16).u32(144 << 16).rect(0, 0, 4, 4).u32(0);
    black_bitmap(p, {2, 0, 4, 4}, {2, 0, 4, 4}, {2, 0, 4, 4});
    p.end();
    log_capture quiet;
    picture got = decode(p.b);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(drawn(got), (std::vector<std::string>{"....", "....", "####", "####"}));
}
