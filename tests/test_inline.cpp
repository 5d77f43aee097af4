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
#include <dorv/vec.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rt/internal.h"
#include "support/capture.h"
#include "support/compiled_frame.h"
#include "support/recording_alloc.h"

namespace {

using dorv::test::CompiledFrame;
using dorv::test::Outcome;
using dorv::test::RecordingAllocator;
using dorv::test::run_child;

constexpr char site[] = "loop.dorv:3:9";
constexpr int64_t site_len = sizeof(site) - 1;

// ---- vectors -------------------------------------------------------------------

enum class Start {
    zeroed,   // an all-zero record: the first growth takes the context allocator
    bound,    // on a recording allocator
    refusing, // on a recording allocator that refuses every further request
    stale,    // its allocator released everything since
};

struct VecState {
    const char* name;
    Start start;
    int64_t elem_size;
    int64_t reserve;  // capacity asked for at init
    int64_t len;      // elements pushed
};

// Full vectors (len == cap) take the growth road; the others have room.
const VecState vec_states[] = {
    {"room, 8-byte elements", Start::bound, 8, 8, 5},
    {"full, 8-byte elements", Start::bound, 8, 4, 4},
    {"full, growth refused", Start::refusing, 8, 4, 4},
    {"room, growth refused", Start::refusing, 8, 8, 3},
    {"zeroed", Start::zeroed, 8, 0, 0},
    {"stale with room", Start::stale, 8, 8, 3},
    {"stale and empty", Start::stale, 8, 0, 0},
    {"room, 3-byte elements", Start::bound, 3, 8, 2},
    {"room, 40-byte elements", Start::bound, 40, 8, 3},
    {"zero-size elements", Start::bound, 0, 4, 2},
};

struct Fixture {
    RecordingAllocator rec;
    Vec v{};
    int64_t size;

    explicit Fixture(const VecState& s) : size(s.elem_size) {
        if (s.start != Start::zeroed)
            dorv_vec_init(&v, rec.get(), s.reserve, s.elem_size, 8, site, site_len);
        for (int64_t i = 0; i < s.len; ++i) push_entry(i);
        rec.calls.clear();
        if (s.start == Start::refusing) rec.refuse_all();
        if (s.start == Start::stale) rec.record.epoch += 1;  // as a free-all moves it
    }
    void push_entry(int64_t i) {
        unsigned char element[64];
        for (int b = 0; b < 64; ++b) element[b] = static_cast<unsigned char>(i * 31 + b);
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
    const auto offset = static_cast<const unsigned char*>(p) - static_cast<const unsigned char*>(f.v.data);
    return "element " + std::to_string(offset / elem_size) + " + " + std::to_string(offset % elem_size);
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
    if (s.start == Start::stale) EXPECT_EQ(entry.status, 134) << label;
}

TEST(InlineVec, PushGivesTheEntryPointsResultInEveryState) {
    for (const VecState& s : vec_states) {
        expect_same(s, "push", [](Fixture& f, bool use_inline) {
            unsigned char element[64];
            for (int b = 0; b < 64; ++b) element[b] = static_cast<unsigned char>(0xa0 + b);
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
            const bool ok = use_inline ? dorv_vec_push_inline(&f.v, first, f.size, 8, site, site_len)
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
                        void* p = use_inline ? dorv_vec_at_inline(&f.v, i, f.size, site, site_len, slot)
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
        for (Range r : {Range{0, -1}, Range{0, len}, Range{1, len}, Range{len, len},
                        Range{len, -5}, Range{3, 2}, Range{-1, 1}, Range{0, len + 1}}) {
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
                        std::printf("slice %s len %lld, slot %s\n",
                                    out.data == &f ? "unwritten" : where(f, out.data, f.size).c_str(),
                                    (long long)out.len, *slot == nullptr ? "null" : "set");
                    });
                });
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
                EXPECT_EQ(dorv_key_hash_flat_inline(key, seed, size), dorv_key_hash_flat(key, seed, size))
                    << size << " at +" << offset;
                EXPECT_EQ(dorv_key_hash_flat_inline(key, seed, size), dorv_hash_flat(key, seed, size));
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
                EXPECT_EQ(dorv_key_hash_str_inline(&key, seed), dorv_key_hash_str(&key, seed)) << len;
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

}  // namespace
