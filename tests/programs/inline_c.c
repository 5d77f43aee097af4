/* The headers' inline forms compiled as C11, as a backend that emits C
 * would use them: each is checked against its entry point over the common
 * cases and the roads it hands on (growth; out of bounds under a handler is
 * left to the C++ suite), and the map's lookups and walk. Prints "inline
 * forms agree" and exits 0, or names the first disagreement and exits 1. */
#include <dorv/dorv.h>

#include <stdio.h>
#include <string.h>

static const char site[] = "c.dorv:1:1";
#define SITE site, (int64_t)(sizeof(site) - 1)

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok && failures++ == 0) printf("disagree: %s\n", what);
}

int main(void) {
    Vec a = {0}, b = {0};
    RestartNode* slot = NULL;
    unsigned char key[40];
    int64_t i;
    for (i = 0; i < 40; ++i) key[i] = (unsigned char)(i * 13 + 5);

    /* Pushes across growth: the inline form hands full vectors on. */
    for (i = 0; i < 100; ++i) {
        check(dorv_vec_push(&a, &i, 8, 8, SITE) == dorv_vec_push_inline(&b, &i, 8, 8, SITE),
              "push");
    }
    check(a.len == b.len && a.cap == b.cap && a.allocator == b.allocator, "record after pushes");
    check(dorv_vec_len(&a, SITE) == dorv_vec_len_inline(&b, SITE), "len");
    for (i = 0; i < 100; ++i) {
        const int64_t* x = (const int64_t*)dorv_vec_at(&a, (int32_t)i, 8, SITE, &slot);
        const int64_t* y = (const int64_t*)dorv_vec_at_inline(&b, (int32_t)i, 8, SITE, &slot);
        check(*x == *y && *y == i, "at");
    }
    {
        Slice sa, sb;
        dorv_vec_as_slice(&a, &sa, 10, -1, 8, SITE, &slot);
        dorv_vec_as_slice_inline(&b, &sb, 10, -1, 8, SITE, &slot);
        check(sa.len == sb.len && sa.len == 90, "slice length");
        check(sb.data == (char*)b.data + 80, "slice start");
    }
    dorv_vec_free(&a, 8, 8, SITE);
    dorv_vec_free(&b, 8, 8, SITE);

    for (i = 0; i <= 40; ++i) {
        const Bytes text = {(const char*)key, i};
        check(dorv_key_hash_flat(key, 77, i) == dorv_key_hash_flat_inline(key, 77, i), "flat hash");
        check(dorv_key_eq_flat(key, key, i) == dorv_key_eq_flat_inline(key, key, i), "flat eq");
        check(dorv_key_hash_str(&text, 77) == dorv_key_hash_str_inline(&text, 77), "text hash");
        check(dorv_key_eq_str(&text, &text) == dorv_key_eq_str_inline(&text, &text), "text eq");
    }
    check(dorv_hash_combine(3, 4) == dorv_hash_combine_inline(3, 4), "combine");

    /* A map of 8-byte keys: lookups and a whole walk, both ways. */
    {
        const DorvHashFn hash = (DorvHashFn)(void (*)(void)) & dorv_key_hash_flat;
        const DorvEqFn eq = (DorvEqFn)(void (*)(void)) & dorv_key_eq_flat;
        Map m = {0};
        int64_t cursor = 0, seen = 0;
        uint64_t k, v, w;
        DorvMapWalk walk;
        for (i = 0; i < 300; ++i) {
            k = (uint64_t)i * 2654435761u;
            v = (uint64_t)i;
            dorv_map_put(&m, &k, &v, 8, 8, hash, eq, SITE);
        }
        for (i = 0; i < 600; ++i) {
            k = (uint64_t)i * 2654435761u;
            v = w = 7;
            check(dorv_map_get(&m, &k, &v, 8, 8, hash, eq, SITE) ==
                          dorv_map_get_inline(&m, &k, &w, 8, 8, hash, eq, SITE) &&
                      v == w,
                  "map get");
            check(dorv_map_has(&m, &k, 8, 8, hash, eq, SITE) ==
                      dorv_map_has_inline(&m, &k, 8, 8, hash, eq, SITE),
                  "map has");
        }
        dorv_map_walk_start(&walk, &m, 0);
        for (;;) {
            uint64_t k2 = 0, v2 = 0;
            const bool a = dorv_map_next(&m, &cursor, &k, &v, 8, 8, SITE);
            const bool b = dorv_map_walk_next(&walk, &k2, &v2, 8, 8, SITE);
            check(a == b && walk.cursor == cursor, "map walk");
            if (!a) break;
            check(k == k2 && v == v2, "map walk entry");
            ++seen;
        }
        check(seen == 300, "map walk count");
        dorv_map_free(&m, 8, 8, SITE);
    }

    if (failures == 0) printf("inline forms agree\n");
    return failures == 0 ? 0 : 1;
}
