/* What a development build hands the agent's library when it loads it: the
 * runtime's reader functions (and the few any thread may call) and the
 * addresses of the hooks and of the poll point's pending word. The library calls the program only through
 * this table, so it needs nothing of the program's symbols, and the stub
 * that fills it in makes sure every one of these functions is linked into
 * the program. */
#ifndef DORV_AGENT_READERS_H
#define DORV_AGENT_READERS_H

#include <dorv/condition.h>
#include <dorv/dev_cells.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_poll.h>
#include <dorv/dev_watch.h>
#include <dorv/process.h>
#include <dorv/report.h>

DORV_BEGIN_DECLS

typedef struct DorvAgentReaders {
    uint32_t size; /* sizeof (DorvAgentReaders), checked by the library */
    void (*watch_enable)(int32_t flag) DORV_NOEXCEPT;
    int32_t (*watch_enabled)(void) DORV_NOEXCEPT;
    int32_t (*watch_count)(void) DORV_NOEXCEPT;
    int32_t (*watch_overflowed)(void) DORV_NOEXCEPT;
    void (*watch_reset)(void) DORV_NOEXCEPT;
    int32_t (*watch_read)(uint32_t index, char* name_buf, uint64_t name_cap, char* val_buf,
                          uint64_t val_cap, uint64_t* len_out) DORV_NOEXCEPT;
    int32_t (*watch_read_stats)(uint32_t index, WatchStats* out) DORV_NOEXCEPT;
    int32_t (*result_read)(void* dst, uint64_t cap, uint64_t* gen_out,
                           uint64_t* len_out) DORV_NOEXCEPT;
    void (*reg_enable)(void) DORV_NOEXCEPT;
    int32_t (*reg_enabled)(void) DORV_NOEXCEPT;
    int32_t (*reg_overflowed)(void) DORV_NOEXCEPT;
    int64_t (*reg_count)(int32_t live_only) DORV_NOEXCEPT;
    int64_t (*reg_by_type)(int32_t live_only, int64_t* counts, int64_t* bytes, const char** names,
                           int64_t* name_lens, int64_t cap, int64_t* torn_out) DORV_NOEXCEPT;
    DorvExitHook* exit_hook;
    DorvTrapHook* trap_hook;
    uint32_t* poll_pending; /* set and cleared only with atomic operations */
    DorvPollHook* poll_hook;
    /* Stops: read only while the program thread is parked in a hook. */
    DorvBreakHook* break_hook;
    int32_t (*frame_count)(void) DORV_NOEXCEPT;
    Frame* (*frame_at)(int32_t k)DORV_NOEXCEPT;
    const char* (*frame_name)(const Frame* f, int64_t* out_len)DORV_NOEXCEPT;
    const char* (*frame_loc)(const Frame* f, int64_t* out_len)DORV_NOEXCEPT;
    int32_t (*frame_nslots)(const Frame* f) DORV_NOEXCEPT;
    uint32_t (*frame_slotsig)(const Frame* f) DORV_NOEXCEPT;
    uint32_t (*frame_refsig)(const Frame* f) DORV_NOEXCEPT;
    uint64_t (*frame_slot)(const Frame* f, int32_t i) DORV_NOEXCEPT;
    int32_t (*restart_count)(void) DORV_NOEXCEPT;
    const char* (*restart_name)(int32_t index, int64_t* out_len)DORV_NOEXCEPT;
    RestartNode* (*restart_frame)(int32_t index)DORV_NOEXCEPT;
    void (*restart_take)(RestartNode* node, RestartNode** slot) DORV_NOEXCEPT;
    int32_t (*break_resume)(const char* name, int64_t name_len, RestartNode** slot) DORV_NOEXCEPT;
    /* Safe from any thread. */
    int32_t (*reg_at)(uint64_t addr, const char** type_name, int64_t* type_len, int64_t* offset,
                      int64_t* size, int64_t* elem_size, int64_t* noted_at,
                      int64_t* freed_at) DORV_NOEXCEPT;
    /* The runtime's words, so that the agent formats nothing the runtime says. */
    int64_t (*reg_words)(int64_t offset, int64_t elem_size, const char* type_name, int64_t type_len,
                         int64_t freed_at, char* buf, int64_t cap) DORV_NOEXCEPT;
    int64_t (*condition_words)(const char* name, int64_t name_len, const void* record, char* buf,
                               int64_t cap) DORV_NOEXCEPT;
    int64_t (*names_used)(void) DORV_NOEXCEPT;
    const char* (*name_at)(int64_t index, int32_t* kind, uint64_t* size)DORV_NOEXCEPT;
    /* The storage's address, from any thread; its bytes only while parked. */
    void* (*name_data)(int64_t index)DORV_NOEXCEPT;
    /* The chain's head, for the profiler, which reads it (and the frames)
     * only through the kernel, never by a plain load. */
    Frame* const* frame_head;
} DorvAgentReaders;

/* The library's two entry points, found with dlsym. */
typedef int (*DorvAgentStartFn)(const DorvAgentReaders* readers, const char* path);
typedef void (*DorvAgentStopFn)(void);

DORV_END_DECLS

#endif
