/* Rounds of 10 ms for SECONDS (the first argument, default 10), each
 * spent in busy loops in three frames under main: work/a for 6 ms, work/b
 * for 3 ms, work/c for 1 ms, each measured by the program's own clock, so
 * that a profile of any whole number of rounds gives them 60, 30 and 10
 * percent. On a loaded machine a frame may take longer than its share, so
 * the program also counts the nanoseconds each frame really lasted, in the
 * watches "ns work/a", "ns work/b" and "ns work/c" after every round: the
 * truth a profile is held to. It ends early once a line (or the end) comes
 * on standard input, and prints "rounds N". */
#include <dorv/clock.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_watch.h>
#include <dorv/process.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#define TEXT(s) s, (int64_t)(sizeof s - 1)

static const FrameDesc main_desc = {TEXT("main"), TEXT("tests/host/work.c:40"), 0, 0, 0};
static const FrameDesc a_desc = {TEXT("work/a"), TEXT("tests/host/work.c:30"), 0, 0, 0};
static const FrameDesc b_desc = {TEXT("work/b"), TEXT("tests/host/work.c:30"), 0, 0, 0};
static const FrameDesc c_desc = {TEXT("work/c"), TEXT("tests/host/work.c:30"), 0, 0, 0};

static volatile uint64_t spun;

/* A frame of its own, busy until the clock has moved on by ns; the time
 * it really lasted is added to *lasted. */
static void busy(const FrameDesc* desc, int64_t ns, int64_t* lasted) {
    Frame frame = {dorv_frame_head, desc, NULL};
    dorv_frame_head = &frame;
    const int64_t start = dorv_monotonic_ns(), end = start + ns;
    int64_t now = start;
    while (now < end) {
        spun = spun + 1;
        now = dorv_monotonic_ns();
    }
    dorv_frame_head = frame.parent;
    *lasted += now - start;
}

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    const int64_t end = dorv_monotonic_ns() + (int64_t)(seconds * 1e9);
    Frame main_frame = {dorv_frame_head, &main_desc, NULL};
    dorv_frame_head = &main_frame;
    uint64_t rounds = 0;
    int64_t lasted[3] = {0, 0, 0};
    while (dorv_monotonic_ns() < end) {
        struct pollfd in = {0, POLLIN, 0};
        if (poll(&in, 1, 0) > 0) break;
        busy(&a_desc, 6000000, &lasted[0]);
        busy(&b_desc, 3000000, &lasted[1]);
        busy(&c_desc, 1000000, &lasted[2]);
        ++rounds;
        dorv_dev_watch_i64("ns work/a", lasted[0]);
        dorv_dev_watch_i64("ns work/b", lasted[1]);
        dorv_dev_watch_i64("ns work/c", lasted[2]);
    }
    dorv_frame_head = main_frame.parent;
    char line[48];
    const int len = snprintf(line, sizeof line, "rounds %llu\n", (unsigned long long)rounds);
    dorv_write_stdout(line, len);
    dorv_exit(0);
}
