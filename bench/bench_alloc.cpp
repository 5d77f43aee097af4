// Allocators and the allocation registry against the peers a user would
// otherwise pick. Every dorv row calls through the Allocator record's proc,
// as compiled code does; the pmr peer is called through a memory_resource
// pointer, its usual polymorphic form.
#include <absl/container/flat_hash_map.h>
#include <dorv/alloc.h>
#include <dorv/dev_reg.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <vector>

#include "dev/registry.h"
#include "support.h"

// mimalloc is opened locally, so that it serves only its own mi_ functions
// and malloc stays glibc's for every other row of the benchmark binary.
struct Mimalloc {
    void* (*malloc)(size_t);
    void (*free)(void*);
};

const Mimalloc& mimalloc() {
    static const Mimalloc mi = [] {
        void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) abort();
        return Mimalloc{reinterpret_cast<void* (*)(size_t)>(dlsym(lib, "mi_malloc")),
                        reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"))};
    }();
    return mi;
}

namespace {

using dorv::bench::row;

constexpr int64_t region_bytes = 1 << 20;

// ---- arena bump allocation -------------------------------------------------
// Both regions are refilled from empty: a free-all (a release) each time
// the region is used up, amortised over the blocks cut from it.

template <int64_t Size>
void arena_alloc(benchmark::State& state) {
    Allocator* arena = dorv_arena_new(region_bytes);
    benchmark::DoNotOptimize(arena);
    constexpr int64_t per_region = region_bytes / Size;
    int64_t cut = 0;
    for (auto _ : state) {
        void* p = arena->proc(arena, dorv_op_alloc, nullptr, 0, Size, 8);
        benchmark::DoNotOptimize(p);
        if (++cut == per_region) {
            dorv_alloc_free_all(arena, "bench", 5);
            cut = 0;
        }
    }
    dorv_arena_destroy(arena);
}

template <int64_t Size>
void pmr_alloc(benchmark::State& state) {
    std::vector<std::byte> buffer(region_bytes);
    std::pmr::monotonic_buffer_resource mono(buffer.data(), buffer.size(),
                                             std::pmr::null_memory_resource());
    std::pmr::memory_resource* res = &mono;
    benchmark::DoNotOptimize(res);
    constexpr int64_t per_region = region_bytes / Size;
    int64_t cut = 0;
    for (auto _ : state) {
        void* p = res->allocate(Size, 8);
        benchmark::DoNotOptimize(p);
        if (++cut == per_region) {
            mono.release();
            cut = 0;
        }
    }
}

template <int64_t Size>
void malloc_free(benchmark::State& state) {
    for (auto _ : state) {
        void* p = malloc(Size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

template <int64_t Size>
void mimalloc_free(benchmark::State& state) {
    const Mimalloc& mi = mimalloc();
    for (auto _ : state) {
        void* p = mi.malloc(Size);
        benchmark::DoNotOptimize(p);
        mi.free(p);
    }
}

// ---- heap --------------------------------------------------------------------

// Measured with the registry off. The registry has no off switch, and the
// rows that turn it on (the registry's own, the agent's) may run before any
// repetition of this one when repetitions are interleaved: its word is
// turned off for the row and put back after.
void heap_alloc_free_64(benchmark::State& state) {
    Allocator* heap = dorv_heap_allocator();
    benchmark::DoNotOptimize(heap);
    const uint8_t registry_was = dorv::dorv_reg_on;
    dorv::dorv_reg_on = 0;
    for (auto _ : state) {
        void* p = heap->proc(heap, dorv_op_alloc, nullptr, 0, 64, 8);
        benchmark::DoNotOptimize(p);
        heap->proc(heap, dorv_op_free, p, 64, 0, 8);
    }
    dorv::dorv_reg_on = registry_was;
}

void aligned_alloc_free_64(benchmark::State& state) {
    for (auto _ : state) {
        void* p = aligned_alloc(8, 64);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

// ---- registry ----------------------------------------------------------------
// The table half full of live blocks, then one block noted and killed again
// and again (each note revives its slot).

constexpr uint64_t filler_base = 0x10000000;
constexpr uint64_t block = 0x7f0000001000;
constexpr char type_name[] = "Vec<Point>";

struct Entry {
    const char* type_name;
    int64_t type_len, size, elem_size, noted_at;
};

void registry_note_death(benchmark::State& state) {
    dorv_dev_reg_enable();
    if (!dorv_dev_reg_enabled()) state.SkipWithError("no registry");
    if (dorv_dev_reg_count(1) == 0)
        for (uint64_t k = 0; k < 2048; ++k)
            dorv_dev_reg_note(filler_base + 64 * k, 64, 0, type_name, 10);
    for (auto _ : state) {
        dorv_dev_reg_note(block, 64, 16, type_name, 10);
        dorv_dev_reg_dead(block);
        benchmark::ClobberMemory();
    }
}

void flat_hash_map_insert_erase(benchmark::State& state) {
    absl::flat_hash_map<uint64_t, Entry> map;
    for (uint64_t k = 0; k < 2048; ++k)
        map.emplace(filler_base + 64 * k, Entry{type_name, 10, 64, 0, static_cast<int64_t>(k)});
    int64_t step = 0;
    for (auto _ : state) {
        map.insert_or_assign(block, Entry{type_name, 10, 64, 16, ++step});
        map.erase(block);
        benchmark::ClobberMemory();
    }
}

const bool registered = [] {
    row("arena alloc 16 B", "dorv", arena_alloc<16>)->MinTime(0.2);
    row("arena alloc 16 B", "std::pmr::monotonic_buffer_resource", pmr_alloc<16>)->MinTime(0.2);
    row("arena alloc 16 B", "glibc malloc+free", malloc_free<16>)->MinTime(0.2);
    row("arena alloc 16 B", "mimalloc mi_malloc+mi_free", mimalloc_free<16>)->MinTime(0.2);
    row("arena alloc 64 B", "dorv", arena_alloc<64>)->MinTime(0.2);
    row("arena alloc 64 B", "std::pmr::monotonic_buffer_resource", pmr_alloc<64>)->MinTime(0.2);
    row("arena alloc 64 B", "glibc malloc+free", malloc_free<64>)->MinTime(0.2);
    row("arena alloc 64 B", "mimalloc mi_malloc+mi_free", mimalloc_free<64>)->MinTime(0.2);
    row("heap alloc+free 64 B, registry off", "dorv", heap_alloc_free_64)->MinTime(0.2);
    row("heap alloc+free 64 B, registry off", "aligned_alloc+free", aligned_alloc_free_64)
        ->MinTime(0.2);
    row("registry note+death of one block, table half full", "dorv", registry_note_death)
        ->MinTime(0.2);
    row("registry note+death of one block, table half full", "absl::flat_hash_map insert+erase",
        flat_hash_map_insert_erase)
        ->MinTime(0.2);
    return true;
}();

}  // namespace
