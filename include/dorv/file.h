/* Whole-file services. Each answers true or false and leaves a reason:
 * 0 success, 1 missing, 2 denied, 3 other failure, 4 unsupported. */
#ifndef DORV_FILE_H
#define DORV_FILE_H

#include "vec.h"

DORV_BEGIN_DECLS

DORV_API int64_t dorv_file_fail_reason(void) DORV_NOEXCEPT;
DORV_API bool dorv_file_size(const char* path, int64_t path_len, int64_t* out_size) DORV_NOEXCEPT;
DORV_API bool dorv_file_stat(const char* path, int64_t path_len, int64_t* out_size) DORV_NOEXCEPT;
DORV_API bool dorv_file_read(const char* path, int64_t path_len, void* buffer, int64_t capacity,
                             int64_t* out_count) DORV_NOEXCEPT;
DORV_API bool dorv_file_write(const char* path, int64_t path_len, const void* data,
                              int64_t len) DORV_NOEXCEPT;
DORV_API bool dorv_file_delete(const char* path, int64_t path_len) DORV_NOEXCEPT;
DORV_API bool dorv_file_rename(const char* from, int64_t from_len, const char* to,
                               int64_t to_len) DORV_NOEXCEPT;
DORV_API bool dorv_file_mkdir(const char* path, int64_t path_len) DORV_NOEXCEPT;
DORV_API bool dorv_slurp_into(Vec* vec, const char* path, int64_t path_len, int64_t elem_size,
                              const char* site, int64_t site_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
