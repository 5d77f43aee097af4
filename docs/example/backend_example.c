/* What a backend emits for a small module, written by hand in C11: the
 * process entry, the module's main routine, one compiled function with its
 * frame record, a restart and a handler, and a piece of module data under
 * a link name. docs/backend.md walks through it; a test builds it, runs it
 * and compares its output with the one shown there.
 *
 * The source it stands for, in words: main builds a vector of the numbers
 * 1 to 5 and a map from texts to numbers. It calls checked-at for index 2
 * and for index 7. checked-at establishes the restart use-zero and a
 * handler for BoundsError that takes it, then indexes the vector. Run with
 * the argument "unhandled", main indexes the vector at 7 itself, where no
 * handler is established, inside its own restart give-up.
 *
 * Its development side, which costs a load and a test or two while no
 * development host runs it: main's frame holds the vector's storage in a
 * reference slot, the vector is noted in the allocation registry as
 * Vec<i64>, the filling loop has a poll point at its head and a watch, and
 * the answer is a result. Built as a development build (dorv_dev_build)
 * and run under `dorv-host run --break -- backend_example unhandled`, the
 * unhandled index stops the program; choosing give-up prints "gave up on
 * numbers[7]" and the program ends with status 0. */
#include <dorv/dorv.h>

/* ---- module data under its link name ------------------------------------- */

extern const int64_t answer DORV_LINK_NAME("dorv.example/answer");
const int64_t answer = 42;

/* ---- helpers the backend would emit inline -------------------------------- */

static void write_text(const char* text, int64_t len) { dorv_write_stdout(text, len); }

static void write_number(int64_t value) {
    char buffer[64] = {0};
    Bytes text;
    dorv_i64_to_bytes(value, buffer, &text);
    dorv_write_stdout(text.data, text.len);
}

#define TEXT(literal) literal, (int64_t)(sizeof(literal) - 1)

/* Condition and restart ids: FNV-1a 32-bit of the names, computed by the
 * backend at compile time. */
enum { bounds_error_id = 0x39FE5ACEu, use_zero_id = 0x6908F68Du };
static const uint32_t give_up_id = 0xE76E6556u; /* past INT_MAX: no enumerator */

/* The registry's name for the vector's type, as the views show it. */
static const char vec_i64[] = "Vec<i64>";

/* The built-in text hash and equality take fewer arguments than the map's
 * function slots. The map recognises them by address; the cast through a
 * function type without arguments says the mismatch is meant (GCC's
 * -Wcast-function-type stays quiet for it). */
static const DorvHashFn text_hash = (DorvHashFn)(void (*)(void))dorv_key_hash_str;
static const DorvEqFn text_eq = (DorvEqFn)(void (*)(void))dorv_key_eq_str;

/* ---- checked-at: a compiled function with a restart and a handler --------- */

int64_t checked_at(const Vec* v, int32_t index, RestartNode** slot)
    DORV_LINK_NAME("dorv.example/checked-at");

/* The handler looks at the condition record, then takes the restart by
 * storing its node in the transfer slot. */
static void on_bounds_error(void* condition, RestartNode** slot) {
    const BoundsError* e = (const BoundsError*)condition;
    write_text(TEXT("  BoundsError: index "));
    write_number(e->start);
    write_text(TEXT(", length "));
    write_number(e->length);
    write_text(TEXT("\n"));
    RestartNode* target = dorv_find_restart(use_zero_id);
    if (target != NULL) dorv_restart_take(target, slot);
}

static const FrameDesc checked_at_desc = {
    "checked-at", 10, "example.dorv:7:1", 16, 2, 0x2u, 0x1u,
};

int64_t checked_at(const Vec* v, int32_t index, RestartNode** slot) {
    /* The frame record: linked in on entry, out on every way out. */
    uint64_t slots[2] = {(uint64_t)(uintptr_t)v, (uint64_t)index};
    Frame frame = {dorv_frame_head, &checked_at_desc, slots};
    dorv_frame_head = &frame;

    /* The restart and the handler live in this frame. */
    RestartNode use_zero = {NULL, use_zero_id, {TEXT("use-zero")}};
    HandlerNode handler = {NULL, bounds_error_id, on_bounds_error};
    dorv_restart_push(&use_zero);
    dorv_handler_push(&handler);

    write_text(TEXT("  frames: "));
    write_number(dorv_dev_frame_count());
    write_text(TEXT("\n"));

    int64_t result = 0;
    const int64_t* element =
        (const int64_t*)dorv_vec_at(v, index, 8, TEXT("example.dorv:9:14"), slot);
    if (*slot != NULL) {
        /* A transfer is under way. It ends here when it is heading for this
         * frame's own restart: the slot is cleared and the restart's code
         * runs. Otherwise this frame leaves and the caller goes on testing. */
        if (*slot == &use_zero) {
            *slot = NULL;
            result = 0; /* the restart's own code: use zero */
        }
    } else {
        result = *element;
    }

    dorv_handler_pop(&handler);
    dorv_restart_pop(&use_zero);
    dorv_frame_head = frame.parent;
    return result;
}

/* ---- the module's main routine ------------------------------------------- */

int32_t dorv_main(RestartNode** slot) DORV_LINK_NAME("dorv.main");

/* One slot, numbers' storage: bit 0 of the reference signature says it
 * holds an address, which the host names through the registry. */
static const FrameDesc main_desc = {"main", 4, "example.dorv:1:1", 16, 1, 0u, 0x1u};

int32_t dorv_main(RestartNode** slot) {
    uint64_t slots[1] = {0};
    Frame frame = {dorv_frame_head, &main_desc, slots};
    dorv_frame_head = &frame;
    int32_t status = 0;

    /* A zeroed Vec takes the context allocator at its first push. */
    Vec numbers = {0};
    for (int64_t n = 1; n <= 5; ++n) {
        dorv_dev_poll(); /* a loop head: where a pause from the host stops */
        if (!dorv_vec_push(&numbers, &n, 8, 8, TEXT("example.dorv:3:5"))) {
            write_text(TEXT("out of memory: "));
            write_number(dorv_alloc_fail_bytes());
            write_text(TEXT(" bytes\n"));
            status = 1;
            goto out;
        }
        dorv_dev_watch_i64("numbers", numbers.len);
    }
    /* The registry entry is the storage block, and so is the slot: the
     * record's address would name nothing. */
    dorv_dev_reg_note_vec(&numbers, 8, vec_i64, (int64_t)(sizeof vec_i64 - 1));
    slots[0] = (uint64_t)(uintptr_t)numbers.data;

    /* The argument vector: {first Bytes, count}, built by the runtime. */
    Slice args;
    dorv_argv(&args);
    const Bytes* arg = (const Bytes*)args.data;
    if (args.len > 1 && dorv_key_eq_str(&arg[1], &(Bytes){TEXT("unhandled")})) {
        /* No handler: the report ends the process, and this returns only
         * if a break hook took a restart (give-up, from the host). */
        RestartNode give_up = {NULL, give_up_id, {TEXT("give-up")}};
        dorv_restart_push(&give_up);
        dorv_vec_at(&numbers, 7, 8, TEXT("example.dorv:5:9"), slot);
        dorv_restart_pop(&give_up);
        if (*slot == &give_up) {
            *slot = NULL;
            write_text(TEXT("gave up on numbers[7]\n"));
        }
        goto out;
    }

    write_text(TEXT("numbers[2]:\n"));
    const int64_t at2 = checked_at(&numbers, 2, slot);
    if (*slot != NULL) goto out;
    write_text(TEXT("  = "));
    write_number(at2);
    write_text(TEXT("\n"));

    write_text(TEXT("numbers[7]:\n"));
    const int64_t at7 = checked_at(&numbers, 7, slot);
    if (*slot != NULL) goto out;
    write_text(TEXT("  = "));
    write_number(at7);
    write_text(TEXT("\n"));

    /* A map with text keys and the built-in text hash and equality. The keys
     * are Bytes views: the texts they point at must outlive the map. */
    Map ages = {0};
    const Bytes keys[2] = {{TEXT("ada")}, {TEXT("alan")}};
    const int64_t values[2] = {36, 41};
    for (int i = 0; i < 2; ++i) {
        if (!dorv_map_put(&ages, &keys[i], &values[i], sizeof(Bytes), 8, text_hash, text_eq,
                          TEXT("example.dorv:12:5"))) {
            status = 1;
            break;
        }
    }
    const Bytes probe = {TEXT("alan")};
    int64_t age = 0;
    if (dorv_map_get(&ages, &probe, &age, sizeof(Bytes), 8, text_hash, text_eq,
                     TEXT("example.dorv:14:5"))) {
        write_text(TEXT("alan: "));
        write_number(age);
        write_text(TEXT("\n"));
    }
    dorv_map_free(&ages, sizeof(Bytes), 8, TEXT("example.dorv:15:5"));

    write_text(TEXT("answer: "));
    write_number(answer);
    write_text(TEXT("\n"));

    /* The answer as the program's latest result, for the host's views. */
    dorv_dev_result_begin();
    dorv_dev_emit(TEXT("answer "));
    dorv_dev_emit_i64(answer);
    dorv_dev_result_end();

out:
    dorv_vec_free(&numbers, 8, 8, TEXT("example.dorv:16:5"));
    dorv_frame_head = frame.parent;
    return status;
}

/* ---- the process entry ---------------------------------------------------- */

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    RestartNode* slot = NULL;
    dorv_main(&slot);
    dorv_exit(0);
}
