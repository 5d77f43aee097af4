/* The watch table: 64 named values or running statistics, set by the
 * program thread and read by the development host from any thread. */
#ifndef DORV_DEV_WATCH_H
#define DORV_DEV_WATCH_H

#include "types.h"

DORV_BEGIN_DECLS

DORV_API void dorv_dev_watch_enable(int32_t flag) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_enabled(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_begin(const char* name) DORV_NOEXCEPT;
DORV_API void dorv_dev_watch_emit(const void* data, int64_t len) DORV_NOEXCEPT;
DORV_API void dorv_dev_watch_emit_i64(int64_t value) DORV_NOEXCEPT;
DORV_API void dorv_dev_watch_emit_u64(uint64_t value) DORV_NOEXCEPT;
DORV_API void dorv_dev_watch_emit_f64(double value) DORV_NOEXCEPT;
DORV_API void dorv_dev_watch_emit_str(const void* data, int64_t len) DORV_NOEXCEPT;
DORV_API void dorv_dev_watch_end(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_i64(const char* name, int64_t value) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_u64(const char* name, uint64_t value) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_f64(const char* name, double value) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_str(const char* name, const char* value) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_num_i64(const char* name, int64_t sample) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_num_f64(const char* name, double sample) DORV_NOEXCEPT;
DORV_API void dorv_dev_watch_reset(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_count(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_overflowed(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_read(uint32_t index, char* name_buf, uint64_t name_cap,
                                     char* val_buf, uint64_t val_cap,
                                     uint64_t* len_out) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_name_cap(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_watch_val_cap(void) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
