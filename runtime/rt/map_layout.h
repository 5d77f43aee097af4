// The map's storage layout, shared by the map's files and by the registry's
// map wrapper in dorv_dev. Internal to the runtime, not part of the C
// interface. map_layout.cpp draws the block.
#pragma once

#include <dorv/map.h>

#include <cstdint>

#include "rt/hash_inline.h"
#include "rt/internal.h"

namespace dorv {

// Where each area of one block starts and how its slots are packed. Derived
// on demand from the storage pointer, the two sizes and the slot count;
// never stored in the Map.
struct MapGeometry {
    int64_t keys_per_line;
    int64_t key_line_bytes;
    int64_t values_per_line;
    int64_t value_line_bytes;
    int64_t keys_per_line_log2;    // -1 unless keys_per_line is a power of two
    int64_t values_per_line_log2;  // -1 unless values_per_line is a power of two
    uint8_t* keys;
    uint8_t* values;
    uint8_t* hashes;
    uint8_t* scratch_keys;
    uint8_t* scratch_values;
};

// ---- the rules of every block -----------------------------------------------

// A block has 2^shift slots, 8 at least and 2^40 at most.
inline constexpr int64_t map_min_shift = 3;
inline constexpr int64_t map_max_shift = 40;
// Blocks are requested, and given back, at this alignment.
inline constexpr int64_t map_block_alignment = 64;
// Set in the hash word of every occupied slot, so no occupied word is 0.
inline constexpr uint64_t map_occupied_bit = 0x8000000000000000ull;
// The multiplier that turns a block's address (in lines) into its seed.
inline constexpr uint64_t map_seed_factor = golden_ratio_word;

// At most three quarters of the slots hold entries: the load limit.
constexpr uint64_t map_load_limit(uint64_t capacity) noexcept { return capacity / 4 * 3; }
static_assert(map_load_limit(8) == 6 && map_load_limit(16) == 12 && map_load_limit(32) == 24);

// Entries per line E(s) = floor(64 / s) for a size s of 1 to 63. Entry 0
// is never consulted: sizes 0 and 64 or more take one entry per line.
inline constexpr uint8_t entries_per_line_table[64] = {
    1, 64, 32, 21, 16, 12, 10, 9, 8, 7, 6, 5, 5, 4, 4, 4, 4, 3, 3, 3, 3, 3,
    2, 2,  2,  2,  2,  2,  2,  2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1,  1,  1,  1,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

constexpr int64_t entries_per_line(int64_t s) noexcept {
    return s > 0 && s < 64 ? entries_per_line_table[s] : 1;
}

// log2 of an entries-per-line count (0 to 6) when it is 1, 2, 4, ..., 64;
// -1 for every other n, so that slot addressing knows when a mask and a
// shift replace the division.
constexpr int32_t log2_entries_per_line(int64_t n) noexcept {
    if (n <= 0 || n > 64 || (n & (n - 1)) != 0) return -1;
    return __builtin_ctzll(static_cast<uint64_t>(n));
}

// Line bytes L(s): s * E(s) rounded up to 64 (0 for size 0). Sizes so large
// that the rounding overflows never reach here: their blocks saturate.
constexpr int64_t line_bytes(int64_t s) noexcept {
    if (s <= 0) return 0;
    if (s < 64) return 64;
    return static_cast<int64_t>((static_cast<uint64_t>(s) + 63) / 64 * 64);
}

// Every hash of a block's keys is seeded from the block's address. The
// seed and the slot addressing below are the public <dorv/map_inline.h>'s,
// which compiled code inlines: one definition of where a slot lies.
inline uint64_t map_seed(const void* storage) noexcept { return dorv_map_seed_inline(storage); }
static_assert(map_seed_factor == 0x9E3779B97F4A7C15ull);

// Slot i of an area at `area` with entries of `size` bytes, `per_line` of
// them to a line of `line` bytes (per_line_log2 its log2, or -1): one
// multiply, a mask and a shift, or a division.
inline uint8_t* slot_at(uint8_t* area, uint64_t i, int64_t size, int64_t per_line, int64_t line,
                        int64_t per_line_log2) noexcept {
    return dorv_map_slot_inline(area, i, size, per_line, line, per_line_log2);
}

// ---- the block's size and its areas ------------------------------------------

// Bytes of the block for `capacity` slots, or rt_size_overflow when that
// cannot be represented (a negative or too large slot count, sizes whose
// areas overflow).
int64_t map_block_size(int64_t key_size, int64_t value_size, int64_t capacity) noexcept;

// Fills out for the block of m (only its storage is read) with `capacity`
// slots.
void map_geometry(const Map* m, int64_t key_size, int64_t value_size, int64_t capacity,
                  MapGeometry* out) noexcept;

// Checks a map's block (for tests and debugging; the map never calls it):
// shift and count agree with the storage, count matches the occupied slots
// and stays within the load limit, every occupied word has bit 63, no empty
// slot lies between an entry's home and its slot, and the probe distance
// grows by at most one from a slot to the next. With hash not null, also that
// each word is the hash of its key under the block's seed. False on the
// first violation, described in why (NUL-terminated, at most why_cap bytes).
// Built only where the tests are (DORV_VALIDATORS), never into a release.
#ifdef DORV_VALIDATORS
bool map_validate(const Map* m, int64_t key_size, int64_t value_size, DorvHashFn hash, char* why,
                  int64_t why_cap) noexcept;
#endif

}  // namespace dorv
