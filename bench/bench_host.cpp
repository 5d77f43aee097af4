// What the development host costs a program. The program run of the
// development build (the agent's stub linked whole, no host) against the
// plain build, in the processor time the program used;
// and the one-shot watch setter while the agent is connected and polls the
// watches at 60 Hz for a host on another thread, against the same setter
// with no agent at all.
#include <dorv/dev_watch.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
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
        char dir_template[] = "/tmp/dorv-bench-XXXXXX";
        if (mkdtemp(dir_template) == nullptr) abort();
        dir_ = dir_template;
        path_ = dir_ + "/agent.sock";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 1) != 0) abort();
        reader_ = std::thread([this] { serve(); });
        if (dorv_agent_start(path_.c_str()) != 1) abort();
        while (!polling_.load()) std::this_thread::yield();
    }
    ~PollingHost() {
        dorv_agent_stop();
        stop_ = true;
        reader_.join();
        close(listener_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    uint64_t bytes() const { return bytes_; }

private:
    void serve() {
        const int conn = accept(listener_, nullptr, nullptr);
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

    std::string dir_, path_;
    int listener_ = -1;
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

const bool registered = [] {
    dorv::bench::row("program run (its CPU time), development build without a host", "dorv", dev_build_run)
        ->UseManualTime()
        ->MinTime(1.0);
    dorv::bench::row("program run (its CPU time), development build without a host", "plain build",
                     plain_build_run)
        ->UseManualTime()
        ->MinTime(1.0);
    dorv::bench::row("watch update, i64, agent polling at 60 Hz", "dorv", watch_with_agent_polling)
        ->MinTime(0.5);
    dorv::bench::row("watch update, i64, agent polling at 60 Hz", "no agent", watch_without_agent)->MinTime(0.5);
    return true;
}();

}  // namespace
