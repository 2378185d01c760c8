// String-keyed hash map: NUL-terminated keys to 64-bit values.
//
// Open addressing with linear probing over a power-of-two table (at least 8
// slots), 32-bit FNV-1a for the home slot. The map owns copies of its keys;
// values are plain numbers (an index, a count or a pointer the caller owns).
// The table doubles at a load of three quarters, and removal shifts later
// entries back instead of leaving tombstones, so probe runs stay short and
// every key stays reachable from its home slot. Not thread-safe.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstdint>

struct vl_hashmap {
    char **keys;      // capacity slots; NULL marks an empty slot
    uint64_t *values; // value of the key in the same slot
    uint32_t capacity;
    uint32_t count;
};

// capacity = smallest power of two >= max(initial, 8). On allocation failure
// the map is left empty with no arrays (the first set tries again).
void vl_hashmap_init(vl_hashmap *map, uint32_t initial);
void vl_hashmap_free(vl_hashmap *map);
// Empties the map and keeps its capacity.
void vl_hashmap_clear(vl_hashmap *map);
// Insert or overwrite: VL_OK, or VL_ERR for a NULL map or key, when no slot
// is free or when the key cannot be copied.
vl_result vl_hashmap_set(vl_hashmap *map, const char *key, uint64_t value);
// VL_OK when found (value stored when the pointer is given), else VL_ERR.
[[nodiscard]] vl_result vl_hashmap_get(const vl_hashmap *map, const char *key, uint64_t *value);
int vl_hashmap_has(const vl_hashmap *map, const char *key);
void vl_hashmap_remove(vl_hashmap *map, const char *key);
