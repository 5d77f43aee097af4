// The hash map's entry points (init, region-only check, put, get, has,
// reserve, remove, len, next, the walk's step, free, clone), growth's start and end, and the
// choice of the engine instantiation each call runs on. The table's
// discipline and its loops are in map_engine.h; the block's layout is drawn
// in map_layout.cpp.
#include <dorv/hash.h>
#include <dorv/map.h>
#include <dorv/report.h>

#include <cstring>

#include "rt/internal.h"
#include "rt/map_engine.h"
#include "rt/map_layout.h"

namespace dorv {

namespace map_engine {

namespace {

// The built-ins in the shapes of the map's slots: each calls its built-in
// with the built-in's own type and drops the arguments it does not take.
uint64_t flat_hash_slot(const void* key, uint64_t seed, int64_t key_size, RestartNode**) noexcept {
    return dorv_key_hash_flat(key, seed, key_size);
}
uint64_t text_hash_slot(const void* key, uint64_t seed, int64_t, RestartNode**) noexcept {
    return dorv_key_hash_str(static_cast<const Bytes*>(key), seed);
}
bool flat_eq_slot(const void* probe, const void* stored, int64_t key_size, RestartNode**) noexcept {
    return dorv_key_eq_flat(probe, stored, key_size);
}
bool text_eq_slot(const void* probe, const void* stored, int64_t, RestartNode**) noexcept {
    return dorv_key_eq_str(static_cast<const Bytes*>(probe), static_cast<const Bytes*>(stored));
}

// Meaningful only once the map has storage: an empty map has shift 0, which would read here as one
// slot.
inline uint64_t capacity_of(const Map* m) noexcept { return uint64_t{1} << m->shift; }

// The new shift for want entries: 8 slots up to 6 entries, then the smallest
// power of two whose load limit holds want; -1 beyond 2^40 slots.
int64_t shift_for(int64_t want) noexcept {
    // A want of zero or less also ends here, so the cast to unsigned in the loop below sees only
    // positive values. For example, 7 entries pass the limit of 6 for 8 slots, and s = 4 gives 16
    // slots with a limit of 12.
    if (want <= static_cast<int64_t>(map_load_limit(uint64_t{1} << map_min_shift)))
        return map_min_shift;
    for (int64_t s = map_min_shift + 1; s <= map_max_shift; ++s)
        if (map_load_limit(uint64_t{1} << s) >= static_cast<uint64_t>(want)) return s;
    return -1;
}

// A map without an allocator takes the context allocator the first time it needs a block. The
// epoch is recorded in the same step, because the staleness check compares the two from then on;
// until then that check lets the null allocator pass.
inline Allocator* bound_allocator(Map* m) noexcept {
    if (m->allocator == nullptr) {
        m->allocator = dorv_ctx_alloc;
        m->epoch = dorv_ctx_alloc->epoch;
    }
    return m->allocator;
}

}  // namespace

// A form returned here is not itself recognised as a built-in, so a second call gives it back
// unchanged. That matters because put, grow and move_all each call ready() on the keys they are
// handed.
DorvHashFn callable_hash(DorvHashFn hash) noexcept {
    if (is_flat_hash(hash)) return flat_hash_slot;
    if (is_text_hash(hash)) return text_hash_slot;
    return hash;
}

DorvEqFn callable_eq(DorvEqFn eq) noexcept {
    if (is_flat_eq(eq)) return flat_eq_slot;
    if (is_text_eq(eq)) return text_eq_slot;
    return eq;
}

GrowthStart begin_growth(Map* m, int64_t want, int64_t key_size, int64_t value_size) noexcept {
    Allocator* a = bound_allocator(m);
    const int64_t s = shift_for(want);
    if (s < 0) return {Growth::failed, nullptr, 0};
    // Growth only enlarges. A block already big enough counts as success, and grow returns true
    // without moving anything.
    if (m->storage != nullptr && s <= m->shift) return {Growth::unchanged, nullptr, 0};
    const int64_t new_capacity = int64_t{1} << s;
    const int64_t bytes = map_block_size(key_size, value_size, new_capacity);
    // The request is noted before the overflow test, so a size that does not fit is also on record
    // when the growth fails.
    rt_note_request(bytes, map_block_alignment, a);
    if (bytes == rt_size_overflow) return {Growth::failed, nullptr, 0};
    void* block = a->proc(a, dorv_op_alloc, nullptr, 0, bytes, map_block_alignment);
    if (block == nullptr) return {Growth::failed, nullptr, 0};
    // The hash words follow the key and value areas, and this sum must agree with the address
    // Table computes. With 8 slots of 8-byte keys and 8-byte values, each area takes 64 bytes and
    // the words start at byte 128. Only the words are cleared: a zero word marks a slot empty, and
    // keys and values are not read from such a slot.
    const uint64_t hashes_at = area_span(static_cast<uint64_t>(new_capacity), key_size) +
                               area_span(static_cast<uint64_t>(new_capacity), value_size);
    std::memset(static_cast<uint8_t*>(block) + hashes_at, 0, static_cast<size_t>(new_capacity) * 8);
    if (m->storage == nullptr) {
        m->storage = block;
        m->shift = s;
        m->count = 0;
        return {Growth::fresh, block, s};
    }
    // The map still points at its old block, since move_all has yet to read the entries from it;
    // finish_growth makes the switch.
    return {Growth::move, block, s};
}

// The old block goes back to an allocator that frees single blocks, with
// exactly the size it was obtained with; a region keeps it until free-all.
void finish_growth(Map* m, const Map& fresh, int64_t moved, int64_t key_size,
                   int64_t value_size) noexcept {
    // The free must come before the assignments below, because the old block's address and size
    // are still taken from the map's storage and shift.
    Allocator* a = m->allocator;
    if ((a->flags & dorv_can_free) != 0)
        a->proc(a, dorv_op_free, m->storage,
                map_block_size(key_size, value_size, static_cast<int64_t>(capacity_of(m))), 0,
                map_block_alignment);
    m->storage = fresh.storage;
    m->shift = fresh.shift;
    m->count = moved;
}

}  // namespace map_engine

using map_engine::is_flat_eq;
using map_engine::is_flat_hash;
using map_engine::with_engine;
using map_engine::with_flat_engine;
using map_engine::with_hash_engine;

bool map_grow(Map* m, int64_t want, int64_t key_size, int64_t value_size,
              DorvHashFn hash) noexcept {
    return with_hash_engine(hash, key_size, value_size, [&]<typename E>(auto keys) {
        return E::grow(m, want, key_size, value_size, keys);
    });
}

// The commonest call of all, 8-byte keys and values through the built-in
// flat functions, is told apart first, with the fewest tests, and runs its
// engine body inside the entry point; every other call takes the general
// choice of with_engine. The tests are pure, so that answering them before
// the staleness check changes nothing the caller sees.
using Flat8 = map_engine::Engine<map_engine::FlatKeys<8>, 8>;
// Each road is a function of its own, reached by a jump, so that the entry
// point saves no register and the common road pays nothing for the other.
inline bool flat8_road(int64_t key_size, int64_t value_size, DorvHashFn hash,
                       DorvEqFn eq) noexcept {
    return key_size == 8 && value_size == 8 && is_flat_hash(hash) && is_flat_eq(eq);
}

[[gnu::noinline]] bool get_flat8(const Map* m, const void* key, void* out, const char* site,
                                 int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return Flat8::get_body(m, key, out, 8, 8, {});
}

[[gnu::noinline]] bool has_flat8(const Map* m, const void* key, const char* site,
                                 int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return Flat8::has_body(m, key, 8, 8, {});
}

[[gnu::noinline]] bool put_flat8(Map* m, const void* key, const void* value, const char* site,
                                 int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    return Flat8::put_body(m, key, value, 8, 8, {});
}

[[gnu::noinline]] bool put_any(Map* m, const void* key, const void* value, int64_t key_size,
                               int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                               int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    return with_engine(hash, eq, key_size, value_size, [&]<typename E>(auto keys) {
        return E::put(m, key, value, key_size, value_size, keys);
    });
}

[[gnu::noinline]] bool next_flat8(const Map* m, int64_t* cursor, void* key_out, void* value_out,
                                  const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return Flat8::next_body(m, cursor, key_out, value_out, 8, 8);
}

[[gnu::noinline]] bool next_any(const Map* m, int64_t* cursor, void* key_out, void* value_out,
                                int64_t key_size, int64_t value_size, const char* site,
                                int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return with_flat_engine(key_size, value_size, [&]<typename E>(auto) {
        return E::next(m, cursor, key_out, value_out, key_size, value_size);
    });
}

[[gnu::noinline]] bool get_any(const Map* m, const void* key, void* out, int64_t key_size,
                               int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                               int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return with_engine(hash, eq, key_size, value_size, [&]<typename E>(auto keys) {
        return E::get(m, key, out, key_size, value_size, keys);
    });
}

[[gnu::noinline]] bool has_any(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                               DorvHashFn hash, DorvEqFn eq, const char* site,
                               int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return with_engine(hash, eq, key_size, value_size, [&]<typename E>(auto keys) {
        return E::has(m, key, key_size, value_size, keys);
    });
}

// The out-of-line walk. Steps over a map as the walk read it (the usual
// ones: a bit left in the group held, or the next groups' words read) are
// done here with the entry sizes fixed, where a slot is one multiply away
// and each copy one load and one store, and without a frame; every other
// step (the first, a changed or stale map), and every other pair of sizes,
// takes the header's inline step compiled out of line, which gives
// exactly what dorv_map_next gives.
[[gnu::noinline]] bool walk_step_any(DorvMapWalk* w, void* key_out, void* value_out,
                                     int64_t key_size, int64_t value_size, const char* site,
                                     int64_t site_len) noexcept {
    return dorv_map_walk_next(w, key_out, value_out, key_size, value_size, site, site_len);
}

template <int64_t KS, int64_t VS>
[[gnu::always_inline]] inline bool walk_step_sized(DorvMapWalk* w, void* key_out, void* value_out,
                                                   const char* site, int64_t site_len) noexcept {
    static_assert(64 % KS == 0 && 64 % VS == 0, "slot i lies at i times the size");
    const Map* m = w->map;
    // A walk that has read a block holds its storage (never null then) and
    // a count that was not 0.
    if (m->storage == w->storage && w->storage != nullptr && m->count == w->count &&
        m->shift == w->shift && dorv_map_fresh_inline(m)) [[likely]] {
        uint32_t bits = w->bits;
        uint64_t group = w->group;
        if (bits == 0) [[unlikely]] {
            const uint64_t capacity = uint64_t{1} << m->shift;
            do {
                group += 8;
                if (group >= capacity) {
                    w->group = capacity;
                    w->cursor = static_cast<int64_t>(capacity);
                    return false;
                }
                bits = dorv_map_occupancy8_inline(w->hashes + group);
            } while (bits == 0);
            w->group = group;
        }
        const uint64_t i = group + static_cast<uint64_t>(__builtin_ctz(bits));
        w->bits = bits & (bits - 1);
        std::memcpy(key_out, w->keys + i * KS, KS);
        std::memcpy(value_out, w->values + i * VS, VS);
        w->cursor = static_cast<int64_t>(i + 1);
        return true;
    }
    return walk_step_any(w, key_out, value_out, KS, VS, site, site_len);
}

}  // namespace dorv

using namespace dorv;

extern "C" {

// Nothing is allocated and the sizes go unused; the first growth obtains the block.
bool dorv_map_init(Map* m, Allocator* a, int64_t, int64_t, const char* site,
                   int64_t site_len) noexcept {
    if (a == nullptr) dorv_null_alloc_fail(site, site_len);
    *m = Map{nullptr, 0, 0, a, a->epoch};
    return true;
}

void dorv_map_region_only(const Map* m, const char* site, int64_t site_len) noexcept {
    // An unbound map is judged by the context allocator, the one it would bind to if it grew now.
    const Allocator* a = m->allocator != nullptr ? m->allocator : dorv_ctx_alloc;
    if ((a->flags & dorv_can_free) != 0) dorv_region_only_fail(site, site_len);
}

bool dorv_map_put(Map* m, const void* key, const void* value, int64_t key_size, int64_t value_size,
                  DorvHashFn hash, DorvEqFn eq, const char* site, int64_t site_len) noexcept {
    if (flat8_road(key_size, value_size, hash, eq)) [[likely]]
        return put_flat8(m, key, value, site, site_len);
    return put_any(m, key, value, key_size, value_size, hash, eq, site, site_len);
}

bool dorv_map_get(const Map* m, const void* key, void* out, int64_t key_size, int64_t value_size,
                  DorvHashFn hash, DorvEqFn eq, const char* site, int64_t site_len) noexcept {
    if (flat8_road(key_size, value_size, hash, eq)) [[likely]]
        return get_flat8(m, key, out, site, site_len);
    return get_any(m, key, out, key_size, value_size, hash, eq, site, site_len);
}

bool dorv_map_has(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                  DorvHashFn hash, DorvEqFn eq, const char* site, int64_t site_len) noexcept {
    if (flat8_road(key_size, value_size, hash, eq)) [[likely]]
        return has_flat8(m, key, site, site_len);
    return has_any(m, key, key_size, value_size, hash, eq, site, site_len);
}

bool dorv_map_reserve(Map* m, int64_t want, int64_t key_size, int64_t value_size, DorvHashFn hash,
                      const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (want <= 0) return true;
    if (m->storage == nullptr ||
        static_cast<uint64_t>(want) > map_load_limit(uint64_t{1} << m->shift))
        return map_grow(m, want, key_size, value_size, hash);
    return true;
}

// The block keeps its size however many entries leave. The shift that closes the gap can move
// other entries, so slot positions do not survive a removal.
bool dorv_map_remove(Map* m, const void* key, void* out, int64_t key_size, int64_t value_size,
                     DorvHashFn hash, DorvEqFn eq, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    if (m->storage == nullptr || m->count == 0) return false;
    return with_engine(hash, eq, key_size, value_size, [&]<typename E>(auto keys) {
        return E::remove(m, key, out, key_size, value_size, keys);
    });
}

int64_t dorv_map_len(const Map* m, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(m->allocator, m->epoch, site, site_len);
    return m->count;
}

// Iteration reads only the layout: the flat instantiation for the sizes
// serves every map, and 8-byte keys and values take a road of their own.
bool dorv_map_next(const Map* m, int64_t* cursor, void* key_out, void* value_out, int64_t key_size,
                   int64_t value_size, const char* site, int64_t site_len) noexcept {
    if (key_size == 8 && value_size == 8) [[likely]]
        return next_flat8(m, cursor, key_out, value_out, site, site_len);
    return next_any(m, cursor, key_out, value_out, key_size, value_size, site, site_len);
}

bool dorv_map_walk_step(DorvMapWalk* w, void* key_out, void* value_out, int64_t key_size,
                        int64_t value_size, const char* site, int64_t site_len) noexcept {
    if (value_size == 8) {
        if (key_size == 8) return walk_step_sized<8, 8>(w, key_out, value_out, site, site_len);
        if (key_size == 16) return walk_step_sized<16, 8>(w, key_out, value_out, site, site_len);
    }
    return walk_step_any(w, key_out, value_out, key_size, value_size, site, site_len);
}

void dorv_map_free(Map* m, int64_t key_size, int64_t value_size, const char* site,
                   int64_t site_len) noexcept {
    Allocator* a = m->allocator;
    // A null allocator means the map never obtained a block. The reset below drops the binding
    // too, so a second free does nothing and a later put binds to the context allocator of that
    // moment.
    if (a != nullptr) {
        rt_check_fresh(a, m->epoch, site, site_len);
        if (m->storage != nullptr && (a->flags & dorv_can_free) != 0)
            a->proc(a, dorv_op_free, m->storage,
                    map_block_size(key_size, value_size, int64_t{1} << m->shift), 0,
                    map_block_alignment);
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
    // The new block is sized for the entries, not for the source's capacity: 5 entries left in a
    // large table get 8 slots.
    if (!map_grow(dst, source.count, key_size, value_size, hash)) return false;
    // The source block is only read. Entries are copied as bytes, so Bytes keys in both maps view
    // the same text.
    dst->count = with_hash_engine(hash, key_size, value_size, [&]<typename E>(auto keys) {
        return E::move_all(dst, &source, source.count, key_size, value_size, keys);
    });
    return true;
}

}  // extern "C"
