/** @file
 * Clocks, sleeping and environment lookups.
 *
 * Times are signed 64-bit nanoseconds, and a clock that cannot be read
 * reads 0. None of these services allocates, reports a failure or ends
 * the process. */
#ifndef DORV_CLOCK_H
#define DORV_CLOCK_H

#include "types.h"

DORV_BEGIN_DECLS

/** Returns the nanoseconds elapsed on the monotonic clock since the
 *  process's first call, which returns 0. */
DORV_API int64_t dorv_monotonic_ns(void) DORV_NOEXCEPT;
/** Returns the nanoseconds since the Unix epoch on the wall clock. */
DORV_API int64_t dorv_unix_ns(void) DORV_NOEXCEPT;
/** Sleeps ns nanoseconds, going on with the remaining time after an
 *  interruption by a signal; ns <= 0 returns at once. */
DORV_API void dorv_sleep_ns(int64_t ns) DORV_NOEXCEPT;
/** Looks up the environment variable name (up to 4095 bytes, no NUL).
 *  Returns its value, owned by the environment and valid until it
 *  changes, and stores its length in *out_len. An unset variable, or a
 *  name that cannot be looked up, gives a static empty text and length
 *  -1; a variable set to the empty text gives length 0. */
DORV_API const char* dorv_getenv(const char* name, int64_t name_len,
                                 int64_t* out_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
