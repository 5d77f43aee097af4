/* The vector states the inline forms are checked in, as C, so that the
 * C++ suite (test_inline.cpp) and the driver compiled as C11 and as C++
 * (programs/vec_run.c) run the very same table. A state is made by init
 * with `reserve` elements (except a zeroed record), `len` pushes of
 * element_byte(i, b), and then, for a refusing state, an allocator that
 * refuses every further request, or, for a stale one, an allocator epoch
 * moved on as a free-all moves it. Full vectors (len == cap) take the
 * growth road; the others have room. */
#ifndef DORV_TEST_VEC_STATES_H
#define DORV_TEST_VEC_STATES_H

#include <stdint.h>

enum VecStart {
    vec_zeroed,   /* an all-zero record: the first growth takes the context allocator */
    vec_bound,    /* on a recording allocator */
    vec_refusing, /* on a recording allocator that refuses every further request */
    vec_stale,    /* its allocator released everything since */
};

struct VecState {
    const char* name;
    enum VecStart start;
    int64_t elem_size;
    int64_t reserve; /* capacity asked for at init */
    int64_t len;     /* elements pushed */
};

/* The largest element size in the table: buffers of elements hold it. */
#define VEC_STATE_MAX_ELEMENT 128

static const struct VecState vec_states[] = {
    {"room, 8-byte elements", vec_bound, 8, 8, 5},
    {"full, 8-byte elements", vec_bound, 8, 4, 4},
    {"full, growth refused", vec_refusing, 8, 4, 4},
    {"room, growth refused", vec_refusing, 8, 8, 3},
    {"zeroed", vec_zeroed, 8, 0, 0},
    {"stale with room", vec_stale, 8, 8, 3},
    {"stale and empty", vec_stale, 8, 0, 0},
    {"room, 3-byte elements", vec_bound, 3, 8, 2},
    {"room, 40-byte elements", vec_bound, 40, 8, 3},
    {"full, 100-byte elements", vec_bound, 100, 4, 4},
    {"room, 100-byte elements", vec_bound, 100, 8, 2},
    {"zero-size elements", vec_bound, 0, 4, 2},
};

#define VEC_STATE_COUNT ((int)(sizeof vec_states / sizeof vec_states[0]))

/* Byte b of the i-th element pushed while a state is made. */
static inline unsigned char vec_state_byte(int64_t i, int b) { return (unsigned char)(i * 31 + b); }

#endif
