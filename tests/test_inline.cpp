// The headers' inline forms against their entry points. Each case is run
// twice in a fresh child, once through the entry point and once through the
// inline form, and everything a caller could observe is printed: the result,
// the record, the element bytes, the allocator's calls, the allocation-
// failure info, the transfer and the report. The two transcripts must be
// identical, byte for byte, for every case: fresh, full (growth and refused
// growth), stale, out of bounds handled and unhandled, zero-size elements.
#include <dorv/alloc.h>
#include <dorv/condition.h>
#include <dorv/hash.h>
#include <dorv/map.h>
#include <dorv/vec.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rt/internal.h"
#include "rt/map_layout.h"
#include "support/capture.h"
#include "support/compiled_frame.h"
#include "support/hashes.h"
#include "support/recording_alloc.h"
#include "support/vec_states.h"

namespace {

using dorv::test::CompiledFrame;
using dorv::test::Outcome;
using dorv::test::RecordingAllocator;
using dorv::test::run_child;

constexpr char site[] = "loop.dorv:3:9";
constexpr int64_t site_len = sizeof(site) - 1;

// ---- vectors -------------------------------------------------------------------

struct Fixture {
    RecordingAllocator rec;
    Vec v{};
    int64_t size;

    explicit Fixture(const VecState& s) : size(s.elem_size) {
        if (s.start != vec_zeroed)
            dorv_vec_init(&v, rec.get(), s.reserve, s.elem_size, 8, site, site_len);
        for (int64_t i = 0; i < s.len; ++i) push_entry(i);
        rec.calls.clear();
        if (s.start == vec_refusing) rec.refuse_all();
        if (s.start == vec_stale) rec.record.epoch += 1;  // as a free-all moves it
    }
    void push_entry(int64_t i) {
        unsigned char element[VEC_STATE_MAX_ELEMENT];
        for (int b = 0; b < VEC_STATE_MAX_ELEMENT; ++b) element[b] = vec_state_byte(i, b);
        dorv_vec_push(&v, element, size, 8, site, site_len);
    }
};

std::string who(const Allocator* a, const Fixture& f) {
    if (a == nullptr) return "none";
    if (a == &f.rec.record) return "recording";
    if (a == dorv_heap_allocator()) return "heap";
    return "other";
}

// Everything a caller can see of the vector and its allocator afterwards.
void describe(const Fixture& f, int64_t elem_size) {
    const Vec& v = f.v;
    std::printf("len %lld cap %lld data %s allocator %s epoch %lld\n", (long long)v.len,
                (long long)v.cap, v.data == nullptr ? "null" : "set", who(v.allocator, f).c_str(),
                (long long)v.epoch);
    if (v.data != nullptr && elem_size > 0) {
        const auto* bytes = static_cast<const unsigned char*>(v.data);
        std::printf("bytes");
        for (int64_t i = 0; i < v.len * elem_size; ++i) std::printf(" %02x", bytes[i]);
        std::printf("\n");
    }
    for (const auto& call : f.rec.calls)
        std::printf("call op %d old %lld new %lld align %lld -> %s\n", call.op,
                    (long long)call.old_size, (long long)call.new_size, (long long)call.alignment,
                    call.result == nullptr ? "null" : "block");
    std::printf("fail info %lld %lld %s\n", (long long)dorv_alloc_fail_bytes(),
                (long long)dorv_alloc_fail_align(), who(dorv_alloc_fail_id(), f).c_str());
}

// An address given back, as an element index of the vector (or "null").
std::string where(const Fixture& f, const void* p, int64_t elem_size) {
    if (p == nullptr) return "null";
    if (f.v.data == nullptr || elem_size == 0) return "outside the storage";  // zero-size home
    const auto offset =
        static_cast<const unsigned char*>(p) - static_cast<const unsigned char*>(f.v.data);
    return "element " + std::to_string(offset / elem_size) + " + " +
           std::to_string(offset % elem_size);
}

enum class Handling { none, restart };

// Runs `op` inside a frame of compiled code: with a BoundsError handler that
// takes the frame's restart, or with no handler at all.
void in_frame(Handling handling, const std::function<void(RestartNode**)>& op) {
    RestartNode* slot = nullptr;
    if (handling == Handling::restart) {
        CompiledFrame frame("skip", dorv::bounds_error_id, dorv::test::take_restart("skip"));
        frame.call(&slot, op);
        std::printf("restarted %d\n", frame.restarted() ? 1 : 0);
    } else {
        CompiledFrame frame("skip");
        frame.call(&slot, op);
        std::printf("restarted %d\n", frame.restarted() ? 1 : 0);
    }
}

// One operation, by one road, on a fresh fixture; gives the child's transcript.
using VecOp = std::function<void(Fixture&, bool use_inline)>;

Outcome run_vec(const VecState& s, const VecOp& op, bool use_inline) {
    return run_child([&] {
        Fixture f(s);
        op(f, use_inline);
        describe(f, s.elem_size);
    });
}

void expect_same(const VecState& s, const std::string& what, const VecOp& op) {
    const Outcome entry = run_vec(s, op, false);
    const Outcome fast = run_vec(s, op, true);
    const std::string label = std::string(s.name) + ": " + what;
    EXPECT_EQ(fast.exited, entry.exited) << label;
    EXPECT_EQ(fast.status, entry.status) << label;
    EXPECT_EQ(fast.signal, entry.signal) << label;
    EXPECT_EQ(fast.out, entry.out) << label;
    EXPECT_EQ(fast.err, entry.err) << label;
    // A stale vector always ends in the report, whichever road is taken.
    if (s.start == vec_stale) EXPECT_EQ(entry.status, 134) << label;
}

TEST(InlineVec, PushGivesTheEntryPointsResultInEveryState) {
    for (const VecState& s : vec_states) {
        expect_same(s, "push", [](Fixture& f, bool use_inline) {
            unsigned char element[VEC_STATE_MAX_ELEMENT];
            for (int b = 0; b < VEC_STATE_MAX_ELEMENT; ++b)
                element[b] = static_cast<unsigned char>(0xa0 + b);
            const bool ok = use_inline
                                ? dorv_vec_push_inline(&f.v, element, f.size, 8, site, site_len)
                                : dorv_vec_push(&f.v, element, f.size, 8, site, site_len);
            std::printf("push %d\n", ok ? 1 : 0);
        });
    }
}

// An element taken from the vector's own storage is pushed intact.
TEST(InlineVec, PushOfAnElementOfTheVectorItself) {
    for (const VecState& s : vec_states) {
        if (s.len == 0 || s.elem_size == 0) continue;
        expect_same(s, "push of element 0", [](Fixture& f, bool use_inline) {
            const void* first = f.v.data;
            const bool ok = use_inline
                                ? dorv_vec_push_inline(&f.v, first, f.size, 8, site, site_len)
                                : dorv_vec_push(&f.v, first, f.size, 8, site, site_len);
            std::printf("push %d\n", ok ? 1 : 0);
        });
    }
}

TEST(InlineVec, AtGivesTheEntryPointsResultInsideOutsideHandledAndNot) {
    for (const VecState& s : vec_states) {
        const int64_t len = s.len;
        for (int64_t index : {int64_t{0}, len - 1, len, int64_t{-1}, int64_t{INT32_MIN}}) {
            for (Handling handling : {Handling::restart, Handling::none}) {
                const std::string what = "at " + std::to_string(index) +
                                         (handling == Handling::restart ? ", handled" : "");
                expect_same(s, what, [index, handling](Fixture& f, bool use_inline) {
                    in_frame(handling, [&](RestartNode** slot) {
                        const auto i = static_cast<int32_t>(index);
                        void* p = use_inline
                                      ? dorv_vec_at_inline(&f.v, i, f.size, site, site_len, slot)
                                      : dorv_vec_at(&f.v, i, f.size, site, site_len, slot);
                        std::printf("at %s, slot %s\n", where(f, p, f.size).c_str(),
                                    *slot == nullptr ? "null" : "set");
                    });
                });
            }
        }
    }
}

TEST(InlineVec, LenGivesTheEntryPointsResult) {
    for (const VecState& s : vec_states) {
        expect_same(s, "len", [](Fixture& f, bool use_inline) {
            const int64_t n = use_inline ? dorv_vec_len_inline(&f.v, site, site_len)
                                         : dorv_vec_len(&f.v, site, site_len);
            std::printf("len %lld\n", (long long)n);
        });
    }
}

TEST(InlineVec, AsSliceGivesTheEntryPointsResultInsideOutsideHandledAndNot) {
    struct Range {
        int32_t start, end;
    };
    for (const VecState& s : vec_states) {
        const auto len = static_cast<int32_t>(s.len);
        for (Range r : {Range{0, -1}, Range{0, len}, Range{1, len}, Range{len, len}, Range{len, -5},
                        Range{3, 2}, Range{-1, 1}, Range{0, len + 1}}) {
            for (Handling handling : {Handling::restart, Handling::none}) {
                const std::string what = "slice [" + std::to_string(r.start) + " " +
                                         std::to_string(r.end) + ")" +
                                         (handling == Handling::restart ? ", handled" : "");
                expect_same(s, what, [r, handling](Fixture& f, bool use_inline) {
                    in_frame(handling, [&](RestartNode** slot) {
                        Slice out{&f, 77};
                        if (use_inline)
                            dorv_vec_as_slice_inline(&f.v, &out, r.start, r.end, f.size, site,
                                                     site_len, slot);
                        else
                            dorv_vec_as_slice(&f.v, &out, r.start, r.end, f.size, site, site_len,
                                              slot);
                        std::printf(
                            "slice %s len %lld, slot %s\n",
                            out.data == &f ? "unwritten" : where(f, out.data, f.size).c_str(),
                            (long long)out.len, *slot == nullptr ? "null" : "set");
                    });
                });
            }
        }
    }
}

// ---- the run form of push ----------------------------------------------------------

// The driver programs/vec_run.c, compiled as C11 and as C++, makes a state of
// the table, does one operation through the entry point or through a run,
// and prints what a caller could observe. Both roads must print the same
// bytes and end the same way, in both languages.
TEST(InlineVecRun, EveryPushOfARunGivesTheEntryPointsResultInEveryState) {
    for (int index = 0; index < VEC_STATE_COUNT; ++index) {
        const VecState& s = vec_states[index];
        std::vector<std::string> ops = {"push", "pushes", "none", "context"};
        if (s.len > 0 && s.elem_size > 0) ops.push_back("self");  // element 0 of the vector itself
        for (const std::string& op : ops) {
            Outcome first;
            for (const char* program : {"vec_run", "vec_run_cxx"}) {
                const std::string label = std::string(program) + ", " + s.name + ": " + op;
                const auto road = [&](const char* name) {
                    return dorv::test::run_process(
                        {dorv::test::test_program(program), std::to_string(index), op, name});
                };
                const Outcome entry = road("entry");
                const Outcome run = road("run");
                EXPECT_EQ(run.exited, entry.exited) << label;
                EXPECT_EQ(run.status, entry.status) << label;
                EXPECT_EQ(run.signal, entry.signal) << label;
                EXPECT_EQ(run.out, entry.out) << label;
                EXPECT_EQ(run.err, entry.err) << label;
                // A stale vector ends in the report at its first push, and a
                // run that pushes nothing says nothing.
                const bool reported = s.start == vec_stale && op != "none";
                EXPECT_EQ(entry.status, reported ? 134 : 0) << label << entry.err;
                EXPECT_NE(entry.out.find(reported ? "" : "len "), std::string::npos) << label;
                if (first.out.empty() && first.err.empty()) {
                    first = entry;
                } else {
                    EXPECT_EQ(entry.out, first.out) << label << ": C11 and C++ differ";
                    EXPECT_EQ(entry.err, first.err) << label << ": C11 and C++ differ";
                }
            }
        }
    }
}

// ---- hashes and equalities -----------------------------------------------------------

// Every size up to three words and a byte, at every alignment of a word, a
// few seeds: the inline forms give the entry points' results and their twins'.
TEST(InlineHash, FlatHashAndEqualityMatchTheEntryPoints) {
    unsigned char buf[64], other[64];
    for (int i = 0; i < 64; ++i) buf[i] = other[i] = static_cast<unsigned char>(i * 37 + 11);
    for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{0x9E3779B97F4A7C15}, ~uint64_t{0}}) {
        for (int64_t size = 0; size <= 25; ++size) {
            for (int offset = 0; offset < 8; ++offset) {
                const unsigned char* key = buf + offset;
                EXPECT_EQ(dorv_key_hash_flat_inline(key, seed, size),
                          dorv_key_hash_flat(key, seed, size))
                    << size << " at +" << offset;
                EXPECT_EQ(dorv_key_hash_flat_inline(key, seed, size),
                          dorv_hash_flat(key, seed, size));
                EXPECT_EQ(dorv_key_eq_flat_inline(key, other + offset, size),
                          dorv_key_eq_flat(key, other + offset, size));
                if (size > 0) {
                    // Equal but for the last byte, then but for the first.
                    other[offset + size - 1] ^= 1;
                    EXPECT_FALSE(dorv_key_eq_flat_inline(key, other + offset, size)) << size;
                    EXPECT_EQ(dorv_key_eq_flat_inline(key, other + offset, size),
                              dorv_eq_flat(key, other + offset, size));
                    other[offset + size - 1] ^= 1;
                    other[offset] ^= 0x80;
                    EXPECT_FALSE(dorv_key_eq_flat_inline(key, other + offset, size)) << size;
                    other[offset] ^= 0x80;
                }
            }
        }
    }
    // Size 0 compares nothing, whatever the pointers.
    EXPECT_TRUE(dorv_key_eq_flat_inline(nullptr, nullptr, 0));
}

TEST(InlineHash, TextHashAndEqualityMatchTheEntryPoints) {
    const char text[] = "the quick brown fox jumps over the lazy dog, twice over";
    for (uint64_t seed : {uint64_t{0}, uint64_t{42}, ~uint64_t{0}}) {
        for (int64_t len = 0; len <= 40; ++len) {
            for (int64_t at = 0; at < 8; ++at) {
                const Bytes key{text + at, len};
                EXPECT_EQ(dorv_key_hash_str_inline(&key, seed), dorv_key_hash_str(&key, seed))
                    << len;
                EXPECT_EQ(dorv_key_hash_str_inline(&key, seed), dorv_hash_str(&key, seed));
                std::string copy(key.data, static_cast<size_t>(len));
                const Bytes same{copy.data(), len};
                const Bytes shorter{copy.data(), len - 1};
                EXPECT_TRUE(dorv_key_eq_str_inline(&key, &same));
                EXPECT_EQ(dorv_key_eq_str_inline(&key, &shorter), dorv_key_eq_str(&key, &shorter));
                if (len > 0) {
                    copy[static_cast<size_t>(len - 1)] ^= 1;
                    EXPECT_FALSE(dorv_key_eq_str_inline(&key, &same)) << len;
                    EXPECT_EQ(dorv_key_eq_str_inline(&key, &same), dorv_eq_str(&key, &same));
                }
            }
        }
    }
    // Empty texts are equal without their pointers being read.
    const Bytes a{nullptr, 0}, b{"x", 0};
    EXPECT_TRUE(dorv_key_eq_str_inline(&a, &b));
}

TEST(InlineHash, ReferenceValuesAndTheCombiner) {
    const Bytes abcd{"abcd", 4};
    EXPECT_EQ(dorv_key_hash_flat_inline("abcd", 0, 4), 0xd8aaebaadf44c5d0ull);
    EXPECT_EQ(dorv_key_hash_str_inline(&abcd, 0), 0x92682c7e124e7502ull);
    EXPECT_EQ(dorv_key_hash_flat_inline("", 0, 0), 0xf52a15e9a9b5e89bull);
    EXPECT_EQ(dorv_hash_combine_inline(0, 0), 0xe220a8397b1dcdafull);
    for (uint64_t h : {uint64_t{0}, uint64_t{7}, ~uint64_t{0}})
        for (uint64_t v : {uint64_t{0}, uint64_t{1} << 63, uint64_t{12345}})
            EXPECT_EQ(dorv_hash_combine_inline(h, v), dorv_hash_combine(h, v));
}

// The same forms compiled as C11, by a program that checks them against
// the entry points itself.
TEST(InlineC, TheFormsCompileAsC11AndAgree) {
    const Outcome o = dorv::test::run_process({dorv::test::test_program("inline_c")});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "inline forms agree\n");
    EXPECT_EQ(o.err, "");
}

// ---- maps ---------------------------------------------------------------------------

const DorvHashFn flat_hash = reinterpret_cast<DorvHashFn>(&dorv_key_hash_flat);
const DorvEqFn flat_eq = reinterpret_cast<DorvEqFn>(&dorv_key_eq_flat);
const DorvHashFn flat_hash_twin = reinterpret_cast<DorvHashFn>(&dorv_hash_flat);
const DorvEqFn flat_eq_twin = reinterpret_cast<DorvEqFn>(&dorv_eq_flat);
constexpr uint64_t bit63 = uint64_t{1} << 63;

// The key whose built-in flat hash under `seed` is h (the finaliser inverted).
uint64_t key_with_hash(uint64_t h, uint64_t seed) {
    const auto inverse = [](uint64_t a) {
        uint64_t y = a;  // Newton's iteration: each step doubles the good bits
        for (int i = 0; i < 5; ++i) y *= 2 - a * y;
        return y;
    };
    uint64_t x = h;
    x ^= x >> 31 ^ x >> 62;
    x *= inverse(0x94d049bb133111ebull);
    x ^= x >> 27 ^ x >> 54;
    x *= inverse(0xbf58476d1ce4e5b9ull);
    x ^= x >> 30 ^ x >> 60;
    return x - seed;
}

// A value of `size` bytes that tells keys apart.
std::vector<unsigned char> value_of(uint64_t key, int64_t size) {
    std::vector<unsigned char> v(static_cast<size_t>(size > 0 ? size : 1));
    for (size_t b = 0; b < v.size(); ++b) v[b] = static_cast<unsigned char>(key * 7 + b * 13);
    return v;
}

struct MapState {
    const char* name;
    int64_t value_size;
    int64_t entries;  // distinct keys put, from a fixed sequence
    int64_t removed;  // then this many of them removed again
};

// Full tables (count at the load limit) give the longest runs of occupied
// slots; removals leave entries shifted back towards their homes.
const MapState map_states[] = {
    {"no storage", 8, 0, 0},
    {"one entry", 8, 1, 0},
    {"at the load limit, 8-byte values", 8, 12288, 0},
    {"all removed", 8, 6, 6},
    {"half removed", 8, 3000, 1500},
    {"a set", 0, 700, 0},
    {"3-byte values", 3, 700, 0},
    {"24-byte values", 24, 700, 0},
    {"100-byte values", 100, 90, 0},
};

uint64_t nth_key(int64_t i) { return static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 12345; }

struct MapFixture {
    RecordingAllocator rec;
    Map m{};
    int64_t vs;
    explicit MapFixture(const MapState& s) : vs(s.value_size) {
        dorv_map_init(&m, rec.get(), 0, 0, site, site_len);
        for (int64_t i = 0; i < s.entries; ++i) {
            const uint64_t k = nth_key(i);
            EXPECT_TRUE(dorv_map_put(&m, &k, value_of(k, vs).data(), 8, vs, flat_hash, flat_eq,
                                     site, site_len));
        }
        for (int64_t i = 0; i < s.removed; ++i) {
            const uint64_t k = nth_key(i * (s.entries / s.removed));  // every one, or every other
            dorv_map_remove(&m, &k, nullptr, 8, vs, flat_hash, flat_eq, site, site_len);
        }
    }
    ~MapFixture() { dorv_map_free(&m, 8, vs, site, site_len); }
};

// Present keys, absent ones, and keys whose hash word equals a present
// key's (their hashes differ only in bit 63).
std::vector<uint64_t> probes(const MapFixture& f, int64_t entries) {
    std::vector<uint64_t> keys;
    for (int64_t i = 0; i < entries + 200; ++i) keys.push_back(nth_key(i));
    for (uint64_t k = 0; k < 200; ++k) keys.push_back(k * 0x5851F42D4C957F2Dull + 1);
    if (f.m.storage != nullptr) {
        const uint64_t seed = dorv_map_seed_inline(f.m.storage);
        for (int64_t i = 0; i < entries && i < 200; ++i) {
            const uint64_t k = nth_key(i);
            keys.push_back(key_with_hash(dorv_key_hash_flat(&k, seed, 8) ^ bit63, seed));
        }
    }
    return keys;
}

TEST(InlineMap, GetAndHasGiveTheEntryPointsResults) {
    for (const MapState& s : map_states) {
        SCOPED_TRACE(s.name);
        MapFixture f(s);
        for (const auto& [hash, eq] :
             {std::pair{flat_hash, flat_eq}, std::pair{flat_hash_twin, flat_eq_twin}}) {
            for (uint64_t k : probes(f, s.entries)) {
                std::vector<unsigned char> by_entry(static_cast<size_t>(s.value_size + 1), 0xEE);
                std::vector<unsigned char> by_inline = by_entry;
                const bool entry = dorv_map_get(&f.m, &k, by_entry.data(), 8, s.value_size, hash,
                                                eq, site, site_len);
                const bool fast = dorv_map_get_inline(&f.m, &k, by_inline.data(), 8, s.value_size,
                                                      hash, eq, site, site_len);
                ASSERT_EQ(fast, entry) << k;
                ASSERT_EQ(by_inline, by_entry) << k;  // the byte after the value untouched too
                ASSERT_EQ(dorv_map_has_inline(&f.m, &k, 8, s.value_size, hash, eq, site, site_len),
                          entry);
            }
        }
    }
}

// The probe stops at the first resident closer to home than itself: keys
// placed at chosen homes (the run 5, 5, 5, 6 of a 16-slot block), then
// absent keys with every home, and twins of the present ones.
TEST(InlineMap, ChosenHomesAndTheDistanceStop) {
    RecordingAllocator rec;
    Map m{};
    dorv_map_init(&m, rec.get(), 0, 0, site, site_len);
    ASSERT_TRUE(dorv_map_reserve(&m, 12, 8, 8, flat_hash, site, site_len));
    ASSERT_EQ(m.shift, 4);
    const uint64_t seed = dorv_map_seed_inline(m.storage);
    auto with_home = [&](uint64_t home, uint64_t n) {
        return key_with_hash((n << 20) | home, seed);
    };
    const uint64_t placed[] = {with_home(5, 1),  with_home(5, 2),  with_home(6, 3), with_home(5, 4),
                               with_home(15, 5), with_home(15, 6), with_home(0, 7)};
    for (uint64_t k : placed)
        ASSERT_TRUE(dorv_map_put(&m, &k, &k, 8, 8, flat_hash, flat_eq, site, site_len));
    auto* words = static_cast<const uint64_t*>(dorv_map_areas_inline(m.storage, 16, 8, 8).hashes);
    EXPECT_EQ(words[8] & 15, 6u);  // K3 was pushed on to slot 8 by K4
    for (uint64_t home = 0; home < 16; ++home) {
        for (uint64_t n = 100; n < 103; ++n) {
            const uint64_t k = with_home(home, n);
            uint64_t a = 0, b = 0;
            EXPECT_EQ(dorv_map_get_inline(&m, &k, &b, 8, 8, flat_hash, flat_eq, site, site_len),
                      dorv_map_get(&m, &k, &a, 8, 8, flat_hash, flat_eq, site, site_len));
        }
    }
    for (uint64_t k : placed) {
        const uint64_t twin = key_with_hash(dorv_key_hash_flat(&k, seed, 8) ^ bit63, seed);
        uint64_t v = 0;
        EXPECT_TRUE(dorv_map_get_inline(&m, &k, &v, 8, 8, flat_hash, flat_eq, site, site_len));
        EXPECT_EQ(v, k);
        EXPECT_FALSE(dorv_map_has_inline(&m, &twin, 8, 8, flat_hash, flat_eq, site, site_len));
    }
    dorv_map_free(&m, 8, 8, site, site_len);
}

// Other functions or key sizes are handed to the entry point, which calls them.
TEST(InlineMap, OtherFunctionsAndSizesTakeTheEntryPoint) {
    using dorv::test::bytewise_eq;
    using dorv::test::chosen_hash;
    using dorv::test::hash_log;
    RecordingAllocator rec;
    Map m{};
    dorv_map_init(&m, rec.get(), 0, 0, site, site_len);
    for (uint64_t k = 1; k <= 20; ++k)
        ASSERT_TRUE(dorv_map_put(&m, &k, &k, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    hash_log = {};
    uint64_t k = 7, v = 0;
    EXPECT_TRUE(dorv_map_get_inline(&m, &k, &v, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(hash_log.hash_calls, 1);
    EXPECT_TRUE(dorv_map_has_inline(&m, &k, 8, 8, chosen_hash, bytewise_eq, site, site_len));
    EXPECT_EQ(hash_log.hash_calls, 2);
    // The built-in hash with another equality is not the built-in pair.
    k = 99;
    EXPECT_FALSE(dorv_map_has_inline(&m, &k, 8, 8, flat_hash, bytewise_eq, site, site_len));
    dorv_map_free(&m, 8, 8, site, site_len);

    // 4-byte flat keys and text keys: the same answers as the entry point.
    Map small{}, texts{};
    for (uint32_t i = 0; i < 50; ++i)
        ASSERT_TRUE(dorv_map_put(&small, &i, &i, 4, 4, flat_hash, flat_eq, site, site_len));
    for (uint32_t i = 0; i < 60; ++i) {
        uint32_t a = 0xEE, b = 0xEE;
        EXPECT_EQ(dorv_map_get_inline(&small, &i, &a, 4, 4, flat_hash, flat_eq, site, site_len),
                  dorv_map_get(&small, &i, &b, 4, 4, flat_hash, flat_eq, site, site_len));
        EXPECT_EQ(a, b);
    }
    const std::string words[] = {"alpha", "beta", "gamma"};
    const DorvHashFn text_hash = reinterpret_cast<DorvHashFn>(&dorv_key_hash_str);
    const DorvEqFn text_eq = reinterpret_cast<DorvEqFn>(&dorv_key_eq_str);
    for (const std::string& w : words) {
        const Bytes key{w.data(), static_cast<int64_t>(w.size())};
        ASSERT_TRUE(
            dorv_map_put(&texts, &key, &key.len, 16, 8, text_hash, text_eq, site, site_len));
    }
    const Bytes beta{"beta", 4}, delta{"delta", 5};
    int64_t len = 0;
    EXPECT_TRUE(
        dorv_map_get_inline(&texts, &beta, &len, 16, 8, text_hash, text_eq, site, site_len));
    EXPECT_EQ(len, 4);
    EXPECT_FALSE(dorv_map_has_inline(&texts, &delta, 16, 8, text_hash, text_eq, site, site_len));
    dorv_map_free(&small, 4, 4, site, site_len);
    dorv_map_free(&texts, 16, 8, site, site_len);
}

// A whole walk, step by step, from every kind of starting cursor: the same
// entries, the same cursors after each call, the same result at the end.
TEST(InlineMap, NextWalksAsTheEntryPointDoes) {
    for (const MapState& s : map_states) {
        SCOPED_TRACE(s.name);
        MapFixture f(s);
        const int64_t capacity = f.m.storage == nullptr ? 0 : int64_t{1} << f.m.shift;
        for (int64_t start : {int64_t{0}, int64_t{-5}, capacity / 2, capacity - 1, capacity,
                              capacity + 3, int64_t{77}}) {
            int64_t c_entry = start, c_inline = start;
            for (int64_t step = 0; step <= capacity + 1; ++step) {
                uint64_t k_entry = 0xEE, k_inline = 0xEE;
                std::vector<unsigned char> v_entry(static_cast<size_t>(s.value_size + 1), 0xEE);
                std::vector<unsigned char> v_inline = v_entry;
                const bool entry = dorv_map_next(&f.m, &c_entry, &k_entry, v_entry.data(), 8,
                                                 s.value_size, site, site_len);
                const bool fast = dorv_map_next_inline(&f.m, &c_inline, &k_inline, v_inline.data(),
                                                       8, s.value_size, site, site_len);
                ASSERT_EQ(fast, entry) << "from " << start << ", step " << step;
                ASSERT_EQ(c_inline, c_entry) << "from " << start << ", step " << step;
                ASSERT_EQ(k_inline, k_entry);
                ASSERT_EQ(v_inline, v_entry);
                if (!entry) break;
            }
        }
    }
}

// A walk delivers what dorv_map_next delivers from the same cursor, step by
// step, from every kind of start, and leaves the same cursor: stepped
// inline, and out of line (8-byte values take the step's own road, other
// sizes the general one).
TEST(InlineMap, WalkStepsAsTheEntryPointDoes) {
    for (const MapState& s : map_states) {
        SCOPED_TRACE(s.name);
        MapFixture f(s);
        const int64_t capacity = f.m.storage == nullptr ? 0 : int64_t{1} << f.m.shift;
        for (int64_t start : {int64_t{0}, int64_t{-5}, int64_t{3}, capacity / 2 + 1, capacity - 1,
                              capacity, capacity + 3}) {
            int64_t c_entry = start;
            DorvMapWalk walk, called;
            dorv_map_walk_start(&walk, &f.m, start);
            dorv_map_walk_start(&called, &f.m, start);
            for (int64_t step = 0; step <= capacity + 2; ++step) {
                uint64_t k_entry = 0xEE, k_walk = 0xEE, k_called = 0xEE;
                std::vector<unsigned char> v_entry(static_cast<size_t>(s.value_size + 1), 0xEE);
                std::vector<unsigned char> v_walk = v_entry, v_called = v_entry;
                const bool entry = dorv_map_next(&f.m, &c_entry, &k_entry, v_entry.data(), 8,
                                                 s.value_size, site, site_len);
                const bool fast = dorv_map_walk_next(&walk, &k_walk, v_walk.data(), 8, s.value_size,
                                                     site, site_len);
                const bool stepped = dorv_map_walk_step(&called, &k_called, v_called.data(), 8,
                                                        s.value_size, site, site_len);
                ASSERT_EQ(fast, entry) << "from " << start << ", step " << step;
                ASSERT_EQ(stepped, entry) << "from " << start << ", step " << step;
                ASSERT_EQ(walk.cursor, c_entry) << "from " << start << ", step " << step;
                ASSERT_EQ(called.cursor, c_entry) << "from " << start << ", step " << step;
                ASSERT_EQ(k_walk, k_entry);
                ASSERT_EQ(v_walk, v_entry);
                ASSERT_EQ(k_called, k_entry);
                ASSERT_EQ(v_called, v_entry);
                if (!entry && step > 0) break;  // and once more after the end
            }
        }
    }
}

// Entries put (with growth into a new block) or removed between two steps:
// the walk, inline or out of line, reads the words again at its cursor, as
// dorv_map_next would.
TEST(InlineMap, WalkFollowsAMapThatChangesBetweenSteps) {
    MapFixture f(MapState{"changing", 8, 40, 0});
    int64_t c_entry = 0;
    DorvMapWalk walk, called;
    dorv_map_walk_start(&walk, &f.m, 0);
    dorv_map_walk_start(&called, &f.m, 0);
    for (int64_t step = 0; step < 400; ++step) {
        if (step % 5 == 2) {
            const uint64_t k = nth_key(1000 + step);  // 80 more: the map grows twice
            ASSERT_TRUE(dorv_map_put(&f.m, &k, &k, 8, 8, flat_hash, flat_eq, site, site_len));
        }
        if (step % 7 == 3 && step % 5 != 2) {  // never both: the count must move
            const uint64_t k = nth_key(step / 7);
            dorv_map_remove(&f.m, &k, nullptr, 8, 8, flat_hash, flat_eq, site, site_len);
        }
        uint64_t k_entry = 1, v_entry = 1, k_walk = 2, v_walk = 2, k_called = 3, v_called = 3;
        const bool entry = dorv_map_next(&f.m, &c_entry, &k_entry, &v_entry, 8, 8, site, site_len);
        const bool fast = dorv_map_walk_next(&walk, &k_walk, &v_walk, 8, 8, site, site_len);
        const bool stepped =
            dorv_map_walk_step(&called, &k_called, &v_called, 8, 8, site, site_len);
        ASSERT_EQ(fast, entry) << step;
        ASSERT_EQ(stepped, entry) << step;
        ASSERT_EQ(walk.cursor, c_entry) << step;
        ASSERT_EQ(called.cursor, c_entry) << step;
        if (entry) {
            ASSERT_EQ(k_walk, k_entry) << step;
            ASSERT_EQ(v_walk, v_entry) << step;
            ASSERT_EQ(k_called, k_entry) << step;
            ASSERT_EQ(v_called, v_entry) << step;
        }
    }
}

// Text keys and 3-byte keys: the key slot addressing of other sizes, for
// next and for the out-of-line walk (16-byte keys take its own road).
TEST(InlineMap, NextAddressesKeysOfOtherSizes) {
    for (int64_t ks : {int64_t{3}, int64_t{16}, int64_t{0}, int64_t{64}, int64_t{100}}) {
        SCOPED_TRACE(ks);
        Map m{};
        std::vector<unsigned char> key(static_cast<size_t>(ks > 0 ? ks : 1));
        for (int i = 0; i < 300; ++i) {
            for (size_t b = 0; b < key.size(); ++b)
                key[b] = static_cast<unsigned char>(i * 11 + b * 3 + i / 7);
            const int64_t v = i;
            dorv_map_put(&m, key.data(), &v, ks, 8, flat_hash, flat_eq, site, site_len);
        }
        int64_t c_entry = 0, c_inline = 0;
        DorvMapWalk called;
        dorv_map_walk_start(&called, &m, 0);
        for (;;) {
            std::vector<unsigned char> k_entry(key.size(), 0xEE), k_inline(key.size(), 0xEE);
            std::vector<unsigned char> k_called = k_inline;
            int64_t v_entry = -1, v_inline = -1, v_called = -1;
            const bool entry =
                dorv_map_next(&m, &c_entry, k_entry.data(), &v_entry, ks, 8, site, site_len);
            const bool fast = dorv_map_next_inline(&m, &c_inline, k_inline.data(), &v_inline, ks, 8,
                                                   site, site_len);
            const bool stepped =
                dorv_map_walk_step(&called, k_called.data(), &v_called, ks, 8, site, site_len);
            ASSERT_EQ(fast, entry);
            ASSERT_EQ(stepped, entry);
            ASSERT_EQ(c_inline, c_entry);
            ASSERT_EQ(called.cursor, c_entry);
            ASSERT_EQ(k_inline, k_entry);
            ASSERT_EQ(v_inline, v_entry);
            ASSERT_EQ(k_called, k_entry);
            ASSERT_EQ(v_called, v_entry);
            if (!entry) break;
        }
        dorv_map_free(&m, ks, 8, site, site_len);
    }
}

// A stale map ends in the same report through either road.
TEST(InlineMap, StaleMapEndsWithTheEntryPointsReport) {
    using Op = std::function<void(Map*, bool)>;
    const std::pair<const char*, Op> ops[] = {
        {"next",
         [](Map* m, bool use_inline) {
             int64_t cursor = 0;
             uint64_t k, v;
             if (use_inline) dorv_map_next_inline(m, &cursor, &k, &v, 8, 8, site, site_len);
             else dorv_map_next(m, &cursor, &k, &v, 8, 8, site, site_len);
         }},
        {"get",
         [](Map* m, bool use_inline) {
             uint64_t k = 1, v;
             if (use_inline)
                 dorv_map_get_inline(m, &k, &v, 8, 8, flat_hash, flat_eq, site, site_len);
             else dorv_map_get(m, &k, &v, 8, 8, flat_hash, flat_eq, site, site_len);
         }},
        {"walk",
         [](Map* m, bool use_inline) {
             int64_t cursor = 0;
             uint64_t k, v;
             DorvMapWalk walk;
             dorv_map_walk_start(&walk, m, 0);
             if (use_inline) dorv_map_walk_next(&walk, &k, &v, 8, 8, site, site_len);
             else dorv_map_next(m, &cursor, &k, &v, 8, 8, site, site_len);
         }},
        {"walk step",
         [](Map* m, bool use_inline) {
             int64_t cursor = 0;
             uint64_t k, v;
             DorvMapWalk walk;
             dorv_map_walk_start(&walk, m, 0);
             if (use_inline) dorv_map_walk_step(&walk, &k, &v, 8, 8, site, site_len);
             else dorv_map_next(m, &cursor, &k, &v, 8, 8, site, site_len);
         }},
        {"walk step on a block already read",
         [](Map* m, bool use_inline) {
             int64_t cursor = 0;
             uint64_t k, v;
             if (use_inline) {
                 DorvMapWalk walk;
                 dorv_map_walk_start(&walk, m, 0);
                 const Allocator* a = m->allocator;
                 const int64_t epoch = m->epoch;
                 m->epoch = a->epoch;  // fresh for the first step only
                 dorv_map_walk_step(&walk, &k, &v, 8, 8, site, site_len);
                 m->epoch = epoch;
                 dorv_map_walk_step(&walk, &k, &v, 8, 8, site, site_len);
             } else {
                 dorv_map_next(m, &cursor, &k, &v, 8, 8, site, site_len);
             }
         }},
        {"has",
         [](Map* m, bool use_inline) {
             uint64_t k = 1;
             if (use_inline) dorv_map_has_inline(m, &k, 8, 8, flat_hash, flat_eq, site, site_len);
             else dorv_map_has(m, &k, 8, 8, flat_hash, flat_eq, site, site_len);
         }},
    };
    for (const auto& [name, op] : ops) {
        Outcome outcomes[2];
        for (bool use_inline : {false, true}) {
            outcomes[use_inline] = run_child([&, op = op] {  // clang 14 captures no binding
                RecordingAllocator rec;
                Map m{};
                dorv_map_init(&m, rec.get(), 0, 0, site, site_len);
                for (uint64_t k = 1; k <= 5; ++k)  // several in a group: a walk keeps bits
                    dorv_map_put(&m, &k, &k, 8, 8, flat_hash, flat_eq, site, site_len);
                rec.record.epoch += 1;
                op(&m, use_inline);
                std::printf("returned\n");
            });
        }
        EXPECT_EQ(outcomes[0].status, 134) << name;
        EXPECT_EQ(outcomes[1].status, outcomes[0].status) << name;
        EXPECT_EQ(outcomes[1].err, outcomes[0].err) << name;
        EXPECT_EQ(outcomes[1].out, outcomes[0].out) << name;
    }
}

// The public layout gives the runtime's block size and area addresses.
TEST(InlineMap, PublicLayoutMatchesTheBlock) {
    for (int64_t ks : {int64_t{1}, int64_t{3}, int64_t{8}, int64_t{16}, int64_t{24}, int64_t{64},
                       int64_t{100}, int64_t{0}}) {
        for (int64_t vs :
             {int64_t{0}, int64_t{4}, int64_t{5}, int64_t{12}, int64_t{63}, int64_t{65}}) {
            for (int64_t capacity : {int64_t{8}, int64_t{16}, int64_t{64}, int64_t{1024}}) {
                const int64_t keys = dorv_map_area_inline(capacity, ks);
                const int64_t values = dorv_map_area_inline(capacity, vs);
                const int64_t words = (8 * capacity + 63) / 64 * 64;
                const int64_t scratch = dorv_map_area_inline(2, ks) + dorv_map_area_inline(2, vs);
                EXPECT_EQ(keys + values + words + scratch, dorv::map_block_size(ks, vs, capacity))
                    << ks << " " << vs << " " << capacity;
            }
        }
    }
    EXPECT_EQ(dorv_map_seed_inline(reinterpret_cast<void*>(0x200000)), 0xBCDCBFA53E0A8000ull);
}

}  // namespace
