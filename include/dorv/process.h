/** @file
 * Start-up, the argument vector, standard output, normal exit, and the
 * three hooks.
 *
 * `main` calls dorv_rt_init before any compiled code runs and ends with
 * dorv_exit. A normal exit runs the exit hook, then the at-exit functions,
 * and flushes the streams. Every fatal report of the runtime ends in the
 * fatal exit instead. It flushes standard output (after making descriptor 1
 * non-blocking) and standard error. It removes the socket named by
 * DORV_DEV_SOCK when that is set and not empty and the path is a socket
 * (a regular file, a directory or a symbolic link there is left alone).
 * Then it ends the process at
 * once with status 134: no at-exit function runs. The hooks are plain
 * variables, null at start. Nothing in the runtime sets them; an embedder
 * (the development host) does. */
#ifndef DORV_PROCESS_H
#define DORV_PROCESS_H

#include "types.h"

DORV_BEGIN_DECLS

/** Called by dorv_exit with the exit status, before the process exits. */
typedef void (*DorvExitHook)(int32_t status);
/** Called with a trap's name (not NUL-terminated) after its report is
 *  written and before the fatal exit. */
typedef void (*DorvTrapHook)(const char* name, int64_t name_len);
/** Offered an error condition that no handler took: the condition type's
 *  name, the condition record and the transfer slot. Storing a restart node
 *  in the slot takes that restart; leaving the slot null lets the report
 *  and the fatal exit go on. */
typedef void (*DorvBreakHook)(const char* name, int64_t name_len, void* condition,
                              RestartNode** slot);

/** The exit hook; null at start. */
DORV_API extern DorvExitHook dorv_exit_hook;
/** The trap hook; null at start. It sees the six named traps of report.h
 *  (NoSuchRestart, RestartArity, RestartUnarmed, TransferFromDefer,
 *  NullAllocator, NoFreeAll). */
DORV_API extern DorvTrapHook dorv_trap_hook;
/** The break hook; null at start. The error signallers call it when no
 *  handler took a restart. */
DORV_API extern DorvBreakHook dorv_break_hook;

/** Keeps argc and argv (the argument strings stay the caller's) and makes
 *  standard output line-buffered. Call it once, before any compiled code
 *  runs. */
DORV_API void dorv_rt_init(int32_t argc, char** argv) DORV_NOEXCEPT;
/** Writes {first Bytes of the argument vector, count} to out. The vector is
 *  built by the first call, from the strings given to dorv_rt_init, and
 *  lives as long as the process. Each entry points into the process's own
 *  argument string. Later calls give the same vector. With no arguments
 *  out is {null, argc} and nothing is allocated. If the vector cannot be
 *  allocated, a report ("dorv: out of memory building the argument vector
 *  ...") ends the process. */
DORV_API void dorv_argv(Slice* out) DORV_NOEXCEPT;
/** Writes len bytes to standard output. A length of 0 or less writes
 *  nothing. A short write is not reported. */
DORV_API void dorv_write_stdout(const void* data, int64_t len) DORV_NOEXCEPT;
/** Calls the exit hook when it is set, then exits normally with status:
 *  at-exit functions run (the leak report among them) and the streams are
 *  flushed. Never returns. */
DORV_API DORV_NORETURN void dorv_exit(int32_t status) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
