// The host's run of one program (run.h): the socket directory, the program
// and its streams, the agent's socket, recording, signals and the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "commands.h"
#include "common/command_line.h"
#include "protocol/manifest.h"
#include "server/core.h"
#include "server/peer.h"
#include "common/rundir.h"
#include "server/run.h"
#include "cli/stop_text.h"
#include "common/say.h"
#include "common/write_all.h"
#include "server/view_server.h"

extern char** environ;

namespace dorv::host {

namespace {

// The keeper of the program's output pipes, a child of the host that only
// holds them while the host lives and, once the host is gone (its end of
// the life pipe closes), carries what the program still writes on to
// where the host sent it, until the program's streams end. It drops its
// hold on a stream whose destination loses its reader, so that the
// program then meets that end as it would without the host. It runs
// after fork in a host that has threads: system calls only, no allocation.
[[noreturn]] void keep_output(int life, int out_src, int err_src, int out_dst, int err_dst) {
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(sig, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Everything else the host had open (its sockets, the record) is not
    // the keeper's: fds 3..7 hold what it needs, the rest is closed.
    const int wanted[] = {life, out_src, err_src, out_dst, err_dst};
    int moved[5];
    for (int k = 0; k < 5; ++k) moved[k] = fcntl(wanted[k], F_DUPFD_CLOEXEC, 20);
    for (int k = 0; k < 5; ++k)
        if (moved[k] < 0 || dup2(moved[k], 3 + k) < 0)
            close(3 + k);  // polled as invalid: that stream is let go
    if (close_range(8, ~0U, 0) != 0)
        for (int fd = 8; fd < 65536; ++fd) close(fd);
    close(0);
    int src[2] = {4, 5};
    const int dst[2] = {6, 7};
    for (bool host_alive = true; host_alive;) {
        pollfd watch[3] = {
            {3, POLLIN, 0}, {src[0] >= 0 ? dst[0] : -1, 0, 0}, {src[1] >= 0 ? dst[1] : -1, 0, 0}};
        if (poll(watch, 3, -1) < 0) continue;
        if (watch[0].revents != 0) host_alive = false;
        for (int k = 0; k < 2; ++k)
            if (watch[1 + k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                close(src[k]);
                src[k] = -1;
            }
    }
    static char buf[65536];
    while (src[0] >= 0 || src[1] >= 0) {
        pollfd ready[2] = {{src[0], POLLIN, 0}, {src[1], POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (src[k] < 0 || ready[k].revents == 0) continue;
            if (ready[k].revents & POLLNVAL) {
                src[k] = -1;
                continue;
            }
            const ssize_t n = read(src[k], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !write_all(dst[k], std::string_view(buf, static_cast<size_t>(n)))) {
                close(src[k]);
                src[k] = -1;
            }
        }
    }
    _exit(0);
}

}  // namespace

bool Run::prepare() {
    std::string error;
    const std::string user = user_dir(&error);
    if (user.empty()) {
        say("%s", error.c_str());
        return false;
    }
    std::string templ = user + "/run-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        say("cannot make a directory in %s: %s", user.c_str(), strerror(errno));
        return false;
    }
    dir_ = templ;
    agent_path_ = dir_ + "/agent.sock";
    boost::system::error_code ec;
    agent_acceptor_.open(local::endpoint(agent_path_).protocol(), ec);
    if (!ec) agent_acceptor_.bind(local::endpoint(agent_path_), ec);
    if (!ec) agent_acceptor_.listen(4, ec);
    if (!ec)
        fcntl(agent_acceptor_.native_handle(), F_SETFD,
              FD_CLOEXEC);  // not inherited by the program
    if (ec) {
        say("cannot listen at %s: %s", agent_path_.c_str(), ec.message().c_str());
        return false;
    }
    host_path_ = options_.socket.empty() ? host_socket_path(user, getpid()) : options_.socket;
    if (!views_.listen(host_path_, &error)) {
        say("cannot serve views: %s", error.c_str());
        host_path_.clear();
        return false;
    }
    if (options_.web) {
        if (!web_.listen(options_.web_port, &error)) {
            say("cannot serve the page: %s", error.c_str());
            return false;
        }
        say("page at %s", web_.address().c_str());
    }
    if (!options_.record.empty() && !recorder_.start(options_.record, options_.program, &error)) {
        say("%s", error.c_str());
        return false;
    }
    if (!options_.reload_dir.empty()) {
        // The module is the first NAME.vN.so on the program's command line.
        std::optional<manifest::VersionName> running;
        for (const auto& a : options_.program)
            if ((running = manifest::version_name(a))) break;
        if (!running) {
            say("run: --watch needs a program run by dorv-resident NAME.vN.so");
            return false;
        }
        if (!reload_dir_.start(options_.reload_dir, running->module, running->version, &error)) {
            say("run: %s", error.c_str());
            return false;
        }
    }
    core_.agent_socket = agent_path_;
    core_.host_socket = host_path_;
    core_.argv = options_.program;
    core_.break_on_errors = options_.break_on_errors;
    terminal_.start(options_.break_on_errors);
    // The end may wait for the agent's link alone: its close is a reason to look again.
    ViewWants every;
    every.every_event = true;
    core_.add_view(
        [this](const Note& note) {
            if (note.method() == "disconnected") asio::post(io_, [this] { maybe_finish(); });
        },
        every);
    core_.profile_always_hz = options_.profile_hz;
    return true;
}

bool Run::spawn() {
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    const bool capture = captures_output();
    if (capture && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)) {
        say("cannot make pipes: %s", strerror(errno));
        return false;
    }
    // The host's environment, with the run's own variables put over it;
    // DORV_DEV_SOCK is always the host's.
    auto key_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced =
            std::any_of(options_.env.begin(), options_.env.end(),
                        [&](const std::string& mine) { return key_of(mine) == key_of(entry); });
        if (!replaced && !entry.starts_with("DORV_DEV_SOCK=")) env_text.emplace_back(entry);
    }
    for (const auto& mine : options_.env)
        if (!mine.starts_with("DORV_DEV_SOCK=")) env_text.push_back(mine);
    env_text.push_back("DORV_DEV_SOCK=" + agent_path_);
    std::vector<char*> env, argv;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto& a : options_.program) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    if (options_.null_stdin)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawnp(&child_, argv[0], &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (!capture) {
        open_pipes_ = 0;
        if (rc != 0) {
            say("cannot start %s: %s", argv[0], strerror(rc));
            not_started_ = true;
            return false;
        }
        core_.pid = child_;
        return true;
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        say("cannot start %s: %s", argv[0], strerror(rc));
        not_started_ = true;
        close(out_pipe[0]);
        close(err_pipe[0]);
        return false;
    }
    core_.pid = child_;
    start_keeper(out_pipe[0], err_pipe[0]);
    out_.assign(out_pipe[0]);
    err_.assign(err_pipe[0]);
    return true;
}

// The keeper gets the pipes' read ends and where their bytes go: the
// host's own streams, or, when the host does not pass the output through
// (the DAP adapter, whose standard output is the editor's channel), its
// standard error only, standard output being dropped.
void Run::start_keeper(int out_src, int err_src) {
    int life[2];
    if (pipe2(life, O_CLOEXEC) != 0) {
        say("cannot keep the program's output safe from the host's end: %s", strerror(errno));
        return;
    }
    const int out_dst = options_.pass_output ? 1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t keeper = fork();
    if (keeper == 0) {
        close(life[1]);
        keep_output(life[0], out_src, err_src, out_dst, 2);
    }
    close(life[0]);
    if (!options_.pass_output && out_dst >= 0) close(out_dst);
    if (keeper < 0) {
        say("cannot keep the program's output safe from the host's end: %s", strerror(errno));
        close(life[1]);
        return;
    }
    keeper_life_ = life[1];
}

void Run::accept_agent() {
    agent_acceptor_.async_accept([this](boost::system::error_code ec, local::socket socket) {
        if (ec == asio::error::operation_aborted || !agent_acceptor_.is_open()) return;
        if (!ec) {
            const Peer peer = peer_of(socket.native_handle());
            if (!peer.known || peer.uid != getuid() || peer.pid != child_) {
                say("refused a connection from pid %d (uid %d): only the program this host started "
                    "may connect",
                    peer.known ? static_cast<int>(peer.pid) : -1,
                    peer.known ? static_cast<int>(peer.uid) : -1);
            } else if (core_.agent_connected()) {
                say("refused a second connection from the program");
            } else {
                core_.attach_agent(std::move(socket));
            }
        }
        accept_agent();
        maybe_finish();  // a refused connection may have been all the end waited for
    });
}

void Run::pump(asio::posix::stream_descriptor& pipe, int fd,
               std::shared_ptr<std::array<char, 65536>> buf) {
    pipe.async_read_some(
        asio::buffer(*buf), [this, &pipe, fd, buf](boost::system::error_code ec, size_t n) {
            if (ec) {
                --open_pipes_;
                maybe_finish();
                return;
            }
            core_.program_output(fd, std::string_view(buf->data(), n));
            if (options_.pass_output && !write_all(fd, std::string_view(buf->data(), n)) &&
                errno == EPIPE) {
                // Whoever read the host's stream has gone (dorv-host run ... |
                // head): the program meets the closed end as it would alone.
                boost::system::error_code ignored;
                pipe.close(ignored);
                --open_pipes_;
                maybe_finish();
                return;
            }
            pump(pipe, fd, buf);
        });
}

void Run::reap() {
    int status = 0;
    if (!child_done_ && waitpid(child_, &status, WNOHANG) == child_) {
        child_done_ = true;
        wait_status_ = status;
        // Streams still held open by a grandchild end the wait after a bound.
        deadline_.expires_after(std::chrono::seconds(2));
        deadline_.async_wait([this](boost::system::error_code e) {
            if (e) return;
            deadline_passed_ = true;
            maybe_finish();
        });
        maybe_finish();
    }
}

void Run::on_signal(int sig) {
    if (sig == SIGCHLD) {
        reap();
    } else if (!child_done_) {
        kill(child_, sig);  // the program decides; the host follows it out
    } else {
        io_.stop();  // --keep: serving ends here
    }
    signals_.async_wait([this](boost::system::error_code ec, int s) {
        if (!ec) on_signal(s);
    });
}

void Run::maybe_finish() {
    if (finished_ || !child_done_) return;
    if (deadline_passed_) return finish();
    if (open_pipes_ > 0 || core_.agent_connected() || agent_waiting()) return;
    // The loop may have accepted the program's connection in the same turn
    // as it read the streams' end, its handler queued behind this one: the
    // end is declared once what is queued has run.
    asio::post(io_, [this] {
        if (finished_ ||
            (!deadline_passed_ && (open_pipes_ > 0 || core_.agent_connected() || agent_waiting())))
            return;
        finish();
    });
}

// A connection the program made before it ended may still wait in the
// listener's queue, with its hello and its last words: it is taken first.
bool Run::agent_waiting() {
    if (!agent_acceptor_.is_open()) return false;
    pollfd p{agent_acceptor_.native_handle(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void Run::finish() {
    finished_ = true;
    deadline_.cancel();
    terminal_.cancel();
    // The loop stops even if a view's or the report's handling fails here,
    // once the views have what is queued for them.
    struct StopAfter {
        Run& run;
        ~StopAfter() {
            if (run.options_.keep) return;
            try {
                run.stop_when_views_have_it();
            } catch (...) {
                run.io_.stop();
            }
        }
    } stop_after{*this};
    core_.program_ended(wait_status_);
    for (const auto& line : leak_lines(core_.leaks())) say("%s", line.c_str());
    if (!core_.ever_connected())
        say("the program never connected: is it a development build (dorv_dev_build in CMake, "
            "dorv-dev.pc for pkg-config)?");
    const int code = core_.exit_code();
    if (code != 0) say("program %d ended with status %d", static_cast<int>(child_), code);
    if (!recorder_.broken().empty())
        say("the record %s is incomplete: it ends where writing it failed (%s)",
            recorder_.path().c_str(), recorder_.broken().c_str());
    if (on_finished) on_finished();
}

// The views' last messages (the end among them) are written before the loop
// stops, for as long as views read them within a bound.
void Run::stop_when_views_have_it(int waited_ms) {
    constexpr int step_ms = 10, bound_ms = 2000;
    if (core_.views_pending() == 0 || waited_ms >= bound_ms) return io_.stop();
    deadline_.expires_after(std::chrono::milliseconds(step_ms));
    deadline_.async_wait([this, waited_ms](boost::system::error_code) {
        stop_when_views_have_it(waited_ms + step_ms);
    });
}

void Run::cleanup() {
    views_.close();
    web_.close();
    boost::system::error_code ignored;
    agent_acceptor_.close(ignored);
    if (!agent_path_.empty()) unlink(agent_path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    if (!host_path_.empty()) unlink(host_path_.c_str());
    // The keeper ends once it sees the host go and the streams drain.
    if (keeper_life_ >= 0) close(keeper_life_);
    keeper_life_ = -1;
}

int Run::go() {
    if (!launch()) {
        cleanup();
        return not_started_ ? cli::status_not_started : cli::status_host_failed;
    }
    return serve();
}

bool Run::launch() {
    signals_.add(SIGHUP);
    if (!prepare() || !spawn()) return false;
    signals_.async_wait([this](boost::system::error_code ec, int s) {
        if (!ec) on_signal(s);
    });
    // A child that ended before the signal set was armed.
    asio::post(io_, [this] { reap(); });
    accept_agent();
    if (out_.is_open()) pump(out_, 1, std::make_shared<std::array<char, 65536>>());
    if (err_.is_open()) pump(err_, 2, std::make_shared<std::array<char, 65536>>());
    return true;
}

int Run::serve() {
    // A fault in one handler is said and the loop goes on: the host still
    // ends as the program does, with its status, and removes what it made.
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception& e) {
            say("internal error, going on: %s", e.what());
        }
    }
    cleanup();
    return core_.exit_code();
}

}  // namespace dorv::host
