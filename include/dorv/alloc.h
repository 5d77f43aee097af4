/** @file
 * The allocator record and its procedure protocol, the context allocator,
 * the allocation-failure info, the heap, and arenas.
 *
 * An allocator is one Allocator record. Its procedure serves every
 * operation (alloc, resize, free, free-all), and callers reach it only
 * through the record. Allocators keep no block headers, so callers pass a
 * block's size back on resize and free. Containers hold a non-owning
 * pointer to their allocator, together with the allocator's epoch at the
 * moment they took it. Each free-all raises the epoch, and a container
 * whose recorded epoch differs is stale: its next use ends the process
 * with the stale report. The heap is one static record that frees single
 * blocks. An arena is a region allocator: blocks are cut from one fixed
 * region, and they go back only all at once, by free-all or destruction.
 * Before a container asks for storage it records the request in the
 * allocation-failure info. After a refused request the three getters
 * describe what was asked, for compiled code's own out-of-memory report.
 * None of this state is locked; it belongs to the program's one thread. */
#ifndef DORV_ALLOC_H
#define DORV_ALLOC_H

#include "types.h"

DORV_BEGIN_DECLS

/** The allocator record (below). */
typedef struct Allocator Allocator;

/** An allocator's procedure: (allocator, op, old block, old size, new
 *  size, alignment). Returns the block, or null. For alloc, old is null
 *  and old size 0. For resize, the result holds the first min(old size,
 *  new size) bytes of old; a null result leaves old untouched and still
 *  valid. free and free-all return null. An op the procedure does not
 *  serve returns null and changes nothing. A procedure never reports
 *  anything itself. */
typedef void* (*AllocProc)(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
                           int64_t alignment);

/** An allocator. A new record is zero in every field but proc, state and
 *  flags. */
struct Allocator {
    AllocProc proc;      /**< Serves every op. */
    void* state;         /**< An arena's ArenaRegion; null for the heap. */
    uint32_t flags;      /**< Capability bits, 1 << op (dorv_can_*). */
    int64_t epoch;       /**< Completed free-alls; never decreases. */
    int64_t live_blocks; /**< Blocks handed out and not given back. */
    int64_t live_bytes;  /**< Requested bytes of those blocks. */
    int64_t budget;      /**< Limit on live_bytes; 0 is none. */
};

/** The op codes of an AllocProc. */
enum {
    dorv_op_alloc = 0,    /**< A new block of new size at alignment. */
    dorv_op_resize = 1,   /**< A block holding old's bytes; null old allocates. */
    dorv_op_free = 2,     /**< Gives old (of old size) back. */
    dorv_op_free_all = 3, /**< Gives every block back at once. */
};

/** Capability bits of Allocator.flags. Every allocator serves alloc and
 *  resize; only can_free and can_free_all are tested. */
enum {
    dorv_can_alloc = 1u << dorv_op_alloc,       /**< Serves alloc. */
    dorv_can_resize = 1u << dorv_op_resize,     /**< Serves resize. */
    dorv_can_free = 1u << dorv_op_free,         /**< Takes single blocks back. */
    dorv_can_free_all = 1u << dorv_op_free_all, /**< Releases everything at once. */
};

/** An arena's region. Invariant: 0 <= top <= high_water <= capacity. */
typedef struct ArenaRegion {
    void* base;         /**< Start of the region; never moves. */
    int64_t capacity;   /**< Size of the region in bytes. */
    int64_t top;        /**< Offset of the first byte not handed out. */
    int64_t high_water; /**< Largest top reached; free-all keeps it. */
} ArenaRegion;

/** Returns the context allocator, never null: the heap at start. Containers
 *  without an allocator take it at their first growth. */
DORV_API Allocator* dorv_context_allocator(void) DORV_NOEXCEPT;
/** Makes a the context allocator (a null a changes nothing). Returns the
 *  one current before, for dorv_context_restore at the end of the scope. */
DORV_API Allocator* dorv_context_set(Allocator* a) DORV_NOEXCEPT;
/** Makes prev the context allocator again; a null prev changes nothing. */
DORV_API void dorv_context_restore(Allocator* prev) DORV_NOEXCEPT;
/** Returns the heap's static record. The heap serves alloc, resize and
 *  free over the system heap (at least 8-byte aligned) and honours a
 *  budget. It never resizes in place. It notes each block it frees or
 *  moves away from as dead in the allocation registry. */
DORV_API Allocator* dorv_heap_allocator(void) DORV_NOEXCEPT;

/** True when a is not null and can free single blocks. */
DORV_API bool dorv_alloc_can_free(const Allocator* a) DORV_NOEXCEPT;
/** True when a is not null and offers free-all. */
DORV_API bool dorv_alloc_can_free_all(const Allocator* a) DORV_NOEXCEPT;
/** Returns a's epoch; 0 for a null a. */
DORV_API int64_t dorv_alloc_epoch(const Allocator* a) DORV_NOEXCEPT;
/** Returns a's live block count; 0 for a null a. */
DORV_API int64_t dorv_alloc_live_blocks(const Allocator* a) DORV_NOEXCEPT;
/** Returns a's budget (0 is no limit); 0 for a null a. */
DORV_API int64_t dorv_alloc_budget(const Allocator* a) DORV_NOEXCEPT;
/** Sets a's budget to n, or to 0 (no limit) when n is 0 or less. A null a
 *  is ignored. A request that would take live bytes past the budget is
 *  refused; one that fills it exactly succeeds. */
DORV_API void dorv_alloc_set_budget(Allocator* a, int64_t n) DORV_NOEXCEPT;
/** Releases every block of a at once and raises its epoch, so every
 *  container made on a before is stale from now on. A null a ends with
 *  the NullAllocator report, and an allocator without free-all (the heap)
 *  with the NoFreeAll report. */
DORV_API void dorv_alloc_free_all(Allocator* a, const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Returns when a is a region allocator (it cannot free single blocks).
 *  Compiled code calls it before it builds a container whose elements own
 *  storage. A null a ends with the NullAllocator report, and an allocator
 *  that can free single blocks with the region-only report. */
DORV_API void dorv_alloc_region_only(const Allocator* a, const char* site,
                                     int64_t site_len) DORV_NOEXCEPT;

/** Returns the byte count of the latest storage request a container made.
 *  It is INT64_MAX when the count could not be computed; 0 before any. */
DORV_API int64_t dorv_alloc_fail_bytes(void) DORV_NOEXCEPT;
/** Returns the alignment of that request; 0 before any. */
DORV_API int64_t dorv_alloc_fail_align(void) DORV_NOEXCEPT;
/** Returns the allocator that request went to; null before any. */
DORV_API Allocator* dorv_alloc_fail_id(void) DORV_NOEXCEPT;
/** Returns a unchanged: the allocator's identity as a value, to compare
 *  with dorv_alloc_fail_id(). */
DORV_API Allocator* dorv_alloc_id(Allocator* a) DORV_NOEXCEPT;

/** Creates an arena of size bytes (1 MiB for 0 or less). Its region is
 *  64-byte aligned. Returns null, with nothing left behind, when memory
 *  cannot be had. The caller owns the arena until dorv_arena_destroy.
 *  Blocks are cut by moving the top. The most recent block grows or shrinks
 *  in place. Single frees do nothing, and free-all makes the whole region
 *  available again. */
DORV_API Allocator* dorv_arena_new(int64_t size) DORV_NOEXCEPT;
/** Destroys a when it is an arena (anything else is left alone). The
 *  record, the region and the region's memory go back to the system, and
 *  the region's blocks die in the registry. If a was the context
 *  allocator, the heap becomes it. Every container built on a dies with
 *  it, without detection. */
DORV_API void dorv_arena_destroy(Allocator* a) DORV_NOEXCEPT;
/** Returns the temporary arena (1 MiB), created on first use and kept by
 *  the runtime. Returns null when it cannot be created; the next call
 *  tries again. Free-all and destruction of it are the caller's to call. */
DORV_API Allocator* dorv_context_temp(void) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
