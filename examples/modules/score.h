/* The ticker behind every version of the module score: each tick adds STEP
 * to the global score and counts itself in the global ticks, and every
 * EVERY-th tick writes "tick T score S step STEP vVERSION". Its command
 * line, after the module: MS between ticks (0: at full speed), TICKS in
 * all (0: no limit), EVERY (1 unless given), SECONDS to run for, counted
 * from the first version's start (0: no limit). A version may declare
 * more names: EXTRA_MANIFEST (lines of the manifest) and EXTRA_INIT (the
 * requests for them). SCORE_BYTES is the size
 * score is declared with (8; a version that makes it 16 must be refused).
 * Each tick runs in a frame of its own, "tick", as compiled code has it, so
 * that a profile taken across a reload shows each version's ticks apart. */
#include <dorv/clock.h>
#include <dorv/dev_cells.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_module.h>
#include <dorv/dev_poll.h>
#include <dorv/dev_watch.h>
#include <dorv/process.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef SCORE_BYTES
#define SCORE_BYTES 8
#endif
#ifndef EXTRA_MANIFEST
#define EXTRA_MANIFEST ""
#define EXTRA_INIT
#endif
#define TEXT(x) #x
#define TEXT_OF(x) TEXT(x)

DORV_MODULE_MANIFEST("dorv-manifest 2\n"
                     "module score\n"
                     "global " TEXT_OF(SCORE_BYTES) " score\n"
                     "global 8 ticks\n"
                     "global 8 started\n"
                     "cell last step\n" EXTRA_MANIFEST);

static const FrameDesc tick_desc = {"tick", 4, "examples/modules/score.h:tick", 29, 0, 0, 0};

static int64_t* score;
static int64_t* ticks;
static int64_t* last_step;
static int64_t* started;

DORV_MODULE_INIT {
    score = dorv_dev_global("score", SCORE_BYTES, NULL);
    ticks = dorv_dev_global("ticks", 8, NULL);
    last_step = dorv_dev_cell("last step");
    started = dorv_dev_global("started", 8, NULL);
    EXTRA_INIT
}

static int64_t argument(int64_t index, int64_t otherwise) {
    Slice args;
    dorv_argv(&args);
    if (index >= args.len) return otherwise;
    const Bytes* word = (const Bytes*)args.data + index;
    char text[32] = {0};
    memcpy(text, word->data, word->len < 31 ? (size_t)word->len : 31);
    return atoll(text);
}

DORV_MODULE_MAIN(slot) {
    const int64_t ms = argument(2, 20), total = argument(3, 0),
                  every = argument(4, 1) > 0 ? argument(4, 1) : 1;
    const int64_t seconds = argument(5, 0);
    if (*started == 0) *started = dorv_monotonic_ns();
    for (;;) {
        dorv_dev_poll();
        if (*slot != NULL) return 0;
        if (total > 0 && *ticks >= total) break;
        if (seconds > 0 && dorv_monotonic_ns() - *started > seconds * 1000000000) break;
        Frame tick = {dorv_frame_head, &tick_desc, NULL};
        dorv_frame_head = &tick;
        *score += STEP;
        *ticks += 1;
        last_step[0] = STEP;
        dorv_dev_watch_i64("score", *score);
        if (*ticks % every == 0) {
            char line[96];
            const int len = snprintf(line, sizeof line, "tick %lld score %lld step %d v%d\n",
                                     (long long)*ticks, (long long)*score, STEP, VERSION);
            dorv_write_stdout(line, len);
        }
        if (ms > 0) dorv_sleep_ns(ms * 1000000);
        dorv_frame_head = tick.parent;
    }
    char line[64];
    const int len = snprintf(line, sizeof line, "done score %lld\n", (long long)*score);
    dorv_write_stdout(line, len);
    return 0;
}
