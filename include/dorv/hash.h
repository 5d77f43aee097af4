/* Seeded hashing and equality of flat keys and of texts, under the map's
 * names (dorv_key_) and the general ones (dorv_hash_, dorv_eq_). */
#ifndef DORV_HASH_H
#define DORV_HASH_H

#include "types.h"

DORV_BEGIN_DECLS

DORV_API uint64_t dorv_key_hash_flat(const void* key, uint64_t seed, int64_t size) DORV_NOEXCEPT;
DORV_API bool dorv_key_eq_flat(const void* a, const void* b, int64_t size) DORV_NOEXCEPT;
DORV_API uint64_t dorv_key_hash_str(const Bytes* key, uint64_t seed) DORV_NOEXCEPT;
DORV_API bool dorv_key_eq_str(const Bytes* a, const Bytes* b) DORV_NOEXCEPT;

/* The same four functions under second names. */
DORV_API uint64_t dorv_hash_flat(const void* key, uint64_t seed, int64_t size) DORV_NOEXCEPT;
DORV_API bool dorv_eq_flat(const void* a, const void* b, int64_t size) DORV_NOEXCEPT;
DORV_API uint64_t dorv_hash_str(const Bytes* key, uint64_t seed) DORV_NOEXCEPT;
DORV_API bool dorv_eq_str(const Bytes* a, const Bytes* b) DORV_NOEXCEPT;

DORV_API uint64_t dorv_hash_combine(uint64_t h, uint64_t v) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
