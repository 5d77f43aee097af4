/** @file
 * The result buffer: the printed form of one result at a time.
 *
 * The program thread writes a result with dorv_dev_result_begin, any
 * number of appends, then dorv_dev_result_end. The development host reads
 * the latest complete result from any thread with dorv_dev_result_read.
 * The buffer is 4096 bytes. An append that does not fit is cut, and the
 * result then ends in "..." within the 4096 bytes. A generation word is
 * odd while a result is being written, and each completed result raises it
 * by 2. A reader copies, checks that the word did not move, and tries up
 * to 64 times without waiting; it never blocks the writer. Nothing here
 * allocates, fails or reports. */
#ifndef DORV_DEV_RESULT_H
#define DORV_DEV_RESULT_H

#include "types.h"

DORV_BEGIN_DECLS

/** Starts a new result: the generation word turns odd and the text is
 *  emptied. */
DORV_API void dorv_dev_result_begin(void) DORV_NOEXCEPT;
/** Appends len raw bytes (none for len <= 0). */
DORV_API void dorv_dev_emit(const void* data, int64_t len) DORV_NOEXCEPT;
/** Appends value in decimal. */
DORV_API void dorv_dev_emit_u64(uint64_t value) DORV_NOEXCEPT;
/** Appends value in decimal, with a minus sign when negative. */
DORV_API void dorv_dev_emit_i64(int64_t value) DORV_NOEXCEPT;
/** Appends value as "%g" would, or "nan" for every NaN. */
DORV_API void dorv_dev_emit_f64(double value) DORV_NOEXCEPT;
/** Appends the text between double quotes, escaped as dorv_escape_bytes
 *  escapes. Each piece is a separate append, so an escape that meets the
 *  end of the buffer is cut inside. */
DORV_API void dorv_dev_emit_str(const void* data, int64_t len) DORV_NOEXCEPT;
/** Ends the result. A cut result gets its "..." at bytes 4093 to 4095. The
 *  generation word turns even, publishing the result. */
DORV_API void dorv_dev_result_end(void) DORV_NOEXCEPT;
/** Returns the buffer's size, 4096. */
DORV_API int32_t dorv_dev_result_cap(void) DORV_NOEXCEPT;
/** Copies the latest complete result (at most cap bytes, not
 *  NUL-terminated) to dst. Stores its number (generation / 2) in *gen_out
 *  and the bytes copied in *len_out; both pointers are required. Returns 1.
 *  Returns 0, with length 0 and the current number, when 64 tries all
 *  found a result being written. Safe from any thread. */
DORV_API int32_t dorv_dev_result_read(void* dst, uint64_t cap, uint64_t* gen_out,
                                      uint64_t* len_out) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
