/** @file
 * The map's storage block as compiled code may address it, and inline forms
 * of the map's iteration step and of get and has for 8-byte flat keys.
 *
 * The block holds five areas back to back, each starting on a 64-byte
 * line: keys, values, one 64-bit hash word per slot, then two scratch key
 * slots and two scratch value slots. An area of entries of s bytes packs
 * E(s) = floor(64 / s) entries at the start of each 64-byte line (one entry
 * per line of s rounded up to 64 when s is 64 or more, no room at all when
 * s is 0), so slot i of an area that starts at A lies at
 * A + (i mod E) * s + (i div E) * L. A hash word of 0 marks an empty slot;
 * an occupied one holds its key's hash with bit 63 set, and the key's home
 * slot is that word masked by the slot count minus one. The runtime's map
 * code finds its slots and seeds its hashes through these same functions,
 * so slot addressing has one definition.
 *
 * The inline forms take the entry points' arguments and give exactly their
 * results (the walk: its steps give dorv_map_next's); each hands every case
 * it does not handle (a stale map, other hash or equality functions, other
 * key sizes) to its entry point. Included by map.h, after the entry
 * points' declarations. */
#ifndef DORV_MAP_INLINE_H
#define DORV_MAP_INLINE_H

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hash.h"
#include "map.h"

DORV_BEGIN_DECLS

/** Bit 63: set in every occupied slot's hash word. */
#define DORV_MAP_OCCUPIED 0x8000000000000000ull

/** Entries per 64-byte line for entries of s bytes: floor(64 / s) for s
 *  from 1 to 63, else 1. A division, which folds away for a constant s. */
DORV_INLINE int64_t dorv_map_epc_inline(int64_t s) DORV_NOEXCEPT {
    return s > 0 && s < 64 ? 64 / s : 1;
}

/** Bytes of one line of an area of entries of s bytes: 64 for s from 1 to
 *  63, s rounded up to a multiple of 64 above, 0 for s of 0. */
DORV_INLINE int64_t dorv_map_line_inline(int64_t s) DORV_NOEXCEPT {
    if (s <= 0) return 0;
    if (s < 64) return 64;
    return (int64_t)(((uint64_t)s + 63) / 64 * 64);
}

/** Bytes of an area of n entries of s bytes in an existing block (whose
 *  sizes are known to fit; the runtime checks them when it makes one). */
DORV_INLINE int64_t dorv_map_area_inline(int64_t n, int64_t s) DORV_NOEXCEPT {
    const uint64_t e = (uint64_t)dorv_map_epc_inline(s);
    return (int64_t)(((uint64_t)n + e - 1) / e * (uint64_t)dorv_map_line_inline(s));
}

/** Slot i of an area at `area` with entries of s bytes, epc per line
 *  (epc_log2 its base-2 logarithm, or -1 when epc is no power of two),
 *  line bytes per line: one multiply, a mask and a shift, or a division. */
DORV_INLINE uint8_t* dorv_map_slot_inline(uint8_t* area, uint64_t i, int64_t s, int64_t epc,
                                          int64_t line, int64_t epc_log2) DORV_NOEXCEPT {
    if (epc == 1) return area + i * (uint64_t)line;
    if (epc_log2 >= 0)
        return area + (i & (uint64_t)(epc - 1)) * (uint64_t)s + (i >> epc_log2) * (uint64_t)line;
    return area + (i % (uint64_t)epc) * (uint64_t)s + (i / (uint64_t)epc) * (uint64_t)line;
}

/** The base-2 logarithm of an entries-per-line count when it is a power of
 *  two, else -1. */
DORV_INLINE int64_t dorv_map_epc_log2_inline(int64_t epc) DORV_NOEXCEPT {
    return epc > 0 && epc <= 64 && (epc & (epc - 1)) == 0 ? __builtin_ctzll((uint64_t)epc) : -1;
}

/** Slot i of an area of entries of s bytes at `area`. */
DORV_INLINE uint8_t* dorv_map_entry_inline(uint8_t* area, uint64_t i, int64_t s) DORV_NOEXCEPT {
    const int64_t epc = dorv_map_epc_inline(s);
    return dorv_map_slot_inline(area, i, s, epc, dorv_map_line_inline(s),
                                dorv_map_epc_log2_inline(epc));
}

/** The three areas a lookup or a walk reads, in a block of `capacity`
 *  slots at `storage`. */
typedef struct DorvMapAreas {
    uint8_t* keys;          /**< The key area: the block's start. */
    uint8_t* values;        /**< The value area. */
    const uint64_t* hashes; /**< The hash words, one per slot, 0 for empty. */
} DorvMapAreas;

/** Returns where the three areas start, for the given key and value
 *  sizes. */
DORV_INLINE DorvMapAreas dorv_map_areas_inline(void* storage, int64_t capacity, int64_t key_size,
                                               int64_t value_size) DORV_NOEXCEPT {
    DorvMapAreas a;
    a.keys = (uint8_t*)storage;
    a.values = a.keys + dorv_map_area_inline(capacity, key_size);
    a.hashes = (const uint64_t*)(a.values + dorv_map_area_inline(capacity, value_size));
    return a;
}

/** The seed of every key hash in the block at `storage`. */
DORV_INLINE uint64_t dorv_map_seed_inline(const void* storage) DORV_NOEXCEPT {
    return ((uint64_t)(uintptr_t)storage / 64) * 0x9E3779B97F4A7C15ull;
}

/** Occupancy of the 8 hash words from `words` (64-byte aligned): bit j is
 *  set when word j is occupied. An occupied word has bit 63 set and an
 *  empty one is 0, so the bits are the words' sign bits. */
DORV_INLINE uint32_t dorv_map_occupancy8_inline(const uint64_t* words) DORV_NOEXCEPT {
#if defined(__SSE2__)
    const __m128i* p = (const __m128i*)(const void*)words;
    return (uint32_t)_mm_movemask_pd(_mm_castsi128_pd(_mm_load_si128(p))) |
           (uint32_t)_mm_movemask_pd(_mm_castsi128_pd(_mm_load_si128(p + 1))) << 2 |
           (uint32_t)_mm_movemask_pd(_mm_castsi128_pd(_mm_load_si128(p + 2))) << 4 |
           (uint32_t)_mm_movemask_pd(_mm_castsi128_pd(_mm_load_si128(p + 3))) << 6;
#else
    uint32_t bits = 0;
    int j;
    for (j = 0; j < 8; ++j) bits |= (uint32_t)(words[j] >> 63) << j;
    return bits;
#endif
}

/** The first occupied slot at or after i (0 <= i < capacity), or capacity
 *  when there is none: whole groups of 8 words judged at once, so that the
 *  walk takes no branch per empty slot. Capacities are powers of two of 8
 *  or more, so a group never passes the end. */
DORV_INLINE int64_t dorv_map_first_occupied_inline(const uint64_t* words, int64_t i,
                                                   int64_t capacity) DORV_NOEXCEPT {
    uint64_t group = (uint64_t)i & ~(uint64_t)7;
    uint32_t bits = dorv_map_occupancy8_inline(words + group) & (0xFFu << ((uint64_t)i & 7));
    while (bits == 0) {
        group += 8;
        if (group >= (uint64_t)capacity) return capacity;
        bits = dorv_map_occupancy8_inline(words + group);
    }
    return (int64_t)(group + (uint64_t)__builtin_ctz(bits));
}

/** The staleness check's passing side for a map. */
DORV_INLINE bool dorv_map_fresh_inline(const Map* m) DORV_NOEXCEPT {
    const Allocator* a = m->allocator;
    return a == NULL || a->epoch == m->epoch;
}

/** The road of an iteration step on a stale map, the only one that leaves
 *  the inline code: dorv_map_next ends the process with the stale report
 *  before it reads its other arguments, and never returns. The step passes
 *  it copies of its own, so that the caller's cursor and out records never
 *  have their addresses taken, and says that nothing follows, so that a
 *  loop of steps keeps the map's fields in registers. */
DORV_INLINE DORV_NORETURN void dorv_map_next_stale_inline(const Map* m, int64_t cursor,
                                                          const char* site,
                                                          int64_t site_len) DORV_NOEXCEPT {
    unsigned char none[1];
    dorv_map_next(m, &cursor, none, none, 0, 0, site, site_len);
    __builtin_unreachable();
}

/** dorv_map_next: the scan of the hash words and the two copies inline;
 *  a stale map takes the entry point's road, and its report. */
DORV_INLINE bool dorv_map_next_inline(const Map* m, int64_t* cursor, void* key_out, void* value_out,
                                      int64_t key_size, int64_t value_size, const char* site,
                                      int64_t site_len) DORV_NOEXCEPT {
    if (DORV_LIKELY(dorv_map_fresh_inline(m))) {
        int64_t capacity, i;
        DorvMapAreas areas;
        if (m->storage == NULL || m->count == 0) return false;
        capacity = (int64_t)1 << m->shift;
        i = *cursor > 0 ? *cursor : 0;
        areas = dorv_map_areas_inline(m->storage, capacity, key_size, value_size);
        /* The slot at the cursor first: in a dense stretch it is the one. */
        if (i < capacity && areas.hashes[i] == 0)
            i = dorv_map_first_occupied_inline(areas.hashes, i, capacity);
        if (i >= capacity) {
            *cursor = capacity;
            return false;
        }
        if (key_size > 0)
            memcpy(key_out, dorv_map_entry_inline(areas.keys, (uint64_t)i, key_size),
                   (size_t)key_size);
        if (value_size > 0)
            memcpy(value_out, dorv_map_entry_inline(areas.values, (uint64_t)i, value_size),
                   (size_t)value_size);
        *cursor = i + 1;
        return true;
    }
    dorv_map_next_stale_inline(m, *cursor, site, site_len);
}

/** Starts a walk over m from `cursor` (0 for a whole pass). */
DORV_INLINE void dorv_map_walk_start(DorvMapWalk* w, const Map* m, int64_t cursor) DORV_NOEXCEPT {
    w->map = m;
    w->cursor = cursor;
    w->storage = NULL;
    w->count = 0;
    w->shift = 0;
    w->keys = w->values = NULL;
    w->hashes = NULL;
    w->group = 0;
    w->bits = 0;
}

/** The next entry of the walk, as dorv_map_next(map, &cursor, ...) gives
 *  it: true with the key and value copied out, false once the walk has run
 *  out (or the map is empty). The usual step finds a bit left in the group
 *  it holds and the map as it was; every other step (a new group, a new
 *  block or count, a stale map, the end) takes the longer road. */
DORV_INLINE bool dorv_map_walk_next(DorvMapWalk* w, void* key_out, void* value_out,
                                    int64_t key_size, int64_t value_size, const char* site,
                                    int64_t site_len) DORV_NOEXCEPT {
    const Map* m = w->map;
    uint64_t i;
    if (!DORV_LIKELY(w->bits != 0 && m->storage == w->storage && m->count == w->count &&
                     m->shift == w->shift && dorv_map_fresh_inline(m))) {
        int64_t capacity;
        if (!dorv_map_fresh_inline(m)) dorv_map_next_stale_inline(m, w->cursor, site, site_len);
        if (m->storage == NULL || m->count == 0) return false;
        capacity = (int64_t)1 << m->shift;
        if (m->storage != w->storage || m->count != w->count || m->shift != w->shift) {
            /* First step, or the map changed: read the words again from the cursor. */
            const DorvMapAreas areas =
                dorv_map_areas_inline(m->storage, capacity, key_size, value_size);
            const int64_t from = w->cursor > 0 ? w->cursor : 0;
            if (from >= capacity) {
                w->cursor = capacity;
                return false;
            }
            w->storage = m->storage;
            w->count = m->count;
            w->shift = m->shift;
            w->keys = areas.keys;
            w->values = areas.values;
            w->hashes = areas.hashes;
            w->group = (uint64_t)from & ~(uint64_t)7;
            w->bits =
                dorv_map_occupancy8_inline(w->hashes + w->group) & (0xFFu << ((uint64_t)from & 7));
        }
        while (w->bits == 0) {
            w->group += 8;
            if (w->group >= (uint64_t)capacity) {
                w->group = (uint64_t)capacity;
                w->cursor = capacity;
                return false;
            }
            w->bits = dorv_map_occupancy8_inline(w->hashes + w->group);
        }
    }
    i = w->group + (uint64_t)__builtin_ctz(w->bits);
    w->bits &= w->bits - 1;
    if (key_size > 0)
        memcpy(key_out, dorv_map_entry_inline(w->keys, i, key_size), (size_t)key_size);
    if (value_size > 0)
        memcpy(value_out, dorv_map_entry_inline(w->values, i, value_size), (size_t)value_size);
    w->cursor = (int64_t)i + 1;
    return true;
}

/** True when a map call with these functions and key size is one the
 *  inline lookups serve: the built-in flat hash and equality (under either
 *  name) on 8-byte keys. With constant arguments the test folds away. */
DORV_INLINE bool dorv_map_flat8_inline(DorvHashFn hash, DorvEqFn eq,
                                       int64_t key_size) DORV_NOEXCEPT {
    typedef void (*AnyFn)(void); /* compared as plain addresses */
    const AnyFn h = (AnyFn)hash, e = (AnyFn)eq;
    return key_size == 8 && (h == (AnyFn)&dorv_key_hash_flat || h == (AnyFn)&dorv_hash_flat) &&
           (e == (AnyFn)&dorv_key_eq_flat || e == (AnyFn)&dorv_eq_flat);
}

/** Slots a probe judges at once from its home: the window. */
#define DORV_MAP_WINDOW 4
/** Blocks of at least DORV_MAP_WINDOW_MIN_CAPACITY slots and fewer than
 *  DORV_MAP_WINDOW_MAX_CAPACITY are probed through the window; others are
 *  walked slot by slot. Under the first, the words come from the nearer
 *  caches, where a mispredicted step costs less than the window's fixed
 *  work; from the second on (tens of megabytes), a predicted step lets
 *  the key's load start beside the word's, which beats a window that must
 *  wait for the word. */
#define DORV_MAP_WINDOW_MIN_CAPACITY ((uint64_t)1 << 14)
#define DORV_MAP_WINDOW_MAX_CAPACITY \
    ((uint64_t)1 << 20) /**< The first capacity walked slot by slot again. */

/** Bits of dorv_map_window_inline's result: the candidates, slot home + j
 *  at bit j, and whether the window holds no stop (the probe goes on). */
#define DORV_MAP_WINDOW_CANDIDATES 0xFu
#define DORV_MAP_WINDOW_OPEN 0x10u /**< The window holds no stop: the probe goes on past it. */

/** The window of a probe for `target` whose home slot is `home`: the
 *  DORV_MAP_WINDOW words from `home`, in a block of mask + 1 slots
 *  (home + DORV_MAP_WINDOW must not pass the last slot, and the block
 *  holds at most 2^31 slots). The probe stops at
 *  the window's first slot that is empty or whose resident sits closer to
 *  its home than the probe has come (DORV_MAP_WINDOW_OPEN when there is
 *  none); the candidates (DORV_MAP_WINDOW_CANDIDATES) are the slots before
 *  it whose words may equal target (the upper halves of word - target - 1
 *  are all ones, as they are when the two are equal). A slot is never
 *  missed; one that is not equal is told apart by its full word.
 *
 *  A resident of slot home + j is closer to its home than the probe
 *  exactly when its own home lies in home + 1 ... home + j, that is when
 *  (word - target - 1) AND mask is below j (target and home agree under
 *  the mask). The mask keeps no bit above bit 30, so the lower halves of
 *  those differences decide it, by their signs after j is taken off; the
 *  words' upper halves hold the occupied bit. */
DORV_INLINE uint32_t dorv_map_window_inline(const uint64_t* words, uint64_t home, uint64_t mask,
                                            uint64_t target) DORV_NOEXCEPT {
    uint32_t equal, go_on, past;
#if defined(__SSE2__)
    const __m128i* at = (const __m128i*)(const void*)(words + home);
    const __m128i lo = _mm_loadu_si128(at), hi = _mm_loadu_si128(at + 1);
    const __m128i below_target = _mm_set1_epi64x((long long)~target); /* -target - 1 */
    const __m128 diff_lo = _mm_castsi128_ps(_mm_add_epi64(lo, below_target));
    const __m128 diff_hi = _mm_castsi128_ps(_mm_add_epi64(hi, below_target));
    const __m128i diff_lower =
        _mm_castps_si128(_mm_shuffle_ps(diff_lo, diff_hi, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i diff_upper =
        _mm_castps_si128(_mm_shuffle_ps(diff_lo, diff_hi, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i word_upper = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
    /* Negative exactly where the resident's home is nearer than j. */
    const __m128i closer = _mm_sub_epi32(
        _mm_and_si128(diff_lower, _mm_set1_epi32((int)(uint32_t)mask)), _mm_set_epi32(3, 2, 1, 0));
    equal = (uint32_t)_mm_movemask_ps(
        _mm_castsi128_ps(_mm_cmpeq_epi32(diff_upper, _mm_set1_epi32(-1))));
    /* Occupied (the sign of the word's upper half) and not closer. */
    go_on = (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(closer, word_upper)));
#else
    uint32_t j;
    equal = go_on = 0;
    for (j = 0; j < DORV_MAP_WINDOW; ++j) {
        const uint64_t diff = words[home + j] + ~target;
        equal |= (uint32_t)((diff >> 32) == 0xFFFFFFFFu) << j;
        go_on |= (uint32_t)((words[home + j] >> 63) != 0 && (diff & mask) >= j) << j;
    }
#endif
    /* The slots before the first stop are the run of go_on from bit 0:
     * past has the stop's bit set and those below it clear, or, when all
     * four go on, bit 4 alone. */
    past = go_on + 1;
    return (equal & go_on & ~past) | (past & DORV_MAP_WINDOW_OPEN);
}

/** The probe for an 8-byte flat key in a map with entries: the slot that
 *  holds it, or -1. It stops at an empty slot or at the first resident
 *  closer to its home than the probe has come, as the runtime's does: the
 *  window first, slot by slot beyond it (or from home, for a window that
 *  would pass the last slot). A miss reads the hash words alone. */
DORV_INLINE int64_t dorv_map_find8_inline(const Map* m, const DorvMapAreas* areas,
                                          const void* key) DORV_NOEXCEPT {
    const uint64_t mask = ((uint64_t)1 << m->shift) - 1;
    const uint64_t k = dorv_load_le64_inline(key);
    const uint64_t target =
        dorv_mix64_inline(dorv_map_seed_inline(m->storage) + k) | DORV_MAP_OCCUPIED;
    const uint64_t home = target & mask;
    uint64_t i = home, d = 0;
    uint32_t judged, candidates; /* home's slot is judged on its own */
    /* In a windowed block, home first: most keys present sit there, and a
     * predicted branch lets their key load start with the word's, as it
     * cannot behind the window; a miss reads no key there (its home word
     * almost never equals target). */
    if (mask - (DORV_MAP_WINDOW_MIN_CAPACITY - 1) <
            DORV_MAP_WINDOW_MAX_CAPACITY - DORV_MAP_WINDOW_MIN_CAPACITY &&
        DORV_LIKELY(home + DORV_MAP_WINDOW <= mask + 1)) {
        if (areas->hashes[home] == target && dorv_load_le64_inline(areas->keys + home * 8) == k)
            return (int64_t)home;
        judged = dorv_map_window_inline(areas->hashes, home, mask, target);
        for (candidates = judged & DORV_MAP_WINDOW_CANDIDATES & ~1u; candidates != 0;
             candidates &= candidates - 1) {
            const uint64_t at = home + (uint64_t)__builtin_ctz(candidates);
            if (DORV_LIKELY(areas->hashes[at] == target &&
                            dorv_load_le64_inline(areas->keys + at * 8) == k))
                return (int64_t)at;
        }
        if (DORV_LIKELY((judged & DORV_MAP_WINDOW_OPEN) == 0)) return -1;
        i = (home + DORV_MAP_WINDOW) & mask;
        d = DORV_MAP_WINDOW;
    }
    for (;; i = (i + 1) & mask, ++d) {
        const uint64_t w = areas->hashes[i];
        if (w == 0 || d > ((i - w) & mask)) return -1;
        if (w == target && dorv_load_le64_inline(areas->keys + i * 8) == k) return (int64_t)i;
    }
}

/** dorv_map_get, inline for 8-byte flat keys. */
DORV_INLINE bool dorv_map_get_inline(const Map* m, const void* key, void* out, int64_t key_size,
                                     int64_t value_size, DorvHashFn hash, DorvEqFn eq,
                                     const char* site, int64_t site_len) DORV_NOEXCEPT {
    if (DORV_LIKELY(dorv_map_flat8_inline(hash, eq, key_size) && dorv_map_fresh_inline(m))) {
        DorvMapAreas areas;
        int64_t i;
        if (m->storage == NULL || m->count == 0) return false;
        areas = dorv_map_areas_inline(m->storage, (int64_t)1 << m->shift, 8, value_size);
        i = dorv_map_find8_inline(m, &areas, key);
        if (i < 0) return false;
        if (value_size > 0)
            memcpy(out, dorv_map_entry_inline(areas.values, (uint64_t)i, value_size),
                   (size_t)value_size);
        return true;
    }
    return dorv_map_get(m, key, out, key_size, value_size, hash, eq, site, site_len);
}

/** dorv_map_has, inline for 8-byte flat keys. */
DORV_INLINE bool dorv_map_has_inline(const Map* m, const void* key, int64_t key_size,
                                     int64_t value_size, DorvHashFn hash, DorvEqFn eq,
                                     const char* site, int64_t site_len) DORV_NOEXCEPT {
    if (DORV_LIKELY(dorv_map_flat8_inline(hash, eq, key_size) && dorv_map_fresh_inline(m))) {
        DorvMapAreas areas;
        if (m->storage == NULL || m->count == 0) return false;
        areas = dorv_map_areas_inline(m->storage, (int64_t)1 << m->shift, 8, value_size);
        return dorv_map_find8_inline(m, &areas, key) >= 0;
    }
    return dorv_map_has(m, key, key_size, value_size, hash, eq, site, site_len);
}

DORV_END_DECLS

#endif
