// The allocator protocol, the context allocator, the queries, budgets,
// free-all and the region-only check, the failure info, and the heap
// allocator. Arenas are in test_arena.cpp.
#include <dorv/alloc.h>
#include <dorv/dev_reg.h>
#include <dorv/process.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/capture.h"
#include "support/recording_alloc.h"

namespace {

using dorv::test::RecordingAllocator;
using dorv::test::run_child;

// Goes straight to the allocator's procedure, so a refusal comes back as plain null, and tests can
// pass operations and sizes outside the protocol.
void* call(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
           int64_t alignment) {
    return a->proc(a, op, old, old_size, new_size, alignment);
}

bool aligned_to(const void* p, uintptr_t alignment) {
    return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// The heap's counters as they stand, to compare deltas: the heap is shared
// by the whole test process.
struct Counters {
    // Tests build expected values by position, as in {before.blocks + 1, before.bytes + 16}, so
    // the order of these two fields matters.
    int64_t blocks, bytes;
    static Counters of(const Allocator* a) { return {a->live_blocks, a->live_bytes}; }
    bool operator==(const Counters&) const = default;
};

// The heap's budget is process-wide; every test that sets one clears it.
struct HeapBudget {
    // Clearing in the destructor also covers a failed ASSERT, which returns from the middle of a
    // test.
    explicit HeapBudget(int64_t n) { dorv_alloc_set_budget(dorv_heap_allocator(), n); }
    ~HeapBudget() { dorv_alloc_set_budget(dorv_heap_allocator(), 0); }
};

// ---- context allocator ------------------------------------------------------

TEST(ContextAllocator, StartsAsTheHeapAndSetRestorePairsNest) {
    // The later checks compare against the heap, so the test stops here if something else is
    // already in place.
    Allocator* heap = dorv_heap_allocator();
    ASSERT_EQ(dorv_context_allocator(), heap);

    // Null in a set or a restore leaves the heap as the context allocator. A set returns what was
    // current before it.
    EXPECT_EQ(dorv_context_set(nullptr), heap);
    EXPECT_EQ(dorv_context_allocator(), heap);
    dorv_context_restore(nullptr);
    EXPECT_EQ(dorv_context_allocator(), heap);

    // Each set hands back the allocator it replaced, and the restores run in reverse: the first
    // brings back outer, the second the heap. Both recorders are locals, so the context must be
    // off them before the test ends or it would point at dead objects.
    RecordingAllocator outer, inner;
    Allocator* prev_outer = dorv_context_set(outer.get());
    Allocator* prev_inner = dorv_context_set(inner.get());
    EXPECT_EQ(prev_outer, heap);
    EXPECT_EQ(prev_inner, outer.get());
    EXPECT_EQ(dorv_context_allocator(), inner.get());
    dorv_context_restore(prev_inner);
    EXPECT_EQ(dorv_context_allocator(), outer.get());
    dorv_context_restore(prev_outer);
    EXPECT_EQ(dorv_context_allocator(), heap);
}

// ---- queries ---------------------------------------------------------------

TEST(AllocQueries, NullGivesZeroAndTheCapabilitiesFollowTheFlags) {
    EXPECT_FALSE(dorv_alloc_can_free(nullptr));
    EXPECT_FALSE(dorv_alloc_can_free_all(nullptr));
    EXPECT_EQ(dorv_alloc_epoch(nullptr), 0);
    EXPECT_EQ(dorv_alloc_live_blocks(nullptr), 0);
    EXPECT_EQ(dorv_alloc_budget(nullptr), 0);
    dorv_alloc_set_budget(nullptr, 10);  // must not crash

    Allocator* heap = dorv_heap_allocator();
    // The whole flag word is pinned, so giving the heap another capability fails here even if the
    // two queries below still agree.
    EXPECT_EQ(heap->flags, 7u);
    EXPECT_EQ(heap->state, nullptr);
    EXPECT_TRUE(dorv_alloc_can_free(heap));
    EXPECT_FALSE(dorv_alloc_can_free_all(heap));

    Allocator* arena = dorv_arena_new(64);
    ASSERT_NE(arena, nullptr);
    EXPECT_FALSE(dorv_alloc_can_free(arena));
    EXPECT_TRUE(dorv_alloc_can_free_all(arena));
    dorv_arena_destroy(arena);
}

// Zero and negative limits are all stored as 0, the value HeapBudget uses to clear a budget.
// Positive ones are kept unchanged up to INT64_MAX.
TEST(AllocQueries, SetBudgetKeepsOnlyPositiveLimits) {
    RecordingAllocator rec;
    for (auto [given, kept] : {std::pair<int64_t, int64_t>{100, 100},
                               {-5, 0},
                               {1, 1},
                               {0, 0},
                               {INT64_MAX, INT64_MAX},
                               {INT64_MIN, 0}}) {
        dorv_alloc_set_budget(rec.get(), given);
        EXPECT_EQ(dorv_alloc_budget(rec.get()), kept) << given;
    }
}

// The first three checks need a process in which no earlier allocation failure has filled in the
// info. The id of an allocator is its own address, and null stays null.
TEST(AllocQueries, FailureInfoStartsEmptyAndIdIsIdentity) {
    EXPECT_EQ(dorv_alloc_fail_bytes(), 0);
    EXPECT_EQ(dorv_alloc_fail_align(), 0);
    EXPECT_EQ(dorv_alloc_fail_id(), nullptr);
    // Allocators never write the failure info, not even when they refuse.
    Allocator* heap = dorv_heap_allocator();
    // A negative size is refused without needing a budget or an exhausted system.
    EXPECT_EQ(call(heap, dorv_op_alloc, nullptr, 0, -1, 8), nullptr);
    EXPECT_EQ(dorv_alloc_fail_bytes(), 0);
    EXPECT_EQ(dorv_alloc_fail_id(), nullptr);

    RecordingAllocator rec;
    EXPECT_EQ(dorv_alloc_id(nullptr), nullptr);
    EXPECT_EQ(dorv_alloc_id(heap), heap);
    EXPECT_EQ(dorv_alloc_id(rec.get()), rec.get());
}

// ---- free-all and region-only ----------------------------------------------

// A region allocator that remembers the arguments and the epoch it saw.
struct SeenByProc {
    // The defaults are values a free-all must not pass, such as a pointer of 1 and sizes of -1. A
    // zero or null found later was therefore written by the call and is not left over.
    int calls = 0;
    int32_t op = -1;
    void* old = reinterpret_cast<void*>(1);
    int64_t old_size = -1, new_size = -1, alignment = -1, epoch = -1;
} seen;

// The whole record is replaced at each call, so the count is carried over by hand. The epoch is
// read while the call is running, which lets the test tell whether it moves before or after the
// procedure.
void* seeing_proc(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
                  int64_t alignment) {
    seen = {seen.calls + 1, op, old, old_size, new_size, alignment, a->epoch};
    return nullptr;
}

// The region starts at epoch 5. The procedure must still see 5 during the first free-all, and the
// epoch is 6 once that returns and 7 after the second.
TEST(FreeAll, CallsTheProcedureOnceThenRaisesTheEpoch) {
    Allocator region{
        seeing_proc, nullptr, dorv_can_alloc | dorv_can_resize | dorv_can_free_all, 5, 0, 0, 0};
    seen = {};
    dorv_alloc_free_all(&region, "site", 4);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.op, dorv_op_free_all);
    EXPECT_EQ(seen.old, nullptr);
    EXPECT_EQ(seen.old_size, 0);
    EXPECT_EQ(seen.new_size, 0);
    EXPECT_EQ(seen.alignment, 0);
    EXPECT_EQ(seen.epoch, 5) << "the epoch moves after the procedure returns";
    EXPECT_EQ(dorv_alloc_epoch(&region), 6);
    dorv_alloc_free_all(&region, "site", 4);
    EXPECT_EQ(dorv_alloc_epoch(&region), 7);
}

// Coming back at all is the main result, since the same check ends the process for other
// allocators. The empty log shows that it decides without calling the region's procedure.
TEST(RegionOnly, ReturnsForRegionAllocators) {
    RecordingAllocator region(dorv_can_alloc | dorv_can_resize | dorv_can_free_all);
    dorv_alloc_region_only(region.get(), "site", 4);
    Allocator* arena = dorv_arena_new(64);
    dorv_alloc_region_only(arena, "site", 4);
    dorv_arena_destroy(arena);
    EXPECT_TRUE(region.calls.empty());
}

// Prints the name by its length and then the length itself, so a wrong count shows up even when
// the text looks right: NullAllocator must come with 13.
void print_trap(const char* name, int64_t len) {
    fprintf(stdout, "trap %.*s %lld\n", static_cast<int>(len), name, static_cast<long long>(len));
}

// The body is a plain function pointer, so the cases have to be lambdas without captures.
struct FatalCase {
    const char* what;
    void (*body)();
    const char* err;
    const char* out;  // what the trap hook saw
};

// The number after each site is its length in bytes: "x.dorv:3:7" has 10. The last case expects
// nothing on stdout, because that report ends the child without calling the trap hook.
const FatalCase fatal_cases[] = {
    {"free-all of null", [] { dorv_alloc_free_all(nullptr, "x.dorv:3:7", 10); },
     "x.dorv:3:7: this allocator is null \xE2\x80\x94 a zeroed Allocator was never given one\n",
     "trap NullAllocator 13\n"},
    {"free-all of the heap", [] { dorv_alloc_free_all(dorv_heap_allocator(), "x.dorv:4:1", 10); },
     "x.dorv:4:1: this allocator does not offer free-all \xE2\x80\x94 it has no region to "
     "release, and releasing nothing is not the same as releasing everything\n",
     "trap NoFreeAll 9\n"},
    {"region-only of null", [] { dorv_alloc_region_only(nullptr, "s", 1); },
     "s: this allocator is null \xE2\x80\x94 a zeroed Allocator was never given one\n",
     "trap NullAllocator 13\n"},
    {"region-only of the heap", [] { dorv_alloc_region_only(dorv_heap_allocator(), "s:1", 3); },
     "s:1: this container's elements own storage, and this allocator can free one block "
     "\xE2\x80\x94 so a free here would release the slots and leak everything inside them, and "
     "nothing type-erased can walk them. Build it against a region allocator, whose free-all "
     "takes the inner blocks too: (with-allocator context/temp ...) or an (arena-new n)\n",
     ""},
};

TEST(AllocReports, MisuseEndsWithTheExactReportAndTrap) {
    for (const FatalCase& c : fatal_cases) {
        // The hook is set in the child, so the test process keeps its own. If the body came back,
        // "returned" would appear in the captured output and the child would end with status 0.
        const auto outcome = run_child([&] {
            dorv_trap_hook = print_trap;
            c.body();
            fprintf(stdout, "returned\n");
        });
        // Death by a signal would leave exited false, so this tells a deliberate exit with 134
        // from a crash.
        EXPECT_TRUE(outcome.exited) << c.what;
        EXPECT_EQ(outcome.status, 134) << c.what;
        EXPECT_EQ(outcome.err, c.err) << c.what;
        EXPECT_EQ(outcome.out, c.out) << c.what;
    }
}

TEST(AllocReports, FreeAllOfARegionWithoutTheBitIsRefusedBeforeAnyCall) {
    RecordingAllocator block_alloc;  // can_free, no can_free_all
    const auto outcome = run_child([&] { dorv_alloc_free_all(block_alloc.get(), "s", 1); });
    EXPECT_EQ(outcome.status, 134);
    EXPECT_EQ(block_alloc.calls.size(), 0u);
    EXPECT_EQ(dorv_alloc_epoch(block_alloc.get()), 0);
}

// ---- the heap ---------------------------------------------------------------

TEST(Heap, AlignmentIsAtLeastEightAndCountersSeeTheRequestedSize) {
    Allocator* heap = dorv_heap_allocator();
    struct Case {
        int64_t size, alignment;
        uintptr_t expect_aligned;
    };
    // Alignments of 8 or less (0 and negatives included) give 8; larger ones
    // are honoured. The ASan build also checks that the size handed to
    // aligned_alloc is a multiple of the alignment (100 at 64 asks for 128).
    for (Case c : {Case{13, 1, 8},
                   {13, -4, 8},
                   {13, 0, 8},
                   {3, 2, 8},
                   {3, 4, 8},
                   {100, 64, 64},
                   {1, 16, 16},
                   {5000, 4096, 4096}}) {
        const Counters before = Counters::of(heap);
        auto* p = static_cast<char*>(call(heap, dorv_op_alloc, nullptr, 0, c.size, c.alignment));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned_to(p, c.expect_aligned)) << c.size << "@" << c.alignment;
        memset(p, 0xAB, static_cast<size_t>(c.size));  // the whole request is usable
        // The counters grow by the size asked for, not the rounded one: 100 bytes at 64 add 100,
        // although 128 are requested from the system.
        EXPECT_EQ(Counters::of(heap), (Counters{before.blocks + 1, before.bytes + c.size}));
        EXPECT_EQ(call(heap, dorv_op_free, p, c.size, 0, c.alignment), nullptr);
        EXPECT_EQ(Counters::of(heap), before);
    }
}

// Covers requests the heap must turn down by itself: sizes of zero or less, sizes that overflow
// when rounded up, and operations it does not offer. Each must leave the shared counters as they
// were.
TEST(Heap, RequestsThatCannotBeServedGiveNullAndChangeNothing) {
    Allocator* heap = dorv_heap_allocator();
    const Counters before = Counters::of(heap);
    // This is a stack variable, so a resize that went on to release its old block would free
    // memory that never came from the heap. The refusal has to come first.
    int64_t word = 42;
    struct Case {
        const char* what;
        int32_t op;
        void* old;
        int64_t old_size, new_size, alignment;
    };
    // In the rounding cases the sum passes INT64_MAX. INT64_MAX - 3 at alignment 1 is rounded to
    // 8, and adding 7 gives INT64_MAX + 4. INT64_MAX / 2 + 2 is 2^62 + 1, whose next multiple of
    // 2^62 is 2^63, one past the largest value.
    for (Case c : {
             Case{"alloc of 0", dorv_op_alloc, nullptr, 0, 0, 8},
             {"alloc of -1", dorv_op_alloc, nullptr, 0, -1, 8},
             {"rounding INT64_MAX up at 64", dorv_op_alloc, nullptr, 0, INT64_MAX, 64},
             {"rounding INT64_MAX - 3 up at 8", dorv_op_alloc, nullptr, 0, INT64_MAX - 3, 1},
             {"rounding up at 2^62", dorv_op_alloc, nullptr, 0, INT64_MAX / 2 + 2,
              INT64_MAX / 2 + 1},
             {"resize to 0", dorv_op_resize, &word, 8, 0, 8},
             {"resize to -8", dorv_op_resize, &word, 8, -8, 8},
             {"free-all", dorv_op_free_all, nullptr, 0, 0, 0},
             {"op 4", 4, nullptr, 0, 16, 8},
             {"op -1", -1, nullptr, 0, 16, 8},
         }) {
        EXPECT_EQ(call(heap, c.op, c.old, c.old_size, c.new_size, c.alignment), nullptr) << c.what;
        EXPECT_EQ(Counters::of(heap), before) << c.what;
    }
    EXPECT_EQ(word, 42);  // a refused resize leaves the old block alone
    // Freeing null does nothing, and the size of 16 passed with it must not be taken off the
    // counters.
    EXPECT_EQ(call(heap, dorv_op_free, nullptr, 16, 0, 8), nullptr);
    EXPECT_EQ(Counters::of(heap), before);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizer allocators end the process on absurd sizes instead of refusing.
TEST(Heap, ARefusalByTheSystemGivesNullAndChangesNothing) {
    Allocator* heap = dorv_heap_allocator();
    const Counters before = Counters::of(heap);
    // 2^62 is already a multiple of 8, so rounding does not overflow and the refusal has to come
    // from the system allocator. The counters may therefore change only after the block has been
    // obtained.
    EXPECT_EQ(call(heap, dorv_op_alloc, nullptr, 0, int64_t{1} << 62, 8), nullptr);
    int64_t word = 7;
    EXPECT_EQ(call(heap, dorv_op_resize, &word, 8, int64_t{1} << 62, 8), nullptr);
    EXPECT_EQ(word, 7);
    EXPECT_EQ(Counters::of(heap), before);
}
#endif

// Follows one block through a first allocation, a shrink and a growth. The block count stays one
// above the start throughout, while the byte count follows the latest size: 16, then 8, then 4000.
TEST(Heap, ResizeAlwaysMovesCopiesTheCommonPrefixAndReleasesTheOld) {
    Allocator* heap = dorv_heap_allocator();
    const Counters before = Counters::of(heap);

    auto* p = static_cast<char*>(call(heap, dorv_op_resize, nullptr, 0, 16, 1));  // = alloc
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Counters::of(heap), (Counters{before.blocks + 1, before.bytes + 16}));
    for (int i = 0; i < 16; ++i) p[i] = static_cast<char>('a' + i);

    auto* shrunk = static_cast<char*>(call(heap, dorv_op_resize, p, 16, 8, 1));
    ASSERT_NE(shrunk, nullptr);
    // The new block is obtained while the old one is still live, so the two addresses differ even
    // for a shrink.
    EXPECT_NE(shrunk, p);
    EXPECT_EQ(std::string(shrunk, 8), "abcdefgh");
    EXPECT_EQ(Counters::of(heap), (Counters{before.blocks + 1, before.bytes + 8}));

    // Alignment may change along with the size. Eight bytes are copied, the smaller of 8 and 4000,
    // and the rest of the new block has no defined content, so the test compares just those eight.
    auto* grown = static_cast<char*>(call(heap, dorv_op_resize, shrunk, 8, 4000, 64));
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(aligned_to(grown, 64));
    EXPECT_EQ(std::string(grown, 8), "abcdefgh");
    EXPECT_EQ(Counters::of(heap), (Counters{before.blocks + 1, before.bytes + 4000}));

    // The size and alignment are those of the last resize, not of the first request.
    call(heap, dorv_op_free, grown, 4000, 0, 64);
    EXPECT_EQ(Counters::of(heap), before);
}

TEST(Heap, BudgetIsFilledExactlyAndResizeCountsTheNewBlockInFull) {
    Allocator* heap = dorv_heap_allocator();
    // The sums below are absolute, so anything already live would count against the budget of 100.
    ASSERT_EQ(heap->live_bytes, 0) << "needs a fresh process";
    HeapBudget budget(100);

    void* a = call(heap, dorv_op_alloc, nullptr, 0, 60, 8);
    void* b = call(heap, dorv_op_alloc, nullptr, 0, 40, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(heap->live_bytes, 100);
    // 60 + 40 fills the budget exactly and is allowed; one byte more is not, whether asked for by
    // an alloc or by a resize of null.
    EXPECT_EQ(call(heap, dorv_op_alloc, nullptr, 0, 1, 8), nullptr);
    EXPECT_EQ(call(heap, dorv_op_resize, nullptr, 0, 1, 8), nullptr);
    call(heap, dorv_op_free, b, 40, 0, 8);

    // 60 live: growing it to 80 needs 60 + 80 while both are live.
    memset(a, 'q', 60);
    EXPECT_EQ(call(heap, dorv_op_resize, a, 60, 80, 8), nullptr);
    EXPECT_EQ(Counters::of(heap), (Counters{1, 60}));
    // Byte 59 is the last of the old block, which must survive the refused growth.
    EXPECT_EQ(static_cast<char*>(a)[59], 'q');

    // A shrink passes or fails the same rule: 60 + 50 does not fit, 60 + 30
    // does, and the shrunk block keeps its prefix.
    EXPECT_EQ(call(heap, dorv_op_resize, a, 60, 50, 8), nullptr);
    EXPECT_EQ(Counters::of(heap), (Counters{1, 60}));
    auto* small = static_cast<char*>(call(heap, dorv_op_resize, a, 60, 30, 8));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small[29], 'q');
    // Both blocks counted during the move, 60 + 30 = 90; once the old one is released 30 remain.
    EXPECT_EQ(Counters::of(heap), (Counters{1, 30}));
    call(heap, dorv_op_free, small, 30, 0, 8);
}

TEST(Heap, BudgetRefusesSumsThatOverflowAndNegativeLiveBytes) {
    Allocator* heap = dorv_heap_allocator();
    ASSERT_EQ(heap->live_bytes, 0) << "needs a fresh process";
    // With the largest possible budget, a check that simply adds live bytes and request would
    // overflow: 16 + INT64_MAX wraps to a negative number, which looks as if it fits.
    HeapBudget budget(INT64_MAX);
    void* a = call(heap, dorv_op_alloc, nullptr, 0, 16, 8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(call(heap, dorv_op_alloc, nullptr, 0, INT64_MAX, 8), nullptr);  // 16 + max wraps
    EXPECT_EQ(Counters::of(heap), (Counters{1, 16}));
    call(heap, dorv_op_free, a, 16, 0, 8);

    // With a budget set, a negative live count must refuse even one byte, instead of being read as
    // extra room.
    heap->live_bytes = -1;  // a caller that passed back wrong sizes
    EXPECT_EQ(call(heap, dorv_op_alloc, nullptr, 0, 1, 8), nullptr);
    // The counter is shared by the whole process, so it is put back to the true value, as nothing
    // is live here.
    heap->live_bytes = 0;
}

// Entries are made by hand with dorv_dev_reg_note, and the heap's part is to mark them dead, both
// when a resize moves a block away and when a block is freed.
TEST(Heap, BlocksGivenBackAreNotedDead) {
    Allocator* heap = dorv_heap_allocator();
    dorv_dev_reg_enable();
    ASSERT_EQ(dorv_dev_reg_enabled(), 1);
    auto* p = static_cast<char*>(call(heap, dorv_op_alloc, nullptr, 0, 32, 8));
    const auto addr = reinterpret_cast<uint64_t>(p);
    dorv_dev_reg_note(addr, 32, 0, "T", 1);
    EXPECT_EQ(dorv_dev_reg_live(addr), 1);

    auto* q = static_cast<char*>(call(heap, dorv_op_resize, p, 32, 64, 8));
    ASSERT_NE(q, nullptr);
    int64_t freed_at = 0;
    // Asks for the step of death alone; null is passed for the details the test does not need.
    ASSERT_EQ(
        dorv_dev_reg_at(addr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &freed_at), 1);
    EXPECT_EQ(freed_at, 2) << "the moved-from block dies at the step after its note";
    EXPECT_EQ(dorv_dev_reg_count(1), 0) << "the heap does not note new blocks";

    const auto qaddr = reinterpret_cast<uint64_t>(q);
    // The resized block has no entry until this note, so without it the free below would have
    // nothing to mark.
    dorv_dev_reg_note(qaddr, 64, 0, "T", 1);
    call(heap, dorv_op_free, q, 64, 0, 8);
    EXPECT_EQ(dorv_dev_reg_live(qaddr), 0);
    // Both entries are still counted after their blocks have died, so the registry keeps the dead
    // ones.
    EXPECT_EQ(dorv_dev_reg_count(0), 2);
}

}  // namespace
