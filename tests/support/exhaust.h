// Leaves the calling process (a forked child) with a heap that refuses
// every further request: the address space is capped near its current use
// and then filled. Plain builds only; sanitizers reserve their own memory.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <iterator>

namespace dorv::test {

inline void exhaust_heap() {
    rlimit limit{0, 0};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 1u << 30;
    setrlimit(RLIMIT_AS, &limit);
    static void* hoard[1 << 16];
    size_t held = 0;
    for (size_t size = 1u << 24; size >= 16; size /= 2)
        while (held < std::size(hoard) && (hoard[held] = malloc(size)) != nullptr) ++held;
}

}  // namespace dorv::test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORV_UNDER_SANITIZER 1
#endif
