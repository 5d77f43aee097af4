// The sequence-word protocol shared by every development record.
//
// One writer (the program thread), any number of readers. The writer makes
// the word odd before it changes a record and even (odd + 1) after; a reader
// loads the word, copies, loads it again and keeps the copy only when it saw
// the same even value twice, making a bounded number of tries without
// waiting. Shared fields are touched only through std::atomic_ref, stores
// with release and loads with acquire order: a field store cannot be seen
// before the odd word stored ahead of it, and the reader's second load of the
// word cannot move ahead of its field loads. On x86-64 both orders are plain
// moves, and ThreadSanitizer, which does not model fences, checks them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rt/internal.h"

namespace dorv::seq {

constexpr int read_tries = 64;

template <class T>
inline T load(const T& field) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
inline void store(T& field, T value) noexcept {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// Writer: the word becomes odd; every field stored after it is seen after it.
inline uint64_t write_open(uint64_t& word) noexcept {
    const uint64_t odd = load(word) | 1u;
    store(word, odd);
    return odd;
}

// Writer: the word becomes even; everything stored before is seen with it.
// A close that finds the word even has no open to end.
inline void write_close(uint64_t& word) noexcept {
    const uint64_t open = load(word);
    DORV_CHECK((open & 1u) != 0);
    store(word, (open | 1u) + 1u);
}

// Reader: runs copy() between two loads of word, up to `tries` times, until
// both loads saw the same even value. Gives that value through seen (when
// not null) and true, or false after the last try.
template <class Copy>
inline bool read(const uint64_t& word, Copy&& copy, uint64_t* seen = nullptr,
                 int tries = read_tries) noexcept {
    for (int t = 0; t < tries; ++t) {
        const uint64_t first = load(word);
        if (first & 1u) continue;
        copy();
        if (load(word) == first) {
            if (seen) *seen = first;
            return true;
        }
    }
    return false;
}

// Copies into and out of shared byte buffers whose start is 8-byte aligned:
// whole aligned words where the range allows, single bytes at its ends.
inline void copy_in(void* shared_dst, const void* src, size_t n) noexcept {
    auto* d = static_cast<unsigned char*>(shared_dst);
    auto* s = static_cast<const unsigned char*>(src);
    for (; n > 0 && reinterpret_cast<uintptr_t>(d) % 8 != 0; --n) store(*d++, *s++);
    for (; n >= 8; n -= 8, d += 8, s += 8) {
        uint64_t w;
        memcpy(&w, s, 8);
        store(*reinterpret_cast<uint64_t*>(d), w);
    }
    for (; n > 0; --n) store(*d++, *s++);
}

inline void copy_out(void* dst, const void* shared_src, size_t n) noexcept {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(shared_src);
    for (; n > 0 && reinterpret_cast<uintptr_t>(s) % 8 != 0; --n) *d++ = load(*s++);
    for (; n >= 8; n -= 8, d += 8, s += 8) {
        const uint64_t w = load(*reinterpret_cast<const uint64_t*>(s));
        memcpy(d, &w, 8);
    }
    for (; n > 0; --n) *d++ = load(*s++);
}

}  // namespace dorv::seq
