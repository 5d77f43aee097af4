// The poll hook and its handlers, one per bit of the pending word. Each bit
// is cleared before its handler runs, so that a request made while the
// handler runs is kept for the next poll point rather than lost.
#include "poll_point.h"

#include "session.h"

#include <dorv/dev_poll.h>

#include <array>
#include <atomic>
#include <bit>

namespace dorv::agent {

namespace {

using Handler = void (*)();
constinit std::array<std::atomic<Handler>, 32> handlers{};

std::atomic_ref<uint32_t> pending_word() { return std::atomic_ref<uint32_t>(*rd().poll_pending); }

void poll_hook(uint32_t pending) {
    while (pending != 0) {
        const uint32_t bit = pending & (~pending + 1);  // the lowest one
        pending &= ~bit;
        if ((pending_word().fetch_and(~bit, std::memory_order_acq_rel) & bit) == 0) continue;
        if (Handler h = handlers[std::countr_zero(bit)].load(std::memory_order_acquire)) h();
    }
}

}  // namespace

void on_poll(uint32_t bit, void (*handler)()) {
    if (bit == 0 || (bit & (bit - 1)) != 0) return;
    handlers[std::countr_zero(bit)].store(handler, std::memory_order_release);
}

void request_poll(uint32_t bit) { pending_word().fetch_or(bit, std::memory_order_release); }

bool withdraw_poll(uint32_t bit) {
    return (pending_word().fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0;
}

void run_pending(uint32_t mask) {
    if (const uint32_t pending = pending_word().load(std::memory_order_acquire) & mask)
        poll_hook(pending);
}

void install_poll_hook() {
    std::atomic_ref<DorvPollHook>(*rd().poll_hook).store(poll_hook, std::memory_order_release);
}

}  // namespace dorv::agent
