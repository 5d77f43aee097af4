/* Records shared by every area: byte views, slices, the transfer slot. */
#ifndef DORV_TYPES_H
#define DORV_TYPES_H

#include "export.h"

DORV_BEGIN_DECLS

/* A byte view. Text crosses the runtime boundary this way and is never
 * NUL-terminated. */
typedef struct Bytes {
    const char* data;
    int64_t len;
} Bytes;

/* A pointer to the first element and an element count. */
typedef struct Slice {
    void* data;
    int64_t len;
} Slice;

/* FNV-1a 32-bit hash of a condition type's (or a restart's) name. */
typedef uint32_t ConditionId;

/* Compiled code passes the address of its transfer slot down: the slot
 * holds null, or the restart node to which a transfer is under way. */
typedef struct RestartNode RestartNode;

DORV_END_DECLS

#endif
