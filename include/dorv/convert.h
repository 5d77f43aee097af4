/** @file
 * Numbers to text and back, and the quoted, escaped form of a text.
 *
 * The number-to-text forms write into a 64-byte buffer the caller owns
 * (compiled code gives each call a fresh one on its stack). The result
 * Bytes points into that buffer: at most 63 bytes, followed by a NUL that
 * the length does not count. Text to number parses a NUL-terminated stack
 * copy of the text. None of these functions allocates or reports an error. */
#ifndef DORV_CONVERT_H
#define DORV_CONVERT_H

#include "types.h"

DORV_BEGIN_DECLS

/** Parses the first 511 bytes of text with strtod. Leading white space is
 *  skipped, the longest valid prefix is read, anything after it is ignored.
 *  Returns 0 for a text with no number; a NUL byte ends the parse. */
DORV_API double dorv_bytes_to_f64(const char* text, int64_t len) DORV_NOEXCEPT;
/** Parses the first 63 bytes of text with strtoll, base 10, in the same
 *  way. Returns 0 for no number, and INT64_MAX or INT64_MIN for a number
 *  out of range. */
DORV_API int64_t dorv_bytes_to_i64(const char* text, int64_t len) DORV_NOEXCEPT;
/** Formats value with "%g" into buffer64 and points out at the text. Every
 *  NaN gives "nan"; the infinities give inf and -inf. */
DORV_API void dorv_f64_to_bytes(double value, char* buffer64, Bytes* out) DORV_NOEXCEPT;
/** Formats value in decimal ("%lld") into buffer64 and points out at it. */
DORV_API void dorv_i64_to_bytes(int64_t value, char* buffer64, Bytes* out) DORV_NOEXCEPT;
/** Formats value in decimal ("%llu") into buffer64 and points out at it. */
DORV_API void dorv_u64_to_bytes(uint64_t value, char* buffer64, Bytes* out) DORV_NOEXCEPT;
/** Writes the text between double quotes into the runtime's static
 *  1024-byte buffer. Tab, line feed, carriage return, the quote and the
 *  backslash become a backslash followed by t, n, r, the quote or the
 *  backslash. Any other byte below 0x20 becomes a backslash, x and two
 *  lower-case hex digits. Every other byte is kept as it is. Once the text
 *  reaches 1015 bytes the rest of the input is cut and "..." is appended.
 *  out is {the static buffer, length}. The next call overwrites the
 *  buffer, so the function is not reentrant. */
DORV_API void dorv_escape_bytes(const char* text, int64_t len, Bytes* out) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
