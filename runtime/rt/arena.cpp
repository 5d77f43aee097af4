// Arenas: region allocators that cut blocks from one fixed stretch of
// memory by moving a top offset, and the temporary arena the runtime makes
// on first use. Single blocks never go back; free-all makes the whole region
// available again, destruction returns it to the system.
//
//   base                              base + top          base + capacity
//   |  block  |pad|  block  |  block  |    (not handed out)   |
//                           ^ the most recent block: it may grow or
//                             shrink where it stands, moving top
//
// Invariant: 0 <= top <= high_water <= capacity. Every offset sum below is
// overflow-checked; a request whose arithmetic would wrap fails with null
// and changes nothing, like any other request that does not fit.
#include <dorv/alloc.h>
#include <dorv/dev_reg.h>
#include <valgrind/memcheck.h>

#include <cstdlib>
#include <cstring>

#include "rt/internal.h"

namespace dorv {
namespace {

constexpr int64_t default_capacity = 0x100000;

// The region is obtained 64-byte aligned rather than with malloc's 16, so
// that an offset aligned to 64 (map storage asks for it) is a 64-byte
// aligned address too. Offsets are still aligned relative to base, so any
// larger alignment holds relative to the region only.
constexpr int64_t region_alignment = 64;

// The temporary arena: null until first use and after it is destroyed.
constinit Allocator* dorv_ctx_tmp = nullptr;

inline ArenaRegion* region_of(const Allocator* a) noexcept {
    return static_cast<ArenaRegion*>(a->state);
}

// The placement invariant, tested wherever top moves.
inline void check_placement(const ArenaRegion* r) noexcept {
    DORV_CHECK(0 <= r->top && r->top <= r->high_water && r->high_water <= r->capacity);
}

// top rounded up to a multiple of alignment (true division, so any
// alignment of 2 or more is honoured; 1 or less adds no padding). False
// when the rounding would overflow.
inline bool padded_offset(int64_t top, int64_t alignment, int64_t* offset) noexcept {
    if (alignment < 2) {
        *offset = top;
        return true;
    }
    int64_t padded = 0;
    if (__builtin_add_overflow(top, alignment - 1, &padded)) return false;
    *offset = (alignment & (alignment - 1)) == 0 ? padded & ~(alignment - 1)
                                                 : padded - padded % alignment;
    return true;
}

// The two live counters, each by its own 8-byte load and store, as the
// heap keeps them (heap.cpp): paired into one 16-byte load and store by the
// vectoriser they lengthen every allocation's chain through memory.
[[gnu::always_inline]] inline void count_block(Allocator* a, int64_t n) noexcept {
    int64_t live_blocks = a->live_blocks + 1;
    asm("" : "+r"(live_blocks));
    a->live_blocks = live_blocks;
    a->live_bytes += n;
}

// Placement of a new block of n > 0 bytes, shared by alloc and the moving
// resize. A block that does not fit consumes no padding. For a power of two
// the padding is a mask, in unsigned arithmetic: top <= capacity and the
// mask is below 2^63, so the sum cannot wrap, and an offset past capacity
// (however large) fails the first test.
inline void* place(Allocator* a, ArenaRegion* r, int64_t n, int64_t alignment) noexcept {
    const int64_t top = r->top, capacity = r->capacity;
    uint64_t offset = static_cast<uint64_t>(top);
    if (alignment >= 2) {
        const auto mask = static_cast<uint64_t>(alignment) - 1;
        if ((alignment & (alignment - 1)) == 0) [[likely]] {
            offset = (offset + mask) & ~mask;
        } else {
            int64_t padded = 0;
            if (!padded_offset(top, alignment, &padded)) return nullptr;
            offset = static_cast<uint64_t>(padded);
        }
    }
    if (offset > static_cast<uint64_t>(capacity) ||
        static_cast<uint64_t>(n) > static_cast<uint64_t>(capacity) - offset)
        return nullptr;
    const int64_t end = static_cast<int64_t>(offset) + n;  // <= capacity
    r->top = end;
    if (end > r->high_water) r->high_water = end;
    check_placement(r);
    count_block(a, n);
    return static_cast<char*>(r->base) + offset;
}

inline void* alloc(Allocator* a, int64_t n, int64_t alignment) noexcept {
    if (n <= 0 || !rt_budget_admits(a, n)) return nullptr;
    return place(a, region_of(a), n, alignment);
}

// The block at old with old_size bytes is the most recent one when it ends
// exactly at top. Compared as offsets, so an old outside the region or a
// negative size never passes.
inline bool is_most_recent(const ArenaRegion* r, const void* old, int64_t old_size,
                           int64_t* old_offset) noexcept {
    if (old == nullptr || old_size < 0) return false;
    const uint64_t off = reinterpret_cast<uintptr_t>(old) - reinterpret_cast<uintptr_t>(r->base);
    if (off > static_cast<uint64_t>(r->top)) return false;
    *old_offset = static_cast<int64_t>(off);
    return old_size == r->top - *old_offset;
}

// The most recent block changes size where it stands. Growth is held to the
// budget like every other growth (only the bytes added are tested); a shrink
// hands the tail back and always succeeds.
inline void* resize_in_place(Allocator* a, ArenaRegion* r, void* old, int64_t old_offset,
                             int64_t old_size, int64_t n) noexcept {
    int64_t new_top = 0;
    if (n < 0 || __builtin_add_overflow(old_offset, n, &new_top) || new_top > r->capacity)
        return nullptr;
    const int64_t growth = n - old_size;  // both in [0, capacity]: no overflow
    if (growth > 0 && !rt_budget_admits(a, growth)) return nullptr;
    r->top = new_top;
    if (new_top > r->high_water) r->high_water = new_top;
    check_placement(r);
    a->live_bytes += growth;
    return old;
}

// Any other block moves: a new one is placed and the contents copied. The
// old bytes stay where they are, counted, until free-all.
inline void* resize(Allocator* a, void* old, int64_t old_size, int64_t n,
                    int64_t alignment) noexcept {
    ArenaRegion* const r = region_of(a);
    int64_t old_offset = 0;
    if (is_most_recent(r, old, old_size, &old_offset))
        return resize_in_place(a, r, old, old_offset, old_size, n);
    void* block = alloc(a, n, alignment);
    if (block != nullptr && old != nullptr && old_size > 0)
        memcpy(block, old, static_cast<size_t>(old_size < n ? old_size : n));
    return block;
}

// Every block noted inside the region dies; memcheck is told the bytes are
// undefined, so a read through a stale pointer is caught under Valgrind.
// The memory stays allocated and its contents are not cleared.
inline void free_all(Allocator* a) noexcept {
    ArenaRegion* const r = region_of(a);
    dorv_dev_reg_dead_range(reinterpret_cast<uint64_t>(r->base), r->capacity);
    VALGRIND_MAKE_MEM_UNDEFINED(r->base, static_cast<size_t>(r->capacity));
    r->top = 0;
    check_placement(r);
    a->live_blocks = 0;
    a->live_bytes = 0;
}

// Region memory for size bytes at region_alignment; aligned_alloc wants a
// size that is a multiple of the alignment.
inline void* obtain_region(int64_t size) noexcept {
    int64_t padded = 0;
    if (__builtin_add_overflow(size, region_alignment - 1, &padded)) return nullptr;
    return aligned_alloc(static_cast<size_t>(region_alignment),
                         static_cast<size_t>(padded & ~(region_alignment - 1)));
}

// Every op but alloc: kept apart so that the bump of alloc, which calls
// nothing, runs without a stack frame.
[[gnu::noinline]] void* other_op(Allocator* a, int32_t op, void* old, int64_t old_size,
                                 int64_t new_size, int64_t alignment) noexcept {
    switch (op) {
        case dorv_op_resize: return resize(a, old, old_size, new_size, alignment);
        case dorv_op_free_all: free_all(a); return nullptr;
        default:  // a single block never goes back to an arena
            return nullptr;
    }
}

// The arena's procedure, reached only through an arena's proc field; it
// also tells an arena from every other allocator.
void* arena_proc(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
                 int64_t alignment) noexcept {
    if (op == dorv_op_alloc) [[likely]]
        return alloc(a, new_size, alignment);
    return other_op(a, op, old, old_size, new_size, alignment);
}

}  // namespace
}  // namespace dorv

extern "C" {

Allocator* dorv_arena_new(int64_t size) noexcept {
    if (size <= 0) size = dorv::default_capacity;
    auto* a = static_cast<Allocator*>(calloc(1, sizeof(Allocator)));
    auto* r = static_cast<ArenaRegion*>(calloc(1, sizeof(ArenaRegion)));
    void* base = a != nullptr && r != nullptr ? dorv::obtain_region(size) : nullptr;
    if (base == nullptr) {
        free(r);
        free(a);
        return nullptr;
    }
    r->base = base;
    r->capacity = size;
    a->proc = dorv::arena_proc;
    a->state = r;
    a->flags = dorv_can_alloc | dorv_can_resize | dorv_can_free_all;
    return a;
}

void dorv_arena_destroy(Allocator* a) noexcept {
    if (a == nullptr || a->proc != dorv::arena_proc) return;
    // The heap comes back, not whatever was current before a.
    if (dorv::dorv_ctx_alloc == a) dorv::dorv_ctx_alloc = &dorv::dorv_heap;
    if (dorv::dorv_ctx_tmp == a) dorv::dorv_ctx_tmp = nullptr;
    ArenaRegion* const r = dorv::region_of(a);
    dorv_dev_reg_dead_range(reinterpret_cast<uint64_t>(r->base), r->capacity);
    free(r->base);
    free(r);
    free(a);
}

// Created on first use and kept; a failed creation is retried next call.
Allocator* dorv_context_temp(void) noexcept {
    if (dorv::dorv_ctx_tmp == nullptr) dorv::dorv_ctx_tmp = dorv_arena_new(dorv::default_capacity);
    return dorv::dorv_ctx_tmp;
}

}  // extern "C"
