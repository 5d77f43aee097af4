// What the development host costs a program. The program run of the
// development build (the agent's stub linked whole, no host) against the
// plain build, in the processor time the program used;
// and the one-shot watch setter while the agent is connected and polls the
// watches at 60 Hz for a host on another thread, against the same setter
// with no agent at all; and a program run under dorv-host with 50 views
// following its results and watches, against the same run with no view.
#include <dorv/dev_watch.h>
#include <poll.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "support.h"

extern char** environ;

namespace {

// The seconds of processor time the program used, user and system: what
// the run costs it, without the waits that other work on a shared machine
// adds to the wall clock.
double run_discarding_output(const char* path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) abort();
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each iteration runs the other build too, untimed, so that both rows see
// the machine in the same state however its load drifts.
void dev_build_run(benchmark::State& state) {
    for (auto _ : state) {
        run_discarding_output(DORV_PROGRAM);
        state.SetIterationTime(run_discarding_output(DORV_PROGRAM_DEV));
    }
}

void plain_build_run(benchmark::State& state) {
    for (auto _ : state) {
        run_discarding_output(DORV_PROGRAM_DEV);
        state.SetIterationTime(run_discarding_output(DORV_PROGRAM));
    }
}

constexpr char watch_name[] = "frame-time";

void fill_watches() {
    for (int i = 0; i < 20; ++i) {  // the name is found after other entries, as in bench_dev
        char other[16];
        snprintf(other, sizeof other, "other-%d", i);
        dorv_dev_watch_i64(other, i);
    }
    dorv_dev_watch_i64(watch_name, 0);
}

void set_watch(benchmark::State& state) {
    int64_t v = 1234567;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorv_dev_watch_i64(watch_name, v));
        v += 7919;
    }
}

// A host on a thread of its own: listens, asks the agent for the watches
// every 16 ms and reads whatever comes until told to stop.
class PollingHost {
  public:
    PollingHost() {
        reader_ = std::thread([this] { serve(); });
        if (dorv_agent_start(listener_.path().c_str()) != 1) abort();
        while (!polling_.load()) std::this_thread::yield();
    }
    ~PollingHost() {
        dorv_agent_stop();
        stop_ = true;
        reader_.join();
    }
    uint64_t bytes() const { return bytes_; }

  private:
    void serve() {
        const int conn = accept(listener_.fd(), nullptr, nullptr);
        if (conn < 0) abort();
        const char subscribe[] =
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"subscribe\","
            "\"params\":{\"topics\":[\"watches\"],\"watch_interval_ms\":16}}\n";
        if (write(conn, subscribe, sizeof subscribe - 1) < 0) abort();
        timeval wait{0, 20000};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[65536];
        while (!stop_.load()) {
            const ssize_t n = read(conn, buf, sizeof buf);
            if (n == 0) break;
            if (n > 0) {
                bytes_ += static_cast<uint64_t>(n);
                polling_ = true;
            }
        }
        close(conn);
    }

    dorv::bench::AgentListener listener_;
    std::thread reader_;
    std::atomic<bool> stop_{false}, polling_{false};
    std::atomic<uint64_t> bytes_{0};
};

void watch_with_agent_polling(benchmark::State& state) {
    fill_watches();
    PollingHost host;
    set_watch(state);
    state.counters["host_bytes"] = static_cast<double>(host.bytes());
}

void watch_without_agent(benchmark::State& state) {
    dorv_dev_watch_enable(1);
    fill_watches();
    set_watch(state);
}

// ---- a program run under dorv-host with views following it ------------------

constexpr long followed_ticks = 1000000;
constexpr int followers = 50;

int connect_to(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

// Sends one request (id 1) and gives the line of its answer; empty when the
// host closes first. Notifications before it are skipped.
std::string ask(int fd, const std::string& request) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return {};
    static const std::string answer =
        "\"id\":1,";  // near the start of an answer, in no notification
    std::string got;
    char buf[65536];
    for (;;) {
        for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1))
            if (got.find(answer) < std::min<size_t>(nl, 32)) return got.substr(0, nl);
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        got.append(buf, static_cast<size_t>(n));
    }
}

// One run of the program under dorv-host with this many views subscribed to
// its results and watches from before its first tick; the processor time
// the program used, in seconds.
double run_followed(int views) {
    char dir_template[] = "/tmp/dorv-bench-host-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) abort();
    const std::string dir = dir_template, sock = dir + "/host.sock",
                      runtime = "XDG_RUNTIME_DIR=" + dir;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string ticks = std::to_string(followed_ticks);
    char* argv[] = {const_cast<char*>(DORV_HOST),     const_cast<char*>("run"),
                    const_cast<char*>("--socket"),    const_cast<char*>(sock.c_str()),
                    const_cast<char*>("--"),          const_cast<char*>(DORV_FOLLOWED_PROGRAM),
                    const_cast<char*>(ticks.c_str()), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && strncmp(*e, "DORV_DEV_SOCK=", 14) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char*>(runtime.c_str()));
    env.push_back(nullptr);
    pid_t host;
    if (posix_spawn(&host, DORV_HOST, &actions, nullptr, argv, env.data()) != 0) abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    // The host listens, and its program has connected (it waits for its line).
    int control = -1;
    for (int k = 0; k < 2000 && control < 0; ++k) {
        control = connect_to(sock);
        if (control < 0) usleep(5000);
    }
    if (control < 0) abort();
    const std::string status = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\"}\n";
    for (int k = 0; ask(control, status).find("\"agent\":{\"connected\":true") == std::string::npos;
         ++k) {
        if (k == 2000) abort();
        usleep(5000);
    }
    close(control);
    std::vector<int> fds;
    const std::string subscribe =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"subscribe\",\"params\":{\"topics\":["
        "\"results\",\"watches\"]}}\n";
    for (int v = 0; v < views; ++v) {
        const int fd = connect_to(sock);
        if (fd < 0 || ask(fd, subscribe).find("\"topics\":[") == std::string::npos) abort();
        fds.push_back(fd);
    }
    // The views read everything until the host closes them.
    std::thread reader([&fds] {
        std::vector<pollfd> open;
        for (const int fd : fds) open.push_back({fd, POLLIN, 0});
        char buf[1 << 16];
        while (!open.empty() && poll(open.data(), open.size(), 60000) > 0) {
            for (size_t k = 0; k < open.size();) {
                if (open[k].revents != 0 && read(open[k].fd, buf, sizeof buf) <= 0) {
                    open.erase(open.begin() + static_cast<long>(k));
                    continue;
                }
                ++k;
            }
        }
    });
    if (write(in[1], "go\n", 3) != 3) abort();
    close(in[1]);
    std::string printed;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        printed.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int wait_status = 0;
    waitpid(host, &wait_status, 0);
    reader.join();
    for (const int fd : fds) close(fd);
    rmdir((dir + "/dorv").c_str());
    rmdir(dir.c_str());
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0 || printed.empty()) abort();
    return static_cast<double>(strtoll(printed.c_str(), nullptr, 10)) / 1e9;
}

// As the builds' rows: each iteration runs the other side too, untimed.
void followed_by_views(benchmark::State& state) {
    for (auto _ : state) {
        run_followed(0);
        state.SetIterationTime(run_followed(followers));
    }
}

void followed_by_none(benchmark::State& state) {
    for (auto _ : state) {
        run_followed(followers);
        state.SetIterationTime(run_followed(0));
    }
}

const bool registered = [] {
    dorv::bench::row("program run (its CPU time), development build without a host", "dorv",
                     dev_build_run)
        ->UseManualTime()
        ->MinTime(1.0);
    dorv::bench::row("program run (its CPU time), development build without a host", "plain build",
                     plain_build_run)
        ->UseManualTime()
        ->MinTime(1.0);
    dorv::bench::row("watch update, i64, agent polling at 60 Hz", "dorv", watch_with_agent_polling)
        ->MinTime(0.5);
    dorv::bench::row("watch update, i64, agent polling at 60 Hz", "no agent", watch_without_agent)
        ->MinTime(0.5);
    dorv::bench::row("program run with 50 views following (its CPU time)", "dorv",
                     followed_by_views)
        ->UseManualTime()
        ->MinTime(1.0);
    dorv::bench::row("program run with 50 views following (its CPU time)", "no view",
                     followed_by_none)
        ->UseManualTime()
        ->MinTime(1.0);
    return true;
}();

}  // namespace
