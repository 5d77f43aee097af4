// An Allocator whose procedure logs every call (op, sizes, alignment, the
// block given) and can refuse chosen requests. It serves blocks from the
// system heap, remembers every block it handed out with its size, and counts
// callers that pass back a size other than the one a block was obtained with.
#pragma once

#include <dorv/alloc.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace dorv::test {

struct AllocCall {
    int32_t op;
    void* old;
    int64_t old_size;
    int64_t new_size;
    int64_t alignment;
    void* result;
};

struct RecordingAllocator {
    Allocator record;  // first member: the procedure finds its owner from it
    std::vector<AllocCall> calls;
    // Return true to refuse a request (alloc or resize); the call is still logged.
    std::function<bool(const AllocCall&)> refuse;
    std::map<void*, int64_t> blocks;  // live block -> size it was obtained with
    int size_mismatches = 0;          // free/resize passed a size that differs

    // flags: dorv_can_alloc | dorv_can_resize, plus dorv_can_free (a block
    // allocator, the default) or dorv_can_free_all (a region allocator).
    explicit RecordingAllocator(uint32_t flags = dorv_can_alloc | dorv_can_resize | dorv_can_free);
    ~RecordingAllocator();
    RecordingAllocator(const RecordingAllocator&) = delete;
    RecordingAllocator& operator=(const RecordingAllocator&) = delete;

    Allocator* get() { return &record; }
    size_t count(int32_t op) const;
    void refuse_all() {
        refuse = [](const AllocCall&) { return true; };
    }
};

}  // namespace dorv::test
