/* What a backend emits for a reloadable module, written by hand in C11:
 * one version of the module "counter", built as a shared object
 * counter.vN.so that dorv-resident runs and dorv-host reload replaces
 * while it runs. docs/backend.md walks through it; the install test builds
 * two versions of it against the installed package and reloads the second
 * into the running first.
 *
 * The source it stands for, in words: two globals, count and ticks, which
 * outlive a version; each tick adds STEP to count, counts itself and
 * writes "tick T count C vV"; the loop's head is a poll point, where a new
 * version takes over. Its command line, after the module: TICKS in all (0:
 * no end) and MS between ticks. Version 1 is built as it is; version 2
 * with -DCOUNTER_VERSION=2 -DCOUNTER_STEP=10. */
#include <dorv/dorv.h>
#include <dorv/dev_module.h>

#include <stdio.h>
#include <string.h>

#ifndef COUNTER_VERSION
#define COUNTER_VERSION 1
#endif
#ifndef COUNTER_STEP
#define COUNTER_STEP 1
#endif

/* The manifest: every global with its size, every cell. The host refuses a
 * version whose manifest changes a global's size or a name's kind. */
DORV_MODULE_MANIFEST(
    "dorv-manifest 2\n"
    "module counter\n"
    "global 8 count\n"
    "global 8 ticks\n");

static int64_t* count;
static int64_t* ticks;

/* Runs before each run of main, in every version: the globals by name,
 * with the values the versions before left in them (zero the first time). */
DORV_MODULE_INIT {
    count = dorv_dev_global("count", 8, NULL);
    ticks = dorv_dev_global("ticks", 8, NULL);
}

/* Argument index of the command line as a number. Index 0 is the resident
 * program and 1 the module's file; the module's own words follow. */
static int64_t argument(int64_t index, int64_t otherwise) {
    Slice args;
    dorv_argv(&args);
    if (index >= args.len) return otherwise;
    const Bytes* word = (const Bytes*)args.data + index;
    char text[24] = {0};
    memcpy(text, word->data, word->len < 23 ? (size_t)word->len : 23);
    int64_t value = 0;
    return sscanf(text, "%lld", (long long*)&value) == 1 ? value : otherwise;
}

DORV_MODULE_MAIN(slot) {
    const int64_t total = argument(2, 10), ms = argument(3, 10);
    for (;;) {
        /* The loop head. A new version switches in here: the poll leaves a
         * transfer to the loader's restart in the slot, this version
         * returns, and the loader runs the new one's init and main. */
        dorv_dev_poll();
        if (*slot != NULL) return 0;
        if (total > 0 && *ticks >= total) break;
        *count += COUNTER_STEP;
        *ticks += 1;
        dorv_dev_watch_i64("count", *count);
        char line[80];
        const int len = snprintf(line, sizeof line, "tick %lld count %lld v%d\n", (long long)*ticks,
                                 (long long)*count, COUNTER_VERSION);
        dorv_write_stdout(line, len);
        if (ms > 0) dorv_sleep_ns(ms * 1000000);
    }
    char line[64];
    const int len = snprintf(line, sizeof line, "done count %lld\n", (long long)*count);
    dorv_write_stdout(line, len);
    return 0;
}
