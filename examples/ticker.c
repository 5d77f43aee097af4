/* A ticker, as a backend would compile it: each tick sets a text watch, a
 * counter and a statistics watch, and writes one result. The words on the
 * command line say what it does, in order:
 *
 *   ticks N MS       N ticks, MS milliseconds apart
 *   for SECONDS      ticks as fast as it can for SECONDS, with a line of
 *                    output every 1000 ticks ("line K")
 *   sample X...      numeric samples into the statistics watch "samples"
 *   results N        N results "result 1" ... "result N", back to back
 *   result-bytes N   one result of N bytes of 'x'
 *   text NAME VALUE  the text watch NAME set to VALUE
 *   wait             read one line from standard input
 *   exit N           end through dorv_exit(N)
 *
 * It ends through dorv_exit(0) after the last word. */
#include <dorv/clock.h>
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>
#include <dorv/process.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const phases[] = {"load", "update", "draw"};

static void tick(int64_t k) {
    dorv_dev_watch_i64("tick", k);
    dorv_dev_watch_str("phase", phases[k % 3]);
    dorv_dev_watch_num_f64("frame-ms", 16.0 + (double)(k % 5));
    dorv_dev_result_begin();
    dorv_dev_emit("tick ", 5);
    dorv_dev_emit_i64(k);
    dorv_dev_result_end();
}

static double seconds_now(void) { return (double)dorv_monotonic_ns() / 1e9; }

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    int64_t ticks = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "ticks") == 0 && i + 2 < argc) {
            const long n = atol(argv[i + 1]);
            const long ms = atol(argv[i + 2]);
            i += 2;
            for (long k = 0; k < n; ++k) {
                tick(++ticks);
                if (ms > 0) dorv_sleep_ns((int64_t)ms * 1000000);
            }
        } else if (strcmp(word, "for") == 0 && i + 1 < argc) {
            const double end = seconds_now() + atof(argv[++i]);
            int64_t lines = 0;
            while (seconds_now() < end) {
                for (int k = 0; k < 1000; ++k) tick(++ticks);
                char line[32];
                const int len = snprintf(line, sizeof line, "line %lld\n", (long long)++lines);
                dorv_write_stdout(line, len);
            }
        } else if (strcmp(word, "sample") == 0) {
            while (i + 1 < argc) {
                char* end = NULL;
                const double x = strtod(argv[i + 1], &end);
                if (end == argv[i + 1] || *end != '\0') break;
                dorv_dev_watch_num_f64("samples", x);
                ++i;
            }
        } else if (strcmp(word, "results") == 0 && i + 1 < argc) {
            const long n = atol(argv[++i]);
            for (long k = 1; k <= n; ++k) {
                dorv_dev_result_begin();
                dorv_dev_emit("result ", 7);
                dorv_dev_emit_i64(k);
                dorv_dev_result_end();
            }
        } else if (strcmp(word, "result-bytes") == 0 && i + 1 < argc) {
            const long n = atol(argv[++i]);
            dorv_dev_result_begin();
            for (long k = 0; k < n; ++k) dorv_dev_emit("x", 1);
            dorv_dev_result_end();
        } else if (strcmp(word, "text") == 0 && i + 2 < argc) {
            dorv_dev_watch_str(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (strcmp(word, "wait") == 0) {
            char line[256];
            if (fgets(line, sizeof line, stdin) == NULL) break;
        } else if (strcmp(word, "exit") == 0 && i + 1 < argc) {
            dorv_exit(atoi(argv[i + 1]));
        } else {
            fprintf(stderr, "ticker: cannot read the word %s\n", word);
            dorv_exit(2);
        }
    }
    char line[48];
    const int len = snprintf(line, sizeof line, "ticked %lld\n", (long long)ticks);
    dorv_write_stdout(line, len);
    dorv_exit(0);
}
