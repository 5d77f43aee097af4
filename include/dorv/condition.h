/* Handlers, restarts, signalling, and the break loop's queries.
 * Nodes live in the frames of compiled code; the runtime only links them. */
#ifndef DORV_CONDITION_H
#define DORV_CONDITION_H

#include "types.h"

DORV_BEGIN_DECLS

typedef void (*DorvHandlerFn)(void* condition, RestartNode** slot);

typedef struct HandlerNode {
    struct HandlerNode* next;
    ConditionId id;
    DorvHandlerFn handler;
} HandlerNode;

struct RestartNode {
    RestartNode* next;
    uint32_t id;
    Bytes name;
};

DORV_API HandlerNode* dorv_handler_push(HandlerNode* node) DORV_NOEXCEPT;
DORV_API HandlerNode* dorv_handler_pop(HandlerNode* node) DORV_NOEXCEPT;
DORV_API RestartNode* dorv_restart_push(RestartNode* node) DORV_NOEXCEPT;
DORV_API RestartNode* dorv_restart_pop(RestartNode* node) DORV_NOEXCEPT;
DORV_API void dorv_condition_stacks_reset(void) DORV_NOEXCEPT;

DORV_API void dorv_signal(ConditionId id, void* condition, RestartNode** slot) DORV_NOEXCEPT;
DORV_API void dorv_error(ConditionId id, void* condition, RestartNode** slot, const char* name,
                         int64_t name_len) DORV_NOEXCEPT;

DORV_API int32_t dorv_restart_count(void) DORV_NOEXCEPT;
DORV_API const char* dorv_restart_name(int32_t index, int64_t* out_len) DORV_NOEXCEPT;
DORV_API RestartNode* dorv_restart_frame(int32_t index) DORV_NOEXCEPT;
DORV_API RestartNode* dorv_find_restart(uint32_t id) DORV_NOEXCEPT;
DORV_API void dorv_restart_take(RestartNode* node, RestartNode** slot) DORV_NOEXCEPT;
DORV_API int32_t dorv_break_resume(const char* name, int64_t name_len,
                                   RestartNode** slot) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
