// What the live profiler costs a program. The program is this process's
// main thread running frame-heavy work (a recursion that links a frame in
// and out on every call, as compiled code does); the agent is started by
// hand, and a host on a thread of its own asks it to sample at 1 kHz or
// 10 kHz, or not at all. Each iteration times the work one way and runs it
// the other way untimed, so both rows see the machine alike. Run pinned to
// one core (make bench does), the agent's thread shares the program's core,
// so the ratio holds everything sampling takes from the program. The last
// row is the agent thread's own processor time while it samples at 1 kHz,
// as a share of the wall time.
#include <dirent.h>
#include <dorv/dev_frames.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent.h"
#include "support.h"

namespace {

using clock_type = std::chrono::steady_clock;

const FrameDesc step_desc = {"bench/step", 10, "bench/bench_profile.cpp:40", 26, 1, 0, 0};
const FrameDesc outer_desc = {"bench/outer", 11, "bench/bench_profile.cpp:50", 26, 0, 0, 0};

// A call of compiled code: a frame in, the work, the frame out.
__attribute__((noinline)) uint64_t step(int n) {
    uint64_t slots[1] = {static_cast<uint64_t>(n)};
    Frame f{dorv_frame_head, &step_desc, slots};
    dorv_frame_head = &f;
    const uint64_t r = n < 2 ? static_cast<uint64_t>(n) : step(n - 1) + step(n - 2);
    dorv_frame_head = f.parent;
    return r;
}

// About 2.7 million calls: a few milliseconds of work.
uint64_t chunk() {
    Frame f{dorv_frame_head, &outer_desc, nullptr};
    dorv_frame_head = &f;
    const uint64_t r = step(30);
    dorv_frame_head = f.parent;
    return r;
}

std::set<std::string> task_ids() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// A host on its own thread: accepts the agent, sends what it is told, reads
// and drops the batches, and tells when an answer came back.
// Each row makes its own, as the host's rows do, since one process holds
// one agent at a time and rows run in any order.
class ProfilingHost {
  public:
    ProfilingHost() {
        reader_ = std::thread([this] { serve(); });
        const auto before = task_ids();
        if (dorv_agent_start(listener_.path().c_str()) != 1) abort();
        for (const auto& id : task_ids())
            if (!before.count(id)) agent_task_ = id;
        while (conn_.load() < 0) std::this_thread::yield();
    }
    ~ProfilingHost() {
        dorv_agent_stop();
        stop_ = true;
        reader_.join();
    }
    // Asks the agent to sample at hz (0: to stop) and waits for its answer.
    void sample_at(int hz) {
        if (hz == rate_) return;
        const uint64_t seen = answers_.load();
        char line[160];
        const int len =
            hz > 0 ? snprintf(line, sizeof line,
                              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"profile/start\","
                              "\"params\":{\"rate_hz\":%d}}\n",
                              hz)
                   : snprintf(line, sizeof line,
                              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"profile/stop\"}\n");
        if (write(conn_.load(), line, static_cast<size_t>(len)) != len) abort();
        while (answers_.load() == seen) std::this_thread::yield();
        rate_ = hz;
    }
    // The agent thread's processor time so far, in seconds.
    double agent_cpu() const {
        std::ifstream in("/proc/self/task/" + agent_task_ + "/schedstat");
        double ns = 0;
        in >> ns;
        return ns / 1e9;
    }

  private:
    void serve() {
        const int conn = accept(listener_.fd(), nullptr, nullptr);
        if (conn < 0) abort();
        timeval wait{0, 20000};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        conn_ = conn;
        std::string pending;
        char buf[65536];
        while (!stop_.load()) {
            const ssize_t n = read(conn, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) continue;
            pending.append(buf, static_cast<size_t>(n));
            // A line that is no notification is the answer to the one request out.
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;
                 pending.erase(0, nl + 1))
                if (pending.substr(0, nl).find("\"method\"") == std::string::npos) ++answers_;
        }
        close(conn);
    }

    dorv::bench::AgentListener listener_;
    std::string agent_task_;
    int rate_ = 0;
    std::thread reader_;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answers_{0};
};

double timed_chunk() {
    const auto start = clock_type::now();
    benchmark::DoNotOptimize(chunk());
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

template <int Hz>
void sampled(benchmark::State& state) {
    ProfilingHost host;
    for (auto _ : state) {
        host.sample_at(0);
        benchmark::DoNotOptimize(chunk());
        host.sample_at(Hz);
        state.SetIterationTime(timed_chunk());
    }
    host.sample_at(0);
}

template <int Hz>
void unsampled(benchmark::State& state) {
    ProfilingHost host;
    for (auto _ : state) {
        host.sample_at(Hz);
        benchmark::DoNotOptimize(chunk());
        host.sample_at(0);
        state.SetIterationTime(timed_chunk());
    }
}

// The agent thread's processor time over one second of work sampled at 1 kHz.
void agent_cpu_at_1khz(benchmark::State& state) {
    ProfilingHost host;
    double share = 0;
    for (auto _ : state) {
        host.sample_at(1000);
        const double cpu0 = host.agent_cpu();
        const auto start = clock_type::now();
        while (clock_type::now() - start < std::chrono::seconds(1))
            benchmark::DoNotOptimize(chunk());
        const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
        share = 100.0 * (host.agent_cpu() - cpu0) / wall;
        host.sample_at(0);
    }
    dorv::bench::report_value(state, share, "% of a core");
}

const bool registered = [] {
    const char* op1 = "program run with a frame per call, sampled at 1 kHz";
    const char* op10 = "program run with a frame per call, sampled at 10 kHz";
    dorv::bench::row(op1, "dorv", sampled<1000>)->UseManualTime()->MinTime(1.0);
    dorv::bench::row(op1, "unsampled", unsampled<1000>)->UseManualTime()->MinTime(1.0);
    dorv::bench::row(op10, "dorv", sampled<10000>)->UseManualTime()->MinTime(1.0);
    dorv::bench::row(op10, "unsampled", unsampled<10000>)->UseManualTime()->MinTime(1.0);
    dorv::bench::row("agent thread's processor time, sampling at 1 kHz", "dorv", agent_cpu_at_1khz)
        ->Iterations(1);
    return true;
}();

}  // namespace
