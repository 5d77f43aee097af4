/** @file
 * Named cells and globals, found again by name.
 *
 * The first request for a name creates the storage. Every later request
 * for that name, from any code, returns the same storage with its contents
 * as they are. So a global keeps its value when the compiled code that
 * uses it is replaced in the running process. Cells and globals share one
 * table of 4096 names, which are never freed. A name must always be asked
 * for as the same kind. Failures are fatal through the dev failure: the
 * line "dorv_dev: MESSAGE: NAME" on standard error, then abort. It runs no
 * hook and does not flush standard output. Both functions run on the
 * program thread only. */
#ifndef DORV_DEV_CELLS_H
#define DORV_DEV_CELLS_H

#include "types.h"

DORV_BEGIN_DECLS

/** Returns the 16-byte cell named name (NUL-terminated; the runtime keeps
 *  its own copy), 8-byte aligned and zero when created. A new name when
 *  all 4096 are taken ends with "out of dev name slots", and a copy that
 *  cannot be made with "out of memory". */
DORV_API void* dorv_dev_cell(const char* name) DORV_NOEXCEPT;
/** Returns the global named name. The first request makes a zeroed heap
 *  block of size bytes (1 for size 0), never freed, and copies size bytes
 *  from init into it unless init is null. Later requests return the same
 *  block unchanged and ignore init. A request with another size ends with
 *  "size changed; restart to retype". Running out of names or memory ends
 *  as for dorv_dev_cell. */
DORV_API void* dorv_dev_global(const char* name, uint64_t size, const void* init) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
