/** @file
 * The allocation registry: the blocks compiled code asks to track.
 *
 * A fixed table of 4096 entries, keyed by block address. Each entry holds
 * the address, the size, the element size, the type name (a pointer and
 * length the registry does not own: the text must outlive the entry) and
 * two step numbers: when the block was noted and when it died. A block is
 * live until the heap frees it or moves away from it, or its arena is
 * released. Dead entries stay, so an address into freed memory can still
 * be described, until a note finds the table crowded. That note rebuilds
 * the table from its live entries: more than 3072 occupied slots, at least
 * 512 of them dead. A note that finds every slot taken is dropped. The
 * first time that happens, one line on standard error says so, and the
 * overflow flag stays set. The registry is off until enabled; until then
 * every function but the two identity functions does nothing and returns
 * 0. The program thread is the only writer. Each entry has a sequence word
 * (odd while written) and the table has an epoch (odd while rebuilt), so
 * the readers marked safe from any thread never see a half-written
 * entry. */
#ifndef DORV_DEV_REG_H
#define DORV_DEV_REG_H

#include "map.h"
#include "vec.h"

DORV_BEGIN_DECLS

/** Turns the registry on: allocates its table (nothing happens, silently,
 *  when that fails) and, when DORV_DEV_LEAKS is present in the
 *  environment, registers the exit report. The report lists by type the
 *  blocks still live at a normal exit. A second call does nothing. */
DORV_API void dorv_dev_reg_enable(void) DORV_NOEXCEPT;
/** Returns 1 once the registry is on. */
DORV_API int32_t dorv_dev_reg_enabled(void) DORV_NOEXCEPT;
/** Returns 1 once a note was dropped for want of room (for good). */
DORV_API int32_t dorv_dev_reg_overflowed(void) DORV_NOEXCEPT;
/** Notes the block [addr, addr + size) as live, with its element size (0
 *  when it is no array) and type name, and takes a step. A size of 0 or
 *  less, or an address of 0, is ignored. A null type name is noted as the
 *  empty text. Noting an address again overwrites its entry, and revives
 *  it when it was dead. */
DORV_API void dorv_dev_reg_note(uint64_t addr, int64_t size, int64_t elem_size,
                                const char* type_name, int64_t type_len) DORV_NOEXCEPT;
/** Marks the block that starts at addr dead and takes a step. An address
 *  not recorded, or already dead, changes nothing. */
DORV_API void dorv_dev_reg_dead(uint64_t addr) DORV_NOEXCEPT;
/** Marks dead every live block that starts inside [start, start + len),
 *  all at one step (taken even when nothing dies). A block that starts
 *  before start stays live. len <= 0 does nothing. */
DORV_API void dorv_dev_reg_dead_range(uint64_t start, int64_t len) DORV_NOEXCEPT;
/** Returns 1 when a live block contains addr (inside addresses count). */
DORV_API int32_t dorv_dev_reg_live(uint64_t addr) DORV_NOEXCEPT;
/** Returns the number of entries, or of live ones when live_only is not 0.
 *  Exact on the program thread; a snapshot from another. */
DORV_API int64_t dorv_dev_reg_count(int32_t live_only) DORV_NOEXCEPT;
/** Describes the block that contains addr: a live one if any, else the
 *  lowest-slot dead one (freed_at tells which). Each out-pointer may be
 *  null. Offset is addr minus the block's start. Returns 1; returns 0,
 *  writing nothing, when no entry contains addr or no steady reading was
 *  had in 8 scans. Safe from any thread. */
DORV_API int32_t dorv_dev_reg_at(uint64_t addr, const char** type_name, int64_t* type_len,
                                 int64_t* offset, int64_t* size, int64_t* elem_size,
                                 int64_t* noted_at, int64_t* freed_at) DORV_NOEXCEPT;
/** Returns word unchanged and keeps no state. */
DORV_API uint64_t dorv_dev_reg_addr(uint64_t word) DORV_NOEXCEPT;
/** Returns word unchanged and keeps no state. */
DORV_API uint64_t dorv_dev_reg_number(uint64_t word) DORV_NOEXCEPT;

/** Groups the entries (live ones only when live_only is not 0) by
 *  type-name text, in the order each type is first met. It fills
 *  counts[k], bytes[k], names[k] and name_lens[k] for up to cap groups;
 *  the arrays are the caller's. Returns the number of groups. Past cap,
 *  each further entry of an unheld type counts one more. Returns -1 when 8
 *  scans, 250 µs apart, gave no steady reading. *torn_out, when not null,
 *  then says why: above 0, entries kept changing; 0, the table was being
 *  rebuilt. Safe from any thread. */
DORV_API int64_t dorv_dev_reg_by_type(int32_t live_only, int64_t* counts, int64_t* bytes,
                                      const char** names, int64_t* name_lens, int64_t cap,
                                      int64_t* torn_out) DORV_NOEXCEPT;
/** When addr points into a dead block, appends " dead: was [I] of TYPE,
 *  freed at step N" (or "+OFF into TYPE", or just "TYPE") to the result
 *  being written, and returns 1. Returns 0, appending nothing, for a live
 *  or unknown address. Program thread only, between
 *  dorv_dev_result_begin and dorv_dev_result_end. */
DORV_API int32_t dorv_dev_reg_emit(uint64_t addr) DORV_NOEXCEPT;
/** Writes the registry's words for a block that a lookup found
 *  (dorv_dev_reg_at's offset, element size, type name, freed_at): "dead:
 *  was [2] of Vec<f64>, freed at step 3" for a dead block, the words
 *  dorv_dev_reg_emit appends, and "+5 into Map, live" for a live one. The
 *  position is "[I] of " on an element's start past the first, "+OFF into "
 *  anywhere but the block's start, and nothing there. At most cap - 1
 *  bytes and a NUL go to buf; returns the length of the whole text, as
 *  snprintf does, or -1 when formatting fails. Allocates nothing; safe from
 *  any thread. */
DORV_API int64_t dorv_dev_reg_words(int64_t offset, int64_t elem_size, const char* type_name,
                                    int64_t type_len, int64_t freed_at, char* buf,
                                    int64_t cap) DORV_NOEXCEPT;
/** Notes v's storage (cap × elem_size bytes) with its element size; a
 *  null v is ignored. */
DORV_API void dorv_dev_reg_note_vec(const Vec* v, int64_t elem_size, const char* type_name,
                                    int64_t type_len) DORV_NOEXCEPT;
/** Notes m's storage block (its whole size for the current slot count),
 *  with element size 0; a null m or a map without storage is ignored. */
DORV_API void dorv_dev_reg_note_map(const Map* m, int64_t key_size, int64_t value_size,
                                    const char* type_name, int64_t type_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
