// Arenas and the temporary arena: placement, in-place and moving resize,
// budgets, free-all, destruction, and what memcheck sees after free-all.
#include <dorv/alloc.h>
#include <dorv/dev_reg.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/capture.h"
#include "support/recording_alloc.h"

namespace {

// Drives arenas through the allocator's own entry point with raw op codes, then checks the
// pointers it returns and the counters it leaves behind. Most tests hold an arena in a small owner
// that destroys it at scope end, and read top, capacity and high-water mark straight from the
// region behind the allocator. Tests that destroy an arena as part of the check use plain
// allocator pointers instead. Expected numbers build on each other within a test, so adding or
// reordering a request shifts the ones after it. The last test runs a separate program under
// valgrind and judges its exit status and output.
void* call(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
           int64_t alignment) {
    return a->proc(a, op, old, old_size, new_size, alignment);
}

// The cast is unchecked, so the allocator must be an arena. The reference shows live state and
// must not be used after the arena is destroyed.
const ArenaRegion& region(const Allocator* a) { return *static_cast<ArenaRegion*>(a->state); }

// Offset of p from the arena's base, so expectations read as offsets.
int64_t offset(const Allocator* a, const void* p) {
    // Meaningful only for a pointer into this arena's region, not for the null of a refused
    // request.
    return static_cast<const char*>(p) - static_cast<const char*>(region(a).base);
}

// Owns one arena for the length of a test. The destructor also runs when a failed ASSERT returns
// early.
struct Arena {
    Allocator* a;
    explicit Arena(int64_t size) : a(dorv_arena_new(size)) {}
    ~Arena() { dorv_arena_destroy(a); }
    void* alloc(int64_t n, int64_t alignment) {
        return call(a, dorv_op_alloc, nullptr, 0, n, alignment);
    }
    // The alignment matters when a block has to move; 1 asks for no padding.
    void* resize(void* old, int64_t old_size, int64_t n, int64_t alignment = 1) {
        return call(a, dorv_op_resize, old, old_size, n, alignment);
    }
    int64_t top() const { return region(a).top; }
};

TEST(Arena, NewMakesAnEmptyRegionAlignedTo64) {
    // Sizes of zero or less select the default capacity, while 100 and 1 are kept exactly and not
    // rounded up.
    for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{100}, int64_t{1}}) {
        Arena arena(size);
        ASSERT_NE(arena.a, nullptr);
        const ArenaRegion& r = region(arena.a);
        EXPECT_EQ(r.capacity, size <= 0 ? 1048576 : size);
        EXPECT_EQ(r.top, 0);
        EXPECT_EQ(r.high_water, 0);
        // Chosen: the region is line-aligned, so a 64-aligned offset (map
        // storage) is a 64-aligned address.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r.base) % 64, 0u);
        EXPECT_EQ(arena.a->flags, 11u);
        EXPECT_EQ(arena.a->epoch, 0);
        EXPECT_EQ(arena.a->live_blocks, 0);
        EXPECT_EQ(arena.a->live_bytes, 0);
        // A budget of 0 sets no limit: other tests allocate without ever setting one.
        EXPECT_EQ(arena.a->budget, 0);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizer allocators end the process on absurd sizes instead of refusing.
TEST(Arena, NewGivesNullWhenTheRegionCannotBeHad) {
    EXPECT_EQ(dorv_arena_new(INT64_MAX), nullptr);
    EXPECT_EQ(dorv_arena_new(int64_t{1} << 62), nullptr);
}
#endif

TEST(Arena, PlacementPadsToTheAlignmentByTrueDivision) {
    Arena arena(100);
    void* first = arena.alloc(10, 1);
    EXPECT_EQ(offset(arena.a, first), 0);
    // The top is 10 here, so 6 bytes of padding bring the block to 16 and its 8 bytes end at 24.
    void* second = arena.alloc(8, 8);
    EXPECT_EQ(offset(arena.a, second), 16);
    EXPECT_EQ(arena.top(), 24);
    // Alignments that are not powers of two are honoured too.
    EXPECT_EQ(offset(arena.a, arena.alloc(1, 12)), 24);
    // The top is 25, and the next multiple of 3 is 27. Rounding with a bit mask would give 25
    // here, and 32 instead of 24 for the alignment of 12 above.
    EXPECT_EQ(offset(arena.a, arena.alloc(1, 3)), 27);
    // An alignment of zero or less adds no padding, so this block and the next sit directly at the
    // top, 28 and 29.
    EXPECT_EQ(offset(arena.a, arena.alloc(1, 0)), 28);
    EXPECT_EQ(offset(arena.a, arena.alloc(1, -8)), 29);
    EXPECT_EQ(offset(arena.a, arena.alloc(2, 64)), 64);
    EXPECT_EQ(arena.a->live_blocks, 7);
    // Padding is not counted: the blocks add up to 24 bytes although the top has reached 66.
    EXPECT_EQ(arena.a->live_bytes, 10 + 8 + 1 + 1 + 1 + 1 + 2);
    EXPECT_EQ(region(arena.a).high_water, 66);
}

TEST(Arena, RequestsThatDoNotFitGiveNullAndConsumeNoPadding) {
    Arena arena(64);
    ASSERT_NE(arena.alloc(10, 1), nullptr);
    struct Case {
        const char* what;
        int64_t n, alignment;
    };
    // The top is 10 for each case. Alignment 16 moves the start to 16, and 16 + 49 = 65 is one
    // past the capacity. Alignment INT64_MAX puts the start at INT64_MAX itself, where adding even
    // one byte overflows.
    for (Case c : {Case{"one byte too many after padding", 49, 16},
                   {"size 0", 0, 1},
                   {"negative size", -4, 1},
                   {"offset plus size wraps", INT64_MAX, 1},
                   {"padding wraps", 1, INT64_MAX},
                   {"padding past the end", 1, 128}}) {
        EXPECT_EQ(arena.alloc(c.n, c.alignment), nullptr) << c.what;
        // Still 10 and not 16: the padded offset may be stored only once the whole request is
        // known to fit.
        EXPECT_EQ(arena.top(), 10) << c.what;
        EXPECT_EQ(arena.a->live_blocks, 1) << c.what;
        EXPECT_EQ(arena.a->live_bytes, 10) << c.what;
    }
    void* exact = arena.alloc(48, 16);  // offset 16, end 64: exactly full
    EXPECT_EQ(offset(arena.a, exact), 16);
    EXPECT_EQ(arena.top(), 64);
    EXPECT_EQ(arena.alloc(1, 1), nullptr);
}

TEST(Arena, MostRecentBlockResizesInPlace) {
    Arena arena(100);
    arena.alloc(8, 1);
    auto* p = static_cast<char*>(arena.alloc(24, 8));
    memcpy(p, "abcdefgh", 8);
    ASSERT_EQ(arena.top(), 32);

    // The block starts at 8 and ends at the top, 32, so growing it just moves the top to 8 + 40 =
    // 48.
    EXPECT_EQ(arena.resize(p, 24, 40), p);
    EXPECT_EQ(arena.top(), 48);
    EXPECT_EQ(arena.a->live_blocks, 2);
    EXPECT_EQ(arena.a->live_bytes, 8 + 40);

    EXPECT_EQ(arena.resize(p, 40, 12), p);  // a shrink hands the tail back
    EXPECT_EQ(arena.top(), 20);
    EXPECT_EQ(arena.a->live_bytes, 8 + 12);
    EXPECT_EQ(region(arena.a).high_water, 48);

    EXPECT_EQ(arena.resize(p, 12, 92), p);  // up to exactly the capacity
    EXPECT_EQ(arena.top(), 100);
    EXPECT_EQ(arena.resize(p, 92, 93), nullptr);
    // A negative size is refused even in place, whereas size 0 below is accepted.
    EXPECT_EQ(arena.resize(p, 92, -1), nullptr);
    EXPECT_EQ(arena.resize(p, 92, INT64_MAX), nullptr);  // the new top would wrap
    EXPECT_EQ(arena.top(), 100);
    EXPECT_EQ(arena.a->live_bytes, 8 + 92);

    EXPECT_EQ(arena.resize(p, 92, 0), p);  // an empty block, still counted
    EXPECT_EQ(arena.top(), 8);
    EXPECT_EQ(arena.a->live_blocks, 2);
    EXPECT_EQ(arena.a->live_bytes, 8);
    // Neither the resizes nor the refusals touched the bytes, which are still there though the
    // block is now empty.
    EXPECT_EQ(std::string(p, 8), "abcdefgh");
}

TEST(Arena, OtherBlocksMoveAndTheOldStaysCounted) {
    Arena arena(256);
    auto* first = static_cast<char*>(arena.alloc(16, 8));
    memcpy(first, "0123456789abcdef", 16);
    arena.alloc(8, 8);

    // The first block ends at 16 but the top is 24, so it cannot grow where it is. The new block
    // takes 24 to 56, and the old one keeps its bytes and its place in the counters.
    auto* moved = static_cast<char*>(arena.resize(first, 16, 32, 8));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(offset(arena.a, moved), 24);
    EXPECT_EQ(std::string(moved, 16), "0123456789abcdef");
    EXPECT_EQ(std::string(first, 16), "0123456789abcdef");
    EXPECT_EQ(arena.a->live_blocks, 3);
    EXPECT_EQ(arena.a->live_bytes, 16 + 8 + 32);

    // The most recent block given with less than its whole size is not the
    // block at the top: it moves, and the copy takes the size given.
    auto* again = static_cast<char*>(arena.resize(moved, 10, 4, 1));
    EXPECT_EQ(offset(arena.a, again), 56);
    EXPECT_EQ(std::string(again, 4), "0123");

    // A shrink that moves copies only the new size; null old is an alloc.
    EXPECT_EQ(offset(arena.a, arena.resize(nullptr, 0, 4, 4)), 60);
    // Size 0 is refused for a block that would have to move, unlike for the block at the top.
    EXPECT_EQ(arena.resize(first, 16, 0), nullptr);
    EXPECT_EQ(arena.resize(first, 16, 1000), nullptr);
    EXPECT_EQ(arena.top(), 64);
    EXPECT_EQ(arena.a->live_blocks, 5);
}

TEST(Arena, FreeOfOneBlockAndUnknownOpsChangeNothing) {
    Arena arena(64);
    void* p = arena.alloc(16, 8);
    // Memory comes back only through a shrink at the top, free-all or destruction, so a single
    // free leaves the top and counters as they were.
    for (int32_t op : {int32_t{dorv_op_free}, int32_t{4}, int32_t{-1}})
        EXPECT_EQ(call(arena.a, op, p, 16, 0, 8), nullptr);
    EXPECT_EQ(arena.top(), 16);
    EXPECT_EQ(arena.a->live_blocks, 1);
    EXPECT_EQ(arena.a->live_bytes, 16);
}

TEST(Arena, BudgetHoldsEveryGrowthIncludingInPlace) {
    Arena arena(1000);
    dorv_alloc_set_budget(arena.a, 100);
    void* a = arena.alloc(60, 1);
    void* b = arena.alloc(40, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(arena.alloc(1, 1), nullptr);
    // A move keeps the old block counted, so this would need 100 + 61 bytes, not 101. The capacity
    // of 1000 leaves the budget as the only reason to refuse.
    EXPECT_EQ(arena.resize(a, 60, 61), nullptr) << "moving growth";
    EXPECT_EQ(arena.top(), 100);

    // Chosen: growth in place is held to the budget like any other growth,
    // by the bytes it adds; a shrink in place always succeeds.
    EXPECT_EQ(arena.resize(b, 40, 41), nullptr);
    EXPECT_EQ(arena.top(), 100);
    EXPECT_EQ(arena.resize(b, 40, 10), b);
    EXPECT_EQ(arena.a->live_bytes, 70);
    // The shrink left 70 live bytes, and growing by 30 lands on the limit, which is still allowed.
    EXPECT_EQ(arena.resize(b, 10, 40), b) << "back up to exactly the budget";
    EXPECT_EQ(arena.a->live_bytes, 100);
    EXPECT_EQ(arena.top(), 100);
}

TEST(Arena, FreeAllResetsTopAndCountersButKeepsHighWater) {
    Arena arena(128);
    arena.alloc(50, 1);
    arena.alloc(30, 16);
    // 50 rounds up to 64 for the alignment of 16, and 30 more bytes give 94.
    ASSERT_EQ(arena.top(), 94);
    dorv_alloc_free_all(arena.a, "s", 1);
    EXPECT_EQ(arena.top(), 0);
    EXPECT_EQ(arena.a->live_blocks, 0);
    EXPECT_EQ(arena.a->live_bytes, 0);
    EXPECT_EQ(region(arena.a).high_water, 94);
    EXPECT_EQ(dorv_alloc_epoch(arena.a), 1);
    EXPECT_EQ(offset(arena.a, arena.alloc(5, 1)), 0);
    EXPECT_EQ(region(arena.a).high_water, 94);
    dorv_alloc_free_all(arena.a, "s", 1);
    // The epoch counts free-alls, so code holding an old value can tell that its blocks are gone.
    EXPECT_EQ(dorv_alloc_epoch(arena.a), 2);
}

TEST(Arena, FreeAllAndDestroyKillTheRegionInTheRegistry) {
    dorv_dev_reg_enable();
    ASSERT_EQ(dorv_dev_reg_enabled(), 1);
    Allocator* a = dorv_arena_new(256);
    const auto base = reinterpret_cast<uint64_t>(region(a).base);
    static char outside[8];
    const auto out = reinterpret_cast<uint64_t>(outside);
    dorv_dev_reg_note(base, 16, 0, "A", 1);  // step 1
    // The first block of a fresh arena starts at the base, so this record is at base + 64, just
    // past the allocated bytes. It must die too: free-all covers the whole region, not just the
    // part below the top.
    dorv_dev_reg_note(reinterpret_cast<uint64_t>(call(a, 0, nullptr, 0, 64, 8)) + 64, 8, 0, "B",
                      1);                  // 2
    dorv_dev_reg_note(out, 8, 0, "C", 1);  // step 3
    dorv_alloc_free_all(a, "s", 1);        // step 4
    int64_t freed_at = 0;
    EXPECT_EQ(dorv_dev_reg_live(base), 0);
    ASSERT_EQ(
        dorv_dev_reg_at(base, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &freed_at), 1);
    // Steps are absolute: three notes and the free-all make 4. The allocation itself takes no
    // step, but another note before this point would shift the numbers.
    EXPECT_EQ(freed_at, 4);
    ASSERT_EQ(
        dorv_dev_reg_at(base + 64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &freed_at),
        1);
    EXPECT_EQ(freed_at, 4);
    EXPECT_EQ(dorv_dev_reg_live(out), 1);

    // Noted after the free-all, so that destruction has a live record of its own to end.
    dorv_dev_reg_note(base + 32, 8, 0, "D", 1);  // step 5
    dorv_arena_destroy(a);                       // step 6
    ASSERT_EQ(
        dorv_dev_reg_at(base + 32, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &freed_at),
        1);
    EXPECT_EQ(freed_at, 6);
    EXPECT_EQ(dorv_dev_reg_count(1), 1);
}

TEST(Arena, DestroyLeavesWhatIsNotAnArenaAlone) {
    dorv::test::RecordingAllocator rec(dorv_can_alloc | dorv_can_resize | dorv_can_free_all);
    // With the recorder as context, a destroy that wrongly put the heap back would show in the
    // check below.
    dorv_context_set(rec.get());
    dorv_arena_destroy(nullptr);
    dorv_arena_destroy(dorv_heap_allocator());
    dorv_arena_destroy(rec.get());
    EXPECT_EQ(dorv_context_allocator(), rec.get());
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(dorv_heap_allocator()->flags, 7u);
    // The recorder dies with this test, so the context must not keep pointing at it.
    dorv_context_set(dorv_heap_allocator());
}

TEST(Arena, DestroyingTheContextArenaPutsTheHeapBack) {
    Allocator* outer = dorv_arena_new(64);
    Allocator* inner = dorv_arena_new(64);
    // The context holds one allocator, not a stack: setting inner forgets outer.
    dorv_context_set(outer);
    dorv_context_set(inner);
    dorv_arena_destroy(inner);
    EXPECT_EQ(dorv_context_allocator(), dorv_heap_allocator()) << "the heap, not outer";
    dorv_arena_destroy(outer);
    EXPECT_EQ(dorv_context_allocator(), dorv_heap_allocator());
}

TEST(TempArena, MadeOnFirstUseKeptAndRemadeAfterDestruction) {
    Allocator* tmp = dorv_context_temp();
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(dorv_context_temp(), tmp);
    EXPECT_EQ(region(tmp).capacity, 1048576);
    EXPECT_TRUE(dorv_alloc_can_free_all(tmp));
    ASSERT_NE(call(tmp, dorv_op_alloc, nullptr, 0, 1000, 8), nullptr);
    dorv_alloc_free_all(tmp, "s", 1);
    EXPECT_EQ(dorv_context_temp(), tmp) << "free-all keeps the arena";

    dorv_context_set(tmp);
    call(tmp, dorv_op_alloc, nullptr, 0, 1000, 8);
    // This arena is both the context allocator and the temporary one, so destruction has to clear
    // both places.
    dorv_arena_destroy(tmp);
    EXPECT_EQ(dorv_context_allocator(), dorv_heap_allocator());
    Allocator* fresh = dorv_context_temp();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(region(fresh).capacity, 1048576);
    // The new arena may land at the old address, so its counters and epoch, not its pointer, show
    // that it is new.
    EXPECT_EQ(region(fresh).top, 0);
    EXPECT_EQ(region(fresh).high_water, 0);
    EXPECT_EQ(dorv_alloc_epoch(fresh), 0);
    EXPECT_EQ(dorv_context_temp(), fresh);
    dorv_arena_destroy(fresh);
}

// ---- memcheck ------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_sanitizer = true;
#else
// A constant rather than a compiled-out test, so a sanitizer build reports the test as skipped.
constexpr bool under_sanitizer = false;
#endif

// Exit status 99 marks a memcheck error apart from the program's own result, and -q keeps stderr
// empty when there is nothing to report.
dorv::test::Outcome under_memcheck(const char* mode) {
    return dorv::test::run_process({"/usr/bin/valgrind", "--tool=memcheck", "--error-exitcode=99",
                                    "--track-origins=no", "-q",
                                    dorv::test::test_program("arena_memcheck"), mode});
}

TEST(ArenaMemcheck, AReadAfterFreeAllIsUninitialisedAndTheRestIsClean) {
    if (under_sanitizer) GTEST_SKIP() << "valgrind cannot run sanitizer builds";
    // The clean run comes first: it shows that normal arena use raises no report, so the error in
    // the second run belongs to the stale read.
    const auto clean = under_memcheck("clean");
    ASSERT_TRUE(clean.exited) << clean.err;
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(clean.out, "wrote 64 bytes\n");

    const auto stale = under_memcheck("read");
    ASSERT_TRUE(stale.exited) << stale.err;
    EXPECT_EQ(stale.status, 99) << stale.err;
    EXPECT_NE(stale.err.find("uninitialised value"), std::string::npos) << stale.err;
    EXPECT_NE(stale.err.find("main"), std::string::npos) << stale.err;
}

}  // namespace
