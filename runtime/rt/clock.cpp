// Clocks and sleeping. Every time is a signed count of nanoseconds; a clock
// that cannot be read reads 0. The monotonic clock counts from its first use.
#include <dorv/clock.h>

#include <cerrno>
#include <ctime>

#include "internal.h"

namespace dorv {
namespace {

constexpr int64_t ns_per_second = 1000000000;

// One origin per process, fixed by the first dorv_monotonic_ns.
constinit bool dorv_mono_armed = false;
constinit int64_t dorv_mono_origin = 0;

int64_t clock_reading(clockid_t clock) noexcept {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
}

}  // namespace
}  // namespace dorv

using namespace dorv;

extern "C" {

int64_t dorv_monotonic_ns(void) noexcept {
    const int64_t now = clock_reading(CLOCK_MONOTONIC);
    if (dorv_mono_armed) return now - dorv_mono_origin;
    dorv_mono_armed = true;
    dorv_mono_origin = now;
    return 0;
}

int64_t dorv_unix_ns(void) noexcept { return clock_reading(CLOCK_REALTIME); }

// The request doubles as the place for the remaining time, so a sleep cut
// short by a signal resumes with only what was left of it.
void dorv_sleep_ns(int64_t ns) noexcept {
    if (ns <= 0) return;
    timespec request;
    request.tv_sec = static_cast<time_t>(ns / ns_per_second);
    request.tv_nsec = static_cast<long>(ns % ns_per_second);
    while (true) {
        errno = 0;
        if (nanosleep(&request, &request) == 0 || errno != EINTR) return;
    }
}

}  // extern "C"
