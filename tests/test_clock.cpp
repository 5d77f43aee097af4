// Clocks, sleeping and environment lookups. The sleep's requests are seen
// through a nanosleep defined here, which the runtime's call binds to: it
// records each request and either passes it to the kernel or plays a script
// of interruptions, so the split and the retry are checked without waiting.
#include <dorv/clock.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/capture.h"

namespace {

struct SleepCall {
    timespec request;
    const timespec* request_at;
    timespec* remaining_at;
};

// One step of a script: fail with err (writing `remaining` back), or, with
// err 0, return at once as if the whole time had passed.
struct ScriptStep {
    int err;
    timespec remaining;
};

constexpr int max_calls = 16;
constinit bool recording = false;
constinit int call_count = 0;
constinit SleepCall calls[max_calls] = {};
constinit bool scripted = false;
constinit int script_len = 0;
constinit ScriptStep script[max_calls] = {};

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t mono_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return ns_of(t);
}

}  // namespace

extern "C" int nanosleep(const timespec* req, timespec* rem) {
    const int index = call_count;
    if (recording && index < max_calls) calls[index] = {*req, req, rem};
    if (recording) ++call_count;
    if (scripted) {
        if (index >= script_len || script[index].err == 0) return 0;
        if (rem != nullptr) *rem = script[index].remaining;
        errno = script[index].err;
        return -1;
    }
    return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

namespace {

using dorv::test::run_child;

// ---- clocks -----------------------------------------------------------------

// The origin is process-wide and fixed at first use, so the readings are
// taken in a child: this test process itself never reads the monotonic clock.
TEST(MonotonicClock, FirstReadingIsZeroAndLaterOnesCountFromIt) {
    const auto out = run_child([] {
        const int64_t before = mono_now();
        const int64_t first = dorv_monotonic_ns();
        timespec pause{0, 20000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        const int64_t second = dorv_monotonic_ns();
        const int64_t after = mono_now();
        const int64_t third = dorv_monotonic_ns();
        printf("first %lld\n", static_cast<long long>(first));
        printf("second >= 20ms: %d\n", second >= 20000000);
        printf("second within the bracket: %d\n", second <= after - before);
        printf("third >= second: %d\n", third >= second);
    });
    ASSERT_TRUE(out.exited) << out.err;
    EXPECT_EQ(out.out,
              "first 0\n"
              "second >= 20ms: 1\n"
              "second within the bracket: 1\n"
              "third >= second: 1\n");
}

TEST(WallClock, AgreesWithTheSystemClock) {
    timespec g0, g1;
    const time_t t0 = time(nullptr);
    clock_gettime(CLOCK_REALTIME, &g0);
    const int64_t unix_ns = dorv_unix_ns();
    clock_gettime(CLOCK_REALTIME, &g1);
    const time_t t1 = time(nullptr);
    EXPECT_GE(unix_ns, ns_of(g0));
    EXPECT_LE(unix_ns, ns_of(g1));
    // time() may lag the fine clock by up to one tick across a second.
    const int64_t seconds = unix_ns / 1000000000;
    EXPECT_GE(seconds, static_cast<int64_t>(t0));
    EXPECT_LE(seconds, static_cast<int64_t>(t1) + 1);
}

// ---- sleeping -----------------------------------------------------------------

class SleepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        call_count = 0;
        script_len = 0;
        scripted = false;
        recording = true;
    }
    void TearDown() override {
        recording = false;
        scripted = false;
    }
    static void play(std::initializer_list<ScriptStep> steps) {
        scripted = true;
        script_len = 0;
        for (const ScriptStep& s : steps) script[script_len++] = s;
    }
};

TEST_F(SleepTest, NonPositiveDurationsDoNotSleep) {
    for (int64_t ns : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
        const int64_t t0 = mono_now();
        dorv_sleep_ns(ns);
        EXPECT_LT(mono_now() - t0, 50000000) << ns;
    }
    EXPECT_EQ(call_count, 0);
}

TEST_F(SleepTest, RequestIsSplitIntoSecondsAndNanoseconds) {
    play({});
    struct Case {
        int64_t ns;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {
        {1500000000, 1, 500000000},         {1, 0, 1},
        {999999999, 0, 999999999},          {1000000000, 1, 0},
        {INT64_MAX, 9223372036, 854775807},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        call_count = 0;
        dorv_sleep_ns(c.ns);
        ASSERT_EQ(call_count, 1);
        EXPECT_EQ(calls[0].request.tv_sec, c.sec);
        EXPECT_EQ(calls[0].request.tv_nsec, c.nsec);
        // The remaining time is written over the request itself.
        EXPECT_EQ(calls[0].remaining_at, calls[0].request_at);
    }
}

TEST_F(SleepTest, InterruptionsResumeWithTheRemainingTime) {
    play({{EINTR, {0, 300000000}}, {EINTR, {0, 5}}, {0, {}}});
    dorv_sleep_ns(1500000000);
    ASSERT_EQ(call_count, 3);
    EXPECT_EQ(ns_of(calls[0].request), 1500000000);
    EXPECT_EQ(ns_of(calls[1].request), 300000000);
    EXPECT_EQ(ns_of(calls[2].request), 5);
}

TEST_F(SleepTest, AnyOtherFailureEndsTheSleep) {
    play({{EINVAL, {0, 7}}, {0, {}}});
    dorv_sleep_ns(1500000000);
    EXPECT_EQ(call_count, 1);
}

constinit volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

// A real signal, with a handler that does not restart calls: the sleep is
// cut short at 100 ms and then sleeps only what was left of its 400 ms.
TEST_F(SleepTest, SignalInterruptedSleepOnlySleepsTheRest) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    alarms = 0;
    itimerval timer{};
    timer.it_value.tv_usec = 100000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const int64_t t0 = mono_now();
    dorv_sleep_ns(400000000);
    const int64_t elapsed = mono_now() - t0;

    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ(alarms, 1);
    ASSERT_EQ(call_count, 2);
    EXPECT_EQ(ns_of(calls[0].request), 400000000);
    EXPECT_GT(ns_of(calls[1].request), 0);
    // About 300 ms: the kernel's count of what is left may run a few
    // microseconds over, so only a clear shrink is asked for.
    EXPECT_LT(ns_of(calls[1].request), 350000000);
    // Starting over would take ~500 ms; stopping at the signal ~100 ms.
    EXPECT_GE(elapsed, 399000000);
    EXPECT_LT(elapsed, 490000000);
}

// ---- environment --------------------------------------------------------------

const char* lookup(const std::string& name, int64_t* len) {
    return dorv_getenv(name.data(), static_cast<int64_t>(name.size()), len);
}

TEST(Getenv, FoundValueIsTheEnvironmentsOwn) {
    ASSERT_EQ(setenv("DORV_TEST_VALUE", "hello", 1), 0);
    ASSERT_EQ(setenv("DORV_TEST_EMPTY", "", 1), 0);
    int64_t len = 77;
    // The name is bytes and a length: what follows the length is not read.
    const std::string name_and_more = "DORV_TEST_VALUE_AND_MORE";
    const char* v = dorv_getenv(name_and_more.data(), 15, &len);
    EXPECT_EQ(v, getenv("DORV_TEST_VALUE"));
    EXPECT_EQ(len, 5);

    len = 77;
    const char* e = lookup("DORV_TEST_EMPTY", &len);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, getenv("DORV_TEST_EMPTY"));
    EXPECT_EQ(len, 0);

    // A change to the environment shows through the next lookup.
    ASSERT_EQ(setenv("DORV_TEST_VALUE", "changed!", 1), 0);
    EXPECT_EQ(std::string(lookup("DORV_TEST_VALUE", &len)), "changed!");
    EXPECT_EQ(len, 8);
}

// Each name below is not looked up, or not found: the answer is the one
// static empty text with length -1. The long and the NUL-holding names are
// set in the environment, so a lookup that went through would find them.
TEST(Getenv, NamesNotFoundGiveTheStaticEmptyText) {
    const std::string long_name(4096, 'L');
    const std::string longest_name(4095, 'L');
    ASSERT_EQ(setenv(long_name.c_str(), "long", 1), 0);
    ASSERT_EQ(setenv(longest_name.c_str(), "longest", 1), 0);
    ASSERT_EQ(setenv("DORV_TEST_NUL", "nul", 1), 0);
    ASSERT_EQ(setenv("DORV_TEST_EMPTY", "", 1), 0);
    unsetenv("DORV_TEST_UNSET");
    const std::string with_nul("DORV_TEST_NUL\0tail", 18);

    struct Case {
        const char* what;
        const char* name;
        int64_t len;
    };
    const Case cases[] = {
        {"unset", "DORV_TEST_UNSET", 15},
        {"4096-byte name", long_name.data(), 4096},
        {"NUL inside the name", with_nul.data(), 18},
        {"negative length", "DORV_TEST_NUL", -1},
        {"empty name", "", 0},
    };
    int64_t len = 77;
    const char* empty = dorv_getenv("DORV_TEST_UNSET", 15, &len);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(*empty, '\0');
    EXPECT_NE(empty, getenv("DORV_TEST_EMPTY"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        len = 77;
        EXPECT_EQ(dorv_getenv(c.name, c.len, &len), empty);
        EXPECT_EQ(len, -1);
    }
    // 4095 bytes is still a name.
    const char* v = lookup(longest_name, &len);
    EXPECT_EQ(v, getenv(longest_name.c_str()));
    EXPECT_EQ(len, 7);
    unsetenv(long_name.c_str());
    unsetenv(longest_name.c_str());
}

}  // namespace
