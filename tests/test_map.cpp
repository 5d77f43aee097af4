// The hash map: block layout and sizes, the seed, growth and its requests,
// Robin Hood placement and the probe's early stop with forced home slots,
// backward-shift removal, iteration, copy, release, and the fatal reports.
#include <gtest/gtest.h>

#include <dorv/alloc.h>
#include <dorv/hash.h>
#include <dorv/map.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rt/map_layout.h"
#include "support/capture.h"
#include "support/hashes.h"
#include "support/recording_alloc.h"

namespace {

using dorv::MapGeometry;
using dorv::test::bytewise_eq;
using dorv::test::chosen_hash;
using dorv::test::hash_log;
using dorv::test::RecordingAllocator;
using dorv::test::run_child;

// Passed with its length as the call site of each operation; the fatal reports begin with this
// text, so the expected strings at the end of the file are built from it.
constexpr char site[] = "m.dorv:3:9";
// sizeof counts the terminating zero, so one is taken off: the text has 10 characters and its
// array 11.
constexpr int64_t site_len = sizeof site - 1;

// A DorvHashFn receives a transfer slot word as its last argument, which the built-ins do not
// take, so each needs a cast to fit the map's parameters. The text functions also take no size.
const auto flat_hash = reinterpret_cast<DorvHashFn>(&dorv_key_hash_flat);
const auto flat_eq = reinterpret_cast<DorvEqFn>(&dorv_key_eq_flat);
const auto text_hash = reinterpret_cast<DorvHashFn>(&dorv_key_hash_str);
const auto text_eq = reinterpret_cast<DorvEqFn>(&dorv_key_eq_str);
// A filled slot's word is its hash with this bit set and an empty slot's word is 0, so a key that
// hashes to 0 still marks its slot as taken. The price is that two hashes differing only here give
// equal words.
constexpr uint64_t bit63 = 0x8000000000000000ull;
// What map_block_size returns when a size cannot be represented, in place of a wrapped sum.
constexpr int64_t saturated = INT64_MAX;

void check_valid(const Map& m, int64_t ks, int64_t vs, DorvHashFn hash = nullptr) {
    // The validator writes its reason into this buffer, and the reason is printed only when the
    // check fails.
    char why[256] = {};
    EXPECT_TRUE(dorv::map_validate(&m, ks, vs, hash, why, sizeof why)) << why;
}

bool put_u64(Map& m, uint64_t k, uint64_t v) {
    return dorv_map_put(&m, &k, &v, 8, 8, flat_hash, flat_eq, site, site_len);
}
bool has_u64(const Map& m, uint64_t k) {
    return dorv_map_has(&m, &k, 8, 8, flat_hash, flat_eq, site, site_len);
}

// Makes the context allocator a for the test's lifetime.
struct ContextScope {
    // The context allocator that was current before, put back on every way out of the scope,
    // including the early return of a failed ASSERT.
    Allocator* previous;
    explicit ContextScope(Allocator* a) : previous(dorv_context_set(a)) {}
    ~ContextScope() { dorv_context_restore(previous); }
};

constexpr uint32_t block_flags = dorv_can_alloc | dorv_can_resize | dorv_can_free;
// Differs from a block allocator in that single blocks cannot be freed, only everything at once;
// this is the capability that release and growth have to respect.
constexpr uint32_t region_flags = dorv_can_alloc | dorv_can_resize | dorv_can_free_all;

// The set-up most cases share: a map bound to a recording allocator of its
// own (a block allocator unless flags say otherwise), used with one pair of
// sizes (8-byte keys and values unless the case says otherwise) and
// released with that pair when the case ends.
struct BoundMap {
    // The map keeps a pointer to this allocator. The destructor body releases the map before any
    // member is destroyed, so the recorder is still alive for that last call.
    RecordingAllocator rec;
    Map m{};
    // The sizes must stay the same for the map's whole life, because they fix the block's layout
    // and the byte count handed back when it is freed.
    int64_t ks, vs;

    explicit BoundMap(int64_t key_size = 8, int64_t value_size = 8, uint32_t flags = block_flags)
        : rec(flags), ks(key_size), vs(value_size) {
        // Binding takes no storage, so a case that counts requests starts from an empty record.
        dorv_map_init(&m, rec.get(), 0, 0, site, site_len);
    }
    ~BoundMap() { release(); }
    // A copy would hold the same storage pointer, and both destructors would give that block back.
    BoundMap(const BoundMap&) = delete;
    BoundMap& operator=(const BoundMap&) = delete;

    // dorv_map_free; a released map is zeroed, and releasing it again only
    // zeroes it.
    void release() { dorv_map_free(&m, ks, vs, site, site_len); }
    // The hash must be the one the entries were put with: growth places each key again by calling
    // it. A map filled through chosen_hash or the text functions has to pass that function here.
    bool reserve(int64_t want, DorvHashFn hash = flat_hash) {
        return dorv_map_reserve(&m, want, ks, vs, hash, site, site_len);
    }
    void check(DorvHashFn hash = flat_hash) const { check_valid(m, ks, vs, hash); }

    // Through the built-in flat functions, for 8-byte keys and values.
    bool put(uint64_t k, uint64_t v) { return put_u64(m, k, v); }
    bool has(uint64_t k) const { return has_u64(m, k); }
    bool get(uint64_t k, uint64_t* v) const {
        return dorv_map_get(&m, &k, v, 8, 8, flat_hash, flat_eq, site, site_len);
    }
    // With out left null the removed value is dropped.
    bool remove(uint64_t k, uint64_t* out = nullptr) {
        return dorv_map_remove(&m, &k, out, 8, 8, flat_hash, flat_eq, site, site_len);
    }
};

// ---- layout ---------------------------------------------------------------

TEST(MapLayout, BlockSizes) {
    struct Case {
        int64_t ks, vs, n, bytes;
    };
    const Case cases[] = {
        {8, 8, 8, 320},
        {1, 1, 8, 320},
        {16, 4, 8, 384},
        {16, 16, 8, 448},
        {8, 8, 16, 512},
        {64, 0, 8, 704},
        {65, 1, 8, 1472},
        {0, 0, 8, 64},
        {3, 5, 64, 1280},
        {100, 3, 16, 2560},
        {24, 24, 64, 4736},
        // Saturation: slot counts out of range, areas or sums that overflow.
        {8, 8, 0x0FFFFFFFFFFFFFF9, saturated},
        {8, 8, -1, saturated},
        {8, 8, INT64_MAX, saturated},
        {INT64_MAX, 0, 8, saturated},
        {0x7FFFFFFFFFFFFFC0, 0, 8, saturated},
        {0, INT64_MAX / 8, 64, saturated},
        {int64_t{1} << 60, 8, 8, saturated},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dorv::map_block_size(c.ks, c.vs, c.n), c.bytes)
            << c.ks << "/" << c.vs << "/" << c.n;
    // The largest hash area that is still representable.
    EXPECT_NE(dorv::map_block_size(0, 0, 0x0FFFFFFFFFFFFFF8), saturated);
}

TEST(MapLayout, GeometryOfThreeBlocks) {
    // Line-aligned like a real block. It only provides addresses to compare against, since the
    // geometry is worked out without reading the block.
    alignas(64) static uint8_t block[4096];
    // Count and shift stay 0 because the slot count is passed to map_geometry separately; only the
    // storage pointer matters here.
    Map m{block, 0, 0, nullptr, 0};
    MapGeometry g;

    dorv::map_geometry(&m, 3, 5, 64, &g);
    EXPECT_EQ(g.keys_per_line, 21);
    EXPECT_EQ(g.values_per_line, 12);
    // Neither 21 nor 12 is a power of two, so there is no shift to use, and -1 says that the slot
    // address must be found by division.
    EXPECT_EQ(g.keys_per_line_log2, -1);
    EXPECT_EQ(g.values_per_line_log2, -1);
    EXPECT_EQ(g.keys, block);
    EXPECT_EQ(g.values, block + 256);
    EXPECT_EQ(g.hashes, block + 640);
    EXPECT_EQ(g.scratch_keys, block + 1152);
    EXPECT_EQ(g.scratch_values, block + 1216);

    dorv::map_geometry(&m, 16, 4, 8, &g);
    EXPECT_EQ(g.keys_per_line, 4);
    EXPECT_EQ(g.keys_per_line_log2, 2);
    EXPECT_EQ(g.values_per_line, 16);
    EXPECT_EQ(g.values_per_line_log2, 4);
    EXPECT_EQ(g.values - block, 128);
    EXPECT_EQ(g.hashes - block, 192);
    EXPECT_EQ(g.scratch_keys - block, 256);
    EXPECT_EQ(g.scratch_values - block, 320);

    // A 100-byte key is rounded up to two lines and stands alone in them. Values of size 0 take no
    // room, so their area starts and ends where the hash words begin, and the two spare keys fill
    // 2 * 128 = 256 bytes.
    dorv::map_geometry(&m, 100, 0, 16, &g);
    EXPECT_EQ(g.key_line_bytes, 128);
    EXPECT_EQ(g.keys_per_line, 1);
    EXPECT_EQ(g.value_line_bytes, 0);
    EXPECT_EQ(g.values, g.hashes);
    EXPECT_EQ(g.scratch_values - g.scratch_keys, 256);
}

TEST(MapLayout, EntriesPerLineAndTheirLogarithms) {
    EXPECT_EQ(dorv::entries_per_line_table[3], 21);
    EXPECT_EQ(dorv::entries_per_line_table[12], 5);
    EXPECT_EQ(dorv::entries_per_line_table[33], 1);
    // Size 0 has an entry of 1, so dividing by the entries per line stays defined for sets and
    // empty keys.
    EXPECT_EQ(dorv::entries_per_line_table[0], 1);
    const int64_t powers[] = {1, 2, 4, 8, 16, 32, 64};
    for (int32_t k = 0; k < 7; ++k) EXPECT_EQ(dorv::log2_entries_per_line(powers[k]), k);
    // Only 1 to 64 have a logarithm here. INT64_MIN and 64 each have a single bit set, so a bare
    // power-of-two test would accept INT64_MIN; negative counts need their own refusal.
    for (int64_t n : {int64_t{0}, int64_t{3}, int64_t{65}, int64_t{-1}, int64_t{-64}, INT64_MIN})
        EXPECT_EQ(dorv::log2_entries_per_line(n), -1) << n;
}

// Slot addressing in its three forms lands where the rule says, and no
// entry below 64 bytes crosses a line.
TEST(MapLayout, SlotsOfEveryAddressingForm) {
    // Sized for the largest case: 100 entries of 100 bytes, each in a 128-byte pair of lines.
    alignas(64) static uint8_t area[100 * 128];
    for (int64_t s : {3, 12, 16, 24, 64, 100}) {
        // For 12-byte entries, five fit a line and 4 bytes at its end stay unused. Entry 7 is then
        // at (7 % 5) * 12 + (7 / 5) * 64 = 24 + 64 = 88, not at 7 * 12 = 84.
        const int64_t e = s < 64 ? 64 / s : 1;
        const int64_t line = s < 64 ? 64 : (s + 63) / 64 * 64;
        for (uint64_t i = 0; i < 100; ++i) {
            uint8_t* at = dorv::slot_at(area, i, s, e, line, dorv::log2_entries_per_line(e));
            const auto offset = static_cast<uint64_t>(at - area);
            EXPECT_EQ(offset, (i % e) * s + (i / e) * line) << s << " " << i;
            // The first and the last byte of the entry fall in the same line.
            if (s < 64) EXPECT_EQ(offset / 64, (offset + s - 1) / 64);
        }
    }
}

// ---- seed, binding, requests --------------------------------------------------

TEST(MapSeed, IsTakenFromTheBlockAddress) {
    EXPECT_EQ(dorv::map_seed(reinterpret_cast<void*>(0x200000)), 0xBCDCBFA53E0A8000ull);
    BoundMap b;
    const uint64_t key = 7, value = 1;
    ASSERT_TRUE(dorv_map_put(&b.m, &key, &value, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    const uint64_t want = (reinterpret_cast<uintptr_t>(b.m.storage) / 64) * 0x9E3779B97F4A7C15ull;
    EXPECT_EQ(hash_log.last_seed, want);
    // Growth hashes every key again with the new block's seed.
    ASSERT_TRUE(b.reserve(100, chosen_hash));
    EXPECT_EQ(hash_log.last_seed, dorv::map_seed(b.m.storage));
}

TEST(MapInit, BindsWithoutStorage) {
    BoundMap b;
    // An epoch other than 0 shows that init copies the allocator's current epoch into the map
    // instead of leaving it zero.
    b.rec.get()->epoch = 5;
    // Leftover contents with a made-up storage address: init has to overwrite the record without
    // following or freeing what it held. The empty call record at the end confirms that nothing
    // was given back.
    b.m = Map{reinterpret_cast<void*>(0x40), 3, 4, nullptr, 9};
    EXPECT_TRUE(dorv_map_init(&b.m, b.rec.get(), 123, 456, site, site_len));
    EXPECT_EQ(b.m.storage, nullptr);
    EXPECT_EQ(b.m.count, 0);
    EXPECT_EQ(b.m.shift, 0);
    EXPECT_EQ(b.m.allocator, b.rec.get());
    EXPECT_EQ(b.m.epoch, 5);
    EXPECT_TRUE(b.rec.calls.empty());
}

TEST(MapPut, FirstInsertionBindsToTheContextAllocator) {
    RecordingAllocator rec;
    // Declared after the recorder, so the previous context is restored before the recorder is
    // destroyed.
    ContextScope scope(rec.get());
    // A zeroed map is a usable one: with a null allocator, the first operation that needs storage
    // binds it to the context allocator.
    Map m{};
    ASSERT_TRUE(put_u64(m, 1, 2));
    EXPECT_EQ(m.allocator, rec.get());
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(m.shift, 3);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].op, dorv_op_alloc);
    EXPECT_EQ(rec.calls[0].new_size, 320);
    EXPECT_EQ(rec.calls[0].alignment, 64);
    dorv_map_free(&m, 8, 8, site, site_len);
}

// The request for the block of each size pair, as the allocator sees it.
TEST(MapGrow, RequestsTheBlockSizeOfEachPair) {
    struct Case {
        int64_t ks, vs, want, bytes;
    };
    // The third number is the count of entries wanted, from which the map picks the slots. Seven
    // entries need 16 slots because 8 hold at most 6; 48 fit exactly in 64; 25 need 64 because 32
    // hold only 24.
    const Case cases[] = {
        {8, 8, 1, 320},   {1, 1, 1, 320},     {16, 4, 6, 384},    {16, 16, 1, 448},
        {8, 8, 7, 512},   {64, 0, 1, 704},    {65, 1, 1, 1472},   {0, 0, 1, 64},
        {3, 5, 48, 1280}, {100, 3, 12, 2560}, {24, 24, 25, 4736},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ks) + "/" + std::to_string(c.vs));
        BoundMap b(c.ks, c.vs);
        ASSERT_TRUE(b.reserve(c.want));
        ASSERT_EQ(b.rec.calls.size(), 1u);
        EXPECT_EQ(b.rec.calls[0].new_size, c.bytes);
        EXPECT_EQ(b.rec.calls[0].alignment, 64);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.m.storage) % 64, 0u);
        // The request did not fail, yet the failure info already describes it: size, alignment and
        // allocator are noted for each request made, not just for refused ones.
        EXPECT_EQ(dorv_alloc_fail_bytes(), c.bytes);
        EXPECT_EQ(dorv_alloc_fail_align(), 64);
        EXPECT_EQ(dorv_alloc_fail_id(), b.rec.get());
        // Released inside the case so that the free is on record before the next two checks; the
        // destructor's second release then finds a zeroed map.
        b.release();
        EXPECT_EQ(b.rec.size_mismatches, 0);
        EXPECT_TRUE(b.rec.blocks.empty());
    }
}

TEST(MapGrow, DoublesAtThreeQuartersAndFreesTheOldBlockExactly) {
    BoundMap b;
    // Each pair of steps stands on both sides of a limit: 6 entries still fit 8 slots and the 7th
    // doubles them, then 12 and 13 do the same for 16, and 24 and 25 for 32.
    const struct {
        int entries;
        int64_t shift;
    } steps[] = {{6, 3}, {7, 4}, {12, 4}, {13, 5}, {24, 5}, {25, 6}};
    uint64_t next = 0;
    for (auto step : steps) {
        // next is carried over from step to step, so each key is new and the count rises by one
        // per insertion.
        for (; b.m.count < step.entries; ++next) ASSERT_TRUE(b.put(next * 977, next));
        EXPECT_EQ(b.m.shift, step.shift) << step.entries << " entries";
        b.check();
    }
    for (uint64_t k = 0; k < next; ++k) EXPECT_TRUE(b.has(k * 977)) << k;
    // Four blocks obtained, three given back with the sizes they had.
    EXPECT_EQ(b.rec.count(dorv_op_alloc), 4u);
    EXPECT_EQ(b.rec.count(dorv_op_free), 3u);
    EXPECT_EQ(b.rec.size_mismatches, 0);
}

TEST(MapGrow, OnARegionNothingIsFreed) {
    BoundMap region(8, 8, region_flags);
    for (uint64_t k = 0; k < 100; ++k) ASSERT_TRUE(region.put(k, k));
    region.release();
    // The 8, 16, 32, 64, 128 and 256 slot blocks: 128 slots hold 96 entries, so the last four keys
    // need the sixth. The total of six calls further down also shows that no free was attempted.
    EXPECT_EQ(region.rec.count(dorv_op_alloc), 6u);
    EXPECT_EQ(region.rec.count(dorv_op_free), 0u);
    EXPECT_EQ(region.rec.calls.size(), 6u);
}

TEST(MapReserve, GrowsOnlyPastTheLoadLimit) {
    BoundMap b;
    EXPECT_TRUE(b.reserve(0));
    // Zero and negative counts are satisfied by any map and leave it without storage.
    EXPECT_TRUE(b.reserve(-3));
    EXPECT_EQ(b.m.storage, nullptr);
    EXPECT_TRUE(b.reserve(6));
    EXPECT_EQ(b.m.shift, 3);
    EXPECT_TRUE(b.reserve(7));
    EXPECT_EQ(b.m.shift, 4);
    // 12 is just the limit of 16 slots, so nothing is requested and the allocation count below
    // stays at two.
    EXPECT_TRUE(b.reserve(12));
    EXPECT_EQ(b.m.shift, 4);
    EXPECT_EQ(b.rec.count(dorv_op_alloc), 2u);
    EXPECT_TRUE(b.reserve(13));
    EXPECT_EQ(b.m.shift, 5);
}

TEST(MapReserve, CountsBeyondTheLargestTableFailWithoutARequest) {
    BoundMap b;
    // With every request refused, these huge counts can be asked for without taking the memory.
    // The recorder still logs a refused call, which tells a request refused from one never made.
    b.rec.refuse_all();
    // 2^40 slots hold 824633720832 entries: that request is made (and refused).
    EXPECT_FALSE(b.reserve(824633720832));
    const int64_t largest = dorv::map_block_size(8, 8, int64_t{1} << 40);
    EXPECT_EQ(dorv_alloc_fail_bytes(), largest);
    EXPECT_EQ(b.rec.calls.size(), 1u);
    // One more entry fits no table: nothing is asked and the info stays.
    EXPECT_FALSE(b.reserve(824633720833));
    EXPECT_FALSE(b.reserve(INT64_MAX));
    EXPECT_EQ(dorv_alloc_fail_bytes(), largest);
    EXPECT_EQ(b.rec.calls.size(), 1u);
    EXPECT_EQ(b.m.storage, nullptr);
}

TEST(MapGrow, ASaturatedSizeIsAFailedRequestNotMade) {
    const int64_t huge = int64_t{1} << 60;
    BoundMap b(huge, 0);
    // One byte is enough for a key declared as 2^60 bytes because the put has to give up before it
    // hashes or copies the key: there is no storage to probe, and the size of the block saturates
    // first.
    const char key[1] = {};
    EXPECT_FALSE(dorv_map_put(&b.m, key, key, huge, 0, flat_hash, flat_eq, site, site_len));
    // The failure info is filled in as if the request had been made, so a caller's report can name
    // the size and the allocator, although the allocator was not called.
    EXPECT_EQ(dorv_alloc_fail_bytes(), saturated);
    EXPECT_EQ(dorv_alloc_fail_align(), 64);
    EXPECT_EQ(dorv_alloc_fail_id(), b.rec.get());
    EXPECT_TRUE(b.rec.calls.empty());
    EXPECT_EQ(b.m.allocator, b.rec.get());
    EXPECT_EQ(b.m.storage, nullptr);
}

TEST(MapGrow, ARefusedGrowthKeepsEveryEntry) {
    BoundMap b;
    // Six entries fill 8 slots to their limit, so the next new key has to grow the block.
    for (uint64_t k = 1; k <= 6; ++k) ASSERT_TRUE(b.put(k, k * 10));
    void* block = b.m.storage;
    b.rec.refuse_all();
    EXPECT_FALSE(b.put(7, 70));
    // The refused request was for 16 slots: 128 bytes each for keys, values and hash words, and 64
    // for each spare pair.
    EXPECT_EQ(dorv_alloc_fail_bytes(), 512);
    EXPECT_EQ(b.m.storage, block);
    EXPECT_EQ(b.m.count, 6);
    EXPECT_EQ(b.m.shift, 3);
    for (uint64_t k = 1; k <= 6; ++k) {
        uint64_t v = 0;
        EXPECT_TRUE(b.get(k, &v));
        EXPECT_EQ(v, k * 10);
    }
    EXPECT_FALSE(b.has(7));
    // An overwrite needs no room and still succeeds.
    EXPECT_TRUE(b.put(3, 33));
}

TEST(MapGrow, AnUnboundMapStaysBoundAfterAFailure) {
    RecordingAllocator rec;
    rec.refuse_all();
    ContextScope scope(rec.get());
    Map m{};
    EXPECT_FALSE(put_u64(m, 1, 1));
    // The binding happens before the request, and a refusal does not undo it: a later put will ask
    // this allocator again, even under another context.
    EXPECT_EQ(m.allocator, rec.get());
    EXPECT_EQ(m.storage, nullptr);
    EXPECT_EQ(m.count, 0);
}

// ---- lookups without storage -----------------------------------------------------

TEST(MapLookup, WithoutStorageCallsNothing) {
    Map m{};
    hash_log = {};
    const uint64_t key = 1;
    // A marker that must survive both misses: a lookup that finds nothing leaves the caller's
    // value as it was.
    uint64_t out = 0xFEED;
    EXPECT_FALSE(dorv_map_get(&m, &key, &out, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_FALSE(dorv_map_has(&m, &key, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_FALSE(dorv_map_remove(&m, &key, &out, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_EQ(out, 0xFEEDu);
    EXPECT_EQ(dorv_map_len(&m, site, site_len), 0);
    EXPECT_EQ(hash_log.hash_calls, 0);
    EXPECT_EQ(hash_log.eq_calls, 0);
}

TEST(MapLookup, AfterTheLastRemovalCallsNothing) {
    BoundMap b;
    const uint64_t key = 5, value = 6;
    ASSERT_TRUE(dorv_map_put(&b.m, &key, &value, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    ASSERT_TRUE(
        dorv_map_remove(&b.m, &key, nullptr, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_EQ(b.m.count, 0);
    EXPECT_NE(b.m.storage, nullptr);
    hash_log = {};
    EXPECT_FALSE(dorv_map_has(&b.m, &key, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_EQ(hash_log.hash_calls, 0);
    int64_t cursor = 3;
    uint64_t k, v;
    EXPECT_FALSE(dorv_map_next(&b.m, &cursor, &k, &v, 8, 8, site, site_len));
    EXPECT_EQ(cursor, 3);
}

// The inverse of the built-in flat hash of an 8-byte key: the key whose
// hash under seed is h.
uint64_t unmix64(uint64_t x) {
    // Works for odd numbers only, which have an inverse modulo 2^64. An odd a is its own inverse
    // in the lowest 3 bits, so five steps give 6, 12, 24, 48 and then more than 64 good bits.
    const auto inverse = [](uint64_t a) {
        uint64_t y = a;  // Newton's iteration: each step doubles the good bits
        for (int i = 0; i < 5; ++i) y *= 2 - a * y;
        return y;
    };
    // The steps of the mixing are undone in reverse order. To undo x ^= x >> 31, the shifts by 31
    // and 62 are both folded back in; a third, by 93, would leave nothing. The same count holds
    // for 27 and 30. The seed is not removed here, callers subtract it.
    x ^= x >> 31 ^ x >> 62;
    x *= inverse(0x94d049bb133111ebull);
    x ^= x >> 27 ^ x >> 54;
    x *= inverse(0xbf58476d1ce4e5b9ull);
    x ^= x >> 30 ^ x >> 60;
    return x;
}

// Two 8-byte keys whose built-in hashes differ only in bit 63 share their
// word: the built-in road must tell them apart by the key, in the slots
// that a lookup judges together and in those it walks past the last slot.
// Small blocks and blocks of 2^14 slots, whose lookups take different
// paths.
struct EqualWordsCase {
    int64_t reserve, shift;
    uint64_t home;
};
constexpr EqualWordsCase equal_words_cases[] = {
    {12, 4, 0},     {12, 4, 3},     {12, 4, 12},        {12, 4, 13},        {12, 4, 15},
    {12288, 14, 0}, {12288, 14, 7}, {12288, 14, 16380}, {12288, 14, 16381}, {12288, 14, 16383},
};

TEST(MapLookup, BuiltInKeysWithEqualWordsAreToldApart) {
    for (const auto& [reserve, shift, home] : equal_words_cases) {
        SCOPED_TRACE("shift " + std::to_string(shift) + ", home " + std::to_string(home));
        const uint64_t mask = (uint64_t{1} << shift) - 1;
        BoundMap b;
        ASSERT_TRUE(b.reserve(reserve));
        ASSERT_EQ(b.m.shift, shift);
        // Read after the reserve and valid for the rest of the case: three entries do not grow the
        // block, and a new block would have another seed and other homes.
        const uint64_t seed = dorv::map_seed(b.m.storage);
        uint64_t first = 1;
        while ((dorv_key_hash_flat(&first, seed, 8) & mask) != home) ++first;
        // Flipping bit 63 leaves the low bits alone, so the twin has the same home as well as the
        // same word. The flat hash adds the seed to the key before mixing, hence the subtraction.
        const uint64_t twin = unmix64(dorv_key_hash_flat(&first, seed, 8) ^ bit63) - seed;
        ASSERT_NE(twin, first);
        ASSERT_EQ(dorv_key_hash_flat(&twin, seed, 8) | bit63,
                  dorv_key_hash_flat(&first, seed, 8) | bit63);
        // A neighbour in between, so the twins are not adjacent.
        uint64_t other = first + 1;
        while ((dorv_key_hash_flat(&other, seed, 8) & mask) != home) ++other;
        ASSERT_TRUE(b.put(first, 10));
        ASSERT_TRUE(b.put(other, 30));
        uint64_t v = 0;
        // The twin is not in the map yet, but its word is: comparing words alone would return the
        // first key's value.
        EXPECT_FALSE(b.get(twin, &v));
        ASSERT_TRUE(b.put(twin, 20));
        EXPECT_EQ(b.m.count, 3);
        b.check();
        for (const auto& [k, want] : {std::pair{first, 10u}, {twin, 20u}, {other, 30u}}) {
            EXPECT_TRUE(b.get(k, &v));
            EXPECT_EQ(v, want);
        }
        // Overwriting must also choose by key: the count stays at 3, and the final reads show that
        // only the twin's value changed.
        ASSERT_TRUE(b.put(twin, 21));
        EXPECT_EQ(b.m.count, 3);
        // Removing the entry at the head of the run shifts the other two back by one slot, so the
        // lookups after it find the twin in a new place.
        ASSERT_TRUE(b.remove(first, &v));
        EXPECT_EQ(v, 10u);
        b.check();
        EXPECT_FALSE(b.has(first));
        EXPECT_TRUE(b.get(twin, &v));
        EXPECT_EQ(v, 21u);
        EXPECT_TRUE(b.has(other));
    }
}

// Runs of chosen homes in blocks whose lookups judge four slots together
// (2^14 slots) and in small ones that walk: every home in and around the
// runs, present keys and absent ones, against the keys put. An absent key's
// probe must stop at the first resident closer to its home than the probe,
// inside the four slots or after them, and never miss a present key.
TEST(MapLookup, RunsOfChosenHomesInWindowedAndWalkedBlocks) {
    for (int64_t reserve : {int64_t{12}, int64_t{12288}}) {
        SCOPED_TRACE(reserve);
        BoundMap b;
        ASSERT_TRUE(b.reserve(reserve));
        const uint64_t seed = dorv::map_seed(b.m.storage);
        const uint64_t mask = (uint64_t{1} << b.m.shift) - 1;
        auto with_home = [&](uint64_t home, uint64_t n) {
            return unmix64((n << 24) | home) - seed;
        };
        // Homes 1,1,1,3,3,6 then 9,10,10 and one that wraps past the last slot.
        const uint64_t homes[] = {1, 1, 1, 3, 3, 6, 9, 10, 10, mask, mask};
        std::vector<uint64_t> present;
        for (uint64_t n = 0; n < std::size(homes); ++n) {
            present.push_back(with_home(homes[n], n + 1));
            ASSERT_TRUE(b.put(present.back(), n + 100));
        }
        b.check();
        for (uint64_t n = 0; n < present.size(); ++n) {
            uint64_t v = 0;
            EXPECT_TRUE(b.get(present[n], &v));
            EXPECT_EQ(v, n + 100);
        }
        for (uint64_t home :
             {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{5},
              uint64_t{6}, uint64_t{7}, uint64_t{9}, uint64_t{10}, uint64_t{11}, mask - 1, mask}) {
            for (uint64_t n = 50; n < 53; ++n) {
                const uint64_t absent = with_home(home, n);
                EXPECT_FALSE(b.has(absent)) << "home " << home;
            }
        }
    }
}

// The probe as the table's rule states it, slot by slot over the block's
// words: the slot holding the key (is_key says which slot that would be),
// or -1, and how many equal words it meets, each of which costs an
// equality call.
struct SlotBySlot {
    int64_t slot;
    int equal_words;
};
template <typename IsKey>
SlotBySlot probe_slot_by_slot(const Map& m, uint64_t word, IsKey is_key) {
    const uint64_t mask = (uint64_t{1} << m.shift) - 1;
    const auto* words = dorv_map_areas_inline(m.storage, int64_t{1} << m.shift, 8, 8).hashes;
    SlotBySlot out{-1, 0};
    uint64_t i = word & mask;
    for (uint64_t d = 0; words[i] != 0 && d <= ((i - words[i]) & mask); ++d, i = (i + 1) & mask) {
        if (words[i] != word) continue;
        ++out.equal_words;
        if (is_key(i)) {
            out.slot = static_cast<int64_t>(i);
            break;
        }
    }
    return out;
}

// Lookups that judge four slots at once must stop where the slot-by-slot
// probe stops and make the same equality calls: crowded stretches of
// random homes at the block's start, in its middle and at its end (runs
// that wrap), so that windows start at every offset in a line (and cross
// into the next), and stops fall inside the window, on its last slot and
// just after it. Keys whose words equal a present key's are probed too.
// Through the caller's functions (the hash is the key; every equality call
// counted), the built-in flat functions, and the inline get, in a windowed
// block and in a walked one.
TEST(MapLookup, TheWindowStopsWhereTheSlotBySlotProbeStops) {
    for (int64_t shift : {int64_t{14}, int64_t{13}}) {
        for (bool builtin : {false, true}) {
            SCOPED_TRACE(std::to_string(shift) + (builtin ? " built-in" : " caller's"));
            const DorvHashFn hash = builtin ? flat_hash : &chosen_hash;
            const DorvEqFn eq = builtin ? flat_eq : &bytewise_eq;
            BoundMap b;
            ASSERT_TRUE(b.reserve(int64_t{3} << (shift - 2), hash));
            ASSERT_EQ(b.m.shift, shift);
            const uint64_t seed = dorv::map_seed(b.m.storage);
            const uint64_t mask = (uint64_t{1} << shift) - 1;
            // The key whose hash is h.
            const auto key_for = [&](uint64_t h) { return builtin ? unmix64(h) - seed : h; };
            const auto put = [&](uint64_t k, uint64_t v) {
                return dorv_map_put(&b.m, &k, &v, 8, 8, hash, eq, site, site_len);
            };
            uint64_t state = 99;
            const auto next = [&] {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                return state >> 20;
            };
            std::vector<uint64_t> hashes;  // of the keys put
            for (uint64_t start : {uint64_t{0}, uint64_t{4096}, mask - 60}) {
                for (int n = 0; n < 56; ++n) {
                    const uint64_t h = (next() << 24 & ~bit63) | ((start + next() % 64) & mask);
                    hashes.push_back(h);
                    ASSERT_TRUE(put(key_for(h), h));
                }
            }
            for (size_t n = 0; n < hashes.size(); n += 7) {  // twins: their words are equal
                hashes.push_back(hashes[n] | bit63);
                ASSERT_TRUE(put(key_for(hashes.back()), hashes.back()));
            }
            b.check(hash);
            const auto* keys = dorv_map_areas_inline(b.m.storage, int64_t{1} << shift, 8, 8).keys;
            std::vector<uint64_t> probes;
            for (uint64_t h : hashes) probes.push_back(h ^ bit63);  // present or a twin of one
            for (uint64_t start : {uint64_t{0}, uint64_t{4096}, mask - 60})
                for (uint64_t home = start; home < start + 80; ++home)
                    probes.push_back((next() << 24 & ~bit63) | (home & mask));  // absent
            for (uint64_t h : probes) {
                const uint64_t k = key_for(h);
                const SlotBySlot want = probe_slot_by_slot(b.m, h | bit63, [&](uint64_t i) {
                    return std::memcmp(keys + i * 8, &k, 8) == 0;
                });
                const int eq_before = hash_log.eq_calls;
                uint64_t v = 0, inline_v = 0;
                ASSERT_EQ(dorv_map_get(&b.m, &k, &v, 8, 8, hash, eq, site, site_len),
                          want.slot >= 0)
                    << std::hex << h;
                if (!builtin) ASSERT_EQ(hash_log.eq_calls - eq_before, want.equal_words) << h;
                if (want.slot >= 0) ASSERT_EQ(v, h);
                ASSERT_EQ(dorv_map_has(&b.m, &k, 8, 8, hash, eq, site, site_len), want.slot >= 0);
                ASSERT_EQ(dorv_map_get_inline(&b.m, &k, &inline_v, 8, 8, hash, eq, site, site_len),
                          want.slot >= 0);
                ASSERT_EQ(inline_v, v);
            }
        }
    }
}

// A text of the same length as a whose built-in hash under seed differs
// from a's only in bit 63: a's bytes with its last whole word solved for.
std::string text_twin(const std::string& a, uint64_t seed) {
    constexpr uint64_t prime = 0x100000001b3ull;
    uint64_t prime_inverse = prime;
    for (int i = 0; i < 5; ++i) prime_inverse *= 2 - prime * prime_inverse;
    const Bytes view{a.data(), static_cast<int64_t>(a.size())};
    // The hash state just before the final mixing, for a result with bit 63 flipped. From here the
    // function works backwards to the last whole word and forwards from the seed up to it, and
    // solves for the word in between.
    uint64_t state = unmix64(dorv_key_hash_str(&view, seed) ^ bit63);
    const size_t words = a.size() / 8;
    // Undoes the bytes after the last whole word, last one first: the hash xors each byte in and
    // multiplies by the prime, so the inverse multiplication comes before the xor. For length 12
    // these are bytes 11 down to 8.
    for (size_t i = a.size(); i > words * 8; --i)
        state = (state * prime_inverse) ^ static_cast<uint8_t>(a[i - 1]);
    uint64_t before = seed ^ 0xcbf29ce484222325ull;
    // Stops one word early: before is the state on entering the word to be solved. With a single
    // word the loop does not run.
    for (size_t w = 0; w + 1 < words; ++w) {
        uint64_t x;
        std::memcpy(&x, a.data() + 8 * w, 8);
        before = (before ^ x) * prime;
    }
    // The state after this word is (before ^ word) * prime, so dividing out the prime and removing
    // before leaves the word itself.
    const uint64_t last = (state * prime_inverse) ^ before;
    std::string b = a;
    std::memcpy(b.data() + 8 * (words - 1), &last, 8);
    return b;
}

// Text keys with equal words but different bytes, at lengths compared by
// two overlapping loads and by a block comparison.
TEST(MapLookup, BuiltInTextsWithEqualWordsAreToldApart) {
    for (const int64_t reserve : {int64_t{12}, int64_t{12288}}) {
        for (const size_t len : {size_t{8}, size_t{12}, size_t{16}, size_t{23}, size_t{40}}) {
            SCOPED_TRACE("reserve " + std::to_string(reserve) + ", length " + std::to_string(len));
            BoundMap map(16, 8);
            ASSERT_TRUE(map.reserve(reserve, text_hash));
            const uint64_t seed = dorv::map_seed(map.m.storage);
            std::string a(len, 'x');
            for (size_t i = 0; i < len; ++i) a[i] = static_cast<char>('a' + (i * 7) % 26);
            const std::string b = text_twin(a, seed);
            ASSERT_NE(a, b);
            const Bytes ka{a.data(), static_cast<int64_t>(len)},
                kb{b.data(), static_cast<int64_t>(len)};
            ASSERT_EQ(dorv_key_hash_str(&ka, seed) | bit63, dorv_key_hash_str(&kb, seed) | bit63);
            const auto put = [&](const Bytes& k, uint64_t value) {
                return dorv_map_put(&map.m, &k, &value, 16, 8, text_hash, text_eq, site, site_len);
            };
            const auto get = [&](const Bytes& k, uint64_t* out) {
                return dorv_map_get(&map.m, &k, out, 16, 8, text_hash, text_eq, site, site_len);
            };
            const auto has = [&](const Bytes& k) {
                return dorv_map_has(&map.m, &k, 16, 8, text_hash, text_eq, site, site_len);
            };
            uint64_t v = 0;
            ASSERT_TRUE(put(ka, 1));
            EXPECT_FALSE(get(kb, &v));
            ASSERT_TRUE(put(kb, 2));
            EXPECT_EQ(map.m.count, 2);
            map.check(text_hash);
            EXPECT_TRUE(get(ka, &v));
            EXPECT_EQ(v, 1u);
            EXPECT_TRUE(get(kb, &v));
            EXPECT_EQ(v, 2u);
            EXPECT_TRUE(
                dorv_map_remove(&map.m, &ka, nullptr, 16, 8, text_hash, text_eq, site, site_len));
            EXPECT_FALSE(has(ka));
            EXPECT_TRUE(has(kb));
        }
    }
}

// Blocks of 2^14 slots and more look keys up by another path than the
// small blocks of the property test: a block filled to its load limit and
// thinned out again must still agree with a model, and keep its invariants.
TEST(MapLookup, ALargeBlockAgreesWithAModel) {
    // Starts without storage, so the block grows through the smaller sizes up to 2^14 slots during
    // the first phase.
    BoundMap b;
    std::set<uint64_t> model;
    uint64_t state = 12345;
    const auto next_key = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The high bits are used because the low bits of such a generator repeat after short
        // periods. 20000 possible keys for at most 12288 entries make both hits and misses
        // frequent.
        return (state >> 33) % 20000;
    };
    for (int step = 0; step < 60000; ++step) {
        const uint64_t k = next_key();
        // The first 20000 steps insert; after that every third step removes.
        const bool add = step < 20000 || step % 3 != 0;
        // 12288 is the load limit of 2^14 slots, so the block never has to grow past them. When
        // the model is full, an insertion step turns into a removal.
        if (add && model.size() < 12288) {
            ASSERT_TRUE(b.put(k, k * 3));
            model.insert(k);
        } else {
            uint64_t v = 0;
            const bool removed = b.remove(k, &v);
            ASSERT_EQ(removed, model.erase(k) == 1) << "key " << k;
            if (removed) ASSERT_EQ(v, k * 3);
        }
        if (step % 10000 == 9999) {
            ASSERT_EQ(b.m.count, static_cast<int64_t>(model.size()));
            b.check();
            // The whole range of keys is asked for, so absent keys are checked as thoroughly as
            // present ones.
            for (uint64_t q = 0; q < 20000; ++q) {
                uint64_t v = 0;
                const bool found = b.get(q, &v);
                ASSERT_EQ(found, model.count(q) == 1) << "key " << q;
                ASSERT_EQ(b.has(q), found);
                if (found) ASSERT_EQ(v, q * 3);
            }
        }
    }
    EXPECT_EQ(b.m.shift, 14);
}

// A built-in paired with a caller's function, or the text built-ins at a
// key size other than a Bytes view, take the caller-functions road: the
// caller's function is really called, the built-in gives its own results
// (every word is its hash), and the text functions read only the view.
TEST(MapLookup, BuiltInsOffTheirOwnRoad) {
    {
        SCOPED_TRACE("the flat built-in hash with a caller's equality");
        BoundMap b;
        hash_log = {};
        for (uint64_t k = 0; k < 40; ++k)
            ASSERT_TRUE(dorv_map_put(&b.m, &k, &k, 8, 8, flat_hash, bytewise_eq, site, site_len));
        uint64_t v = 0;
        const uint64_t k = 17, absent = 99;
        EXPECT_TRUE(dorv_map_get(&b.m, &k, &v, 8, 8, flat_hash, bytewise_eq, site, site_len));
        EXPECT_EQ(v, 17u);
        EXPECT_FALSE(dorv_map_has(&b.m, &absent, 8, 8, flat_hash, bytewise_eq, site, site_len));
        EXPECT_GT(hash_log.eq_calls, 0);
        EXPECT_EQ(b.m.count, 40);
        b.check();
    }
    {
        SCOPED_TRACE("the text built-ins for 24-byte keys");
        struct TaggedText {
            Bytes text;
            uint64_t tag;  // not read by the text functions
        };
        BoundMap b(24, 8);
        const std::string a = "a text key", a_copy = a, other = "other";
        const TaggedText k1{{a.data(), 10}, 1}, k2{{a_copy.data(), 10}, 2},
            k3{{other.data(), 5}, 3};
        const uint64_t one = 1, two = 2;
        ASSERT_TRUE(dorv_map_put(&b.m, &k1, &one, 24, 8, text_hash, text_eq, site, site_len));
        ASSERT_TRUE(dorv_map_put(&b.m, &k2, &two, 24, 8, text_hash, text_eq, site, site_len));
        EXPECT_EQ(b.m.count, 1);
        ASSERT_TRUE(b.reserve(100, text_hash));
        uint64_t v = 0;
        EXPECT_TRUE(dorv_map_get(&b.m, &k1, &v, 24, 8, text_hash, text_eq, site, site_len));
        EXPECT_EQ(v, 2u);
        EXPECT_FALSE(dorv_map_has(&b.m, &k3, 24, 8, text_hash, text_eq, site, site_len));
        b.check(text_hash);
        EXPECT_TRUE(dorv_map_remove(&b.m, &k2, nullptr, 24, 8, text_hash, text_eq, site, site_len));
        EXPECT_EQ(b.m.count, 0);
    }
}

// ---- the transfer slot word of hash and equality calls ---------------------------

struct SlotLog {
    // Addresses of the words the calls were given. They are compared with each other and not
    // followed, since a word ends with the operation it belongs to.
    std::vector<RestartNode**> hash_slots, eq_slots;
    // What each word held when the hash function was entered, before it was overwritten.
    std::vector<RestartNode*> hash_seen;
};
SlotLog slot_log;

// Both write into the word they are given; the map must never read it.
uint64_t scribbling_hash(const void* key, uint64_t seed, int64_t size, RestartNode** slot) {
    slot_log.hash_slots.push_back(slot);
    slot_log.hash_seen.push_back(*slot);
    *slot = reinterpret_cast<RestartNode*>(0x1);
    return dorv_key_hash_flat(key, seed, size);
}
bool scribbling_eq(const void* a, const void* b, int64_t size, RestartNode** slot) {
    slot_log.eq_slots.push_back(slot);
    *slot = reinterpret_cast<RestartNode*>(0x2);
    return dorv_key_eq_flat(a, b, size);
}

TEST(MapTransferSlot, IsTheOperationsOwnAndNeverRead) {
    BoundMap b;
    ASSERT_TRUE(b.reserve(20));
    for (uint64_t k = 0; k < 20; ++k)
        ASSERT_TRUE(
            dorv_map_put(&b.m, &k, &k, 8, 8, scribbling_hash, scribbling_eq, site, site_len));
    // The probe's hash and the placing hash of every insertion start from a
    // null word, whatever an earlier call wrote into its own.
    EXPECT_EQ(slot_log.hash_seen.size(), 39u);
    for (RestartNode* seen : slot_log.hash_seen) EXPECT_EQ(seen, nullptr);
    slot_log = {};
    const uint64_t key = 4;
    uint64_t out = 0;
    EXPECT_TRUE(
        dorv_map_get(&b.m, &key, &out, 8, 8, scribbling_hash, scribbling_eq, site, site_len));
    EXPECT_EQ(out, 4u);
    // One lookup passes one word to its hash call and all its comparisons.
    ASSERT_EQ(slot_log.hash_slots.size(), 1u);
    ASSERT_FALSE(slot_log.eq_slots.empty());
    for (RestartNode** s : slot_log.eq_slots) EXPECT_EQ(s, slot_log.hash_slots[0]);
    // One growth passes one word to all its hash calls.
    slot_log = {};
    ASSERT_TRUE(b.reserve(200, scribbling_hash));
    ASSERT_EQ(slot_log.hash_slots.size(), 20u);
    for (RestartNode** s : slot_log.hash_slots) EXPECT_EQ(s, slot_log.hash_slots[0]);
    EXPECT_EQ(slot_log.hash_seen[0], nullptr);
    EXPECT_EQ(b.m.count, 20);
}

// ---- placement and removal with forced home slots ---------------------------------

// 16-byte keys: the first 8 bytes are the hash (hence the home slot), the
// last 8 tell keys with one home apart.
struct ForcedKey {
    uint64_t hash;
    uint64_t id;
};

// A 16-slot map of forced keys.
class MapPlacement : public ::testing::Test {
  protected:
    static constexpr int64_t ks = 16, vs = 8;
    void SetUp() override {
        // 7 is the smallest count that gives 16 slots. The cases stay within 12 entries, so
        // nothing grows and the home slots remain the low 4 bits of the chosen hash.
        ASSERT_TRUE(map_.reserve(7, chosen_hash));
        ASSERT_EQ(m_.shift, 4);
    }

    bool put(const ForcedKey& k, uint64_t v) {
        return dorv_map_put(&m_, &k, &v, ks, vs, chosen_hash, bytewise_eq, site, site_len);
    }
    bool has(const ForcedKey& k) {
        return dorv_map_has(&m_, &k, ks, vs, chosen_hash, bytewise_eq, site, site_len);
    }
    bool remove(const ForcedKey& k) {
        return dorv_map_remove(&m_, &k, nullptr, ks, vs, chosen_hash, bytewise_eq, site, site_len);
    }
    // Slot i as (id of its key, its hash word); id 0 for an empty slot.
    std::pair<uint64_t, uint64_t> slot(uint64_t i) {
        MapGeometry g;
        dorv::map_geometry(&m_, ks, vs, 16, &g);
        const uint64_t w = reinterpret_cast<uint64_t*>(g.hashes)[i];
        ForcedKey k;
        // Plain multiplication finds the key because 16 divides 64: four keys fill a line with no
        // gap. Other key sizes would need slot_at.
        std::memcpy(&k, g.keys + i * ks, sizeof k);
        return {w == 0 ? 0 : k.id, w};
    }
    // The ids in slots from..to, 0 for empty ones.
    std::vector<uint64_t> ids(uint64_t from, uint64_t to) {
        std::vector<uint64_t> out;
        for (uint64_t i = from; i <= to; ++i) out.push_back(slot(i).first);
        return out;
    }
    // K1 and K2 at home 5, K3 at home 6, then K4 at home 5.
    void place_example() {
        ASSERT_TRUE(put(k1, 1));
        ASSERT_TRUE(put(k2, 2));
        ASSERT_TRUE(put(k3, 3));
        ASSERT_TRUE(put(k4, 4));
        map_.check(chosen_hash);
    }

    const ForcedKey k1{5, 1}, k2{5, 2}, k3{6, 3}, k4{5, 4};
    BoundMap map_{ks, vs};
    // Bound to the map inside map_, which must therefore be declared first.
    Map& m_ = map_.m;
};

TEST_F(MapPlacement, DisplacesOnlyResidentsCloserToHome) {
    ASSERT_TRUE(put(k1, 1));
    ASSERT_TRUE(put(k2, 2));
    ASSERT_TRUE(put(k3, 3));
    // At slot 6 K2 (distance 1) stays ahead of K3 (distance 0).
    EXPECT_EQ(ids(5, 8), (std::vector<uint64_t>{1, 2, 3, 0}));
    ASSERT_TRUE(put(k4, 4));
    // K4 ties with K1 at distance 0 and with K2 at distance 1, and ties do not displace. In slot 7
    // it is at distance 2 and K3 at distance 1, so K4 takes the slot and K3 moves on to slot 8.
    EXPECT_EQ(ids(4, 9), (std::vector<uint64_t>{0, 1, 2, 4, 3, 0}));
    EXPECT_EQ(slot(7).second, 5 | bit63);
    EXPECT_EQ(slot(8).second, 6 | bit63);
    map_.check(chosen_hash);
}

TEST_F(MapPlacement, AnAbsentKeyStopsAtTheFirstResidentCloserToHome) {
    place_example();
    // Plant the absent key in slot 9 behind K3, where no legal placement
    // puts it: a probe that ran on to the empty slot would find it there.
    const ForcedKey absent{5, 99};
    MapGeometry g;
    dorv::map_geometry(&m_, ks, vs, 16, &g);
    std::memcpy(g.keys + 9 * ks, &absent, sizeof absent);
    // Only the key and its word are planted; the count stays at 4, so the block is deliberately
    // inconsistent until the word is cleared again.
    reinterpret_cast<uint64_t*>(g.hashes)[9] = 5 | bit63;
    hash_log = {};
    EXPECT_FALSE(has(absent));
    // Compared with K1, K2 and K4 (same word), then stopped at K3 in slot 8.
    EXPECT_EQ(hash_log.eq_calls, 3);
    // Empties the planted slot, so that the block matches its count again.
    reinterpret_cast<uint64_t*>(g.hashes)[9] = 0;
}

TEST_F(MapPlacement, RemovalShiftsTheRunBack) {
    place_example();
    EXPECT_TRUE(remove(k1));
    // K2, K4 and K3 each move one slot towards home, and the empty slot 9 ends the shift. Slot 8
    // has to be emptied, or K3 would stand in the table twice.
    EXPECT_EQ(ids(4, 9), (std::vector<uint64_t>{0, 2, 4, 3, 0, 0}));
    EXPECT_EQ(slot(7).second, 6 | bit63);
    EXPECT_EQ(slot(8).second, 0u);
    EXPECT_EQ(m_.count, 3);
    map_.check(chosen_hash);
    for (const ForcedKey& k : {k2, k3, k4}) EXPECT_TRUE(has(k));
    EXPECT_FALSE(has(k1));
}

TEST_F(MapPlacement, RemovingTheLastOfARunOnlyEmptiesItsSlot) {
    place_example();
    EXPECT_TRUE(remove(k3));
    EXPECT_EQ(ids(4, 9), (std::vector<uint64_t>{0, 1, 2, 4, 0, 0}));
    map_.check(chosen_hash);
}

TEST_F(MapPlacement, RemovalStopsAtAnEntryInItsHomeSlot) {
    const ForcedKey a{5, 1}, b{6, 2};
    ASSERT_TRUE(put(a, 1));
    ASSERT_TRUE(put(b, 2));
    EXPECT_TRUE(remove(a));
    // B is at distance 0 in slot 6. Moving it back to slot 5 would put it before its home, where a
    // probe starting at 6 could not reach it.
    EXPECT_EQ(ids(5, 6), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(slot(6).second, 6 | bit63);
    map_.check(chosen_hash);
}

TEST_F(MapPlacement, RunsWrapPastTheLastSlot) {
    const ForcedKey a{15, 1}, b{15, 2}, c{0, 3}, d{15, 4};
    // B wraps to slot 0 at distance 1, and C, whose home is 0, goes to slot 1. D reaches slot 1 at
    // distance 2, where C is at distance 1, so D displaces C to slot 2.
    for (const ForcedKey& k : {a, b, c, d}) ASSERT_TRUE(put(k, k.id));
    EXPECT_EQ(slot(15).first, 1u);
    EXPECT_EQ(ids(0, 2), (std::vector<uint64_t>{2, 4, 3}));
    map_.check(chosen_hash);
    EXPECT_TRUE(remove(a));
    // The shift crosses the end of the table as well: B returns from slot 0 to 15, D from 1 to 0
    // and C from 2 to 1.
    EXPECT_EQ(slot(15).first, 2u);
    EXPECT_EQ(ids(0, 2), (std::vector<uint64_t>{4, 3, 0}));
    map_.check(chosen_hash);
}

TEST_F(MapPlacement, WordsEqualInAllButBit63AreToldApartByEquality) {
    // The ids are equal too, so the keys differ in bit 63 of the hash field alone, the one bit
    // that the slot word does not keep.
    const ForcedKey low{5, 1}, high{5 | bit63, 1};
    ASSERT_TRUE(put(low, 10));
    ASSERT_TRUE(put(high, 20));
    EXPECT_EQ(m_.count, 2);
    EXPECT_EQ(slot(5).second, slot(6).second);
    uint64_t v = 0;
    EXPECT_TRUE(dorv_map_get(&m_, &high, &v, ks, vs, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_EQ(v, 20u);
}

// ---- values and keys ---------------------------------------------------------------

TEST(MapPut, OverwriteKeepsTheStoredTextView) {
    BoundMap b(16, 8);
    // Two strings with equal characters and separate buffers, so the pointer in the stored view
    // shows which key was kept.
    const std::string first = "a text key", second = "a text key";
    const Bytes k1{first.data(), 10}, k2{second.data(), 10};
    const uint64_t v1 = 1, v2 = 2;
    ASSERT_TRUE(dorv_map_put(&b.m, &k1, &v1, 16, 8, text_hash, text_eq, site, site_len));
    ASSERT_TRUE(dorv_map_put(&b.m, &k2, &v2, 16, 8, text_hash, text_eq, site, site_len));
    EXPECT_EQ(b.m.count, 1);
    int64_t cursor = 0;
    Bytes stored{};
    uint64_t value = 0;
    ASSERT_TRUE(dorv_map_next(&b.m, &cursor, &stored, &value, 16, 8, site, site_len));
    // The overwrite replaced the value but not the key, so the first buffer must outlive the entry
    // even after a put with another view.
    EXPECT_EQ(stored.data, first.data());
    EXPECT_EQ(value, 2u);
}

TEST(MapPut, ValueSizeZeroMakesASet) {
    BoundMap b(8, 0);
    // The repeated 3 is an overwrite. With no value bytes there is nothing to copy, so null is
    // accepted for values in every call here.
    for (uint64_t k : {3u, 4u, 3u})
        EXPECT_TRUE(dorv_map_put(&b.m, &k, nullptr, 8, 0, flat_hash, flat_eq, site, site_len));
    EXPECT_EQ(b.m.count, 2);
    const uint64_t k = 4;
    EXPECT_TRUE(dorv_map_get(&b.m, &k, nullptr, 8, 0, flat_hash, flat_eq, site, site_len));
    EXPECT_TRUE(dorv_map_remove(&b.m, &k, nullptr, 8, 0, flat_hash, flat_eq, site, site_len));
    EXPECT_EQ(b.rec.calls.size(), 1u);
    EXPECT_EQ(b.rec.calls[0].new_size, dorv::map_block_size(8, 0, 8));
    b.check();
}

// ---- iteration -------------------------------------------------------------------------

TEST(MapNext, CursorsOutsideTheTable) {
    BoundMap b;
    for (uint64_t k = 0; k < 7; ++k) ASSERT_TRUE(b.put(k, k + 100));
    ASSERT_EQ(b.m.shift, 4);
    uint64_t k = 0, v = 0;
    const auto next = [&](int64_t* cursor) {
        return dorv_map_next(&b.m, cursor, &k, &v, 8, 8, site, site_len);
    };
    std::set<uint64_t> keys;
    // A negative cursor starts the walk at slot 0.
    int64_t cursor = -5;
    while (next(&cursor)) {
        EXPECT_EQ(v, k + 100);
        EXPECT_TRUE(keys.insert(k).second) << "delivered twice: " << k;
    }
    EXPECT_EQ(keys.size(), 7u);
    // A finished walk leaves the cursor at the slot count, 16 here, from which further calls
    // return false. A cursor beyond that is brought back to it.
    EXPECT_EQ(cursor, 16);
    EXPECT_FALSE(next(&cursor));
    EXPECT_EQ(cursor, 16);
    cursor = 1000;
    EXPECT_FALSE(next(&cursor));
    EXPECT_EQ(cursor, 16);
}

// ---- release and copy -------------------------------------------------------------------

TEST(MapFree, GivesTheBlockBackOnlyWhereSingleFreesExist) {
    {
        // Releasing a zeroed map is allowed and does nothing; its null allocator is not reported
        // as an error.
        Map m{};
        dorv_map_free(&m, 8, 8, site, site_len);
        EXPECT_EQ(m.storage, nullptr);
    }
    for (const uint32_t flags : {block_flags, region_flags}) {
        SCOPED_TRACE(flags == block_flags ? "block allocator" : "region");
        BoundMap b(8, 8, flags);
        for (uint64_t k = 0; k < 10; ++k) ASSERT_TRUE(b.put(k, k));
        const size_t calls_before = b.rec.calls.size();
        b.release();
        const Map zero{};
        // Compares the whole record, so the allocator binding and the epoch must be cleared as
        // well as the storage.
        EXPECT_EQ(std::memcmp(&b.m, &zero, sizeof b.m), 0);
        if (flags == block_flags) {
            ASSERT_EQ(b.rec.calls.size(), calls_before + 1);
            EXPECT_EQ(b.rec.calls.back().op, dorv_op_free);
            // Ten entries stand in 16 slots, and the size given back must be that of the current
            // block, not of an earlier one.
            EXPECT_EQ(b.rec.calls.back().old_size, dorv::map_block_size(8, 8, 16));
            EXPECT_EQ(b.rec.calls.back().alignment, 64);
            EXPECT_TRUE(b.rec.blocks.empty());
            EXPECT_EQ(b.rec.size_mismatches, 0);
        } else {
            EXPECT_EQ(b.rec.calls.size(), calls_before);
        }
        // Unbound again: the next insertion takes the context allocator.
        RecordingAllocator ctx;
        ContextScope scope(ctx.get());
        ASSERT_TRUE(b.put(1, 1));
        EXPECT_EQ(b.m.allocator, ctx.get());
        // Needed inside the loop body: ctx is destroyed before b, so leaving this block to b's
        // destructor would call an allocator that no longer exists.
        b.release();
    }
}

TEST(MapClone, IsSizedByTheEntryCount) {
    BoundMap source;
    const Map& src = source.m;
    for (uint64_t k = 0; k < 150; ++k) ASSERT_TRUE(source.put(k, k * 3));
    ASSERT_EQ(src.shift, 8);
    for (uint64_t k = 10; k < 150; ++k) ASSERT_TRUE(source.remove(k));
    ASSERT_EQ(src.count, 10);
    // Removal does not shrink the block: 150 entries needed 256 slots, and 10 still stand in them.
    // This is what makes the size of the copy worth checking.
    ASSERT_EQ(src.shift, 8);
    source.check();

    RecordingAllocator dst_alloc;
    // Leftover values that the clone must overwrite without reading. Had it treated the address as
    // a block to free, the call would go to memory that is not there.
    Map copy{reinterpret_cast<void*>(0x1000), 99, 9, nullptr, 0};
    dst_alloc.get()->epoch = 3;
    ASSERT_TRUE(dorv_map_clone(&copy, &src, dst_alloc.get(), 8, 8, flat_hash, site, site_len));
    // Ten entries get 16 slots, the smallest table that holds them, instead of the 256 of the
    // source.
    EXPECT_EQ(copy.shift, 4);
    EXPECT_EQ(copy.count, 10);
    EXPECT_EQ(copy.allocator, dst_alloc.get());
    EXPECT_EQ(copy.epoch, 3);
    check_valid(copy, 8, 8, flat_hash);
    for (uint64_t k = 0; k < 10; ++k) {
        uint64_t v = 0;
        EXPECT_TRUE(dorv_map_get(&copy, &k, &v, 8, 8, flat_hash, flat_eq, site, site_len));
        EXPECT_EQ(v, k * 3);
    }
    // The source is untouched and independent of the copy.
    EXPECT_EQ(src.count, 10);
    ASSERT_TRUE(put_u64(copy, 500, 1));
    EXPECT_FALSE(source.has(500));
    // A Map has no destructor, so a copy held outside BoundMap is freed by hand.
    dorv_map_free(&copy, 8, 8, site, site_len);
}

TEST(MapClone, OfAnEmptySourceTakesNoStorage) {
    RecordingAllocator rec;
    Map src{}, copy{};
    ASSERT_TRUE(dorv_map_clone(&copy, &src, rec.get(), 8, 8, flat_hash, site, site_len));
    EXPECT_EQ(copy.storage, nullptr);
    EXPECT_EQ(copy.allocator, rec.get());
    EXPECT_TRUE(rec.calls.empty());
}

TEST(MapClone, ARefusedCopyIsEmptyAndBound) {
    BoundMap source;
    for (uint64_t k = 0; k < 30; ++k) ASSERT_TRUE(source.put(k, k));
    RecordingAllocator dst_alloc;
    dst_alloc.refuse_all();
    Map copy{};
    EXPECT_FALSE(
        dorv_map_clone(&copy, &source.m, dst_alloc.get(), 8, 8, flat_hash, site, site_len));
    EXPECT_EQ(copy.storage, nullptr);
    EXPECT_EQ(copy.count, 0);
    EXPECT_EQ(copy.allocator, dst_alloc.get());
    EXPECT_EQ(dorv_alloc_fail_bytes(), dorv::map_block_size(8, 8, 64));
    EXPECT_EQ(dorv_alloc_fail_id(), dst_alloc.get());
}

TEST(MapClone, ASourceCopiedOntoItself) {
    BoundMap b;
    for (uint64_t k = 0; k < 5; ++k) ASSERT_TRUE(b.put(k, k));
    // Saved because the clone replaces the record, after which the map no longer knows this block.
    void* old_block = b.m.storage;
    // Source and destination are one record, so the entries have to be read from the old block
    // before the record is overwritten.
    ASSERT_TRUE(dorv_map_clone(&b.m, &b.m, b.rec.get(), 8, 8, flat_hash, site, site_len));
    EXPECT_EQ(b.m.count, 5);
    for (uint64_t k = 0; k < 5; ++k) EXPECT_TRUE(b.has(k));
    b.release();
    // The old block was overwritten, not released: hand it back here.
    b.rec.get()->proc(b.rec.get(), dorv_op_free, old_block, dorv::map_block_size(8, 8, 8), 0, 64);
    EXPECT_EQ(b.rec.size_mismatches, 0);
}

// ---- fatal reports -----------------------------------------------------------------------

const std::string stale_report = std::string(site) +
                                 ": this container's allocator was released \xE2\x80\x94"
                                 " it was made at epoch 0 and the allocator is at 1 now\n";

TEST(MapStale, EveryCheckedOperationEndsWithTheStaleReport) {
    // Each entry runs one operation on a map whose arena has been emptied. Captureless lambdas
    // convert to plain function pointers, so they fit in the table.
    const std::vector<std::pair<const char*, void (*)(Map*)>> ops = {
        {"put", [](Map* m) { put_u64(*m, 1, 1); }},
        {"get",
         [](Map* m) {
             uint64_t k = 1, v;
             dorv_map_get(m, &k, &v, 8, 8, flat_hash, flat_eq, site, site_len);
         }},
        {"has", [](Map* m) { has_u64(*m, 1); }},
        {"reserve", [](Map* m) { dorv_map_reserve(m, 1, 8, 8, flat_hash, site, site_len); }},
        {"remove",
         [](Map* m) {
             uint64_t k = 1;
             dorv_map_remove(m, &k, nullptr, 8, 8, flat_hash, flat_eq, site, site_len);
         }},
        {"len", [](Map* m) { dorv_map_len(m, site, site_len); }},
        {"next",
         [](Map* m) {
             int64_t c = 0;
             uint64_t k, v;
             dorv_map_next(m, &c, &k, &v, 8, 8, site, site_len);
         }},
        {"free", [](Map* m) { dorv_map_free(m, 8, 8, site, site_len); }},
        {"clone with a null allocator",
         [](Map* m) {
             Map copy{};
             // Two faults at once: a stale source and a null allocator. The stale report is
             // expected, so the source is checked first; with a zeroed source the null report
             // appears instead, as a later case shows.
             dorv_map_clone(&copy, m, nullptr, 8, 8, flat_hash, site, site_len);
         }},
    };
    for (const auto& [name, op] : ops) {
        // Each operation ends the process, so it runs in a child. The copy op = op is needed
        // because a structured binding cannot be captured directly before C++20.
        const auto outcome = run_child([op = op] {
            Allocator* arena = dorv_arena_new(0);
            Map m{};
            dorv_map_init(&m, arena, 0, 0, site, site_len);
            put_u64(m, 1, 1);
            // Releases the map's block and raises the arena's epoch from 0 to 1, while the map
            // still carries 0. This is the mismatch that the report names.
            dorv_alloc_free_all(arena, site, site_len);
            op(&m);
            // Reached only if the operation came back; the extra text would then make the
            // comparison with the report fail.
            fprintf(stderr, "returned\n");
        });
        EXPECT_TRUE(outcome.exited) << name;
        EXPECT_EQ(outcome.status, 134) << name;
        EXPECT_EQ(outcome.err, stale_report) << name;
    }
}

TEST(MapStale, InitGivesAStaleRecordANewLife) {
    Allocator* arena = dorv_arena_new(0);
    Map m{};
    dorv_map_init(&m, arena, 0, 0, site, site_len);
    ASSERT_TRUE(put_u64(m, 1, 1));
    dorv_alloc_free_all(arena, site, site_len);
    // Binding again takes the arena's present epoch and drops the old storage pointer, so the put
    // that follows allocates a new block and key 1 is gone.
    dorv_map_init(&m, arena, 0, 0, site, site_len);
    EXPECT_TRUE(put_u64(m, 2, 2));
    EXPECT_FALSE(has_u64(m, 1));
    // As the destination of a copy a stale record is overwritten unchecked.
    dorv_alloc_free_all(arena, site, site_len);
    Map src{};
    // The destination is stale once more, but only the source of a copy is checked.
    EXPECT_TRUE(dorv_map_clone(&m, &src, arena, 8, 8, flat_hash, site, site_len));
    dorv_arena_destroy(arena);
}

const std::string null_report =
    std::string(site) +
    ": this allocator is null \xE2\x80\x94 a zeroed Allocator was never given one\n";

TEST(MapReports, NullAllocatorsAndTheRegionOnlyCheck) {
    const std::string region_report =
        std::string(site) +
        ": this container's elements own storage, and this allocator can free one block "
        "\xE2\x80\x94 so a free here would release the slots and leak everything inside them, "
        "and nothing type-erased can walk them. Build it against a region allocator, whose "
        "free-all takes the inner blocks too: (with-allocator context/temp ...) or an "
        "(arena-new n)\n";
    struct Case {
        const char* name;
        void (*body)();
        const char* report;
    };
    static std::string null_text = null_report, region_text = region_report;
    const Case cases[] = {
        {"init",
         [] {
             Map m{};
             dorv_map_init(&m, nullptr, 0, 0, site, site_len);
         },
         null_text.c_str()},
        {"clone",
         [] {
             Map src{}, dst{};
             dorv_map_clone(&dst, &src, nullptr, 8, 8, flat_hash, site, site_len);
         },
         null_text.c_str()},
        {"region-only on the heap",
         [] {
             Map m{};
             dorv_map_init(&m, dorv_heap_allocator(), 0, 0, site, site_len);
             dorv_map_region_only(&m, site, site_len);
         },
         region_text.c_str()},
        {"region-only of an unbound map, context on the heap",
         [] {
             Map m{};
             dorv_map_region_only(&m, site, site_len);
         },
         region_text.c_str()},
        {"region-only on an arena",
         [] {
             Map m{};
             dorv_map_init(&m, dorv_arena_new(0), 0, 0, site, site_len);
             dorv_map_region_only(&m, site, site_len);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        const auto outcome = run_child(c.body);
        EXPECT_TRUE(outcome.exited) << c.name;
        if (c.report != nullptr) {
            EXPECT_EQ(outcome.status, 134) << c.name;
            EXPECT_EQ(outcome.err, c.report) << c.name;
        } else {
            EXPECT_EQ(outcome.status, 0) << c.name;
            EXPECT_EQ(outcome.err, "") << c.name;
        }
    }
}

}  // namespace
