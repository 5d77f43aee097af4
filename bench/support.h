// Naming of benchmark rows. Every benchmark is registered as
// "OPERATION|IMPLEMENTATION"; report.py pairs the "dorv" implementation of
// an operation with each peer of the same operation and prints the ratio.
// A benchmark that reports a quantity other than time (bytes per entry, a
// success rate) calls report_value, which the report prints with its unit
// in place of a time in nanoseconds.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace dorv::bench {

// glibc moves its mmap and trim thresholds as blocks come and go, so
// whether a row's large blocks are fresh pages (a fault per 4 KiB, the same
// for us and the peers, and then most of the row's time) or memory reused
// from the last iteration would depend on the rows that ran before it, and
// with interleaved repetitions on the shuffle. Fixed thresholds put every
// row in one state: blocks up to 256 MiB come from the heap and stay there
// once touched.
inline const bool heap_kept_warm = [] {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

inline benchmark::internal::Benchmark* row(const std::string& operation, const std::string& impl,
                                           void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark((operation + "|" + impl).c_str(), fn);
}

// The row's quantity is `value`, in `unit` ("bytes per entry", "%"): the
// counter "value" carries the number and the label the unit.
inline void report_value(benchmark::State& state, double value, const char* unit) {
    state.counters["value"] = value;
    state.SetLabel(unit);
}

// The socket a benchmark's stand-in host listens on for the agent:
// DIR/agent.sock in a fresh folder of its own, removed with the listener.
// Aborts when it cannot be made, since no row means anything then.
class AgentListener {
  public:
    AgentListener() {
        char dir_template[] = "/tmp/dorv-bench-XXXXXX";
        if (mkdtemp(dir_template) == nullptr) abort();
        dir_ = dir_template;
        path_ = dir_ + "/agent.sock";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0)
            abort();
    }
    ~AgentListener() {
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    AgentListener(const AgentListener&) = delete;
    AgentListener& operator=(const AgentListener&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

  private:
    std::string dir_, path_;
    int fd_ = -1;
};

}  // namespace dorv::bench
