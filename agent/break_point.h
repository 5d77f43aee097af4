// Stopping the program thread: on an unhandled error (the break hook, armed
// when the host asks) and at a poll point after a pause request. The program
// thread parks in the hook while the agent's thread reads the frames and the
// restarts for the host; a choice (a restart, or going on without one), the
// end of the connection, or a host that has not been heard from for the idle
// bound lets it go. Frames and restarts are read only while it is parked.
#pragma once

#include <functional>
#include <span>

#include "session.h"

namespace dorv::agent {

// Installs the break hook and the pause handler; called on the program
// thread at start, with the session the stops are told to (null at stop).
void install_break(Session* session);

// Runs f(parked) under the stop's lock: parked is true when the program
// thread is held in a stop, and then it cannot leave it before f returns.
void with_program_parked(const std::function<void(bool parked)>& f);
// (break_methods, in session.h: break/set, pause, continue, restart/choose,
// frames/get and ping.)

}  // namespace dorv::agent
