// run's own terminal, as one view of its core: it says on standard error
// when the program connects and when it traps or ends on an error nobody
// stopped for (with the stack and the last watches), and
// with --break shows each stop and reads the restart from the terminal,
// byte by byte and only while the program is stopped (prompt.h).
#pragma once

#include "cli/prompt.h"
#include "server/core.h"

namespace dorv::host {

class RunTerminal {
  public:
    RunTerminal(asio::io_context& io, Core& core) : core_(core), prompt_(io) {}
    ~RunTerminal();
    RunTerminal(const RunTerminal&) = delete;
    RunTerminal& operator=(const RunTerminal&) = delete;
    // Starts taking the core's events; ask_restarts: stop on unhandled
    // errors and ask for a restart at each stop.
    void start(bool ask_restarts);
    // No more questions: the program has ended.
    void cancel() { prompt_.cancel(); }

  private:
    void take(const Note& note);
    void show_frames(const json::object& stop);
    void show_stop(const json::object& stop);
    void ask_choice(bool on_error);
    void ask(std::string_view method, json::object params,
             std::function<void(const json::object&)> done);

    Core& core_;
    Prompt prompt_;
    bool ask_restarts_ = false;
    int view_ = 0;
    ViewWants wants_;
    int64_t next_id_ = 1;
};

}  // namespace dorv::host
