/* The growable vector of fixed-size elements. Sizes and alignments are
 * passed on every call; an all-zero Vec is a valid empty vector. */
#ifndef DORV_VEC_H
#define DORV_VEC_H

#include "alloc.h"

DORV_BEGIN_DECLS

typedef struct Vec {
    void* data;
    int64_t len;
    int64_t cap;
    Allocator* allocator; /* not owned */
    int64_t epoch;        /* the allocator's epoch when the vector took it */
} Vec;

DORV_API bool dorv_vec_init(Vec* v, Allocator* a, int64_t n, int64_t elem_size, int64_t align,
                            const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_vec_reserve(Vec* v, int64_t needed, int64_t elem_size, int64_t align,
                               const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_vec_push(Vec* v, const void* element, int64_t elem_size, int64_t align,
                            const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API int64_t dorv_vec_len(const Vec* v, const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API void* dorv_vec_at(const Vec* v, int32_t index, int64_t elem_size, const char* site,
                           int64_t site_len, RestartNode** slot) DORV_NOEXCEPT;
DORV_API void dorv_vec_as_slice(const Vec* v, Slice* out, int32_t start, int32_t end,
                                int64_t elem_size, const char* site, int64_t site_len,
                                RestartNode** slot) DORV_NOEXCEPT;
DORV_API void dorv_vec_free(Vec* v, int64_t elem_size, int64_t align, const char* site,
                            int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_vec_clone(Vec* dst, const Vec* src, Allocator* a, int64_t elem_size,
                             int64_t align, const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API void dorv_vec_region_only(const Vec* v, const char* site,
                                   int64_t site_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
