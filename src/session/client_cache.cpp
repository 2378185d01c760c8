// Session caches: the image cache with its ID counter, the sent-avatar
// tracker, the per-server channel and role caches, the thread-to-forum map and
// the CDN URL builders that key the image cache.
//
// All tables are fixed arrays inside the `client` record, searched linearly
// and never grown; a full table drops what does not fit. Channels are also
// indexed by ID (a hash map over every cached list), since channel mentions
// look them up for every message. Keys are compared as
// stored, that is cut to the field's size, so a key longer than its field
// still finds the entry it made. Main loop thread only, apart from the voice
// thread's one read of the channel cache after it connects.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/endpoints.h"
#include "core/log.h"
#include "session/client_internal.h"

namespace {

// Indexes every channel object of every cached list by its ID. Lists change
// a few times per session (READY, GUILD_CREATE, a server's first selection),
// lookups happen for every channel mention, so the index is rebuilt whole.
void channel_index_rebuild(client *c) {
    vl_hashmap_clear(&c->channel_index);
    free(c->channel_refs);
    c->channel_refs = nullptr;
    int total = 0;
    for (int i = 0; i < c->channel_cache_count; i++)
        total += cJSON_GetArraySize(c->channel_cache[i].channels);
    if (total == 0) return;
    c->channel_refs = static_cast<channel_index_ref *>(malloc(sizeof(channel_index_ref) * total));
    if (!c->channel_refs) return; // look-ups then find nothing rather than stale objects
    int n = 0;
    for (int i = 0; i < c->channel_cache_count; i++) {
        const cJSON *ch = nullptr;
        cJSON_ArrayForEach(ch, c->channel_cache[i].channels) {
            const char *id = json_string(ch, "id");
            if (!id || vl_hashmap_has(&c->channel_index, id)) continue;
            if (vl_hashmap_set(&c->channel_index, id, static_cast<uint64_t>(n)) != VL_OK) continue;
            c->channel_refs[n++] = {ch, i};
        }
    }
}

// Equality of a stored key with a key as it would be stored in `cap` bytes.
bool key_equals(const char *stored, const char *key, size_t cap) {
    return strncmp(stored, key, cap - 1) == 0;
}

} // namespace

image_cache_entry *image_cache_entry_by_id(client *c, uint16_t id) {
    for (int i = 0; i < c->image_cache_count; i++)
        if (c->image_cache[i].id == id) return &c->image_cache[i];
    return nullptr;
}

int image_cache_lookup_url(client *c, const char *url) {
    if (!url) return -1;
    for (int i = 0; i < c->image_cache_count; i++)
        if (key_equals(c->image_cache[i].url, url, sizeof c->image_cache[i].url))
            return c->image_cache[i].id;
    return -1;
}

uint16_t image_cache_put(client *c, const char *url, uint16_t id, uint8_t origin) {
    if (!url) return id;
    int known = image_cache_lookup_url(c, url);
    if (known >= 0) return static_cast<uint16_t>(known);
    if (c->image_cache_count >= VL_IMAGE_CACHE_MAX) {
        vlr_log_warn("Image cache FULL (%d entries), dropping id=%u: %.60s", VL_IMAGE_CACHE_MAX, id,
                     url);
        return id;
    }
    image_cache_entry *e = &c->image_cache[c->image_cache_count++];
    e->id = id;
    e->origin = origin;
    e->sent = 0;
    safe_strcpy(e->url, url, sizeof e->url);
    return id;
}

const char *image_cache_lookup_id(client *c, uint16_t id) {
    image_cache_entry *e = image_cache_entry_by_id(c, id);
    return e ? e->url : nullptr;
}

int image_was_sent(client *c, uint16_t id) {
    image_cache_entry *e = image_cache_entry_by_id(c, id);
    return e ? e->sent : 0;
}

void image_mark_sent(client *c, uint16_t id) {
    image_cache_entry *e = image_cache_entry_by_id(c, id);
    if (e) e->sent = 1;
}

void image_cache_evict_transient(client *c) {
    int kept = 0;
    for (int i = 0; i < c->image_cache_count; i++) {
        if (c->image_cache[i].origin == VL_IMAGE_ORIGIN_ATTACHMENT) continue;
        if (kept != i) c->image_cache[kept] = c->image_cache[i];
        kept++;
    }
    int evicted = c->image_cache_count - kept;
    c->image_cache_count = kept;
    if (evicted > 0)
        vlr_log_debug("Image cache: evicted %d attachments, %d persistent entries kept", evicted,
                      kept);
}

uint16_t next_image_id(client *c) {
    // The counter wraps in a long session (every announced picture takes a
    // value). It skips the two reserved values and every ID the cache still
    // names, since the Mac may still ask for those; the cache holds fewer
    // entries than there are IDs, so the search ends.
    for (int tries = 0; tries <= 0xFFFF; tries++) {
        uint16_t id = c->image_id_counter++;
        if (id == KLP_IMAGE_ID_OWN_AVATAR || id == KLP_ID_NONE) continue;
        if (!image_cache_entry_by_id(c, id)) return id;
    }
    return KLP_ID_NONE;
}

int avatar_was_sent(client *c, const char *user_id) {
    if (!user_id) return 0;
    for (int i = 0; i < c->sent_avatar_count; i++)
        if (key_equals(c->sent_avatars[i], user_id, sizeof c->sent_avatars[i])) return 1;
    return 0;
}

void avatar_mark_sent(client *c, const char *user_id) {
    if (!user_id) return;
    if (c->sent_avatar_count >= VL_SENT_AVATARS_MAX) {
        vlr_log_warn("Sent-avatar tracker FULL (%d), can't track %s", VL_SENT_AVATARS_MAX, user_id);
        return;
    }
    safe_strcpy(c->sent_avatars[c->sent_avatar_count++], user_id, sizeof c->sent_avatars[0]);
}

cJSON *channel_cache_get(client *c, const char *guild_id) {
    if (!guild_id) return nullptr;
    for (int i = 0; i < c->channel_cache_count; i++)
        if (key_equals(c->channel_cache[i].guild_id, guild_id, sizeof c->channel_cache[i].guild_id))
            return c->channel_cache[i].channels;
    return nullptr;
}

void channel_cache_put(client *c, const char *guild_id, cJSON *channels) {
    if (!guild_id) {
        cJSON_Delete(channels);
        return;
    }
    for (int i = 0; i < c->channel_cache_count; i++) {
        channel_cache_entry *e = &c->channel_cache[i];
        if (!key_equals(e->guild_id, guild_id, sizeof e->guild_id)) continue;
        // The same array again may have been changed in place: index it anew.
        if (e->channels != channels) cJSON_Delete(e->channels);
        e->channels = channels;
        channel_index_rebuild(c);
        return;
    }
    if (c->channel_cache_count >= VL_CHANNEL_CACHE_MAX) {
        cJSON_Delete(channels);
        return;
    }
    channel_cache_entry *e = &c->channel_cache[c->channel_cache_count++];
    safe_strcpy(e->guild_id, guild_id, sizeof e->guild_id);
    e->channels = channels;
    channel_index_rebuild(c);
}

void channel_cache_clear(client *c) {
    for (int i = 0; i < c->channel_cache_count; i++) {
        cJSON_Delete(c->channel_cache[i].channels);
        c->channel_cache[i].channels = nullptr;
    }
    c->channel_cache_count = 0;
    vl_hashmap_free(&c->channel_index);
    free(c->channel_refs);
    c->channel_refs = nullptr;
}

const cJSON *channel_cache_find(client *c, const char *channel_id, const char **guild_id) {
    uint64_t n = 0;
    if (!channel_id || !c->channel_refs ||
        vl_hashmap_get(&c->channel_index, channel_id, &n) != VL_OK)
        return nullptr;
    const channel_index_ref &ref = c->channel_refs[n];
    if (guild_id) *guild_id = c->channel_cache[ref.slot].guild_id;
    return ref.channel;
}

role_cache_entry *role_cache_get(client *c, const char *guild_id) {
    if (!guild_id) return nullptr;
    for (int i = 0; i < c->role_cache_count; i++)
        if (key_equals(c->role_cache[i].guild_id, guild_id, sizeof c->role_cache[i].guild_id))
            return &c->role_cache[i];
    return nullptr;
}

void role_cache_put(client *c, const char *guild_id, const cJSON *roles) {
    if (!guild_id) return;
    role_cache_entry *e = role_cache_get(c, guild_id);
    if (!e) {
        if (c->role_cache_count >= VL_ROLE_CACHE_MAX) return;
        e = &c->role_cache[c->role_cache_count++];
        safe_strcpy(e->guild_id, guild_id, sizeof e->guild_id);
    }
    e->role_count = 0;
    if (!cJSON_IsArray(roles)) return;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, roles) {
        if (e->role_count >= VL_ROLE_IDS_MAX) break;
        if (!cJSON_IsString(item) || !item->valuestring) continue;
        safe_strcpy(e->role_ids[e->role_count++], item->valuestring, sizeof e->role_ids[0]);
    }
}

int role_cache_has_role(const role_cache_entry *entry, const char *role_id) {
    if (!entry || !role_id) return 0;
    for (int i = 0; i < entry->role_count; i++)
        if (key_equals(entry->role_ids[i], role_id, sizeof entry->role_ids[i])) return 1;
    return 0;
}

void thread_parent_put(client *c, const char *thread_id, const char *parent_id) {
    if (!thread_id) return;
    for (int i = 0; i < c->thread_parent_count; i++) {
        thread_parent_entry *e = &c->thread_parents[i];
        if (key_equals(e->thread_id, thread_id, sizeof e->thread_id)) {
            safe_strcpy(e->parent_id, parent_id, sizeof e->parent_id);
            return;
        }
    }
    if (c->thread_parent_count >= VL_THREAD_PARENTS_MAX) return;
    thread_parent_entry *e = &c->thread_parents[c->thread_parent_count++];
    safe_strcpy(e->thread_id, thread_id, sizeof e->thread_id);
    safe_strcpy(e->parent_id, parent_id, sizeof e->parent_id);
}

const char *thread_parent_get(client *c, const char *thread_id) {
    if (!thread_id) return nullptr;
    for (int i = 0; i < c->thread_parent_count; i++)
        if (key_equals(c->thread_parents[i].thread_id, thread_id,
                       sizeof c->thread_parents[i].thread_id))
            return c->thread_parents[i].parent_id;
    return nullptr;
}

void build_avatar_url(char *buf, size_t buf_size, const char *user_id, const char *avatar_hash,
                      int size) {
    if (!buf || buf_size == 0) return;
    const char *cdn = vl_endpoints_get()->cdn_base;
    if (avatar_hash && avatar_hash[0]) {
        // Animated avatars have hashes beginning "a_" and only exist as GIF.
        const char *ext = strncmp(avatar_hash, "a_", 2) == 0 ? "gif" : "png";
        snprintf(buf, buf_size, "%s/avatars/%s/%s.%s?size=%d", cdn, user_id ? user_id : "",
                 avatar_hash, ext, size);
        return;
    }
    // Without a hash the CDN serves one of six stock avatars, chosen from the
    // snowflake's timestamp bits.
    uint64_t id = parse_snowflake(user_id);
    snprintf(buf, buf_size, "%s/embed/avatars/%d.png", cdn, static_cast<int>((id >> 22) % 6));
}

void build_guild_icon_url(char *buf, size_t buf_size, const char *guild_id, const char *icon_hash,
                          int size) {
    if (!buf || buf_size == 0) return;
    if (!icon_hash || !icon_hash[0]) {
        buf[0] = '\0';
        return;
    }
    snprintf(buf, buf_size, "%s/icons/%s/%s.png?size=%d", vl_endpoints_get()->cdn_base,
             guild_id ? guild_id : "", icon_hash, size);
}

bool user_avatar_url(const client *c, const cJSON *user, char *url, size_t url_size) {
    const char *user_id = json_string(user, "id");
    if (!user_id || strcmp(user_id, "0") == 0) return false;
    build_avatar_url(url, url_size, user_id, json_string(user, "avatar"), client_avatar_size(c));
    return true;
}
