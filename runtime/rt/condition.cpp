// The condition system: the handler and restart stacks, the one handler walk
// every signaller shares, signalling, and the queries a break loop needs.
//
// Both stacks are singly linked through nodes that live in the frames of
// compiled code; the runtime links and walks them and never allocates one.
//
//   handlers -> [next|id|handler] -> [next|id|handler] -> null
//   restarts -> [next|id|name]    -> [next|id|name]    -> null
//                 top (newest)                           bottom
//
// A transfer is requested by storing the target restart node in the
// caller's transfer slot. Nothing unwinds: every frame between the
// signaller and the restart's owner returns normally after testing the slot,
// so a set slot is the only signal that the walk (and a caller) must stop.
#include <dorv/condition.h>
#include <dorv/process.h>

#include "internal.h"

namespace {
constinit HandlerNode* handlers = nullptr;
constinit RestartNode* restarts = nullptr;

RestartNode* restart_at(int32_t index) noexcept {
    if (index < 0) return nullptr;
    RestartNode* node = restarts;
    for (int32_t i = 0; node != nullptr && i < index; ++i) node = node->next;
    return node;
}

RestartNode* topmost_restart(uint32_t id) noexcept {
    for (RestartNode* node = restarts; node != nullptr; node = node->next)
        if (node->id == id) return node;
    return nullptr;
}
}  // namespace

namespace dorv {

// The walk leaves the stack as it is while a handler runs, so a condition
// signalled from inside a handler starts again from the top, the running
// handler included. `next` is read only once the handler has returned: the
// walk goes on from whatever the node links to by then.
void rt_handler_walk(ConditionId id, void* condition, RestartNode** slot) noexcept {
    HandlerNode* node = handlers;
    while (node != nullptr) {
        if (node->id == id) {
            node->handler(condition, slot);
            if (*slot != nullptr) return;
        }
        node = node->next;
    }
}

bool rt_offer_error(ConditionId id, void* condition, RestartNode** slot, const char* name,
                    int64_t name_len) noexcept {
    rt_handler_walk(id, condition, slot);
    // Set on return from the walk, or already set on entry: either way a
    // transfer is under way and the caller's frames are on their way out.
    if (*slot != nullptr) return true;
    if (dorv_break_hook != nullptr) {
        dorv_break_hook(name, name_len, condition, slot);
        if (*slot != nullptr) return true;
    }
    return false;
}

}  // namespace dorv

using namespace dorv;

extern "C" {

HandlerNode* dorv_handler_push(HandlerNode* node) noexcept {
    HandlerNode* previous = handlers;
    node->next = previous;
    handlers = node;
    return previous;
}

HandlerNode* dorv_handler_pop(HandlerNode* node) noexcept {
    handlers = node->next;
    return handlers;
}

RestartNode* dorv_restart_push(RestartNode* node) noexcept {
    RestartNode* previous = restarts;
    node->next = previous;
    restarts = node;
    return previous;
}

RestartNode* dorv_restart_pop(RestartNode* node) noexcept {
    restarts = node->next;
    return restarts;
}

void dorv_condition_stacks_reset(void) noexcept {
    handlers = nullptr;
    restarts = nullptr;
}

void dorv_signal(ConditionId id, void* condition, RestartNode** slot) noexcept {
    rt_handler_walk(id, condition, slot);
}

void dorv_error(ConditionId id, void* condition, RestartNode** slot, const char* name,
                int64_t name_len) noexcept {
    if (rt_offer_error(id, condition, slot, name, name_len)) return;
    rt_unhandled_fail(name, name_len);
}

int32_t dorv_restart_count(void) noexcept {
    int32_t count = 0;
    for (RestartNode* node = restarts; node != nullptr && count < INT32_MAX; node = node->next)
        ++count;
    return count;
}

const char* dorv_restart_name(int32_t index, int64_t* out_len) noexcept {
    RestartNode* node = restart_at(index);
    if (node == nullptr) {
        *out_len = 0;
        return nullptr;
    }
    *out_len = node->name.len;
    return node->name.data;
}

RestartNode* dorv_restart_frame(int32_t index) noexcept { return restart_at(index); }

RestartNode* dorv_find_restart(uint32_t id) noexcept { return topmost_restart(id); }

void dorv_restart_take(RestartNode* node, RestartNode** slot) noexcept { *slot = node; }

int32_t dorv_break_resume(const char* name, int64_t name_len, RestartNode** slot) noexcept {
    RestartNode* node = topmost_restart(rt_fnv1a32(name, name_len));
    if (node == nullptr) return 0;
    *slot = node;
    return 1;
}

}  // extern "C"
