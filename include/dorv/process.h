/* Start-up, arguments, standard output, exit, and the three hooks. */
#ifndef DORV_PROCESS_H
#define DORV_PROCESS_H

#include "types.h"

DORV_BEGIN_DECLS

typedef void (*DorvExitHook)(int32_t status);
typedef void (*DorvTrapHook)(const char* name, int64_t name_len);
typedef void (*DorvBreakHook)(const char* name, int64_t name_len, void* condition,
                              RestartNode** slot);

/* Null at start; nothing in the runtime sets them. */
DORV_API extern DorvExitHook dorv_exit_hook;
DORV_API extern DorvTrapHook dorv_trap_hook;
DORV_API extern DorvBreakHook dorv_break_hook;

DORV_API void dorv_rt_init(int32_t argc, char** argv) DORV_NOEXCEPT;
/* out receives {first Bytes of the argument vector, count}. */
DORV_API void dorv_argv(Slice* out) DORV_NOEXCEPT;
DORV_API void dorv_write_stdout(const void* data, int64_t len) DORV_NOEXCEPT;
DORV_API DORV_NORETURN void dorv_exit(int32_t status) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
