// The hash map's operations: probe, placement, growth, and the entry points
// (init, region-only check, put, get, has, reserve, remove, len, next, free,
// clone). The block's layout is drawn in map_layout.cpp.
//
// Table discipline. Open addressing with linear probing over 2^shift slots;
// a key's home slot is its hash AND mask, and the entry in slot i whose hash
// word is w sits (i - w) AND mask steps past its home (its distance). The
// hash word of an occupied slot is the full 64-bit hash with bit 63 set, 0
// marks an empty slot. Placement is Robin Hood: the entry being carried takes
// the slot of any resident strictly closer to its own home, and the resident
// is carried on; ties leave the resident in place. This keeps, in every
// block:
//   1. no empty slot lies between an entry's home and its slot;
//   2. along a run of occupied slots the distance grows by at most one from
//      a slot to the next.
// So a probe for a key may stop at the first empty slot or at the first
// resident closer to home than the probe has come. Removal shifts the run
// behind the removed entry back by one slot until an empty slot or an entry
// in its home slot, which keeps both invariants without tombstones. Count
// stays at or under three quarters of the slots, so a probe always meets an
// empty slot.
//
// The probe compares full hash words before it reads a key. Every hash of a
// block's keys is seeded from the block's address, so growth and copying
// hash every key again with the seed of the receiving block.
#include <dorv/hash.h>
#include <dorv/map.h>
#include <dorv/report.h>

#include <cstring>

#include "rt/internal.h"
#include "rt/map_engine.h"
#include "rt/map_layout.h"

namespace dorv {

namespace {

using map_engine::area_span;
using map_engine::copy_bytes;
using map_engine::load_limit;
using map_engine::Road;
using map_engine::road_of;
using map_engine::with_engine;

constexpr int64_t max_shift = 40;

inline uint8_t* key_at(const MapGeometry& g, uint8_t* area, uint64_t i, int64_t ks) noexcept {
    return map_slot(area, i, ks, g.key_epc, g.key_line, g.key_epc_log2);
}
inline uint8_t* value_at(const MapGeometry& g, uint8_t* area, uint64_t i, int64_t vs) noexcept {
    return map_slot(area, i, vs, g.value_epc, g.value_line, g.value_epc_log2);
}
inline uint64_t* words_of(const MapGeometry& g) noexcept {
    return reinterpret_cast<uint64_t*>(g.hashes);
}

inline uint64_t capacity_of(const Map* m) noexcept { return uint64_t{1} << m->shift; }

// The new shift for want entries: 8 slots up to 6 entries, then the smallest
// power of two whose three quarters hold want; -1 beyond 2^40 slots.
int64_t shift_for(int64_t want) noexcept {
    if (want < 7) return 3;
    for (int64_t s = 4; s <= max_shift; ++s)
        if (static_cast<int64_t>(load_limit(uint64_t{1} << s)) >= want) return s;
    return -1;
}

inline Allocator* bound_allocator(Map* m) noexcept {
    if (m->allocator == nullptr) {
        m->allocator = dorv_ctx_alloc;
        m->epoch = dorv_ctx_alloc->epoch;
    }
    return m->allocator;
}

enum class Growth { failed, unchanged, fresh, move };
struct GrowthStart {
    Growth how;
    void* block;
    int64_t shift;
};

// Growth up to the point where entries move: the binding, the new size, the
// failure info, the request, and a new block with its hash words cleared.
// A map without storage takes the block at once (Growth::fresh).
GrowthStart begin_growth(Map* m, int64_t want, int64_t key_size, int64_t value_size) noexcept {
    Allocator* a = bound_allocator(m);
    const int64_t s = shift_for(want);
    if (s < 0) return {Growth::failed, nullptr, 0};
    if (m->storage != nullptr && s <= m->shift) return {Growth::unchanged, nullptr, 0};
    const int64_t new_capacity = int64_t{1} << s;
    const int64_t bytes = dorv_map_block_size(key_size, value_size, new_capacity);
    rt_note_request(bytes, 64, a);
    if (bytes == rt_size_overflow) return {Growth::failed, nullptr, 0};
    void* block = a->proc(a, dorv_op_alloc, nullptr, 0, bytes, 64);
    if (block == nullptr) return {Growth::failed, nullptr, 0};
    const uint64_t hashes_at =
        area_span(static_cast<uint64_t>(new_capacity), key_size) +
        area_span(static_cast<uint64_t>(new_capacity), value_size);
    std::memset(static_cast<uint8_t*>(block) + hashes_at, 0, static_cast<size_t>(new_capacity) * 8);
    if (m->storage == nullptr) {
        m->storage = block;
        m->shift = s;
        m->count = 0;
        return {Growth::fresh, block, s};
    }
    return {Growth::move, block, s};
}

// The old block goes back to an allocator that frees single blocks, with
// exactly the size it was obtained with; a region keeps it until free-all.
void finish_growth(Map* m, const Map& fresh, int64_t moved, int64_t key_size,
                   int64_t value_size) noexcept {
    Allocator* a = m->allocator;
    if ((a->flags & dorv_can_free) != 0)
        a->proc(a, dorv_op_free, m->storage,
                dorv_map_block_size(key_size, value_size, int64_t{1} << m->shift), 0, 64);
    m->storage = fresh.storage;
    m->shift = fresh.shift;
    m->count = moved;
}

}  // namespace

extern "C" {

// ---- internal operations ----------------------------------------------------

int64_t dorv_map_find_g(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                        DorvHashFn hash, DorvEqFn eq, MapGeometry* out) noexcept {
    RestartNode* slot_word = nullptr;
    if (m->storage == nullptr || m->count == 0) return -1;
    const uint64_t capacity = capacity_of(m);
    const uint64_t mask = capacity - 1;
    MapGeometry g;
    dorv_map_geometry(m, key_size, value_size, static_cast<int64_t>(capacity), &g);
    if (out != nullptr) *out = g;
    const uint64_t h = hash(key, map_seed(m->storage), key_size, &slot_word);
    const uint64_t target = h | map_occupied_bit;
    const uint64_t* words = words_of(g);
    uint64_t i = h & mask;
    uint64_t d = 0;
    if (words[i] == 0) return -1;
    for (;;) {
        const uint64_t w = words[i];
        if (d > ((i - w) & mask)) return -1;
        if (w == target && eq(key, key_at(g, g.keys, i, key_size), key_size, &slot_word))
            return static_cast<int64_t>(i);
        i = (i + 1) & mask;
        ++d;
        if (words[i] == 0) return -1;
    }
}

void dorv_map_place(Map* m, uint64_t word, const void* key, const void* value, int64_t key_size,
                    int64_t value_size) noexcept {
    const uint64_t capacity = capacity_of(m);
    const uint64_t mask = capacity - 1;
    MapGeometry g;
    dorv_map_geometry(m, key_size, value_size, static_cast<int64_t>(capacity), &g);
    uint64_t* words = words_of(g);
    uint8_t* carried_key = key_at(g, g.scratch_keys, 0, key_size);
    uint8_t* spare_key = key_at(g, g.scratch_keys, 1, key_size);
    uint8_t* carried_value = value_at(g, g.scratch_values, 0, value_size);
    uint8_t* spare_value = value_at(g, g.scratch_values, 1, value_size);
    copy_bytes(carried_key, key, key_size);
    if (value_size > 0) copy_bytes(carried_value, value, value_size);
    uint64_t carried_word = word;
    uint64_t d = 0;
    uint64_t i = word & mask;
    while (words[i] != 0) {
        const uint64_t resident_dist = (i - words[i]) & mask;
        if (d > resident_dist) {
            uint8_t* slot_key = key_at(g, g.keys, i, key_size);
            copy_bytes(spare_key, carried_key, key_size);
            copy_bytes(carried_key, slot_key, key_size);
            copy_bytes(slot_key, spare_key, key_size);
            if (value_size > 0) {
                uint8_t* slot_value = value_at(g, g.values, i, value_size);
                copy_bytes(spare_value, carried_value, value_size);
                copy_bytes(carried_value, slot_value, value_size);
                copy_bytes(slot_value, spare_value, value_size);
            }
            const uint64_t resident_word = words[i];
            words[i] = carried_word;
            carried_word = resident_word;
            d = resident_dist;
        }
        i = (i + 1) & mask;
        ++d;
    }
    copy_bytes(key_at(g, g.keys, i, key_size), carried_key, key_size);
    if (value_size > 0) copy_bytes(value_at(g, g.values, i, value_size), carried_value, value_size);
    words[i] = carried_word;
}

}  // extern "C"

namespace {

// Moves count entries of src into the empty block of dst through the given
// hash and placement, one transfer slot word for all the hash calls.
int64_t move_plain(const Map* dst, const Map* src, int64_t count, int64_t key_size,
                   int64_t value_size, DorvHashFn hash) noexcept {
    Map to = *dst;
    const uint64_t capacity = capacity_of(src);
    MapGeometry g;
    dorv_map_geometry(src, key_size, value_size, static_cast<int64_t>(capacity), &g);
    const uint64_t* words = words_of(g);
    const uint64_t seed = map_seed(to.storage);
    RestartNode* slot_word = nullptr;
    int64_t moved = 0;
    for (uint64_t i = 0; i < capacity && moved < count; ++i) {
        if (words[i] == 0) continue;
        const uint8_t* key = key_at(g, g.keys, i, key_size);
        const uint64_t h = hash(key, seed, key_size, &slot_word);
        dorv_map_place(&to, h | map_occupied_bit, key, value_at(g, g.values, i, value_size),
                       key_size, value_size);
        ++moved;
    }
    return moved;
}

// The plain roads follow the internal operations literally, calling the
// functions the caller passed. They stay out of line so that an entry point
// taking a built-in road needs no frame of its own and ends in a jump.
[[gnu::noinline]] bool put_plain(Map* m, const void* key, const void* value, int64_t key_size,
                                 int64_t value_size, DorvHashFn hash, DorvEqFn eq) noexcept;
[[gnu::noinline]] bool remove_plain(Map* m, const void* key, void* out, int64_t key_size,
                                    int64_t value_size, DorvHashFn hash, DorvEqFn eq) noexcept;

[[gnu::noinline]] bool get_plain(const Map* m, const void* key, void* out, int64_t key_size,
                                 int64_t value_size, DorvHashFn hash, DorvEqFn eq) noexcept {
    MapGeometry g;
    const int64_t found = dorv_map_find_g(m, key, key_size, value_size, hash, eq, &g);
    if (found < 0) return false;
    copy_bytes(out, value_at(g, g.values, static_cast<uint64_t>(found), value_size), value_size);
    return true;
}

[[gnu::noinline]] bool has_plain(const Map* m, const void* key, int64_t key_size,
                                 int64_t value_size, DorvHashFn hash, DorvEqFn eq) noexcept {
    return dorv_map_find_g(m, key, key_size, value_size, hash, eq, nullptr) >= 0;
}

}  // namespace

extern "C" {

bool dorv_map_grow(Map* m, int64_t want, int64_t key_size, int64_t value_size,
                   DorvHashFn hash) noexcept {
    const GrowthStart start = begin_growth(m, want, key_size, value_size);
    if (start.how != Growth::move) return start.how != Growth::failed;
    const Map fresh{start.block, 0, start.shift, m->allocator, m->epoch};
    int64_t moved;
    const Road road = road_of(hash, key_size);
    if (road != Road::plain)
        moved = with_engine(road, key_size, value_size, [&]<typename E>() {
            return E::move_all(&fresh, m, m->count, key_size, value_size);
        });
    else
        moved = move_plain(&fresh, m, m->count, key_size, value_size, hash);
    finish_growth(m, fresh, moved, key_size, value_size);
    return true;
}

// ---- entry points -------------------------------------------------------------

bool dorv_map_init(Map* m, Allocator* a, int64_t, int64_t, const char* site,
                   int64_t site_len) noexcept {
    if (a == nullptr) dorv_null_alloc_fail(site, site_len);
    *m = Map{nullptr, 0, 0, a, a->epoch};
    return true;
}

void dorv_map_region_only(const Map* m, const char* site, int64_t site_len) noexcept {
    const Allocator* a = m->allocator != nullptr ? m->allocator : dorv_ctx_alloc;
    if ((a->flags & dorv_can_free) != 0) dorv_region_only_fail(site, site_len);
}

bool dorv_map_put(Map* m, const void* key, const void* value, int64_t key_size,
                  int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                  int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    const Road road = road_of(hash, eq, key_size);
    if (road == Road::plain) return put_plain(m, key, value, key_size, value_size, hash, eq);
    return with_engine(road, key_size, value_size, [&]<typename E>() {
        return E::put(m, key, value, key_size, value_size, hash);
    });
}

bool dorv_map_get(const Map* m, const void* key, void* out, int64_t key_size, int64_t value_size,
                  DorvHashFn hash, DorvEqFn eq, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    const Road road = road_of(hash, eq, key_size);
    if (road == Road::plain) return get_plain(m, key, out, key_size, value_size, hash, eq);
    return with_engine(road, key_size, value_size, [&]<typename E>() {
        return E::get(m, key, out, key_size, value_size);
    });
}

bool dorv_map_has(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                  DorvHashFn hash, DorvEqFn eq, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    const Road road = road_of(hash, eq, key_size);
    if (road == Road::plain) return has_plain(m, key, key_size, value_size, hash, eq);
    return with_engine(road, key_size, value_size, [&]<typename E>() {
        return E::has(m, key, key_size, value_size);
    });
}

bool dorv_map_reserve(Map* m, int64_t want, int64_t key_size, int64_t value_size,
                      DorvHashFn hash, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (want <= 0) return true;
    if (m->storage == nullptr || static_cast<uint64_t>(want) > load_limit(capacity_of(m)))
        return dorv_map_grow(m, want, key_size, value_size, hash);
    return true;
}

bool dorv_map_remove(Map* m, const void* key, void* out, int64_t key_size, int64_t value_size,
                     DorvHashFn hash, DorvEqFn eq, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    const Road road = road_of(hash, eq, key_size);
    if (road == Road::plain) return remove_plain(m, key, out, key_size, value_size, hash, eq);
    return with_engine(road, key_size, value_size, [&]<typename E>() {
        return E::remove(m, key, out, key_size, value_size);
    });
}

int64_t dorv_map_len(const Map* m, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    return m->count;
}

bool dorv_map_next(const Map* m, int64_t* cursor, void* key_out, void* value_out,
                   int64_t key_size, int64_t value_size, const char* site,
                   int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return with_engine(Road::flat, key_size, value_size, [&]<typename E>() {
        return E::next(m, cursor, key_out, value_out, key_size, value_size);
    });
}

void dorv_map_free(Map* m, int64_t key_size, int64_t value_size, const char* site,
                   int64_t site_len) noexcept {
    Allocator* a = m->allocator;
    if (a != nullptr) {
        rt_check_fresh(a, m->epoch, site, site_len);
        if (m->storage != nullptr && (a->flags & dorv_can_free) != 0)
            a->proc(a, dorv_op_free, m->storage,
                    dorv_map_block_size(key_size, value_size, static_cast<int64_t>(capacity_of(m))),
                    0, 64);
    }
    *m = Map{};
}

bool dorv_map_clone(Map* dst, const Map* src, Allocator* a, int64_t key_size, int64_t value_size,
                    DorvHashFn hash, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(src->allocator, src->epoch, site, site_len);
    if (a == nullptr) dorv_null_alloc_fail(site, site_len);
    // Read the source before dst is overwritten: the two may be one record.
    const Map source = *src;
    *dst = Map{nullptr, 0, 0, a, a->epoch};
    if (source.storage == nullptr || source.count == 0) return true;
    if (!dorv_map_grow(dst, source.count, key_size, value_size, hash)) return false;
    const Road road = road_of(hash, key_size);
    if (road != Road::plain)
        dst->count = with_engine(road, key_size, value_size, [&]<typename E>() {
            return E::move_all(dst, &source, source.count, key_size, value_size);
        });
    else
        dst->count = move_plain(dst, &source, source.count, key_size, value_size, hash);
    return true;
}

}  // extern "C"

namespace {

bool put_plain(Map* m, const void* key, const void* value, int64_t key_size, int64_t value_size,
               DorvHashFn hash, DorvEqFn eq) noexcept {
    MapGeometry g;
    const int64_t found = dorv_map_find_g(m, key, key_size, value_size, hash, eq, &g);
    if (found >= 0) {
        if (value_size > 0)
            copy_bytes(value_at(g, g.values, static_cast<uint64_t>(found), value_size), value,
                       value_size);
        return true;
    }
    if (m->storage == nullptr || static_cast<uint64_t>(m->count) >= load_limit(capacity_of(m))) {
        if (!dorv_map_grow(m, m->count + 1, key_size, value_size, hash)) return false;
    }
    RestartNode* slot_word = nullptr;
    const uint64_t h = hash(key, map_seed(m->storage), key_size, &slot_word);
    dorv_map_place(m, h | map_occupied_bit, key, value, key_size, value_size);
    ++m->count;
    return true;
}

bool remove_plain(Map* m, const void* key, void* out, int64_t key_size, int64_t value_size,
                  DorvHashFn hash, DorvEqFn eq) noexcept {
    MapGeometry g;
    const int64_t found = dorv_map_find_g(m, key, key_size, value_size, hash, eq, &g);
    if (found < 0) return false;
    uint64_t hole = static_cast<uint64_t>(found);
    if (out != nullptr && value_size > 0)
        copy_bytes(out, value_at(g, g.values, hole, value_size), value_size);
    const uint64_t mask = capacity_of(m) - 1;
    uint64_t* words = words_of(g);
    for (;;) {
        const uint64_t j = (hole + 1) & mask;
        const uint64_t w = words[j];
        if (w == 0 || ((j - w) & mask) == 0) break;
        copy_bytes(key_at(g, g.keys, hole, key_size), key_at(g, g.keys, j, key_size), key_size);
        if (value_size > 0)
            copy_bytes(value_at(g, g.values, hole, value_size),
                       value_at(g, g.values, j, value_size), value_size);
        words[hole] = w;
        hole = j;
    }
    words[hole] = 0;
    --m->count;
    return true;
}

}  // namespace

}  // namespace dorv
