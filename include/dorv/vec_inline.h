/** @file
 * Inline forms of the vector's hot entry points, for compiled code that
 * pushes and indexes in its own loops. Each handles only the common case
 * inline (a fresh vector, room for the element, an index inside, an element
 * size above 0) and hands every other case to its entry point with the same
 * arguments: a stale vector, a full one (growth and its refusal), an index
 * or slice outside the vector, zero-size elements. The result is therefore
 * always exactly the entry point's, reports and conditions included. The
 * run form of push keeps a vector's fields in registers over a loop of
 * pushes onto it.
 * Included by vec.h, after the entry points' declarations. */
#ifndef DORV_VEC_INLINE_H
#define DORV_VEC_INLINE_H

#include <string.h>

#include "vec.h"

DORV_BEGIN_DECLS

/** The staleness check's passing side: no allocator, or the allocator still
 *  at the epoch the vector recorded. */
DORV_INLINE bool dorv_vec_fresh_inline(const Vec* v) DORV_NOEXCEPT {
    const Allocator* a = v->allocator;
    return a == NULL || a->epoch == v->epoch;
}

/** dorv_vec_push. With a constant element size the copy is one typed load
 *  and store. The element may lie in the vector's own storage: without
 *  growth nothing moves, and a different slot never overlaps the free one. */
DORV_INLINE bool dorv_vec_push_inline(Vec* v, const void* element, int64_t elem_size, int64_t align,
                                      const char* site, int64_t site_len) DORV_NOEXCEPT {
    const int64_t len = v->len;
    if (DORV_LIKELY(elem_size > 0 && dorv_vec_fresh_inline(v) && len < v->cap)) {
        memcpy((unsigned char*)v->data + len * elem_size, element, (size_t)elem_size);
        v->len = len + 1;
        return true;
    }
    return dorv_vec_push(v, element, elem_size, align, site, site_len);
}

/** dorv_vec_at: the element's address, or the entry point's bounds road.
 *  A null result means a transfer is under way: the caller may test the
 *  result instead of the slot. */
DORV_INLINE void* dorv_vec_at_inline(const Vec* v, int32_t index, int64_t elem_size,
                                     const char* site, int64_t site_len,
                                     RestartNode** slot) DORV_NOEXCEPT {
    const int64_t i = index;
    void* outside;
    if (DORV_LIKELY(elem_size > 0 && dorv_vec_fresh_inline(v) && (uint64_t)i < (uint64_t)v->len))
        return (unsigned char*)v->data + i * elem_size;
    outside = dorv_vec_at(v, index, elem_size, site, site_len, slot);
    /* For elements of 1 byte or more this road either does not return (a
     * stale vector, an unhandled index) or gives null with the transfer slot
     * set. Saying null here lets a caller that leaves its loop on a null
     * result keep the record's fields in registers across the loop. */
    return elem_size > 0 ? NULL : outside;
}

/** dorv_vec_len. */
DORV_INLINE int64_t dorv_vec_len_inline(const Vec* v, const char* site,
                                        int64_t site_len) DORV_NOEXCEPT {
    if (DORV_LIKELY(dorv_vec_fresh_inline(v))) return v->len;
    return dorv_vec_len(v, site, site_len);
}

/** dorv_vec_as_slice: a negative end means the end of the vector. The
 *  address is computed as an integer, so an empty vector without storage
 *  gives a null slice, as the entry point does. */
DORV_INLINE void dorv_vec_as_slice_inline(const Vec* v, Slice* out, int32_t start, int32_t end,
                                          int64_t elem_size, const char* site, int64_t site_len,
                                          RestartNode** slot) DORV_NOEXCEPT {
    const int64_t len = v->len;
    const int64_t first = start;
    const int64_t last = end < 0 ? len : end;
    if (DORV_LIKELY(elem_size > 0 && dorv_vec_fresh_inline(v) && first >= 0 && last <= len &&
                    first <= last)) {
        out->data = (void*)((uintptr_t)v->data + (uintptr_t)(first * elem_size));
        out->len = last - first;
        return;
    }
    dorv_vec_as_slice(v, out, start, end, elem_size, site, site_len, slot);
}

/** @name The run form of push
 *  A run is a sequence of pushes onto one vector, for the loop that fills
 *  it: `dorv_vec_run_open`, any number of `dorv_vec_run_push`, then
 *  `dorv_vec_run_close`. Each push gives exactly what `dorv_vec_push` with
 *  the same arguments would give at that point, reports and failure info
 *  included, and after the close the vector is exactly what those pushes
 *  would have left. Open copies the record's fields into the run (a local
 *  whose address is given to nothing else), so that a push with room is a
 *  compare and a store in registers: neither the record's fields nor the
 *  allocator's epoch are read again, and `len` reaches the record only at
 *  the close or before a call to the entry point. A push without room
 *  (growth, its refusal, a stale vector, an element size of 0) hands the
 *  run's length back to the record, calls `dorv_vec_push` and takes the
 *  fields again.
 *
 *  While a run is open:
 *  - no other operation may touch the vector (no other push, len, at,
 *    slice, reserve, free or clone of it, and no second run on it): its
 *    record's `len` is out of date and its storage may move at the run's
 *    next push;
 *  - nothing may free everything in the vector's allocator
 *    (`dorv_alloc_free_all`, `dorv_arena_destroy`): the run checked the
 *    vector's staleness once, at the open, and would go on writing into
 *    storage that was released;
 *  - anything else may happen: calls of other code, other containers on the
 *    same allocator, a change of the context allocator (a vector without an
 *    allocator takes the one current at its first growth, as with the
 *    entry point).
 *
 *  The run's `len` may be read while it is open: it is the vector's length
 *  so far. Close the run on every way out of the loop, before the vector's
 *  next use; a run left without its close leaves the record's `len` short
 *  by the run's pushes. A stale vector is not reported at the open: its
 *  first push reaches the entry point, which reports it, so a run that
 *  pushes nothing behaves as no push at all.
 *  @{ */

/** An open run of pushes onto the vector `vec`. */
typedef struct DorvVecRun {
    unsigned char* data; /**< The vector's storage as of the last growth. */
    int64_t len;         /**< Elements in use, the run's pushes included. */
    int64_t cap;         /**< The storage's capacity; -1 for a stale vector. */
    Vec* vec;            /**< The vector; its len is written back at the close. */
} DorvVecRun;

/** Opens a run on v: takes its fields and makes the staleness check once.
 *  A stale vector sends every push of the run to the entry point. */
DORV_INLINE void dorv_vec_run_open(DorvVecRun* run, Vec* v) DORV_NOEXCEPT {
    run->vec = v;
    run->data = (unsigned char*)v->data;
    run->len = v->len;
    run->cap = dorv_vec_fresh_inline(v) ? v->cap : -1;
}

/** The road of a push without room: dorv_vec_push on the record brought up
 *  to date, then its fields taken again. An element of up to 64 bytes is
 *  handed on as a copy made here, so that the caller's element needs an
 *  address only on this road (its bytes are the same, so the result is
 *  too); a larger one is handed on where it lies, and the entry point finds
 *  it again if it lies in the storage that growth moves. */
DORV_INLINE bool dorv_vec_run_push_on(DorvVecRun* run, const void* element, int64_t elem_size,
                                      int64_t align, const char* site,
                                      int64_t site_len) DORV_NOEXCEPT {
    Vec* const v = run->vec;
    bool pushed;
    v->len = run->len;
    if (elem_size > 0 && elem_size <= 64) {
        unsigned char copy[64];
        memcpy(copy, element, (size_t)elem_size);
        pushed = dorv_vec_push(v, copy, elem_size, align, site, site_len);
    } else {
        pushed = dorv_vec_push(v, element, elem_size, align, site, site_len);
    }
    run->data = (unsigned char*)v->data;
    run->len = v->len;
    run->cap = v->cap;
    return pushed;
}

/** dorv_vec_push within a run, with the entry point's result. With a
 *  constant element size the push with room is one typed store. */
DORV_INLINE bool dorv_vec_run_push(DorvVecRun* run, const void* element, int64_t elem_size,
                                   int64_t align, const char* site,
                                   int64_t site_len) DORV_NOEXCEPT {
    const int64_t len = run->len;
    if (DORV_LIKELY(elem_size > 0 && len < run->cap)) {
        memcpy(run->data + len * elem_size, element, (size_t)elem_size);
        run->len = len + 1;
        return true;
    }
    return dorv_vec_run_push_on(run, element, elem_size, align, site, site_len);
}

/** Closes the run: the vector's len becomes the run's. */
DORV_INLINE void dorv_vec_run_close(DorvVecRun* run) DORV_NOEXCEPT { run->vec->len = run->len; }

/** @} */

DORV_END_DECLS

#endif
