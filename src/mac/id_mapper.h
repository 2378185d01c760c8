// Short-ID mapper: snowflakes (Discord IDs as decimal text) to the 16-bit short
// IDs the Mac works with, and back.
//
// Short IDs are issued 1, 2, 3, ... in order of first sight and stay valid
// until the whole table is cleared. 0xFFFF means "none" and 0 is never issued.
//
// A table may be made recycling (the session's message table, which a long
// session would otherwise fill): when it is full, the entry used least
// recently that is not pinned gives its short ID to the new snowflake. The
// owner pins the IDs the Mac may still act on (the messages it shows) and
// unpins them all when they leave the Mac's view; a full table whose entries
// are all pinned issues nothing, as a plain table does. Each session keeps four tables
// (servers, channels, users, messages) as fixed arrays inside its record, so
// mapping never allocates; lookups are linear scans over at most 4096 entries.
// A table takes no lock: its owner decides which threads may use it.
#pragma once

#include <cstdint>

#include "mac/klp.h" // KLP_ID_NONE, the "none" short ID

#define IDMAP_CAPACITY 4096
#define IDMAP_SNOWFLAKE_SIZE 24 // at most 23 characters are kept

struct idmap {
    char snowflakes[IDMAP_CAPACITY][IDMAP_SNOWFLAKE_SIZE];
    uint16_t short_ids[IDMAP_CAPACITY];
    uint32_t last_use[IDMAP_CAPACITY]; // use_clock at the entry's last lookup
    uint8_t pinned[IDMAP_CAPACITY];    // 1: never recycled
    uint32_t use_clock;
    uint16_t next_id;
    int count;
    int recycling; // 1: a full table recycles unpinned entries
};

void idmap_init(idmap *map);
// Same as idmap_init: every short ID issued so far becomes unknown (the
// recycling setting is kept).
void idmap_clear(idmap *map);
// Makes a full table recycle its least recently used unpinned entry.
void idmap_set_recycling(idmap *map, int on);
// Pins the entry of `short_id` (nothing for an ID the table has not issued).
void idmap_pin(idmap *map, uint16_t short_id);
// Unpins every entry.
void idmap_unpin_all(idmap *map);
// The snowflake's short ID, issuing a new one on first sight (counts as a
// use); -1 (0xFFFF as a u16) for a NULL or empty snowflake and when the table
// is full and nothing can be recycled.
int idmap_get_short(idmap *map, const char *snowflake);
// The same as the Mac is sent it: KLP_ID_NONE where idmap_get_short gives -1.
uint16_t idmap_short_id(idmap *map, const char *snowflake);
// The stored snowflake, or NULL for 0xFFFF and IDs this table has not issued.
// Valid until the table is cleared.
const char *idmap_get_snowflake(const idmap *map, uint16_t short_id);
// 1 when the snowflake is in the table, else 0.
int idmap_has(const idmap *map, const char *snowflake);
