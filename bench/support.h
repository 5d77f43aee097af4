// Naming of benchmark rows. Every benchmark is registered as
// "OPERATION|IMPLEMENTATION"; report.py pairs the "dorv" implementation of
// an operation with each peer of the same operation and prints the ratio.
// A benchmark that reports a quantity other than time (bytes per entry, a
// success rate) calls report_value, which the report prints with its unit
// in place of a time in nanoseconds.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace dorv::bench {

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
