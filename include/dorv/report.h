/** @file
 * Typed error signallers and the runtime's fatal reporters.
 *
 * Compiled code calls a signaller after it has found an index, a slice, a
 * count or an arithmetic operation invalid. The signaller builds a
 * BoundsError or ArithError record on its stack and offers it to the
 * handlers, then to the break hook. It returns only once one of them has
 * stored a restart in the transfer slot; otherwise its report ends the
 * process. Handlers see the record, never the site text. A fatal reporter
 * writes one message to standard error and ends the process with status
 * 134. Every message begins with the site text and ": ". Six reporters end
 * through a named trap, which the trap hook sees first. */
#ifndef DORV_REPORT_H
#define DORV_REPORT_H

#include "types.h"

DORV_BEGIN_DECLS

/** The BoundsError condition record: {index, index, length} for an index,
 *  {start, end, length} for a slice, {0, count, 0} for a promised count. */
typedef struct BoundsError {
    int64_t start;  /**< The index, or the slice's start. */
    int64_t end;    /**< The index, the slice's end, or the count. */
    int64_t length; /**< The length indexed or sliced. */
} BoundsError;

/** The ArithError condition record. */
typedef struct ArithError {
    int32_t kind; /**< 0 division by zero, 1 remainder by zero, 2 quotient
                       overflow, 3 remainder overflow, any other value a
                       cast out of range. */
    int64_t a;    /**< The dividend; for a cast, the type's smallest value. */
    int64_t b;    /**< The divisor; for a cast, the type's largest value. */
} ArithError;

/** "BoundsError" (length 11): the name the break hook gets with a
 *  BoundsError. */
DORV_API extern const char dorv_bounds_name[];
/** "ArithError" (length 10): the name the break hook gets with an
 *  ArithError. */
DORV_API extern const char dorv_arith_name[];

/** Signals BoundsError {index, index, length}. Unhandled, it ends with
 *  dorv_bounds_fail's report. */
DORV_API void dorv_bounds_error(const char* site, int64_t site_len, int64_t index, int64_t length,
                                RestartNode** slot) DORV_NOEXCEPT;
/** Signals BoundsError {start, end, length}. Unhandled, it ends with
 *  dorv_slice_fail's report. */
DORV_API void dorv_slice_error(const char* site, int64_t site_len, int64_t start, int64_t end,
                               int64_t length, RestartNode** slot) DORV_NOEXCEPT;
/** Signals BoundsError {0, count, 0} for a negative count promised behind
 *  a pointer. Unhandled, it ends with dorv_slice_promise_fail's report. */
DORV_API void dorv_slice_promise_error(const char* site, int64_t site_len, int64_t count,
                                       RestartNode** slot) DORV_NOEXCEPT;
/** Signals ArithError {kind, a, b}. Unhandled, it ends with the message of
 *  its kind: "divide by zero: (/ A 0)", "remainder by zero: (% A 0)",
 *  "(/ A B) overflows: ...", "(% A B) overflows: ...", or "this value does
 *  not fit the integer type it is cast to, which holds [A B]". */
DORV_API void dorv_arith_error(const char* site, int64_t site_len, int32_t kind, int64_t a,
                               int64_t b, RestartNode** slot) DORV_NOEXCEPT;

/** Reports "index I is out of bounds for length N". */
DORV_API DORV_NORETURN void dorv_bounds_fail(const char* site, int64_t site_len, int64_t index,
                                             int64_t length) DORV_NOEXCEPT;
/** The same report, for a vector index outside the vector. */
DORV_API DORV_NORETURN void dorv_vec_bounds_fail(const char* site, int64_t site_len, int64_t index,
                                                 int64_t length) DORV_NOEXCEPT;
/** Reports "slice [S E) is out of bounds for length N". */
DORV_API DORV_NORETURN void dorv_slice_fail(const char* site, int64_t site_len, int64_t start,
                                            int64_t end, int64_t length) DORV_NOEXCEPT;
/** Reports a negative count promised behind a pointer, in two lines. */
DORV_API DORV_NORETURN void dorv_slice_promise_fail(const char* site, int64_t site_len,
                                                    int64_t count) DORV_NOEXCEPT;
/** Reports a container used after its allocator released everything,
 *  naming the epoch the container was made at and the allocator's current
 *  one. Vectors, maps and the file services all use it. */
DORV_API DORV_NORETURN void dorv_vec_stale_fail(const char* site, int64_t site_len,
                                                int64_t made_epoch,
                                                int64_t current_epoch) DORV_NOEXCEPT;
/** Reports a container whose elements own storage built on an allocator
 *  that can free single blocks; it belongs on a region allocator. */
DORV_API DORV_NORETURN void dorv_region_only_fail(const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Reports an operation given a null allocator; trap NullAllocator. */
DORV_API DORV_NORETURN void dorv_null_alloc_fail(const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Reports free-all asked of an allocator that lacks it; trap NoFreeAll. */
DORV_API DORV_NORETURN void dorv_free_all_fail(const char* site, int64_t site_len) DORV_NOEXCEPT;
/** Reports "no restart named NAME is active"; trap NoSuchRestart. */
DORV_API DORV_NORETURN void dorv_restart_fail(const char* site, int64_t site_len, const char* name,
                                              int64_t name_len) DORV_NOEXCEPT;
/** Reports "restart NAME takes PARAMS, given GIVEN"; trap RestartArity. */
DORV_API DORV_NORETURN void dorv_restart_args_fail(const char* site, int64_t site_len,
                                                   const char* name, int64_t name_len,
                                                   const char* params, int64_t params_len,
                                                   const char* given,
                                                   int64_t given_len) DORV_NOEXCEPT;
/** Reports a restart with parameters taken without arguments (from the
 *  break loop); trap RestartUnarmed. */
DORV_API DORV_NORETURN void dorv_restart_unarmed(const char* site, int64_t site_len,
                                                 const char* name, int64_t name_len,
                                                 const char* params,
                                                 int64_t params_len) DORV_NOEXCEPT;
/** Reports a defer that invoked a restart; trap TransferFromDefer. */
DORV_API DORV_NORETURN void dorv_transfer_fail(const char* site, int64_t site_len) DORV_NOEXCEPT;

/** Writes the words of the report the condition name (name_len bytes) with
 *  the record at record ends in when nobody takes a restart, without the
 *  site and the final newline ("index 5 is out of bounds for length 3"),
 *  into buf: at most cap - 1 bytes and a NUL. A BoundsError record is read
 *  by its shape: start equal to end an index, {0, negative, 0} a promised
 *  count, anything else a slice. Returns the length of the whole text, as
 *  snprintf does, or 0 (buf emptied) for a name other than BoundsError and
 *  ArithError or a null record. For the development host, which is given
 *  the record at a stop; allocates nothing. */
DORV_API int64_t dorv_condition_words(const char* name, int64_t name_len, const void* record,
                                      char* buf, int64_t cap) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
