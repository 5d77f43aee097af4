/*
 * Serves, logs and checks allocation requests for tests, with a map from live blocks to their
 * sizes as the shared record. An alloc or resize passes the refuse callback, then gets a fresh
 * block, which enters the map and the counters before the old block of a resize is copied and
 * released. A call is logged after it has been handled, so a refused request appears in the log
 * with a null result.
 */
#include "support/recording_alloc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dorv::test {
namespace {

void* obtain(int64_t size, int64_t alignment) {
    const size_t al = alignment > 16 ? static_cast<size_t>(alignment) : 16;
    // aligned_alloc wants a size that is a multiple of the alignment: 100 at 64 becomes (100 + 63)
    // / 64 * 64 = 128.
    const size_t rounded = (static_cast<size_t>(size) + al - 1) / al * al;
    return aligned_alloc(al, rounded);
}

void* recording_proc(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
                     int64_t alignment) {
    auto* self = reinterpret_cast<RecordingAllocator*>(a);
    AllocCall call{op, old, old_size, new_size, alignment, nullptr};
    auto check_size = [&](void* block, int64_t size) {
        auto it = self->blocks.find(block);
        if (it == self->blocks.end() || it->second != size) ++self->size_mismatches;
    };
    auto release = [&](void* block, int64_t size) {
        check_size(block, size);
        self->blocks.erase(block);
        free(block);
        a->live_blocks -= 1;
        // The caller's size is subtracted, not the recorded one, so after a mismatch live_bytes is
        // off by the difference.
        a->live_bytes -= size;
    };
    switch (op) {
        case dorv_op_alloc:
        case dorv_op_resize: {
            // A size of zero or less is turned down before refuse is asked. Either way the old
            // block of a resize stays live and untouched.
            if (new_size <= 0 || (self->refuse && self->refuse(call))) break;
            void* block = obtain(new_size, alignment);
            if (block == nullptr) break;
            self->blocks[block] = new_size;
            a->live_blocks += 1;
            a->live_bytes += new_size;
            if (op == dorv_op_resize && old != nullptr) {
                if (old_size > 0)
                    memcpy(block, old, static_cast<size_t>(std::min(old_size, new_size)));
                // Must follow the copy, since it frees the memory the copy reads.
                release(old, old_size);
            }
            call.result = block;
            break;
        }
        case dorv_op_free:
            if (old != nullptr) release(old, old_size);
            break;
        case dorv_op_free_all:
            for (auto& [block, size] : self->blocks) free(block);
            self->blocks.clear();
            a->live_blocks = 0;
            a->live_bytes = 0;
            break;
        default: break;
    }
    self->calls.push_back(call);
    return call.result;
}

}  // namespace

RecordingAllocator::RecordingAllocator(uint32_t flags) : record{} {
    record.proc = recording_proc;
    record.flags = flags;
}

RecordingAllocator::~RecordingAllocator() {
    for (auto& [block, size] : blocks) free(block);
}

size_t RecordingAllocator::count(int32_t op) const {
    size_t n = 0;
    for (const AllocCall& c : calls) n += c.op == op;
    return n;
}

}  // namespace dorv::test
