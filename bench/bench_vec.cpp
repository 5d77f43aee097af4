// Vectors through the C ABI against std::vector: a million pushes onto a
// zeroed record (no reserve) on the heap and on an arena, and indexing.
#include <dorv/alloc.h>
#include <dorv/vec.h>

#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <vector>

#include "support.h"

namespace {

constexpr char site[] = "bench.dorv:1:1";
constexpr int64_t site_len = sizeof(site) - 1;
constexpr int64_t push_count = 1'000'000;

struct Elem24 {
    uint64_t a, b, c;
};

template <class T>
T element(int64_t i) {
    if constexpr (sizeof(T) == 8) {
        return static_cast<T>(i);
    } else {
        return T{static_cast<uint64_t>(i), static_cast<uint64_t>(i) * 3, 7};
    }
}

// One million pushes onto a zeroed Vec on the context allocator.
template <class T>
void dorv_push(benchmark::State& state, Allocator* arena) {
    Allocator* prev = arena != nullptr ? dorv_context_set(arena) : nullptr;
    for (auto _ : state) {
        Vec v{};
        for (int64_t i = 0; i < push_count; ++i) {
            const T x = element<T>(i);
            dorv_vec_push(&v, &x, sizeof(T), alignof(T), site, site_len);
        }
        benchmark::DoNotOptimize(v.data);
        benchmark::ClobberMemory();
        if (arena != nullptr) {
            dorv_alloc_free_all(arena, site, site_len);
        } else {
            dorv_vec_free(&v, sizeof(T), alignof(T), site, site_len);
        }
    }
    if (arena != nullptr) dorv_context_restore(prev);
}

template <class T>
void dorv_push_heap(benchmark::State& state) {
    dorv_push<T>(state, nullptr);
}

template <class T>
void dorv_push_arena(benchmark::State& state) {
    // Room for the largest block, grown in place from 4 elements up.
    Allocator* arena = dorv_arena_new(int64_t{2} << 20 << 5);
    if (arena == nullptr) {
        state.SkipWithError("no arena");
        return;
    }
    dorv_push<T>(state, arena);
    dorv_arena_destroy(arena);
}

template <class T>
void std_push(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<T> v;
        for (int64_t i = 0; i < push_count; ++i) v.push_back(element<T>(i));
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
}

// The arena's own peer: a vector on a monotonic buffer over one region.
template <class T>
void pmr_push(benchmark::State& state) {
    const size_t region_size = size_t{2} << 20 << 6;  // every block of the doubling, none reused
    void* region = std::malloc(region_size);
    for (auto _ : state) {
        std::pmr::monotonic_buffer_resource pool(region, region_size,
                                                 std::pmr::null_memory_resource());
        std::pmr::vector<T> v(&pool);
        for (int64_t i = 0; i < push_count; ++i) v.push_back(element<T>(i));
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
    std::free(region);
}

constexpr int32_t indexed_count = 4096;

void dorv_at(benchmark::State& state) {
    Vec v{};
    for (int64_t i = 0; i < indexed_count; ++i) dorv_vec_push(&v, &i, 8, 8, site, site_len);
    RestartNode* slot = nullptr;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t i = 0; i < indexed_count; ++i)
            sum += *static_cast<const int64_t*>(dorv_vec_at(&v, i, 8, site, site_len, &slot));
        benchmark::DoNotOptimize(sum);
    }
    dorv_vec_free(&v, 8, 8, site, site_len);
}

void std_at(benchmark::State& state) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < indexed_count; ++i) v.push_back(i);
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t i = 0; i < indexed_count; ++i) sum += v.at(static_cast<size_t>(i));
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();  // the vector may have changed: at() tests again
    }
}

const bool registered = [] {
    using dorv::bench::row;
    row("vec push 1M x 8 B, heap", "dorv", dorv_push_heap<uint64_t>)->MinTime(0.3);
    row("vec push 1M x 8 B, heap", "std::vector", std_push<uint64_t>)->MinTime(0.3);
    row("vec push 1M x 24 B, heap", "dorv", dorv_push_heap<Elem24>)->MinTime(0.3);
    row("vec push 1M x 24 B, heap", "std::vector", std_push<Elem24>)->MinTime(0.3);
    row("vec push 1M x 8 B, arena", "dorv", dorv_push_arena<uint64_t>)->MinTime(0.3);
    row("vec push 1M x 8 B, arena", "std::vector", std_push<uint64_t>)->MinTime(0.3);
    row("vec push 1M x 8 B, arena", "std::pmr::vector on monotonic buffer",
        pmr_push<uint64_t>)->MinTime(0.3);
    row("vec push 1M x 24 B, arena", "dorv", dorv_push_arena<Elem24>)->MinTime(0.3);
    row("vec push 1M x 24 B, arena", "std::vector", std_push<Elem24>)->MinTime(0.3);
    row("vec push 1M x 24 B, arena", "std::pmr::vector on monotonic buffer",
        pmr_push<Elem24>)->MinTime(0.3);
    row("vec at, 4096 x 8 B", "dorv", dorv_at)->MinTime(0.2);
    row("vec at, 4096 x 8 B", "std::vector::at", std_at)->MinTime(0.2);
    return true;
}();

}  // namespace
