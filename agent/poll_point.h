// The agent's side of the poll point: one handler per pending bit. The
// agent's thread asks with request_poll; at the program's next poll point
// the hook clears each pending bit and runs its handler there, on the
// program thread. A bit nobody handles is cleared and dropped.
// Named poll_point, not poll: this folder is on the include path, and
// <poll.h> is the system's.
#pragma once

#include <cstdint>

namespace dorv::agent {

// Sets the handler of bit (one of DORV_DEV_POLL_*); null removes it. Any
// thread; a handler runs on the program thread, inside its poll point.
void on_poll(uint32_t bit, void (*handler)());
// Sets bit in the pending word (release order), from any thread.
void request_poll(uint32_t bit);
// Takes bit back before a poll point has seen it; true when it was pending.
bool withdraw_poll(uint32_t bit);
// Runs, on the program thread, the handlers of the pending bits in mask, as
// a poll point would: a stop runs them before the program goes on.
void run_pending(uint32_t mask);
// Installs the poll hook; called once, on the program thread, at start.
void install_poll_hook();

}  // namespace dorv::agent
