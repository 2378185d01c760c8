// Short-ID mapper. See id_mapper.h.
//
// The two warnings (table full, counter wrapped) are remembered per process,
// not per table: one full table already says everything a log reader needs,
// and four tables per session would otherwise repeat it for every Mac.
#include "mac/id_mapper.h"

#include "core/log.h"
#include "core/util.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> g_warned_full{false};
std::atomic<bool> g_warned_wrap{false};

// Compares as stored: a text longer than 23 characters was kept cut, so it is
// matched by its cut form and keeps getting the same short ID.
int find(const idmap *map, const char *snowflake) {
    for (int i = 0; i < map->count; i++)
        if (strncmp(map->snowflakes[i], snowflake, IDMAP_SNOWFLAKE_SIZE - 1) == 0) return i;
    return -1;
}

// The slot whose entry may be recycled first: unpinned, least recently used;
// -1 when every entry is pinned.
int least_recent_unpinned(const idmap *map) {
    int best = -1;
    for (int i = 0; i < map->count; i++)
        if (!map->pinned[i] && (best < 0 || map->last_use[i] < map->last_use[best])) best = i;
    return best;
}

// Puts `snowflake` (cut as stored) in slot `i` as just used and unpinned.
void store(idmap *map, int i, const char *snowflake) {
    safe_strcpy(map->snowflakes[i], snowflake);
    map->last_use[i] = ++map->use_clock;
    map->pinned[i] = 0;
}

} // namespace

void idmap_init(idmap *map) {
    if (!map) return;
    memset(map, 0, sizeof *map);
    map->next_id = 1;
    map->count = 0;
}

void idmap_clear(idmap *map) {
    if (!map) return;
    int recycling = map->recycling;
    idmap_init(map);
    map->recycling = recycling;
}

void idmap_set_recycling(idmap *map, int on) {
    if (map) map->recycling = on ? 1 : 0;
}

void idmap_pin(idmap *map, uint16_t short_id) {
    if (!map || short_id == KLP_ID_NONE) return;
    for (int i = 0; i < map->count; i++)
        if (map->short_ids[i] == short_id) map->pinned[i] = 1;
}

void idmap_unpin_all(idmap *map) {
    if (map) memset(map->pinned, 0, sizeof map->pinned);
}

int idmap_get_short(idmap *map, const char *snowflake) {
    if (!map || !snowflake || !snowflake[0]) return -1;
    int i = find(map, snowflake);
    if (i >= 0) {
        map->last_use[i] = ++map->use_clock;
        return map->short_ids[i];
    }
    if (map->count >= IDMAP_CAPACITY && map->recycling) {
        i = least_recent_unpinned(map);
        if (i >= 0) {
            store(map, i, snowflake);
            return map->short_ids[i];
        }
    }
    if (map->count >= IDMAP_CAPACITY) {
        if (!g_warned_full.exchange(true))
            vlr_log_warn(
                "ID mapper: table full (%d slots), some entities may not be visible on Mac",
                IDMAP_CAPACITY);
        return -1;
    }
    i = map->count++;
    store(map, i, snowflake);
    // 0 and 0xFFFF are never issued (0xFFFF is "none").
    if (map->next_id == 0 || map->next_id == KLP_ID_NONE) map->next_id = 1;
    uint16_t id = map->next_id++;
    map->short_ids[i] = id;
    if (id == 0xFFFE) { // the last ID below "none"
        if (!g_warned_wrap.exchange(true))
            vlr_log_warn("ID mapper: IDs wrapped around, some lookups may return stale results");
        map->next_id = 1;
    }
    return id;
}

uint16_t idmap_short_id(idmap *map, const char *snowflake) {
    int id = idmap_get_short(map, snowflake);
    return id < 0 ? KLP_ID_NONE : static_cast<uint16_t>(id);
}

const char *idmap_get_snowflake(const idmap *map, uint16_t short_id) {
    if (!map || short_id == KLP_ID_NONE) return nullptr;
    for (int i = 0; i < map->count; i++)
        if (map->short_ids[i] == short_id) return map->snowflakes[i];
    return nullptr;
}

int idmap_has(const idmap *map, const char *snowflake) {
    if (!map || !snowflake || !snowflake[0]) return 0;
    return find(map, snowflake) >= 0 ? 1 : 0;
}
