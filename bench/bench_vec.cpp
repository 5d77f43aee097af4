// Vectors through the C ABI against std::vector: a million pushes onto a
// zeroed record (no reserve) on the heap and on an arena, pushes onto a
// reserved vector, and indexing; the rows marked "(inline)" use the header's
// inline forms, as a backend that emits them would, and those marked "(run)"
// the run form of push (one run over the loop).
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

// How a row pushes: through the entry point, the inline form, or a run.
enum class Road { entry, inline_form, run };

// `count` pushes of element<T>(0..count-1) onto v by one road. The element
// is a temporary, as compiled code passes it: not the loop's counter.
template <class T, Road R>
[[gnu::always_inline]] inline void push_all(Vec* v, int64_t count) {
    if constexpr (R == Road::run) {
        DorvVecRun run;
        dorv_vec_run_open(&run, v);
        for (int64_t i = 0; i < count; ++i) {
            const T x = element<T>(i);
            dorv_vec_run_push(&run, &x, sizeof(T), alignof(T), site, site_len);
        }
        dorv_vec_run_close(&run);
    } else {
        for (int64_t i = 0; i < count; ++i) {
            const T x = element<T>(i);
            if constexpr (R == Road::inline_form)
                dorv_vec_push_inline(v, &x, sizeof(T), alignof(T), site, site_len);
            else dorv_vec_push(v, &x, sizeof(T), alignof(T), site, site_len);
        }
    }
}

// One million pushes onto a zeroed Vec on the context allocator.
template <class T, Road R = Road::entry>
void dorv_push(benchmark::State& state, Allocator* arena) {
    Allocator* prev = arena != nullptr ? dorv_context_set(arena) : nullptr;
    for (auto _ : state) {
        Vec v{};
        push_all<T, R>(&v, push_count);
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

template <class T, Road R = Road::entry>
void dorv_push_heap(benchmark::State& state) {
    dorv_push<T, R>(state, nullptr);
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

// Pushes of 8-byte elements onto a vector whose room was reserved first:
// the path without growth alone. Each iteration fills 4096 slots.
constexpr int64_t reserved_count = 4096;

template <Road R>
void dorv_push_reserved(benchmark::State& state) {
    Vec v{};
    dorv_vec_reserve(&v, reserved_count, 8, 8, site, site_len);
    for (auto _ : state) {
        v.len = 0;
        push_all<int64_t, R>(&v, reserved_count);
        benchmark::DoNotOptimize(v.data);
        benchmark::ClobberMemory();
    }
    dorv_vec_free(&v, 8, 8, site, site_len);
}

void std_push_reserved(benchmark::State& state) {
    std::vector<int64_t> v;
    v.reserve(reserved_count);
    for (auto _ : state) {
        v.clear();
        for (int64_t i = 0; i < reserved_count; ++i) v.push_back(i);
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
}

constexpr int32_t indexed_count = 4096;

template <bool Inline = false>
void dorv_at(benchmark::State& state) {
    Vec v{};
    for (int64_t i = 0; i < indexed_count; ++i) dorv_vec_push(&v, &i, 8, 8, site, site_len);
    RestartNode* slot = nullptr;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t i = 0; i < indexed_count; ++i) {
            // As compiled code does: a null result (a transfer) leaves the loop.
            const void* at = Inline ? dorv_vec_at_inline(&v, i, 8, site, site_len, &slot)
                                    : dorv_vec_at(&v, i, 8, site, site_len, &slot);
            if (at == nullptr) break;
            sum += *static_cast<const int64_t*>(at);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();  // as for std::vector::at: the vector may have changed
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
    row("vec push 1M x 8 B, arena", "std::pmr::vector on monotonic buffer", pmr_push<uint64_t>)
        ->MinTime(0.3);
    row("vec push 1M x 24 B, arena", "dorv", dorv_push_arena<Elem24>)->MinTime(0.3);
    row("vec push 1M x 24 B, arena", "std::vector", std_push<Elem24>)->MinTime(0.3);
    row("vec push 1M x 24 B, arena", "std::pmr::vector on monotonic buffer", pmr_push<Elem24>)
        ->MinTime(0.3);
    row("vec at, 4096 x 8 B", "dorv", dorv_at<false>)->MinTime(0.2);
    row("vec at, 4096 x 8 B", "std::vector::at", std_at)->MinTime(0.2);
    row("vec push 8 B after reserve", "dorv", dorv_push_reserved<Road::entry>)->MinTime(0.2);
    row("vec push 8 B after reserve", "std::vector::push_back", std_push_reserved)->MinTime(0.2);
    row("vec push 8 B after reserve (inline)", "dorv", dorv_push_reserved<Road::inline_form>)
        ->MinTime(0.2);
    row("vec push 8 B after reserve (inline)", "std::vector::push_back", std_push_reserved)
        ->MinTime(0.2);
    row("vec push 1M x 8 B, heap (inline)", "dorv", dorv_push_heap<uint64_t, Road::inline_form>)
        ->MinTime(0.3);
    row("vec push 1M x 8 B, heap (inline)", "std::vector", std_push<uint64_t>)->MinTime(0.3);
    row("vec push 8 B after reserve (run)", "dorv", dorv_push_reserved<Road::run>)->MinTime(0.2);
    row("vec push 8 B after reserve (run)", "std::vector::push_back", std_push_reserved)
        ->MinTime(0.2);
    row("vec push 1M x 8 B, heap (run)", "dorv", dorv_push_heap<uint64_t, Road::run>)->MinTime(0.3);
    row("vec push 1M x 8 B, heap (run)", "std::vector", std_push<uint64_t>)->MinTime(0.3);
    row("vec at, 4096 x 8 B (inline)", "dorv", dorv_at<true>)->MinTime(0.2);
    row("vec at, 4096 x 8 B (inline)", "std::vector::at", std_at)->MinTime(0.2);
    return true;
}();

}  // namespace
