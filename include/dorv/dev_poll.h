/** @file
 * The poll point: where a running program meets its development host
 * between errors.
 *
 * Compiled code calls dorv_dev_poll() (or its inline form) at loop heads.
 * While nothing is pending that is one relaxed load of a process-wide
 * word, dorv_dev_poll_pending, and a test. When the word is not 0 the call
 * goes through dorv_dev_poll_hook, on the program thread, with the bits
 * that were pending. A plain build has no hook and nothing that sets a
 * bit, so the poll costs the load and nothing else.
 *
 * Bits of the pending word:
 *
 *   DORV_DEV_POLL_PAUSE    1   a pause was asked for: the hook parks here
 *   DORV_DEV_POLL_RELOAD   2   new code is loaded and waits to be switched to
 *
 * The host's side (another thread) sets bits with an atomic release
 * fetch-or. The hook clears, with an atomic fetch-and, the bits it
 * handled; a bit set again while the hook runs stays for the next poll. */
#ifndef DORV_DEV_POLL_H
#define DORV_DEV_POLL_H

#include "types.h"

DORV_BEGIN_DECLS

/** A pause was asked for. */
#define DORV_DEV_POLL_PAUSE 1u
/** New code is loaded and waiting. */
#define DORV_DEV_POLL_RELOAD 2u

/** Called by a poll point that finds bits pending, with those bits. */
typedef void (*DorvPollHook)(uint32_t pending);

/** The pending bits; 0 at start. Set and cleared only with atomic
 *  operations (see above); compiled code only loads it. */
DORV_API extern uint32_t dorv_dev_poll_pending;
/** The hook a poll point calls when bits are pending; null at start. It is
 *  loaded atomically, so another thread may set it. */
DORV_API extern DorvPollHook dorv_dev_poll_hook;

/** The poll point. With no bit pending it returns at once; otherwise it
 *  calls the hook, when one is set, with the pending bits. Program thread
 *  only. */
DORV_API void dorv_dev_poll(void) DORV_NOEXCEPT;
/** The out-of-line half of a poll that found bits pending: calls the
 *  hook, when one is set, with pending. */
DORV_API void dorv_dev_poll_slow(uint32_t pending) DORV_NOEXCEPT;

/** dorv_dev_poll in the caller's loop: the load and the test inline, the
 *  call only when a bit is pending. */
DORV_INLINE void dorv_dev_poll_inline(void) DORV_NOEXCEPT {
    const uint32_t pending = __atomic_load_n(&dorv_dev_poll_pending, __ATOMIC_RELAXED);
    if (__builtin_expect(pending != 0, 0)) dorv_dev_poll_slow(pending);
}

DORV_END_DECLS

#endif
