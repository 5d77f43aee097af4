/** @file
 * Inline forms of the vector's hot entry points, for compiled code that
 * pushes and indexes in its own loops. Each handles only the common case
 * inline (a fresh vector, room for the element, an index inside, an element
 * size above 0) and hands every other case to its entry point with the same
 * arguments: a stale vector, a full one (growth and its refusal), an index
 * or slice outside the vector, zero-size elements. The result is therefore
 * always exactly the entry point's, reports and conditions included.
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
DORV_INLINE bool dorv_vec_push_inline(Vec* v, const void* element, int64_t elem_size,
                                      int64_t align, const char* site,
                                      int64_t site_len) DORV_NOEXCEPT {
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
    if (DORV_LIKELY(elem_size > 0 && dorv_vec_fresh_inline(v) &&
                    (uint64_t)i < (uint64_t)v->len))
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

DORV_END_DECLS

#endif
