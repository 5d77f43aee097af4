// The poll point in a loop of 1000 iterations, nothing pending: the entry
// point and the header's inline form against the same loop testing a
// std::atomic flag with a relaxed load (what a hand-written loop would do),
// and against the loop with no poll at all.
#include <dorv/dev_poll.h>

#include <atomic>
#include <cstdint>

#include "support.h"

namespace {

constexpr int iterations = 1000;
void never(uint32_t) {}

}  // namespace

// Outside the anonymous namespace and its address taken, so that the
// compiler cannot prove it is never set and fold its loads away.
std::atomic<uint32_t> bench_poll_flag{0};

namespace {

template <class Poll>
void loop(benchmark::State& state, Poll poll) {
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int i = 0; i < iterations; ++i) {
            poll();
            sum += static_cast<uint64_t>(i);
            benchmark::DoNotOptimize(sum);
        }
    }
    state.SetItemsProcessed(state.iterations() * iterations);
}

void entry_point(benchmark::State& state) {
    loop(state, [] { dorv_dev_poll(); });
}
void inline_form(benchmark::State& state) {
    loop(state, [] { dorv_dev_poll_inline(); });
}
void atomic_flag(benchmark::State& state) {
    std::atomic<uint32_t>* flag = &bench_poll_flag;
    benchmark::DoNotOptimize(flag);
    loop(state, [] {
        if (bench_poll_flag.load(std::memory_order_relaxed) != 0) never(bench_poll_flag.load());
    });
}
void no_poll(benchmark::State& state) {
    loop(state, [] {});
}

const bool registered = [] {
    dorv::bench::row("1000-iteration loop with a poll point", "dorv", entry_point)->MinTime(0.2);
    dorv::bench::row("1000-iteration loop with a poll point", "relaxed std::atomic test",
                     atomic_flag)
        ->MinTime(0.2);
    dorv::bench::row("1000-iteration loop with a poll point", "no poll", no_poll)->MinTime(0.2);
    dorv::bench::row("1000-iteration loop with a poll point (inline)", "dorv", inline_form)
        ->MinTime(0.2);
    dorv::bench::row("1000-iteration loop with a poll point (inline)", "relaxed std::atomic test",
                     atomic_flag)
        ->MinTime(0.2);
    dorv::bench::row("1000-iteration loop with a poll point (inline)", "no poll", no_poll)
        ->MinTime(0.2);
    return true;
}();

}  // namespace
