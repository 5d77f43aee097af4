/* The type-erased hash map: open addressing, linear probing, Robin Hood
 * placement, backward-shift removal. Key and value sizes, and the hash and
 * equality functions, are passed on every call. */
#ifndef DORV_MAP_H
#define DORV_MAP_H

#include "alloc.h"

DORV_BEGIN_DECLS

typedef struct Map {
    void* storage;        /* 64-byte aligned block; null while there are no slots */
    int64_t count;
    int64_t shift;        /* log2 of the slot count; 0 without storage */
    Allocator* allocator; /* not owned */
    int64_t epoch;
} Map;

/* The map calls these with a transfer slot word of its own. The built-in
 * dorv_key_ functions take fewer arguments and fit these slots when cast. */
typedef uint64_t (*DorvHashFn)(const void* key, uint64_t seed, int64_t key_size,
                               RestartNode** slot);
typedef bool (*DorvEqFn)(const void* probe, const void* stored, int64_t key_size,
                         RestartNode** slot);

DORV_API bool dorv_map_init(Map* m, Allocator* a, int64_t unused_x, int64_t unused_y,
                            const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API void dorv_map_region_only(const Map* m, const char* site,
                                   int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_map_put(Map* m, const void* key, const void* value, int64_t key_size,
                           int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                           int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_map_get(const Map* m, const void* key, void* out, int64_t key_size,
                           int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                           int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_map_has(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                           DorvHashFn hash, DorvEqFn eq, const char* site,
                           int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_map_reserve(Map* m, int64_t want, int64_t key_size, int64_t value_size,
                               DorvHashFn hash, const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_map_remove(Map* m, const void* key, void* out, int64_t key_size,
                              int64_t value_size, DorvHashFn hash, DorvEqFn eq, const char* site,
                              int64_t site_len) DORV_NOEXCEPT;
DORV_API int64_t dorv_map_len(const Map* m, const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_map_next(const Map* m, int64_t* cursor, void* key_out, void* value_out,
                            int64_t key_size, int64_t value_size, const char* site,
                            int64_t site_len) DORV_NOEXCEPT;
DORV_API void dorv_map_free(Map* m, int64_t key_size, int64_t value_size, const char* site,
                            int64_t site_len) DORV_NOEXCEPT;
DORV_API bool dorv_map_clone(Map* dst, const Map* src, Allocator* a, int64_t key_size,
                             int64_t value_size, DorvHashFn hash, const char* site,
                             int64_t site_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
