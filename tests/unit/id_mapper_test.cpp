// Short-ID tables: issue order, reverse lookup, clearing, the full table and
// the wrap of the counter.
#include "mac/id_mapper.h"

#include "core/log.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The table is 100 KB; keep it off the stack.
std::unique_ptr<idmap> fresh_map() {
    auto m = std::make_unique<idmap>();
    idmap_init(m.get());
    return m;
}

TEST(IdMap, FreshTable) {
    auto m = fresh_map();
    EXPECT_EQ(m->count, 0);
    // Numbering starts at 1, which leaves 0 without an owner.
    EXPECT_EQ(m->next_id, 1);
}

TEST(IdMap, IssuesInOrderOfFirstSight) {
    auto m = fresh_map();
    EXPECT_EQ(idmap_get_short(m.get(), "1000000000000000001"), 1);
    // One call does both lookup and issue: a known text returns its existing ID and leaves the
    // count alone.
    EXPECT_EQ(idmap_get_short(m.get(), "1000000000000000001"), 1);
    EXPECT_EQ(m->count, 1);
    EXPECT_EQ(idmap_get_short(m.get(), "1000000000000000002"), 2);
    EXPECT_EQ(idmap_get_short(m.get(), "1000000000000000003"), 3);
    EXPECT_EQ(idmap_get_short(m.get(), "1000000000000000002"), 2);
    EXPECT_EQ(m->count, 3);
}

TEST(IdMap, NullAndEmptyGiveNoneAndAddNothing) {
    auto m = fresh_map();
    EXPECT_EQ(idmap_get_short(m.get(), nullptr), -1);
    EXPECT_EQ(idmap_get_short(m.get(), ""), -1);
    // Cast to the 16-bit type, the failure value -1 becomes 0xFFFF, so that number can't serve as
    // a real ID.
    EXPECT_EQ((uint16_t)idmap_get_short(m.get(), ""), 0xFFFF);
    EXPECT_EQ(m->count, 0);
    EXPECT_EQ(m->next_id, 1);
    EXPECT_EQ(idmap_has(m.get(), nullptr), 0);
    EXPECT_EQ(idmap_has(m.get(), ""), 0);
}

TEST(IdMap, ReverseLookup) {
    auto m = fresh_map();
    EXPECT_EQ(idmap_get_snowflake(m.get(), 42), nullptr);
    int a = idmap_get_short(m.get(), "81384788765712384");
    int b = idmap_get_short(m.get(), "41771983423143937");
    EXPECT_STREQ(idmap_get_snowflake(m.get(), (uint16_t)a), "81384788765712384");
    EXPECT_STREQ(idmap_get_snowflake(m.get(), (uint16_t)b), "41771983423143937");
    // These three belong to no entry: the value for "none", the number below the first ID, and the
    // next one not yet issued.
    EXPECT_EQ(idmap_get_snowflake(m.get(), 0xFFFF), nullptr);
    EXPECT_EQ(idmap_get_snowflake(m.get(), 0), nullptr);
    EXPECT_EQ(idmap_get_snowflake(m.get(), 3), nullptr);
}

TEST(IdMap, Has) {
    auto m = fresh_map();
    EXPECT_EQ(idmap_has(m.get(), "123"), 0);
    idmap_get_short(m.get(), "123");
    EXPECT_EQ(idmap_has(m.get(), "123"), 1);
    // The whole text has to match; neither a longer text nor a shorter one counts as the same ID.
    EXPECT_EQ(idmap_has(m.get(), "1234"), 0);
    EXPECT_EQ(idmap_has(m.get(), "12"), 0);
}

TEST(IdMap, ClearForgetsEverything) {
    auto m = fresh_map();
    idmap_get_short(m.get(), "111");
    idmap_get_short(m.get(), "222");
    idmap_clear(m.get());
    EXPECT_EQ(m->count, 0);
    EXPECT_EQ(m->next_id, 1);
    EXPECT_EQ(idmap_has(m.get(), "111"), 0);
    // The old number must not lead to its former owner, since numbering restarts and soon gives it
    // to another.
    EXPECT_EQ(idmap_get_snowflake(m.get(), 1), nullptr);
    EXPECT_EQ(idmap_get_short(m.get(), "222"), 1) << "numbering starts over";
}

TEST(IdMap, LongTextIsKeptAs23Characters) {
    auto m = fresh_map();
    const std::string text30 = "123456789012345678901234567890";
    int id = idmap_get_short(m.get(), text30.c_str());
    ASSERT_EQ(id, 1);
    EXPECT_STREQ(idmap_get_snowflake(m.get(), 1), text30.substr(0, 23).c_str());
    // The stored copy is shorter than the text asked for, so the search has to allow for the cut;
    // otherwise the second call would add another entry.
    EXPECT_EQ(idmap_get_short(m.get(), text30.c_str()), 1) << "the same text keeps its ID";
    EXPECT_EQ(m->count, 1);
}

// Both warnings are remembered per process, so one test covers a table
// filling twice and the counter wrapping twice.
TEST(IdMap, FullTableAndCounterWrapWarnOnce) {
    log_capture capture(VLR_LOG_WARN); // the table fills with debug lines off
    auto m = fresh_map();
    char buf[32];
    for (int i = 0; i < IDMAP_CAPACITY; i++) {
        // Padded to 19 digits, each text is distinct and below the 23-character limit. The number
        // i gets ID i + 1.
        snprintf(buf, sizeof buf, "9%018d", i);
        ASSERT_EQ(idmap_get_short(m.get(), buf), i + 1);
    }
    EXPECT_EQ(m->count, 4096);
    // Taking the last free slot is still normal; the warning belongs to the first text that finds
    // no room.
    EXPECT_EQ(capture.count(VLR_LOG_WARN, "ID mapper: table full"), 0);
    EXPECT_EQ(idmap_get_short(m.get(), "1"), -1);
    EXPECT_EQ(idmap_get_short(m.get(), "2"), -1);
    EXPECT_EQ(m->count, 4096);
    // A full table refuses only new texts. Known ones keep working in both directions.
    EXPECT_EQ(idmap_get_short(m.get(), "9000000000000000000"), 1) << "old entries still found";
    EXPECT_EQ(idmap_get_short(m.get(), "9000000000000004095"), 4096);
    EXPECT_STREQ(idmap_get_snowflake(m.get(), 4096), "9000000000000004095");

    auto other = fresh_map();
    // The bound is inclusive, so 4097 texts are tried: one more than fits, which makes this second
    // table overflow too.
    for (int i = 0; i <= IDMAP_CAPACITY; i++) {
        snprintf(buf, sizeof buf, "8%018d", i);
        idmap_get_short(other.get(), buf);
    }
    EXPECT_EQ(capture.count(VLR_LOG_WARN,
                            "ID mapper: table full (4096 slots), some entities may not be "
                            "visible on Mac"),
              1)
        << "a second full table stays silent";

    // Counter wrap: 0xFFFE is issued, then numbering goes on at 1.
    for (int round = 0; round < 2; round++) {
        auto w = fresh_map();
        // Sets the counter directly, so the wrap is reached without issuing tens of thousands of
        // IDs. 0xFFFF is skipped because it stands for "none".
        w->next_id = 0xFFFE;
        EXPECT_EQ(idmap_get_short(w.get(), "500"), 0xFFFE);
        EXPECT_EQ(w->next_id, 1);
        EXPECT_EQ(idmap_get_short(w.get(), "501"), 1);
        EXPECT_STREQ(idmap_get_snowflake(w.get(), 0xFFFE), "500");
    }
    EXPECT_EQ(capture.count(VLR_LOG_WARN,
                            "ID mapper: IDs wrapped around, some lookups may return stale "
                            "results"),
              1);
}

// A recycling table hands the least recently used unpinned entry's ID to a
// new snowflake once it is full, and never a pinned one.
TEST(IdMap, FullRecyclingTableReusesLeastRecentUnpinnedIds) {
    auto m = fresh_map();
    idmap_set_recycling(m.get(), 1);
    char buf[32];
    for (int i = 0; i < IDMAP_CAPACITY; i++) {
        snprintf(buf, sizeof buf, "7%018d", i);
        // Filling in order makes ID 1 the least recently used and ID 4096 the most recent.
        ASSERT_EQ(idmap_get_short(m.get(), buf), i + 1);
    }
    idmap_pin(m.get(), 1);                           // the oldest, but pinned
    idmap_get_short(m.get(), "7000000000000000001"); // ID 2 used again: now recent
    // ID 1 is pinned and ID 2 was just looked up, so 3 is the oldest that may be taken, and 4
    // follows for the next newcomer.
    EXPECT_EQ(idmap_get_short(m.get(), "new-a"), 3); // least recent unpinned
    EXPECT_EQ(idmap_get_short(m.get(), "new-b"), 4);
    EXPECT_EQ(idmap_get_short(m.get(), "new-a"), 3) << "a recycled ID stays with its new owner";
    EXPECT_STREQ(idmap_get_snowflake(m.get(), 3), "new-a");
    EXPECT_STREQ(idmap_get_snowflake(m.get(), 1), "7000000000000000000");
    EXPECT_EQ(idmap_has(m.get(), "7000000000000000002"), 0) << "the old owner is forgotten";
    // Recycling replaces an entry in its slot, so the count stays at the capacity.
    EXPECT_EQ(m->count, IDMAP_CAPACITY);

    for (int id = 1; id <= IDMAP_CAPACITY; id++)
        idmap_pin(m.get(), (uint16_t)id);
    // With nothing to recycle, the table answers -1 as a full table without recycling does, rather
    // than take a pinned ID.
    EXPECT_EQ(idmap_get_short(m.get(), "new-c"), -1) << "every entry pinned: nothing issued";
    idmap_unpin_all(m.get());
    EXPECT_NE(idmap_get_short(m.get(), "new-c"), -1);

    idmap_clear(m.get());
    // The setting needs to be made only once per table, not again after each clear.
    EXPECT_EQ(m->recycling, 1) << "clearing keeps the setting";
}

// Thousands of messages over many channels: each channel's messages are
// pinned while it is shown, then released. Every ID issued is a real one
// (1..4096), and no two messages shown at once share an ID.
TEST(IdMap, LongSessionOfMessagesKeepsShownIdsDistinct) {
    auto m = fresh_map();
    idmap_set_recycling(m.get(), 1);
    char buf[32];
    int serial = 0;
    // 60 channels with 8 pages of 25 messages make 12000 texts, almost three times the 4096 slots,
    // so IDs are reused many times.
    for (int channel = 0; channel < 60; channel++) {
        // The previous channel's pins must go first. If they piled up at 200 per channel, 20
        // channels would hold 4000 slots and the 21st would run out after 96 messages.
        idmap_unpin_all(m.get());
        std::vector<std::string> shown;
        std::vector<int> ids;
        for (int page = 0; page < 8; page++) {
            for (int i = 0; i < 25; i++) {
                // The serial number keeps rising across channels, so every message is new to the
                // table.
                snprintf(buf, sizeof buf, "6%018d", serial++);
                int id = idmap_get_short(m.get(), buf);
                ASSERT_GE(id, 1) << "channel " << channel;
                ASSERT_LE(id, IDMAP_CAPACITY) << "channel " << channel;
                // Pinned as soon as it is issued, before the next message can ask for an ID and
                // take this one.
                idmap_pin(m.get(), (uint16_t)id);
                shown.push_back(buf);
                ids.push_back(id);
            }
        }
        // Checked once the whole channel is shown: an ID given to two of its messages would now
        // return the later text and fail for the earlier one.
        for (size_t k = 0; k < shown.size(); k++)
            ASSERT_STREQ(idmap_get_snowflake(m.get(), (uint16_t)ids[k]), shown[k].c_str())
                << "channel " << channel << " message " << k;
    }
    // Makes sure the run was long enough to go through the table more than twice.
    EXPECT_GT(serial, IDMAP_CAPACITY * 2);
}

} // namespace
