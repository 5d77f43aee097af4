// The host's run of one program (run.h): the socket directory, the program
// and its streams, the agent's socket, recording, signals and the end.
#include <fcntl.h>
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
#include "common/rundir.h"
#include "server/run.h"
#include "cli/stop_text.h"
#include "server/view_server.h"
#include "common/say.h"

extern char** environ;

namespace dorv::host {

namespace {

void write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the reader went away; the program's output is dropped, not held
        data += w;
        n -= static_cast<size_t>(w);
    }
}

std::string text_of(const json::object& obj, std::string_view key) { return wire::get_text(obj, key); }

// The same lines as the runtime's own report of blocks still held.
void print_leaks(const json::object& leaks) {
    const auto* groups = leaks.if_contains("groups");
    if (const auto* why = leaks.if_contains("unreadable")) {
        say("the allocation registry could not be read at exit (%s)", std::string(why->as_string()).c_str());
        return;
    }
    if (groups == nullptr || !groups->is_array() || groups->as_array().empty()) return;
    const long long blocks = leaks.at("blocks").to_number<long long>();
    say("%lld block%s still held at exit, %lld bytes", blocks, blocks == 1 ? "" : "s",
        leaks.at("bytes").to_number<long long>());
    for (const auto& g : groups->as_array()) {
        const auto& group = g.as_object();
        say("  %6lld  %10lld  %s", group.at("count").to_number<long long>(),
            group.at("bytes").to_number<long long>(), text_of(group, "type").c_str());
    }
    if (const auto* more = leaks.if_contains("more"); more && more->to_number<long long>() > 0) {
        const long long n = more->to_number<long long>();
        say("  and %lld more type%s than this listing holds", n, n == 1 ? "" : "s");
    }
    if (const auto* over = leaks.if_contains("overflowed"); over && over->is_bool() && over->as_bool())
        say("  the table overflowed, so this is a floor and not a count");
}

void print_watches(const json::array& watches) {
    for (const auto& w : watches) {
        const auto& entry = w.as_object();
        say("  %s = %s", text_of(entry, "name").c_str(), text_of(entry, "text").c_str());
    }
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
    if (!ec) fcntl(agent_acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);  // not inherited by the program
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
    if (!options_.record.empty()) {
        record_fd_ = open(options_.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (record_fd_ < 0) {
            say("cannot write %s: %s", options_.record.c_str(), strerror(errno));
            return false;
        }
        json::array argv;
        for (const auto& a : options_.program) argv.push_back(json::string(a));
        const std::string head = wire::line(json::object{
            {"jsonrpc", "2.0"}, {"method", "record/start"},
            {"params", {{"argv", std::move(argv)}, {"version", wire::protocol_version}}}, {"t_ms", 0}});
        write_all(record_fd_, head.data(), head.size());
        // The record wants everything, as a view that never goes away.
        const int recorder = core_.add_view([](const json::object&) {});
        ViewWants all;
        all.topics = Topic::watches | Topic::results | Topic::heap | Topic::output;
        core_.set_wants(recorder, all, nullptr);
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
    core_.on_agent_connected = [this] { say("program %d connected", static_cast<int>(child_)); };
    core_.on_event = [this](const json::object& event) {
        if (record_fd_ >= 0) {
            json::object line = event;
            line["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started_).count();
            const std::string text = wire::line(line);
            write_all(record_fd_, text.data(), text.size());
        }
        const auto& method = event.at("method").as_string();
        if (method == "stopped" && options_.break_on_errors) {
            show_stop(event.at("params").as_object());
            ask_choice(event.at("params").as_object().contains("condition"));
        } else if (method == "resumed") {
            prompt_.cancel();
        }
        if (method == "trap") {
            const auto& params = event.at("params").as_object();
            say("the program trapped: %s", text_of(params, "name").c_str());
            const auto* w = params.if_contains("watches");
            if (w && w->is_array() && !w->as_array().empty()) {
                say("last watches:");
                print_watches(w->as_array());
            }
        }
    };
    return true;
}

bool Run::spawn() {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        say("cannot make pipes: %s", strerror(errno));
        return false;
    }
    // The host's environment, with the run's own variables put over it;
    // DORV_DEV_SOCK is always the host's.
    auto key_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(options_.env.begin(), options_.env.end(),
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
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (options_.null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
    out_.assign(out_pipe[0]);
    err_.assign(err_pipe[0]);
    return true;
}

void Run::accept_agent() {
    agent_acceptor_.async_accept([this](boost::system::error_code ec, local::socket socket) {
        if (ec == asio::error::operation_aborted || !agent_acceptor_.is_open()) return;
        if (!ec) {
            const Peer peer = peer_of(socket.native_handle());
            if (!peer.known || peer.uid != getuid() || peer.pid != child_) {
                say("refused a connection from pid %d (uid %d): only the program this host started may connect",
                    peer.known ? static_cast<int>(peer.pid) : -1, peer.known ? static_cast<int>(peer.uid) : -1);
            } else if (core_.agent_connected()) {
                say("refused a second connection from the program");
            } else {
                core_.attach_agent(std::move(socket));
            }
        }
        accept_agent();
    });
}

void Run::pump(asio::posix::stream_descriptor& pipe, int fd, std::shared_ptr<std::array<char, 65536>> buf) {
    pipe.async_read_some(asio::buffer(*buf), [this, &pipe, fd, buf](boost::system::error_code ec, size_t n) {
        if (ec) {
            --open_pipes_;
            maybe_finish();
            return;
        }
        if (options_.pass_output) write_all(fd, buf->data(), n);
        core_.program_output(fd, std::string_view(buf->data(), n));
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
    if (!deadline_passed_ && (open_pipes_ > 0 || core_.agent_connected())) return;
    finish();
}

void Run::finish() {
    finished_ = true;
    deadline_.cancel();
    prompt_.cancel();
    core_.program_ended(wait_status_);
    print_leaks(core_.leaks());
    if (!core_.ever_connected())
        say("the program never connected: is it a development build (dorv_dev_build in CMake)?");
    const int code = core_.exit_code();
    if (code != 0) say("program %d ended with status %d", static_cast<int>(child_), code);
    if (on_finished) on_finished();
    if (!options_.keep) io_.stop();
}

void Run::cleanup() {
    views_.close();
    web_.close();
    boost::system::error_code ignored;
    agent_acceptor_.close(ignored);
    if (!agent_path_.empty()) unlink(agent_path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    if (!host_path_.empty()) unlink(host_path_.c_str());
    if (record_fd_ >= 0) close(record_fd_);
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
    pump(out_, 1, std::make_shared<std::array<char, 65536>>());
    pump(err_, 2, std::make_shared<std::array<char, 65536>>());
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

void Run::show_stop(const json::object& stop) {
    say("the program stopped: %s", stop_title(stop).c_str());
    say("stack (innermost first):");
    for (const auto& line : stack_lines(stop.at("frames").as_array())) say("  %s", line.c_str());
    const long long shown = static_cast<long long>(stop.at("frames").as_array().size());
    if (const long long all = stop.at("frame_count").to_number<long long>(); all > shown)
        say("  ... %lld frames in all", all);
    if (stop.at("can_restart").as_bool()) {
        say("restarts (innermost first):");
        for (const auto& line : restart_lines(stop.at("restarts").as_array())) say("  %s", line.c_str());
    }
}

// A restart by name or number; an empty line (or the end of input) goes on
// without one, which lets the runtime report the error as it would alone.
void Run::ask_choice(bool on_error) {
    say(on_error ? "restart? (a name or number; empty: none, and the runtime reports the error)"
                 : "paused: an empty line continues");
    prompt_.ask([this, on_error](std::string line, bool eof) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
        auto answered = [this, on_error](const json::object& response) {
            if (const auto* err = response.if_contains("error")) {
                say("%s", std::string(err->as_object().at("message").as_string()).c_str());
                if (!core_.stopped().empty()) ask_choice(on_error);
            }
        };
        if (eof || line.empty() || line == "continue" || !on_error) return core_.call_agent("continue", {}, answered);
        const bool number = line.find_first_not_of("0123456789") == std::string::npos && line.size() < 9;
        json::object params;
        if (number)
            params["index"] = std::stoll(line);
        else
            params["name"] = line;
        core_.call_agent("restart/choose", std::move(params), answered);
    });
}

}  // namespace dorv::host
