/** @file
 * Seeded hashing and equality of flat keys and of texts.
 *
 * Two families: flat values, hashed and compared as their raw bytes with a
 * size given on each call, and texts given as a Bytes. Every hash takes a
 * seed and ends with the same 64-bit finaliser. Flat keys of 1, 2, 4 or 8
 * bytes hash as the seed plus the value; other sizes, and every text, as
 * a seeded word-wise FNV-1a. So a text of length 1, 2, 4 or 8 hashes
 * differently from the same bytes as a flat key. The dorv_key_ names fit
 * the map's hash and equality slots (map.h); the dorv_hash_ and dorv_eq_
 * names are the same functions. None allocates, reports or signals. */
#ifndef DORV_HASH_H
#define DORV_HASH_H

#include "types.h"

DORV_BEGIN_DECLS

/** Returns the hash of the size bytes at key under seed. */
DORV_API uint64_t dorv_key_hash_flat(const void* key, uint64_t seed, int64_t size) DORV_NOEXCEPT;
/** True when the size bytes at a and b are equal (always for size 0). */
DORV_API bool dorv_key_eq_flat(const void* a, const void* b, int64_t size) DORV_NOEXCEPT;
/** Returns the hash of the text key views under seed. */
DORV_API uint64_t dorv_key_hash_str(const Bytes* key, uint64_t seed) DORV_NOEXCEPT;
/** True when the two texts have the same length and bytes. The bytes are
 *  not read when the lengths differ or are 0. */
DORV_API bool dorv_key_eq_str(const Bytes* a, const Bytes* b) DORV_NOEXCEPT;

/** dorv_key_hash_flat under its general name. */
DORV_API uint64_t dorv_hash_flat(const void* key, uint64_t seed, int64_t size) DORV_NOEXCEPT;
/** dorv_key_eq_flat under its general name. */
DORV_API bool dorv_eq_flat(const void* a, const void* b, int64_t size) DORV_NOEXCEPT;
/** dorv_key_hash_str under its general name. */
DORV_API uint64_t dorv_hash_str(const Bytes* key, uint64_t seed) DORV_NOEXCEPT;
/** dorv_key_eq_str under its general name. */
DORV_API bool dorv_eq_str(const Bytes* a, const Bytes* b) DORV_NOEXCEPT;

/** Folds the value v into the running hash h and returns the new hash. The
 *  order matters: (h, v) and (v, h) give different results. */
DORV_API uint64_t dorv_hash_combine(uint64_t h, uint64_t v) DORV_NOEXCEPT;

DORV_END_DECLS

/* The inline forms of these functions, with the same results. */
#include "hash_inline.h"

#endif
