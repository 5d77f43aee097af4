// The built-in hash and equality functions of flat keys and texts, and the
// combiner. The dorv_hash_/dorv_eq_ names are aliases of the dorv_key_
// symbols (one function, two names), so the map can recognise either by
// address and both always agree. The arithmetic lives in hash_inline.h.
#include <dorv/hash.h>

#include "rt/hash_inline.h"

using namespace dorv;

extern "C" {

uint64_t dorv_key_hash_flat(const void* key, uint64_t seed, int64_t size) noexcept {
    // The 8-byte key is the common one: test it before anything else.
    if (size == 8) [[likely]]
        return mix64(seed + load_le64(key));
    return hash_flat_inline(key, seed, size);
}

bool dorv_key_eq_flat(const void* a, const void* b, int64_t size) noexcept {
    return eq_flat_inline(a, b, size);
}

uint64_t dorv_key_hash_str(const Bytes* key, uint64_t seed) noexcept {
    return hash_text_inline(key->data, key->len, seed);
}

bool dorv_key_eq_str(const Bytes* a, const Bytes* b) noexcept {
    return eq_text_inline(a->data, a->len, b->data, b->len);
}

uint64_t dorv_hash_flat(const void* key, uint64_t seed, int64_t size) noexcept
    __attribute__((alias("dorv_key_hash_flat")));
bool dorv_eq_flat(const void* a, const void* b, int64_t size) noexcept
    __attribute__((alias("dorv_key_eq_flat")));
uint64_t dorv_hash_str(const Bytes* key, uint64_t seed) noexcept
    __attribute__((alias("dorv_key_hash_str")));
bool dorv_eq_str(const Bytes* a, const Bytes* b) noexcept __attribute__((alias("dorv_key_eq_str")));

uint64_t dorv_hash_combine(uint64_t h, uint64_t v) noexcept {
    return mix64(h ^ (v + golden_ratio_word + (h << 6) + (h >> 2)));
}

}  // extern "C"
