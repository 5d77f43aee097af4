/* What a development build hands the agent's library when it loads it: the
 * runtime's reader functions (and the few any thread may call) and the
 * addresses of the hooks and of the poll point's pending word. The library calls the program only through
 * this table, so it needs nothing of the program's symbols, and the stub
 * that fills it in makes sure every one of these functions is linked into
 * the program. */
#ifndef DORV_AGENT_READERS_H
#define DORV_AGENT_READERS_H

#include <dorv/dev_poll.h>
#include <dorv/process.h>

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
    int32_t (*result_read)(void* dst, uint64_t cap, uint64_t* gen_out, uint64_t* len_out) DORV_NOEXCEPT;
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
} DorvAgentReaders;

/* The library's two entry points, found with dlsym. */
typedef int (*DorvAgentStartFn)(const DorvAgentReaders* readers, const char* path);
typedef void (*DorvAgentStopFn)(void);

DORV_END_DECLS

#endif
