/** @file
 * Whole-file services.
 *
 * Paths are texts (pointer and length, not NUL-terminated). Each is
 * copied into a 4096-byte stack buffer, so a path of 4096 bytes or more,
 * a negative length, or a path holding a NUL is refused before any system
 * call. Each service answers true or false and leaves a reason code,
 * which dorv_file_fail_reason reads: 0 success, 1 missing (or a refused
 * path), 2 denied, 3 any other failure. Code 4, unsupported, is set by no
 * service of this runtime. Files are opened and closed within one call.
 * Nothing is reported on standard error. Only dorv_slurp_into can end the
 * process, with the stale report. The reason code is one process-wide
 * word for the program's one thread. */
#ifndef DORV_FILE_H
#define DORV_FILE_H

#include "vec.h"

DORV_BEGIN_DECLS

/** Returns the reason code of the latest file service (0 before any). */
DORV_API int64_t dorv_file_fail_reason(void) DORV_NOEXCEPT;
/** Stores the size of the file at path in *out_size, found by opening it
 *  and seeking to its end. *out_size is 0 on failure. A directory fails
 *  with reason 3. */
DORV_API bool dorv_file_size(const char* path, int64_t path_len, int64_t* out_size) DORV_NOEXCEPT;
/** Stores the size stat gives for the entry at path in *out_size (a
 *  directory included; no read permission needed); 0 on failure. */
DORV_API bool dorv_file_stat(const char* path, int64_t path_len, int64_t* out_size) DORV_NOEXCEPT;
/** Reads up to capacity bytes of the file into buffer and stores the count
 *  read in *out_count (0 on failure). A longer file gives its first
 *  capacity bytes and true. */
DORV_API bool dorv_file_read(const char* path, int64_t path_len, void* buffer, int64_t capacity,
                             int64_t* out_count) DORV_NOEXCEPT;
/** Creates or empties the file and writes len bytes to it (none for
 *  len <= 0). A short write or a failed close gives reason 3. */
DORV_API bool dorv_file_write(const char* path, int64_t path_len, const void* data,
                              int64_t len) DORV_NOEXCEPT;
/** Removes a file or an empty directory. */
DORV_API bool dorv_file_delete(const char* path, int64_t path_len) DORV_NOEXCEPT;
/** Renames from to to. Either path refused gives reason 1, with no system
 *  call. */
DORV_API bool dorv_file_rename(const char* from, int64_t from_len, const char* to,
                               int64_t to_len) DORV_NOEXCEPT;
/** Makes a directory with mode 0777 (under the umask). An existing entry
 *  of that name gives reason 3. */
DORV_API bool dorv_file_mkdir(const char* path, int64_t path_len) DORV_NOEXCEPT;
/** Fills vec's existing storage (cap × elem_size bytes at most; it never
 *  grows) from the file and sets len to the whole elements read (0 for an
 *  elem_size of 0). A negative cap or elem_size, or a byte count that
 *  overflows, gives false without touching the file or the reason code.
 *  A stale vec ends with the stale report. */
DORV_API bool dorv_slurp_into(Vec* vec, const char* path, int64_t path_len, int64_t elem_size,
                              const char* site, int64_t site_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
