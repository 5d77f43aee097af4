/* The module divide: for each step 0..5 it writes "step K: 60 / D = Q",
 * with the step in the global step so that a new version carries on where
 * the old one stopped. Each division runs under the restart retry, whose
 * loop head is a poll point. DIVISOR(k) is the version's divisor: version 1
 * divides by 3 - k, which is zero at step 3. */
#include <dorv/condition.h>
#include <dorv/dev_cells.h>
#include <dorv/dev_module.h>
#include <dorv/dev_poll.h>
#include <dorv/process.h>
#include <dorv/report.h>

#include <stdio.h>
#include <string.h>

DORV_MODULE_MANIFEST(
    "dorv-manifest 2\n"
    "module divide\n"
    "global 8 step\n");

static int64_t* step;

DORV_MODULE_INIT { step = dorv_dev_global("step", 8, NULL); }

static const char site[] = "examples/modules/divide.h:25";

static int64_t divide(int64_t a, int64_t b, RestartNode** slot) {
    if (b == 0) {
        dorv_arith_error(site, (int64_t)strlen(site), 0, a, b, slot);
        return 0;
    }
    return a / b;
}

DORV_MODULE_MAIN(slot) {
    while (*step < 6) {
        RestartNode retry = {NULL, dorv_condition_id("retry", 5), {"retry", 5}};
        dorv_dev_poll();
        if (*slot != NULL) return 0;
        dorv_restart_push(&retry);
        const int64_t d = DIVISOR(*step);
        const int64_t q = divide(60, d, slot);
        dorv_restart_pop(&retry);
        if (*slot == &retry) { /* retry: back to the loop head */
            *slot = NULL;
            continue;
        }
        if (*slot != NULL) return 0;
        char line[64];
        const int len = snprintf(line, sizeof line, "step %lld: 60 / %lld = %lld\n",
                                 (long long)*step, (long long)d, (long long)q);
        dorv_write_stdout(line, len);
        *step += 1;
    }
    dorv_write_stdout("divided\n", 8);
    return 0;
}
