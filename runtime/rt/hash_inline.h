// Inline forms of the built-in hashes and equalities, shared by hash.cpp
// (which exports them) and map.cpp (which inlines them when it recognises
// the built-ins by address). Both must give the exported functions' results
// bit for bit, so each exported function is a thin wrapper over one of these.
#pragma once

#include <cstdint>
#include <cstring>

#define DORV_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace dorv {

// The output function of SplitMix64.
constexpr uint64_t mix64(uint64_t x) noexcept {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline constexpr uint64_t fnv64_basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t fnv64_prime = 0x100000001b3ull;

// Little-endian loads at any address. memcpy of a constant size compiles to
// one plain load on x86-64, never a byte loop and never a call.
DORV_ALWAYS_INLINE uint64_t load_le64(const void* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
DORV_ALWAYS_INLINE uint32_t load_le32(const void* p) noexcept {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
DORV_ALWAYS_INLINE uint16_t load_le16(const void* p) noexcept {
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

// Seeded FNV-1a taken a whole little-endian word at a time, then bytewise
// for the last n mod 8 bytes. The loop carries one xor and one multiply per
// word; that multiply's latency is the whole cost. n <= 0 reads nothing.
DORV_ALWAYS_INLINE uint64_t fnv_words(const void* data, int64_t n, uint64_t seed) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = seed ^ fnv64_basis;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) h = (h ^ load_le64(p + i)) * fnv64_prime;
    for (; i < n; ++i) h = (h ^ p[i]) * fnv64_prime;
    return h;
}

// Sizes 1, 2, 4 and 8 are the scalar keys: the value itself, plus the seed.
constexpr bool is_scalar_size(int64_t size) noexcept {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

DORV_ALWAYS_INLINE uint64_t scalar_value(const void* key, int64_t size) noexcept {
    switch (size) {
        case 1: return *static_cast<const uint8_t*>(key);
        case 2: return load_le16(key);
        case 4: return load_le32(key);
        default: return load_le64(key);
    }
}

// Flat keys: scalars by one addition and the finaliser, others word-wise.
DORV_ALWAYS_INLINE uint64_t hash_flat_inline(const void* key, uint64_t seed,
                                             int64_t size) noexcept {
    if (is_scalar_size(size)) return mix64(seed + scalar_value(key, size));
    return mix64(fnv_words(key, size, seed));
}

DORV_ALWAYS_INLINE bool eq_flat_inline(const void* a, const void* b, int64_t size) noexcept {
    switch (size) {
        case 1: return *static_cast<const uint8_t*>(a) == *static_cast<const uint8_t*>(b);
        case 2: return load_le16(a) == load_le16(b);
        case 4: return load_le32(a) == load_le32(b);
        case 8: return load_le64(a) == load_le64(b);
        default: return size <= 0 || std::memcmp(a, b, static_cast<size_t>(size)) == 0;
    }
}

// Texts are hashed word-wise at every length (no scalar shortcut), so a text
// and a flat key of the same bytes agree except at lengths 1, 2, 4 and 8.
DORV_ALWAYS_INLINE uint64_t hash_text_inline(const char* data, int64_t len,
                                             uint64_t seed) noexcept {
    return mix64(fnv_words(data, len, seed));
}

// Different lengths are unequal unread; empty texts are equal unread.
DORV_ALWAYS_INLINE bool eq_text_inline(const char* a, int64_t a_len, const char* b,
                                       int64_t b_len) noexcept {
    if (a_len != b_len) return false;
    return a_len <= 0 || std::memcmp(a, b, static_cast<size_t>(a_len)) == 0;
}

}  // namespace dorv
