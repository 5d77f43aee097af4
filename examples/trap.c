/* A program that ends in a trap: inside main's frame (one int slot, the
 * attempts) it sets two watches and a result, then asks the heap allocator
 * for a free-all, which the heap does not offer; the runtime reports it and
 * ends through the NoFreeAll trap (status 134). */
#include <dorv/alloc.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>
#include <dorv/process.h>

static const FrameDesc main_desc = {"main", 4, "examples/trap.c:24", 18, 1, 0x0, 0x0};

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    uint64_t slots[1] = {1};
    Frame frame = {dorv_frame_head, &main_desc, slots};
    dorv_frame_head = &frame;
    dorv_dev_watch_str("stage", "about to release the heap");
    dorv_dev_watch_i64("attempts", 1);
    dorv_dev_result_begin();
    dorv_dev_emit("ready", 5);
    dorv_dev_result_end();
    dorv_write_stdout("releasing\n", 10);
    dorv_alloc_free_all(dorv_heap_allocator(), "examples/trap.c:14", 18);
    dorv_exit(0);
}
