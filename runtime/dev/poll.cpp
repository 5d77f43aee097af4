// The poll point. The pending word and the hook are the only state; the
// program thread loads the word at every poll and calls out only when a bit
// is set. Whatever sets bits and installs the hook (the development host's
// agent) lives outside the runtime, so a build without it polls a word that
// stays 0.
#include <dorv/dev_poll.h>

#include <atomic>

extern "C" {
constinit uint32_t dorv_dev_poll_pending = 0;
constinit DorvPollHook dorv_dev_poll_hook = nullptr;
}

extern "C" {

void dorv_dev_poll_slow(uint32_t pending) noexcept {
    const DorvPollHook hook =
        std::atomic_ref<DorvPollHook>(dorv_dev_poll_hook).load(std::memory_order_acquire);
    if (hook != nullptr) hook(pending);
}

void dorv_dev_poll(void) noexcept {
    const uint32_t pending =
        std::atomic_ref<uint32_t>(dorv_dev_poll_pending).load(std::memory_order_relaxed);
    if (pending != 0) [[unlikely]]
        dorv_dev_poll_slow(pending);
}

}  // extern "C"
