// The three roads a map's functions can take, for the tests and the fuzz
// target that run a map against a model: the built-in functions (under
// either of their two names), the same hash and equality through functions
// the map does not recognise, and a crowding hash with eight home slots whose
// words also collide whatever bit 63 of the hash is. Text keys are Bytes
// views; flat keys are compared bytewise.
#pragma once

#include <dorv/hash.h>
#include <dorv/map.h>

#include <cstdint>

namespace dorv::test {

enum class Road { builtin, wrapped, crowding };

inline uint64_t wrapped_flat_hash(const void* key, uint64_t seed, int64_t size, RestartNode**) {
    return dorv_key_hash_flat(key, seed, size);
}
inline bool wrapped_flat_eq(const void* a, const void* b, int64_t size, RestartNode**) {
    return dorv_key_eq_flat(a, b, size);
}
inline uint64_t wrapped_text_hash(const void* key, uint64_t seed, int64_t, RestartNode**) {
    return dorv_key_hash_str(static_cast<const Bytes*>(key), seed);
}
inline bool wrapped_text_eq(const void* a, const void* b, int64_t, RestartNode**) {
    return dorv_key_eq_str(static_cast<const Bytes*>(a), static_cast<const Bytes*>(b));
}
inline uint64_t crowding_flat_hash(const void* key, uint64_t seed, int64_t size, RestartNode**) {
    const uint64_t h = dorv_key_hash_flat(key, seed, size);
    return (h & 0x8000000000000007ull) | ((h >> 3) & 0x10);
}
inline uint64_t crowding_text_hash(const void* key, uint64_t seed, int64_t, RestartNode**) {
    const uint64_t h = dorv_key_hash_str(static_cast<const Bytes*>(key), seed);
    return (h & 0x8000000000000007ull) | ((h >> 3) & 0x10);
}

// The road's hash. On the built-in road coin() picks which name of the
// built-in is given; it is called on that road only.
template <class Coin>
DorvHashFn road_hash(Road road, bool text, Coin&& coin) {
    switch (road) {
        case Road::builtin:
            if (text)
                return coin() ? reinterpret_cast<DorvHashFn>(&dorv_key_hash_str)
                              : reinterpret_cast<DorvHashFn>(&dorv_hash_str);
            return coin() ? reinterpret_cast<DorvHashFn>(&dorv_key_hash_flat)
                          : reinterpret_cast<DorvHashFn>(&dorv_hash_flat);
        case Road::wrapped: return text ? wrapped_text_hash : wrapped_flat_hash;
        case Road::crowding: return text ? crowding_text_hash : crowding_flat_hash;
    }
    return nullptr;
}

// The road's equality, coin() as for road_hash.
template <class Coin>
DorvEqFn road_eq(Road road, bool text, Coin&& coin) {
    if (road == Road::builtin) {
        if (text)
            return coin() ? reinterpret_cast<DorvEqFn>(&dorv_key_eq_str)
                          : reinterpret_cast<DorvEqFn>(&dorv_eq_str);
        return coin() ? reinterpret_cast<DorvEqFn>(&dorv_key_eq_flat)
                      : reinterpret_cast<DorvEqFn>(&dorv_eq_flat);
    }
    return text ? wrapped_text_eq : wrapped_flat_eq;
}

// A hash for the table checker: one the map does not recognise, so the
// built-in road is judged independently, and on the crowding road the
// crowding hash itself.
inline DorvHashFn checking_hash(Road road, bool text) {
    if (road == Road::crowding) return text ? crowding_text_hash : crowding_flat_hash;
    return text ? wrapped_text_hash : wrapped_flat_hash;
}

}  // namespace dorv::test
