/* Named cells (16 bytes) and globals (heap blocks) found again by name, so
 * that they survive a replacement of the compiled code. */
#ifndef DORV_DEV_CELLS_H
#define DORV_DEV_CELLS_H

#include "types.h"

DORV_BEGIN_DECLS

DORV_API void* dorv_dev_cell(const char* name) DORV_NOEXCEPT;
DORV_API void* dorv_dev_global(const char* name, uint64_t size, const void* init) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
