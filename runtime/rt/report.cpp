// The runtime's error reports: the typed signallers that raise BoundsError
// and ArithError, and every fatal reporter of the core, side by side so that
// their exact words can be read together.
//
// A typed signaller builds its record on its own stack, offers it through
// rt_offer_error (handlers, then the break hook) and reports only when
// nobody took a restart. A reporter is always the same three steps:
// rt_flush_out(), one fprintf to stderr, rt_die() or rt_trap(name). The site
// text and every text argument go through "%.*s", never used as a format,
// and nothing here allocates.
#include <dorv/report.h>

#include <cstdio>
#include <cstring>

#include "internal.h"

extern "C" {
// An array rather than a pointer, so that sizeof can count it for the asserts below. The vector
// code offers its own BoundsError records under this same name.
constexpr char dorv_bounds_name[] = "BoundsError";
constexpr char dorv_arith_name[] = "ArithError";
}

namespace {

using namespace dorv;

// The name and its length travel to rt_offer_error as separate arguments, so they must agree.
// sizeof also counts the closing NUL: 12 for "BoundsError", hence a length of 11.
static_assert(bounds_name_len == sizeof dorv_bounds_name - 1);
static_assert(arith_name_len == sizeof dorv_arith_name - 1);
// An error's id is the 32-bit FNV-1a hash of its name without the NUL. Renaming an error while
// keeping its old id stops the build here.
static_assert(rt_fnv1a32(dorv_bounds_name, bounds_name_len) == bounds_error_id);
static_assert(rt_fnv1a32(dorv_arith_name, arith_name_len) == arith_error_id);

// The names a trap hook is given, with their lengths.
template <size_t N>
constexpr Bytes trap_name(const char (&text)[N]) noexcept {
    return {text, static_cast<int64_t>(N - 1)};
}
constexpr Bytes no_such_restart = trap_name("NoSuchRestart");
constexpr Bytes restart_arity = trap_name("RestartArity");
constexpr Bytes restart_unarmed = trap_name("RestartUnarmed");
constexpr Bytes transfer_from_defer = trap_name("TransferFromDefer");
constexpr Bytes null_allocator = trap_name("NullAllocator");
constexpr Bytes no_free_all = trap_name("NoFreeAll");
static_assert(no_such_restart.len == 13 && restart_arity.len == 12 && restart_unarmed.len == 14 &&
              transfer_from_defer.len == 17 && null_allocator.len == 13 && no_free_all.len == 9);

[[noreturn]] void trap(Bytes name) noexcept { rt_trap(name.data, name.len); }

// "%lld" wants long long; int64_t is long here.
constexpr long long ll(int64_t v) noexcept { return v; }

// The words of the condition reports after their site, each written by one
// snprintf, so that a report and dorv_condition_words say them alike. The
// longest (a promised count, two lines) is under 260 bytes.
constexpr size_t words_cap = 320;

int index_words(char* buf, size_t cap, int64_t index, int64_t length) noexcept {
    return snprintf(buf, cap, "index %lld is out of bounds for length %lld", ll(index), ll(length));
}

int slice_words(char* buf, size_t cap, int64_t start, int64_t end, int64_t length) noexcept {
    return snprintf(buf, cap, "slice [%lld %lld) is out of bounds for length %lld", ll(start),
                    ll(end), ll(length));
}

int promise_words(char* buf, size_t cap, int64_t count) noexcept {
    return snprintf(
        buf, cap,
        "slice-from-ptr was promised %lld elements behind the pointer, and a count of "
        "elements is never negative\n"
        "  the caller promises the pointer addresses n elements and nothing else can know "
        "it, so the sign of n is the whole of what this check can see",
        ll(count));
}

int arith_words(char* buf, size_t cap, int32_t kind, int64_t a, int64_t b) noexcept {
    switch (kind) {
        case 0: return snprintf(buf, cap, "divide by zero: (/ %lld 0)", ll(a));
        case 1: return snprintf(buf, cap, "remainder by zero: (%% %lld 0)", ll(a));
        case 2:
        case 3:
            return snprintf(
                buf, cap,
                "(%s %lld %lld) overflows: the quotient is one past the largest value "
                "the type holds, and this is the only pair of operands for which that is "
                "true",
                kind == 2 ? "/" : "%", ll(a), ll(b));
        default:
            return snprintf(buf, cap,
                            "this value does not fit the integer type it is cast to, which holds "
                            "[%lld %lld]",
                            ll(a), ll(b));
    }
}

// One report of a condition: the site, then its words.
[[noreturn]] void words_fail(const char* site, int64_t site_len, const char* words) noexcept {
    rt_flush_out();
    fprintf(stderr, "%.*s: %s\n", rt_precision(site_len), rt_text(site), words);
    rt_die();
}

bool named(const char* name, int64_t name_len, const char* want, int64_t want_len) noexcept {
    return name != nullptr && name_len == want_len &&
           memcmp(name, want, static_cast<size_t>(want_len)) == 0;
}

}  // namespace

namespace dorv {

// dorv_error's report, when neither a handler nor the break hook took a
// restart.
void rt_unhandled_fail(const char* name, int64_t name_len) noexcept {
    // rt_die flushes standard output again, but this earlier call is what fixes the order: without
    // it, buffered program output would come out after the report.
    rt_flush_out();
    // "%.*s" reads no more bytes than its precision, so the name needs no closing NUL. The
    // precision must be an int, which is why the 64-bit length goes through rt_precision.
    fprintf(stderr, "unhandled %.*s\n", rt_precision(name_len), rt_text(name));
    rt_die();
}

// dorv_argv calls this when its table cannot be allocated and then fills the table without another
// test, so this must not return.
void rt_argv_fail(int32_t count) noexcept {
    rt_flush_out();
    fprintf(stderr, "dorv: out of memory building the argument vector for %d arguments\n", count);
    rt_die();
}

#ifdef DORV_VALIDATORS
// Both strings must be NUL-terminated: plain "%s" has no length to stop at, unlike the site texts
// elsewhere.
void rt_check_fail(const char* condition, const char* file, int line) noexcept {
    rt_flush_out();
    fprintf(stderr, "dorv: internal check failed at %s:%d: %s\n", file, line, condition);
    rt_die();
}
#endif

}  // namespace dorv

extern "C" {

// ---- typed signallers -------------------------------------------------------

void dorv_bounds_error(const char* site, int64_t site_len, int64_t index, int64_t length,
                       RestartNode** slot) noexcept {
    // A single index fills both range fields: index 5 in length 3 gives {5, 5, 3}.
    BoundsError record{index, index, length};
    // The record lives in this stack frame, so its address is good only during the offer.
    // Returning to the caller means that a restart was taken, not that the index was acceptable;
    // the other path ends the process.
    if (rt_offer_error(bounds_error_id, &record, slot, dorv_bounds_name, bounds_name_len)) return;
    dorv_bounds_fail(site, site_len, index, length);
}

void dorv_slice_error(const char* site, int64_t site_len, int64_t start, int64_t end,
                      int64_t length, RestartNode** slot) noexcept {
    // Same id as an index error, with the range as given: [2 9) over length 5 is {2, 9, 5}.
    // slice_fail in the vector code builds this record too, so a change of field order concerns
    // both places.
    BoundsError record{start, end, length};
    if (rt_offer_error(bounds_error_id, &record, slot, dorv_bounds_name, bounds_name_len)) return;
    dorv_slice_fail(site, site_len, start, end, length);
}

void dorv_slice_promise_error(const char* site, int64_t site_len, int64_t count,
                              RestartNode** slot) noexcept {
    // There is no length to compare with, so the count stands as the end of a range from 0 over
    // length 0: a count of -3 gives {0, -3, 0}.
    BoundsError record{0, count, 0};
    if (rt_offer_error(bounds_error_id, &record, slot, dorv_bounds_name, bounds_name_len)) return;
    dorv_slice_promise_fail(site, site_len, count);
}

void dorv_arith_error(const char* site, int64_t site_len, int32_t kind, int64_t a, int64_t b,
                      RestartNode** slot) noexcept {
    ArithError record{kind, a, b};
    if (rt_offer_error(arith_error_id, &record, slot, dorv_arith_name, arith_name_len)) return;
    char words[words_cap];
    arith_words(words, sizeof words, kind, a, b);
    words_fail(site, site_len, words);
}

// ---- fatal reporters ----------------------------------------------------------
//
// The em dash of the messages is written "\xE2\x80\x94" and its literal
// closed at once, so that no text after it can be read as part of the escape.

void dorv_bounds_fail(const char* site, int64_t site_len, int64_t index, int64_t length) noexcept {
    char words[words_cap];
    index_words(words, sizeof words, index, length);
    words_fail(site, site_len, words);
}

// A vector's index report has the same words: one function under two names.
void dorv_vec_bounds_fail(const char* site, int64_t site_len, int64_t index,
                          int64_t length) noexcept __attribute__((alias("dorv_bounds_fail")));

void dorv_slice_fail(const char* site, int64_t site_len, int64_t start, int64_t end,
                     int64_t length) noexcept {
    char words[words_cap];
    slice_words(words, sizeof words, start, end, length);
    words_fail(site, site_len, words);
}

void dorv_slice_promise_fail(const char* site, int64_t site_len, int64_t count) noexcept {
    char words[words_cap];
    promise_words(words, sizeof words, count);
    words_fail(site, site_len, words);
}

void dorv_vec_stale_fail(const char* site, int64_t site_len, int64_t made_epoch,
                         int64_t current_epoch) noexcept {
    // No restart is offered for a stale container. made_epoch is what the container copied when it
    // took the allocator; 3 against a current 4 means a release came in between.
    rt_flush_out();
    fprintf(stderr,
            "%.*s: this container's allocator was released \xE2\x80\x94"
            " it was made at epoch %lld and the allocator is at %lld now\n",
            rt_precision(site_len), rt_text(site), ll(made_epoch), ll(current_epoch));
    rt_die();
}

// dorv_vec_region_only calls this when the allocator has dorv_can_free set, looking at the context
// allocator for a vector that has none yet.
void dorv_region_only_fail(const char* site, int64_t site_len) noexcept {
    rt_flush_out();
    fprintf(stderr,
            "%.*s: this container's elements own storage, and this allocator can free one "
            "block \xE2\x80\x94"
            " so a free here would release the slots and leak everything inside them, and "
            "nothing type-erased can walk them. Build it against a region allocator, whose "
            "free-all takes the inner blocks too: (with-allocator context/temp ...) or an "
            "(arena-new n)\n",
            rt_precision(site_len), rt_text(site));
    rt_die();
}

// dorv_vec_init reads the allocator's epoch right after this call, so returning would dereference
// null.
void dorv_null_alloc_fail(const char* site, int64_t site_len) noexcept {
    rt_flush_out();
    fprintf(stderr,
            "%.*s: this allocator is null \xE2\x80\x94"
            " a zeroed Allocator was never given one\n",
            rt_precision(site_len), rt_text(site));
    trap(null_allocator);
}

void dorv_free_all_fail(const char* site, int64_t site_len) noexcept {
    rt_flush_out();
    fprintf(stderr,
            "%.*s: this allocator does not offer free-all \xE2\x80\x94"
            " it has no region to release, and releasing nothing is not the same as releasing "
            "everything\n",
            rt_precision(site_len), rt_text(site));
    trap(no_free_all);
}

void dorv_restart_fail(const char* site, int64_t site_len, const char* name,
                       int64_t name_len) noexcept {
    rt_flush_out();
    fprintf(stderr, "%.*s: no restart named %.*s is active\n", rt_precision(site_len),
            rt_text(site), rt_precision(name_len), rt_text(name));
    trap(no_such_restart);
}

void dorv_restart_args_fail(const char* site, int64_t site_len, const char* name, int64_t name_len,
                            const char* params, int64_t params_len, const char* given,
                            int64_t given_len) noexcept {
    rt_flush_out();
    fprintf(stderr, "%.*s: restart %.*s takes %.*s, given %.*s\n", rt_precision(site_len),
            rt_text(site), rt_precision(name_len), rt_text(name), rt_precision(params_len),
            rt_text(params), rt_precision(given_len), rt_text(given));
    trap(restart_arity);
}

void dorv_restart_unarmed(const char* site, int64_t site_len, const char* name, int64_t name_len,
                          const char* params, int64_t params_len) noexcept {
    rt_flush_out();
    fprintf(stderr,
            "%.*s: restart %.*s takes %.*s, and whatever took it supplied no arguments \xE2\x80\x94"
            " a restart with parameters cannot be taken from the break loop yet\n",
            rt_precision(site_len), rt_text(site), rt_precision(name_len), rt_text(name),
            rt_precision(params_len), rt_text(params));
    trap(restart_unarmed);
}

void dorv_transfer_fail(const char* site, int64_t site_len) noexcept {
    rt_flush_out();
    fprintf(stderr,
            "%.*s: a defer invoked a restart, which a defer may not do \xE2\x80\x94"
            " it is the cleanup a transfer runs on its way out\n",
            rt_precision(site_len), rt_text(site));
    // The hook runs only now, after the message is written; a hook that returns does not let the
    // defer continue.
    trap(transfer_from_defer);
}

// ---- the words of a condition, for the development host -------------------

int64_t dorv_condition_words(const char* name, int64_t name_len, const void* record, char* buf,
                             int64_t cap) noexcept {
    if (cap > 0) buf[0] = '\0';
    if (record == nullptr || cap < 0) return 0;
    const size_t room = static_cast<size_t>(cap);
    char* out = cap > 0 ? buf : nullptr;
    int n = 0;
    if (named(name, name_len, dorv_bounds_name, bounds_name_len)) {
        BoundsError e;
        memcpy(&e, record, sizeof e);
        // The record does not say which signaller made it; its shape does.
        if (e.start == e.end) n = index_words(out, room, e.start, e.length);
        else if (e.start == 0 && e.length == 0 && e.end < 0) n = promise_words(out, room, e.end);
        else n = slice_words(out, room, e.start, e.end, e.length);
    } else if (named(name, name_len, dorv_arith_name, arith_name_len)) {
        ArithError e;
        memcpy(&e, record, sizeof e);
        n = arith_words(out, room, e.kind, e.a, e.b);
    }
    return n > 0 ? n : 0;
}

}  // extern "C"
