// Inline forms of the built-in hashes, shared by hash.cpp (which exports
// them) and map.cpp (which inlines them when it recognises the built-ins).
#pragma once

#include <cstdint>
#include <cstring>

namespace dorv {

// The output function of SplitMix64.
constexpr uint64_t mix64(uint64_t x) noexcept {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline constexpr uint64_t fnv64_basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t fnv64_prime = 0x100000001b3ull;

inline uint64_t load_le64(const void* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);  // one unaligned load on x86-64
    return w;
}

// Seeded FNV-1a taken a whole little-endian word at a time, then bytewise
// for the tail.
inline uint64_t fnv_words(const void* data, int64_t n, uint64_t seed) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = seed ^ fnv64_basis;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) h = (h ^ load_le64(p + i)) * fnv64_prime;
    for (; i < n; ++i) h = (h ^ p[i]) * fnv64_prime;
    return h;
}

}  // namespace dorv
