/** @file
 * Inline forms of the built-in hashes and equalities, for compiled code
 * that hashes in its own loops. Each gives, bit for bit, the result of the
 * entry point it is named after (and of its dorv_hash_/dorv_eq_ twin) for
 * every input: the runtime's entry points are built from these very
 * functions, so the arithmetic has one definition. Included by hash.h. */
#ifndef DORV_HASH_INLINE_H
#define DORV_HASH_INLINE_H

#include <string.h>

#include "types.h"

DORV_BEGIN_DECLS

/** The 64-bit finaliser every hash ends with: two dependent multiplies. */
DORV_INLINE uint64_t dorv_mix64_inline(uint64_t x) DORV_NOEXCEPT {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

/** Little-endian loads at any address: a constant-size memcpy is one plain
 *  load on x86-64, never a call. */
DORV_INLINE uint64_t dorv_load_le64_inline(const void* p) DORV_NOEXCEPT {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}
/** The same load for 4 bytes. */
DORV_INLINE uint32_t dorv_load_le32_inline(const void* p) DORV_NOEXCEPT {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}
/** The same load for 2 bytes. */
DORV_INLINE uint16_t dorv_load_le16_inline(const void* p) DORV_NOEXCEPT {
    uint16_t w;
    memcpy(&w, p, 2);
    return w;
}

/** Seeded FNV-1a taken a whole little-endian word at a time, then bytewise
 *  for the last n mod 8 bytes; n <= 0 reads nothing. One xor and one
 *  multiply per word: that multiply's latency is the whole cost. */
DORV_INLINE uint64_t dorv_fnv_words_inline(const void* data, int64_t n,
                                           uint64_t seed) DORV_NOEXCEPT {
    const uint8_t* p = (const uint8_t*)data;
    uint64_t h = seed ^ 0xcbf29ce484222325ull;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) h = (h ^ dorv_load_le64_inline(p + i)) * 0x100000001b3ull;
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

/** Flat keys of 1, 2, 4 and 8 bytes hash as the value plus the seed, then the
 *  finaliser; every other size word-wise. With a constant size (the usual
 *  case in compiled code) the choice and the loops fold away. */
DORV_INLINE uint64_t dorv_key_hash_flat_inline(const void* key, uint64_t seed,
                                               int64_t size) DORV_NOEXCEPT {
    switch (size) {
        case 1: return dorv_mix64_inline(seed + *(const uint8_t*)key);
        case 2: return dorv_mix64_inline(seed + dorv_load_le16_inline(key));
        case 4: return dorv_mix64_inline(seed + dorv_load_le32_inline(key));
        case 8: return dorv_mix64_inline(seed + dorv_load_le64_inline(key));
        default: return dorv_mix64_inline(dorv_fnv_words_inline(key, size, seed));
    }
}

/** Scalars by one integer comparison, other sizes bytewise; size 0 (or less)
 *  is always equal and reads nothing. */
DORV_INLINE bool dorv_key_eq_flat_inline(const void* a, const void* b, int64_t size) DORV_NOEXCEPT {
    switch (size) {
        case 1: return *(const uint8_t*)a == *(const uint8_t*)b;
        case 2: return dorv_load_le16_inline(a) == dorv_load_le16_inline(b);
        case 4: return dorv_load_le32_inline(a) == dorv_load_le32_inline(b);
        case 8: return dorv_load_le64_inline(a) == dorv_load_le64_inline(b);
        default: return size <= 0 || memcmp(a, b, (size_t)size) == 0;
    }
}

/** Texts hash word-wise at every length: no shortcut for 1, 2, 4 or 8 bytes. */
DORV_INLINE uint64_t dorv_key_hash_str_inline(const Bytes* key, uint64_t seed) DORV_NOEXCEPT {
    return dorv_mix64_inline(dorv_fnv_words_inline(key->data, key->len, seed));
}

/** Different lengths are unequal unread; empty texts are equal unread. */
DORV_INLINE bool dorv_key_eq_str_inline(const Bytes* a, const Bytes* b) DORV_NOEXCEPT {
    if (a->len != b->len) return false;
    return a->len <= 0 || memcmp(a->data, b->data, (size_t)a->len) == 0;
}

/** Folds v into the running hash h; not symmetric. */
DORV_INLINE uint64_t dorv_hash_combine_inline(uint64_t h, uint64_t v) DORV_NOEXCEPT {
    return dorv_mix64_inline(h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)));
}

DORV_END_DECLS

#endif
