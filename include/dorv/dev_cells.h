/** @file
 * Named cells and globals, found again by name.
 *
 * The first request for a name creates the storage. Every later request
 * for that name, from any code, returns the same storage with its contents
 * as they are. So a global keeps its value when the compiled code that
 * uses it is replaced in the running process. Cells and globals share one
 * table of 4096 names, which are never freed. A name must always be asked
 * for as the same kind: the table keeps each name's kind, and a name
 * asked for as the other kind ends with "made as a cell, asked for as a
 * global" (or the reverse). Failures are fatal through the dev failure:
 * the line "dorv_dev: MESSAGE: NAME" on standard error, then abort. It
 * runs no hook and does not flush standard output. Both functions run on
 * the program thread only; the three readers at the end run on any thread. */
#ifndef DORV_DEV_CELLS_H
#define DORV_DEV_CELLS_H

#include "types.h"

DORV_BEGIN_DECLS

/** The number of names the table holds. */
#define DORV_DEV_NAME_SLOTS 4096
/** The kind dorv_dev_name_at gives for a cell. */
#define DORV_DEV_NAME_CELL 1
/** The kind dorv_dev_name_at gives for a global. */
#define DORV_DEV_NAME_GLOBAL 2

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

/** Returns the number of names in use, 0 to DORV_DEV_NAME_SLOTS. Safe from
 *  any thread: every name it counts is whole. */
DORV_API int64_t dorv_dev_names_used(void) DORV_NOEXCEPT;
/** Returns the name in slot index (0 is the first made), with its kind
 *  through *kind and its size through *size (16 for a cell), either
 *  pointer may be null. An index not in use gives null, kind 0 and size 0.
 *  Safe from any thread; the name stays valid until the process ends. */
DORV_API const char* dorv_dev_name_at(int64_t index, int32_t* kind, uint64_t* size) DORV_NOEXCEPT;
/** Returns the storage of the name in slot index: the cell's 16 bytes, or
 *  the global's block, as dorv_dev_cell and dorv_dev_global returned it;
 *  null for an index not in use. Safe from any thread, and the address
 *  never changes; the bytes behind it are the program's, written by the
 *  program thread without any guard, so another thread reads or writes
 *  them only while the program thread is held still. */
DORV_API void* dorv_dev_name_data(int64_t index) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
