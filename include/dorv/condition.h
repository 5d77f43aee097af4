/** @file
 * Handlers, restarts, signalling, and the break loop's queries.
 *
 * The runtime keeps two stacks, of handlers and of restarts. Their nodes
 * live in the frames of compiled code; the runtime links them and never
 * allocates or frees one. Signalling walks the handlers from the top. It
 * calls each one whose id matches with (condition record, slot) and stops
 * as soon as one has stored a restart node in the transfer slot. Nothing
 * unwinds the machine stack. Each function between the signaller and the
 * frame that owns the restart tests the slot and returns. That frame sets
 * the slot back to null. The stacks belong to the program's one thread. */
#ifndef DORV_CONDITION_H
#define DORV_CONDITION_H

#include "types.h"

DORV_BEGIN_DECLS

/** The ConditionId of a condition or restart name: FNV-1a (32 bits) over
 *  its len bytes, none when len is 0 or below. Compiled code passes ids
 *  made this way, and the runtime's own names are hashed with it. */
DORV_INLINE DORV_CONSTEXPR ConditionId dorv_condition_id(const char* text,
                                                         int64_t len) DORV_NOEXCEPT {
    uint32_t h = 0x811C9DC5u;
    for (int64_t i = 0; i < len; ++i) {
        h ^= (uint8_t)text[i];
        h *= 0x01000193u;
    }
    return h;
}

/** A handler: called with the condition record and the transfer slot. It
 *  takes a restart by storing its node in the slot, and declines by
 *  returning with the slot untouched. */
typedef void (*DorvHandlerFn)(void* condition, RestartNode** slot);

/** A handler stack node, built by compiled code in its own frame. */
typedef struct HandlerNode {
    struct HandlerNode* next; /**< The node below; null at the bottom. */
    ConditionId id;           /**< The condition type this handler handles. */
    DorvHandlerFn handler;    /**< Called for each matching condition. */
} HandlerNode;

/** A restart stack node, built by compiled code in its own frame. The
 *  runtime reads only these three fields; compiled code may keep more
 *  beside them. */
struct RestartNode {
    RestartNode* next; /**< The node below; null at the bottom. */
    uint32_t id;       /**< FNV-1a 32-bit hash of the name. */
    Bytes name;        /**< The restart's name. */
};

/** Pushes node: its next becomes the current top. Returns the previous
 *  top. */
DORV_API HandlerNode* dorv_handler_push(HandlerNode* node) DORV_NOEXCEPT;
/** Makes node's next the top, dropping node and whatever lies above it.
 *  Returns the new top. */
DORV_API HandlerNode* dorv_handler_pop(HandlerNode* node) DORV_NOEXCEPT;
/** dorv_handler_push on the restart stack. */
DORV_API RestartNode* dorv_restart_push(RestartNode* node) DORV_NOEXCEPT;
/** dorv_handler_pop on the restart stack. */
DORV_API RestartNode* dorv_restart_pop(RestartNode* node) DORV_NOEXCEPT;
/** Empties both stacks, for a driver that abandons the frames holding the
 *  nodes. */
DORV_API void dorv_condition_stacks_reset(void) DORV_NOEXCEPT;

/** Offers the condition to the handlers and returns. That no handler takes
 *  a restart is no error: the slot then stays null. */
DORV_API void dorv_signal(ConditionId id, void* condition, RestartNode** slot) DORV_NOEXCEPT;
/** Offers an error condition to the handlers, then to the break hook,
 *  with name, the condition type's name. It returns when one of them
 *  stores a restart in the slot, or at once when the slot was set already.
 *  Otherwise the report "unhandled NAME" ends the process. The slot
 *  comes third, before the name. */
DORV_API void dorv_error(ConditionId id, void* condition, RestartNode** slot, const char* name,
                         int64_t name_len) DORV_NOEXCEPT;

/** Returns the number of nodes on the restart stack. */
DORV_API int32_t dorv_restart_count(void) DORV_NOEXCEPT;
/** Returns the name of the restart at index, counted from the top (0 is the
 *  most recently pushed), and stores its length in out_len. Returns null
 *  and stores 0 when there is no such node. */
DORV_API const char* dorv_restart_name(int32_t index, int64_t* out_len) DORV_NOEXCEPT;
/** Returns the restart node at index, counted from the top, or null. */
DORV_API RestartNode* dorv_restart_frame(int32_t index) DORV_NOEXCEPT;
/** Returns the topmost restart node whose id is id, or null. */
DORV_API RestartNode* dorv_find_restart(uint32_t id) DORV_NOEXCEPT;
/** Stores node in the slot: requests the transfer to that restart. */
DORV_API void dorv_restart_take(RestartNode* node, RestartNode** slot) DORV_NOEXCEPT;
/** The break loop's pick by name. It finds the topmost restart whose id is
 *  the FNV-1a hash of name, stores it in the slot and returns 1. Returns
 *  0, with the slot untouched, when there is none. */
DORV_API int32_t dorv_break_resume(const char* name, int64_t name_len,
                                   RestartNode** slot) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
