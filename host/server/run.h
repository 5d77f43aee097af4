// The host's run of one program: the socket directory, the program started
// with DORV_DEV_SOCK, its agent accepted (this user, the pid it started),
// views served, and the end waited for. The program's standard streams are
// the host's own, so that it keeps its terminal, unless something needs
// its output (--record, the page, the DAP adapter): then they are pipes
// the host pumps into the core (and through, unless told otherwise), and a
// keeper process holds them too, to carry the output on to where it was
// going if the host dies, so that the host's death never hands the program
// a SIGPIPE. `dorv-host run` is one user of it,
// `dorv-host dap` another (which reads the output as a view instead and
// gives the program no standard input: both are the editor's channel).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/core.h"
#include "server/recorder.h"
#include "server/run_terminal.h"
#include "server/view_server.h"
#include "server/web_server.h"
#include "server/reload_dir.h"

namespace dorv::host {

struct Options {
    std::string record;
    std::string socket;
    std::string reload_dir;  // --watch DIR: load each new version of the module written there
    bool keep = false;
    bool break_on_errors = false;  // --break: stop on an unhandled error and ask for a restart
    int profile_hz = 0;       // --profile [HZ]: profile the whole run (1000 a second unless given)
    bool pass_output = true;  // the program's output through to the host's own
    bool null_stdin = false;  // the program reads /dev/null, not the host's input
    bool web = false;         // --web: serve the page on 127.0.0.1
    uint16_t web_port = 0;    // its port; 0 takes a free one
    std::vector<std::string> program;
    std::string cwd;               // the program's working directory; empty: the host's
    std::vector<std::string> env;  // "NAME=value" put over the host's environment
};

class Run {
  public:
    explicit Run(Options options)
        : options_(std::move(options)),
          core_(io_),
          views_(io_, core_),
          web_(io_, core_),
          agent_acceptor_(io_),
          out_(io_),
          err_(io_),
          signals_(io_, SIGCHLD, SIGINT, SIGTERM),
          deadline_(io_),
          reload_dir_(io_, core_),
          recorder_(core_),
          terminal_(io_, core_) {}
    // launch, then serve: the program's exit code, or the host's own
    // (common/command_line.h) when the program could not be started, or the
    // host could not do its part.
    int go();
    // Starts the program and everything around it, without running the loop
    // (it may run already). False, after saying why, when it cannot.
    bool launch();
    // Runs the loop until the end; the program's exit code.
    int serve();
    asio::io_context& io() { return io_; }
    Options& options() { return options_; }  // until launch
    Core& core() { return core_; }
    // Called once the program and its streams have ended.
    std::function<void()> on_finished;

  private:
    bool prepare();
    bool spawn();
    void accept_agent();
    bool agent_waiting();
    void pump(asio::posix::stream_descriptor& pipe, int fd,
              std::shared_ptr<std::array<char, 65536>> buf);
    void on_signal(int sig);
    void reap();
    void maybe_finish();
    void finish();
    void stop_when_views_have_it(int waited_ms = 0);
    void cleanup();
    void start_keeper(int out_src, int err_src);
    bool captures_output() const {
        return !options_.pass_output || options_.web || !options_.record.empty();
    }

    Options options_;
    asio::io_context io_;
    Core core_;
    ViewServer views_;
    WebServer web_;
    local::acceptor agent_acceptor_;
    asio::posix::stream_descriptor out_, err_;
    asio::signal_set signals_;
    asio::steady_timer deadline_;
    ReloadDir reload_dir_;
    Recorder recorder_;     // --record: a view of the core
    RunTerminal terminal_;  // the host's own terminal: a view of the core
    std::string dir_, agent_path_, host_path_;
    int keeper_life_ = -1;  // the keeper's pipe: while it is open, the host lives
    pid_t child_ = 0;
    int wait_status_ = 0;
    bool child_done_ = false;
    int open_pipes_ = 2;
    bool finished_ = false;
    bool deadline_passed_ = false;
    bool not_started_ = false;  // launch failed at the program's start, not in the host
};

}  // namespace dorv::host
