// Run under memcheck by test_arena: fills an arena block, releases the arena
// with free-all, and with the argument "read" then branches on a byte of the
// released block, which memcheck must report as uninitialised. With "clean"
// it stops before that read and must be reported clean.
#include <dorv/alloc.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool read_after = argc > 1 && strcmp(argv[1], "read") == 0;
    Allocator* arena = dorv_arena_new(4096);
    if (arena == nullptr) return 2;
    auto* block = static_cast<unsigned char*>(arena->proc(arena, dorv_op_alloc, nullptr, 0, 64, 8));
    if (block == nullptr) return 3;
    memset(block, 'x', 64);
    int defined = 0;
    for (int i = 0; i < 64; ++i) defined += block[i] == 'x';  // defined: no report
    printf("wrote %d bytes\n", defined);
    dorv_alloc_free_all(arena, "arena_memcheck", 14);
    if (read_after && block[10] == 'x') printf("stale byte still there\n");
    dorv_arena_destroy(arena);
    return 0;
}
