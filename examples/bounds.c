/* An index out of bounds inside a frame that offers `use-value`, as a
 * backend would compile it: every function links a frame record into the
 * chain with its slots, establishes its restarts on the restart stack and
 * tests the transfer slot after each call.
 *
 *   main    slots: count (int), ratio (float), table (the vector's storage,
 *           live), stale (element [2] of a vector freed before the lookup)
 *           restart give-up: prints "gave up" and ends with status 1
 *   fetch   slots: index; restart use-value: the lookup's value is -1
 *   lookup  slots: index, length, the storage again; reads element 5 of 3
 *
 * Without a host the read ends in the runtime's report and status 134.
 * Under dorv-host run --break (or an editor through dorv-host dap) it stops
 * there, and choosing use-value prints "element 5 is -1 (use-value)" and
 * "done", status 0. */
#include <dorv/condition.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_reg.h>
#include <dorv/process.h>
#include <dorv/vec.h>

#include <stdio.h>
#include <string.h>

#define SITE "examples/bounds.c:lookup", 24
#define TEXT(s) s, (int64_t)(sizeof s - 1)

static const char vec_i64[] = "Vec<i64>";
static const char vec_f64[] = "Vec<f64>";

static uint32_t fnv1a(const char* s) { return dorv_condition_id(s, (int64_t)strlen(s)); }

static void push_frame(Frame* f, const FrameDesc* desc, uint64_t* slots) {
    f->parent = dorv_frame_head;
    f->desc = desc;
    f->slots = slots;
    dorv_frame_head = f;
}

static void pop_frame(Frame* f) { dorv_frame_head = f->parent; }

static void say(const char* line) { dorv_write_stdout(line, (int64_t)strlen(line)); }

static const FrameDesc lookup_desc = {TEXT("lookup"), TEXT("examples/bounds.c:48"), 3, 0x0, 0x4};

static int64_t lookup(Vec* v, int32_t index, RestartNode** slot) {
    uint64_t slots[3] = {(uint64_t)(int64_t)index, (uint64_t)v->len, (uint64_t)(uintptr_t)v->data};
    Frame frame;
    push_frame(&frame, &lookup_desc, slots);
    const int64_t* element = dorv_vec_at(v, index, 8, SITE, slot);
    pop_frame(&frame);
    if (*slot != NULL) return 0; /* a transfer: leave without a result */
    return *element;
}

static const FrameDesc fetch_desc = {TEXT("fetch"), TEXT("examples/bounds.c:63"), 1, 0x0, 0x0};

static int64_t fetch(Vec* v, int32_t index, RestartNode** slot) {
    uint64_t slots[1] = {(uint64_t)(int64_t)index};
    Frame frame;
    push_frame(&frame, &fetch_desc, slots);
    RestartNode use_value = {NULL, fnv1a("use-value"), {TEXT("use-value")}};
    dorv_restart_push(&use_value);
    int64_t value = lookup(v, index, slot);
    dorv_restart_pop(&use_value);
    if (*slot == &use_value) { /* the transfer ends here */
        *slot = NULL;
        value = -1;
        char line[64];
        snprintf(line, sizeof line, "element %d is %lld (use-value)\n", index, (long long)value);
        say(line);
    } else if (*slot == NULL) {
        char line[64];
        snprintf(line, sizeof line, "element %d is %lld\n", index, (long long)value);
        say(line);
    }
    pop_frame(&frame);
    return value;
}

static const FrameDesc main_desc = {TEXT("main"), TEXT("examples/bounds.c:92"), 4, 0x2, 0xC};

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    RestartNode* slot = NULL;
    Vec table = {0}, old = {0};
    for (int64_t k = 1; k <= 3; ++k) {
        const int64_t x = 10 * k;
        dorv_vec_push(&table, &x, 8, 8, SITE);
    }
    dorv_dev_reg_note_vec(&table, 8, vec_i64, (int64_t)strlen(vec_i64));
    for (int k = 0; k < 4; ++k) {
        const double x = k / 4.0;
        dorv_vec_push(&old, &x, 8, 8, SITE);
    }
    dorv_dev_reg_note_vec(&old, 8, vec_f64, (int64_t)strlen(vec_f64));
    const uint64_t stale = (uint64_t)(uintptr_t)old.data + 16; /* element [2] */
    dorv_vec_free(&old, 8, 8, SITE);

    const double ratio = 0.5;
    uint64_t slots[4] = {3, 0, (uint64_t)(uintptr_t)table.data, stale};
    memcpy(&slots[1], &ratio, sizeof ratio);
    Frame frame;
    push_frame(&frame, &main_desc, slots);
    RestartNode give_up = {NULL, fnv1a("give-up"), {TEXT("give-up")}};
    dorv_restart_push(&give_up);

    say("looking up 5 in 3 elements\n");
    fetch(&table, 5, &slot);
    dorv_restart_pop(&give_up);
    pop_frame(&frame);
    if (slot == &give_up) {
        slot = NULL;
        say("gave up\n");
        dorv_exit(1);
    }
    say("done\n");
    dorv_vec_free(&table, 8, 8, SITE);
    dorv_exit(0);
}
