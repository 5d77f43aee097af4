/* A division by zero under a `retry` restart, as a backend would compile
 * it. The program divides 84 by a divisor it takes from its arguments, one
 * per attempt (by default 0, then 4); each attempt runs in a frame that
 * establishes retry, and taking retry starts the next attempt with the next
 * divisor. Each attempt's head is a poll point, where a pause stops it.
 *
 *   average   slots: total (int), divisor (int), attempt (int), last (float)
 *   divide    slots: the two operands; signals ArithError kind 0 for a 0
 *
 * Without a host: "84 / 0" and the runtime's report, status 134. With
 * retry chosen: "84 / 4 = 21", status 0. */
#include <dorv/condition.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_poll.h>
#include <dorv/process.h>
#include <dorv/report.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SITE "examples/divide.c:divide", 24
#define TEXT(s) s, (int64_t)(sizeof s - 1)

static uint32_t fnv1a(const char* s) { return dorv_condition_id(s, (int64_t)strlen(s)); }

static void push_frame(Frame* f, const FrameDesc* desc, uint64_t* slots) {
    f->parent = dorv_frame_head;
    f->desc = desc;
    f->slots = slots;
    dorv_frame_head = f;
}

static void pop_frame(Frame* f) { dorv_frame_head = f->parent; }

static void say(const char* line) { dorv_write_stdout(line, (int64_t)strlen(line)); }

static const FrameDesc divide_desc = {TEXT("divide"), TEXT("examples/divide.c:38"), 2, 0x0, 0x0};

static int64_t divide(int64_t a, int64_t b, RestartNode** slot) {
    uint64_t slots[2] = {(uint64_t)a, (uint64_t)b};
    Frame frame;
    push_frame(&frame, &divide_desc, slots);
    int64_t q = 0;
    if (b == 0) dorv_arith_error(SITE, 0, a, b, slot);
    else q = a / b;
    pop_frame(&frame);
    return q;
}

static const FrameDesc average_desc = {TEXT("average"), TEXT("examples/divide.c:64"), 4, 0x8, 0x0};

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    static const char* const defaults[] = {"0", "4"};
    const char* const* divisors = argc > 1 ? (const char* const*)argv + 1 : defaults;
    const int count = argc > 1 ? argc - 1 : 2;
    RestartNode* slot = NULL;
    const int64_t total = 84;
    for (int attempt = 0; attempt < count; ++attempt) {
        dorv_dev_poll();
        const int64_t divisor = atoll(divisors[attempt]);
        const double last = attempt == 0 ? 0.0 : (double)total / (attempt + 1);
        uint64_t slots[4] = {(uint64_t)total, (uint64_t)divisor, (uint64_t)attempt, 0};
        memcpy(&slots[3], &last, sizeof last);
        Frame frame;
        push_frame(&frame, &average_desc, slots);
        RestartNode retry = {NULL, fnv1a("retry"), {TEXT("retry")}};
        dorv_restart_push(&retry);
        char line[64];
        snprintf(line, sizeof line, "%lld / %lld\n", (long long)total, (long long)divisor);
        say(line);
        const int64_t q = divide(total, divisor, &slot);
        dorv_restart_pop(&retry);
        pop_frame(&frame);
        if (slot == &retry) { /* the transfer ends here: the next attempt */
            slot = NULL;
            say("retry\n");
            continue;
        }
        snprintf(line, sizeof line, "%lld / %lld = %lld\n", (long long)total, (long long)divisor,
                 (long long)q);
        say(line);
        dorv_exit(0);
    }
    say("no divisor left\n");
    dorv_exit(1);
}
