// The heap allocator: one static Allocator record over the system heap
// (malloc, aligned_alloc, free). Blocks carry no header; the owner passes a
// block's size back with resize and free, and the live counters trust it.
// Every block the heap gives back is noted dead in the allocation registry
// before it is freed.
//
// A request is served at the effective alignment (the one asked for when it
// is 9 or more, else 8), for its size rounded up to a multiple of that
// alignment: by malloc when its own alignment already meets it, else by
// aligned_alloc. The counters see the size asked for, not the rounded one.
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

// A fresh block of n bytes, counted: all of alloc, and resize's first step.
// Null with nothing changed for a size of 0 or less, a request beyond the
// budget, a size that cannot be rounded, or a refusal by the system. Inlined
// into the procedure, which is already reached through a pointer, so an
// alloc is one call from the container to the system heap.
[[gnu::always_inline]] inline void* obtain(Allocator* a, int64_t n, int64_t alignment) noexcept {
    if (n <= 0 || !rt_budget_admits(a, n)) return nullptr;
    const int64_t al = effective_alignment(alignment);
    const int64_t size = rounded_size(n, al);
    if (size == 0) return nullptr;
    // The system heap's own alignment (16 on x86-64) already meets the small
    // alignments, so they skip aligned_alloc's extra checks.
    void* block = al <= malloc_alignment
                      ? malloc(static_cast<size_t>(size))
                      : aligned_alloc(static_cast<size_t>(al), static_cast<size_t>(size));
    if (block == nullptr) return nullptr;
    count_blocks(a, 1, n);
    return block;
}

// All of free, and resize's last step; inlined like obtain. The death is
// noted before the block is released. The registry's own off-switch is
// tested here first to spare the call on every free.
[[gnu::always_inline]] inline void* release(Allocator* a, void* block, int64_t size) noexcept {
    if (block == nullptr) return nullptr;
    if (dorv_reg_on != 0) dorv_dev_reg_dead(reinterpret_cast<uint64_t>(block));
    count_blocks(a, -1, -size);
    free(block);
    return nullptr;
}

// The heap never resizes in place: a new block, a copy, the old one freed.
// Under a budget the new block is counted while the old one is still live,
// so the rule is applied to the new size in full. A shrink passes or fails
// that same rule; it is not refused merely for being a shrink.
[[gnu::noinline]] void* resize(Allocator* a, void* old, int64_t old_size, int64_t n, int64_t alignment) noexcept {
    void* block = obtain(a, n, alignment);
    if (block == nullptr || old == nullptr) return block;
    if (old_size > 0) memcpy(block, old, static_cast<size_t>(old_size < n ? old_size : n));
    release(a, old, old_size);
    return block;
}

// The heap's procedure, reached only through dorv_heap's proc field.
void* heap_proc(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
                int64_t alignment) noexcept {
    if (op == dorv_op_alloc) return obtain(a, new_size, alignment);
    if (op == dorv_op_free) return release(a, old, old_size);
    if (op == dorv_op_resize) return resize(a, old, old_size, new_size, alignment);
    return nullptr;  // free_all never reaches the heap: it lacks can_free_all
}

}  // namespace

constinit Allocator dorv_heap = {
    heap_proc, nullptr, dorv_can_alloc | dorv_can_resize | dorv_can_free, 0, 0, 0, 0,
};

}  // namespace dorv
