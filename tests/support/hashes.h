// Hash and equality functions for map tests that need to force where keys
// land: the hash of a key is the key's first 8 bytes (little-endian, fewer
// when the key is shorter), whatever the seed. Each call is counted, and the
// seed of the latest hash call is kept.
#pragma once

#include <dorv/map.h>

#include <cstdint>
#include <cstring>

namespace dorv::test {

struct HashLog {
    int hash_calls = 0;
    int eq_calls = 0;
    uint64_t last_seed = 0;
};
inline HashLog hash_log;

inline uint64_t chosen_hash(const void* key, uint64_t seed, int64_t size, RestartNode**) {
    ++hash_log.hash_calls;
    hash_log.last_seed = seed;
    uint64_t h = 0;
    memcpy(&h, key, static_cast<size_t>(size < 8 ? size : 8));
    return h;
}

inline bool bytewise_eq(const void* a, const void* b, int64_t size, RestartNode**) {
    ++hash_log.eq_calls;
    return memcmp(a, b, static_cast<size_t>(size)) == 0;
}

}  // namespace dorv::test
