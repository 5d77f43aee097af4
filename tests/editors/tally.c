/* A program for the editors' tests: it says where it runs and what the
 * variable DORV_TALLY_WORD holds, then counts up to the global
 * "tally/limit" (8 bytes, 3 unless changed), with a poll point at each
 * loop head, and prints the limit it counted to. A debugger that stops it
 * at entry, reads "tally/limit" and writes another value changes how far
 * it counts. */
#include <dorv/dev_cells.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_poll.h>
#include <dorv/process.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define TEXT(s) s, (int64_t)(sizeof s - 1)

static const FrameDesc main_desc = {TEXT("main"), TEXT("tests/editors/tally.c:24:1"), 2, 0x0, 0x0};

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    uint64_t slots[2] = {0, 0};
    Frame frame = {dorv_frame_head, &main_desc, slots};
    dorv_frame_head = &frame;

    char cwd[4096];
    const char* word = getenv("DORV_TALLY_WORD");
    printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    printf("word %s\n", word ? word : "");
    const int64_t initial = 3;
    int64_t* limit = (int64_t*)dorv_dev_global("tally/limit", sizeof *limit, &initial);
    uint64_t* seen = (uint64_t*)dorv_dev_cell("tally/seen");
    int64_t count = 0;
    for (;;) {
        dorv_dev_poll();
        if (count >= *limit) break;
        slots[0] = (uint64_t)++count;
        seen[0] = (uint64_t)count;
    }
    printf("counted to %lld\n", (long long)*limit);
    fflush(stdout);
    dorv_frame_head = frame.parent;
    dorv_exit(0);
}
