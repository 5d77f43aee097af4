/** @file
 * The watch table: named values and running statistics for the
 * development host.
 *
 * 64 entries, each with a name of at most 31 characters (longer names are
 * cut, so names that agree in their first 31 characters share an entry).
 * An entry holds a text value of at most 192 bytes; a longer value is cut
 * and ends in "...". Or it holds the statistics of numeric samples:
 * count, min, max, latest and mean. Entries are made by their first
 * setter call and never removed, so an index stays valid. Watching is off
 * until enabled; while it is off every setter returns 0 and changes
 * nothing. A new name when all 64 entries are in use fails and sets the
 * overflow flag for good. The program thread runs every setter. Readers
 * may run on any thread: each entry has a sequence word, odd while it is
 * written, and a read tries up to 64 times without waiting. Nothing here
 * allocates or reports. */
#ifndef DORV_DEV_WATCH_H
#define DORV_DEV_WATCH_H

#include "types.h"

DORV_BEGIN_DECLS

/** Turns watching on (flag not 0) or off. Entries stay readable either
 *  way. Safe from any thread. */
DORV_API void dorv_dev_watch_enable(int32_t flag) DORV_NOEXCEPT;
/** Returns 1 while watching is on. */
DORV_API int32_t dorv_dev_watch_enabled(void) DORV_NOEXCEPT;
/** Opens the entry name (NUL-terminated), made if new, for a text value.
 *  The value is emptied, and the appends that follow build the new one.
 *  Returns 1; returns 0, with no entry open, when watching is off or the
 *  table is full. */
DORV_API int32_t dorv_dev_watch_begin(const char* name) DORV_NOEXCEPT;
/** Appends len raw bytes to the open entry; nothing when none is open. */
DORV_API void dorv_dev_watch_emit(const void* data, int64_t len) DORV_NOEXCEPT;
/** Appends value in decimal to the open entry. */
DORV_API void dorv_dev_watch_emit_i64(int64_t value) DORV_NOEXCEPT;
/** Appends value in decimal to the open entry. */
DORV_API void dorv_dev_watch_emit_u64(uint64_t value) DORV_NOEXCEPT;
/** Appends value as "%g" would ("nan" for every NaN) to the open entry. */
DORV_API void dorv_dev_watch_emit_f64(double value) DORV_NOEXCEPT;
/** Appends the text quoted and escaped, as dorv_dev_emit_str does, to the
 *  open entry. */
DORV_API void dorv_dev_watch_emit_str(const void* data, int64_t len) DORV_NOEXCEPT;
/** Closes the open entry and publishes its value; nothing when none is
 *  open. */
DORV_API void dorv_dev_watch_end(void) DORV_NOEXCEPT;
/** Sets the entry name to value in decimal: begin, one append, end.
 *  Returns what begin returns. */
DORV_API int32_t dorv_dev_watch_i64(const char* name, int64_t value) DORV_NOEXCEPT;
/** Sets the entry name to value in decimal; as dorv_dev_watch_i64. */
DORV_API int32_t dorv_dev_watch_u64(const char* name, uint64_t value) DORV_NOEXCEPT;
/** Sets the entry name to value as "%g"; as dorv_dev_watch_i64. */
DORV_API int32_t dorv_dev_watch_f64(const char* name, double value) DORV_NOEXCEPT;
/** Sets the entry name to the NUL-terminated value, quoted and escaped; as
 *  dorv_dev_watch_i64. */
DORV_API int32_t dorv_dev_watch_str(const char* name, const char* value) DORV_NOEXCEPT;
/** Adds sample, converted to a double, to the statistics of the entry
 *  name. Returns 1, or 0 when watching is off or the table is full. */
DORV_API int32_t dorv_dev_watch_num_i64(const char* name, int64_t sample) DORV_NOEXCEPT;
/** Adds sample to the statistics of the entry name, which reads then show
 *  instead of its text. A NaN changes neither min nor max. Returns 1, or 0
 *  when watching is off or the table is full. */
DORV_API int32_t dorv_dev_watch_num_f64(const char* name, double sample) DORV_NOEXCEPT;
/** Restarts every entry's statistics at its next sample; until then reads
 *  show the old ones. Safe from any thread. */
DORV_API void dorv_dev_watch_reset(void) DORV_NOEXCEPT;
/** Returns the number of entries in use. Safe from any thread. */
DORV_API int32_t dorv_dev_watch_count(void) DORV_NOEXCEPT;
/** Returns 1 once a new name found the table full. Safe from any thread. */
DORV_API int32_t dorv_dev_watch_overflowed(void) DORV_NOEXCEPT;
/** Reads entry index. The name, cut to name_cap - 1 characters and
 *  NUL-terminated, goes to name_buf (untouched when name_cap is 0). A text
 *  value goes to val_buf as at most val_cap bytes, not NUL-terminated.
 *  Statistics go as the NUL-terminated line "n=N  min=...  max=...
 *  last=...  mean=...", cut to val_cap. *len_out (required) gets the
 *  value's length. Returns 1. Returns 0, with length 0, for an index not in
 *  use or when 64 tries all found the entry being written. Safe from any
 *  thread. */
DORV_API int32_t dorv_dev_watch_read(uint32_t index, char* name_buf, uint64_t name_cap,
                                     char* val_buf, uint64_t val_cap,
                                     uint64_t* len_out) DORV_NOEXCEPT;
/** A statistics entry's figures as the program gathered them, unformatted. */
typedef struct WatchStats {
    int32_t numeric; /**< 1 when reads show these statistics, 0 when the entry shows its text */
    int32_t pad;     /**< 0 */
    uint64_t epoch;  /**< the reset epoch these statistics belong to */
    double n;        /**< number of samples */
    double min;      /**< smallest sample */
    double max;      /**< largest sample */
    double last;     /**< latest sample */
    double sum;      /**< sum of the samples; the mean is sum / n */
} WatchStats;

/** Reads the statistics of entry index as numbers into *out (required),
 *  beside dorv_dev_watch_read, which gives them as a line of text rounded
 *  to four decimals. out->numeric says whether the entry shows them now; an
 *  entry whose last write was a text keeps the statistics its next sample
 *  continues. Returns 1. Returns 0, with *out zeroed, for an index not in
 *  use or when 64 tries all found the entry being written. Safe from any
 *  thread. */
DORV_API int32_t dorv_dev_watch_read_stats(uint32_t index, WatchStats* out) DORV_NOEXCEPT;
/** Returns 32: a name buffer that holds any name with its NUL. */
DORV_API int32_t dorv_dev_watch_name_cap(void) DORV_NOEXCEPT;
/** Returns 196: a value buffer that holds any value. */
DORV_API int32_t dorv_dev_watch_val_cap(void) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
