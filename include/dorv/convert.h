/* Numbers to text and back, and the quoted, escaped form of a text.
 * The number-to-text forms write into a caller's 64-byte buffer. */
#ifndef DORV_CONVERT_H
#define DORV_CONVERT_H

#include "types.h"

DORV_BEGIN_DECLS

DORV_API double dorv_bytes_to_f64(const char* text, int64_t len) DORV_NOEXCEPT;
DORV_API int64_t dorv_bytes_to_i64(const char* text, int64_t len) DORV_NOEXCEPT;
DORV_API void dorv_f64_to_bytes(double value, char* buffer64, Bytes* out) DORV_NOEXCEPT;
DORV_API void dorv_i64_to_bytes(int64_t value, char* buffer64, Bytes* out) DORV_NOEXCEPT;
DORV_API void dorv_u64_to_bytes(uint64_t value, char* buffer64, Bytes* out) DORV_NOEXCEPT;
/* out = {the static escape buffer, length}; the next call overwrites it. */
DORV_API void dorv_escape_bytes(const char* text, int64_t len, Bytes* out) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
