// The poll point: nothing happens while no bit is pending, the hook gets
// exactly the pending bits (through the entry point and the inline form),
// and bits set from another thread while the program polls reach the hook
// once each.
#include <dorv/dev_poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<uint32_t> seen;

void record(uint32_t pending) { seen.push_back(pending); }

class Poll : public ::testing::Test {
  protected:
    void SetUp() override { seen.clear(); }
    void TearDown() override {
        std::atomic_ref<uint32_t>(dorv_dev_poll_pending).store(0);
        std::atomic_ref<DorvPollHook>(dorv_dev_poll_hook).store(nullptr);
    }
    static void set_bits(uint32_t bits) {
        std::atomic_ref<uint32_t>(dorv_dev_poll_pending).fetch_or(bits, std::memory_order_release);
    }
};

TEST_F(Poll, TheHookGetsThePendingBitsAndNothingElseCallsIt) {
    EXPECT_EQ(dorv_dev_poll_pending, 0u);
    EXPECT_EQ(dorv_dev_poll_hook, nullptr);
    dorv_dev_poll();  // nothing pending, no hook
    set_bits(DORV_DEV_POLL_PAUSE);
    dorv_dev_poll();  // pending, but no hook: nothing to call
    dorv_dev_poll_hook = record;
    std::atomic_ref<uint32_t>(dorv_dev_poll_pending).store(0);
    dorv_dev_poll();
    dorv_dev_poll_inline();
    EXPECT_TRUE(seen.empty());
    set_bits(DORV_DEV_POLL_PAUSE | DORV_DEV_POLL_RELOAD);
    dorv_dev_poll();
    dorv_dev_poll_inline();
    // This hook clears nothing, so both polls see both bits.
    EXPECT_EQ(seen, (std::vector<uint32_t>{3, 3}));
}

// The agent's side sets a bit and waits for the program thread to clear it,
// many times over; every request is handled once, none is lost.
TEST(PollConcurrency, BitsSetFromAnotherThreadAreHandledOnceEach) {
    static std::atomic<int> handled{0};
    std::atomic_ref<DorvPollHook>(dorv_dev_poll_hook).store([](uint32_t pending) {
        const uint32_t had =
            std::atomic_ref<uint32_t>(dorv_dev_poll_pending)
                .fetch_and(~(pending & DORV_DEV_POLL_PAUSE), std::memory_order_acq_rel);
        if (had & DORV_DEV_POLL_PAUSE) handled.fetch_add(1, std::memory_order_relaxed);
    });
    constexpr int requests = 2000;
    std::atomic<bool> done{false};
    std::thread agent([&] {
        auto pending = std::atomic_ref<uint32_t>(dorv_dev_poll_pending);
        for (int k = 0; k < requests; ++k) {
            pending.fetch_or(DORV_DEV_POLL_PAUSE, std::memory_order_release);
            while (pending.load(std::memory_order_acquire) & DORV_DEV_POLL_PAUSE)
                std::this_thread::yield();
        }
        done.store(true);
    });
    while (!done.load()) dorv_dev_poll_inline();
    agent.join();
    EXPECT_EQ(handled.load(), requests);
    std::atomic_ref<DorvPollHook>(dorv_dev_poll_hook).store(nullptr);
}

}  // namespace
