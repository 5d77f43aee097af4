/* The result buffer: the program thread writes one result at a time, the
 * development host reads the latest complete one from any thread. */
#ifndef DORV_DEV_RESULT_H
#define DORV_DEV_RESULT_H

#include "types.h"

DORV_BEGIN_DECLS

DORV_API void dorv_dev_result_begin(void) DORV_NOEXCEPT;
DORV_API void dorv_dev_emit(const void* data, int64_t len) DORV_NOEXCEPT;
DORV_API void dorv_dev_emit_u64(uint64_t value) DORV_NOEXCEPT;
DORV_API void dorv_dev_emit_i64(int64_t value) DORV_NOEXCEPT;
DORV_API void dorv_dev_emit_f64(double value) DORV_NOEXCEPT;
DORV_API void dorv_dev_emit_str(const void* data, int64_t len) DORV_NOEXCEPT;
DORV_API void dorv_dev_result_end(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_result_cap(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_result_read(void* dst, uint64_t cap, uint64_t* gen_out,
                                      uint64_t* len_out) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
