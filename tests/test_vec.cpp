// Vectors through the C ABI: growth and the requests it makes, refusals and
// the allocation-failure info, bounds conditions and their reports, the
// staleness check, release, cloning, and elements of size 0.
#include <dorv/alloc.h>
#include <dorv/process.h>
#include <dorv/report.h>
#include <dorv/vec.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rt/internal.h"
#include "support/capture.h"
#include "support/compiled_frame.h"
#include "support/recording_alloc.h"

namespace {

using dorv::test::AllocCall;
using dorv::test::CompiledFrame;
using dorv::test::Outcome;
using dorv::test::RecordingAllocator;
using dorv::test::run_child;

// Handed to every call as its source position. The report tests expect this exact text at the
// start of the message, so changing it changes those expectations along with it.
constexpr char site[] = "game.dorv:12:5";
// Leaves out the terminating NUL that sizeof counts, since the length travels separately from the
// pointer.
constexpr int64_t site_len = sizeof(site) - 1;

// Flags of an allocator that releases only everything at once. The flag for freeing a single block
// is left out, and that absence is what makes dorv_vec_free leave such an allocator alone.
constexpr uint32_t region_flags = dorv_can_alloc | dorv_can_resize | dorv_can_free_all;

// The element passed is the address of this function's own parameter, which is gone after the
// return. The values read back later therefore also show that a push copies its 8 bytes instead of
// keeping the pointer.
bool push_i64(Vec* v, int64_t x) { return dorv_vec_push(v, &x, 8, 8, site, site_len); }

// For indices known to be inside only. The result is dereferenced without a check, and a handled
// bounds signal would give null here; such calls go through dorv_vec_at and a CompiledFrame
// instead.
int64_t i64_at(const Vec* v, int32_t i) {
    RestartNode* slot = nullptr;
    return *static_cast<const int64_t*>(dorv_vec_at(v, i, 8, site, site_len, &slot));
}

// Builds a vector holding 100, 101, ... so that element i is recognisable as 100 + i. It starts
// with capacity 0, so every request in the recording comes from the pushes: n = 4 makes one, n = 5
// makes two. The record is returned by value and the caller releases the storage, through
// dorv_vec_free or by destroying the arena.
Vec filled_i64(Allocator* a, int64_t n) {
    Vec v{};
    EXPECT_TRUE(dorv_vec_init(&v, a, 0, 8, 8, site, site_len));
    for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(push_i64(&v, 100 + i));
    return v;
}

// Runs the body in a child process because it is expected to end that process. The whole of stderr
// must equal the report, so an extra line fails too. A body that merely returned would be caught
// by the status: a child that finishes normally gives 0, not 134.
void expect_fatal(const std::function<void()>& body, const std::string& err) {
    const Outcome o = run_child(body);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 134);
    EXPECT_EQ(o.err, err);
    EXPECT_EQ(o.out, "");
}

// The escaped bytes are the UTF-8 form of an em dash. The space after them matters: a hex digit
// placed directly behind \x94 would be read as part of the escape.
std::string stale_report(int64_t made, int64_t now) {
    return std::string(site) +
           ": this container's allocator was released \xE2\x80\x94 it was made at epoch " +
           std::to_string(made) + " and the allocator is at " + std::to_string(now) + " now\n";
}

// ---- growth and the requests it makes ---------------------------------------

TEST(VecGrowth, InitialCapacityAndTheRequestItMakes) {
    struct Case {
        int64_t n, cap;
    };
    // The expected capacity is the smallest power of two that holds n, but at least 4: 1 gives 4,
    // 5 gives 8, 1000 gives 1024. Zero and negative counts give 0. With 24-byte elements, n = 5
    // must ask for 8 * 24 = 192 bytes.
    for (Case c : {Case{0, 0}, Case{-3, 0}, Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{1000, 1024}}) {
        RecordingAllocator rec;
        Vec v{};
        ASSERT_TRUE(dorv_vec_init(&v, rec.get(), c.n, 24, 8, site, site_len)) << c.n;
        EXPECT_EQ(v.cap, c.cap) << c.n;
        EXPECT_EQ(v.len, 0);
        EXPECT_EQ(v.allocator, rec.get());
        // Capacity 0 must cost nothing: no request reaches the allocator and data stays null,
        // although the vector has already noted which allocator it belongs to.
        if (c.cap == 0) {
            EXPECT_EQ(v.data, nullptr);
            EXPECT_TRUE(rec.calls.empty());
        } else {
            ASSERT_EQ(rec.calls.size(), 1u);
            const AllocCall& call = rec.calls[0];
            EXPECT_EQ(call.op, dorv_op_alloc);
            EXPECT_EQ(call.old, nullptr);
            EXPECT_EQ(call.old_size, 0);
            EXPECT_EQ(call.new_size, c.cap * 24);
            EXPECT_EQ(call.alignment, 8);
            EXPECT_EQ(v.data, call.result);
        }
        dorv_vec_free(&v, 24, 8, site, site_len);
    }
}

// Past 2^40 doubling stops and the count needed is asked for exactly. A
// refusing allocator shows each request without any memory being spent.
TEST(VecGrowth, ExactCountsPastTwoToTheForty) {
    struct Case {
        int64_t n, bytes;
    };
    // Elements of one byte make the byte count equal to the capacity. A need of 2^40 + 1 still
    // rounds up to 2^41, the largest rounded capacity; one more than 2^41 is requested as is,
    // without rounding.
    const int64_t two40 = int64_t{1} << 40, two41 = int64_t{1} << 41;
    for (Case c : {Case{two40, two40}, Case{two40 + 1, two41}, Case{two41, two41},
                   Case{two41 + 1, two41 + 1}, Case{two41 + 12345, two41 + 12345}}) {
        RecordingAllocator rec;
        // Every request is recorded and then turned down, so terabyte sizes can be checked on any
        // machine.
        rec.refuse_all();
        Vec v{};
        EXPECT_FALSE(dorv_vec_init(&v, rec.get(), c.n, 1, 1, site, site_len));
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].new_size, c.bytes) << c.n;
        EXPECT_EQ(dorv_alloc_fail_bytes(), c.bytes);
        // Still a valid empty vector on that allocator.
        EXPECT_EQ(v.data, nullptr);
        EXPECT_EQ(v.cap, 0);
        EXPECT_EQ(v.allocator, rec.get());
    }
}

TEST(VecGrowth, ZeroedVectorTakesTheContextAllocatorOnFirstPush) {
    RecordingAllocator rec;
    // A nonzero epoch makes the copy visible: a vector that failed to take it over would still
    // hold the 0 it was zeroed with.
    rec.record.epoch = 3;
    Allocator* prev = dorv_context_set(rec.get());
    Vec v{};
    // Asking for the length is valid before the vector has any allocator.
    EXPECT_EQ(dorv_vec_len(&v, site, site_len), 0);
    ASSERT_TRUE(push_i64(&v, 7));
    EXPECT_EQ(v.allocator, rec.get());
    EXPECT_EQ(v.epoch, 3);
    EXPECT_EQ(v.cap, 4);
    EXPECT_EQ(v.len, 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].op, dorv_op_alloc);
    EXPECT_EQ(rec.calls[0].new_size, 32);
    // The context can be restored before the free because the vector remembers its own allocator
    // from the first push on; the block still goes back to rec.
    dorv_context_restore(prev);
    dorv_vec_free(&v, 8, 8, site, site_len);
}

// The first block by alloc, each later one by resize with the old byte size,
// only when full; the elements survive every move.
TEST(VecGrowth, PushesResizeWithTheOldSizeAndKeepTheElements) {
    RecordingAllocator rec;
    // Seventeen is the first count that needs a fourth block. Pushes 1, 5, 9 and 17 find the
    // vector full and take it to capacities 4, 8, 16 and 32, which at 8 bytes each are the sizes
    // below.
    Vec v = filled_i64(rec.get(), 17);
    ASSERT_EQ(rec.calls.size(), 4u);
    const int64_t sizes[] = {32, 64, 128, 256};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rec.calls[i].op, i == 0 ? dorv_op_alloc : dorv_op_resize);
        EXPECT_EQ(rec.calls[i].new_size, sizes[i]);
        EXPECT_EQ(rec.calls[i].old_size, i == 0 ? 0 : sizes[i - 1]);
        // Each resize must hand over the block the previous request returned. A stale pointer here
        // would mean the vector lost track of its storage.
        if (i > 0) EXPECT_EQ(rec.calls[i].old, rec.calls[i - 1].result);
    }
    EXPECT_EQ(rec.size_mismatches, 0);
    EXPECT_EQ(v.cap, 32);
    EXPECT_EQ(dorv_vec_len(&v, site, site_len), 17);
    for (int32_t i = 0; i < 17; ++i) EXPECT_EQ(i64_at(&v, i), 100 + i);
    dorv_vec_free(&v, 8, 8, site, site_len);
    // No block may be left with the allocator after the free, so the resizes did not strand an
    // earlier one.
    EXPECT_EQ(rec.blocks.size(), 0u);
}

TEST(VecGrowth, ReserveFollowsTheGrowthRule) {
    RecordingAllocator rec;
    Vec v = filled_i64(rec.get(), 4);
    ASSERT_EQ(v.cap, 4);
    const size_t calls = rec.calls.size();
    // The argument is the total capacity wanted, not an addition to the current length: asking for
    // 4 with a capacity of 4 is already satisfied. A negative count is accepted in the same way.
    EXPECT_TRUE(dorv_vec_reserve(&v, 4, 8, 8, site, site_len));
    EXPECT_TRUE(dorv_vec_reserve(&v, -1, 8, 8, site, site_len));
    EXPECT_EQ(rec.calls.size(), calls);  // nothing asked, nothing changed
    EXPECT_EQ(v.cap, 4);
    // Nine rounds up to 16, so the block goes from 4 * 8 = 32 bytes to 16 * 8 = 128 in a single
    // resize, without stopping at 8.
    EXPECT_TRUE(dorv_vec_reserve(&v, 9, 8, 8, site, site_len));
    EXPECT_EQ(v.cap, 16);
    EXPECT_EQ(rec.calls.back().op, dorv_op_resize);
    EXPECT_EQ(rec.calls.back().old_size, 32);
    EXPECT_EQ(rec.calls.back().new_size, 128);
    EXPECT_EQ(i64_at(&v, 3), 103);
    // A push onto len = cap = 4 doubles to 8.
    Vec w = filled_i64(rec.get(), 4);
    ASSERT_TRUE(push_i64(&w, 1));
    EXPECT_EQ(w.cap, 8);
    // Reserving what a zeroed vector already has takes no allocator.
    Vec z{};
    // The context allocator is taken only when storage is needed. Taking it here would bind the
    // vector to whatever context happened to be current at a reserve that does nothing.
    EXPECT_TRUE(dorv_vec_reserve(&z, 0, 8, 8, site, site_len));
    EXPECT_EQ(z.allocator, nullptr);
    dorv_vec_free(&v, 8, 8, site, site_len);
    dorv_vec_free(&w, 8, 8, site, site_len);
}

// Every size takes the inline copy or the block copy; each element lands
// whole at its place and the byte after the last one stays untouched.
TEST(VecGrowth, ElementsOfEverySizeAreCopiedExactly) {
    // The sizes sit on and around powers of two, where a copy split into fixed-width pieces would
    // most easily move a byte too few or too many.
    for (int64_t size : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 64, 100}) {
        Vec v{};
        // Capacity 8 for only 5 pushes: the block never moves, so the bytes pointer stays valid,
        // and the guard byte after the fifth element still lies inside the block.
        ASSERT_TRUE(dorv_vec_init(&v, dorv_heap_allocator(), 8, size, 1, site, site_len));
        auto* bytes = static_cast<unsigned char*>(v.data);
        std::memset(bytes, 0xee, static_cast<size_t>(v.cap * size));
        std::vector<unsigned char> element(static_cast<size_t>(size));
        for (int e = 0; e < 5; ++e) {
            // The pattern differs between elements and peaks at 4 * 31 + 99 = 223, below the
            // filler 0xee (238). No element byte can therefore be mistaken for untouched memory.
            for (int64_t b = 0; b < size; ++b) element[b] = static_cast<unsigned char>(e * 31 + b);
            ASSERT_TRUE(dorv_vec_push(&v, element.data(), size, 1, site, site_len));
            EXPECT_EQ(std::memcmp(bytes + e * size, element.data(), static_cast<size_t>(size)), 0)
                << "size " << size << " element " << e;
            EXPECT_EQ(bytes[(e + 1) * size], 0xee) << "size " << size << " element " << e;
        }
        dorv_vec_free(&v, size, 1, site, site_len);
    }
}

// Pushing a copy of one of the vector's own elements when it is full: the
// growth moves the block and frees the old one, so the element must be read
// from where it now lives.
TEST(VecGrowth, PushOfAnElementFromTheVectorItselfAcrossGrowth) {
    RecordingAllocator rec;
    Vec v = filled_i64(rec.get(), 4);
    RestartNode* slot = nullptr;
    // Points into the block that the next push gives up, because length and capacity are both 4.
    // The element at index 1 is 101, the value expected at index 4 afterwards.
    const void* second = dorv_vec_at(&v, 1, 8, site, site_len, &slot);
    ASSERT_TRUE(dorv_vec_push(&v, second, 8, 8, site, site_len));
    EXPECT_NE(v.data, rec.calls[0].result);  // the block did move
    EXPECT_EQ(i64_at(&v, 4), 101);
    dorv_vec_free(&v, 8, 8, site, site_len);
}

// ---- refusals and the allocation-failure info --------------------------------

TEST(VecFailure, RefusedGrowthKeepsTheVectorAndDescribesTheRequest) {
    RecordingAllocator rec;
    Vec v = filled_i64(rec.get(), 4);
    // A copy of the record's bytes. Comparing against it after the refusals covers every field at
    // once, including the allocator and the epoch.
    const Vec before = v;
    rec.refuse_all();
    EXPECT_FALSE(push_i64(&v, 9));
    // Asks with alignment 16 where the push before it used 8. Both need capacity 8, hence 64
    // bytes, so the alignment is what shows that the info describes the latest refusal.
    EXPECT_FALSE(dorv_vec_reserve(&v, 5, 8, 16, site, site_len));
    EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(i64_at(&v, i), 100 + i);
    EXPECT_EQ(dorv_alloc_fail_bytes(), 64);
    EXPECT_EQ(dorv_alloc_fail_align(), 16);
    EXPECT_EQ(dorv_alloc_fail_id(), rec.get());
    // Lifts the refusal so that the allocator serves requests again for the cleanup.
    rec.refuse = nullptr;
    dorv_vec_free(&v, 8, 8, site, site_len);
}

// A successful request leaves its description behind as well, so the info alone does not tell that
// something failed; the returned bool does. Five elements of 12 bytes round up to 8 * 12 = 96.
TEST(VecFailure, InfoIsWrittenBeforeEveryRequestThatSucceeds) {
    RecordingAllocator rec;
    Vec v{};
    ASSERT_TRUE(dorv_vec_init(&v, rec.get(), 5, 12, 4, site, site_len));
    EXPECT_EQ(dorv_alloc_fail_bytes(), 96);
    EXPECT_EQ(dorv_alloc_fail_align(), 4);
    EXPECT_EQ(dorv_alloc_fail_id(), rec.get());
    dorv_vec_free(&v, 12, 4, site, site_len);
}

// When the byte count does not fit, the allocator is not called and the info reports INT64_MAX
// bytes in place of a real size. For the reserve case, 2^61 elements of 8 bytes would be 2^64,
// beyond int64_t.
TEST(VecFailure, SizesThatCannotBeComputedAskNobody) {
    struct Case {
        const char* what;
        std::function<bool(Vec*, Allocator*)> op;
    };
    const Case cases[] = {
        {"reserve whose byte count overflows",
         [](Vec* v, Allocator* a) {
             dorv_vec_init(v, a, 0, 8, 8, site, site_len);
             return dorv_vec_reserve(v, int64_t{1} << 61, 8, 8, site, site_len);
         }},
        {"init with a huge element",
         [](Vec* v, Allocator* a) {
             return dorv_vec_init(v, a, 2, INT64_MAX / 2, 8, site, site_len);
         }},
        {"negative element size",
         [](Vec* v, Allocator* a) { return dorv_vec_init(v, a, 1, -8, 8, site, site_len); }},
    };
    for (const Case& c : cases) {
        RecordingAllocator rec;
        Vec v{};
        EXPECT_FALSE(c.op(&v, rec.get())) << c.what;
        EXPECT_TRUE(rec.calls.empty()) << c.what;
        EXPECT_EQ(dorv_alloc_fail_bytes(), INT64_MAX) << c.what;
        EXPECT_EQ(dorv_alloc_fail_align(), 8) << c.what;
        EXPECT_EQ(dorv_alloc_fail_id(), rec.get()) << c.what;
        EXPECT_EQ(v.cap, 0);
        EXPECT_EQ(v.data, nullptr);
    }
}

// The allocator is adopted before the request is made, so a refusal leaves an empty vector that is
// already bound to it. A later push goes there even if the context has changed meanwhile.
TEST(VecFailure, ARefusedFirstPushKeepsTheContextAllocatorItTook) {
    RecordingAllocator rec;
    rec.refuse_all();
    Allocator* prev = dorv_context_set(rec.get());
    Vec v{};
    EXPECT_FALSE(push_i64(&v, 1));
    dorv_context_restore(prev);
    EXPECT_EQ(v.allocator, rec.get());
    EXPECT_EQ(v.len, 0);
    EXPECT_EQ(v.cap, 0);
    EXPECT_EQ(v.data, nullptr);
}

// ---- bounds --------------------------------------------------------------------

struct Seen {
    // Tells a handler that never ran from one that saw a record of zeros.
    bool called = false;
    BoundsError record{};
};

// A frame that establishes "skip" and a BoundsError handler that copies the
// record and takes the restart.
dorv::test::Handler record_and_skip(Seen* seen) {
    // Captures the raw pointer, so the Seen object has to outlive the frame that holds this
    // handler. The tests declare it before the frame for that reason.
    return [seen](void* condition, RestartNode** slot) {
        seen->called = true;
        seen->record = *static_cast<BoundsError*>(condition);
        dorv_restart_take(dorv_find_restart(dorv::test::condition_id("skip")), slot);
    };
}

TEST(VecBounds, IndexOutsideSignalsAndAHandledCallGivesNull) {
    Vec v = filled_i64(dorv_heap_allocator(), 5);
    // Five is the first index outside a vector of length 5. Negative indices do not count from the
    // end, and the extremes of int32_t must survive the comparison with the 64-bit length.
    for (int32_t index : {5, -1, 6, INT32_MAX, INT32_MIN}) {
        Seen seen;
        RestartNode* slot = nullptr;
        // Starts as some non-null address, so the null found afterwards can only have come from
        // dorv_vec_at.
        void* result = &seen;
        CompiledFrame frame("skip", dorv::bounds_error_id, record_and_skip(&seen));
        frame.call(&slot,
                   [&](RestartNode** s) { result = dorv_vec_at(&v, index, 8, site, site_len, s); });
        EXPECT_TRUE(frame.restarted()) << index;
        // Once the frame has acted on the restart, the slot is expected to be null again, ready
        // for the next call.
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(result, nullptr) << index;
        ASSERT_TRUE(seen.called) << index;
        EXPECT_EQ(seen.record.start, index);
        EXPECT_EQ(seen.record.end, index);
        EXPECT_EQ(seen.record.length, 5);
    }
    dorv_vec_free(&v, 8, 8, site, site_len);
}

TEST(VecBounds, SliceOutsideSignalsAndAHandledCallWritesNothing) {
    Vec v = filled_i64(dorv_heap_allocator(), 5);
    struct Case {
        int32_t start, end;
        BoundsError record;
    };
    // A negative end stands for the length, and the record shows the resolved value: {6, -1} is
    // reported as 6 to 5. A negative start has no such meaning and is reported as it was given.
    for (Case c : {Case{3, 2, {3, 2, 5}}, Case{0, 6, {0, 6, 5}}, Case{-1, 2, {-1, 2, 5}},
                   Case{6, -1, {6, 5, 5}}}) {
        Seen seen;
        RestartNode* slot = nullptr;
        // Filled with marker values, so that any write to the slice on the failing path would
        // show.
        Slice out{&seen, 77};
        CompiledFrame frame("skip", dorv::bounds_error_id, record_and_skip(&seen));
        frame.call(&slot, [&](RestartNode** s) {
            dorv_vec_as_slice(&v, &out, c.start, c.end, 8, site, site_len, s);
        });
        EXPECT_TRUE(frame.restarted()) << c.start << " " << c.end;
        EXPECT_EQ(out.data, &seen);
        EXPECT_EQ(out.len, 77);
        EXPECT_EQ(seen.record.start, c.record.start);
        EXPECT_EQ(seen.record.end, c.record.end);
        EXPECT_EQ(seen.record.length, c.record.length);
    }
    dorv_vec_free(&v, 8, 8, site, site_len);
}

TEST(VecBounds, SlicesInside) {
    Vec v = filled_i64(dorv_heap_allocator(), 5);
    auto* base = static_cast<int64_t*>(v.data);
    struct Case {
        int32_t start, end;
        int64_t offset, len;
    };
    // Any negative end means up to the length, so -7 acts like -1. Empty slices are allowed, even
    // at start 5 of length 5, where data points just past the last element.
    for (Case c : {Case{0, -1, 0, 5}, Case{0, -7, 0, 5}, Case{2, 2, 2, 0}, Case{1, 4, 1, 3},
                   Case{5, 5, 5, 0}, Case{0, 5, 0, 5}}) {
        RestartNode* slot = nullptr;
        Slice out{};
        dorv_vec_as_slice(&v, &out, c.start, c.end, 8, site, site_len, &slot);
        EXPECT_EQ(out.data, base + c.offset) << c.start << " " << c.end;
        EXPECT_EQ(out.len, c.len) << c.start << " " << c.end;
        EXPECT_EQ(slot, nullptr);
    }
    dorv_vec_free(&v, 8, 8, site, site_len);
}

// Nobody takes a restart: the handler declines, there is no break hook.
TEST(VecBounds, UnhandledEndsWithTheExactReports) {
    expect_fatal(
        [] {
            Vec v = filled_i64(dorv_heap_allocator(), 5);
            RestartNode* slot = nullptr;
            // This handler returns without taking a restart, which counts as declining. The two
            // cases after it install no frame at all and must end the same way.
            CompiledFrame frame(dorv::bounds_error_id, [](void*, RestartNode**) {});
            dorv_vec_at(&v, 5, 8, site, site_len, &slot);
        },
        std::string(site) + ": index 5 is out of bounds for length 5\n");
    expect_fatal(
        [] {
            Vec v = filled_i64(dorv_heap_allocator(), 5);
            RestartNode* slot = nullptr;
            dorv_vec_at(&v, -1, 8, site, site_len, &slot);
        },
        std::string(site) + ": index -1 is out of bounds for length 5\n");
    // Both bounds lie within the length here; the slice is refused because its start is after its
    // end. The report uses the slice wording, not the index one.
    expect_fatal(
        [] {
            Vec v = filled_i64(dorv_heap_allocator(), 5);
            RestartNode* slot = nullptr;
            Slice out{};
            dorv_vec_as_slice(&v, &out, 3, 2, 8, site, site_len, &slot);
        },
        std::string(site) + ": slice [3 2) is out of bounds for length 5\n");
}

// Global because the break hook is a plain function pointer and cannot capture the frame's
// restart.
RestartNode* hook_target = nullptr;
void hook_takes_restart(const char* name, int64_t name_len, void*, RestartNode** slot) {
    // Writing the slot is how the hook takes the restart. Leaving it alone for other conditions
    // declines them.
    if (std::string(name, static_cast<size_t>(name_len)) == "BoundsError") *slot = hook_target;
}

TEST(VecBounds, BreakHookThatTakesARestartPreventsTheReport) {
    // Runs in a child because dorv_break_hook is shared by the whole process, and the setting must
    // not leak into other tests.
    const Outcome o = run_child([] {
        Vec v = filled_i64(dorv_heap_allocator(), 2);
        RestartNode* slot = nullptr;
        // The frame offers the restart but has no handler, so the signal goes unhandled and
        // reaches the hook.
        CompiledFrame frame("skip");
        hook_target = frame.restart();
        dorv_break_hook = hook_takes_restart;
        void* result = &slot;
        frame.call(&slot,
                   [&](RestartNode** s) { result = dorv_vec_at(&v, 2, 8, site, site_len, s); });
        // The child's findings reach the parent through stdout, which is compared below.
        if (result == nullptr && frame.restarted()) std::fputs("returned null", stdout);
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "returned null");
    EXPECT_EQ(o.err, "");
}

// ---- staleness -------------------------------------------------------------------

// Every operation but init and region-only ends on a vector whose arena has
// released everything, naming the vector's epoch and the arena's.
TEST(VecStale, EveryOperationEndsWithTheStaleReport) {
    struct Case {
        const char* what;
        std::function<void(Vec*)> op;
    };
    // Each operation gets arguments that would be valid on a live vector of three elements, so
    // staleness is the only reason left for it to end.
    const Case cases[] = {
        {"len", [](Vec* v) { dorv_vec_len(v, site, site_len); }},
        {"push", [](Vec* v) { push_i64(v, 1); }},
        {"reserve", [](Vec* v) { dorv_vec_reserve(v, 1, 8, 8, site, site_len); }},
        {"at",
         [](Vec* v) {
             RestartNode* slot = nullptr;
             dorv_vec_at(v, 0, 8, site, site_len, &slot);
         }},
        {"as_slice",
         [](Vec* v) {
             RestartNode* slot = nullptr;
             Slice out{};
             dorv_vec_as_slice(v, &out, 0, -1, 8, site, site_len, &slot);
         }},
        {"free", [](Vec* v) { dorv_vec_free(v, 8, 8, site, site_len); }},
        {"clone",
         [](Vec* v) {
             Vec dst{};
             dorv_vec_clone(&dst, v, dorv_heap_allocator(), 8, 8, site, site_len);
         }},
    };
    // The arena is at epoch 0 when new, at 1 after the first release and at 2 after the second.
    // Building the vector at 1 instead of 0 shows that the report names the epoch stored in the
    // vector.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_fatal(
            [&] {
                Allocator* arena = dorv_arena_new(4096);
                dorv_alloc_free_all(arena, site, site_len);  // the vector is made at epoch 1
                Vec v = filled_i64(arena, 3);
                dorv_alloc_free_all(arena, site, site_len);
                c.op(&v);
            },
            stale_report(1, 2));
    }
}

TEST(VecStale, InitGivesANewLifeAndRegionOnlyDoesNotCheck) {
    Allocator* arena = dorv_arena_new(4096);
    Vec v = filled_i64(arena, 3);
    dorv_alloc_free_all(arena, site, site_len);
    // Called on a vector that is already stale; it looks only at what kind of allocator this is.
    dorv_vec_region_only(&v, site, site_len);  // returns: the arena is a region
    // Overwrites the stale record without freeing it first. The arena has already taken back the
    // old block, and a free would end the process as the staleness test shows.
    ASSERT_TRUE(dorv_vec_init(&v, arena, 2, 8, 8, site, site_len));
    EXPECT_EQ(v.epoch, 1);
    ASSERT_TRUE(push_i64(&v, 5));
    EXPECT_EQ(i64_at(&v, 0), 5);
    dorv_arena_destroy(arena);
}

// ---- release ---------------------------------------------------------------------

TEST(VecFree, BlockAllocatorGetsTheWholeBlockBack) {
    RecordingAllocator rec;
    Vec v{};
    ASSERT_TRUE(dorv_vec_init(&v, rec.get(), 5, 12, 4, site, site_len));
    void* block = v.data;
    dorv_vec_free(&v, 12, 4, site, site_len);
    ASSERT_EQ(rec.calls.size(), 2u);
    const AllocCall& call = rec.calls[1];
    EXPECT_EQ(call.op, dorv_op_free);
    EXPECT_EQ(call.old, block);
    // The size handed back is the capacity in bytes, 8 * 12 = 96, not the length, which is 0 here.
    // The allocator has to be told the size it originally gave out.
    EXPECT_EQ(call.old_size, 96);
    EXPECT_EQ(call.new_size, 0);
    EXPECT_EQ(call.alignment, 4);
    EXPECT_EQ(rec.size_mismatches, 0);
    const Vec zero{};
    EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);
}

// Skipping the allocator must not skip the rest: the record is still zeroed, so the vector can be
// used again.
TEST(VecFree, RegionAllocatorIsNotCalled) {
    RecordingAllocator region(region_flags);
    Vec v = filled_i64(region.get(), 6);
    const size_t calls = region.calls.size();
    dorv_vec_free(&v, 8, 8, site, site_len);
    EXPECT_EQ(region.calls.size(), calls);
    const Vec zero{};
    EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);
}

TEST(VecFree, FreedVectorStartsAgainOnTheContextAllocator) {
    RecordingAllocator rec, ctx;
    Vec v = filled_i64(rec.get(), 2);
    dorv_vec_free(&v, 8, 8, site, site_len);
    dorv_vec_free(&v, 8, 8, site, site_len);  // a zeroed record: nothing to do
    Allocator* prev = dorv_context_set(ctx.get());
    ASSERT_TRUE(push_i64(&v, 1));
    dorv_context_restore(prev);
    EXPECT_EQ(v.allocator, ctx.get());
    // Two elements fit the first block of 4, so there is one alloc and one free. The second free
    // and the later push add nothing here.
    EXPECT_EQ(rec.calls.size(), 2u);  // alloc, free
    dorv_vec_free(&v, 8, 8, site, site_len);
}

TEST(VecFree, HeapCountsReturnToWhereTheyWere) {
    Allocator* heap = dorv_heap_allocator();
    // Counts are compared with this starting value because the heap is shared with everything else
    // in the process.
    const int64_t blocks = dorv_alloc_live_blocks(heap);
    Vec v = filled_i64(heap, 100);
    // Growing to 100 elements goes through several resizes, yet only the current block may count
    // as live.
    EXPECT_EQ(dorv_alloc_live_blocks(heap), blocks + 1);
    dorv_vec_free(&v, 8, 8, site, site_len);
    EXPECT_EQ(dorv_alloc_live_blocks(heap), blocks);
}

// ---- clone -------------------------------------------------------------------------

TEST(VecClone, CapacityFollowsTheLengthOnTheGivenAllocator) {
    RecordingAllocator from, to;
    Vec src = filled_i64(from.get(), 5);
    // Gives the source spare room, 16 slots for 5 elements. The clone's capacity of 8 then shows
    // that it is worked out from the length and not copied.
    ASSERT_TRUE(dorv_vec_reserve(&src, 16, 8, 8, site, site_len));
    Vec dst{};
    ASSERT_TRUE(dorv_vec_clone(&dst, &src, to.get(), 8, 8, site, site_len));
    EXPECT_EQ(dst.allocator, to.get());
    EXPECT_EQ(dst.cap, 8);
    EXPECT_EQ(dst.len, 5);
    EXPECT_NE(dst.data, src.data);
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(i64_at(&dst, i), 100 + i);
    dorv_vec_free(&src, 8, 8, site, site_len);
    dorv_vec_free(&dst, 8, 8, site, site_len);
}

// The clone is still bound to the given allocator, even though the source has none and no storage
// is needed.
TEST(VecClone, EmptySourceGivesAnEmptyCloneWithoutStorage) {
    RecordingAllocator to;
    Vec src{}, dst{};
    ASSERT_TRUE(dorv_vec_clone(&dst, &src, to.get(), 8, 8, site, site_len));
    EXPECT_EQ(dst.allocator, to.get());
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_EQ(dst.cap, 0);
    EXPECT_TRUE(to.calls.empty());
}

TEST(VecClone, IntoItsOwnRecordKeepsTheElements) {
    Allocator* arena = dorv_arena_new(4096);
    Vec v = filled_i64(arena, 3);
    void* old_block = v.data;
    // Source and destination are the same record, so the source's pointer and length must be read
    // before the destination is written. The old block is not freed on its own; destroying the
    // arena releases both.
    ASSERT_TRUE(dorv_vec_clone(&v, &v, arena, 8, 8, site, site_len));
    EXPECT_NE(v.data, old_block);
    EXPECT_EQ(v.len, 3);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(i64_at(&v, i), 100 + i);
    dorv_arena_destroy(arena);
}

TEST(VecClone, RefusedStorageGivesFalse) {
    RecordingAllocator to;
    to.refuse_all();
    Vec src = filled_i64(dorv_heap_allocator(), 3), dst{};
    // A refused clone leaves the destination empty but bound to the new allocator. It owns no
    // block, so only the source is freed below.
    EXPECT_FALSE(dorv_vec_clone(&dst, &src, to.get(), 8, 8, site, site_len));
    EXPECT_EQ(dst.len, 0);
    EXPECT_EQ(dst.allocator, to.get());
    dorv_vec_free(&src, 8, 8, site, site_len);
}

TEST(VecNullAllocator, InitAndCloneEndWithTheReport) {
    const std::string report =
        std::string(site) +
        ": this allocator is null \xE2\x80\x94 a zeroed Allocator was never given one\n";
    expect_fatal(
        [] {
            Vec v{};
            dorv_vec_init(&v, nullptr, 4, 8, 8, site, site_len);
        },
        report);
    expect_fatal(
        [] {
            Vec src{}, dst{};
            // An empty source would need no storage, yet the null allocator is still reported: the
            // check does not wait for a request.
            dorv_vec_clone(&dst, &src, nullptr, 8, 8, site, site_len);
        },
        report);
}

// ---- region only -------------------------------------------------------------------

TEST(VecRegionOnly, LooksAtTheVectorsAllocatorOrTheOneItWouldTake) {
    const std::string report =
        std::string(site) +
        ": this container's elements own storage, and this allocator can free one block "
        "\xE2\x80\x94 so a free "
        "here would release the slots and leak everything inside them, and nothing type-erased can "
        "walk "
        "them. Build it against a region allocator, whose free-all takes the inner blocks too: "
        "(with-allocator context/temp ...) or an (arena-new n)\n";
    expect_fatal(
        [] {
            Vec v{};  // would take the heap
            dorv_vec_region_only(&v, site, site_len);
        },
        report);
    expect_fatal(
        [] {
            Allocator* arena = dorv_arena_new(0);
            // Shows which one decides: a vector with an allocator is judged by that, so the arena
            // in the context does not help it. The context is not restored, since the child ends
            // here.
            dorv_context_set(arena);
            Vec v = filled_i64(dorv_heap_allocator(), 1);  // on the heap, whatever the context
            dorv_vec_region_only(&v, site, site_len);
        },
        report);

    // The accepted cases simply return, so they can run in this process: first a vector already on
    // an arena, then a zeroed one that would take the arena from the context.
    Allocator* arena = dorv_arena_new(0);
    Vec on_arena = filled_i64(arena, 1);
    dorv_vec_region_only(&on_arena, site, site_len);
    Allocator* prev = dorv_context_set(arena);
    Vec zeroed{};
    dorv_vec_region_only(&zeroed, site, site_len);
    dorv_context_restore(prev);
    dorv_arena_destroy(arena);
}

// ---- elements of size 0 ------------------------------------------------------------

// Such a vector needs no storage: growth is a count, no allocator is asked
// and data stays null, while indexing hands out a non-null address.
TEST(VecZeroSize, PushesAndReservesAlwaysSucceedWithoutStorage) {
    RecordingAllocator rec;
    Allocator* prev = dorv_context_set(rec.get());
    Vec v{};
    // A null element pointer is fine here because zero bytes are read from it.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(dorv_vec_push(&v, nullptr, 0, 1, site, site_len));
    dorv_context_restore(prev);
    EXPECT_EQ(v.allocator, rec.get());
    EXPECT_EQ(v.len, 1000);
    EXPECT_EQ(v.cap, 1024);
    EXPECT_EQ(v.data, nullptr);

    // The growth rule still applies, past 2^40 included.
    ASSERT_TRUE(dorv_vec_reserve(&v, (int64_t{1} << 50) + 3, 0, 1, site, site_len));
    // Above 2^41 the count is kept exactly. A byte count of zero cannot overflow, so no count is
    // refused for its size.
    EXPECT_EQ(v.cap, (int64_t{1} << 50) + 3);

    RestartNode* slot = nullptr;
    void* first = dorv_vec_at(&v, 0, 0, site, site_len, &slot);
    EXPECT_NE(first, nullptr);
    // All elements share one address, as each takes no room. A slice starting at 10 has the same
    // data pointer for the same reason.
    EXPECT_EQ(dorv_vec_at(&v, 999, 0, site, site_len, &slot), first);
    Slice s{};
    dorv_vec_as_slice(&v, &s, 10, 20, 0, site, site_len, &slot);
    EXPECT_EQ(s.data, first);
    EXPECT_EQ(s.len, 10);
    EXPECT_EQ(slot, nullptr);

    Vec copy{};
    ASSERT_TRUE(dorv_vec_clone(&copy, &v, rec.get(), 0, 1, site, site_len));
    EXPECT_EQ(copy.len, 1000);
    // The clone's capacity comes from the 1000 elements, rounded to 1024, and not from the huge
    // count reserved above.
    EXPECT_EQ(copy.cap, 1024);
    EXPECT_EQ(copy.data, nullptr);

    Vec init{};
    ASSERT_TRUE(dorv_vec_init(&init, rec.get(), 10, 0, 1, site, site_len));
    EXPECT_EQ(init.cap, 16);

    dorv_vec_free(&v, 0, 1, site, site_len);
    dorv_vec_free(&copy, 0, 1, site, site_len);
    // Checked after the frees, so it covers them too: without storage there is no block to give
    // back.
    EXPECT_TRUE(rec.calls.empty());
}

// The bounds check works on the length alone, so having no storage does not relax it. With one
// element, index 1 is already outside.
TEST(VecZeroSize, IndexPastTheEndStillSignals) {
    Vec v{};
    ASSERT_TRUE(dorv_vec_init(&v, dorv_heap_allocator(), 0, 0, 1, site, site_len));
    ASSERT_TRUE(dorv_vec_push(&v, nullptr, 0, 1, site, site_len));
    Seen seen;
    RestartNode* slot = nullptr;
    void* result = &seen;
    CompiledFrame frame("skip", dorv::bounds_error_id, record_and_skip(&seen));
    frame.call(&slot, [&](RestartNode** s) { result = dorv_vec_at(&v, 1, 0, site, site_len, s); });
    EXPECT_TRUE(frame.restarted());
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(seen.record.start, 1);
    EXPECT_EQ(seen.record.length, 1);
}

}  // namespace
