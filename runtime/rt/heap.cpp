// The heap allocator: one static Allocator record over the system heap
// (malloc, aligned_alloc, free). Blocks carry no header; the owner passes a
// block's size back with resize and free, and the live counters trust it.
// Every block the heap gives back is noted dead in the allocation registry
// before it is freed.
//
// A request is served at the effective alignment (the one asked for when it
// is 9 or more, else 8): by malloc, for the size asked, when malloc's own
// alignment already meets it, else by aligned_alloc, for the size rounded
// up to a multiple of the alignment as aligned_alloc requires. The
// counters see the size asked for, not the rounded one.
#include <dorv/alloc.h>
#include <dorv/dev_reg.h>

#include <cstdlib>
#include <cstring>

#include "dev/registry.h"
#include "rt/internal.h"

namespace dorv {
namespace {

constexpr int64_t malloc_alignment = alignof(max_align_t);

constexpr int64_t effective_alignment(int64_t alignment) noexcept {
    return alignment >= 9 ? alignment : 8;
}

// n rounded up to a multiple of al, or 0 when that would not fit in 64 bits.
// Alignments are powers of two by contract; any other is still rounded
// correctly, by division, and aligned_alloc has the last word on it.
inline int64_t rounded_size(int64_t n, int64_t al) noexcept {
    int64_t padded = 0;
    if (__builtin_add_overflow(n, al - 1, &padded)) return 0;
    if ((al & (al - 1)) == 0) return padded & ~(al - 1);
    return padded - padded % al;
}

// The two live counters, each moved by its own 8-byte load and store. Left
// to itself the vectoriser pairs them into one 16-byte load and store; after
// an alloc has written them with two 8-byte stores, the free that follows
// would wait on a 16-byte load that cannot be served from those two stores
// in flight. The empty asm hides live_blocks's new value from the vectoriser
// (it costs no instruction), which keeps both updates scalar.
[[gnu::always_inline]] inline void count_blocks(Allocator* a, int64_t blocks,
                                                int64_t bytes) noexcept {
    int64_t live_blocks = a->live_blocks + blocks;
    asm("" : "+r"(live_blocks));
    a->live_blocks = live_blocks;
    a->live_bytes += bytes;
}

// A counted block from the system: malloc when its own alignment (16 on
// x86-64) already meets the effective alignment, so that small alignments
// skip aligned_alloc's extra checks and their sizes need no rounding; else
// aligned_alloc, for the size rounded up as it requires.
[[gnu::always_inline]] inline void* counted(Allocator* a, int64_t n, int64_t al,
                                            int64_t size) noexcept {
    void* block = al <= malloc_alignment
                      ? malloc(static_cast<size_t>(n))
                      : aligned_alloc(static_cast<size_t>(al), static_cast<size_t>(size));
    if (block == nullptr) return nullptr;
    count_blocks(a, 1, n);
    return block;
}

// Every request but the common one: a size of 0 or less, or too large to
// round, or an alignment above malloc's.
[[gnu::noinline]] void* obtain_other(Allocator* a, int64_t n, int64_t alignment) noexcept {
    if (n <= 0 || !rt_budget_admits(a, n)) return nullptr;
    const int64_t al = effective_alignment(alignment);
    const int64_t size = rounded_size(n, al);
    if (size == 0) return nullptr;
    return counted(a, n, al, size);
}

// The budget rule, out of the common road: it reads live_bytes, which the
// road without a budget then needs only after malloc has returned.
[[gnu::cold, gnu::noinline]] bool budget_admits(const Allocator* a, int64_t n) noexcept {
    return rt_budget_admits(a, n);
}

// The sizes that the common road takes: 1 up to the largest that can still
// be rounded up to 16. Anything larger no system serves anyway.
constexpr uint64_t common_sizes = INT64_MAX - (malloc_alignment - 1);

// A fresh block of n bytes, counted: all of alloc, and resize's first step.
// Null with nothing changed for a size of 0 or less, a request beyond the
// budget, a size that cannot be rounded, or a refusal by the system. Inlined
// into the procedure, which is already reached through a pointer, so an
// alloc is one call from the container to the system heap. The common
// request (a size in range at an alignment malloc meets) is told from the
// rest with two compares.
[[gnu::always_inline]] inline void* obtain(Allocator* a, int64_t n, int64_t alignment) noexcept {
    if (alignment > malloc_alignment || static_cast<uint64_t>(n) - 1 >= common_sizes)
        return obtain_other(a, n, alignment);
    if (a->budget > 0 && !budget_admits(a, n)) return nullptr;
    return counted(a, n, malloc_alignment, n);
}

// A free with the registry on: the death is noted before the block goes.
[[gnu::cold, gnu::noinline]] void free_noted_dead(void* block) noexcept {
    dorv_dev_reg_dead(reinterpret_cast<uint64_t>(block));
    free(block);
}

// All of free, and resize's last step; inlined like obtain. The registry's
// own off-switch is tested here first to spare the call on every free. The
// counters move before either call, so that nothing but the block itself
// is kept across a call and the road with the registry off builds no frame.
[[gnu::always_inline]] inline void* release(Allocator* a, void* block, int64_t size) noexcept {
    if (block == nullptr) return nullptr;
    count_blocks(a, -1, -size);
    if (dorv_reg_on != 0) {
        free_noted_dead(block);
    } else {
        free(block);
    }
    return nullptr;
}

// The heap never resizes in place: a new block, a copy, the old one freed.
// Under a budget the new block is counted while the old one is still live,
// so the rule is applied to the new size in full. A shrink passes or fails
// that same rule; it is not refused merely for being a shrink.
inline void* resize(Allocator* a, void* old, int64_t old_size, int64_t n,
                    int64_t alignment) noexcept {
    void* block = obtain(a, n, alignment);
    if (block == nullptr || old == nullptr) return block;
    if (old_size > 0) memcpy(block, old, static_cast<size_t>(old_size < n ? old_size : n));
    release(a, old, old_size);
    return block;
}

// Each op is served by a function of the procedure's own signature, so that
// the procedure passes every call on with a jump, and each road saves only
// the registers it needs: a free, which keeps nothing across its call of
// the system's free, builds no frame at all. GCC's noipa also keeps it
// from cloning a road with fewer arguments, which would cost the jump its
// register moves; clang makes no such clone.
#if defined(__clang__)
#define DORV_HEAP_ROAD [[gnu::noinline]]
#else
#define DORV_HEAP_ROAD [[gnu::noipa]]
#endif
DORV_HEAP_ROAD void* serve_alloc(Allocator* a, int32_t, void*, int64_t, int64_t new_size,
                                 int64_t alignment) noexcept {
    return obtain(a, new_size, alignment);
}

DORV_HEAP_ROAD void* serve_free(Allocator* a, int32_t, void* old, int64_t old_size, int64_t,
                                int64_t) noexcept {
    return release(a, old, old_size);
}

DORV_HEAP_ROAD void* serve_resize(Allocator* a, int32_t, void* old, int64_t old_size,
                                  int64_t new_size, int64_t alignment) noexcept {
    return resize(a, old, old_size, new_size, alignment);
}

// The heap's procedure, reached only through dorv_heap's proc field.
void* heap_proc(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
                int64_t alignment) noexcept {
    if (op == dorv_op_alloc) return serve_alloc(a, op, old, old_size, new_size, alignment);
    if (op == dorv_op_free) return serve_free(a, op, old, old_size, new_size, alignment);
    if (op == dorv_op_resize) return serve_resize(a, op, old, old_size, new_size, alignment);
    return nullptr;  // free_all never reaches the heap: it lacks can_free_all
}

}  // namespace

constinit Allocator dorv_heap = {
    heap_proc, nullptr, dorv_can_alloc | dorv_can_resize | dorv_can_free, 0, 0, 0, 0,
};

}  // namespace dorv
