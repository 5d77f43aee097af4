// A stand-in for a frame of compiled code, so that tests can show where a
// transfer ends. The frame establishes a restart and/or a handler in its own
// storage, calls its callees with the transfer slot it was given and tests
// the slot after each call, as compiled code does:
//
//   slot null after the call      -> the frame goes on (call() is true)
//   slot holds the frame's restart -> the frame pops its nodes, clears the
//                                     slot: the transfer ends here
//   slot holds any other node      -> the frame pops its nodes and returns;
//                                     the transfer goes on through its caller
//
// Typical use, one frame inside another:
//
//   RestartNode* slot = nullptr;
//   CompiledFrame outer("use-value", bounds_error_id, take_restart("use-value"));
//   outer.call(&slot, [&](RestartNode** s) {
//       CompiledFrame inner("skip");
//       if (!inner.call(s, [&](RestartNode** s2) { dorv_bounds_error(..., s2); })) return;
//       ...                                  // never reached: the transfer passes
//   });
//   EXPECT_TRUE(outer.restarted());
#pragma once

#include <dorv/condition.h>

#include <functional>
#include <string>
#include <string_view>

namespace dorv::test {

using Callee = std::function<void(RestartNode** slot)>;
using Handler = std::function<void(void* condition, RestartNode** slot)>;

// The id compiled code gives a condition type or a restart of this name.
ConditionId condition_id(std::string_view name);

// A handler that takes the topmost restart named `name` (and fails the test
// when there is none).
Handler take_restart(std::string name);

class CompiledFrame {
  public:
    // Establishes a restart named `restart_name`.
    explicit CompiledFrame(std::string restart_name);
    // Establishes a restart, then a handler for `id` above the handlers
    // already established.
    CompiledFrame(std::string restart_name, ConditionId id, Handler handler);
    // Establishes a handler only.
    CompiledFrame(ConditionId id, Handler handler);
    // Leaves, if the frame has not left yet.
    ~CompiledFrame();
    CompiledFrame(const CompiledFrame&) = delete;
    CompiledFrame& operator=(const CompiledFrame&) = delete;

    // Calls `callee` with `slot`, then tests the slot. True when no transfer
    // is under way and the frame may go on; false when the frame has left
    // because of a transfer (ended here when restarted() is true).
    bool call(RestartNode** slot, const Callee& callee);

    // The ordinary way out: pops the frame's nodes (expecting them on top).
    void leave();

    RestartNode* restart() { return has_restart_ ? &restart_ : nullptr; }
    bool restarted() const { return restarted_; }
    bool left() const { return left_; }

  private:
    void establish(ConditionId id, Handler handler);

    std::string name_;
    RestartNode restart_{};
    HandlerNode handler_{};
    int handler_entry_ = -1;  // index of the handler's trampoline
    bool has_restart_ = false;
    bool left_ = false;
    bool restarted_ = false;
};

}  // namespace dorv::test
