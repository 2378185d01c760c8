// The small shared helpers of src/core: byte order, the monotonic clock, the
// JSON getters, the rate-limited log lines and the two FIFOs.
#include "core/bytes.h"
#include "core/clock.h"
#include "core/fifo.h"
#include "core/json.h"
#include "core/util.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// ---- byte order ----

TEST(Bytes, LoadsAndStoresAreBigEndianAtTheEdges) {
    struct row {
        const char *name;
        // Each row states one number for three widths. The narrower expectations are this value
        // cut by a cast, so 0x0102030405060708 stands for 0x05060708 in 32 bits and 0x0708 in 16.
        uint64_t value;
        uint8_t wire[8];
    };
    const row rows[] = {
        {"zero", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"one", 1, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"top bit", 0x8000000000000000ull, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"all ones", UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"distinct bytes", 0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"high bytes set", 0xF0E1D2C3B4A59687ull, {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87}},
    };
    for (const row &c : rows) {
        // The 16- and 32-bit forms read the low end of the same wire bytes.
        const uint8_t *w16 = c.wire + 6, *w32 = c.wire + 4;
        EXPECT_EQ(vl_load_be64(c.wire), c.value) << c.name;
        EXPECT_EQ(vl_load_be32(w32), (uint32_t)c.value) << c.name;
        EXPECT_EQ(vl_load_be16(w16), (uint16_t)c.value) << c.name;

        // Ten bytes give the widest store one guard byte on each side: it starts at out + 1 and
        // covers out[1] to out[8], so out[0] and out[9] must keep the fill.
        uint8_t out[10];
        memset(out, 0xAA, sizeof out);
        vl_store_be64(out + 1, c.value);
        EXPECT_EQ(memcmp(out + 1, c.wire, 8), 0) << c.name;
        EXPECT_EQ(out[0], 0xAA) << c.name << ": wrote before the field";
        EXPECT_EQ(out[9], 0xAA) << c.name << ": wrote past the field";

        // The fill has to be renewed before each narrower store. The 64-bit store has just written
        // out[5] and out[3], so without it those two could not act as guards.
        memset(out, 0xAA, sizeof out);
        vl_store_be32(out + 1, (uint32_t)c.value);
        EXPECT_EQ(memcmp(out + 1, w32, 4), 0) << c.name;
        EXPECT_EQ(out[5], 0xAA) << c.name << ": 32-bit store wrote past the field";

        memset(out, 0xAA, sizeof out);
        vl_store_be16(out + 1, (uint16_t)c.value);
        EXPECT_EQ(memcmp(out + 1, w16, 2), 0) << c.name;
        EXPECT_EQ(out[3], 0xAA) << c.name << ": 16-bit store wrote past the field";
    }
}

TEST(Bytes, UnalignedAndSignedCharBuffers) {
    // Frames arrive in char buffers at odd offsets; a byte of 0x80 or more in
    // a signed char must not sign-extend into the neighbouring bytes.
    const char wire[] = {'x', (char)0xFF, (char)0x80, (char)0x7F, (char)0x01, 'y'};
    EXPECT_EQ(vl_load_be16(wire + 1), 0xFF80);
    EXPECT_EQ(vl_load_be32(wire + 1), 0xFF807F01u);
    // Here the first byte is the low one. If 0xFF were widened as a signed char, its sign bits
    // would fill the high byte too and the result would be 0xFFFF.
    EXPECT_EQ(vl_load_le16(wire + 1), 0x80FF);
}

TEST(Bytes, LittleEndianStoreIsTheReverseOfTheBigEndianOne) {
    // 0 and 0xFFFFFFFF read the same in both orders and only exercise the range. 0x01020304 shows
    // the order: the little-endian bytes must be 4, 3, 2, 1.
    for (uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x01020304u}) {
        uint8_t le[6], be[4];
        memset(le, 0xAA, sizeof le);
        vl_store_le32(le + 1, v);
        // The big-endian store can serve as the reference because the table test above pins its
        // bytes on its own.
        vl_store_be32(be, v);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(le[1 + i], be[3 - i]) << std::hex << v << " byte " << i;
        EXPECT_EQ(le[0], 0xAA) << std::hex << v;
        EXPECT_EQ(le[5], 0xAA) << std::hex << v;
    }
}

// ---- clock ----

TEST(Clock, MonotonicMillisecondsAgreeWithTheSteadyClock) {
    // Same clock as std::chrono::steady_clock on Linux (CLOCK_MONOTONIC).
    uint64_t before = vl_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint64_t after = vl_now_ms();
    // Cutting to whole milliseconds cannot lose this bound: adding at least 30 ms to a time moves
    // its whole-millisecond part by at least 30.
    EXPECT_GE(after - before, 30u);
    // The wide limit leaves room for a loaded machine, yet still catches a wrong unit: 30 ms
    // counted in microseconds would be about 30000.
    EXPECT_LT(after - before, 5000u);
    auto steady_ms = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    // The steady clock is read after `after`, so it may be equal or later but not earlier. The
    // order of the two readings matters.
    EXPECT_LE(after, steady_ms);
    EXPECT_LT(steady_ms - after, 1000u);
}

// ---- JSON getters ----

json_ptr parse(const char *text) {
    json_ptr doc(cJSON_Parse(text));
    // A helper that returns a value cannot use ASSERT, so bad text marks the test failed and the
    // caller goes on with an empty pointer.
    EXPECT_TRUE(doc) << text;
    return doc;
}

TEST(Json, GettersTakeOnlyTheirTypeAndTheExactKey) {
    json_ptr doc = parse(R"({"s":"text","empty":"","n":42,"neg":-7,"big":5000000000,)"
                         R"("frac":2.75,"t":true,"f":false,"nul":null,"a":[1],"o":{"k":1},)"
                         R"("Case":"upper"})");
    const cJSON *d = doc.get();
    struct row {
        const char *key;
        // string and text differ on the empty string alone: json_string reports "" as absent,
        // while json_text returns it.
        bool string, text, number, array, object, is_true;
    };
    // What each getter answers for each field: present (true) or absent.
    const row rows[] = {
        {"s", true, true, false, false, false, false},
        {"empty", false, true, false, false, false, false},
        {"n", false, false, true, false, false, false},
        {"frac", false, false, true, false, false, false},
        {"t", false, false, false, false, false, true},
        {"f", false, false, false, false, false, false},
        {"nul", false, false, false, false, false, false},
        {"a", false, false, false, true, false, false},
        {"o", false, false, false, false, true, false},
        {"missing", false, false, false, false, false, false},
        // Differs from "Case" only in letter case: not the same key.
        {"case", false, false, false, false, false, false},
        {"CASE", false, false, false, false, false, false},
        {"Case", true, true, false, false, false, false},
    };
    for (const row &c : rows) {
        EXPECT_EQ(json_string(d, c.key) != nullptr, c.string) << c.key;
        EXPECT_EQ(json_text(d, c.key) != nullptr, c.text) << c.key;
        // 12345 appears nowhere in the document, so finding it afterwards proves that the getter
        // stored nothing.
        int out = 12345;
        EXPECT_EQ(json_number(d, c.key, &out), c.number) << c.key;
        if (!c.number) {
            EXPECT_EQ(out, 12345) << c.key << ": output touched when absent";
        }
        // The default -99 is no value of the document either, so getting it back means that the
        // field was absent or not a number.
        EXPECT_EQ(json_int(d, c.key, -99) != -99, c.number) << c.key;
        EXPECT_EQ(json_array(d, c.key) != nullptr, c.array) << c.key;
        EXPECT_EQ(json_object(d, c.key) != nullptr, c.object) << c.key;
        // The comparison is with 1 and 0 exactly, not just with truth. false, null, a missing key
        // and other types all give 0.
        EXPECT_EQ(json_bool_true(d, c.key), c.is_true ? 1 : 0) << c.key;
    }
    EXPECT_STREQ(json_string(d, "s"), "text");
    EXPECT_STREQ(json_text(d, "empty"), "");
    EXPECT_STREQ(json_string(d, "Case"), "upper");
    EXPECT_EQ(json_int(d, "n", 0), 42);
    EXPECT_EQ(json_int(d, "neg", 0), -7);
    // The fraction is dropped, not rounded: 2.75 gives 2. Below, 5000000000 is over the int range
    // and gives 2147483647.
    EXPECT_EQ(json_int(d, "frac", 0), 2);
    EXPECT_EQ(json_int(d, "big", 0), INT32_MAX) << "cJSON saturates valueint";
}

TEST(Json, GettersOnANullOrNonObjectAreAbsent) {
    json_ptr arr = parse("[1,2]");
    // The casts give the braced list a single element type. The array stands for a valid cJSON
    // value whose items have no keys to match.
    for (const cJSON *obj : {(const cJSON *)nullptr, (const cJSON *)arr.get()}) {
        int out = 0;
        uint32_t u = 0;
        EXPECT_EQ(json_string(obj, "k"), nullptr);
        EXPECT_EQ(json_text(obj, "k"), nullptr);
        EXPECT_EQ(json_int(obj, "k", 5), 5);
        EXPECT_FALSE(json_number(obj, "k", &out));
        EXPECT_FALSE(json_u32(obj, "k", &u));
        EXPECT_EQ(json_bool_true(obj, "k"), 0);
        EXPECT_EQ(json_array(obj, "k"), nullptr);
        EXPECT_EQ(json_object(obj, "k"), nullptr);
    }
}

TEST(Json, U32TakesTheWholeUnsignedRangeAndNothingElse) {
    struct row {
        const char *json;
        bool ok;
        uint32_t value;
    };
    const row rows[] = {
        {R"({"v":0})", true, 0},
        {R"({"v":4294967295})", true, 4294967295u},
        {R"({"v":3000000000})", true, 3000000000u},
        {R"({"v":12.9})", true, 12},
        {R"({"v":4294967296})", false, 0},
        {R"({"v":-1})", false, 0},
        {R"({"v":"7"})", false, 0},
        {R"({"V":7})", false, 0},
    };
    for (const row &c : rows) {
        json_ptr doc = parse(c.json);
        // 77 is no row's value, so a refused field must leave it in place. 3000000000 is above
        // INT32_MAX, which means a getter built on the saturating valueint would fail that row.
        uint32_t out = 77;
        EXPECT_EQ(json_u32(doc.get(), "v", &out), c.ok) << c.json;
        EXPECT_EQ(out, c.ok ? c.value : 77u) << c.json;
    }
}

// ---- rate-limited log lines ----

TEST(LogLimited, FirstLinesOfEachCallSiteThenSilence) {
    log_capture log;
    // The two macros stand in one loop but count apart, each against its own limit: of eight
    // rounds, site A logs i = 0 to 2 and site B i = 0 to 4.
    for (int i = 0; i < 8; i++) {
        VL_LOG_LIMITED(3, VLR_LOG_INFO, "site A %d", i);
        VL_LOG_LIMITED(5, VLR_LOG_WARN, "site B %d", i);
    }
    EXPECT_EQ(log.count(VLR_LOG_INFO, "site A"), 3);
    EXPECT_EQ(log.count(VLR_LOG_WARN, "site B"), 5);
    EXPECT_TRUE(log.has("site A 2"));
    EXPECT_FALSE(log.has("site A 3"));
    EXPECT_FALSE(log.contains("not logged")) << "the copies write no closing line";
}

TEST(LogLimited, CallsBelowTheLevelUseUpTheBudget) {
    log_capture log(VLR_LOG_INFO);
    int used = 0;
    for (int i = 0; i < 4; i++)
        VL_LOG_LIMITED_BY(used, 4, VLR_LOG_DEBUG, "quiet %d", i);
    // This line passes the level, but the four debug calls have already taken the budget. A call
    // is therefore counted even when its level keeps it out of the log.
    VL_LOG_LIMITED_BY(used, 4, VLR_LOG_INFO, "after the budget");
    // Five calls were made and the counter stands at 4: a refused call does not raise it further.
    EXPECT_EQ(used, 4);
    EXPECT_FALSE(log.contains("quiet"));
    EXPECT_FALSE(log.contains("after the budget"));
}

TEST(LogLimited, CallerBudgetStartsAgainWithItsRecord) {
    log_capture log;
    struct session_counts {
        int recv;
    } counts{};
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 6; i++)
            VL_LOG_LIMITED_BY(counts.recv, 2, VLR_LOG_INFO, "recv round %d", round);
        // Without this reset the second round would find recv already at 2 and log nothing.
        counts = session_counts{}; // a teardown resets the record
    }
    EXPECT_EQ(log.count(VLR_LOG_INFO, "recv round 0"), 2);
    EXPECT_EQ(log.count(VLR_LOG_INFO, "recv round 1"), 2);
}

TEST(LogLimited, SharedBudgetAcrossThreadsLogsExactlyTheLimit) {
    log_capture log;
    std::atomic<int> budget{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++) {
                // All eight threads run this one call site and so share its budget: 4000 calls
                // compete for 20 lines. The explicit budget on the next line runs the same race
                // with a counter the test can read.
                VL_LOG_LIMITED(20, VLR_LOG_INFO, "threaded line");
                if (vlr_log_budget_take(budget, 20)) taken++;
            }
        });
    // The threads hold references to the locals above, so they must be joined before the counts
    // are read and before those locals go away.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(log.count(VLR_LOG_INFO, "threaded line"), 20);
    EXPECT_EQ(taken.load(), 20);
    // Spent budgets stop counting: at most one overshoot per racing thread.
    EXPECT_LE(budget.load(), 20 + 8);
}

// ---- FIFOs ----

struct node {
    // The queue links nodes through this member and returns the same addresses that were pushed.
    // It owns nothing, so a node must outlive its stay and can be in one queue at a time.
    node *next;
    int value;
};

TEST(Fifo, ZeroedQueueIsEmptyAndKeepsArrivalOrder) {
    vl_fifo<node> q{}; // as inside a calloc'd record
    EXPECT_TRUE(vl_fifo_empty(q));
    EXPECT_EQ(vl_fifo_pop(q), nullptr);
    node n[4] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
    // A stale `next` from an earlier life of a node must not leak into the list.
    n[0].next = &n[3];
    vl_fifo_push(q, &n[0]);
    vl_fifo_push(q, &n[1]);
    EXPECT_EQ(vl_fifo_pop(q), &n[0]);
    // The second push had set this link to n[1]. The pop clears it, so a node that has left no
    // longer points into the queue.
    EXPECT_EQ(n[0].next, nullptr);
    vl_fifo_push(q, &n[2]);
    EXPECT_EQ(vl_fifo_pop(q), &n[1]);
    EXPECT_EQ(vl_fifo_pop(q), &n[2]);
    EXPECT_TRUE(vl_fifo_empty(q));
    // Emptied by pops, the tail must be gone too: the next push is the head.
    vl_fifo_push(q, &n[3]);
    // If the tail still pointed at n[2], this push would link n[3] behind a node that is gone and
    // head would stay null.
    EXPECT_EQ(q.head, &n[3]);
    EXPECT_EQ(vl_fifo_pop(q), &n[3]);
    EXPECT_EQ(vl_fifo_pop(q), nullptr);
}

TEST(Fifo, TakeAllHandsOverTheChainInOrder) {
    vl_fifo<node> q{};
    EXPECT_EQ(vl_fifo_take_all(q), nullptr);
    node n[3] = {{nullptr, 10}, {nullptr, 11}, {nullptr, 12}};
    for (node &x : n)
        vl_fifo_push(q, &x);
    std::vector<int> seen;
    // Unlike a pop, take_all leaves the links between the nodes in place, and the caller walks
    // them until the null after the last one.
    for (node *x = vl_fifo_take_all(q); x; x = x->next)
        seen.push_back(x->value);
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 12}));
    EXPECT_TRUE(vl_fifo_empty(q));
    node late{nullptr, 13};
    vl_fifo_push(q, &late);
    EXPECT_EQ(vl_fifo_pop(q), &late) << "take_all left a stale tail";
}

TEST(Ring, WrapsRefusesWhenFullAndIndexesFromTheOldest) {
    vl_ring<int, 3> r{};
    EXPECT_EQ(vl_ring_at(r, 0), nullptr);
    vl_ring_pop(r); // empty: nothing happens
    EXPECT_EQ(r.count, 0u);
    // next is the value to write and expect_oldest the one that must be at the front; in a full
    // ring they are 3 apart.
    int next = 0, expect_oldest = 0;
    // Several laps, so head and the write position wrap at every offset.
    for (int lap = 0; lap < 4; lap++) {
        // A push hands out the slot for the caller to fill, and null once all three are taken,
        // which ends the loop.
        while (int *slot = vl_ring_push(r))
            *slot = next++;
        EXPECT_TRUE(vl_ring_full(r)) << "lap " << lap;
        EXPECT_EQ(vl_ring_push(r), nullptr) << "lap " << lap;
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(*vl_ring_at(r, i), expect_oldest + (int)i) << "lap " << lap << " at " << i;
        EXPECT_EQ(vl_ring_at(r, 3), nullptr) << "lap " << lap;
        // Take one or two, so the laps start at different offsets.
        int take = 1 + lap % 2;
        // The takes are 1, 2, 1, 2, so the full ring holds 0 1 2, then 1 2 3, then 3 4 5, then 4 5
        // 6. The last lap leaves 6 behind for the clear to drop.
        for (int i = 0; i < take; i++) {
            EXPECT_EQ(*vl_ring_at(r, 0), expect_oldest) << "lap " << lap;
            vl_ring_pop(r);
            expect_oldest++;
        }
        EXPECT_FALSE(vl_ring_full(r)) << "lap " << lap;
    }
    // Cleared mid-lap, the ring takes N new elements and yields them in order.
    vl_ring_clear(r);
    EXPECT_EQ(vl_ring_at(r, 0), nullptr);
    // The pushes are used without a null check: after the clear there must be room for exactly
    // three, and the fourth below is refused.
    for (int v = 100; v < 103; v++)
        *vl_ring_push(r) = v;
    EXPECT_EQ(vl_ring_push(r), nullptr);
    for (int v = 100; v < 103; v++) {
        EXPECT_EQ(*vl_ring_at(r, 0), v);
        vl_ring_pop(r);
    }
    EXPECT_EQ(vl_ring_at(r, 0), nullptr);
}

} // namespace
