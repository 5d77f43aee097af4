/* The allocator record and its procedure protocol, the context allocator,
 * the allocation-failure info, the heap, and arenas. */
#ifndef DORV_ALLOC_H
#define DORV_ALLOC_H

#include "types.h"

DORV_BEGIN_DECLS

typedef struct Allocator Allocator;

/* (allocator, op, old block, old size, new size, alignment) -> block or null */
typedef void* (*AllocProc)(Allocator* a, int32_t op, void* old, int64_t old_size,
                           int64_t new_size, int64_t alignment);

struct Allocator {
    AllocProc proc;
    void* state;          /* an arena's ArenaRegion; null for the heap */
    uint32_t flags;       /* capability bits, 1 << op */
    int64_t epoch;        /* completed free-alls */
    int64_t live_blocks;
    int64_t live_bytes;
    int64_t budget;       /* limit on live_bytes; 0 is none */
};

enum {
    dorv_op_alloc = 0,
    dorv_op_resize = 1,
    dorv_op_free = 2,
    dorv_op_free_all = 3,
};

enum {
    dorv_can_alloc = 1u << dorv_op_alloc,
    dorv_can_resize = 1u << dorv_op_resize,
    dorv_can_free = 1u << dorv_op_free,
    dorv_can_free_all = 1u << dorv_op_free_all,
};

typedef struct ArenaRegion {
    void* base;
    int64_t capacity;
    int64_t top;
    int64_t high_water;
} ArenaRegion;

DORV_API Allocator* dorv_context_allocator(void) DORV_NOEXCEPT;
DORV_API Allocator* dorv_context_set(Allocator* a) DORV_NOEXCEPT;
DORV_API void dorv_context_restore(Allocator* prev) DORV_NOEXCEPT;
DORV_API Allocator* dorv_heap_allocator(void) DORV_NOEXCEPT;

DORV_API bool dorv_alloc_can_free(const Allocator* a) DORV_NOEXCEPT;
DORV_API bool dorv_alloc_can_free_all(const Allocator* a) DORV_NOEXCEPT;
DORV_API int64_t dorv_alloc_epoch(const Allocator* a) DORV_NOEXCEPT;
DORV_API int64_t dorv_alloc_live_blocks(const Allocator* a) DORV_NOEXCEPT;
DORV_API int64_t dorv_alloc_budget(const Allocator* a) DORV_NOEXCEPT;
DORV_API void dorv_alloc_set_budget(Allocator* a, int64_t n) DORV_NOEXCEPT;
DORV_API void dorv_alloc_free_all(Allocator* a, const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API void dorv_alloc_region_only(const Allocator* a, const char* site,
                                     int64_t site_len) DORV_NOEXCEPT;

DORV_API int64_t dorv_alloc_fail_bytes(void) DORV_NOEXCEPT;
DORV_API int64_t dorv_alloc_fail_align(void) DORV_NOEXCEPT;
DORV_API Allocator* dorv_alloc_fail_id(void) DORV_NOEXCEPT;
DORV_API Allocator* dorv_alloc_id(Allocator* a) DORV_NOEXCEPT;

DORV_API Allocator* dorv_arena_new(int64_t size) DORV_NOEXCEPT;
DORV_API void dorv_arena_destroy(Allocator* a) DORV_NOEXCEPT;
DORV_API Allocator* dorv_context_temp(void) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
