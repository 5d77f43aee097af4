/* Typed error signallers and the runtime's fatal reporters. Every report
 * begins with the site text and ends the process with status 134. */
#ifndef DORV_REPORT_H
#define DORV_REPORT_H

#include "types.h"

DORV_BEGIN_DECLS

typedef struct BoundsError {
    int64_t start;
    int64_t end;
    int64_t length;
} BoundsError;

typedef struct ArithError {
    int32_t kind; /* 0 div by zero, 1 rem by zero, 2 quotient overflow, 3 rem overflow, else cast */
    int64_t a;
    int64_t b;
} ArithError;

DORV_API extern const char dorv_bounds_name[]; /* "BoundsError", 11 bytes */
DORV_API extern const char dorv_arith_name[];  /* "ArithError", 10 bytes */

/* Each returns only with the transfer slot set. */
DORV_API void dorv_bounds_error(const char* site, int64_t site_len, int64_t index, int64_t length,
                                RestartNode** slot) DORV_NOEXCEPT;
DORV_API void dorv_slice_error(const char* site, int64_t site_len, int64_t start, int64_t end,
                               int64_t length, RestartNode** slot) DORV_NOEXCEPT;
DORV_API void dorv_slice_promise_error(const char* site, int64_t site_len, int64_t count,
                                       RestartNode** slot) DORV_NOEXCEPT;
DORV_API void dorv_arith_error(const char* site, int64_t site_len, int32_t kind, int64_t a,
                               int64_t b, RestartNode** slot) DORV_NOEXCEPT;

DORV_API DORV_NORETURN void dorv_bounds_fail(const char* site, int64_t site_len, int64_t index,
                                             int64_t length) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_vec_bounds_fail(const char* site, int64_t site_len,
                                                 int64_t index, int64_t length) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_slice_fail(const char* site, int64_t site_len, int64_t start,
                                            int64_t end, int64_t length) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_slice_promise_fail(const char* site, int64_t site_len,
                                                    int64_t count) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_vec_stale_fail(const char* site, int64_t site_len,
                                                int64_t made_epoch,
                                                int64_t current_epoch) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_region_only_fail(const char* site,
                                                  int64_t site_len) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_null_alloc_fail(const char* site,
                                                 int64_t site_len) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_free_all_fail(const char* site, int64_t site_len) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_restart_fail(const char* site, int64_t site_len,
                                              const char* name, int64_t name_len) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_restart_args_fail(const char* site, int64_t site_len,
                                                   const char* name, int64_t name_len,
                                                   const char* params, int64_t params_len,
                                                   const char* given,
                                                   int64_t given_len) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_restart_unarmed(const char* site, int64_t site_len,
                                                 const char* name, int64_t name_len,
                                                 const char* params,
                                                 int64_t params_len) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_transfer_fail(const char* site, int64_t site_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
