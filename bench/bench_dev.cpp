// Development records through the C ABI: a one-shot watch setter in a hot
// loop against one snprintf of the same number, a 100-byte result against
// the same bytes copied under a mutex, and the share of reads a host gets
// while the program thread rewrites a 100-byte result without pause.
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "support.h"

namespace {

constexpr char watch_name[] = "frame-time";
constexpr int64_t result_bytes = 100;

const char* hundred_bytes() {
    static char text[result_bytes + 1];
    if (text[0] == 0)
        for (int64_t i = 0; i < result_bytes; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

void watch_i64(benchmark::State& state) {
    dorv_dev_watch_enable(1);
    for (int i = 0; i < 20; ++i) {  // the name is found after other entries
        char other[16];
        snprintf(other, sizeof other, "other-%d", i);
        dorv_dev_watch_i64(other, i);
    }
    dorv_dev_watch_i64(watch_name, 0);
    int64_t v = 1234567;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorv_dev_watch_i64(watch_name, v));
        v += 7919;
    }
}

void snprintf_i64(benchmark::State& state) {
    char buf[32];
    int64_t v = 1234567;
    for (auto _ : state) {
        benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v)));
        benchmark::ClobberMemory();
        v += 7919;
    }
}

void result_100(benchmark::State& state) {
    const char* text = hundred_bytes();
    for (auto _ : state) {
        dorv_dev_result_begin();
        dorv_dev_emit(text, result_bytes);
        dorv_dev_result_end();
        benchmark::ClobberMemory();
    }
}

void mutex_copy_100(benchmark::State& state) {
    static std::mutex lock;
    static char shared[4096];
    static uint64_t shared_len = 0;
    const char* text = hundred_bytes();
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(lock);
        memcpy(shared, text, result_bytes);
        shared_len = result_bytes;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(shared_len);
}

// The host's view: reads (up to 64 tries each) while another thread plays
// the program, rewriting a 100-byte result either back to back or once
// every pause_ns (a program that computes something between results).
// "value" is the percentage of reads that got a whole result.
void result_reads_while_rewritten(benchmark::State& state, int64_t pause_ns) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const char* text = hundred_bytes();
        while (!stop.load(std::memory_order_relaxed)) {
            dorv_dev_result_begin();
            dorv_dev_emit(text, result_bytes);
            dorv_dev_result_end();
            if (pause_ns > 0) {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::nanoseconds(pause_ns);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        }
    });
    char dst[4096];
    uint64_t accepted = 0, reads = 0;
    for (auto _ : state) {
        uint64_t number = 0, len = 0;
        accepted += static_cast<uint64_t>(dorv_dev_result_read(dst, sizeof dst, &number, &len));
        ++reads;
        benchmark::DoNotOptimize(dst);
    }
    stop = true;
    writer.join();
    dorv::bench::report_value(
        state,
        reads == 0 ? 0.0 : 100.0 * static_cast<double>(accepted) / static_cast<double>(reads), "%");
}

void reads_back_to_back(benchmark::State& state) { result_reads_while_rewritten(state, 0); }
void reads_every_microsecond(benchmark::State& state) { result_reads_while_rewritten(state, 1000); }

const bool registered = [] {
    dorv::bench::row("watch update, i64 on an existing name", "dorv", watch_i64)->MinTime(0.2);
    dorv::bench::row("watch update, i64 on an existing name", "one snprintf %lld", snprintf_i64)
        ->MinTime(0.2);
    dorv::bench::row("100-byte result (begin, emit, end)", "dorv", result_100)->MinTime(0.2);
    dorv::bench::row("100-byte result (begin, emit, end)", "memcpy under std::mutex",
                     mutex_copy_100)
        ->MinTime(0.2);
    dorv::bench::row("result reads accepted, % (100 bytes rewritten back to back)", "dorv",
                     reads_back_to_back)
        ->MinTime(0.3)
        ->UseRealTime();
    dorv::bench::row("result reads accepted, % (100 bytes rewritten every 1 us)", "dorv",
                     reads_every_microsecond)
        ->MinTime(0.3)
        ->UseRealTime();
    return true;
}();

}  // namespace
