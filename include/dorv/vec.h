/** @file
 * The growable vector of fixed-size elements.
 *
 * A Vec record lives wherever compiled code puts it. Its elements live in
 * one block from its allocator. Element i is at data + i × element size,
 * and 0 <= len <= cap. Every call passes the element size and alignment;
 * a vector must keep the same pair for its whole life. An all-zero Vec is
 * a valid empty vector: it takes the context allocator at its first
 * growth. Growth gives capacity 4, then doubles; once the capacity is
 * past 2^40 elements it asks for exactly what is needed. It asks the allocator to resize, so an
 * arena extends its most recent vector in place. Elements of size 0 need
 * no storage. Every operation but init and region_only first makes the
 * staleness check. A vector whose allocator released everything since the
 * vector took it is stale, and the stale report ends the process. A
 * refused storage request answers false and leaves the vector as it was,
 * with the allocation-failure info describing the request. Vector
 * operations never note storage in the allocation registry; compiled code
 * does that with dorv_dev_reg_note_vec. */
#ifndef DORV_VEC_H
#define DORV_VEC_H

#include "alloc.h"

DORV_BEGIN_DECLS

/** A vector. The record is the caller's; the storage belongs to the
 *  vector and comes from its allocator. */
typedef struct Vec {
    void* data;           /**< Element storage; null until first obtained. */
    int64_t len;          /**< Elements in use. */
    int64_t cap;          /**< Elements the storage holds. */
    Allocator* allocator; /**< Where storage comes from; not owned; null until bound. */
    int64_t epoch;        /**< The allocator's epoch when the vector took it. */
} Vec;

/** Makes v an empty vector on a, then obtains room for n elements (none
 *  for n <= 0). Whatever v held is overwritten, not released. Returns
 *  false when the storage is refused; v is then still a valid empty vector
 *  on a. A null a ends with the NullAllocator report. */
DORV_API bool dorv_vec_init(Vec* v, Allocator* a, int64_t n, int64_t elem_size, int64_t align,
                            const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Makes room for at least needed elements, binding v to the context
 *  allocator first if it has none. Returns true at once when cap already
 *  suffices, and false when storage is refused. */
DORV_API bool dorv_vec_reserve(Vec* v, int64_t needed, int64_t elem_size, int64_t align,
                               const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Appends a copy of the elem_size bytes at element, growing the storage
 *  when it is full. Returns false when growth is refused; nothing is then
 *  appended. */
DORV_API bool dorv_vec_push(Vec* v, const void* element, int64_t elem_size, int64_t align,
                            const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Returns the number of elements. */
DORV_API int64_t dorv_vec_len(const Vec* v, const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Returns the address of element index. An index outside [0, len)
 *  signals BoundsError {index, index, len}. If a handler or the break hook
 *  takes a restart, the result is null; otherwise dorv_vec_bounds_fail's
 *  report ends the process. The address is valid until the storage next
 *  moves. */
DORV_API void* dorv_vec_at(const Vec* v, int32_t index, int64_t elem_size, const char* site,
                           int64_t site_len, RestartNode** slot) DORV_NOEXCEPT;
/** Writes {element start, end - start} to out; a negative end means len.
 *  A slice outside the vector (start < 0, end > len or start > end)
 *  signals BoundsError {start, end, len}. If a restart is taken, out is
 *  not written; otherwise dorv_slice_fail's report ends the process. The
 *  slice points into the storage and lives until it next moves. */
DORV_API void dorv_vec_as_slice(const Vec* v, Slice* out, int32_t start, int32_t end,
                                int64_t elem_size, const char* site, int64_t site_len,
                                RestartNode** slot) DORV_NOEXCEPT;
/** Gives the storage back when the allocator frees single blocks (on a
 *  region it stays until free-all), then zeroes v. A vector without an
 *  allocator is only zeroed, without the staleness check. */
DORV_API void dorv_vec_free(Vec* v, int64_t elem_size, int64_t align, const char* site,
                            int64_t site_len) DORV_NOEXCEPT;
/** Makes dst a copy of src's elements on a, sized by src's length (the
 *  growth rule), not by its capacity. Whatever dst held is overwritten.
 *  Returns false when storage is refused. src is checked for staleness,
 *  and a null a ends with the NullAllocator report. */
DORV_API bool dorv_vec_clone(Vec* dst, const Vec* src, Allocator* a, int64_t elem_size,
                             int64_t align, const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Returns when v's allocator (the context allocator when v has none) is
 *  a region allocator. Otherwise the region-only report ends the process.
 *  Compiled code calls it before filling a vector whose elements own
 *  storage. */
DORV_API void dorv_vec_region_only(const Vec* v, const char* site, int64_t site_len) DORV_NOEXCEPT;

DORV_END_DECLS

/* The inline forms of push, at, len and as-slice, with the same results. */
#include "vec_inline.h"

#endif
