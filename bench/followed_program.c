/* The program of the host's "views following" rows: it waits for a line on
 * standard input (so that the views follow it from its first tick), then
 * ticks N times at full speed, each tick setting a counter, a text and a
 * statistics watch and writing one result, as the ticker example does, and
 * prints the processor time it used in nanoseconds (every thread of the
 * process: the agent's work counts as the program's cost). */
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>
#include <dorv/process.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char* const phases[] = {"load", "update", "draw"};

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    const long ticks = argc > 1 ? atol(argv[1]) : 100000;
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) dorv_exit(2);
    for (long k = 1; k <= ticks; ++k) {
        dorv_dev_watch_i64("tick", k);
        dorv_dev_watch_str("phase", phases[k % 3]);
        dorv_dev_watch_num_f64("frame-ms", 16.0 + (double)(k % 5));
        dorv_dev_result_begin();
        dorv_dev_emit("tick ", 5);
        dorv_dev_emit_i64(k);
        dorv_dev_result_end();
    }
    struct timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    printf("%lld\n", (long long)used.tv_sec * 1000000000LL + used.tv_nsec);
    dorv_exit(0);
}
