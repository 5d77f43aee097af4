// Naming of benchmark rows. Every benchmark is registered as
// "OPERATION|IMPLEMENTATION"; report.py pairs the "dorv" implementation of
// an operation with each peer of the same operation and prints the ratio.
// A benchmark that reports a quantity other than time (bytes per entry, a
// success rate) sets the counter "value", which the report uses instead.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace dorv::bench {

inline benchmark::internal::Benchmark* row(const std::string& operation, const std::string& impl,
                                           void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark((operation + "|" + impl).c_str(), fn);
}

}  // namespace dorv::bench
