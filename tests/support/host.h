// Plays the development host: reader threads that call a reader function
// again and again while the test's own thread, the program thread, writes.
// Bounded in time; counts the reads each side accepted and refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace dorv::test {

struct ReadCounts {
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t writes = 0;
};

// read_once returns true when the reader accepted a copy (and has checked
// it), false when it was refused. write_once is one step of the writer.
inline ReadCounts run_host(int readers, std::chrono::milliseconds duration,
                           const std::function<void()>& write_once,
                           const std::function<bool()>& read_once) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&] {
            uint64_t a = 0, r = 0;
            while (!stop.load(std::memory_order_relaxed)) (read_once() ? a : r) += 1;
            accepted += a;
            refused += r;
        });
    ReadCounts counts;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i) write_once();
        counts.writes += 64;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    counts.accepted = accepted;
    counts.refused = refused;
    return counts;
}

}  // namespace dorv::test
