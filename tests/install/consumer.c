/* A stand-in for a compiler backend's output: plain C that includes the
 * installed headers and links the installed libraries with its own main. */
#include <dorv/dorv.h>

#include <string.h>

static void write_number(int64_t value) {
    char buffer[64] = {0};
    Bytes text;
    dorv_i64_to_bytes(value, buffer, &text);
    dorv_write_stdout(text.data, text.len);
    dorv_write_stdout("\n", 1);
}

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    Vec v = {0};
    for (int64_t i = 0; i < 10; ++i) dorv_vec_push(&v, &i, 8, 8, "consumer", 8);
    write_number(dorv_vec_len(&v, "consumer", 8));

    Map m = {0};
    uint64_t key = 42, value = 7, got = 0;
    dorv_map_put(&m, &key, &value, 8, 8, (DorvHashFn)dorv_key_hash_flat, (DorvEqFn)dorv_key_eq_flat,
                 "consumer", 8);
    dorv_map_get(&m, &key, &got, 8, 8, (DorvHashFn)dorv_key_hash_flat, (DorvEqFn)dorv_key_eq_flat,
                 "consumer", 8);
    write_number((int64_t)got);
    write_number(dorv_shim_rl_text_length_ae894a63("four", 4));
    dorv_exit(0);
}
