/** @file
 * The type-erased hash map: open addressing, linear probing, Robin Hood
 * placement, backward-shift removal.
 *
 * A Map record holds a pointer to one storage block, the entry count, the
 * log2 of the slot count, its allocator (not owned) and that allocator's
 * epoch when the map was bound to it. Keys and values are fixed-size byte
 * strings. Every call passes their sizes, and a map must keep the same
 * pair for its whole life, since the block's layout depends on both. A
 * value size of 0 makes a set. The block is 64-byte aligned and holds the
 * keys, the values and one hash word per slot. Hashes are seeded from the
 * block's address, so a new block (growth, clone) hashes every key again.
 * An all-zero Map is a valid empty map; it is bound to the context
 * allocator at its first growth. It starts with 8 slots and doubles when
 * an insertion finds it three quarters full. The map is stale once its
 * allocator has released everything since the map was bound (the epochs
 * differ). Every operation on a stale map ends the process with the stale
 * report; only init, and clone's destination, overwrite the record without
 * a check. A refused storage request answers false. The map then keeps
 * its block and entries, and the allocation-failure info describes the
 * request. Map operations never note storage in the allocation registry;
 * compiled code does that with dorv_dev_reg_note_map. */
#ifndef DORV_MAP_H
#define DORV_MAP_H

#include "alloc.h"

DORV_BEGIN_DECLS

/** A map. The record is the caller's; the block belongs to the map and
 *  comes from its allocator. */
typedef struct Map {
    void* storage;        /**< 64-byte aligned block; null while there are no slots. */
    int64_t count;        /**< Entries held. */
    int64_t shift;        /**< log2 of the slot count (3 to 40); 0 without storage. */
    Allocator* allocator; /**< Where the block comes from; not owned; null until bound. */
    int64_t epoch;        /**< The allocator's epoch when the map was bound. */
} Map;

/** A key hash: (key, seed, key size, transfer slot word). Equal keys must
 *  hash alike under the same seed. The slot word belongs to the map
 *  operation, not to the caller: it is null on entry and the map never
 *  reads it, so a hash cannot signal through it. The built-in
 *  dorv_key_hash_flat and dorv_key_hash_str take fewer arguments: pass
 *  them cast to this type. The map recognises them by address and calls
 *  each with its own type. */
typedef uint64_t (*DorvHashFn)(const void* key, uint64_t seed, int64_t key_size,
                               RestartNode** slot);
/** A key equality: (probe key, stored key, key size, transfer slot word).
 *  It is called only when the full hash words match, and only its low
 *  byte is read (non-zero is equal). Its slot word is the map's, as for
 *  DorvHashFn, and the built-in dorv_key_eq_flat and dorv_key_eq_str fit
 *  it in the same way. */
typedef bool (*DorvEqFn)(const void* probe, const void* stored, int64_t key_size,
                         RestartNode** slot);

/** Makes m an empty map bound to a, without storage. Whatever m held is
 *  overwritten, not released, and the two middle arguments are not read.
 *  Returns true. A null a ends with the NullAllocator report. */
DORV_API bool dorv_map_init(Map* m, Allocator* a, int64_t unused_x, int64_t unused_y,
                            const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Returns when m's allocator (the context allocator when m has none) is
 *  a region allocator. Otherwise the region-only report ends the process.
 *  Compiled code calls it before it builds a map whose keys or values own
 *  storage. */
DORV_API void dorv_map_region_only(const Map* m, const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Inserts key with value, or replaces the value of a key already present.
 *  The stored key's bytes stay, and so does count. Grows first when an
 *  insertion finds the map full. Returns false when growth is refused; the
 *  map is then unchanged. */
DORV_API bool dorv_map_put(Map* m, const void* key, const void* value, int64_t key_size,
                           int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                           int64_t site_len) DORV_NOEXCEPT;
/** Copies the value of key to out and returns true; returns false, with out
 *  untouched, when key is absent. A map without entries calls no
 *  function. */
DORV_API bool dorv_map_get(const Map* m, const void* key, void* out, int64_t key_size,
                           int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                           int64_t site_len) DORV_NOEXCEPT;
/** True when key is present. */
DORV_API bool dorv_map_has(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                           DorvHashFn hash, DorvEqFn eq, const char* site,
                           int64_t site_len) DORV_NOEXCEPT;
/** Grows m so that it holds want entries without growing again. Returns
 *  true at once for want <= 0 or when the map already holds that many.
 *  Returns false when storage is refused, or when no capacity up to 2^40
 *  slots holds want (the failure info then keeps what it held). */
DORV_API bool dorv_map_reserve(Map* m, int64_t want, int64_t key_size, int64_t value_size,
                               DorvHashFn hash, const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Removes key and returns true, first copying its value to out unless out
 *  is null. Returns false, with nothing changed, when key is absent. The
 *  entries behind it shift back, leaving no tombstone; the capacity never
 *  shrinks. */
DORV_API bool dorv_map_remove(Map* m, const void* key, void* out, int64_t key_size,
                              int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                              int64_t site_len) DORV_NOEXCEPT;
/** Returns the number of entries. */
DORV_API int64_t dorv_map_len(const Map* m, const char* site, int64_t site_len) DORV_NOEXCEPT;
/** One step of an iteration. *cursor is a slot index the caller keeps,
 *  0 to start. Copies the next entry's key to key_out and value to
 *  value_out (both must be valid), moves the cursor past it and returns
 *  true. At the end it sets the cursor to the slot count and returns
 *  false. On a map without entries it returns false and leaves the cursor.
 *  Entries come in slot order, which depends on the block's seed. After a
 *  change to the map an iteration may miss an entry or deliver one
 *  twice. */
DORV_API bool dorv_map_next(const Map* m, int64_t* cursor, void* key_out, void* value_out,
                            int64_t key_size, int64_t value_size, const char* site,
                            int64_t site_len) DORV_NOEXCEPT;
/** A walk over a map's entries that keeps what it has read of the hash
 *  words between steps, so that a step costs a few instructions and no
 *  load on the path from one entry to the next. Each step delivers exactly
 *  what dorv_map_next would from the walk's cursor, and leaves `cursor` as
 *  dorv_map_next would leave it. The walk notices a new block or a changed
 *  entry count and reads the words again from its cursor; a map changed
 *  without either (an entry removed and another put between two steps)
 *  must be walked on with a walk started again at `cursor`. The record is
 *  the caller's; nothing in it needs releasing. A walk starts with `map`
 *  and `cursor` set and every other field zero, as dorv_map_walk_start
 *  (map_inline.h) leaves it; it is stepped inline by dorv_map_walk_next or
 *  out of line by dorv_map_walk_step. */
typedef struct DorvMapWalk {
    const Map* map;         /**< The map walked. */
    int64_t cursor;         /**< As dorv_map_next's cursor: the slot after the last entry. */
    const void* storage;    /**< The block, entry count and shift the fields below were read for. */
    int64_t count;          /**< The entry count read with the block. */
    int64_t shift;          /**< The shift read with the block. */
    uint8_t* keys;          /**< That block's key, value and hash-word areas. */
    uint8_t* values;        /**< The value area. */
    const uint64_t* hashes; /**< The hash-word area. */
    uint64_t group;         /**< First slot of the group of 8 whose bits are held. */
    uint32_t bits;          /**< Occupied slots of that group not yet delivered. */
} DorvMapWalk;

/** One step of a walk: dorv_map_walk_next out of line, for code that
 *  calls rather than inlines. Copies the next entry's key to key_out and
 *  value to value_out (both must be valid), leaves w->cursor as
 *  dorv_map_next would leave the cursor, and returns true; returns false
 *  once the walk has run out or the map has no entries. Each step delivers
 *  exactly what dorv_map_next would from the walk's cursor, and a stale map
 *  ends with the same report. The step reads no hash word between the
 *  entries of a group of 8 slots it has already read, and 8-byte keys with
 *  8-byte values, and 16-byte keys with 8-byte values, take roads of their
 *  own. */
DORV_API bool dorv_map_walk_step(DorvMapWalk* w, void* key_out, void* value_out, int64_t key_size,
                                 int64_t value_size, const char* site,
                                 int64_t site_len) DORV_NOEXCEPT;
/** Gives the block back when the allocator frees single blocks (on a
 *  region it stays until free-all), then zeroes m. A map without an
 *  allocator is only zeroed, without the staleness check. */
DORV_API void dorv_map_free(Map* m, int64_t key_size, int64_t value_size, const char* site,
                            int64_t site_len) DORV_NOEXCEPT;
/** Makes dst a copy of src on a, sized by src's count (not its capacity),
 *  with every key hashed again under dst's seed. Whatever dst held is
 *  overwritten, not checked and not released. Keys and values are byte
 *  copies, so text keys share their texts with src. Returns false when
 *  storage is refused; dst is then an empty map on a. src is checked for
 *  staleness first, and then a null a ends with the NullAllocator
 *  report. */
DORV_API bool dorv_map_clone(Map* dst, const Map* src, Allocator* a, int64_t key_size,
                             int64_t value_size, DorvHashFn hash, const char* site,
                             int64_t site_len) DORV_NOEXCEPT;

DORV_END_DECLS

/* The block's layout for compiled code, and the inline forms of next, get
 * and has, with the same results. */
#include "map_inline.h"

#endif
