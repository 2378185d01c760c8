// Short-ID mapper: snowflakes (Discord IDs as decimal text) to the 16-bit short
// IDs the Mac works with, and back.
//
// Short IDs are issued 1, 2, 3, ... in order of first sight and stay valid
// until the whole table is cleared; entries are never removed one by one.
// 0xFFFF means "none" and 0 is never issued. Each session keeps four tables
// (servers, channels, users, messages) as fixed arrays inside its record, so
// mapping never allocates; lookups are linear scans over at most 4096 entries.
// A table takes no lock: its owner decides which threads may use it.
#pragma once

#include <cstdint>

#include "klp.h" // KLP_ID_NONE, the "none" short ID

#define IDMAP_CAPACITY 4096
#define IDMAP_SNOWFLAKE_SIZE 24 // at most 23 characters are kept

struct idmap {
    char snowflakes[IDMAP_CAPACITY][IDMAP_SNOWFLAKE_SIZE];
    uint16_t short_ids[IDMAP_CAPACITY];
    uint16_t next_id;
    int count;
};

void idmap_init(idmap *map);
// Same as idmap_init: every short ID issued so far becomes unknown.
void idmap_clear(idmap *map);
// The snowflake's short ID, issuing a new one on first sight; -1 (0xFFFF as a
// u16) for a NULL or empty snowflake and when the table is full.
int idmap_get_short(idmap *map, const char *snowflake);
// The same as the Mac is sent it: KLP_ID_NONE where idmap_get_short gives -1.
uint16_t idmap_short_id(idmap *map, const char *snowflake);
// The stored snowflake, or NULL for 0xFFFF and IDs this table has not issued.
// Valid until the table is cleared.
const char *idmap_get_snowflake(const idmap *map, uint16_t short_id);
// 1 when the snowflake is in the table, else 0.
int idmap_has(const idmap *map, const char *snowflake);
