// The sequence-word protocol shared by every development record.
//
// One writer (the program thread), any number of readers. The writer makes
// the word odd before it changes a record and even (odd + 1) after; a reader
// loads the word, copies, loads it again and keeps the copy only when it saw
// the same even value twice, making a bounded number of tries without
// waiting. Shared fields are touched only through std::atomic_ref: relaxed
// for the copied fields, release/acquire fences around them, so that the
// program is race-free in the language's sense and ThreadSanitizer agrees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dorv::seq {

constexpr int read_tries = 64;

template <class T>
inline T load(const T& field) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <class T>
inline void store(T& field, T value) noexcept {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Writer: word becomes odd; nothing stored after this call is seen before it.
inline uint64_t write_open(uint64_t& word) noexcept {
    const uint64_t odd = load(word) | 1u;
    store(word, odd);
    std::atomic_thread_fence(std::memory_order_release);
    return odd;
}

// Writer: word becomes even; everything stored before is seen with it.
inline void write_close(uint64_t& word) noexcept {
    const uint64_t even = (load(word) | 1u) + 1u;
    std::atomic_ref<uint64_t>(word).store(even, std::memory_order_release);
}

// Reader: runs copy() between two loads of word, up to `tries` times, until
// both loads saw the same even value. Gives that value through seen (when
// not null) and true, or false after the last try.
template <class Copy>
inline bool read(const uint64_t& word, Copy&& copy, uint64_t* seen = nullptr,
                 int tries = read_tries) noexcept {
    auto& w = const_cast<uint64_t&>(word);
    for (int t = 0; t < tries; ++t) {
        const uint64_t first = std::atomic_ref<uint64_t>(w).load(std::memory_order_acquire);
        if (first & 1u) continue;
        copy();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (std::atomic_ref<uint64_t>(w).load(std::memory_order_relaxed) == first) {
            if (seen) *seen = first;
            return true;
        }
    }
    return false;
}

// Byte copies into and out of shared buffers, one relaxed access per byte.
inline void copy_in(void* shared_dst, const void* src, size_t n) noexcept {
    auto* d = static_cast<unsigned char*>(shared_dst);
    auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) store(d[i], s[i]);
}

inline void copy_out(void* dst, const void* shared_src, size_t n) noexcept {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(shared_src);
    for (size_t i = 0; i < n; ++i) d[i] = load(s[i]);
}

}  // namespace dorv::seq
