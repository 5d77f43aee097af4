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
// The writer runs for duration; when seen_enough is given, it goes on until
// seen_enough(reads accepted so far) holds, for at most twenty times as
// long, so that a loaded machine slows the test down instead of failing it.
inline ReadCounts run_host(int readers, std::chrono::milliseconds duration,
                           const std::function<void()>& write_once,
                           const std::function<bool()>& read_once,
                           const std::function<bool(uint64_t accepted)>& seen_enough = {}) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&] {
            uint64_t r = 0;
            while (!stop.load(std::memory_order_relaxed))
                if (read_once()) accepted.fetch_add(1, std::memory_order_relaxed);
                else ++r;
            refused += r;
        });
    ReadCounts counts;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + duration, cap = start + 20 * duration;
    for (;;) {
        for (int i = 0; i < 64; ++i) write_once();
        counts.writes += 64;
        const auto now = std::chrono::steady_clock::now();
        if (now >= cap) break;
        if (now >= end && (!seen_enough || seen_enough(accepted.load(std::memory_order_relaxed))))
            break;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    counts.accepted = accepted;
    counts.refused = refused;
    return counts;
}

}  // namespace dorv::test
