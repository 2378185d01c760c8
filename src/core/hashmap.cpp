// String-keyed hash map. See hashmap.h.
//
// Growth allocates both new arrays first and keeps the old table untouched when
// that fails, so a set then fails only if the old table is truly full.
#include "core/hashmap.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMinCapacity = 8;
constexpr uint32_t kDefaultCapacity = 64;

uint32_t fnv1a(const char *key) {
    uint32_t h = 0x811C9DC5u;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

uint32_t home_slot(const vl_hashmap *map, const char *key) {
    return fnv1a(key) & (map->capacity - 1);
}

enum probe_result { PROBE_FOUND, PROBE_ABSENT, PROBE_FULL };

probe_result find_slot(const vl_hashmap *map, const char *key, uint32_t *slot) {
    uint32_t home = home_slot(map, key);
    uint32_t i = home;
    do {
        if (!map->keys[i]) {
            *slot = i;
            return PROBE_ABSENT;
        }
        if (strcmp(map->keys[i], key) == 0) {
            *slot = i;
            return PROBE_FOUND;
        }
        i = (i + 1) & (map->capacity - 1);
    } while (i != home);
    return PROBE_FULL;
}

bool has_arrays(const vl_hashmap *map) {
    return map->keys && map->values && map->capacity;
}

void grow(vl_hashmap *map) {
    if (map->capacity > UINT32_MAX / 2) return;
    uint32_t new_cap = map->capacity * 2;
    char **keys = (char **)calloc(new_cap, sizeof *keys);
    uint64_t *values = (uint64_t *)calloc(new_cap, sizeof *values);
    if (!keys || !values) {
        free(keys);
        free(values);
        return;
    }
    char **old_keys = map->keys;
    uint64_t *old_values = map->values;
    uint32_t old_cap = map->capacity;
    map->keys = keys;
    map->values = values;
    map->capacity = new_cap;
    map->count = 0;
    // Entries move over in old slot order. The key copies are handed over
    // rather than copied again, so growing cannot lose an entry to a failed
    // allocation half-way through.
    for (uint32_t i = 0; i < old_cap; i++) {
        if (!old_keys[i]) continue;
        uint32_t slot = 0;
        find_slot(map, old_keys[i], &slot); // absent: keys are unique, table has room
        map->keys[slot] = old_keys[i];
        map->values[slot] = old_values[i];
        map->count++;
    }
    free(old_keys);
    free(old_values);
}

} // namespace

void vl_hashmap_init(vl_hashmap *map, uint32_t initial) {
    if (!map) return;
    uint32_t cap = kMinCapacity;
    while (cap < initial && cap <= UINT32_MAX / 2)
        cap *= 2;
    map->keys = (char **)calloc(cap, sizeof *map->keys);
    map->values = (uint64_t *)calloc(cap, sizeof *map->values);
    map->count = 0;
    map->capacity = cap;
    if (!map->keys || !map->values) {
        free(map->keys);
        free(map->values);
        map->keys = nullptr;
        map->values = nullptr;
        map->capacity = 0;
    }
}

void vl_hashmap_free(vl_hashmap *map) {
    if (!map) return;
    if (map->keys)
        for (uint32_t i = 0; i < map->capacity; i++)
            free(map->keys[i]);
    free(map->keys);
    free(map->values);
    map->keys = nullptr;
    map->values = nullptr;
    map->capacity = 0;
    map->count = 0;
}

void vl_hashmap_clear(vl_hashmap *map) {
    if (!map || !has_arrays(map)) return;
    for (uint32_t i = 0; i < map->capacity; i++) {
        free(map->keys[i]);
        map->keys[i] = nullptr;
        map->values[i] = 0;
    }
    map->count = 0;
}

vl_result vl_hashmap_set(vl_hashmap *map, const char *key, uint64_t value) {
    if (!map || !key) return VL_ERR;
    if (!has_arrays(map)) {
        vl_hashmap_init(map, kDefaultCapacity);
        if (!has_arrays(map)) return VL_ERR;
    }
    // Grows even when the key is already present: the check is on load only.
    if ((uint64_t)map->count * 4 >= (uint64_t)map->capacity * 3) grow(map);
    uint32_t slot = 0;
    switch (find_slot(map, key, &slot)) {
    case PROBE_FOUND:
        map->values[slot] = value;
        return VL_OK;
    case PROBE_FULL:
        return VL_ERR;
    case PROBE_ABSENT:
        break;
    }
    char *copy = strdup(key);
    if (!copy) return VL_ERR;
    map->keys[slot] = copy;
    map->values[slot] = value;
    map->count++;
    return VL_OK;
}

vl_result vl_hashmap_get(const vl_hashmap *map, const char *key, uint64_t *value) {
    if (!map || !key || !has_arrays(map)) return VL_ERR;
    uint32_t slot = 0;
    if (find_slot(map, key, &slot) != PROBE_FOUND) return VL_ERR;
    if (value) *value = map->values[slot];
    return VL_OK;
}

int vl_hashmap_has(const vl_hashmap *map, const char *key) {
    return vl_hashmap_get(map, key, nullptr) == VL_OK ? 1 : 0;
}

void vl_hashmap_remove(vl_hashmap *map, const char *key) {
    if (!map || !key || !has_arrays(map) || map->count == 0) return;
    uint32_t i = 0;
    if (find_slot(map, key, &i) != PROBE_FOUND) return;
    free(map->keys[i]);
    map->keys[i] = nullptr;
    map->values[i] = 0;
    map->count--;

    // Backward shift: pull later entries of the run into the hole unless that
    // would move one in front of its home slot.
    uint32_t mask = map->capacity - 1;
    for (uint32_t j = (i + 1) & mask; map->keys[j]; j = (j + 1) & mask) {
        uint32_t h = home_slot(map, map->keys[j]);
        bool move = h <= i ? (i < j || j < h) : (i < j && j < h);
        if (!move) continue;
        map->keys[i] = map->keys[j];
        map->values[i] = map->values[j];
        map->keys[j] = nullptr;
        map->values[j] = 0;
        i = j;
    }
}
