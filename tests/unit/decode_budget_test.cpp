// The shared decode budget (waiting, refusing, giving back on every path) and
// the conversion of pictures far larger than their target, which must be
// shrunk row by row so that memory follows the target size.
#include "content/converter.h"
#include "content/decode_budget.h"
#include "test_files.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A sanitizer's shadow memory and quarantine say nothing of the converter's
// own peak, so the measurement is left to the plain build there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool MEASURE_PEAK = false;
#else
const bool MEASURE_PEAK = true;
#endif

using ms = std::chrono::milliseconds;
using bytes = std::vector<uint8_t>;

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return (long)std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - since).count();
}

TEST(DecodeBudget, TakesWithinAndRefusesBeyondAtOnce) {
    vl_decode_budget b;
    vl_decode_budget_init(&b, 1000);
    ASSERT_EQ(vl_decode_budget_take(&b, 600, 0, nullptr, nullptr), VL_OK);
    ASSERT_EQ(vl_decode_budget_take(&b, 400, 0, nullptr, nullptr), VL_OK);
    EXPECT_EQ(vl_decode_budget_in_use(&b), 1000u);
    // More than the whole budget: refused without waiting, even with a wait allowed.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vl_decode_budget_take(&b, 1001, 5000, nullptr, nullptr), VL_ERR_NOMEM);
    EXPECT_LT(elapsed_ms(start), 100);
    vl_decode_budget_give(&b, 600);
    vl_decode_budget_give(&b, 400);
    EXPECT_EQ(vl_decode_budget_in_use(&b), 0u);
}

TEST(DecodeBudget, WaitsForRoomUntilGivenBack) {
    vl_decode_budget b;
    vl_decode_budget_init(&b, 1000);
    ASSERT_EQ(vl_decode_budget_take(&b, 800, 0, nullptr, nullptr), VL_OK);
    std::thread holder([&b] {
        std::this_thread::sleep_for(ms(200));
        vl_decode_budget_give(&b, 800);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vl_decode_budget_take(&b, 500, 5000, nullptr, nullptr), VL_OK);
    long waited = elapsed_ms(start);
    holder.join();
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 2000);
    EXPECT_EQ(vl_decode_budget_in_use(&b), 500u);
}

struct stop_case {
    const char *name;
    int wait_ms;
    bool closes; // the caller's session closes while it waits
    long min_ms, max_ms;
};

TEST(DecodeBudget, WaitIsBoundedAndEndsWhenNoLongerWanted) {
    const stop_case cases[] = {
        {"time runs out", 300, false, 250, 1500},
        {"session closes", 10000, true, 100, 1500},
    };
    for (const stop_case &c : cases) {
        vl_decode_budget b;
        vl_decode_budget_init(&b, 1000);
        ASSERT_EQ(vl_decode_budget_take(&b, 1000, 0, nullptr, nullptr), VL_OK) << c.name;
        std::atomic<bool> open{true};
        std::thread closer([&] {
            if (!c.closes) return;
            std::this_thread::sleep_for(ms(150));
            open = false;
        });
        auto wanted = [](void *ctx) { return ((std::atomic<bool> *)ctx)->load(); };
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(vl_decode_budget_take(&b, 1, c.wait_ms, wanted, &open), VL_ERR) << c.name;
        long waited = elapsed_ms(start);
        closer.join();
        EXPECT_GE(waited, c.min_ms) << c.name;
        EXPECT_LT(waited, c.max_ms) << c.name;
        EXPECT_EQ(vl_decode_budget_in_use(&b), 1000u) << c.name << ": nothing taken";
    }
}

// ---- pictures made here, too large to keep whole in a test ----

// Four quadrants of plain colours, so that the shrunk picture can be checked
// at a few points whatever the filter.
struct quadrants {
    int w, h;
    uint8_t colour[4][3]; // top left, top right, bottom left, bottom right
    const uint8_t *at(int x, int y) const {
        return colour[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
    }
};

const quadrants PATTERN = {6300, 6300, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};

void put_be32(bytes *out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out->push_back((uint8_t)(v >> s));
}

void put_chunk(bytes *out, const char *type, const uint8_t *data, size_t len) {
    put_be32(out, (uint32_t)len);
    size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data, data + len);
    put_be32(out, (uint32_t)crc32(0, out->data() + start, (uInt)(len + 4)));
}

// An RGB PNG of the pattern, deflated a row at a time (Adam7 passes when
// interlaced), so that making it never holds the picture whole.
bytes make_big_png(const quadrants &q, bool interlaced) {
    bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t ihdr[13];
    for (int i = 0; i < 4; i++) {
        ihdr[i] = (uint8_t)(q.w >> (24 - 8 * i));
        ihdr[4 + i] = (uint8_t)(q.h >> (24 - 8 * i));
    }
    ihdr[8] = 8, ihdr[9] = 2, ihdr[10] = 0, ihdr[11] = 0, ihdr[12] = interlaced ? 1 : 0;
    put_chunk(&out, "IHDR", ihdr, sizeof ihdr);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    bytes packed, row, chunk(1 << 16);
    auto feed = [&](const uint8_t *p, size_t n, int flush) {
        z.next_in = (Bytef *)p;
        z.avail_in = (uInt)n;
        do {
            z.next_out = chunk.data();
            z.avail_out = (uInt)chunk.size();
            deflate(&z, flush);
            packed.insert(packed.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    static const int sx[7] = {0, 4, 0, 2, 0, 1, 0}, sy[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < (interlaced ? 7 : 1); pass++) {
        int x0 = interlaced ? sx[pass] : 0, y0 = interlaced ? sy[pass] : 0;
        int xs = interlaced ? dx[pass] : 1, ys = interlaced ? dy[pass] : 1;
        if (x0 >= q.w) continue;
        for (int y = y0; y < q.h; y += ys) {
            row.assign(1, 0); // filter: none
            for (int x = x0; x < q.w; x += xs)
                row.insert(row.end(), q.at(x, y), q.at(x, y) + 3);
            feed(row.data(), row.size(), Z_NO_FLUSH);
        }
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    put_chunk(&out, "IDAT", packed.data(), packed.size());
    put_chunk(&out, "IEND", nullptr, 0);
    return out;
}

int gif_write_mem(GifFileType *gif, const GifByteType *data, int n) {
    bytes *out = (bytes *)gif->UserData;
    out->insert(out->end(), data, data + n);
    return n;
}

// A GIF of the pattern with a four-colour palette, written a line at a time
// (in the interlaced order when interlaced).
bytes make_big_gif(const quadrants &q, bool interlaced) {
    bytes out;
    int err = 0;
    GifFileType *gif = EGifOpen(&out, gif_write_mem, &err);
    EXPECT_NE(gif, nullptr);
    if (!gif) return out;
    GifColorType colours[4];
    for (int i = 0; i < 4; i++)
        colours[i] = {q.colour[i][0], q.colour[i][1], q.colour[i][2]};
    ColorMapObject *map = GifMakeMapObject(4, colours);
    EXPECT_EQ(EGifPutScreenDesc(gif, q.w, q.h, 2, 0, map), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, q.w, q.h, interlaced, nullptr), GIF_OK);
    std::vector<GifPixelType> line((size_t)q.w);
    auto put_row = [&](int y) {
        for (int x = 0; x < q.w; x++)
            line[(size_t)x] = (GifPixelType)((y >= q.h / 2 ? 2 : 0) + (x >= q.w / 2 ? 1 : 0));
        EXPECT_EQ(EGifPutLine(gif, line.data(), q.w), GIF_OK);
    };
    static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < (interlaced ? 4 : 1); pass++)
        for (int y = interlaced ? start[pass] : 0; y < q.h; y += interlaced ? step[pass] : 1)
            put_row(y);
    EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
    GifFreeMapObject(map);
    return out;
}

long status_kib(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0) kib = atol(line + n);
    fclose(f);
    return kib;
}

// Runs `work` in a child process and returns how far its peak resident size
// rose above its size at the start (KiB), or -1 when the child failed. The
// peak is reset first, so the parent's own earlier peak does not hide it.
long child_peak_rise_kib(const std::function<bool()> &work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE *clear = fopen("/proc/self/clear_refs", "w");
        if (clear) {
            fputs("5", clear); // resets VmHWM to the present size
            fclose(clear);
        }
        long before = status_kib("VmRSS:");
        long rise = work() ? status_kib("VmHWM:") - before : -1;
        ssize_t wrote = write(fds[1], &rise, sizeof rise);
        _exit(wrote == (ssize_t)sizeof rise ? 0 : 1);
    }
    close(fds[1]);
    long rise = -1;
    if (read(fds[0], &rise, sizeof rise) != (ssize_t)sizeof rise) rise = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? rise : -1;
}

struct huge_case {
    const char *name;
    bytes file;
};

// A 6300 x 6300 picture is 151 MiB decoded whole as RGBA. Shrunk to a Mac
// screen while decoding it must cost a small part of that, come out at the
// fitted size with each quadrant's colour, and ask the budget for no more
// than the conversion then takes.
TEST(ImageConvert, HugePngAndGifShrunkRowByRowWithinBoundedMemory) {
    huge_case cases[] = {
        {"png", make_big_png(PATTERN, false)},
        {"interlaced png", make_big_png(PATTERN, true)},
        {"gif", make_big_gif(PATTERN, false)},
        {"interlaced gif", make_big_gif(PATTERN, true)},
    };
    const long bound_kib = 40 * 1024;
    for (const huge_case &c : cases) {
        ASSERT_LT(c.file.size(), 2u * 1024 * 1024) << c.name << ": compressed small";
        size_t cost = 0;
        ASSERT_EQ(vl_image_work_bytes(c.file.data(), c.file.size(), 1024, 768, &cost), VL_OK)
            << c.name;
        EXPECT_LT(cost, (size_t)bound_kib * 1024) << c.name;
        if (MEASURE_PEAK) {
            long rise = child_peak_rise_kib([&c] {
                vl_image_result r{};
                bool ok = vl_image_convert(c.file.data(), c.file.size(), 1024, 768, 8, &r) == VL_OK;
                vl_image_result_free(&r);
                return ok;
            });
            ASSERT_GE(rise, 0) << c.name << ": conversion failed in the child";
            EXPECT_LT(rise, bound_kib) << c.name;
            EXPECT_LE((size_t)rise * 1024, cost) << c.name << ": the budget's estimate is a bound";
        }

        vl_image_result r{};
        ASSERT_EQ(vl_image_convert(c.file.data(), c.file.size(), 1024, 768, 8, &r), VL_OK)
            << c.name;
        EXPECT_EQ(r.width, 768);
        EXPECT_EQ(r.height, 768);
        EXPECT_EQ(r.compressed, 1) << c.name << ": plain quadrants pack well";
        // Unpack and look at the middle of each quadrant.
        bytes px;
        for (size_t p = 0; p < r.data_len && px.size() < (size_t)r.row_bytes * r.height;) {
            int8_t n = (int8_t)r.data[p++];
            if (n >= 0) {
                px.insert(px.end(), r.data + p, r.data + p + n + 1);
                p += (size_t)n + 1;
            } else {
                px.insert(px.end(), (size_t)(1 - n), r.data[p++]);
            }
        }
        ASSERT_EQ(px.size(), (size_t)r.row_bytes * r.height) << c.name;
        const int at[4][2] = {{192, 192}, {576, 192}, {192, 576}, {576, 576}};
        for (int i = 0; i < 4; i++) {
            const uint8_t *want = PATTERN.colour[i];
            EXPECT_EQ(px[(size_t)at[i][1] * r.row_bytes + (size_t)at[i][0]],
                      nearest_color_8bit(want[0], want[1], want[2]))
                << c.name << " quadrant " << i;
        }
        vl_image_result_free(&r);
    }
}

struct budget_convert_case {
    const char *name;
    bytes file;
    size_t capacity;
    bool held_by_other; // another decode holds the whole budget meanwhile
    vl_result want;
};

// Every way through a budgeted conversion gives its bytes back.
TEST(DecodeBudget, ConvertGivesBackOnEveryPath) {
    const quadrants little = {64, 48, {{10, 200, 30}, {0, 0, 0}, {9, 9, 9}, {255, 0, 255}}};
    bytes small = make_big_png(little, false);
    bytes huge = make_big_png(PATTERN, false);
    bytes broken = small;
    broken.resize(broken.size() / 2);
    budget_convert_case cases[] = {
        {"converted", small, 64u << 20, false, VL_OK},
        {"huge, shrunk while decoding", huge, 64u << 20, false, VL_OK},
        {"cut file", broken, 64u << 20, false, VL_ERR},
        {"not a picture", bytes{'n', 'o', 'p', 'e'}, 64u << 20, false, VL_ERR},
        {"beyond the whole budget", small, 1024, false, VL_ERR_NOMEM},
        {"no room in time", small, 64u << 20, true, VL_ERR},
    };
    for (const budget_convert_case &c : cases) {
        vl_decode_budget b;
        vl_decode_budget_init(&b, c.capacity);
        if (c.held_by_other) {
            ASSERT_EQ(vl_decode_budget_take(&b, c.capacity, 0, nullptr, nullptr), VL_OK) << c.name;
        }
        vl_image_result r{};
        size_t cost = 0;
        EXPECT_EQ(vl_decode_budget_convert(&b, 200, nullptr, nullptr, c.file.data(), c.file.size(),
                                           320, 240, 8, &r, &cost),
                  c.want)
            << c.name;
        EXPECT_EQ(r.data != nullptr, c.want == VL_OK) << c.name;
        EXPECT_EQ(vl_decode_budget_in_use(&b), c.held_by_other ? c.capacity : 0u) << c.name;
        vl_image_result_free(&r);
    }
}

} // namespace
