// The growable vector of fixed-size elements: growth, the storage request,
// indexing and slicing with their bounds conditions, release and cloning.
//
//   Vec { data, len, cap, allocator, epoch }
//
//   data ─► ┌────────┬────────┬─────┬────────────┬────────────┐
//           │ elem 0 │ elem 1 │ ... │ elem len-1 │ (unused)   │
//           └────────┴────────┴─────┴────────────┴────────────┘
//           ◄────────────── cap × element size bytes ─────────►
//
// Invariants: 0 <= len <= cap; element i lives at data + i × element size;
// the block was obtained from `allocator` at the element alignment, and
// `epoch` is that allocator's epoch when the vector took it (a vector whose
// allocator has released everything since is stale and may not be used).
//
// Elements of size 0 need no storage at all: their vector never calls its
// allocator, `cap` still follows the growth rule (it is a count, not a size),
// and `data` stays null. Indexing and slicing such a vector give the address
// of `zero_size_home`, a non-null address that nobody reads or writes for a
// zero-byte element. Otherwise `data` is null exactly when `cap` is 0.
#include <dorv/vec.h>

#include "rt/internal.h"

#include <cstring>

using namespace dorv;

static_assert(sizeof(Vec) == 40);
static_assert(offsetof(Vec, data) == 0);
static_assert(offsetof(Vec, len) == 8);
static_assert(offsetof(Vec, cap) == 16);
static_assert(offsetof(Vec, allocator) == 24);
static_assert(offsetof(Vec, epoch) == 32);
static_assert(sizeof(Slice) == 16);
static_assert(sizeof(BoundsError) == 24);

namespace {

// Where zero-size elements "live": aligned for any element type.
alignas(64) constinit unsigned char zero_size_home[64] = {};

// Past this capacity doubling stops and growth asks for exactly what is needed.
inline constexpr int64_t doubling_limit = int64_t{1} << 40;
inline constexpr int64_t min_capacity = 4;

constexpr int64_t grown_capacity(int64_t cap, int64_t needed) noexcept {
    int64_t c = cap > min_capacity ? cap : min_capacity;
    while (c < needed) {
        if (c > doubling_limit) return needed;
        c *= 2;
    }
    return c;
}
static_assert(grown_capacity(0, 0) == 4 && grown_capacity(0, 1) == 4);
static_assert(grown_capacity(0, 5) == 8 && grown_capacity(0, 1000) == 1024);
static_assert(grown_capacity(4, 5) == 8 && grown_capacity(4, 9) == 16);
static_assert(grown_capacity(0, int64_t{1} << 41) == int64_t{1} << 41);
static_assert(grown_capacity(0, (int64_t{1} << 41) + 1) == (int64_t{1} << 41) + 1);
static_assert(grown_capacity(0, doubling_limit + 1) == int64_t{1} << 41);

// The byte size of `count` elements, or false when it is not representable.
inline bool element_bytes(int64_t count, int64_t elem_size, int64_t* bytes) noexcept {
    return elem_size >= 0 && !__builtin_mul_overflow(count, elem_size, bytes);
}

// n bytes, sizeof(T) <= n <= 2 * sizeof(T), as two T that may overlap: the
// first from the start, the second ending at the last byte.
template <class T>
[[gnu::always_inline]] inline void move_pair(unsigned char* d, const unsigned char* s,
                                             int64_t n) noexcept {
    T head, tail;
    std::memcpy(&head, s, sizeof(T));
    std::memcpy(&tail, s + n - static_cast<int64_t>(sizeof(T)), sizeof(T));
    std::memcpy(d, &head, sizeof(T));
    std::memcpy(d + n - static_cast<int64_t>(sizeof(T)), &tail, sizeof(T));
}

[[gnu::always_inline]] inline void copy_word(void* dst, const void* src) noexcept {
    uint64_t w;
    std::memcpy(&w, src, 8);
    std::memcpy(dst, &w, 8);
}

// Elements up to this size are copied inline, without a call.
inline constexpr int64_t small_element = 32;

// A copy of one element of at most 32 bytes without a call. It reads the
// source a word at a time from the start (then the word ending at its last
// byte), so that each load falls inside one of the stores with which the
// caller has just written the element and is forwarded from it; one wide
// load across two such stores would wait for both to reach the cache.
// Sizes of 0 or less copy nothing, so a zero-size element touches no pointer.
[[gnu::always_inline]] inline void copy_small(void* dst, const void* src, int64_t n) noexcept {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (n >= 8) {
        uint64_t w0, w1 = 0, w2 = 0, last;
        std::memcpy(&w0, s, 8);
        if (n > 16) std::memcpy(&w1, s + 8, 8);
        if (n > 24) std::memcpy(&w2, s + 16, 8);
        std::memcpy(&last, s + n - 8, 8);
        std::memcpy(d, &w0, 8);
        if (n > 16) std::memcpy(d + 8, &w1, 8);
        if (n > 24) std::memcpy(d + 16, &w2, 8);
        std::memcpy(d + n - 8, &last, 8);
    } else if (n >= 4) {
        move_pair<uint32_t>(d, s, n);
    } else if (n > 0) {
        const unsigned char first = s[0], middle = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    }
}
inline void copy_element(void* dst, const void* src, int64_t n) noexcept {
    if (n <= small_element) {
        copy_small(dst, src, n);
    } else {
        std::memcpy(dst, src, static_cast<size_t>(n));
    }
}

// The address of element 0 as handed out: zero-size elements have no block.
inline unsigned char* element_base(const Vec* v) noexcept {
    if (v->data == nullptr && v->cap > 0) return zero_size_home;
    return static_cast<unsigned char*>(v->data);
}

inline void take_context_allocator(Vec* v) noexcept {
    v->allocator = dorv_ctx_alloc;
    v->epoch = dorv_ctx_alloc->epoch;
}

// Asks v's allocator for room for `c` elements: alloc for the first block,
// resize (with the old byte size) after. On refusal nothing changes.
[[gnu::cold, gnu::noinline]] bool request_storage(Vec* v, int64_t c, int64_t elem_size,
                                                  int64_t align) noexcept {
    Allocator* a = v->allocator;
    if (elem_size == 0) {
        v->cap = c;
        DORV_CHECK(0 <= v->len && v->len <= v->cap);
        return true;
    }
    int64_t bytes = 0;
    if (!element_bytes(c, elem_size, &bytes)) {
        rt_note_request(rt_size_overflow, align, a);
        return false;
    }
    rt_note_request(bytes, align, a);
    void* block;
    if (v->data == nullptr) {
        block = a->proc(a, dorv_op_alloc, nullptr, 0, bytes, align);
    } else {
        int64_t old_bytes = 0;
        element_bytes(v->cap, elem_size, &old_bytes);  // it fitted when obtained
        block = a->proc(a, dorv_op_resize, v->data, old_bytes, bytes, align);
    }
    if (block == nullptr) return false;
    v->data = block;
    v->cap = c;
    DORV_CHECK(0 <= v->len && v->len <= v->cap);
    return true;
}

// Push onto a full vector. The element may lie inside the vector's own
// storage (pushing a copy of element 0, say); growth can move or free that
// block, so such an element is found again by its offset afterwards.
[[gnu::cold, gnu::noinline]] bool push_grow(Vec* v, const void* element, int64_t elem_size,
                                            int64_t align) noexcept {
    if (v->allocator == nullptr) take_context_allocator(v);
    const auto old_begin = reinterpret_cast<uintptr_t>(v->data);
    const auto at = reinterpret_cast<uintptr_t>(element);
    int64_t old_bytes = 0;
    const bool inside = v->data != nullptr && element_bytes(v->cap, elem_size, &old_bytes) &&
                        at >= old_begin && at - old_begin < static_cast<uint64_t>(old_bytes);
    if (!request_storage(v, grown_capacity(v->cap, v->len + 1), elem_size, align)) return false;
    if (inside) element = static_cast<unsigned char*>(v->data) + (at - old_begin);
    copy_element(element_base(v) + v->len * elem_size, element, elem_size);
    v->len += 1;
    DORV_CHECK(v->len <= v->cap);
    return true;
}

// The tail of a push with room for an element too large to copy inline;
// kept out of dorv_vec_push so that its fast path needs no stack frame.
[[gnu::noinline]] bool push_large(Vec* v, uintptr_t free_at, const void* element,
                                  int64_t elem_size) noexcept {
    std::memcpy(reinterpret_cast<void*>(free_at), element, static_cast<size_t>(elem_size));
    v->len += 1;
    return true;
}

[[gnu::cold, gnu::noinline]] void* index_fail(const Vec* v, int64_t index, const char* site,
                                              int64_t site_len, RestartNode** slot) noexcept {
    BoundsError record{index, index, v->len};
    if (rt_offer_error(bounds_error_id, &record, slot, dorv_bounds_name, bounds_name_len))
        return nullptr;
    dorv_vec_bounds_fail(site, site_len, index, v->len);
}

[[gnu::cold, gnu::noinline]] void slice_fail(const Vec* v, int64_t start, int64_t end,
                                             const char* site, int64_t site_len,
                                             RestartNode** slot) noexcept {
    BoundsError record{start, end, v->len};
    if (rt_offer_error(bounds_error_id, &record, slot, dorv_bounds_name, bounds_name_len)) return;
    dorv_slice_fail(site, site_len, start, end, v->len);
}

}  // namespace

extern "C" {

bool dorv_vec_init(Vec* v, Allocator* a, int64_t n, int64_t elem_size, int64_t align,
                   const char* site, int64_t site_len) noexcept {
    if (a == nullptr) dorv_null_alloc_fail(site, site_len);
    *v = Vec{nullptr, 0, 0, a, a->epoch};
    if (n <= 0) return true;
    return request_storage(v, grown_capacity(0, n), elem_size, align);
}

bool dorv_vec_reserve(Vec* v, int64_t needed, int64_t elem_size, int64_t align, const char* site,
                      int64_t site_len) noexcept {
    rt_check_fresh(v->allocator, v->epoch, site, site_len);
    if (needed <= v->cap) return true;
    if (v->allocator == nullptr) take_context_allocator(v);
    return request_storage(v, grown_capacity(v->cap, needed), elem_size, align);
}

// The path for len < cap is the hot one: a freshness test, a compare, an
// inline copy and a store, with no stack frame. Everything that may call the
// allocator lives out of line, in push_grow.
bool dorv_vec_push(Vec* v, const void* element, int64_t elem_size, int64_t align, const char* site,
                   int64_t site_len) noexcept {
    rt_check_fresh(v->allocator, v->epoch, site, site_len);
    const int64_t len = v->len;
    if (len < v->cap) [[likely]] {
        // Integer arithmetic: with zero-size elements data is null, the
        // offset is 0 and nothing is copied.
        const uintptr_t free_at =
            reinterpret_cast<uintptr_t>(v->data) + static_cast<uintptr_t>(len * elem_size);
        // The 8-byte element falls straight through: no taken branch.
        if (elem_size == 8) [[likely]] {
            copy_word(reinterpret_cast<void*>(free_at), element);
        } else if (elem_size > small_element) {
            return push_large(v, free_at, element, elem_size);
        } else {
            copy_small(reinterpret_cast<void*>(free_at), element, elem_size);
        }
        v->len = len + 1;
        return true;
    }
    return push_grow(v, element, elem_size, align);
}

int64_t dorv_vec_len(const Vec* v, const char* site, int64_t site_len) noexcept {
    rt_check_fresh(v->allocator, v->epoch, site, site_len);
    return v->len;
}

void* dorv_vec_at(const Vec* v, int32_t index, int64_t elem_size, const char* site,
                  int64_t site_len, RestartNode** slot) noexcept {
    rt_check_fresh(v->allocator, v->epoch, site, site_len);
    const int64_t i = index;
    if (static_cast<uint64_t>(i) < static_cast<uint64_t>(v->len)) [[likely]]
        return element_base(v) + i * elem_size;
    return index_fail(v, i, site, site_len, slot);
}

void dorv_vec_as_slice(const Vec* v, Slice* out, int32_t start, int32_t end, int64_t elem_size,
                       const char* site, int64_t site_len, RestartNode** slot) noexcept {
    const int64_t last = end < 0 ? v->len : end;
    rt_check_fresh(v->allocator, v->epoch, site, site_len);
    const int64_t first = start;
    if (first >= 0 && last <= v->len && first <= last) {
        unsigned char* base = element_base(v);
        out->data = base == nullptr ? nullptr : base + first * elem_size;
        out->len = last - first;
        return;
    }
    slice_fail(v, first, last, site, site_len, slot);
}

void dorv_vec_free(Vec* v, int64_t elem_size, int64_t align, const char* site,
                   int64_t site_len) noexcept {
    Allocator* a = v->allocator;
    if (a != nullptr) {
        rt_check_fresh(a, v->epoch, site, site_len);
        if (v->data != nullptr && (a->flags & dorv_can_free) != 0) {
            int64_t bytes = 0;
            element_bytes(v->cap, elem_size, &bytes);  // it fitted when obtained
            a->proc(a, dorv_op_free, v->data, bytes, 0, align);
        }
    }
    *v = Vec{};
}

bool dorv_vec_clone(Vec* dst, const Vec* src, Allocator* a, int64_t elem_size, int64_t align,
                    const char* site, int64_t site_len) noexcept {
    rt_check_fresh(src->allocator, src->epoch, site, site_len);
    // Read the source first: dst may be the same record.
    const unsigned char* from = static_cast<const unsigned char*>(src->data);
    const int64_t len = src->len;
    if (!dorv_vec_init(dst, a, len, elem_size, align, site, site_len)) return false;
    int64_t bytes = 0;
    if (len > 0 && element_bytes(len, elem_size, &bytes) && bytes > 0)
        std::memcpy(dst->data, from, static_cast<size_t>(bytes));
    dst->len = len;
    return true;
}

void dorv_vec_region_only(const Vec* v, const char* site, int64_t site_len) noexcept {
    const Allocator* a = v->allocator != nullptr ? v->allocator : dorv_ctx_alloc;
    if ((a->flags & dorv_can_free) != 0) dorv_region_only_fail(site, site_len);
}

}  // extern "C"
