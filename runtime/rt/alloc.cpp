// The allocator protocol's process-wide side: the context allocator and its
// setters, the queries compiled code calls on any allocator record, budgets,
// free-all and the region-only check, and the allocation-failure info that
// container operations leave behind. The procedures themselves live in
// heap.cpp and arena.cpp; nothing here allocates.
#include <dorv/alloc.h>
#include <dorv/report.h>

#include "rt/internal.h"

namespace dorv {

// Never null: the setters ignore a null, and destroying the arena it names
// puts the heap back (arena.cpp).
constinit Allocator* dorv_ctx_alloc = &dorv_heap;

// Written by containers before every storage request; never by allocators.
constinit int64_t dorv_fail_bytes = 0;
constinit int64_t dorv_fail_align = 0;
constinit Allocator* dorv_fail_id = nullptr;

}  // namespace dorv

using dorv::dorv_ctx_alloc;

extern "C" {

Allocator* dorv_context_allocator(void) noexcept { return dorv_ctx_alloc; }

Allocator* dorv_context_set(Allocator* a) noexcept {
    Allocator* const prev = dorv_ctx_alloc;
    if (a != nullptr) dorv_ctx_alloc = a;
    return prev;
}

void dorv_context_restore(Allocator* prev) noexcept {
    if (prev != nullptr) dorv_ctx_alloc = prev;
}

Allocator* dorv_heap_allocator(void) noexcept { return &dorv::dorv_heap; }

bool dorv_alloc_can_free(const Allocator* a) noexcept {
    return a != nullptr && (a->flags & dorv_can_free) != 0;
}

bool dorv_alloc_can_free_all(const Allocator* a) noexcept {
    return a != nullptr && (a->flags & dorv_can_free_all) != 0;
}

int64_t dorv_alloc_epoch(const Allocator* a) noexcept { return a == nullptr ? 0 : a->epoch; }

int64_t dorv_alloc_live_blocks(const Allocator* a) noexcept {
    return a == nullptr ? 0 : a->live_blocks;
}

int64_t dorv_alloc_budget(const Allocator* a) noexcept { return a == nullptr ? 0 : a->budget; }

void dorv_alloc_set_budget(Allocator* a, int64_t n) noexcept {
    if (a != nullptr) a->budget = n > 0 ? n : 0;
}

// The epoch moves only after the procedure has released everything, so a
// container made on a before this call is stale from here on.
void dorv_alloc_free_all(Allocator* a, const char* site, int64_t site_len) noexcept {
    if (a == nullptr) dorv_null_alloc_fail(site, site_len);
    if ((a->flags & dorv_can_free_all) == 0) dorv_free_all_fail(site, site_len);
    a->proc(a, dorv_op_free_all, nullptr, 0, 0, 0);
    a->epoch += 1;
}

// Containers whose elements own storage must sit on a region allocator:
// freeing one block of slots would leak whatever the elements hold.
void dorv_alloc_region_only(const Allocator* a, const char* site, int64_t site_len) noexcept {
    if (a == nullptr) dorv_null_alloc_fail(site, site_len);
    if ((a->flags & dorv_can_free) != 0) dorv_region_only_fail(site, site_len);
}

int64_t dorv_alloc_fail_bytes(void) noexcept { return dorv::dorv_fail_bytes; }
int64_t dorv_alloc_fail_align(void) noexcept { return dorv::dorv_fail_align; }
Allocator* dorv_alloc_fail_id(void) noexcept { return dorv::dorv_fail_id; }
Allocator* dorv_alloc_id(Allocator* a) noexcept { return a; }

}  // extern "C"
