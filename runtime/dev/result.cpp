// The result buffer: the printed form of one value at a time, written piece
// by piece on the program thread and read whole by the development host.
//
//   result      [0 ............ result_len) in use       ... 4096) free
//   result_full 1 once an append of this result was cut
//   generation  odd from begin to end; result number = generation >> 1
//
// Every append goes through one clipping rule: what does not fit below 4096
// is dropped and the result is marked full; the end then overwrites its last
// three bytes with "...". The bytes and the length are published by the
// generation word (seqlock.h): a reader keeps a copy only when it saw the
// same even generation before and after it.
#include <dorv/dev_result.h>

#include "rt/internal.h"
#include "seqlock.h"
#include "text_pieces.h"

namespace {

constexpr uint64_t result_cap = 4096;
constexpr uint64_t dots_at = result_cap - 3;

alignas(8) constinit char result[result_cap];
constinit uint64_t result_len = 0;
constinit uint8_t result_full = 0;
constinit uint64_t generation = 0;

using dorv::seq::load;
using dorv::seq::store;

// Only the program thread writes, so it reads its own words without care.
void append(const void* data, int64_t n) noexcept {
    if (n <= 0) return;
    const uint64_t len = result_len;
    uint64_t take = static_cast<uint64_t>(n);
    if (take > result_cap - len) {
        result_full = 1;
        take = result_cap - len;
    }
    dorv::seq::copy_in(result + len, data, take);
    store(result_len, len + take);
}

}  // namespace

extern "C" {

void dorv_dev_result_begin(void) noexcept {
    dorv::seq::write_open(generation);
    store(result_len, uint64_t{0});
    result_full = 0;
}

void dorv_dev_emit(const void* data, int64_t len) noexcept { append(data, len); }

void dorv_dev_emit_u64(uint64_t value) noexcept { dorv::append_u64(append, value); }
void dorv_dev_emit_i64(int64_t value) noexcept { dorv::append_i64(append, value); }
void dorv_dev_emit_f64(double value) noexcept { dorv::append_f64(append, value); }
void dorv_dev_emit_str(const void* data, int64_t len) noexcept {
    dorv::append_quoted(append, data, len);
}

// An end without its begin still publishes what the appends left: the
// word is made odd first, so the dots too are written inside a bracket and
// the close always ends an open one.
void dorv_dev_result_end(void) noexcept {
    dorv::seq::write_open(generation);
    if (result_full == 1) {
        const uint64_t m = result_len < dots_at ? result_len : dots_at;
        dorv::seq::copy_in(result + m, "...", 3);
        store(result_len, m + 3);
    }
    dorv::seq::write_close(generation);
}

int32_t dorv_dev_result_cap(void) noexcept { return static_cast<int32_t>(result_cap); }

int32_t dorv_dev_result_read(void* dst, uint64_t cap, uint64_t* gen_out,
                             uint64_t* len_out) noexcept {
    uint64_t copied = 0;
    uint64_t seen = 0;
    const bool ok = dorv::seq::read(
        generation,
        [&] {
            uint64_t n = load(result_len);
            if (n > cap) n = cap;
            if (n > result_cap) n = result_cap;
            dorv::seq::copy_out(dst, result, n);
            copied = n;
        },
        &seen);
    if (!ok) {
        *gen_out = load(generation) >> 1;
        *len_out = 0;
        return 0;
    }
    *gen_out = seen >> 1;
    *len_out = copied;
    return 1;
}

}  // extern "C"
