/* Frames pushed and popped as fast as the program can for SECONDS (the
 * first argument, default 3), with a poll point inside the innermost frame,
 * as a loop head of compiled code would have it. Every parked stack is
 * therefore inner, outer, main, with inner's slot 0 equal to outer's. With
 * the word "stdin" after SECONDS it also ends as soon as a line (or the end)
 * comes on standard input. It prints "spun N" at the end.
 *
 * "spin deep N" instead builds a chain of N frames of 64 reference slots,
 * each pointing into a block registered under a 600-byte type name, and
 * polls in the innermost until a line comes on standard input: a stack too
 * big for one answer. It prints "deep N". */
#include <dorv/clock.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_poll.h>
#include <dorv/dev_reg.h>
#include <dorv/process.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#define TEXT(s) s, (int64_t)(sizeof s - 1)

static const FrameDesc main_desc = {TEXT("main"), TEXT("tests/host/spin.c:30"), 1, 0x0, 0x0};
static const FrameDesc outer_desc = {TEXT("outer"), TEXT("tests/host/spin.c:40"), 1, 0x0, 0x0};
static const FrameDesc inner_desc = {TEXT("inner"), TEXT("tests/host/spin.c:44"), 2, 0x2, 0x0};

static void push_frame(Frame* f, const FrameDesc* desc, uint64_t* slots) {
    f->parent = dorv_frame_head;
    f->desc = desc;
    f->slots = slots;
    dorv_frame_head = f;
}

static char long_type[600];
static uint64_t block[8];
static const FrameDesc deep_desc = {TEXT("deep"), TEXT("tests/host/spin.c:deep"), 64, 0x0,
                                    0xFFFFFFFFu};

static void deep(int depth) {
    uint64_t slots[64];
    for (int i = 0; i < 64; ++i) slots[i] = (uint64_t)(uintptr_t)&block[i % 8];
    Frame frame;
    push_frame(&frame, &deep_desc, slots);
    if (depth > 1) {
        deep(depth - 1);
    } else {
        struct pollfd in = {0, POLLIN, 0};
        while (poll(&in, 1, 1) == 0) dorv_dev_poll();
    }
    dorv_frame_head = frame.parent;
}

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    if (argc > 2 && strcmp(argv[1], "deep") == 0) {
        memset(long_type, 'T', sizeof long_type);
        dorv_dev_reg_note((uint64_t)(uintptr_t)block, sizeof block, 8, long_type, sizeof long_type);
        const int depth = atoi(argv[2]);
        deep(depth);
        char line[32];
        const int len = snprintf(line, sizeof line, "deep %d\n", depth);
        dorv_write_stdout(line, len);
        dorv_exit(0);
    }
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    const int64_t end = dorv_monotonic_ns() + (int64_t)(seconds * 1e9);
    const int watch_stdin = argc > 2 && strcmp(argv[2], "stdin") == 0;
    uint64_t main_slots[1] = {0};
    Frame main_frame;
    push_frame(&main_frame, &main_desc, main_slots);
    uint64_t k = 0;
    for (;;) {
        if ((k & 1023) == 0) {
            if (dorv_monotonic_ns() >= end) break;
            struct pollfd in = {0, POLLIN, 0};
            if (watch_stdin && poll(&in, 1, 0) > 0) break;
        }
        ++k;
        main_slots[0] = k;
        uint64_t outer_slots[1] = {k};
        Frame outer;
        push_frame(&outer, &outer_desc, outer_slots);
        const double half = (double)k / 2;
        uint64_t inner_slots[2] = {k, 0};
        __builtin_memcpy(&inner_slots[1], &half, sizeof half);
        Frame inner;
        push_frame(&inner, &inner_desc, inner_slots);
        dorv_dev_poll();
        dorv_frame_head = inner.parent;
        dorv_frame_head = outer.parent;
    }
    dorv_frame_head = main_frame.parent;
    char line[48];
    const int len = snprintf(line, sizeof line, "spun %llu\n", (unsigned long long)k);
    dorv_write_stdout(line, len);
    dorv_exit(0);
}
