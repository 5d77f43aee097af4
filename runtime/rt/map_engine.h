// The map's one engine: probe, Robin Hood placement, growth's move,
// backward-shift removal and the iteration step, written once as templates
// over a key policy and the key and value sizes. Every map call runs here;
// map.cpp only picks the instantiation.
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
//
// Key policies. The built-in flat and text functions (recognised by address,
// under either name) are inlined: FlatKeys for flat keys, TextKeys for Bytes
// views. Any other pair goes through CallerKeys, which calls the functions it
// was given, each with a transfer slot word of the operation's own: one word
// for a lookup's hash and all its comparisons, one for all the hash calls of
// a growth, a fresh one for the hash that places a new key. The map sets
// each word to null before the first call that gets it and never reads it.
// A built-in that reaches CallerKeys (paired with a caller's function, or a
// text function at a key size other than a Bytes) is called through a form
// of the slot's own function type, never through a pointer of another type.
//
// Sizes. The loops address slots of 0, 1, 2, 4, 8 and 16 bytes by one
// multiply and carry fixed-size entries in registers; other sizes
// (any_size) use the general slot rule and the block's scratch slots.
#pragma once

#include <dorv/hash.h>
#include <dorv/map.h>

#include <emmintrin.h>

#include <cstring>

#include "rt/hash_inline.h"
#include "rt/internal.h"
#include "rt/map_layout.h"

namespace dorv {

// Growth into a block that holds `want` entries (the map's growth rule),
// through the hash it is given; false when no block can be had. Shared by
// insertion, reservation and copying (map.cpp).
bool map_grow(Map* m, int64_t want, int64_t key_size, int64_t value_size, DorvHashFn hash) noexcept;

namespace map_engine {

// The pieces of the loops are forced inline into each specialised entry
// body, and each body stays a function of its own (noinline), so that the
// compiler's inlining budget is never shared between the specialisations.

inline constexpr int64_t any_size = -1;

// Copies of 1, 2, 4, 8 and 16 bytes are one load and one store.
inline void copy_bytes(void* dst, const void* src, int64_t n) noexcept {
    switch (n) {
        case 0: return;
        case 1: std::memcpy(dst, src, 1); return;
        case 2: std::memcpy(dst, src, 2); return;
        case 4: std::memcpy(dst, src, 4); return;
        case 8: std::memcpy(dst, src, 8); return;
        case 16: std::memcpy(dst, src, 16); return;
        default: std::memcpy(dst, src, static_cast<size_t>(n)); return;
    }
}

// Bytes of an area of n entries of size s: ceil(n / E) lines of L bytes.
// The block exists, so nothing overflows here. A power-of-two E (sizes that
// divide 64, and all sizes of 64 or more) needs no division.
inline uint64_t area_span(uint64_t n, int64_t s) noexcept {
    const int64_t e = entries_per_line(s);
    const int64_t e_log2 = log2_entries_per_line(e);
    const uint64_t lines = e_log2 >= 0
                               ? (n + static_cast<uint64_t>(e) - 1) >> e_log2
                               : (n + static_cast<uint64_t>(e) - 1) / static_cast<uint64_t>(e);
    return lines * static_cast<uint64_t>(line_bytes(s));
}

// The occupancy of the 8 hash words at p as 8 bits, bit j for word j. An
// occupied word has bit 63 set and an empty one is 0, so the sign bits are
// the answer: four two-word loads and their sign masks, no branch.
[[gnu::always_inline]] inline uint32_t occupied8(const uint64_t* p) noexcept {
    const auto* q = reinterpret_cast<const __m128i*>(p);
    const auto signs = [](const __m128i* at) {
        return static_cast<uint32_t>(_mm_movemask_pd(_mm_castsi128_pd(_mm_loadu_si128(at))));
    };
    return signs(q) | signs(q + 1) << 2 | signs(q + 2) << 4 | signs(q + 3) << 6;
}

inline uint32_t lowest_bit(uint32_t bits) noexcept {
    return static_cast<uint32_t>(__builtin_ctz(bits));
}

// One area's slots. S is the entry size when fixed (0, 1, 2, 4, 8 or 16:
// sizes that pack a line exactly, so slot i is at base + i * S), or any_size.
// Sizes that are not fixed but still pack their lines exactly (entries that
// divide 64, or fill whole lines) are addressed by the same one multiply.
template <int64_t S>
struct Slots {
    uint8_t* base;
    int64_t size;
    // any_size only: the line rule for size, and whether entry i lies at
    // base + i * size.
    int64_t per_line = 0, line = 0, per_line_log2 = 0;
    bool packed = false;

    [[gnu::always_inline]] inline Slots(uint8_t* area, int64_t s) noexcept : base(area), size(s) {
        if constexpr (S == any_size) {
            per_line = entries_per_line(s);
            line = line_bytes(s);
            per_line_log2 = log2_entries_per_line(per_line);
            packed = s * per_line == line;
        }
    }
    // Bytes of the area for n slots (area_span, from the fields at hand).
    [[gnu::always_inline]] inline uint64_t span(uint64_t n) const noexcept {
        if constexpr (S == 0) return 0;
        else if constexpr (S > 0) return (n + (64 / S) - 1) / (64 / S) * 64;
        else {
            const auto e = static_cast<uint64_t>(per_line);
            const uint64_t lines =
                per_line_log2 >= 0 ? (n + e - 1) >> per_line_log2 : (n + e - 1) / e;
            return lines * static_cast<uint64_t>(line);
        }
    }
    // The same slots over another area of the same size entries.
    [[gnu::always_inline]] inline Slots over(uint8_t* area) const noexcept {
        Slots other = *this;
        other.base = area;
        return other;
    }
    [[gnu::always_inline]] inline uint8_t* at(uint64_t i) const noexcept {
        if constexpr (S == 0) return base;
        else if constexpr (S > 0) return base + i * static_cast<uint64_t>(S);
        else if (packed) return base + i * static_cast<uint64_t>(size);
        else return slot_at(base, i, size, per_line, line, per_line_log2);
    }
    [[gnu::always_inline]] inline void copy(void* dst, const void* src) const noexcept {
        if constexpr (S > 0) std::memcpy(dst, src, static_cast<size_t>(S));
        else if constexpr (S == any_size) copy_bytes(dst, src, size);
    }
    bool empty_entries() const noexcept {
        if constexpr (S == 0) return true;
        else if constexpr (S > 0) return false;
        else return size == 0;
    }
};

// ---- key policies -------------------------------------------------------------
//
// Each gives the key size its loops are fixed to (or any_size), its hash and
// equality, ready() (the policy as the loops call it), and whether one hash
// of a key may serve both a probe and the placement after it. The built-ins
// are pure, so it may; a caller's functions are called as often as the
// map's rules say (the probe's hash, then a fresh hash for the placement),
// whatever they do with their calls.

// Byte equality of two texts of n bytes each, n > 0: texts of up to 16
// bytes by two overlapping loads from each end, longer ones by a block
// comparison. The same answer as comparing bytewise.
[[gnu::always_inline]] inline bool same_text_bytes(const char* a, const char* b,
                                                   int64_t n) noexcept {
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
        return ((load_le64(a) ^ load_le64(b)) | (load_le64(a + n - 8) ^ load_le64(b + n - 8))) == 0;
    }
    if (n >= 4)
        return ((load_le32(a) ^ load_le32(b)) | (load_le32(a + n - 4) ^ load_le32(b + n - 4))) == 0;
    for (int64_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The function to call for a hash or equality slot: the caller's own as it
// is, a built-in through a form of the slot's type that calls the built-in
// with its own (map.cpp).
DorvHashFn callable_hash(DorvHashFn hash) noexcept;
DorvEqFn callable_eq(DorvEqFn eq) noexcept;

// The built-in flat functions, for keys of KS bytes (or any_size).
template <int64_t KS>
struct FlatKeys {
    static constexpr int64_t fixed_key_size = KS;
    static constexpr bool reuses_hash = true;

    FlatKeys ready() const noexcept { return *this; }

    [[gnu::always_inline]] inline uint64_t hash(const void* key, uint64_t seed, int64_t key_size,
                                                RestartNode**) const noexcept {
        if constexpr (KS > 0) return hash_flat_inline(key, seed, KS);
        else return hash_flat_inline(key, seed, key_size);
    }
    [[gnu::always_inline]] inline bool eq(const void* probe, const void* stored, int64_t key_size,
                                          RestartNode**) const noexcept {
        if constexpr (KS > 0) return eq_flat_inline(probe, stored, KS);
        else return eq_flat_inline(probe, stored, key_size);
    }
};

// The built-in text functions, for keys that are Bytes views.
struct TextKeys {
    static constexpr int64_t fixed_key_size = sizeof(Bytes);
    static constexpr bool reuses_hash = true;

    TextKeys ready() const noexcept { return *this; }

    [[gnu::always_inline]] inline uint64_t hash(const void* key, uint64_t seed, int64_t,
                                                RestartNode**) const noexcept {
        const auto* b = static_cast<const Bytes*>(key);
        return hash_text_inline(b->data, b->len, seed);
    }
    [[gnu::always_inline]] inline bool eq(const void* probe, const void* stored, int64_t,
                                          RestartNode**) const noexcept {
        Bytes a, b;
        std::memcpy(&a, probe, sizeof a);
        std::memcpy(&b, stored, sizeof b);
        if (a.len != b.len) return false;
        return a.len <= 0 || same_text_bytes(a.data, b.data, a.len);
    }
};

// The functions a call passed, as the map's slots declare them. The engine
// calls them only once ready() has put the slot-typed form of a built-in in
// its place; that is done inside the engine's bodies, so that an entry
// point's built-in roads carry none of it.
struct CallerKeys {
    static constexpr int64_t fixed_key_size = any_size;
    static constexpr bool reuses_hash = false;

    DorvHashFn hash_fn;
    DorvEqFn eq_fn;  // null where only hashing happens (growth, copying)

    CallerKeys ready() const noexcept {
        return CallerKeys{callable_hash(hash_fn), eq_fn != nullptr ? callable_eq(eq_fn) : nullptr};
    }

    uint64_t hash(const void* key, uint64_t seed, int64_t key_size,
                  RestartNode** slot) const noexcept {
        return hash_fn(key, seed, key_size, slot);
    }
    bool eq(const void* probe, const void* stored, int64_t key_size,
            RestartNode** slot) const noexcept {
        return eq_fn(probe, stored, key_size, slot);
    }
};

// ---- the start and end of a growth, shared by every instantiation (map.cpp) ----

enum class Growth { failed, unchanged, fresh, move };
struct GrowthStart {
    Growth how;
    void* block;
    int64_t shift;
};

// Growth up to the point where entries move: the binding, the new size, the
// failure info, the request, and a new block with its hash words cleared.
// A map without storage takes the block at once (Growth::fresh).
GrowthStart begin_growth(Map* m, int64_t want, int64_t key_size, int64_t value_size) noexcept;
// The old block goes back where single blocks can go back; the map takes
// the new block and the count of entries moved.
void finish_growth(Map* m, const Map& fresh, int64_t moved, int64_t key_size,
                   int64_t value_size) noexcept;

// An entry being carried through placement: in locals when the size is
// fixed, in the block's scratch slots 0 (carried) and 1 (spare) otherwise.
template <int64_t S>
struct Carried {
    alignas(16) uint8_t bytes[S > 0 ? S : 1];
    uint8_t* carried;
    uint8_t* spare;

    [[gnu::always_inline]] inline explicit Carried(const Slots<S>& scratch) noexcept {
        if constexpr (S == any_size) {
            carried = scratch.at(0);
            spare = scratch.at(1);
        } else {
            carried = bytes;
            spare = nullptr;
        }
    }
    // Exchanges the carried entry with the one at slot.
    [[gnu::always_inline]] inline void swap_with(uint8_t* slot, const Slots<S>& area) noexcept {
        if constexpr (S > 0) {
            alignas(16) uint8_t resident[S];
            std::memcpy(resident, slot, S);
            std::memcpy(slot, bytes, S);
            std::memcpy(bytes, resident, S);
        } else if constexpr (S == any_size) {
            area.copy(spare, carried);
            area.copy(carried, slot);
            area.copy(slot, spare);
        }
    }
};

template <typename KeyPolicy, int64_t VS>
struct Engine {
    using Keys = KeyPolicy;
    static constexpr int64_t KS = Keys::fixed_key_size;

    struct Table {
        Slots<KS> keys;
        Slots<VS> values;
        uint64_t* words;
        uint8_t* scratch;  // scratch key area; the scratch values follow it
        uint64_t mask;
        uint64_t seed;

        [[gnu::always_inline]] inline Table(void* storage, int64_t shift, int64_t key_size,
                                            int64_t value_size) noexcept
            : keys(static_cast<uint8_t*>(storage), key_size),
              values(static_cast<uint8_t*>(storage) + keys.span(uint64_t{1} << shift), value_size),
              words(nullptr),
              scratch(nullptr),
              mask((uint64_t{1} << shift) - 1),
              seed(map_seed(storage)) {
            uint8_t* hashes = values.base + values.span(mask + 1);
            words = reinterpret_cast<uint64_t*>(hashes);
            scratch = hashes + (mask + 1) * 8;  // 8 slots or more fill whole lines
        }
        Slots<KS> scratch_keys() const noexcept { return keys.over(scratch); }
        Slots<VS> scratch_values() const noexcept { return values.over(scratch + keys.span(2)); }
        uint64_t dist(uint64_t i, uint64_t w) const noexcept { return (i - w) & mask; }
    };

    struct Probe {
        int64_t found;  // slot of the key, or -1
        uint64_t i;     // where an absent key's placement begins to displace
        uint64_t d;     // the probe's distance there
    };

    // The probe slot by slot from (i, d), with the stop point kept: when the
    // key is absent, placement from home would walk the same slots without
    // displacing anyone until (i, d), so insertion can start there. A word
    // equal to the probe's is exactly as far from home as the probe, so
    // testing it first changes nothing about where the walk stops.
    [[gnu::always_inline]] inline static Probe walk(const Table& t, Keys keys, const void* key,
                                                    int64_t key_size, uint64_t word, uint64_t i,
                                                    uint64_t d, RestartNode** slot) noexcept {
        for (;; ++d, i = (i + 1) & t.mask) {
            const uint64_t w = t.words[i];
            if (w == word) {
                if (keys.eq(key, t.keys.at(i), key_size, slot)) [[likely]]
                    return Probe{static_cast<int64_t>(i), i, d};
            } else if (w == 0 || d > t.dist(i, w)) {
                return Probe{-1, i, d};
            }
        }
    }

    // Where the key is, or -1, after the same comparisons as the walk from
    // home: a key is in the block at most once, and in a valid block no
    // equal word lies past the walk's stop.
    //
    // The first `window` slots from home are judged together
    // (<dorv/map_inline.h>): one mask of the words that may equal the
    // probe's and the probe's stop (the first empty slot, or the first
    // resident closer to home than the probe has come), so that a hit and a
    // miss each take one predictable branch instead of one per slot. A
    // window with no stop is walked on after it, slot by slot; so is a
    // window that would pass the last slot.
    //
    // Blocks of 2^20 slots or more (tens of megabytes, far beyond the
    // caches) are walked slot by slot from the start, without prefetching:
    // there a predicted branch lets the key and value loads at home start
    // together with the word's, which beats a mask that must wait for the
    // word. Blocks under 2^14 slots (a few hundred kilobytes at most for
    // small entries) are walked too: their words come from the nearer
    // caches, so a mispredicted step costs only the pipeline refill, less
    // than the window's fixed work. In between, the key and value lines of
    // the home slot are fetched while the words are judged: most keys sit
    // at or next to home, so a hit waits for one line instead of a word and
    // then a key. Measured, a miss loses less to those two fetches than a
    // hit gains (one fetched only once a word is equal costs hits a fifth).
    static constexpr uint32_t window = DORV_MAP_WINDOW;
    static constexpr uint64_t window_min_mask = DORV_MAP_WINDOW_MIN_CAPACITY - 1;
    static constexpr uint64_t walk_only_mask = DORV_MAP_WINDOW_MAX_CAPACITY - 1;
    static_assert(walk_only_mask < (uint64_t{1} << 31));  // the window's own limit

    [[gnu::always_inline]] inline static bool windowed(const Table& t, uint64_t home) noexcept {
        return t.mask - window_min_mask < walk_only_mask - window_min_mask &&
               home + window <= t.mask + 1;
    }

    [[gnu::always_inline]] inline static int64_t find(const Table& t, Keys keys, const void* key,
                                                      int64_t key_size, uint64_t word, bool value,
                                                      RestartNode** slot) noexcept {
        const uint64_t home = word & t.mask;
        if (!windowed(t, home)) [[unlikely]]
            return walk(t, keys, key, key_size, word, home, 0, slot).found;
        if constexpr (KS != 0) __builtin_prefetch(t.keys.at(home));
        if constexpr (VS != 0)
            if (value) __builtin_prefetch(t.values.at(home));
        const uint32_t judged = dorv_map_window_inline(t.words, home, t.mask, word);
        for (uint32_t c = judged & DORV_MAP_WINDOW_CANDIDATES; c != 0; c &= c - 1) {
            const uint64_t i = home + lowest_bit(c);
            if (t.words[i] == word && keys.eq(key, t.keys.at(i), key_size, slot)) [[likely]]
                return static_cast<int64_t>(i);
        }
        if ((judged & DORV_MAP_WINDOW_OPEN) == 0) [[likely]]
            return -1;
        return walk(t, keys, key, key_size, word, (home + window) & t.mask, window, slot).found;
    }

    [[gnu::always_inline]] inline static uint64_t word_of(const Table& t, Keys keys,
                                                          const void* key, int64_t key_size,
                                                          RestartNode** slot) noexcept {
        return keys.hash(key, t.seed, key_size, slot) | map_occupied_bit;
    }

    // Robin Hood placement of an absent key, starting at slot i with the
    // carried entry at distance d (0 and its home for a placement from
    // scratch). Compares no keys and leaves count alone.
    [[gnu::always_inline]] inline static void place_from(const Table& t, uint64_t i, uint64_t d,
                                                         uint64_t word, const void* key,
                                                         const void* value) noexcept {
        // An empty slot where placement starts takes the entry at once:
        // the same three stores the carried entry would end in. Only for
        // fixed sizes, whose copies are plain loads and stores even when a
        // source lies in the block itself.
        if constexpr (KS != any_size && VS != any_size) {
            if (t.words[i] == 0) {
                t.keys.copy(t.keys.at(i), key);
                t.values.copy(t.values.at(i), value);
                t.words[i] = word;
                return;
            }
        }
        const Slots<KS> scratch_keys = t.scratch_keys();
        const Slots<VS> scratch_values = t.scratch_values();
        Carried<KS> carried_key(scratch_keys);
        Carried<VS> carried_value(scratch_values);
        t.keys.copy(carried_key.carried, key);
        t.values.copy(carried_value.carried, value);
        uint64_t carried_word = word;
        for (uint64_t w; (w = t.words[i]) != 0; i = (i + 1) & t.mask, ++d) {
            const uint64_t resident_dist = t.dist(i, w);
            if (d > resident_dist) {
                carried_key.swap_with(t.keys.at(i), t.keys);
                if (!t.values.empty_entries()) carried_value.swap_with(t.values.at(i), t.values);
                t.words[i] = carried_word;
                carried_word = w;
                d = resident_dist;
            }
        }
        t.keys.copy(t.keys.at(i), carried_key.carried);
        t.values.copy(t.values.at(i), carried_value.carried);
        t.words[i] = carried_word;
    }

    // Moves count entries from the block of src into the (empty) block of
    // dst, each hashed again with dst's seed, one transfer slot word for all
    // the hash calls; gives the number moved. The old slots are read in
    // order, eight occupancy bits at a time; each entry's new home is hashed
    // `lead` entries before it is placed and its lines in the new block are
    // prefetched meanwhile, so the scattered stores of a large block overlap.
    // Entries are still hashed and placed one by one in old slot order,
    // which is what decides the new block's layout.
    static constexpr uint32_t lead = 8;

    [[gnu::noinline]] static int64_t move_all(const Map* dst, const Map* src, int64_t count,
                                              int64_t key_size, int64_t value_size,
                                              Keys keys) noexcept {
        keys = keys.ready();
        const Table to(dst->storage, dst->shift, key_size, value_size);
        const Table from(src->storage, src->shift, key_size, value_size);
        const uint64_t capacity = from.mask + 1;
        RestartNode* slot_word = nullptr;
        uint64_t pending_slot[lead];
        uint64_t pending_word[lead];
        uint32_t queued = 0;
        int64_t moved = 0;
        const auto place_queued = [&](uint32_t q) {
            const uint64_t slot = pending_slot[q % lead];
            const uint64_t word = pending_word[q % lead];
            place_from(to, word & to.mask, 0, word, from.keys.at(slot), from.values.at(slot));
        };
        for (uint64_t group = 0; group < capacity && moved < count; group += 8) {
            for (uint32_t bits = occupied8(from.words + group); bits != 0 && moved < count;
                 bits &= bits - 1) {
                const uint64_t slot = group + lowest_bit(bits);
                const uint64_t word = word_of(to, keys, from.keys.at(slot), key_size, &slot_word);
                const uint64_t home = word & to.mask;
                __builtin_prefetch(to.words + home, 1);
                if constexpr (KS != 0) __builtin_prefetch(to.keys.at(home), 1);
                if constexpr (VS != 0) __builtin_prefetch(to.values.at(home), 1);
                if (queued >= lead) place_queued(queued - lead);
                pending_slot[queued % lead] = slot;
                pending_word[queued % lead] = word;
                ++queued;
                ++moved;
            }
        }
        for (uint32_t q = queued > lead ? queued - lead : 0; q < queued; ++q) place_queued(q);
        return moved;
    }

    // Growth through this instantiation's hash: the shared start and end
    // around the move.
    [[gnu::noinline]] static bool grow(Map* m, int64_t want, int64_t key_size, int64_t value_size,
                                       Keys keys) noexcept {
        keys = keys.ready();
        const GrowthStart start = begin_growth(m, want, key_size, value_size);
        if (start.how != Growth::move) return start.how != Growth::failed;
        const Map fresh{start.block, 0, start.shift, m->allocator, m->epoch};
        const int64_t moved = move_all(&fresh, m, m->count, key_size, value_size, keys);
        finish_growth(m, fresh, moved, key_size, value_size);
        return true;
    }

    // One step of an iteration: the first occupied slot at or after the
    // cursor, found eight occupancy bits at a time (capacity is a multiple
    // of 8, so a group of 8 never passes the end of the area).
    [[gnu::noinline]] static bool next(const Map* m, int64_t* cursor, void* key_out,
                                       void* value_out, int64_t key_size,
                                       int64_t value_size) noexcept {
        return next_body(m, cursor, key_out, value_out, key_size, value_size);
    }
    [[gnu::always_inline]] inline static bool next_body(const Map* m, int64_t* cursor,
                                                        void* key_out, void* value_out,
                                                        int64_t key_size,
                                                        int64_t value_size) noexcept {
        const Table t(m->storage, m->shift, key_size, value_size);
        const uint64_t capacity = t.mask + 1;
        const int64_t from = *cursor;
        uint64_t group = from > 0 ? static_cast<uint64_t>(from) : 0;
        if (group < capacity) [[likely]] {
            uint32_t bits = occupied8(t.words + (group & ~uint64_t{7})) & (0xFFu << (group & 7));
            group &= ~uint64_t{7};
            while (bits == 0) {
                group += 8;
                if (group >= capacity) break;
                bits = occupied8(t.words + group);
            }
            if (bits != 0) {
                const uint64_t i = group + lowest_bit(bits);
                t.keys.copy(key_out, t.keys.at(i));
                t.values.copy(value_out, t.values.at(i));
                *cursor = static_cast<int64_t>(i + 1);
                return true;
            }
        }
        *cursor = static_cast<int64_t>(capacity);
        return false;
    }

    // Backward shift: the run behind the hole moves one slot nearer home,
    // up to an empty slot or an entry in its home slot.
    [[gnu::always_inline]] inline static void erase_at(const Table& t, uint64_t hole) noexcept {
        for (;;) {
            const uint64_t j = (hole + 1) & t.mask;
            const uint64_t w = t.words[j];
            if (w == 0 || t.dist(j, w) == 0) break;
            t.keys.copy(t.keys.at(hole), t.keys.at(j));
            t.values.copy(t.values.at(hole), t.values.at(j));
            t.words[hole] = w;
            hole = j;
        }
        t.words[hole] = 0;
    }

    // ---- entry bodies (the map is fresh and has entries, except for put) ----

    // get and has as bodies to inline into an entry point's own road
    // (map.cpp's road for the commonest sizes), and as functions of their
    // own for every other instantiation.
    [[gnu::always_inline]] inline static bool get_body(const Map* m, const void* key, void* out,
                                                       int64_t key_size, int64_t value_size,
                                                       Keys keys) noexcept {
        keys = keys.ready();
        const Table t(m->storage, m->shift, key_size, value_size);
        RestartNode* slot_word = nullptr;
        const uint64_t word = word_of(t, keys, key, key_size, &slot_word);
        const int64_t found = find(t, keys, key, key_size, word, true, &slot_word);
        if (found < 0) return false;
        t.values.copy(out, t.values.at(static_cast<uint64_t>(found)));
        return true;
    }
    [[gnu::noinline]] static bool get(const Map* m, const void* key, void* out, int64_t key_size,
                                      int64_t value_size, Keys keys) noexcept {
        return get_body(m, key, out, key_size, value_size, keys);
    }

    [[gnu::always_inline]] inline static bool has_body(const Map* m, const void* key,
                                                       int64_t key_size, int64_t value_size,
                                                       Keys keys) noexcept {
        keys = keys.ready();
        const Table t(m->storage, m->shift, key_size, value_size);
        RestartNode* slot_word = nullptr;
        const uint64_t word = word_of(t, keys, key, key_size, &slot_word);
        return find(t, keys, key, key_size, word, false, &slot_word) >= 0;
    }
    [[gnu::noinline]] static bool has(const Map* m, const void* key, int64_t key_size,
                                      int64_t value_size, Keys keys) noexcept {
        return has_body(m, key, key_size, value_size, keys);
    }

    [[gnu::noinline]] static bool remove(Map* m, const void* key, void* out, int64_t key_size,
                                         int64_t value_size, Keys keys) noexcept {
        keys = keys.ready();
        const Table t(m->storage, m->shift, key_size, value_size);
        RestartNode* slot_word = nullptr;
        const uint64_t word = word_of(t, keys, key, key_size, &slot_word);
        const int64_t found = find(t, keys, key, key_size, word, out != nullptr, &slot_word);
        if (found < 0) return false;
        const auto slot = static_cast<uint64_t>(found);
        if (out != nullptr) t.values.copy(out, t.values.at(slot));
        erase_at(t, slot);
        --m->count;
        return true;
    }

    // A key already present takes the new value. An absent one is placed
    // where the probe stopped (a walked block keeps its stop point; placement
    // from home walks the same slots otherwise), unless the table is at its
    // load limit: then it grows and the key is placed afresh with the new
    // block's seed. The caller's functions are called as the map's rules
    // say: an empty map is not probed, and the placing hash is a call of its
    // own with a fresh slot word.
    [[gnu::noinline]] static bool put(Map* m, const void* key, const void* value, int64_t key_size,
                                      int64_t value_size, Keys keys) noexcept {
        return put_body(m, key, value, key_size, value_size, keys);
    }
    [[gnu::always_inline]] inline static bool put_body(Map* m, const void* key, const void* value,
                                                       int64_t key_size, int64_t value_size,
                                                       Keys keys) noexcept {
        keys = keys.ready();
        if (m->storage != nullptr) {
            const Table t(m->storage, m->shift, key_size, value_size);
            if constexpr (Keys::reuses_hash) {
                const uint64_t word = word_of(t, keys, key, key_size, nullptr);
                const Probe stop = walk(t, keys, key, key_size, word, word & t.mask, 0, nullptr);
                if (stop.found >= 0) {
                    t.values.copy(t.values.at(static_cast<uint64_t>(stop.found)), value);
                    return true;
                }
                if (static_cast<uint64_t>(m->count) < map_load_limit(t.mask + 1)) {
                    place_from(t, stop.i, stop.d, word, key, value);
                    ++m->count;
                    return true;
                }
            } else {
                if (m->count > 0) {
                    RestartNode* slot_word = nullptr;
                    const uint64_t word = word_of(t, keys, key, key_size, &slot_word);
                    const int64_t found = find(t, keys, key, key_size, word, true, &slot_word);
                    if (found >= 0) {
                        t.values.copy(t.values.at(static_cast<uint64_t>(found)), value);
                        return true;
                    }
                }
                if (static_cast<uint64_t>(m->count) < map_load_limit(t.mask + 1)) {
                    RestartNode* placing_word = nullptr;
                    const uint64_t word = word_of(t, keys, key, key_size, &placing_word);
                    place_from(t, word & t.mask, 0, word, key, value);
                    ++m->count;
                    return true;
                }
            }
        }
        if (!grow(m, m->count + 1, key_size, value_size, keys)) return false;
        const Table t(m->storage, m->shift, key_size, value_size);
        RestartNode* placing_word = nullptr;
        const uint64_t word = word_of(t, keys, key, key_size, &placing_word);
        place_from(t, word & t.mask, 0, word, key, value);
        ++m->count;
        return true;
    }
};

// ---- which instantiation a call takes ----------------------------------------------

// Function addresses compared as integers: the built-ins have shapes of
// their own and are only ever called through pointers of their own type.
template <typename Fn, typename Builtin>
inline bool is_builtin(Fn* f, Builtin* key_name, Builtin* general_name) noexcept {
    const auto at = reinterpret_cast<uintptr_t>(f);
    return at == reinterpret_cast<uintptr_t>(key_name) ||
           at == reinterpret_cast<uintptr_t>(general_name);
}
inline bool is_flat_hash(DorvHashFn h) noexcept {
    return is_builtin(h, &dorv_key_hash_flat, &dorv_hash_flat);
}
inline bool is_text_hash(DorvHashFn h) noexcept {
    return is_builtin(h, &dorv_key_hash_str, &dorv_hash_str);
}
inline bool is_flat_eq(DorvEqFn e) noexcept {
    return is_builtin(e, &dorv_key_eq_flat, &dorv_eq_flat);
}
inline bool is_text_eq(DorvEqFn e) noexcept {
    return is_builtin(e, &dorv_key_eq_str, &dorv_eq_str);
}

template <typename Keys, typename Body>
inline decltype(auto) with_value_size(int64_t value_size, Keys keys, Body&& body) {
    switch (value_size) {
        case 0: return body.template operator()<Engine<Keys, 0>>(keys);
        case 4: return body.template operator()<Engine<Keys, 4>>(keys);
        case 8: return body.template operator()<Engine<Keys, 8>>(keys);
        case 16: return body.template operator()<Engine<Keys, 16>>(keys);
        default: return body.template operator()<Engine<Keys, any_size>>(keys);
    }
}

// Runs body with the flat Engine for the sizes; the layout-only operations
// (iteration) take it whatever the functions are.
template <typename Body>
inline decltype(auto) with_flat_engine(int64_t key_size, int64_t value_size, Body&& body) {
    switch (key_size) {
        case 4: return with_value_size(value_size, FlatKeys<4>{}, body);
        case 8: return with_value_size(value_size, FlatKeys<8>{}, body);
        case 16: return with_value_size(value_size, FlatKeys<16>{}, body);
        default: return with_value_size(value_size, FlatKeys<any_size>{}, body);
    }
}

// Runs body<Engine>(keys) with the Engine for a call's hash and equality:
// the built-in flat pair inlined at the common sizes, the built-in text pair
// for Bytes keys, and every other call through the one CallerKeys
// instantiation.
template <typename Body>
inline decltype(auto) with_engine(DorvHashFn hash, DorvEqFn eq, int64_t key_size,
                                  int64_t value_size, Body&& body) {
    if (is_flat_hash(hash) && is_flat_eq(eq)) return with_flat_engine(key_size, value_size, body);
    if (is_text_hash(hash) && is_text_eq(eq) && key_size == TextKeys::fixed_key_size)
        return with_value_size(value_size, TextKeys{}, body);
    return body.template operator()<Engine<CallerKeys, any_size>>(CallerKeys{hash, eq});
}

// The same for operations that only hash (growth and copying).
template <typename Body>
inline decltype(auto) with_hash_engine(DorvHashFn hash, int64_t key_size, int64_t value_size,
                                       Body&& body) {
    if (is_flat_hash(hash)) return with_flat_engine(key_size, value_size, body);
    if (is_text_hash(hash) && key_size == TextKeys::fixed_key_size)
        return with_value_size(value_size, TextKeys{}, body);
    return body.template operator()<Engine<CallerKeys, any_size>>(CallerKeys{hash, nullptr});
}

}  // namespace map_engine
}  // namespace dorv
