// Session caches and the CDN URL builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/log.h"
#include "log_capture.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

// Each test gets a session of its own, made by client_create on a real libuv loop and a zeroed
// relay in which only the loop pointer is set, so no network is involved. The tests call the cache
// functions directly, then read the session's counters and arrays and the captured log, because a
// cache that is full reports a dropped entry there.
class CacheTest : public ::testing::Test {
  protected:
    uv_loop_t loop{};
    relay r{};
    client *c = nullptr;
    log_capture log;

    void SetUp() override {
        ASSERT_EQ(uv_loop_init(&loop), 0);
        r.loop = &loop;
        c = client_create(&r);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        // The loop must run after client_destroy so that handles it closes can finish their close
        // callbacks. uv_loop_close returns UV_EBUSY while a handle is still open, so the check
        // below also fails a test whose session leaves one behind.
        client_destroy(c);
        uv_run(&loop, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&loop), 0);
    }
    bool logged(const std::string &text) { return log.contains(text); }
};

// Expected URLs start from the configured base, so the checks hold for whichever CDN endpoint is
// set.
std::string cdn() {
    return vl_endpoints_get()->cdn_base;
}

// Numbers the strings from 0: string_array(2, "b") holds "b0" and "b1". The caller owns the array
// until it hands it to a cache that takes ownership.
cJSON *string_array(int n, const char *prefix) {
    cJSON *arr = cJSON_CreateArray();
    for (int i = 0; i < n; i++)
        cJSON_AddItemToArray(arr, cJSON_CreateString((prefix + std::to_string(i)).c_str()));
    return arr;
}

} // namespace

TEST_F(CacheTest, FreshSessionStartsEmpty) {
    EXPECT_EQ(c->image_cache_count, 0);
    EXPECT_EQ(c->image_id_counter, 0);
    EXPECT_EQ(c->guild_generation, 0);
    // The counter's present value is handed out first and then advanced, so 0 is a valid image ID
    // and cannot serve as a "none" mark.
    EXPECT_EQ(next_image_id(c), 0);
    EXPECT_EQ(next_image_id(c), 1);
}

TEST_F(CacheTest, ImagePutKeepsTheFirstEntryForAUrl) {
    // The return value is the ID under which the URL is cached, which need not be the one passed
    // in. Callers have to go on with the returned ID.
    EXPECT_EQ(image_cache_put(c, "https://x/a.png", 5, VL_IMAGE_ORIGIN_AVATAR), 5);
    image_mark_sent(c, 5);
    // The URL is known, so the proposed ID 9 and the new origin are both ignored. The sent flag
    // survives as well; if it were reset, the picture would count as unsent again.
    EXPECT_EQ(image_cache_put(c, "https://x/a.png", 9, VL_IMAGE_ORIGIN_ATTACHMENT), 5);
    ASSERT_EQ(c->image_cache_count, 1);
    EXPECT_EQ(c->image_cache[0].origin, VL_IMAGE_ORIGIN_AVATAR);
    EXPECT_EQ(c->image_cache[0].sent, 1);
    EXPECT_EQ(image_cache_lookup_url(c, "https://x/a.png"), 5);
    EXPECT_EQ(image_cache_lookup_url(c, "https://x/b.png"), -1);
    EXPECT_EQ(image_cache_lookup_id(c, 9), nullptr);
    EXPECT_EQ(image_was_sent(c, 9), 0);
    image_mark_sent(c, 9); // no entry: no effect
    EXPECT_EQ(c->image_cache_count, 1);
}

// The cache is unique by URL, not by ID, so two entries can share ID 7. Look-up and marking both
// stop at the first match, which is why image_was_sent agrees with image_mark_sent although the
// second entry stays unmarked.
TEST_F(CacheTest, DuplicateIdsResolveToTheFirstEntry) {
    image_cache_put(c, "https://x/first", 7, VL_IMAGE_ORIGIN_ATTACHMENT);
    image_cache_put(c, "https://x/second", 7, VL_IMAGE_ORIGIN_ATTACHMENT);
    EXPECT_STREQ(image_cache_lookup_id(c, 7), "https://x/first");
    image_mark_sent(c, 7);
    EXPECT_EQ(c->image_cache[0].sent, 1);
    EXPECT_EQ(c->image_cache[1].sent, 0);
    EXPECT_EQ(image_was_sent(c, 7), 1);
}

TEST_F(CacheTest, LongUrlIsStoredCutAndStillFound) {
    // The URL has 10 + 600 = 610 characters, more than the 511 characters plus NUL that an entry
    // stores.
    std::string url = "https://x/" + std::string(600, 'u');
    EXPECT_EQ(image_cache_put(c, url.c_str(), 3, VL_IMAGE_ORIGIN_AVATAR), 3);
    EXPECT_EQ(strlen(image_cache_lookup_id(c, 3)), 511u);
    // The look-up has to allow for the cut: comparing all 610 characters with the stored 511 would
    // miss, and the put would add a second entry under ID 4 instead of returning 3.
    EXPECT_EQ(image_cache_put(c, url.c_str(), 4, VL_IMAGE_ORIGIN_AVATAR), 3);
    EXPECT_EQ(c->image_cache_count, 1);
}

TEST_F(CacheTest, EvictionKeepsPersistentEntriesInOrder) {
    // Origin 0 is what eviction drops; 1 and 2 both persist. With these values IDs 101 and 103 go,
    // and 100, 102 and 104 close up in their old order.
    const uint8_t origins[] = {1, 0, 2, 0, 1};
    for (int i = 0; i < 5; i++) {
        std::string url = "https://x/" + std::to_string(i);
        image_cache_put(c, url.c_str(), uint16_t(100 + i), origins[i]);
    }
    // Marks an entry that will move from index 2 to index 1, to show that the sent flag travels
    // with its entry and does not stay at the old index.
    image_mark_sent(c, 102);
    image_cache_evict_transient(c);
    ASSERT_EQ(c->image_cache_count, 3);
    const struct {
        uint16_t id;
        const char *url;
        uint8_t sent;
    } want[] = {{100, "https://x/0", 0}, {102, "https://x/2", 1}, {104, "https://x/4", 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(c->image_cache[i].id, want[i].id);
        EXPECT_STREQ(c->image_cache[i].url, want[i].url);
        EXPECT_EQ(c->image_cache[i].sent, want[i].sent);
    }
    EXPECT_TRUE(logged("Image cache: evicted 2 attachments, 3 persistent entries kept"));

    log.clear();
    // Nothing transient is left, so a second eviction changes nothing and logs nothing.
    image_cache_evict_transient(c);
    EXPECT_EQ(c->image_cache_count, 3);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(CacheTest, ImageIdCounterWrapsPastReservedAndCachedIds) {
    // An avatar entry holding ID 0 makes the first number after the wrap unavailable.
    image_cache_put(c, "https://cdn/kept.png", 0, VL_IMAGE_ORIGIN_AVATAR);
    c->image_id_counter = 0xFFFD;
    EXPECT_EQ(next_image_id(c), 0xFFFD);
    // 0xFFFE (own avatar), 0xFFFF ("none") and 0 (still cached) are skipped.
    EXPECT_EQ(next_image_id(c), 1);
    EXPECT_EQ(next_image_id(c), 2);
}

// Thousands of history pages: every page announces 25 attachments and a few
// avatars, a channel switch evicts the attachments. However often the
// counter wraps, no issued ID is reserved or names another cached picture.
TEST_F(CacheTest, LongSessionNeverReusesALiveImageId) {
    char url[64];
    int wraps = 0;
    uint16_t last = 0;
    // 2300 pages of 30 pictures draw 69000 IDs, more than the 65536 values of a uint16_t, so the
    // counter must wrap. Eviction every tenth page limits the live attachments to 250, and with
    // 300 distinct avatars the cache peaks at 550 entries, well below its limit.
    for (int page = 0; page < 2300; page++) {
        if (page % 10 == 0) image_cache_evict_transient(c);
        for (int i = 0; i < 30; i++) {
            bool avatar = i >= 25;
            if (avatar)
                snprintf(url, sizeof url, "https://cdn/avatars/%d.png", (page * 5 + i) % 300);
            else
                snprintf(url, sizeof url, "https://cdn/att/%d/%d.png", page, i);
            // Has to be asked before the put: a known URL gives back its older ID, so the equality
            // check further down applies to new URLs only.
            bool known = image_cache_lookup_url(c, url) >= 0;
            uint16_t id = next_image_id(c);
            ASSERT_NE(id, KLP_IMAGE_ID_OWN_AVATAR) << "page " << page;
            ASSERT_NE(id, KLP_ID_NONE) << "page " << page;
            // Checked before the put, since afterwards the ID would name the entry just added.
            ASSERT_EQ(image_cache_lookup_id(c, id), nullptr)
                << "page " << page << ": id " << id << " still names a cached picture";
            // IDs grow between wraps, so one that is smaller than its predecessor marks a wrap.
            wraps += id < last;
            last = id;
            uint16_t got = image_cache_put(
                c, url, id, avatar ? VL_IMAGE_ORIGIN_AVATAR : VL_IMAGE_ORIGIN_ATTACHMENT);
            if (!known && c->image_cache_count < VL_IMAGE_CACHE_MAX) {
                EXPECT_EQ(got, id);
            }
        }
    }
    EXPECT_GE(wraps, 1) << "the counter never wrapped; the test proves nothing";
}

TEST_F(CacheTest, FullImageCacheDropsNewUrls) {
    for (int i = 0; i < VL_IMAGE_CACHE_MAX; i++) {
        std::string url = "u" + std::to_string(i);
        image_cache_put(c, url.c_str(), uint16_t(i), VL_IMAGE_ORIGIN_ATTACHMENT);
    }
    // The URL look-up comes before the capacity check, so a full cache still answers 5 and ignores
    // the proposed 9999.
    EXPECT_EQ(image_cache_put(c, "u5", 9999, 0), 5); // known URLs are still found
    // The proposed ID comes back even though nothing was stored. The return value therefore does
    // not tell whether the picture is cached; only a look-up does.
    EXPECT_EQ(image_cache_put(c, "https://x/new", 4000, 0), 4000);
    EXPECT_EQ(c->image_cache_count, VL_IMAGE_CACHE_MAX);
    EXPECT_EQ(image_cache_lookup_id(c, 4000), nullptr);
    EXPECT_TRUE(logged("Image cache FULL (2048 entries), dropping id=4000: https://x/new"));
}

TEST_F(CacheTest, SentAvatarTracker) {
    EXPECT_EQ(avatar_was_sent(c, "111"), 0);
    avatar_mark_sent(c, "111");
    EXPECT_EQ(avatar_was_sent(c, "111"), 1);
    EXPECT_EQ(avatar_was_sent(c, "112"), 0);
    // Adds "1" to "1023", which includes "111" a second time. The expected count of 1024 holds
    // only if that repeat takes a slot of its own: marking does not look for duplicates.
    for (int i = 1; i < VL_SENT_AVATARS_MAX; i++)
        avatar_mark_sent(c, std::to_string(i).c_str());
    EXPECT_EQ(c->sent_avatar_count, VL_SENT_AVATARS_MAX);
    avatar_mark_sent(c, "999999");
    EXPECT_EQ(avatar_was_sent(c, "999999"), 0);
    EXPECT_TRUE(logged("Sent-avatar tracker FULL (1024), can't track 999999"));
}

TEST_F(CacheTest, ChannelCacheReplacesAndOwnsArrays) {
    EXPECT_EQ(channel_cache_get(c, "g1"), nullptr);
    cJSON *first = string_array(1, "a");
    channel_cache_put(c, "g1", first);
    // Compares pointers: the cache keeps the very array it was given and makes no copy. The caller
    // must not delete it, and must not use it after a replacement.
    EXPECT_EQ(channel_cache_get(c, "g1"), first);
    // The replaced array is deleted by the cache; the leak checker of the
    // sanitizer build reports it otherwise.
    cJSON *second = string_array(2, "b");
    channel_cache_put(c, "g1", second);
    EXPECT_EQ(channel_cache_get(c, "g1"), second);
    EXPECT_EQ(c->channel_cache_count, 1);
    channel_cache_put(c, "g1", second); // the same array again is kept, not freed
    EXPECT_EQ(cJSON_GetArraySize(channel_cache_get(c, "g1")), 2);

    // g1 already takes one slot, so counting from 2 fills the cache exactly.
    for (int i = 2; i <= VL_CHANNEL_CACHE_MAX; i++)
        channel_cache_put(c, ("g" + std::to_string(i)).c_str(), cJSON_CreateArray());
    EXPECT_EQ(c->channel_cache_count, VL_CHANNEL_CACHE_MAX);
    // Ownership passes even when the cache is full. The test keeps no pointer to this array, so
    // the refused put has to delete it.
    channel_cache_put(c, "overflow", string_array(3, "c"));
    EXPECT_EQ(channel_cache_get(c, "overflow"), nullptr);
}

// Channel look-ups go through the ID index; it must follow every change of
// the lists: a new server, a replaced list, the same list changed in place.
TEST_F(CacheTest, ChannelFindFollowsTheLists) {
    auto channels = [](const char *json) { return cJSON_Parse(json); };
    channel_cache_put(c, "g1", channels(R"([{"id":"1","name":"a"},{"id":"2","name":"b"}])"));
    // g2 repeats ID 2 and adds two objects that cannot be found: one has no ID, the other has the
    // number 7 where a string is needed. That is why looking up "7" fails below.
    channel_cache_put(c, "g2", channels(R"([{"id":"2","name":"dup"},{"id":"3","name":"c"},
                                           {"name":"no id"},{"id":7}])"));
    struct {
        const char *id;
        const char *name; // NULL: not found
        const char *guild;
    } before[] = {{"1", "a", "g1"},        {"2", "b", "g1"},        {"3", "c", "g2"},
                  {"4", nullptr, nullptr}, {"7", nullptr, nullptr}, {"", nullptr, nullptr}};
    for (const auto &t : before) {
        // Reset for each look-up, so a miss must leave it NULL. json_string accepts the NULL
        // channel of a miss, and EXPECT_STREQ treats two NULLs as equal.
        const char *guild = nullptr;
        const cJSON *ch = channel_cache_find(c, t.id, &guild);
        EXPECT_STREQ(json_string(ch, "name"), t.name) << "before, id " << t.id;
        EXPECT_STREQ(guild, t.guild) << "before, id " << t.id;
    }
    EXPECT_EQ(channel_cache_find(c, nullptr, nullptr), nullptr);

    // Replacing g1's list drops 1 and hands 2 to g2's copy.
    channel_cache_put(c, "g1", channels(R"([{"id":"5","name":"e"}])"));
    cJSON *g2 = channel_cache_get(c, "g2");
    // Changes the cached array behind the cache's back. Putting the same pointer again must
    // rebuild the index without freeing the array, otherwise channel 6 would not be found.
    cJSON_AddItemToArray(g2, channels(R"({"id":"6","name":"f"})"));
    channel_cache_put(c, "g2", g2);
    struct {
        const char *id;
        const char *name;
        const char *guild;
    } after[] = {{"1", nullptr, nullptr}, {"2", "dup", "g2"}, {"5", "e", "g1"}, {"6", "f", "g2"}};
    for (const auto &t : after) {
        const char *guild = nullptr;
        const cJSON *ch = channel_cache_find(c, t.id, &guild);
        EXPECT_STREQ(json_string(ch, "name"), t.name) << "after, id " << t.id;
        EXPECT_STREQ(guild, t.guild) << "after, id " << t.id;
    }

    channel_cache_clear(c);
    EXPECT_EQ(channel_cache_find(c, "5", nullptr), nullptr);
    EXPECT_EQ(channel_cache_get(c, "g1"), nullptr);
}

TEST_F(CacheTest, RoleCacheEntries) {
    // NULL roles still create an entry, so "no roles" can be told apart from "server not cached",
    // for which the look-up returns NULL.
    role_cache_put(c, "g1", nullptr);
    role_cache_entry *e = role_cache_get(c, "g1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->role_count, 0);
    EXPECT_EQ(role_cache_get(c, "g2"), nullptr);

    cJSON *many = string_array(130, "r");
    role_cache_put(c, "g1", many);
    // The role cache copies the IDs, unlike the channel cache, so the caller keeps the array and
    // deletes it right after the put.
    cJSON_Delete(many);
    // 130 roles are cut to 128: r127 is the last one kept, r128 and r129 are dropped. The pointer
    // fetched earlier is still used here because a repeated put rewrites the entry in place.
    EXPECT_EQ(e->role_count, 128);
    EXPECT_EQ(role_cache_has_role(e, "r0"), 1);
    EXPECT_EQ(role_cache_has_role(e, "r127"), 1);
    EXPECT_EQ(role_cache_has_role(e, "r128"), 0);
    EXPECT_EQ(role_cache_has_role(nullptr, "r0"), 0);

    cJSON *mixed = cJSON_Parse(R"(["x", 5, null, {"id":"y"}, "z"])");
    role_cache_put(c, "g1", mixed);
    cJSON_Delete(mixed);
    // Only strings count. The number, the null and the object are skipped without leaving gaps, so
    // "z" moves up to index 1, and the 128 earlier roles are gone.
    EXPECT_EQ(e->role_count, 2);
    EXPECT_STREQ(e->role_ids[0], "x");
    EXPECT_STREQ(e->role_ids[1], "z");
    EXPECT_EQ(c->role_cache_count, 1);

    for (int i = 2; i <= VL_ROLE_CACHE_MAX; i++)
        role_cache_put(c, std::to_string(i).c_str(), nullptr);
    EXPECT_EQ(c->role_cache_count, VL_ROLE_CACHE_MAX);
    // The loop used bare numbers as keys, so "g65" is a new server and is refused because the
    // table is full.
    role_cache_put(c, "g65", nullptr);
    EXPECT_EQ(role_cache_get(c, "g65"), nullptr);
}

TEST_F(CacheTest, ThreadParents) {
    thread_parent_put(c, "t1", "forum1");
    // The last parent wins, in contrast to the image cache, which keeps its first entry.
    thread_parent_put(c, "t1", "forum2");
    EXPECT_STREQ(thread_parent_get(c, "t1"), "forum2");
    EXPECT_EQ(thread_parent_get(c, "t2"), nullptr);
    EXPECT_EQ(c->thread_parent_count, 1);
    for (int i = 2; i <= VL_THREAD_PARENTS_MAX; i++)
        thread_parent_put(c, ("t" + std::to_string(i)).c_str(), "f");
    thread_parent_put(c, "extra", "f");
    EXPECT_EQ(thread_parent_get(c, "extra"), nullptr);
    EXPECT_EQ(c->thread_parent_count, VL_THREAD_PARENTS_MAX);
}

TEST(CacheUrls, AvatarUrls) {
    char buf[512];
    // A hash starting with "a_" gives .gif, another hash .png. A NULL or empty hash selects a
    // default picture by (user ID >> 22) % 6: 54525952 >> 22 is 13, and 13 % 6 is 1. A missing
    // user gives picture 0.
    const struct {
        const char *user;
        const char *hash;
        int size;
        std::string want;
    } cases[] = {
        {"80351110224678912", "a_1269e74af4df7417b13759eae50c83dc", 24,
         "/avatars/80351110224678912/a_1269e74af4df7417b13759eae50c83dc.gif?size=24"},
        {"80351110224678912", "8342729096ea3675442027381ff50dfe", 64,
         "/avatars/80351110224678912/8342729096ea3675442027381ff50dfe.png?size=64"},
        {"80351110224678912", nullptr, 24, "/embed/avatars/5.png"},
        {"54525952", "", 24, "/embed/avatars/1.png"}, // 54525952 >> 22 == 13
        {nullptr, nullptr, 24, "/embed/avatars/0.png"},
    };
    for (const auto &t : cases) {
        build_avatar_url(buf, sizeof buf, t.user, t.hash, t.size);
        EXPECT_EQ(buf, cdn() + t.want);
    }
}

TEST(CacheUrls, GuildIconUrlsAndCutting) {
    char buf[512];
    // Server icons stay .png even for an "a_" hash, unlike avatars.
    build_guild_icon_url(buf, sizeof buf, "41771983423143937", "a_abc", 32);
    EXPECT_EQ(buf, cdn() + "/icons/41771983423143937/a_abc.png?size=32");
    // Old content shows that a missing icon writes an empty string and does not merely leave the
    // buffer alone.
    strcpy(buf, "stale");
    build_guild_icon_url(buf, sizeof buf, "41771983423143937", nullptr, 32);
    EXPECT_STREQ(buf, "");
    build_guild_icon_url(buf, sizeof buf, "41771983423143937", "", 32);
    EXPECT_STREQ(buf, "");

    // 16 bytes hold 15 characters and the NUL; the URL is cut there and stays terminated.
    char small[16];
    build_avatar_url(small, sizeof small, "1", "abc", 24);
    EXPECT_EQ(std::string(small), (cdn() + "/avatars/1/abc.png?size=24").substr(0, 15));
}
