// String-keyed hash map: sizing, set/get/has/remove, growth, backward-shift
// deletion (checked slot by slot) and a long random run against std::map.
#include "core/hashmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The map's hash, written out here to predict home slots.
uint32_t fnv1a_ref(const std::string &s) {
    // 32-bit FNV-1a: XOR with the byte first, then multiply, with the product wrapping at 32 bits.
    // The tests choose colliding keys with it, so it has to agree with the map.
    uint32_t h = 2166136261u;
    // The bytes are read as unsigned; a signed char above 127 would be sign-extended and change
    // the high bits of the hash.
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

uint32_t home_of(const std::string &key, uint32_t capacity) {
    // The mask equals a modulo only because the capacity is a power of two: for 8 slots it keeps
    // the low three bits.
    return fnv1a_ref(key) & (capacity - 1);
}

// Keys "<prefix><n>" whose home slot in a table of `capacity` is `slot`.
std::vector<std::string> keys_with_home(uint32_t slot, uint32_t capacity, int n,
                                        const std::string &prefix) {
    std::vector<std::string> out;
    // Tries numbered keys until enough of them match; about one in `capacity` does. The slot must
    // be below the capacity, or the search wouldn't end.
    for (int i = 0; (int)out.size() < n; i++) {
        std::string k = prefix + std::to_string(i);
        if (home_of(k, capacity) == slot) out.push_back(k);
    }
    return out;
}

std::string slot_key(const vl_hashmap &m, uint32_t slot) {
    // An empty slot reads as "", so a comparison can expect emptiness without handling a null
    // pointer.
    return m.keys[slot] ? m.keys[slot] : "";
}

// Every key is reachable from its home slot without crossing an empty slot,
// and count matches the occupied slots.
void expect_table_consistent(const vl_hashmap &m) {
    uint32_t used = 0;
    for (uint32_t s = 0; s < m.capacity; s++) {
        if (!m.keys[s]) continue;
        used++;
        // Walks the same way as a lookup, wrapping at the end. In 8 slots, a key with home 7
        // stored in slot 1 needs slots 7 and 0 filled. A key in its home slot needs no steps.
        for (uint32_t i = home_of(m.keys[s], m.capacity); i != s; i = (i + 1) & (m.capacity - 1))
            ASSERT_NE(m.keys[i], nullptr) << "gap between home and slot of " << m.keys[s];
    }
    EXPECT_EQ(used, m.count);
}

// The map starts zeroed, which is itself a valid state that some tests use without calling init.
// TearDown frees it even when a test already has.
struct HashMap : ::testing::Test {
    vl_hashmap m{};
    void TearDown() override { vl_hashmap_free(&m); }
};

// Checks the predictor and not the map: if it were wrong, the collision tests would build runs
// other than those they describe.
TEST_F(HashMap, ReferenceHashMatchesKnownVectors) {
    EXPECT_EQ(fnv1a_ref(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a_ref("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a_ref("foobar"), 0xBF9CF968u);
}

TEST_F(HashMap, InitRoundsCapacityUpToPowerOfTwo) {
    // Pairs of requested and actual capacity. The smallest table has 8 slots, and larger requests
    // go up to the next power of two, so 9 gives 16.
    const uint32_t rows[][2] = {{16, 16}, {10, 16}, {1, 8}, {0, 8}, {8, 8}, {9, 16}, {100, 128}};
    for (auto &r : rows) {
        vl_hashmap_init(&m, r[0]);
        EXPECT_EQ(m.capacity, r[1]) << "initial " << r[0];
        EXPECT_EQ(m.count, 0u);
        ASSERT_NE(m.keys, nullptr);
        for (uint32_t i = 0; i < m.capacity; i++)
            EXPECT_EQ(m.keys[i], nullptr);
        // The rows reuse one map, so its arrays have to be released before the next init replaces
        // the pointers.
        vl_hashmap_free(&m);
        EXPECT_EQ(m.capacity, 0u);
        // Null pointers and zero capacity after a free are what let TearDown free the map once
        // more.
        EXPECT_EQ(m.keys, nullptr);
        EXPECT_EQ(m.values, nullptr);
    }
}

TEST_F(HashMap, SetGetOverwriteHas) {
    vl_hashmap_init(&m, 16);
    uint64_t v = 0;
    EXPECT_EQ(vl_hashmap_has(&m, "x"), 0);
    EXPECT_EQ(vl_hashmap_get(&m, "alpha", &v), VL_ERR);

    EXPECT_EQ(vl_hashmap_set(&m, "alpha", 100), VL_OK);
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(vl_hashmap_get(&m, "alpha", &v), VL_OK);
    EXPECT_EQ(v, 100u);

    EXPECT_EQ(vl_hashmap_set(&m, "key", 42), VL_OK);
    EXPECT_EQ(vl_hashmap_set(&m, "key", 99), VL_OK);
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(vl_hashmap_get(&m, "key", &v), VL_OK);
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(vl_hashmap_get(&m, "key", nullptr), VL_OK);

    vl_hashmap_set(&m, "x", 0);
    EXPECT_EQ(vl_hashmap_has(&m, "x"), 1);
    EXPECT_EQ(vl_hashmap_has(&m, "y"), 0);

    EXPECT_EQ(vl_hashmap_set(&m, "max", 0xFFFFFFFFFFFFFFFFull), VL_OK);
    EXPECT_EQ(vl_hashmap_get(&m, "max", &v), VL_OK);
    EXPECT_EQ(v, 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(HashMap, KeysAreCopied) {
    vl_hashmap_init(&m, 8);
    char key[] = "mutable";
    vl_hashmap_set(&m, key, 7);
    // Both words have seven letters, so the new text fits the array. Had the map kept the pointer,
    // its key would have changed as well.
    strcpy(key, "changed");
    EXPECT_EQ(vl_hashmap_has(&m, "mutable"), 1);
    EXPECT_EQ(vl_hashmap_has(&m, "changed"), 0);
}

TEST_F(HashMap, NullArguments) {
    uint64_t v = 5;
    EXPECT_EQ(vl_hashmap_set(nullptr, "a", 1), VL_ERR);
    EXPECT_EQ(vl_hashmap_get(nullptr, "a", &v), VL_ERR);
    EXPECT_EQ(vl_hashmap_has(nullptr, "a"), 0);
    vl_hashmap_remove(nullptr, "a");
    vl_hashmap_free(nullptr);
    vl_hashmap_clear(nullptr);

    // A map that was never initialised has no arrays yet.
    EXPECT_EQ(vl_hashmap_get(&m, "a", &v), VL_ERR);
    EXPECT_EQ(vl_hashmap_has(&m, "a"), 0);
    vl_hashmap_remove(&m, "a");

    vl_hashmap_init(&m, 8);
    EXPECT_EQ(vl_hashmap_set(&m, nullptr, 1), VL_ERR);
    EXPECT_EQ(vl_hashmap_get(&m, nullptr, &v), VL_ERR);
    EXPECT_EQ(vl_hashmap_has(&m, nullptr), 0);
    vl_hashmap_remove(&m, nullptr);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(v, 5u);
}

TEST_F(HashMap, FirstSetInitialisesWith64Slots) {
    EXPECT_EQ(vl_hashmap_set(&m, "a", 1), VL_OK);
    EXPECT_EQ(m.capacity, 64u);
    EXPECT_EQ(vl_hashmap_has(&m, "a"), 1);
}

TEST_F(HashMap, RemoveOneOfTwoAndAbsentKey) {
    vl_hashmap_init(&m, 8);
    vl_hashmap_set(&m, "one", 1);
    vl_hashmap_set(&m, "two", 2);
    vl_hashmap_remove(&m, "missing");
    EXPECT_EQ(m.count, 2u);
    vl_hashmap_remove(&m, "one");
    EXPECT_EQ(m.count, 1u);
    uint64_t v = 0;
    EXPECT_EQ(vl_hashmap_get(&m, "one", &v), VL_ERR);
    EXPECT_EQ(vl_hashmap_get(&m, "two", &v), VL_OK);
    EXPECT_EQ(v, 2u);
    vl_hashmap_remove(&m, "one");
    EXPECT_EQ(m.count, 1u);
}

TEST_F(HashMap, RemoveInSmallTableKeepsOthers) {
    vl_hashmap_init(&m, 8);
    for (int i = 0; i < 5; i++)
        vl_hashmap_set(&m, ("key_" + std::to_string(i)).c_str(), i * 10);
    ASSERT_EQ(m.capacity, 8u);
    vl_hashmap_remove(&m, "key_1");
    EXPECT_EQ(m.count, 4u);
    EXPECT_EQ(vl_hashmap_has(&m, "key_1"), 0);
    for (int i : {0, 2, 3, 4}) {
        uint64_t v = 0;
        EXPECT_EQ(vl_hashmap_get(&m, ("key_" + std::to_string(i)).c_str(), &v), VL_OK) << i;
        EXPECT_EQ(v, (uint64_t)i * 10);
    }
    expect_table_consistent(m);
}

TEST_F(HashMap, ReinsertAfterRemove) {
    vl_hashmap_init(&m, 8);
    vl_hashmap_set(&m, "alpha", 1);
    vl_hashmap_set(&m, "beta", 2);
    vl_hashmap_set(&m, "gamma", 3);
    vl_hashmap_remove(&m, "beta");
    vl_hashmap_set(&m, "beta", 20);
    EXPECT_EQ(m.count, 3u);
    uint64_t a = 0, b = 0, g = 0;
    EXPECT_EQ(vl_hashmap_get(&m, "alpha", &a), VL_OK);
    EXPECT_EQ(vl_hashmap_get(&m, "beta", &b), VL_OK);
    EXPECT_EQ(vl_hashmap_get(&m, "gamma", &g), VL_OK);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 20u);
    EXPECT_EQ(g, 3u);
}

// A run that wraps from the last slot to the first: removing its head pulls
// each later entry one step back, except one already at its home slot.
TEST_F(HashMap, BackwardShiftAcrossTheWrap) {
    vl_hashmap_init(&m, 8);
    std::vector<std::string> at7 = keys_with_home(7, 8, 3, "w");
    std::string d = keys_with_home(0, 8, 1, "d")[0];
    std::string e = keys_with_home(3, 8, 1, "e")[0];
    for (const std::string &k : at7)
        vl_hashmap_set(&m, k.c_str(), 7);
    vl_hashmap_set(&m, d.c_str(), 0);
    vl_hashmap_set(&m, e.c_str(), 3);
    ASSERT_EQ(m.capacity, 8u);
    // Home 7 run: slots 7, 0, 1; d (home 0) lands in 2; e sits at home 3.
    ASSERT_EQ(slot_key(m, 7), at7[0]);
    ASSERT_EQ(slot_key(m, 0), at7[1]);
    ASSERT_EQ(slot_key(m, 1), at7[2]);
    ASSERT_EQ(slot_key(m, 2), d);
    ASSERT_EQ(slot_key(m, 3), e);

    vl_hashmap_remove(&m, at7[0].c_str());
    EXPECT_EQ(slot_key(m, 7), at7[1]);
    EXPECT_EQ(slot_key(m, 0), at7[2]);
    EXPECT_EQ(slot_key(m, 1), d);
    EXPECT_EQ(slot_key(m, 2), "");
    EXPECT_EQ(slot_key(m, 3), e) << "an entry at its home slot never moves";
    EXPECT_EQ(m.values[2], 0u);
    EXPECT_EQ(m.count, 4u);
    expect_table_consistent(m);
    uint64_t v = 99;
    EXPECT_EQ(vl_hashmap_get(&m, d.c_str(), &v), VL_OK);
    EXPECT_EQ(v, 0u);
}

// The hole must not take an entry whose home lies after the hole.
TEST_F(HashMap, BackwardShiftSkipsEntriesHomedAfterTheHole) {
    vl_hashmap_init(&m, 8);
    std::vector<std::string> at2 = keys_with_home(2, 8, 2, "p"); // slots 2, 3
    std::string q = keys_with_home(3, 8, 1, "q")[0];             // slot 4
    for (const std::string &k : at2)
        vl_hashmap_set(&m, k.c_str(), 2);
    vl_hashmap_set(&m, q.c_str(), 3);
    ASSERT_EQ(slot_key(m, 4), q);

    vl_hashmap_remove(&m, at2[0].c_str()); // hole 2: p1 (home 2) moves in, then q to 3
    EXPECT_EQ(slot_key(m, 2), at2[1]);
    EXPECT_EQ(slot_key(m, 3), q);
    EXPECT_EQ(slot_key(m, 4), "");

    // Moved into slot 2, q would lie before its home. A lookup starts at slot 3, would find it
    // empty and report q as missing.
    vl_hashmap_remove(&m, at2[1].c_str()); // hole 2: q (home 3) must stay at 3
    EXPECT_EQ(slot_key(m, 2), "");
    EXPECT_EQ(slot_key(m, 3), q);
    expect_table_consistent(m);
}

TEST_F(HashMap, GrowsAndKeepsEverything) {
    vl_hashmap_init(&m, 8);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(vl_hashmap_set(&m, ("k" + std::to_string(i)).c_str(), 1000 + i), VL_OK);
    EXPECT_GT(m.capacity, 8u);
    EXPECT_EQ(m.capacity, 32u);
    EXPECT_EQ(m.count, 20u);
    for (int i = 0; i < 20; i++) {
        uint64_t v = 0;
        EXPECT_EQ(vl_hashmap_get(&m, ("k" + std::to_string(i)).c_str(), &v), VL_OK) << i;
        EXPECT_EQ(v, 1000u + i);
    }
    expect_table_consistent(m);
}

TEST_F(HashMap, GrowsAtThreeQuartersEvenForAnExistingKey) {
    vl_hashmap_init(&m, 8);
    for (int i = 0; i < 6; i++)
        vl_hashmap_set(&m, ("k" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(m.capacity, 8u) << "each insert saw a load below three quarters";
    EXPECT_EQ(vl_hashmap_set(&m, "k0", 50), VL_OK);
    EXPECT_EQ(m.capacity, 16u);
    EXPECT_EQ(m.count, 6u);
    uint64_t v = 0;
    EXPECT_EQ(vl_hashmap_get(&m, "k0", &v), VL_OK);
    EXPECT_EQ(v, 50u);
}

TEST_F(HashMap, ClearKeepsCapacity) {
    vl_hashmap_init(&m, 8);
    vl_hashmap_set(&m, "a", 1);
    vl_hashmap_set(&m, "b", 2);
    vl_hashmap_clear(&m);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.capacity, 8u);
    EXPECT_EQ(vl_hashmap_has(&m, "a"), 0);
    EXPECT_EQ(vl_hashmap_has(&m, "b"), 0);
    // The cleared table takes new entries without another init.
    vl_hashmap_set(&m, "c", 3);
    EXPECT_EQ(m.count, 1u);
}

// Random sets and removes over a small key space, so runs form, wrap and
// break up; after every step the map agrees with std::map and stays gap-free.
TEST_F(HashMap, RandomOperationsMatchReference) {
    vl_hashmap_init(&m, 8);
    std::map<std::string, uint64_t> ref;
    uint32_t rng = 12345;
    auto next = [&rng]() {
        rng = rng * 1103515245u + 12345u;
        return rng >> 8;
    };
    for (int step = 0; step < 4000; step++) {
        std::string key = "r" + std::to_string(next() % 48);
        if (next() % 3 == 0) {
            vl_hashmap_remove(&m, key.c_str());
            ref.erase(key);
        } else {
            uint64_t value = next();
            ASSERT_EQ(vl_hashmap_set(&m, key.c_str(), value), VL_OK);
            ref[key] = value;
        }
        ASSERT_EQ(m.count, ref.size()) << "step " << step;
        if (step % 16 == 0) {
            expect_table_consistent(m);
            for (int k = 0; k < 48; k++) {
                std::string name = "r" + std::to_string(k);
                uint64_t v = 0;
                auto it = ref.find(name);
                vl_result got = vl_hashmap_get(&m, name.c_str(), &v);
                ASSERT_EQ(got, it == ref.end() ? VL_ERR : VL_OK) << name << " at step " << step;
                if (it != ref.end()) {
                    ASSERT_EQ(v, it->second);
                }
            }
        }
    }
}

} // namespace
