/* Watches caught mid-write, as a setter running in a hot loop is caught by
 * a reader on every try. "counter" is set to 1, whole; "never" is begun and
 * left open until a line comes on standard input, so that no read ever
 * finds it whole. Then "never" is ended and "counter" begun again (its new
 * value "2" not ended) until a second line; then it is ended and the program
 * ends. It prints "held" at the end. */
#include <dorv/dev_watch.h>
#include <dorv/process.h>

#include <stdio.h>

static void wait_line(void) {
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL) return;
}

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    dorv_dev_watch_i64("counter", 1);
    dorv_dev_watch_begin("never");
    dorv_dev_watch_emit("x", 1);
    wait_line();
    dorv_dev_watch_end();
    dorv_dev_watch_begin("counter");
    dorv_dev_watch_emit("2", 1);
    wait_line();
    dorv_dev_watch_end();
    dorv_write_stdout("held\n", 5);
    dorv_exit(0);
}
