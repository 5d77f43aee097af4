/** @file
 * Records shared by every area: byte views, slices, condition ids and the
 * transfer slot.
 *
 * Text crosses the runtime boundary as a Bytes, never NUL-terminated. A
 * result of two words (a Bytes, a Slice) is written through a pointer the
 * caller passes. The transfer slot is a pointer-sized word that compiled
 * code owns and passes down by address. It holds null, or the RestartNode
 * that a transfer is heading for. Compiled code tests it after each call
 * that takes it and returns at once when it is set. */
#ifndef DORV_TYPES_H
#define DORV_TYPES_H

#include "export.h"

DORV_BEGIN_DECLS

/** A byte view: a data pointer and a signed 64-bit length. The view owns
 *  nothing. */
typedef struct Bytes {
    const char* data; /**< First byte; may be null when len is 0. */
    int64_t len;      /**< Length in bytes. */
} Bytes;

/** A pointer to the first element and an element count. */
typedef struct Slice {
    void* data;  /**< First element. */
    int64_t len; /**< Number of elements. */
} Slice;

/** The FNV-1a 32-bit hash of a condition type's name, or of a restart's
 *  name: "BoundsError" is 0x39FE5ACE, "ArithError" 0x60166D69. */
typedef uint32_t ConditionId;

/** A restart's node (condition.h). A transfer slot, `RestartNode**` in
 *  every signature, holds the node a transfer is heading for, or null. */
typedef struct RestartNode RestartNode;

DORV_END_DECLS

#endif
