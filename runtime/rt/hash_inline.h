// The built-in hashes and equalities as C++ names for the runtime's own code
// (hash.cpp, which exports them, and the map, which inlines them when it
// recognises the built-ins by address). The arithmetic is defined once, in
// the public <dorv/hash_inline.h> that compiled code inlines as well, so the
// exported functions, the map's inlined copies and compiled code's copies
// cannot drift apart.
#pragma once

#include <dorv/hash_inline.h>

#include <cstdint>
#include <cstring>

namespace dorv {

// The output function of SplitMix64.
[[gnu::always_inline]] inline uint64_t mix64(uint64_t x) noexcept { return dorv_mix64_inline(x); }

// 2^64 divided by the golden ratio: the combiner's constant and the map's
// seed factor.
inline constexpr uint64_t golden_ratio_word = 0x9e3779b97f4a7c15ull;

inline constexpr uint64_t fnv64_basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t fnv64_prime = 0x100000001b3ull;

[[gnu::always_inline]] inline uint64_t load_le64(const void* p) noexcept {
    return dorv_load_le64_inline(p);
}
[[gnu::always_inline]] inline uint32_t load_le32(const void* p) noexcept {
    return dorv_load_le32_inline(p);
}
[[gnu::always_inline]] inline uint16_t load_le16(const void* p) noexcept {
    return dorv_load_le16_inline(p);
}

[[gnu::always_inline]] inline uint64_t fnv_words(const void* data, int64_t n,
                                                 uint64_t seed) noexcept {
    return dorv_fnv_words_inline(data, n, seed);
}

// Sizes 1, 2, 4 and 8 are the scalar keys: the value itself, plus the seed.
constexpr bool is_scalar_size(int64_t size) noexcept {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

[[gnu::always_inline]] inline uint64_t scalar_value(const void* key, int64_t size) noexcept {
    switch (size) {
        case 1: return *static_cast<const uint8_t*>(key);
        case 2: return load_le16(key);
        case 4: return load_le32(key);
        default: return load_le64(key);
    }
}

[[gnu::always_inline]] inline uint64_t hash_flat_inline(const void* key, uint64_t seed,
                                                        int64_t size) noexcept {
    return dorv_key_hash_flat_inline(key, seed, size);
}

[[gnu::always_inline]] inline bool eq_flat_inline(const void* a, const void* b,
                                                  int64_t size) noexcept {
    return dorv_key_eq_flat_inline(a, b, size);
}

[[gnu::always_inline]] inline uint64_t hash_text_inline(const char* data, int64_t len,
                                                        uint64_t seed) noexcept {
    return dorv_mix64_inline(dorv_fnv_words_inline(data, len, seed));
}

[[gnu::always_inline]] inline bool eq_text_inline(const char* a, int64_t a_len, const char* b,
                                                  int64_t b_len) noexcept {
    const Bytes x{a, a_len}, y{b, b_len};
    return dorv_key_eq_str_inline(&x, &y);
}

}  // namespace dorv
