/* The run form of push against the entry point, as a backend that emits C
 * uses it. Compiled as C11 (prog_vec_run) and, through vec_run_cxx.cpp, as
 * C++ (prog_vec_run_cxx): the headers' inline code differs between the two.
 *
 *     prog_vec_run STATE OP ROAD
 *
 * makes state number STATE of support/vec_states.h, does OP through ROAD
 * ("entry": dorv_vec_push; "run": open, dorv_vec_run_push, close) and prints
 * everything a caller could observe: each push's result and the length
 * seen after it, the record, the element bytes, the allocator's calls and
 * the allocation-failure info. A report ends the process with its own
 * words. test_inline.cpp runs both roads and compares the transcripts byte
 * for byte. */
#include <dorv/dorv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../support/vec_states.h"

static const char site[] = "run.dorv:7:3";
#define SITE site, (int64_t)(sizeof(site) - 1)

/* ---- a recording allocator ------------------------------------------------ */

struct Call {
    int32_t op;
    int64_t old_size, new_size, alignment;
    int refused;
};

struct Recording {
    Allocator record; /* first member: the procedure finds its owner from it */
    struct Call calls[64];
    int ncalls;
    int refuse; /* refuse every alloc and resize */
};

static void* recording_proc(Allocator* a, int32_t op, void* old, int64_t old_size, int64_t new_size,
                            int64_t alignment) {
    struct Recording* r = (struct Recording*)a;
    const int grows = op == dorv_op_alloc || op == dorv_op_resize;
    void* block = NULL;
    if (r->ncalls < 64) {
        struct Call c = {op, old_size, new_size, alignment, grows && r->refuse};
        r->calls[r->ncalls++] = c;
    }
    if (grows && (r->refuse || new_size <= 0)) return NULL;
    if (grows) {
        block = malloc((size_t)new_size);
        if (block != NULL && old != NULL)
            memcpy(block, old, (size_t)(old_size < new_size ? old_size : new_size));
    }
    if (op == dorv_op_free || (grows && block != NULL)) free(old);
    return block;
}

static struct Recording rec;
static Allocator* other_allocator; /* made the context allocator by OP "context" */

static const char* who(const Allocator* a) {
    if (a == NULL) return "none";
    if (a == &rec.record) return "recording";
    if (a == dorv_heap_allocator()) return "heap";
    return "other";
}

/* ---- the state and the transcript --------------------------------------------- */

static Vec v;
static int64_t size;

static void make(const struct VecState* s) {
    unsigned char element[VEC_STATE_MAX_ELEMENT];
    int64_t i;
    int b;
    rec.record.proc = recording_proc;
    rec.record.flags = dorv_can_alloc | dorv_can_resize | dorv_can_free;
    size = s->elem_size;
    if (s->start != vec_zeroed) dorv_vec_init(&v, &rec.record, s->reserve, size, 8, SITE);
    for (i = 0; i < s->len; ++i) {
        for (b = 0; b < VEC_STATE_MAX_ELEMENT; ++b) element[b] = vec_state_byte(i, b);
        dorv_vec_push(&v, element, size, 8, SITE);
    }
    rec.ncalls = 0;
    if (s->start == vec_refusing) rec.refuse = 1;
    if (s->start == vec_stale) rec.record.epoch += 1; /* as a free-all moves it */
}

static void describe(void) {
    int64_t i;
    int c;
    printf("len %lld cap %lld data %s allocator %s epoch %lld\n", (long long)v.len,
           (long long)v.cap, v.data == NULL ? "null" : "set", who(v.allocator), (long long)v.epoch);
    if (v.data != NULL && size > 0) {
        printf("bytes");
        for (i = 0; i < v.len * size; ++i) printf(" %02x", ((const unsigned char*)v.data)[i]);
        printf("\n");
    }
    for (c = 0; c < rec.ncalls; ++c)
        printf("call op %d old %lld new %lld align %lld%s\n", rec.calls[c].op,
               (long long)rec.calls[c].old_size, (long long)rec.calls[c].new_size,
               (long long)rec.calls[c].alignment, rec.calls[c].refused ? " refused" : "");
    printf("fail info %lld %lld %s\n", (long long)dorv_alloc_fail_bytes(),
           (long long)dorv_alloc_fail_align(), who(dorv_alloc_fail_id()));
}

/* ---- the operations, by either road ---------------------------------------------- */

/* A sequence of pushes; `source` gives each element's address. */
typedef const void* (*Source)(int64_t i, unsigned char* scratch);

/* A fresh element, different for each push. */
static const void* fresh_element(int64_t i, unsigned char* scratch) {
    int b;
    for (b = 0; b < VEC_STATE_MAX_ELEMENT; ++b) scratch[b] = (unsigned char)(0xa0 + i * 7 + b);
    return scratch;
}

/* Element 0 of the vector itself, wherever the storage is now. */
static const void* first_element(int64_t i, unsigned char* scratch) {
    (void)i;
    (void)scratch;
    return v.data;
}

/* The same element through the run: its storage is the run's. */
static const DorvVecRun* open_run;
static const void* first_element_of_run(int64_t i, unsigned char* scratch) {
    (void)i;
    (void)scratch;
    return open_run->data;
}

static void pushes(int run, int64_t count, Source source, Source run_source) {
    unsigned char scratch[VEC_STATE_MAX_ELEMENT];
    int64_t i;
    if (run) {
        DorvVecRun r;
        dorv_vec_run_open(&r, &v);
        open_run = &r;
        for (i = 0; i < count; ++i) {
            const int ok = dorv_vec_run_push(&r, run_source(i, scratch), size, 8, SITE);
            printf("push %d, len %lld\n", ok, (long long)r.len);
        }
        dorv_vec_run_close(&r);
    } else {
        for (i = 0; i < count; ++i) {
            const int ok = dorv_vec_push(&v, source(i, scratch), size, 8, SITE);
            printf("push %d, len %lld\n", ok, (long long)v.len);
        }
    }
}

int main(int argc, char** argv) {
    int index, run;
    const char* op;
    if (argc != 4 || (index = atoi(argv[1])) < 0 || index >= VEC_STATE_COUNT) {
        fprintf(stderr, "usage: prog_vec_run STATE(0-%d) OP entry|run\n", VEC_STATE_COUNT - 1);
        return 2;
    }
    op = argv[2];
    run = strcmp(argv[3], "run") == 0;
    make(&vec_states[index]);
    if (strcmp(op, "push") == 0) {
        pushes(run, 1, fresh_element, fresh_element);
    } else if (strcmp(op, "pushes") == 0) {
        /* Enough to cross growth from every state of the table. */
        pushes(run, 9, fresh_element, fresh_element);
    } else if (strcmp(op, "self") == 0) {
        pushes(run, 9, first_element, first_element_of_run);
    } else if (strcmp(op, "none") == 0) {
        pushes(run, 0, fresh_element, fresh_element);
    } else if (strcmp(op, "context") == 0) {
        /* The context allocator changes after the run is open: a vector
         * without an allocator takes the one current at its growth. */
        DorvVecRun r;
        unsigned char scratch[VEC_STATE_MAX_ELEMENT];
        other_allocator = dorv_arena_new(4096);
        if (run) dorv_vec_run_open(&r, &v);
        dorv_context_set(other_allocator);
        printf("push %d\n", run ? dorv_vec_run_push(&r, fresh_element(0, scratch), size, 8, SITE)
                                : dorv_vec_push(&v, fresh_element(0, scratch), size, 8, SITE));
        if (run) dorv_vec_run_close(&r);
    } else {
        fprintf(stderr, "unknown operation %s\n", op);
        return 2;
    }
    describe();
    /* As a child of the C++ suite ends: the vector's storage is not given
     * back, and no exit handler runs. */
    fflush(stdout);
    _exit(0);
}
