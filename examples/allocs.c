/* Typed vectors and maps on the heap, noted in the allocation registry as
 * compiled code notes them, some freed again. It says on standard output
 * what it noted and freed ("noted TYPE BYTES", "freed TYPE BYTES"; a map's
 * bytes are its storage block, which the runtime sizes, so they read "map").
 * With the word "wait" it reads a line from standard input before it ends,
 * so that its heap can be looked at; it ends without freeing the rest. */
#include <dorv/dev_reg.h>
#include <dorv/hash.h>
#include <dorv/map.h>
#include <dorv/process.h>
#include <dorv/vec.h>

#include <stdio.h>
#include <string.h>

#define SITE "examples/allocs.c", 17

typedef struct Point {
    double x, y;
} Point;

static const char vec_i64[] = "Vec<i64>";
static const char vec_point[] = "Vec<Point>";
static const char map_i64_f64[] = "Map<i64,f64>";

static void say(const char* what, const char* type, long long bytes) {
    char line[96];
    const int len = bytes >= 0 ? snprintf(line, sizeof line, "%s %s %lld\n", what, type, bytes)
                               : snprintf(line, sizeof line, "%s %s map\n", what, type);
    dorv_write_stdout(line, len);
}

static void fill_vec(Vec* v, int64_t n) {
    for (int64_t k = 0; k < n; ++k) dorv_vec_push(v, &k, 8, 8, SITE);
    dorv_dev_reg_note_vec(v, 8, vec_i64, (int64_t)strlen(vec_i64));
    say("noted", vec_i64, v->cap * 8);
}

static void fill_map(Map* m, int64_t n) {
    for (int64_t k = 0; k < n; ++k) {
        const double value = (double)k / 2;
        dorv_map_put(m, &k, &value, 8, 8, (DorvHashFn)(void (*)(void))dorv_key_hash_flat,
                     (DorvEqFn)(void (*)(void))dorv_key_eq_flat, SITE);
    }
    dorv_dev_reg_note_map(m, 8, 8, map_i64_f64, (int64_t)strlen(map_i64_f64));
    say("noted", map_i64_f64, -1);
}

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    Vec small = {0}, middle = {0}, large = {0}, points = {0};
    Map ages = {0}, prices = {0};
    fill_vec(&small, 10);
    fill_vec(&middle, 20);
    fill_vec(&large, 30);
    for (int k = 0; k < 5; ++k) {
        const Point p = {k, -k};
        dorv_vec_push(&points, &p, (int64_t)sizeof p, 8, SITE);
    }
    dorv_dev_reg_note_vec(&points, (int64_t)sizeof(Point), vec_point, (int64_t)strlen(vec_point));
    say("noted", vec_point, points.cap * (int64_t)sizeof(Point));
    fill_map(&ages, 10);
    fill_map(&prices, 100);

    say("freed", vec_i64, middle.cap * 8);
    dorv_vec_free(&middle, 8, 8, SITE);
    say("freed", map_i64_f64, -1);
    dorv_map_free(&ages, 8, 8, SITE);

    if (argc > 1 && strcmp(argv[1], "wait") == 0) {
        char line[64];
        if (fgets(line, sizeof line, stdin) == NULL) dorv_exit(0);
    }
    dorv_exit(0);
}
