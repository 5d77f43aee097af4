/* Clocks, sleeping and environment lookups. Times are nanoseconds. */
#ifndef DORV_CLOCK_H
#define DORV_CLOCK_H

#include "types.h"

DORV_BEGIN_DECLS

DORV_API int64_t dorv_monotonic_ns(void) DORV_NOEXCEPT;
DORV_API int64_t dorv_unix_ns(void) DORV_NOEXCEPT;
DORV_API void dorv_sleep_ns(int64_t ns) DORV_NOEXCEPT;
/* *out_len is -1 when the variable is not set. */
DORV_API const char* dorv_getenv(const char* name, int64_t name_len,
                                 int64_t* out_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
