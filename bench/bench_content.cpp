// Content conversion benchmarks: the picture converter against a plain
// stb_image decode of the same file (the decoder the converter used before
// it moved to libjpeg-turbo, libpng and giflib; compiled here only, as the
// reference), the conversion of every JPEG photo of the public picture
// corpus against libjpeg-turbo decoding it at the same DCT scale, the PICT
// decoder's input rate, and the text pipeline (emoji filter, then markdown)
// on a message-sized text. Inputs are made here, procedurally, or read from
// the corpus beside the repository, so no large files live in it.
#include "content/converter.h"
#include "content/emoji.h"
#include "content/markdown.h"
#include "content/pict_decode.h"
#include "core/bytes.h"
#include "core/log.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
// The decoder the converter used to have, for the decode-only reference.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using bytes = std::vector<uint8_t>;

// stb_image_write may hand over its output in several pieces, so each call appends to the vector
// that the caller passed as the context pointer.
void append_cb(void *ctx, void *data, int size) {
    bytes *out = (bytes *)ctx;
    out->insert(out->end(), (uint8_t *)data, (uint8_t *)data + size);
}

// Smooth shading, a few shapes and some grain: compresses like a photo.
bytes photo_rgb(int w, int h) {
    bytes px((size_t)w * h * 3);
    // A fixed seed gives the same pixels on every run, which keeps file sizes and timings
    // comparable.
    uint32_t seed = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the grain runs from -8 to 7. The low bits of such
            // a generator repeat after short periods and would show as a pattern.
            int grain = (int)(seed >> 28) - 8;
            float fx = (float)x / (float)w, fy = (float)y / (float)h;
            float r = 90 + 120 * fx + 30 * std::sin(fy * 9.0f);
            float g = 60 + 150 * fy + 25 * std::cos(fx * 7.0f);
            float b = 180 - 100 * fx * fy;
            float dx = fx - 0.6f, dy = fy - 0.4f;
            if (dx * dx + dy * dy < 0.02f) r = 235, g = 205, b = 60;
            if (std::fabs(fx - 0.2f) < 0.05f && fy > 0.5f) r = 40, g = 50, b = 45;
            uint8_t *p = &px[((size_t)y * w + x) * 3];
            // The same grain goes into all three channels, so it changes brightness rather than
            // hue. Clamping comes before the cast because converting a float outside the range of
            // uint8_t is undefined.
            p[0] = (uint8_t)std::fmin(255.f, std::fmax(0.f, r + (float)grain));
            p[1] = (uint8_t)std::fmin(255.f, std::fmax(0.f, g + (float)grain));
            p[2] = (uint8_t)std::fmin(255.f, std::fmax(0.f, b + (float)grain));
        }
    return px;
}

// The lambda runs on the first call only, and later calls return the same buffer. Benchmarks fetch
// it before their loop, so drawing and encoding are not timed.
const bytes &photo_jpeg() {
    static bytes jpeg = [] {
        bytes out;
        bytes px = photo_rgb(1024, 768);
        stbi_write_jpg_to_func(append_cb, &out, 1024, 768, 3, px.data(), 85);
        return out;
    }();
    return jpeg;
}

const bytes &avatar_png() {
    static bytes png = [] {
        bytes rgb = photo_rgb(128, 128);
        bytes rgba(128 * 128 * 4);
        for (int y = 0; y < 128; y++)
            for (int x = 0; x < 128; x++) {
                size_t i = (size_t)y * 128 + x;
                memcpy(&rgba[i * 4], &rgb[i * 3], 3);
                int dx = x - 64, dy = y - 64;
                // The circle has radius 64 around (64, 64) and excludes its edge: at x = 64, row 0
                // gives 4096, which is not below 4096, so it is transparent, while row 1 gives
                // 3969 and is opaque.
                rgba[i * 4 + 3] = dx * dx + dy * dy < 64 * 64 ? 255 : 0; // round avatar
            }
        bytes out;
        // The last argument is the row stride in bytes, 512 here, as the rows have no padding.
        stbi_write_png_to_func(append_cb, &out, 128, 128, 4, rgba.data(), 128 * 4);
        return out;
    }();
    return png;
}

void put16(bytes &b, unsigned v) {
    b.resize(b.size() + 2);
    vl_store_be16(&b[b.size() - 2], (uint16_t)v);
}
void put32(bytes &b, uint32_t v) {
    b.resize(b.size() + 4);
    vl_store_be32(&b[b.size() - 4], v);
}
void put_rect(bytes &b, int t, int l, int btm, int r) {
    put16(b, t), put16(b, l), put16(b, btm), put16(b, r);
}

// A 640 x 480 version-2 picture with one 32-bit DirectBits raster, pack
// type 4, three planar components per row.
const bytes &photo_pict() {
    static bytes pict = [] {
        const int w = 640, h = 480;
        bytes px = photo_rgb(w, h);
        // A PICT file starts with 512 bytes that are not part of the picture; the picture's own
        // size word and frame follow.
        bytes b(512, 0);
        put16(b, 0);
        put_rect(b, 0, 0, h, w);
        // Version opcode, version number and header opcode. The 24 zero bytes added next are the
        // header opcode's fixed-length data, and a reader would lose its place without them.
        put16(b, 0x0011), put16(b, 0x02FF), put16(b, 0x0C00);
        b.resize(b.size() + 24, 0);
        put16(b, 0x009A);
        put32(b, 0xFF);
        // The high bit marks a pixel map rather than a plain bitmap. The row is 640 * 4 = 2560
        // bytes, or 0x0A00, so the word becomes 0x8A00.
        put16(b, 0x8000 | (w * 4));
        put_rect(b, 0, 0, h, w);
        // Pack type 4 selects run-length packing by component. The resolutions are 16.16 fixed
        // point, so 72 dpi is 72 << 16.
        put16(b, 0), put16(b, 4), put32(b, 0), put32(b, 72 << 16), put32(b, 72 << 16);
        put16(b, 16), put16(b, 32), put16(b, 3), put16(b, 8);
        put32(b, 0), put32(b, 0), put32(b, 0);
        put_rect(b, 0, 0, h, w), put_rect(b, 0, 0, h, w), put16(b, 0);
        // One row is 1920 bytes before packing. PackBits adds about one byte per 128 literals in
        // the worst case, so 3904 bytes leave ample room.
        bytes planar(3 * w), packed(6 * w + 64);
        for (int y = 0; y < h; y++) {
            // Each row is regrouped into all reds, then all greens, then all blues: the green of
            // pixel 2 lands at 640 + 2 = 642. Runs are longer that way than with interleaved
            // components.
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++)
                    planar[c * w + x] = px[((size_t)y * w + x) * 3 + c];
            size_t n =
                packbits_compress_line(planar.data(), planar.size(), packed.data(), packed.size());
            // The packed length takes two bytes because the row size is above 250; narrower
            // rasters use a single byte.
            put16(b, (unsigned)n);
            b.insert(b.end(), packed.begin(), packed.begin() + (long)n);
        }
        // Version 2 opcodes start on even offsets, and the packed rows can add up to an odd
        // length, so a pad byte may be needed before the end opcode.
        if (b.size() % 2) b.push_back(0);
        put16(b, 0x00FF);
        return b;
    }();
    return pict;
}

// About 2000 bytes of chat: markdown, custom and Unicode emoji, accents.
const std::string &message() {
    static std::string text = [] {
        const std::string parts[] = {
            "Hey **everyone**, the *new build* is up <:party_parrot:123456789012> ",
            "\xF0\x9F\x8E\x89 check `make test` before merging!\n",
            "> quoted reply with _emphasis_ and ~~old text~~ ||spoiler||\n",
            "- first item \xE2\x9C\x85 done\n- second item \xE2\x9D\x8C caf\xC3\xA9 na\xC3\xAFve\n",
            "```cpp\nint main() { return 0; }\n```\n",
            "plain words plain words plain words plain words \xF0\x9F\x94\xA5\xF0\x9F\x91\x8D\n",
        };
        std::string s;
        // Whole parts are added in turn until the text reaches 2000 bytes, then the surplus is
        // cut. The cut counts bytes, not characters.
        for (int i = 0; s.size() < 2000; i++)
            s += parts[i % 6];
        s.resize(2000);
        return s;
    }();
    return text;
}

void BM_JpegDecodeOnly(benchmark::State &state) {
    const bytes &jpeg = photo_jpeg();
    for (auto _ : state) {
        int w, h, c;
        // The final 4 asks for RGBA whatever the file holds; c receives the file's own channel
        // count.
        uint8_t *px = stbi_load_from_memory(jpeg.data(), (int)jpeg.size(), &w, &h, &c, 4);
        // Keeps the compiler from dropping a decode whose pixels are never read.
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
    state.counters["file_kB"] = (double)jpeg.size() / 1024.0;
}
BENCHMARK(BM_JpegDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_PngDecodeOnly(benchmark::State &state) {
    const bytes &png = avatar_png();
    for (auto _ : state) {
        int w, h, c;
        uint8_t *px = stbi_load_from_memory(png.data(), (int)png.size(), &w, &h, &c, 4);
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
}
BENCHMARK(BM_PngDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_ImageConvertPhoto(benchmark::State &state) {
    const bytes &jpeg = photo_jpeg();
    int depth = (int)state.range(0);
    for (auto _ : state) {
        vl_image_result r;
        if (vl_image_convert(jpeg.data(), jpeg.size(), 200, 150, depth, &r) != VL_OK) {
            state.SkipWithError("convert failed");
            break;
        }
        benchmark::DoNotOptimize(r.data);
        vl_image_result_free(&r);
    }
}
BENCHMARK(BM_ImageConvertPhoto)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// ---- conversion against the decoder's own cost ----

// libjpeg-turbo decoding to RGB at eighths / 8 scale, nothing else: the
// floor under any conversion of the file. False when the file does not decode.
bool jpeg_decode_at(const bytes &file, unsigned eighths) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    err.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), (unsigned long)file.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = eighths;
    cinfo.scale_denom = 8;
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    size_t row_len = (size_t)cinfo.output_width * (size_t)cinfo.output_components;
    bytes px(row_len * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = px.data() + (size_t)cinfo.output_scanline * row_len;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(px.data());
    return true;
}

// The DCT scale a conversion of a w x h JPEG to out_w x out_h decodes at:
// the fewest eighths whose exact size still covers the output, whichever
// way up the output came (an EXIF orientation may have turned it).
unsigned eighths_for(int w, int h, int out_w, int out_h) {
    if ((w > h) != (out_w > out_h)) std::swap(out_w, out_h);
    unsigned n = 1;
    while (n < 8 && ((long)w * n < (long)out_w * 8 || (long)h * n < (long)out_h * 8))
        n++;
    return n;
}

bool jpeg_size(const bytes &file, int *w, int *h) {
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return false;
    int c = 0;
    return stbi_info_from_memory(file.data(), (int)file.size(), w, h, &c) != 0;
}

// The middle of a set of round times: unlike the mean, one round slowed by
// another process on a shared machine does not move it.
double median_us(std::vector<double> *t) {
    if (t->empty()) return 0.0;
    std::nth_element(t->begin(), t->begin() + (ptrdiff_t)(t->size() / 2), t->end());
    return (*t)[t->size() / 2];
}

// Conversion to a 200 x 150 box at `depth` against the bare decode at the
// same scale. Each iteration runs both, the order alternating so neither
// side always finds the caches warmed by the other; `ratio` is the median
// conversion round over the median decode round, which load on other cores
// moves far less than a ratio of sums.
void convert_against_decode(benchmark::State &state, const bytes &file, int depth) {
    int w = 0, h = 0;
    vl_image_result probe;
    if (!jpeg_size(file, &w, &h) ||
        vl_image_convert(file.data(), file.size(), 200, 150, depth, &probe) != VL_OK) {
        state.SkipWithError("not a decodable JPEG");
        return;
    }
    unsigned eighths = eighths_for(w, h, probe.width, probe.height);
    vl_image_result_free(&probe);
    using clock = std::chrono::steady_clock;
    auto us = [](clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    std::vector<double> decoding, converting;
    bool convert_first = false;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            clock::time_point t0 = clock::now();
            if ((side == 0) == convert_first) {
                jpeg_decode_at(file, eighths);
                decoding.push_back(us(clock::now() - t0));
                continue;
            }
            vl_image_result r;
            if (vl_image_convert(file.data(), file.size(), 200, 150, depth, &r) != VL_OK) {
                state.SkipWithError("convert failed");
                return;
            }
            benchmark::DoNotOptimize(r.data);
            vl_image_result_free(&r);
            converting.push_back(us(clock::now() - t0));
        }
        convert_first = !convert_first;
    }
    double dec = median_us(&decoding), conv = median_us(&converting);
    state.counters["decode_us"] = dec;
    state.counters["convert_us"] = conv;
    state.counters["ratio"] = dec > 0 ? conv / dec : 0.0;
    state.counters["scale"] = eighths / 8.0;
}

// Every JPEG of the corpus that is a picture rather than a fault (those
// under 4 KB are test fixtures of one marker or a few pixels), at 1- and
// 8-bit depth, and the procedural photo above.
int register_corpus_photos() {
    static std::vector<std::pair<std::string, bytes>> files;
    files.emplace_back("bench-photo", photo_jpeg());
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(VL_PICTURE_CORPUS) / "jpeg";
    std::vector<std::filesystem::path> paths;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto &p : paths) {
        std::ifstream in(p, std::ios::binary);
        bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int w = 0, h = 0;
        if (data.size() < 4096 || !jpeg_size(data, &w, &h)) continue;
        files.emplace_back(p.filename().string(), std::move(data));
    }
    for (const auto &f : files)
        for (int depth : {1, 8}) {
            std::string name = "BM_ConvertVsDecode/" + f.first + "/" + std::to_string(depth);
            const bytes *file = &f.second;
            benchmark::RegisterBenchmark(name.c_str(), [file, depth](benchmark::State &s) {
                convert_against_decode(s, *file, depth);
            })->Unit(benchmark::kMicrosecond);
        }
    return 0;
}
const int corpus_photos_registered = register_corpus_photos();

void BM_ImageConvertAvatar(benchmark::State &state) {
    const bytes &png = avatar_png();
    int depth = (int)state.range(0);
    for (auto _ : state) {
        vl_image_result r;
        if (vl_image_convert(png.data(), png.size(), 24, 24, depth, &r) != VL_OK) {
            state.SkipWithError("convert failed");
            break;
        }
        benchmark::DoNotOptimize(r.data);
        vl_image_result_free(&r);
    }
}
BENCHMARK(BM_ImageConvertAvatar)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// A 6300 x 6300 RGB PNG of four plain quadrants, deflated a row at a time:
// a few hundred KB on the wire and 151 MiB as decoded RGBA, the shape of a
// hostile post. Converting it to a Mac screen shrinks it while decoding.
const bytes &huge_png() {
    static const bytes png = [] {
        const int side = 6300;
        auto be32 = [](bytes *out, uint32_t v) {
            for (int s = 24; s >= 0; s -= 8)
                out->push_back((uint8_t)(v >> s));
        };
        auto chunk = [&be32](bytes *out, const char *type, const bytes &data) {
            be32(out, (uint32_t)data.size());
            size_t start = out->size();
            out->insert(out->end(), type, type + 4);
            out->insert(out->end(), data.begin(), data.end());
            be32(out, (uint32_t)crc32(0, out->data() + start, (uInt)(data.size() + 4)));
        };
        bytes rows[2];
        for (int half = 0; half < 2; half++) {
            rows[half].assign(1, 0);
            for (int x = 0; x < side; x++) {
                uint8_t px[3] = {200, 30, 30};
                if (x >= side / 2) px[1] = 200, px[0] = 30;
                if (half) px[0] = px[1] = x >= side / 2 ? 255 : 30, px[2] = 200;
                rows[half].insert(rows[half].end(), px, px + 3);
            }
        }
        z_stream z{};
        deflateInit(&z, 9);
        bytes packed, buf(1 << 16);
        for (int y = 0; y <= side; y++) {
            const bytes &row = rows[y >= side / 2];
            z.next_in = y < side ? (Bytef *)row.data() : nullptr;
            z.avail_in = y < side ? (uInt)row.size() : 0;
            do {
                z.next_out = buf.data();
                z.avail_out = (uInt)buf.size();
                deflate(&z, y < side ? Z_NO_FLUSH : Z_FINISH);
                packed.insert(packed.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        bytes ihdr;
        be32(&ihdr, side);
        be32(&ihdr, side);
        ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
        chunk(&out, "IHDR", ihdr);
        chunk(&out, "IDAT", packed);
        chunk(&out, "IEND", {});
        return out;
    }();
    return png;
}

void BM_ImageConvertHugePng(benchmark::State &state) {
    const bytes &png = huge_png();
    for (auto _ : state) {
        vl_image_result r;
        if (vl_image_convert(png.data(), png.size(), 1024, 768, 8, &r) != VL_OK) {
            state.SkipWithError("convert failed");
            break;
        }
        benchmark::DoNotOptimize(r.data);
        vl_image_result_free(&r);
    }
}
BENCHMARK(BM_ImageConvertHugePng)->Unit(benchmark::kMillisecond);

void BM_PictDecode(benchmark::State &state) {
    // Keeps messages below warning level from adding to the timed loop.
    vlr_log_set_level(VLR_LOG_WARN);
    const bytes &pict = photo_pict();
    for (auto _ : state) {
        size_t len = 0;
        uint8_t *png = pict_decode_to_png(pict.data(), pict.size(), &len);
        if (!png) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(png);
        free(png);
    }
    // The rate counts bytes of the packed PICT file, not decoded pixels, so it depends on how well
    // the rows packed.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pict.size());
    state.counters["file_kB"] = (double)pict.size() / 1024.0;
}
BENCHMARK(BM_PictDecode)->Unit(benchmark::kMillisecond);

void BM_TextPipeline(benchmark::State &state) {
    const std::string &msg = message();
    std::vector<char> buf(4096);
    for (auto _ : state) {
        // The filter writes from the untouched message into buf, so every round starts from the
        // same text although the next step edits buf in place.
        size_t n = vl_strip_emoji(msg.data(), msg.size(), buf.data(), buf.size());
        // Takes the filtered length and the full capacity, since formatting may need room beyond
        // the n bytes in use.
        n = vl_format_markdown(buf.data(), n, buf.size());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)msg.size());
}
BENCHMARK(BM_TextPipeline);

} // namespace
