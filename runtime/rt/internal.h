// Private helpers shared by the files of dorv_rt (and read by dorv_dev,
// which is linked with it). Nothing here is part of the C interface.
#pragma once

#include <dorv/alloc.h>
#include <dorv/condition.h>
#include <dorv/report.h>

#include <cstddef>
#include <cstdint>

#define DORV_HIDDEN __attribute__((visibility("hidden")))

namespace dorv {

// ---- fatal exit (process.cpp) ---------------------------------------------
// Every report is rt_flush_out(), one fprintf to stderr, then rt_die() or
// rt_trap(name). Texts are printed with "%.*s", never used as formats.
extern "C" DORV_HIDDEN void rt_flush_out() noexcept;
extern "C" [[noreturn]] DORV_HIDDEN void rt_die() noexcept;
extern "C" [[noreturn]] DORV_HIDDEN void rt_trap(const char* name, int64_t name_len) noexcept;

// A length handed to "%.*s": printf takes an int precision.
constexpr int rt_precision(int64_t len) noexcept {
    return len <= 0 ? 0 : len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
}

// The pointer handed to "%.*s" (or compared bytewise): an empty text may
// come as a null pointer, and printf and memcmp must never see one.
constexpr const char* rt_text(const char* data) noexcept { return data != nullptr ? data : ""; }

// ---- checks of stated invariants ----------------------------------------------
// DORV_CHECK(cond) tests an invariant at the point where state changes, in
// the builds that carry the validators (the tests' builds), and compiles to
// nothing in a release. A failed check is a fault of the runtime itself:
// the report names the condition and where it was tested, and the process
// ends as after any report.
#ifdef DORV_VALIDATORS
[[noreturn]] DORV_HIDDEN void rt_check_fail(const char* condition, const char* file,
                                            int line) noexcept;
#define DORV_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::dorv::rt_check_fail(#cond, __FILE__, __LINE__))
#else
#define DORV_CHECK(cond) static_cast<void>(sizeof(!(cond)))
#endif

// ---- condition ids ---------------------------------------------------------
// FNV-1a 32-bit over the bytes of a name (condition.h's dorv_condition_id).
constexpr ConditionId rt_fnv1a32(const char* text, int64_t len) noexcept {
    return dorv_condition_id(text, len);
}
// The lengths of dorv_bounds_name and dorv_arith_name (report.cpp).
inline constexpr int64_t bounds_name_len = 11;
inline constexpr int64_t arith_name_len = 10;
inline constexpr ConditionId bounds_error_id = rt_fnv1a32("BoundsError", bounds_name_len);
inline constexpr ConditionId arith_error_id = rt_fnv1a32("ArithError", arith_name_len);
static_assert(bounds_error_id == 0x39FE5ACEu);
static_assert(arith_error_id == 0x60166D69u);

// ---- the signaller's road (condition.cpp) ----------------------------------
// The handler walk: top to bottom, stopping once a handler sets the slot.
DORV_HIDDEN void rt_handler_walk(ConditionId id, void* condition, RestartNode** slot) noexcept;
// What every error signaller does before it reports: the handler walk, then
// (when the slot is still null) the break hook. True when a transfer is under
// way and the caller must return; false when nobody took a restart and the
// caller must write its report.
DORV_HIDDEN bool rt_offer_error(ConditionId id, void* condition, RestartNode** slot,
                                const char* name, int64_t name_len) noexcept;

// ---- the two core reports that belong to no entry point (report.cpp) ------
[[noreturn]] DORV_HIDDEN void rt_unhandled_fail(const char* name, int64_t name_len) noexcept;
[[noreturn]] DORV_HIDDEN void rt_argv_fail(int32_t count) noexcept;

// ---- allocation-failure info (alloc.cpp) -----------------------------------
extern DORV_HIDDEN int64_t dorv_fail_bytes;
extern DORV_HIDDEN int64_t dorv_fail_align;
extern DORV_HIDDEN Allocator* dorv_fail_id;
extern DORV_HIDDEN Allocator* dorv_ctx_alloc;
extern DORV_HIDDEN Allocator dorv_heap;

// Containers store the request they are about to make, before making it.
inline void rt_note_request(int64_t bytes, int64_t align, Allocator* a) noexcept {
    dorv_fail_bytes = bytes;
    dorv_fail_align = align;
    dorv_fail_id = a;
}
inline constexpr int64_t rt_size_overflow = INT64_MAX;

// The budget rule, applied by a procedure before it takes on n more bytes:
// with a budget, live_bytes must be sane and live_bytes + n must neither
// overflow nor pass the budget. Filling the budget exactly is allowed.
inline bool rt_budget_admits(const Allocator* a, int64_t n) noexcept {
    if (a->budget <= 0) return true;
    int64_t after = 0;
    return a->live_bytes >= 0 && !__builtin_add_overflow(a->live_bytes, n, &after) &&
           after <= a->budget;
}

// ---- staleness --------------------------------------------------------------
// A container that remembers an allocator and its epoch is stale once that
// allocator has released everything; using it ends the program.
inline void rt_check_fresh(const Allocator* a, int64_t made_epoch, const char* site,
                           int64_t site_len) noexcept {
    if (a != nullptr && a->epoch != made_epoch) [[unlikely]]
        dorv_vec_stale_fail(site, site_len, made_epoch, a->epoch);
}

// ---- text forms shared with the development records (convert.cpp) ---------
// Each writes the text and a NUL into buf and gives the text's length.
DORV_HIDDEN int64_t rt_format_i64(char* buf, size_t cap, int64_t v) noexcept;
DORV_HIDDEN int64_t rt_format_u64(char* buf, size_t cap, uint64_t v) noexcept;
// "nan" for every NaN, else "%g".
DORV_HIDDEN int64_t rt_format_f64(char* buf, size_t cap, double v) noexcept;
// The escaped form of one byte of a quoted text (1, 2 or 4 bytes).
struct EscapedByte {
    char bytes[4];
    int len;
};
DORV_HIDDEN EscapedByte rt_escape_byte(uint8_t b) noexcept;

}  // namespace dorv
