// Short-ID mapper. See id_mapper.h.
//
// The two warnings (table full, counter wrapped) are remembered per process,
// not per table: one full table already says everything a log reader needs,
// and four tables per session would otherwise repeat it for every Mac.
#include "id_mapper.h"

#include "log.h"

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

} // namespace

void idmap_init(idmap *map) {
    if (!map) return;
    memset(map, 0, sizeof *map);
    map->next_id = 1;
    map->count = 0;
}

void idmap_clear(idmap *map) {
    idmap_init(map);
}

int idmap_get_short(idmap *map, const char *snowflake) {
    if (!map || !snowflake || !snowflake[0]) return -1;
    int i = find(map, snowflake);
    if (i >= 0) return map->short_ids[i];
    if (map->count >= IDMAP_CAPACITY) {
        if (!g_warned_full.exchange(true))
            vlr_log_warn(
                "ID mapper: table full (%d slots), some entities may not be visible on Mac",
                IDMAP_CAPACITY);
        return -1;
    }
    i = map->count++;
    size_t n = strnlen(snowflake, IDMAP_SNOWFLAKE_SIZE - 1);
    memcpy(map->snowflakes[i], snowflake, n);
    map->snowflakes[i][n] = '\0';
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
