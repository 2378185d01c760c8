#include "content/converter.h"

#include "core/bytes.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using bytes = std::vector<uint8_t>;

void append_cb(void *ctx, void *data, int size) {
    bytes *out = (bytes *)ctx;
    out->insert(out->end(), (uint8_t *)data, (uint8_t *)data + size);
}

bytes make_png(const rgba_image &img) {
    bytes out;
    stbi_write_png_to_func(append_cb, &out, img.w, img.h, 4, img.px.data(), img.w * 4);
    return out;
}

rgba_image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    rgba_image img{w, h, bytes((size_t)w * h * 4)};
    for (size_t i = 0; i < img.px.size(); i += 4) {
        img.px[i] = r;
        img.px[i + 1] = g;
        img.px[i + 2] = b;
        img.px[i + 3] = a;
    }
    return img;
}

// Independent PackBits reader: unpacks exactly `rows` rows of `row_bytes`.
bool unpack_rows(const vl_image_result &r, bytes *raw) {
    raw->assign((size_t)r.row_bytes * r.height, 0xEE);
    if (!r.compressed) {
        if (r.data_len != raw->size()) return false;
        memcpy(raw->data(), r.data, r.data_len);
        return true;
    }
    size_t in = 0;
    for (size_t row = 0; row < r.height; row++) {
        size_t out = 0;
        while (out < r.row_bytes) {
            if (in >= r.data_len) return false;
            int8_t n = (int8_t)r.data[in++];
            if (n == -128) return false; // never produced
            if (n >= 0) {
                size_t count = (size_t)n + 1;
                if (in + count > r.data_len || out + count > r.row_bytes) return false;
                memcpy(raw->data() + row * r.row_bytes + out, r.data + in, count);
                in += count;
                out += count;
            } else {
                size_t count = (size_t)(1 - n);
                if (in >= r.data_len || out + count > r.row_bytes) return false;
                memset(raw->data() + row * r.row_bytes + out, r.data[in++], count);
                out += count;
            }
        }
    }
    return in == r.data_len;
}

// Pixel values of an unpacked bitmap (bit, nibble or index), and a check
// that every pad bit is zero.
std::vector<int> expand(const vl_image_result &r, const bytes &raw, bool *pads_zero) {
    std::vector<int> v;
    *pads_zero = true;
    for (size_t y = 0; y < r.height; y++) {
        const uint8_t *row = raw.data() + y * r.row_bytes;
        size_t bits = (size_t)r.row_bytes * 8;
        for (size_t bit = 0; bit < bits; bit += r.depth) {
            size_t x = bit / r.depth;
            int value = (row[bit / 8] >> (8 - r.depth - bit % 8)) & ((1 << r.depth) - 1);
            if (x < r.width)
                v.push_back(value);
            else if (value != 0)
                *pads_zero = false;
        }
    }
    return v;
}

float gray(const uint8_t *p) {
    return (0.299f * (float)p[0] + 0.587f * (float)p[1]) + 0.114f * (float)p[2];
}

// Expectations computed straight from the pixels: flatten on white, then a
// whole-image error matrix for the dithering (not two rolling rows).
std::vector<int> expected_pixels(rgba_image img, int depth) {
    for (size_t i = 0; i < img.px.size(); i += 4) {
        int a = img.px[i + 3];
        for (int c = 0; c < 3; c++)
            img.px[i + c] = (uint8_t)((img.px[i + c] * a + 255 * (255 - a)) / 255);
    }
    std::vector<int> v;
    if (depth == 1) {
        std::vector<std::vector<float>> err(img.h + 1, std::vector<float>(img.w + 2, 0.0f));
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++) {
                float val = err[y][x + 1] + gray(&img.px[((size_t)y * img.w + x) * 4]);
                float t = val < 128 ? 0 : 255;
                v.push_back(t == 0 ? 1 : 0);
                float e = val - t;
                err[y][x + 2] += e * 7 / 16;
                err[y + 1][x] += e * 3 / 16;
                err[y + 1][x + 1] += e * 5 / 16;
                err[y + 1][x + 2] += e * 1 / 16;
            }
        return v;
    }
    for (size_t i = 0; i < img.px.size(); i += 4) {
        if (depth == 4) {
            int g = std::min(255, (int)gray(&img.px[i]));
            v.push_back(15 - g / 17);
        } else {
            int l[3];
            for (int c = 0; c < 3; c++)
                l[c] = std::min(5, (img.px[i + c] + 25) / 51);
            v.push_back((5 - l[0]) * 36 + (5 - l[1]) * 6 + (5 - l[2]));
        }
    }
    return v;
}

struct converted {
    vl_result rc = VL_ERR;
    vl_image_result r{};
    std::vector<int> pixels;
    bool pads_zero = false;
    bool unpacked = false;
};

converted convert(const bytes &file, int max_w, int max_h, int depth) {
    converted c;
    c.rc = vl_image_convert(file.data(), file.size(), max_w, max_h, depth, &c.r);
    if (c.rc == VL_OK) {
        bytes raw;
        c.unpacked = unpack_rows(c.r, &raw);
        if (c.unpacked) c.pixels = expand(c.r, raw, &c.pads_zero);
    }
    vl_image_result_free(&c.r);
    return c;
}

} // namespace

TEST(ImageConvert, PngWithAlphaIsBitExactAtEveryDepth) {
    bytes file = read_bytes(test_data_path("img_alpha.png"));
    rgba_image ref = read_rgba(test_data_path("img_alpha.rgba"));
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(ref.w, 40);
    for (int depth : {1, 4, 8}) {
        converted c = convert(file, 100, 100, depth);
        ASSERT_EQ(c.rc, VL_OK);
        EXPECT_EQ(c.r.width, 40);
        EXPECT_EQ(c.r.height, 30);
        EXPECT_EQ(c.r.depth, depth);
        ASSERT_TRUE(c.unpacked) << depth;
        EXPECT_TRUE(c.pads_zero) << depth;
        EXPECT_EQ(c.pixels, expected_pixels(ref, depth)) << "depth " << depth;
    }
}

TEST(ImageConvert, BmpAndGifFirstFrameExact) {
    rgba_image bmp = read_rgba(test_data_path("img_24.rgba"));
    converted c = convert(read_bytes(test_data_path("img_24.bmp")), 64, 64, 8);
    ASSERT_EQ(c.rc, VL_OK);
    ASSERT_TRUE(c.unpacked);
    EXPECT_EQ(c.r.width, 21);
    EXPECT_EQ(c.r.row_bytes, 24);
    EXPECT_EQ(c.pixels, expected_pixels(bmp, 8));
    c = convert(read_bytes(test_data_path("img_24.bmp")), 64, 64, 4);
    EXPECT_EQ(c.pixels, expected_pixels(bmp, 4));

    // First frame: left half red, right half blue above and (51,204,102) below.
    c = convert(read_bytes(test_data_path("img_anim.gif")), 64, 64, 8);
    ASSERT_EQ(c.rc, VL_OK);
    ASSERT_EQ(c.pixels.size(), 16u * 12u);
    EXPECT_EQ(c.pixels, expected_pixels(read_rgba(test_data_path("img_anim.rgba")), 8));
    EXPECT_EQ(c.pixels[0], 35);
    EXPECT_EQ(c.pixels[8], 210);
    EXPECT_EQ(c.pixels[11 * 16 + 15], (5 - 1) * 36 + (5 - 4) * 6 + (5 - 2));
}

// Transparency from a PNG's transparent-colour chunk (no alpha channel)
// is flattened onto white too.
TEST(ImageConvert, TransparentColourChunkBecomesWhite) {
    converted c = convert(read_bytes(test_data_path("img_trns.png")), 64, 64, 8);
    ASSERT_EQ(c.rc, VL_OK);
    ASSERT_EQ(c.pixels.size(), 12u * 6u);
    EXPECT_EQ(c.pixels, expected_pixels(read_rgba(test_data_path("img_trns.rgba")), 8));
    EXPECT_EQ(c.pixels[0], 35); // red
    EXPECT_EQ(c.pixels[11], 0); // transparent blue: white
    // The same through the block-averaging shrink.
    c = convert(read_bytes(test_data_path("img_trns.png")), 6, 6, 8);
    ASSERT_EQ(c.rc, VL_OK);
    ASSERT_EQ(c.pixels.size(), 6u * 3u);
    EXPECT_EQ(c.pixels[0], 35);
    EXPECT_EQ(c.pixels[5], 0);
}

TEST(ImageConvert, JpegMatchesAnotherDecoderClosely) {
    bytes file = read_bytes(test_data_path("img_photo.jpg"));
    rgba_image ref = read_rgba(test_data_path("img_photo.rgba"));
    converted c = convert(file, 64, 64, 4);
    ASSERT_EQ(c.rc, VL_OK);
    ASSERT_EQ(c.r.width, 64);
    ASSERT_EQ(c.r.height, 48);
    std::vector<int> want = expected_pixels(ref, 4);
    ASSERT_EQ(c.pixels.size(), want.size());
    size_t off_by_more = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (std::abs(c.pixels[i] - want[i]) > 1) off_by_more++;
    EXPECT_EQ(off_by_more, 0u); // decoders differ by rounding only

    // Shrunk to fit 32 x 32: 32 x 24, the proportions kept.
    c = convert(file, 32, 32, 8);
    ASSERT_EQ(c.rc, VL_OK);
    EXPECT_EQ(c.r.width, 32);
    EXPECT_EQ(c.r.height, 24);
    EXPECT_TRUE(c.unpacked);
    EXPECT_TRUE(c.pads_zero);
}

// Each decoder's harder layouts, against PIL's decode (gen_decoders.py): an
// Adam7-interlaced PNG, and a GIF whose frame brings its own palette (the
// global one is all green), a transparent index and interlaced rows.
TEST(ImageConvert, InterlacedPngAndLocalPaletteGifExact) {
    struct Case {
        const char *file, *ref;
        int w, h;
    };
    const Case cases[] = {{"img_interlaced.png", "img_interlaced.rgba", 33, 27},
                          {"img_local.gif", "img_local.rgba", 20, 11}};
    for (const Case &k : cases) {
        rgba_image ref = read_rgba(test_data_path(k.ref));
        ASSERT_EQ(ref.w, k.w) << k.ref;
        for (int depth : {1, 4, 8}) {
            converted c = convert(read_bytes(test_data_path(k.file)), 64, 64, depth);
            ASSERT_EQ(c.rc, VL_OK) << k.file;
            EXPECT_EQ(c.r.width, k.w) << k.file;
            EXPECT_EQ(c.r.height, k.h) << k.file;
            ASSERT_TRUE(c.unpacked) << k.file;
            EXPECT_EQ(c.pixels, expected_pixels(ref, depth)) << k.file << " depth " << depth;
        }
    }
    // The palette's colours, and white where the transparent index is.
    converted gif = convert(read_bytes(test_data_path("img_local.gif")), 64, 64, 8);
    ASSERT_EQ(gif.pixels.size(), 20u * 11u);
    EXPECT_EQ(gif.pixels[0], 35);           // red
    EXPECT_EQ(gif.pixels[4], 210);          // blue
    EXPECT_EQ(gif.pixels[3 * 20 + 5], 0);   // transparent
    EXPECT_EQ(gif.pixels[1 * 20 + 4], 153); // (51, 204, 102)
}

// A progressive JPEG shrunk to 1/1, 1/2, 1/4 and 1/8 of its size is decoded
// straight at that scale; each result stays within one gray level of PIL's
// decode at the same scale.
TEST(ImageConvert, ProgressiveJpegAtEveryScale) {
    bytes file = read_bytes(test_data_path("img_progressive.jpg"));
    ASSERT_FALSE(file.empty());
    for (int n : {1, 2, 4, 8}) {
        rgba_image ref =
            read_rgba(test_data_path("img_progressive_" + std::to_string(n) + ".rgba"));
        ASSERT_EQ(ref.w, 96 / n);
        converted c = convert(file, 96 / n, 64 / n, 4);
        ASSERT_EQ(c.rc, VL_OK) << "1/" << n;
        ASSERT_EQ(c.r.width, 96 / n);
        ASSERT_EQ(c.r.height, 64 / n);
        std::vector<int> want = expected_pixels(ref, 4);
        ASSERT_EQ(c.pixels.size(), want.size());
        size_t off_by_more = 0;
        for (size_t i = 0; i < want.size(); i++)
            if (std::abs(c.pixels[i] - want[i]) > 1) off_by_more++;
        EXPECT_EQ(off_by_more, 0u) << "1/" << n;
    }
}

namespace {

size_t find_last_marker(const bytes &b, uint8_t marker) {
    for (size_t i = b.size() - 1; i > 0; i--)
        if (b[i - 1] == 0xFF && b[i] == marker) return i - 1;
    return 0;
}

} // namespace

// Corrupt JPEGs end in libjpeg's error exit, which unwinds to the converter
// instead of ending the process; the sanitizer build checks that nothing
// decoded so far is leaked. The errors strike while reading the header,
// while absorbing a progressive picture's scans (libjpeg's coefficient
// buffers allocated) and after the last row (our pixel rows allocated).
TEST(ImageConvert, CorruptJpegStoppedByErrorExit) {
    bytes photo = read_bytes(test_data_path("img_photo.jpg"));
    bytes progressive = read_bytes(test_data_path("img_progressive.jpg"));
    ASSERT_GT(photo.size(), 200u);
    ASSERT_GT(progressive.size(), 200u);

    bytes cut_header(photo.begin(), photo.begin() + 100);

    bytes precision = photo;
    size_t sof = find_last_marker(precision, 0xC0);
    ASSERT_NE(sof, 0u);
    precision[sof + 4] = 12; // sample precision

    bytes bad_scan = progressive;
    size_t sos = find_last_marker(bad_scan, 0xDA);
    ASSERT_NE(sos, 0u);
    size_t ns = bad_scan[sos + 4];
    bad_scan[sos + 5 + 2 * ns] = 0;      // spectral start: DC
    bad_scan[sos + 5 + 2 * ns + 1] = 63; // spectral end: AC, not allowed together

    bytes second_frame = photo;
    second_frame.resize(second_frame.size() - 2); // drop the end-of-image marker
    const uint8_t sof_again[] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01,
                                 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
    second_frame.insert(second_frame.end(), sof_again, sof_again + sizeof sof_again);

    struct Case {
        const char *name;
        const bytes &file;
    };
    const Case cases[] = {{"header cut short", cut_header},
                          {"12-bit samples", precision},
                          {"DC and AC in one progressive scan", bad_scan},
                          {"second frame header after the scan", second_frame}};
    for (const Case &k : cases) {
        for (int depth : {1, 8}) {
            vl_image_result r;
            memset(&r, 0x5A, sizeof r);
            EXPECT_EQ(vl_image_convert(k.file.data(), k.file.size(), 40, 40, depth, &r), VL_ERR)
                << k.name;
            vl_image_result zero{};
            EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0) << k.name;
        }
    }
    // The untouched files decode.
    EXPECT_EQ(convert(photo, 40, 40, 8).rc, VL_OK);
    EXPECT_EQ(convert(progressive, 40, 40, 8).rc, VL_OK);
}

// Complete, valid PNGs just over a limit are refused from their header,
// before any pixel memory (a 40-megapixel picture would take 160 MB); one
// at the side limit itself decodes.
TEST(ImageConvert, PngOverSizeLimitsRefused) {
    for (const char *name : {"img_over_side.png", "img_over_pixels.png"}) {
        bytes file = read_bytes(test_data_path(name));
        ASSERT_FALSE(file.empty()) << name;
        vl_image_result r;
        memset(&r, 0x5A, sizeof r);
        EXPECT_EQ(vl_image_convert(file.data(), file.size(), 100, 100, 8, &r), VL_ERR) << name;
        vl_image_result zero{};
        EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0) << name;
    }
    converted c = convert(read_bytes(test_data_path("img_at_side.png")), 100, 100, 8);
    ASSERT_EQ(c.rc, VL_OK);
    EXPECT_EQ(c.r.width, 100);
    EXPECT_EQ(c.r.height, 1);
    for (int p : c.pixels)
        EXPECT_EQ(p, 215); // all black
}

// A BMP's rows are stored uncompressed, so a file shorter than the rows its
// header announces is refused rather than read as zeros: a 54-byte header
// claiming 5376 x 2576 pixels, and the test picture cut short.
TEST(ImageConvert, BmpWithoutItsRowsRefused) {
    bytes file = read_bytes(test_data_path("img_24.bmp"));
    ASSERT_EQ(file.size(), 54u + 10u * 64u);
    bytes claim(file.begin(), file.begin() + 54);
    const uint8_t size[] = {0x00, 0x15, 0x00, 0x00, 0x10, 0x0A, 0x00, 0x00};
    memcpy(&claim[18], size, sizeof size);
    bytes cut(file.begin(), file.begin() + 600);
    for (const bytes *b : {&claim, &cut}) {
        vl_image_result r{};
        EXPECT_EQ(vl_image_convert(b->data(), b->size(), 100, 100, 8, &r), VL_ERR) << b->size();
    }
    EXPECT_EQ(convert(file, 100, 100, 8).rc, VL_OK);
}

TEST(ImageConvert, FitsWithinBoundsNeverEnlarges) {
    struct Case {
        int w, h, max_w, max_h, want_w, want_h;
    };
    const Case cases[] = {
        {30, 20, 100, 100, 30, 20},   {1000, 10, 100, 100, 100, 1},  {1000, 10, 1, 1, 1, 1},
        {10, 1000, 100, 100, 1, 100}, {200, 150, 100, 100, 100, 75}, {50, 50, 50, 50, 50, 50},
        {40, 40, 0, 0, 1, 1},
    };
    for (const Case &k : cases) {
        converted c = convert(make_png(solid(k.w, k.h, 10, 200, 30)), k.max_w, k.max_h, 8);
        ASSERT_EQ(c.rc, VL_OK);
        EXPECT_EQ(c.r.width, k.want_w) << k.w << "x" << k.h;
        EXPECT_EQ(c.r.height, k.want_h) << k.w << "x" << k.h;
        // A solid colour stays that colour through the resize.
        for (int p : c.pixels)
            ASSERT_EQ(p, nearest_color_8bit(10, 200, 30));
    }
}

// A large shrink (block averaging, then resampling) keeps the layout and
// still flattens transparency onto white.
TEST(ImageConvert, LargeShrinkKeepsLayout) {
    struct Case {
        int w, h, max_w, max_h;
    };
    for (const Case &k :
         {Case{400, 300, 100, 100}, Case{1030, 770, 200, 150}, Case{333, 97, 40, 40}}) {
        rgba_image img = solid(k.w, k.h, 0, 0, 0);
        for (int y = 0; y < k.h; y++)
            for (int x = k.w / 2; x < k.w; x++)
                img.px[((size_t)y * k.w + x) * 4 + 3] = 0;
        converted c = convert(make_png(img), k.max_w, k.max_h, 8);
        ASSERT_EQ(c.rc, VL_OK);
        int ow = c.r.width, oh = c.r.height;
        EXPECT_EQ(ow, std::min(k.max_w, (int)((float)k.w * std::min((float)k.max_w / k.w,
                                                                    (float)k.max_h / k.h))));
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++) {
                int v = c.pixels[(size_t)y * ow + x];
                if (x < ow / 2 - 1) {
                    EXPECT_EQ(v, 215) << x << "," << y;
                }
                if (x > ow / 2) {
                    EXPECT_EQ(v, 0) << x << "," << y;
                }
            }
    }
}

TEST(ImageConvert, RowBytesPerDepth) {
    struct Case {
        int width, depth, row_bytes;
    };
    const Case cases[] = {{1, 1, 2},   {1, 4, 4},  {1, 8, 4},  {17, 1, 4}, {17, 4, 12},
                          {17, 8, 20}, {16, 1, 2}, {32, 1, 4}, {9, 4, 8},  {8, 4, 4}};
    for (const Case &k : cases) {
        converted c = convert(make_png(solid(k.width, 3, 0, 0, 0)), 100, 100, k.depth);
        ASSERT_EQ(c.rc, VL_OK);
        EXPECT_EQ(c.r.row_bytes, k.row_bytes) << k.width << " @ " << k.depth;
        EXPECT_TRUE(c.pads_zero);
    }
}

TEST(ImageConvert, ColoursAndGrays) {
    // Pure black, white and fully transparent at each depth.
    struct Case {
        rgba_image img;
        int depth;
        int value;
    };
    const Case cases[] = {
        {solid(5, 2, 0, 0, 0), 8, 215},     {solid(5, 2, 0, 0, 0), 4, 15},
        {solid(5, 2, 0, 0, 0), 1, 1},       {solid(5, 2, 255, 255, 255), 8, 0},
        {solid(5, 2, 255, 255, 255), 4, 0}, {solid(5, 2, 255, 255, 255), 1, 0},
        {solid(5, 2, 0, 0, 0, 0), 8, 0},    {solid(5, 2, 0, 0, 0, 0), 4, 0},
        {solid(5, 2, 0, 0, 0, 0), 1, 0},    {solid(5, 2, 128, 128, 128), 8, 86},
        {solid(5, 2, 180, 180, 180), 4, 5}, {solid(5, 2, 255, 0, 0), 8, 35},
        {solid(5, 2, 0, 255, 0), 8, 185},   {solid(5, 2, 0, 0, 255), 8, 210},
        {solid(5, 2, 255, 255, 204), 8, 1},
    };
    for (const Case &k : cases) {
        converted c = convert(make_png(k.img), 10, 10, k.depth);
        ASSERT_EQ(c.rc, VL_OK);
        ASSERT_EQ(c.pixels.size(), 10u);
        for (int p : c.pixels)
            EXPECT_EQ(p, k.value) << "depth " << k.depth;
    }
    EXPECT_EQ(nearest_color_8bit(25, 25, 25), 215);
    EXPECT_EQ(nearest_color_8bit(26, 26, 26), 215 - 43);
}

TEST(ImageConvert, ChoosesSmallerForm) {
    // White rows of 16 pixels at depth 1 are two zero bytes each; packed they
    // take three, so the raw rows are sent.
    bytes white = make_png(solid(16, 4, 255, 255, 255));
    vl_image_result r{};
    ASSERT_EQ(vl_image_convert(white.data(), white.size(), 100, 100, 1, &r), VL_OK);
    EXPECT_EQ(r.compressed, 0);
    EXPECT_EQ(r.data_len, 8u);
    for (uint32_t i = 0; i < r.data_len; i++)
        EXPECT_EQ(r.data[i], 0);
    vl_image_result_free(&r);

    // A row of three equal indices and one other packs to exactly its raw
    // size (run of 3 = 2 bytes, literal of 1 = 2 bytes): sent raw.
    rgba_image four = solid(4, 2, 255, 0, 0);
    for (int y = 0; y < 2; y++)
        memset(&four.px[(size_t)(y * 4 + 3) * 4], 0, 3);
    bytes png = make_png(four);
    ASSERT_EQ(vl_image_convert(png.data(), png.size(), 100, 100, 8, &r), VL_OK);
    EXPECT_EQ(r.compressed, 0);
    EXPECT_EQ(r.data_len, 8u);
    const uint8_t want[] = {35, 35, 35, 215, 35, 35, 35, 215};
    EXPECT_EQ(memcmp(r.data, want, 8), 0);
    vl_image_result_free(&r);

    // A wide solid picture packs far smaller.
    png = make_png(solid(64, 3, 0, 0, 255));
    ASSERT_EQ(vl_image_convert(png.data(), png.size(), 100, 100, 8, &r), VL_OK);
    EXPECT_EQ(r.compressed, 1);
    EXPECT_EQ(r.data_len, 3u * 2u);
    vl_image_result_free(&r);
    EXPECT_EQ(r.data, nullptr);
    vl_image_result_free(&r); // twice is harmless
    vl_image_result_free(nullptr);
}

TEST(ImageConvert, RefusesBadArgumentsAndLeavesRecord) {
    bytes png = make_png(solid(4, 4, 1, 2, 3));
    vl_image_result r;
    memset(&r, 0x5A, sizeof r);
    const vl_image_result before = r;
    for (int depth : {0, 2, 16, 3, -1})
        EXPECT_EQ(vl_image_convert(png.data(), png.size(), 10, 10, depth, &r), VL_ERR);
    EXPECT_EQ(vl_image_convert(nullptr, 10, 10, 10, 8, &r), VL_ERR);
    EXPECT_EQ(vl_image_convert(png.data(), 0, 10, 10, 8, &r), VL_ERR);
    EXPECT_EQ(vl_image_convert(png.data(), png.size(), 10, 10, 8, nullptr), VL_ERR);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
}

namespace {

bytes png_header(uint32_t w, uint32_t h) {
    bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            b.push_back((uint8_t)(v >> s));
    const uint8_t rest[] = {8, 6, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), rest, rest + sizeof rest);
    b.resize(b.size() + 64, 0);
    return b;
}

} // namespace

TEST(ImageConvert, RefusesUndecodableAndOversizedPictures) {
    bytes pnm = {'P', '6', '\n', '2', ' ', '2', '\n', '2', '5', '5', '\n'};
    pnm.resize(pnm.size() + 12, 0x80);
    bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0};
    tga.resize(tga.size() + 12, 0x40);
    bytes truncated = read_bytes(test_data_path("img_alpha.png"));
    truncated.resize(truncated.size() / 2);
    const bytes cases[] = {
        bytes{'h', 'e', 'l', 'l', 'o'},
        pnm,
        tga,
        truncated,
        png_header(20000, 10),  // a side above 16384
        png_header(8000, 8000), // 64 megapixels
        png_header(0, 10),
    };
    for (const bytes &file : cases) {
        vl_image_result r;
        memset(&r, 0x5A, sizeof r);
        EXPECT_EQ(vl_image_convert(file.data(), file.size(), 100, 100, 8, &r), VL_ERR);
        vl_image_result zero{};
        EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
    }
    // A length the decoder cannot take is refused before anything is read.
    vl_image_result r{};
    uint8_t one = 0x89;
    EXPECT_EQ(vl_image_convert(&one, (size_t)INT32_MAX + 1, 10, 10, 8, &r), VL_ERR);
}

// A Huffman table whose code counts add up to more than 256 is corrupt, and
// the picture is refused wherever the table sits.
TEST(ImageConvert, RefusesOversizedJpegHuffmanTables) {
    auto jpeg_with_dht = [](bytes prefix, uint8_t per_length) {
        bytes b = prefix;
        size_t seg_len = 2 + 17 + 16 * (size_t)per_length;
        uint8_t dht[] = {0xFF, 0xC4, 0, 0, 0x00};
        vl_store_be16(dht + 2, (uint16_t)seg_len);
        b.insert(b.end(), dht, dht + sizeof dht);
        for (int i = 0; i < 16; i++)
            b.push_back(per_length);
        b.resize(b.size() + 16 * per_length, 0x01);
        return b;
    };
    const bytes cases[] = {
        jpeg_with_dht({0xFF, 0xD8}, 17),                          // 272 codes
        jpeg_with_dht({0xFF, 0xFF, 0xFF, 0xD8}, 17),              // fill bytes before the start
        jpeg_with_dht({0xFF, 0xD8, 0x12, 0x34, 0xFF, 0xFF}, 255), // junk and fill first
    };
    for (const bytes &file : cases) {
        vl_image_result r{};
        EXPECT_EQ(vl_image_convert(file.data(), file.size(), 10, 10, 8, &r), VL_ERR);
    }
    // A table hidden after a scan's entropy-coded data is found too.
    bytes scan = read_bytes(test_data_path("img_photo.jpg"));
    ASSERT_GT(scan.size(), 4u);
    scan.resize(scan.size() - 2); // drop the end-of-image marker
    bytes bad = jpeg_with_dht({}, 18);
    scan.insert(scan.end(), bad.begin(), bad.end());
    vl_image_result r{};
    EXPECT_EQ(vl_image_convert(scan.data(), scan.size(), 100, 100, 8, &r), VL_ERR);
}

// A PNG chunk announcing more bytes than the file holds is refused without
// allocating what it announces; a file whose first data chunk is empty
// (which no encoder writes) is refused too.
TEST(ImageConvert, RefusesPngChunksBeyondTheFile) {
    bytes png = make_png(solid(8, 8, 9, 9, 9));
    ASSERT_GT(png.size(), 45u);
    // The chunk after the 13-byte header chunk is the first data chunk.
    size_t idat = 8 + 8 + 13 + 4;
    ASSERT_EQ(memcmp(&png[idat + 4], "IDAT", 4), 0);
    vl_image_result r{};
    ASSERT_EQ(vl_image_convert(png.data(), png.size(), 10, 10, 8, &r), VL_OK);
    vl_image_result_free(&r);

    bytes huge = png;
    huge[idat] = 0x7F, huge[idat + 1] = 0xFF, huge[idat + 2] = 0xFF, huge[idat + 3] = 0x00;
    EXPECT_EQ(vl_image_convert(huge.data(), huge.size(), 10, 10, 8, &r), VL_ERR);

    const uint8_t empty_idat[] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
    bytes empty_first = png;
    empty_first.insert(empty_first.begin() + (long)idat, empty_idat, empty_idat + 12);
    EXPECT_EQ(vl_image_convert(empty_first.data(), empty_first.size(), 10, 10, 8, &r), VL_ERR);
}

namespace {

bytes unpack_line(const bytes &packed, size_t n) {
    bytes out;
    size_t i = 0;
    while (i < packed.size() && out.size() < n) {
        int8_t f = (int8_t)packed[i++];
        if (f >= 0) {
            out.insert(out.end(), packed.begin() + i, packed.begin() + i + f + 1);
            i += (size_t)f + 1;
        } else {
            out.insert(out.end(), (size_t)(1 - f), packed[i++]);
        }
    }
    return out;
}

bytes pack(const bytes &src, size_t cap = 0) {
    bytes dst(cap ? cap : src.size() * 2 + 2);
    size_t n = packbits_compress_line(src.data(), src.size(), dst.data(), dst.size());
    dst.resize(n);
    return dst;
}

} // namespace

TEST(PackBits, RunsAndLiterals) {
    struct Case {
        bytes src, packed;
    };
    const Case cases[] = {
        {bytes(128, 7), {0x81, 7}},
        {bytes(129, 7), {0x81, 7, 0x00, 7}},
        {bytes(130, 7), {0x81, 7, 0x01, 7, 7}},
        {{1, 2, 3}, {0x02, 1, 2, 3}},
        {{1, 1, 2}, {0x02, 1, 1, 2}}, // a pair stays in the literal block
        {{5, 1, 1}, {0x02, 5, 1, 1}}, // so does a pair at the row end
        {{1, 2, 2, 2, 3}, {0x00, 1, 0xFE, 2, 0x00, 3}},
        {{0, 0}, {0x01, 0, 0}},
        {{9, 9, 9}, {0xFE, 9}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pack(c.src), c.packed);

    // 200 distinct-neighbour bytes: a literal block of 128, then one of 72.
    bytes lit(200);
    for (size_t i = 0; i < lit.size(); i++)
        lit[i] = (uint8_t)i;
    bytes p = pack(lit);
    ASSERT_EQ(p.size(), 202u);
    EXPECT_EQ(p[0], 127);
    EXPECT_EQ(p[129], 71);

    EXPECT_EQ(pack(bytes(10, 1), 1).size(), 0u); // does not fit: 0
    EXPECT_EQ(pack(lit, 201).size(), 0u);

    // Three equal bytes at any place in a 40-byte row of distinct bytes end
    // the literal block right before them, and the rest is a literal again.
    for (size_t at = 1; at + 3 <= 40; at++) {
        bytes row(40);
        for (size_t i = 0; i < row.size(); i++)
            row[i] = (uint8_t)(i + 1);
        row[at] = row[at + 1] = row[at + 2] = 0xAA;
        bytes want = {(uint8_t)(at - 1)};
        want.insert(want.end(), row.begin(), row.begin() + (long)at);
        want.insert(want.end(), {0xFE, 0xAA});
        size_t rest = row.size() - at - 3;
        if (rest > 0) {
            want.push_back((uint8_t)(rest - 1));
            want.insert(want.end(), row.end() - (long)rest, row.end());
        }
        EXPECT_EQ(pack(row), want) << "three equal bytes at " << at;
    }
    // Pairs everywhere and no three alike: one literal block.
    bytes pairs;
    for (int i = 0; i < 20; i++)
        pairs.insert(pairs.end(), {(uint8_t)i, (uint8_t)i});
    bytes want = {39};
    want.insert(want.end(), pairs.begin(), pairs.end());
    EXPECT_EQ(pack(pairs), want);
}

TEST(PackBits, RoundTripWithinBound) {
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 300; iter++) {
        size_t n = 1 + rng() % 700;
        bytes src(n);
        int alphabet = 1 + (int)(rng() % 4);
        for (auto &b : src)
            b = (uint8_t)(rng() % alphabet);
        bytes p = pack(src);
        ASSERT_GT(p.size(), 0u);
        EXPECT_LE(p.size(), n + (n + 127) / 128);
        for (size_t i = 0; i < p.size(); i++)
            ASSERT_NE(p[i], 0x80); // flag -128 never used
        EXPECT_EQ(unpack_line(p, n), src);
    }
}

namespace {

// ---- EXIF orientation ----

// A TIFF block with one directory holding one Orientation entry, in either
// byte order, as cameras write it.
bytes exif_block(bool big_endian, int orientation) {
    bytes t;
    auto u16 = [&](unsigned v) {
        if (big_endian)
            t.insert(t.end(), {(uint8_t)(v >> 8), (uint8_t)v});
        else
            t.insert(t.end(), {(uint8_t)v, (uint8_t)(v >> 8)});
    };
    auto u32 = [&](uint32_t v) {
        if (big_endian) {
            u16(v >> 16), u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF), u16(v >> 16);
        }
    };
    uint8_t order = big_endian ? 'M' : 'I';
    t.insert(t.end(), {order, order});
    u16(42);
    u32(8);
    u16(1);                             // one entry
    u16(0x0112), u16(3), u32(1);        // Orientation, SHORT, one value
    u16((unsigned)orientation), u16(0); // the value, padded to four bytes
    u32(0);                             // no next directory
    return t;
}

// `png` with an eXIf chunk holding `tiff` right after its header chunk.
bytes with_exif_chunk(const bytes &png, const bytes &tiff) {
    bytes chunk(4);
    vl_store_be32(chunk.data(), (uint32_t)tiff.size());
    chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
    chunk.insert(chunk.end(), tiff.begin(), tiff.end());
    uint32_t crc = (uint32_t)crc32(0, chunk.data() + 4, (uInt)(tiff.size() + 4));
    chunk.resize(chunk.size() + 4);
    vl_store_be32(&chunk[chunk.size() - 4], crc);
    bytes out(png.begin(), png.begin() + 33); // signature and IHDR
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

// Cube indices of the six colours of the orientation fixture.
enum : int { R = 35, G = 185, B = 210, Y = 5, K = 215, W = 0 };

// Stored as   R G B
//             Y K W
bytes orientation_fixture_png() {
    const uint8_t px[6][3] = {{255, 0, 0},   {0, 255, 0}, {0, 0, 255},
                              {255, 255, 0}, {0, 0, 0},   {255, 255, 255}};
    rgba_image img{3, 2, bytes(3 * 2 * 4)};
    for (int i = 0; i < 6; i++) {
        memcpy(&img.px[(size_t)i * 4], px[i], 3);
        img.px[(size_t)i * 4 + 3] = 255;
    }
    return make_png(img);
}

} // namespace

// Each EXIF orientation, written either way round, turns the picture the
// way EXIF defines it, so that it reaches the Mac as the camera held it.
TEST(ImageExif, EveryOrientationOfAPngComesOutUpright) {
    const struct {
        int orientation;
        int w, h;
        std::vector<int> upright;
    } cases[] = {
        {1, 3, 2, {R, G, B, Y, K, W}}, {2, 3, 2, {B, G, R, W, K, Y}}, {3, 3, 2, {W, K, Y, B, G, R}},
        {4, 3, 2, {Y, K, W, R, G, B}}, {5, 2, 3, {R, Y, G, K, B, W}}, {6, 2, 3, {Y, R, K, G, W, B}},
        {7, 2, 3, {W, B, K, G, Y, R}}, {8, 2, 3, {B, W, G, K, R, Y}},
    };
    const bytes png = orientation_fixture_png();
    for (const auto &c : cases)
        for (bool big : {true, false}) {
            converted got =
                convert(with_exif_chunk(png, exif_block(big, c.orientation)), 100, 100, 8);
            std::string name =
                "orientation " + std::to_string(c.orientation) + (big ? " MM" : " II");
            ASSERT_EQ(got.rc, VL_OK) << name;
            EXPECT_EQ(got.r.width, c.w) << name;
            EXPECT_EQ(got.r.height, c.h) << name;
            EXPECT_EQ(got.pixels, c.upright) << name;
        }
}

// An EXIF block that is not what it claims leaves the picture as stored;
// none of them reads outside the block.
TEST(ImageExif, BrokenBlocksLeaveThePictureAsStored) {
    bytes good = exif_block(true, 6);
    auto patched = [&good](size_t at, std::initializer_list<uint8_t> b) {
        bytes t = good;
        std::copy(b.begin(), b.end(), t.begin() + (long)at);
        return t;
    };
    const struct {
        const char *name;
        bytes tiff;
    } cases[] = {
        {"too short", bytes(good.begin(), good.begin() + 7)},
        {"no byte order", patched(0, {'M', 'I'})},
        {"not 42", patched(2, {0, 43})},
        {"directory beyond the block", patched(4, {0, 0, 0x10, 0})},
        {"the tag past the block's end",
         [&] {
             bytes t = patched(8, {0x7F, 0xFF}); // many entries, the first another tag
             t[10] = 0x01, t[11] = 0x00;
             return t;
         }()},
        {"entry cut off", bytes(good.begin(), good.begin() + 20)},
        {"not a SHORT", patched(12, {0, 4})},
        {"two values", patched(14, {0, 0, 0, 2})},
        {"orientation 0", patched(18, {0, 0})},
        {"orientation 9", patched(18, {0, 9})},
    };
    const bytes png = orientation_fixture_png();
    for (const auto &c : cases) {
        converted got = convert(with_exif_chunk(png, c.tiff), 100, 100, 8);
        ASSERT_EQ(got.rc, VL_OK) << c.name;
        EXPECT_EQ(got.r.width, 3) << c.name;
        EXPECT_EQ(got.pixels, (std::vector<int>{R, G, B, Y, K, W})) << c.name;
    }
}

namespace {

std::string corpus_path(const std::string &name) {
    return std::string(VL_PICTURE_CORPUS) + "/" + name;
}

bool corpus_present() {
    return std::filesystem::is_directory(VL_PICTURE_CORPUS);
}

// Mean difference of two 4-bit pictures of the same size, in gray levels.
double mean_difference(const std::vector<int> &a, const std::vector<int> &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        sum += std::abs(a[i] - b[i]);
    return a.empty() ? 0 : sum / (double)a.size();
}

// libjpeg-turbo's own decode of a JPEG at eighths / 8 of its size, as RGBA.
rgba_image jpeg_decoded_at(const bytes &file, unsigned eighths) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), (unsigned long)file.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = eighths;
    cinfo.scale_denom = 8;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    rgba_image img{(int)cinfo.output_width, (int)cinfo.output_height, {}};
    bytes row((size_t)img.w * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (int x = 0; x < img.w; x++)
            img.px.insert(img.px.end(), {row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255});
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return img;
}

} // namespace

// A JPEG whose fitted size is an exact eighth of its own is shrunk by the
// decoder's scaled inverse DCT alone: the result is the library's decode at
// that scale, pixel for pixel, with no resampling after it. A picture that
// already fits is decoded at its own scale, even where a smaller eighth would
// round up to the same number of pixels.
TEST(ImageConvert, CorpusJpegShrunkByTheDecoderAlone) {
    if (!corpus_present()) GTEST_SKIP() << "no picture corpus";
    struct Case {
        const char *name;
        int box_w, box_h;
        unsigned eighths;
        int w, h;
    };
    const Case cases[] = {
        {"jpeg/irs-cat.jpg", 200, 150, 5, 200, 150}, // 320 x 240
        {"jpeg/hopper.jpg", 48, 48, 3, 48, 48},      // 128 x 128
        {"jpeg/hopper.jpg", 16, 100, 1, 16, 16},
        {"jpeg/app13.jpg", 200, 150, 8, 4, 4}, // fits; 7/8 of 4 rounds up to 4
    };
    for (const Case &c : cases) {
        bytes file = read_bytes(corpus_path(c.name));
        ASSERT_FALSE(file.empty()) << c.name;
        rgba_image ref = jpeg_decoded_at(file, c.eighths);
        ASSERT_EQ(ref.w, c.w) << c.name;
        ASSERT_EQ(ref.h, c.h) << c.name;
        converted got = convert(file, c.box_w, c.box_h, 8);
        ASSERT_EQ(got.rc, VL_OK) << c.name;
        EXPECT_EQ(got.r.width, c.w) << c.name;
        EXPECT_EQ(got.r.height, c.h) << c.name;
        EXPECT_EQ(got.pixels, expected_pixels(ref, 8)) << c.name << " at " << c.eighths << "/8";
    }
}

// The public orientation set: the same portrait stored in each of the
// eight ways with its EXIF tag saying which. Turned upright, each is the
// untagged original again, up to JPEG's re-encoding; turned wrongly (or not
// at all) it is a different picture, several gray levels away on average.
TEST(ImageExif, CorpusJpegOrientationsMatchTheUprightOriginal) {
    if (!corpus_present()) GTEST_SKIP() << "no picture corpus";
    converted upright = convert(read_bytes(corpus_path("jpeg/hopper.jpg")), 200, 150, 4);
    ASSERT_EQ(upright.rc, VL_OK);
    ASSERT_EQ(upright.r.width, 128);
    for (int o = 2; o <= 8; o++) {
        std::string name = "jpeg/hopper_orientation_" + std::to_string(o) + ".jpg";
        converted got = convert(read_bytes(corpus_path(name)), 200, 150, 4);
        ASSERT_EQ(got.rc, VL_OK) << name;
        ASSERT_EQ(got.pixels.size(), upright.pixels.size()) << name;
        EXPECT_LT(mean_difference(got.pixels, upright.pixels), 0.5) << name;
    }
    // A 2 x 1 picture tagged 8 is 1 x 2 upright, and fits a 1 x 2 box whole.
    converted tall = convert(read_bytes(corpus_path("jpeg/orientation_rectangle.jpg")), 1, 2, 8);
    ASSERT_EQ(tall.rc, VL_OK);
    EXPECT_EQ(tall.r.width, 1);
    EXPECT_EQ(tall.r.height, 2);
}

// A GIF whose frame leaves a strip of the screen uncovered, with the
// screen's background colour (a dark brown) being the frame's transparent
// index: the strip stays transparent and so reaches the Mac white.
TEST(ImageConvert, GifBackgroundThatIsTheTransparentIndexIsNotPainted) {
    if (!corpus_present()) GTEST_SKIP() << "no picture corpus";
    converted got =
        convert(read_bytes(corpus_path("gif/dispose_bgnd_transparency.gif")), 100, 100, 8);
    ASSERT_EQ(got.rc, VL_OK);
    ASSERT_EQ(got.r.width, 38); // the screen; the frame covers columns 0 to 26
    ASSERT_EQ(got.r.height, 32);
    int painted = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 27; x < 38; x++)
            painted += got.pixels[(size_t)y * 38 + x] != 0;
    EXPECT_EQ(painted, 0);
}

// The fractional shrink left after the block averages keeps a plain colour
// exactly that colour at any ratio (its weights add up to one), and keeps
// an edge where it was, blurred by at most one output pixel.
TEST(ImageConvert, FractionalShrinkKeepsColoursAndEdges) {
    const struct {
        const char *name;
        int w, h, box_w, box_h, out_w, out_h;
    } cases[] = {
        {"a photo's 227 x 149 into 200 x 150", 227, 149, 200, 150, 200, 131},
        {"just over the box", 201, 100, 200, 200, 200, 99},
        {"ten to one along a single row", 1000, 1, 100, 100, 100, 1},
        {"three to two", 300, 30, 200, 200, 200, 20},
    };
    for (const auto &c : cases) {
        // White and gray 170 sit on a 4-bit level's lower edge: one unit
        // lost anywhere in the weights shows as the next level.
        for (uint8_t level : {255, 170}) {
            rgba_image img = solid(c.w, c.h, level, level, level);
            converted got = convert(make_png(img), c.box_w, c.box_h, 4);
            ASSERT_EQ(got.rc, VL_OK) << c.name;
            EXPECT_EQ(got.r.width, c.out_w) << c.name;
            EXPECT_EQ(got.r.height, c.out_h) << c.name;
            int want = 15 - level / 17;
            EXPECT_EQ(std::count(got.pixels.begin(), got.pixels.end(), want),
                      (long)got.pixels.size())
                << c.name;
        }
        // Black on the left 40%, white on the right.
        rgba_image edge = solid(c.w, c.h, 255, 255, 255);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w * 2 / 5; x++)
                memset(&edge.px[((size_t)y * c.w + x) * 4], 0, 3);
        converted got = convert(make_png(edge), c.box_w, c.box_h, 4);
        ASSERT_EQ(got.rc, VL_OK) << c.name;
        int split = c.out_w * 2 / 5;
        for (int y = 0; y < c.out_h; y++)
            for (int x = 0; x < c.out_w; x++) {
                int v = got.pixels[(size_t)y * c.out_w + x];
                int want = x < split - 1 ? 15 : x > split ? 0 : v; // the edge may be gray
                EXPECT_EQ(v, want) << c.name << " at " << x;
            }
    }
}

// Every picture of the public corpus (the PngSuite, libjpeg-turbo's,
// Pillow's and image-rs's JPEG and GIF test files) converts or is refused,
// at every depth and in a small and a large box, and whatever converts has
// the layout of a Mac bitmap within the box. Every PngSuite picture that
// the suite does not mark as broken (its "x" files) converts.
TEST(ImageConvert, EveryCorpusPictureConvertsOrIsRefused) {
    if (!corpus_present()) GTEST_SKIP() << "no picture corpus";
    int files = 0, converted_count = 0;
    for (const char *folder : {"png", "jpeg", "gif"}) {
        std::vector<std::filesystem::path> paths;
        for (const auto &e : std::filesystem::directory_iterator(corpus_path(folder)))
            paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());
        for (const auto &p : paths) {
            bytes file = read_bytes(p.string());
            std::string name = std::string(folder) + "/" + p.filename().string();
            bool broken_on_purpose = name.rfind("png/x", 0) == 0;
            files++;
            for (int depth : {1, 4, 8})
                for (auto box : {std::pair{24, 24}, std::pair{1024, 768}}) {
                    converted got = convert(file, box.first, box.second, depth);
                    if (name.rfind("png/", 0) == 0 && !broken_on_purpose) {
                        EXPECT_EQ(got.rc, VL_OK) << name;
                    }
                    if (got.rc != VL_OK) continue;
                    converted_count++;
                    EXPECT_TRUE(got.unpacked && got.pads_zero) << name;
                    EXPECT_LE(got.r.width, box.first) << name;
                    EXPECT_LE(got.r.height, box.second) << name;
                    EXPECT_GE(got.r.width, 1) << name;
                }
        }
    }
    EXPECT_GT(files, 250);
    EXPECT_GT(converted_count, 6 * 200);
}
