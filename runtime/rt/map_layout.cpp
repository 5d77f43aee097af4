// The map's storage block: how large it is and where each area starts, for
// a key size, a value size and a slot count; and the checker of a block's
// Robin Hood invariants that tests run after every mutation.
//
// One block, 64-byte aligned, five areas back to back, each starting on a
// 64-byte line (shown for 8-byte keys, 4-byte values, 16 slots):
//
//   storage
//   |
//   v  line 0               line 1
//   +--------------------+--------------------+
//   | k0 k1 ... k7       | k8 ... k15         |   keys: E(key size) a line
//   +--------------------+--------------------+
//   | v0 v1 ... v15      |                        values: E(value size) a line
//   +--------------------+--------------------+
//   | h0 ... h7          | h8 ... h15         |   hash words, 8 a line
//   +--------------------+--------------------+
//   | s0 s1              |                        scratch keys (2 slots)
//   +--------------------+
//   | s0 s1              |                        scratch values (2 slots)
//   +--------------------+
//
// A line of an area holds E(s) = floor(64 / s) entries of s bytes packed
// from its start (the tail of the line stays unused), so an entry below 64
// bytes never straddles a line. An entry of 64 bytes or more takes whole
// lines of its own; a size of 0 takes no room at all. Slot i of an area at A
// lies at A + (i mod E) * s + (i div E) * L, where L is the line size of the
// area (64, or s rounded up to 64 when E is 1).
#include "rt/map_layout.h"

#include <cstdio>

#include "rt/map_engine.h"

namespace dorv {

namespace {

constexpr int64_t saturated = rt_size_overflow;

// ceil(m / E(s)) * L(s), or `saturated` when it cannot be represented.
int64_t area_bytes(int64_t m, int64_t s) noexcept {
    if (s < 0 || m < 0) return saturated;
    const int64_t e = entries_per_line(s);
    int64_t top;
    if (__builtin_add_overflow(m, e, &top)) return saturated;
    const int64_t lines = (m + e - 1) / e;
    int64_t used, padded;
    if (__builtin_mul_overflow(s, e, &used) || __builtin_add_overflow(used, 63, &padded))
        return saturated;
    const int64_t line = padded / 64 * 64;
    int64_t bytes;
    if (__builtin_mul_overflow(lines, line, &bytes)) return saturated;
    return bytes;
}

// One 8-byte word per slot, rounded up to whole lines; the largest slot
// count whose words still fit is 2^60 - 8.
int64_t hash_area_bytes(int64_t n) noexcept {
    if (n < 0 || n > 0x0FFFFFFFFFFFFFF8) return saturated;
    return (8 * n + 63) / 64 * 64;
}

// Sum of areas, where a saturated area or an overflowing sum saturates.
int64_t add_area(int64_t total, int64_t area) noexcept {
    int64_t sum;
    if (total == saturated || area == saturated || __builtin_add_overflow(total, area, &sum))
        return saturated;
    return sum;
}

constexpr bool entries_per_line_table_matches() {
    if (entries_per_line_table[0] != 1) return false;
    for (int s = 1; s < 64; ++s)
        if (entries_per_line_table[s] != 64 / s) return false;
    return true;
}
static_assert(entries_per_line_table_matches());

}  // namespace

int64_t map_block_size(int64_t key_size, int64_t value_size, int64_t capacity) noexcept {
    int64_t total = area_bytes(capacity, key_size);
    total = add_area(total, area_bytes(capacity, value_size));
    total = add_area(total, hash_area_bytes(capacity));
    total = add_area(total, area_bytes(2, key_size));
    total = add_area(total, area_bytes(2, value_size));
    return total;
}

void map_geometry(const Map* m, int64_t key_size, int64_t value_size, int64_t capacity,
                  MapGeometry* out) noexcept {
    out->keys_per_line = entries_per_line(key_size);
    out->key_line_bytes = line_bytes(key_size);
    out->values_per_line = entries_per_line(value_size);
    out->value_line_bytes = line_bytes(value_size);
    out->keys_per_line_log2 = log2_entries_per_line(out->keys_per_line);
    out->values_per_line_log2 = log2_entries_per_line(out->values_per_line);
    // Integer arithmetic: for a block about to be made the counts may be
    // saturated, and the addresses are then never used.
    const uintptr_t keys = reinterpret_cast<uintptr_t>(m->storage);
    const uintptr_t values = keys + static_cast<uintptr_t>(area_bytes(capacity, key_size));
    const uintptr_t hashes = values + static_cast<uintptr_t>(area_bytes(capacity, value_size));
    const uintptr_t scratch_keys = hashes + static_cast<uintptr_t>(hash_area_bytes(capacity));
    const uintptr_t scratch_values = scratch_keys + static_cast<uintptr_t>(area_bytes(2, key_size));
    out->keys = reinterpret_cast<uint8_t*>(keys);
    out->values = reinterpret_cast<uint8_t*>(values);
    out->hashes = reinterpret_cast<uint8_t*>(hashes);
    out->scratch_keys = reinterpret_cast<uint8_t*>(scratch_keys);
    out->scratch_values = reinterpret_cast<uint8_t*>(scratch_values);
}

#ifdef DORV_VALIDATORS
bool map_validate(const Map* m, int64_t key_size, int64_t value_size, DorvHashFn hash, char* why,
                  int64_t why_cap) noexcept {
    auto fail = [&](const char* what, int64_t slot, int64_t a, int64_t b) {
        if (why != nullptr && why_cap > 0)
            snprintf(why, static_cast<size_t>(why_cap), "%s (slot %lld: %lld, %lld)", what,
                     static_cast<long long>(slot), static_cast<long long>(a),
                     static_cast<long long>(b));
        return false;
    };
    if (m->storage == nullptr) {
        if (m->shift != 0 || m->count != 0)
            return fail("no storage but shift or count set", -1, m->shift, m->count);
        return true;
    }
    if (m->shift < map_min_shift || m->shift > map_max_shift)
        return fail("shift out of range", -1, m->shift, 0);
    if ((reinterpret_cast<uintptr_t>(m->storage) % map_block_alignment) != 0)
        return fail("block not 64-aligned", -1, 0, 0);
    const uint64_t capacity = uint64_t{1} << m->shift;
    const uint64_t mask = capacity - 1;
    if (m->count < 0 || static_cast<uint64_t>(m->count) > map_load_limit(capacity))
        return fail("count beyond the load limit", -1, m->count, static_cast<int64_t>(capacity));
    MapGeometry g;
    map_geometry(m, key_size, value_size, static_cast<int64_t>(capacity), &g);
    const auto* words = reinterpret_cast<const uint64_t*>(g.hashes);
    const uint64_t seed = map_seed(m->storage);
    const DorvHashFn key_hash = hash != nullptr ? map_engine::callable_hash(hash) : nullptr;
    int64_t occupied = 0;
    for (uint64_t i = 0; i < capacity; ++i) {
        const uint64_t w = words[i];
        if (w == 0) continue;
        ++occupied;
        const auto slot = static_cast<int64_t>(i);
        if ((w & map_occupied_bit) == 0) return fail("occupied word without bit 63", slot, 0, 0);
        const uint64_t dist = (i - w) & mask;
        const uint64_t prev = words[(i - 1) & mask];
        // Locally: the slot before holds an entry at most one step closer to
        // its home. Together over all slots this says no empty slot lies
        // between an entry's home and its slot.
        if (dist > 0) {
            if (prev == 0)
                return fail("empty slot between home and entry", slot, static_cast<int64_t>(dist),
                            0);
            const uint64_t prev_dist = ((i - 1) - prev) & mask;
            if (dist > prev_dist + 1)
                return fail("distance grows by more than one", slot, static_cast<int64_t>(dist),
                            static_cast<int64_t>(prev_dist));
        }
        if (key_hash != nullptr) {
            RestartNode* slot_word = nullptr;
            const uint8_t* key = slot_at(g.keys, i, key_size, g.keys_per_line, g.key_line_bytes,
                                         g.keys_per_line_log2);
            const uint64_t want = key_hash(key, seed, key_size, &slot_word) | map_occupied_bit;
            if (want != w) return fail("hash word does not match the key", slot, 0, 0);
        }
    }
    if (occupied != m->count)
        return fail("count differs from occupied slots", -1, m->count, occupied);
    return true;
}
#endif

}  // namespace dorv
