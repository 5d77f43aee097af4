// Frames that play compiled code. A HandlerNode holds a plain function
// pointer and the walk passes no node to it, so each frame's std::function
// handler is reached through one of a fixed set of trampolines, each bound
// to one entry of a table.
#include "support/compiled_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "rt/internal.h"

namespace dorv::test {
namespace {

constexpr int trampoline_count = 16;
std::array<Handler, trampoline_count> handler_table;
std::array<bool, trampoline_count> entry_used{};

template <int Entry>
void trampoline(void* condition, RestartNode** slot) {
    handler_table[Entry](condition, slot);
}

template <int... Entries>
constexpr std::array<DorvHandlerFn, sizeof...(Entries)> make_trampolines(
    std::integer_sequence<int, Entries...>) {
    return {&trampoline<Entries>...};
}
constexpr auto trampolines = make_trampolines(std::make_integer_sequence<int, trampoline_count>{});

int claim_entry(Handler handler) {
    for (int i = 0; i < trampoline_count; ++i) {
        if (entry_used[i]) continue;
        entry_used[i] = true;
        handler_table[i] = std::move(handler);
        return i;
    }
    ADD_FAILURE() << "more than " << trampoline_count << " frames with handlers at once";
    return -1;
}

void release_entry(int entry) {
    if (entry < 0) return;
    handler_table[entry] = nullptr;
    entry_used[entry] = false;
}

}  // namespace

ConditionId condition_id(std::string_view name) {
    return rt_fnv1a32(name.data(), static_cast<int64_t>(name.size()));
}

Handler take_restart(std::string name) {
    return [name = std::move(name)](void*, RestartNode** slot) {
        RestartNode* target = dorv_find_restart(condition_id(name));
        if (target == nullptr) {
            ADD_FAILURE() << "no restart named " << name << " is established";
            return;
        }
        dorv_restart_take(target, slot);
    };
}

CompiledFrame::CompiledFrame(std::string restart_name) : name_(std::move(restart_name)) {
    restart_.id = condition_id(name_);
    restart_.name = {name_.data(), static_cast<int64_t>(name_.size())};
    dorv_restart_push(&restart_);
    has_restart_ = true;
}

CompiledFrame::CompiledFrame(std::string restart_name, ConditionId id, Handler handler)
    : CompiledFrame(std::move(restart_name)) {
    establish(id, std::move(handler));
}

CompiledFrame::CompiledFrame(ConditionId id, Handler handler) { establish(id, std::move(handler)); }

void CompiledFrame::establish(ConditionId id, Handler handler) {
    handler_entry_ = claim_entry(std::move(handler));
    if (handler_entry_ < 0) return;
    handler_.id = id;
    handler_.handler = trampolines[handler_entry_];
    dorv_handler_push(&handler_);
}

CompiledFrame::~CompiledFrame() {
    if (!left_) leave();
    release_entry(handler_entry_);
}

bool CompiledFrame::call(RestartNode** slot, const Callee& callee) {
    if (left_) {
        ADD_FAILURE() << "a call from a frame that has left";
        return false;
    }
    callee(slot);
    if (*slot == nullptr) return true;
    leave();
    if (has_restart_ && *slot == &restart_) {
        *slot = nullptr;
        restarted_ = true;
    }
    return false;
}

// Compiled code pops without looking; a frame that finds someone else's
// restart on top shows that a test broke last-in, first-out order.
void CompiledFrame::leave() {
    left_ = true;
    if (handler_entry_ >= 0) dorv_handler_pop(&handler_);
    if (has_restart_) {
        EXPECT_EQ(dorv_restart_frame(0), &restart_) << "restart " << name_ << " is not on top";
        dorv_restart_pop(&restart_);
    }
}

}  // namespace dorv::test
