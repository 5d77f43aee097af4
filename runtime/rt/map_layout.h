// The map's storage layout, shared by the map's files and by the registry's
// map wrapper in dorv_dev. Internal to the runtime, not part of the C
// interface. map_layout.cpp draws the block.
#pragma once

#include <dorv/map.h>

#include <cstdint>

namespace dorv {

struct MapGeometry {
    int64_t key_epc;
    int64_t key_line;
    int64_t value_epc;
    int64_t value_line;
    int64_t key_epc_log2;
    int64_t value_epc_log2;
    uint8_t* keys;
    uint8_t* values;
    uint8_t* hashes;
    uint8_t* scratch_keys;
    uint8_t* scratch_values;
};

extern "C" {
extern const uint8_t dorv_epc_table[64];
int32_t dorv_log2_epc(int64_t n) noexcept;
int64_t dorv_map_block_size(int64_t key_size, int64_t value_size, int64_t capacity) noexcept;
void dorv_map_geometry(const Map* m, int64_t key_size, int64_t value_size, int64_t capacity,
                       MapGeometry* out) noexcept;
int64_t dorv_map_find_g(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                        DorvHashFn hash, DorvEqFn eq, MapGeometry* out) noexcept;
void dorv_map_place(Map* m, uint64_t word, const void* key, const void* value, int64_t key_size,
                    int64_t value_size) noexcept;
bool dorv_map_grow(Map* m, int64_t want, int64_t key_size, int64_t value_size,
                   DorvHashFn hash) noexcept;

// Checks a map's block (for tests and debugging; the map never calls it):
// shift and count agree with the storage, count matches the occupied slots
// and stays within the load limit, every occupied word has bit 63, no empty
// slot lies between an entry's home and its slot, and the probe distance
// grows by at most one from a slot to the next. With hash not null, also that
// each word is the hash of its key under the block's seed. False on the
// first violation, described in why (NUL-terminated, at most why_cap bytes).
// Built only where the tests are (DORV_VALIDATORS), never into a release.
#ifdef DORV_VALIDATORS
bool dorv_map_validate(const Map* m, int64_t key_size, int64_t value_size, DorvHashFn hash,
                       char* why, int64_t why_cap) noexcept;
#endif
}

// ---- layout arithmetic shared by the map's files ---------------------------

inline constexpr uint64_t map_occupied_bit = 0x8000000000000000ull;
inline constexpr uint64_t map_seed_factor = 0x9E3779B97F4A7C15ull;

// Entries per line E(s); sizes 0 and 64 or more take one entry per line.
inline int64_t map_epc(int64_t s) noexcept {
    return s > 0 && s < 64 ? dorv_epc_table[s] : 1;
}

// log2 of an entries-per-line count E (1 to 64) when E is a power of two,
// else -1: dorv_log2_epc without the call, for the map's own loops.
constexpr int64_t map_epc_log2(int64_t e) noexcept {
    return e > 0 && e <= 64 && (e & (e - 1)) == 0 ? __builtin_ctzll(static_cast<uint64_t>(e)) : -1;
}

// Line bytes L(s): s * E(s) rounded up to 64 (0 for size 0). Sizes so large
// that the rounding overflows never reach here: their blocks saturate.
inline int64_t map_line(int64_t s) noexcept {
    if (s <= 0) return 0;
    if (s < 64) return 64;
    return static_cast<int64_t>((static_cast<uint64_t>(s) + 63) / 64 * 64);
}

// Every hash of a block's keys is seeded from the block's address.
inline uint64_t map_seed(const void* storage) noexcept {
    return (reinterpret_cast<uintptr_t>(storage) / 64) * map_seed_factor;
}

// Slot i of an area at A with entries of s bytes, E per line (log2 of E, or
// -1), L bytes per line: one multiply, a mask and a shift, or a division.
inline uint8_t* map_slot(uint8_t* area, uint64_t i, int64_t s, int64_t epc, int64_t line,
                         int64_t epc_log2) noexcept {
    if (epc == 1) return area + i * static_cast<uint64_t>(line);
    if (epc_log2 >= 0)
        return area + (i & static_cast<uint64_t>(epc - 1)) * static_cast<uint64_t>(s) +
               (i >> epc_log2) * static_cast<uint64_t>(line);
    const uint64_t e = static_cast<uint64_t>(epc);
    return area + (i % e) * static_cast<uint64_t>(s) + (i / e) * static_cast<uint64_t>(line);
}

}  // namespace dorv
