// Naming of benchmark rows. Every benchmark is registered as
// "OPERATION|IMPLEMENTATION"; report.py pairs the "dorv" implementation of
// an operation with each peer of the same operation and prints the ratio.
// A benchmark that reports a quantity other than time (bytes per entry, a
// success rate) calls report_value, which the report prints with its unit
// in place of a time in nanoseconds.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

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

}  // namespace dorv::bench
