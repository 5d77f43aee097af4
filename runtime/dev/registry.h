// Private view of the allocation registry, shared by registry.cpp (the
// table, notes, deaths, lookups) and reg_query.cpp (grouping, dead-block
// descriptions, the exit report). Nothing here is part of the C interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/internal.h"
#include "seqlock.h"

namespace dorv {

struct RegEntry {
    const char* type_name;  // not owned, not NUL-terminated
    int64_t type_len;
    uint64_t addr;      // 0: the slot holds no block
    int64_t size;       // > 0
    int64_t elem_size;  // 0 when the block is not an array of equal elements
    int64_t noted_at;
    int64_t freed_at;  // 0 while live
    uint64_t seq;      // odd while written
};
static_assert(sizeof(RegEntry) == 64);
static_assert(offsetof(RegEntry, type_len) == 8 && offsetof(RegEntry, addr) == 16 &&
              offsetof(RegEntry, size) == 24 && offsetof(RegEntry, elem_size) == 32 &&
              offsetof(RegEntry, noted_at) == 40 && offsetof(RegEntry, freed_at) == 48 &&
              offsetof(RegEntry, seq) == 56);

inline constexpr int reg_slots = 4096;

// Registry state. The program thread writes all of it; readers on other
// threads reach dorv_reg_on, dorv_reg, dorv_reg_epoch and the entries only
// through std::atomic_ref (seq::load, seq::read).
extern uint8_t dorv_reg_on;
extern RegEntry* dorv_reg;
extern int64_t dorv_reg_used;
extern int64_t dorv_reg_dead;
extern int64_t dorv_reg_seq;
extern uint8_t dorv_reg_full;
extern uint64_t dorv_reg_epoch;

// The leak report at exit (reg_query.cpp), registered by dorv_dev_reg_enable
// when DORV_DEV_LEAKS is present.
void reg_report() noexcept;

// The counters' invariant, tested after every change of them (program
// thread only): the dead are among the occupied, which fit the table.
inline void reg_check_counts() noexcept {
    DORV_CHECK(0 <= dorv_reg_dead && dorv_reg_dead <= dorv_reg_used && dorv_reg_used <= reg_slots);
}

// The table as a reader on any thread may see it: null until the registry
// is on.
inline const RegEntry* reg_table_for_reader() noexcept {
    if (seq::load(dorv_reg_on) == 0) return nullptr;
    return seq::load(dorv_reg);
}

// Whole-table scans a reader makes before it gives up: one right after
// another for a lookup, paced apart for the grouping query.
inline constexpr int reg_scan_attempts = 8;

// The fields of an entry besides its sequence word: what a reader copies
// under that word, and what the writer stores inside its bracket.
struct RegCopy {
    const char* type_name;
    int64_t type_len;
    uint64_t addr;
    int64_t size;
    int64_t elem_size;
    int64_t noted_at;
    int64_t freed_at;
};

// The entry read of the protocol: up to 64 tries for a consistent copy.
inline bool reg_read_entry(const RegEntry& e, RegCopy& out) noexcept {
    return seq::read(e.seq, [&] {
        out.type_name = seq::load(e.type_name);
        out.type_len = seq::load(e.type_len);
        out.addr = seq::load(e.addr);
        out.size = seq::load(e.size);
        out.elem_size = seq::load(e.elem_size);
        out.noted_at = seq::load(e.noted_at);
        out.freed_at = seq::load(e.freed_at);
    });
}

// An entry contains a when addr <= a < addr + size (unsigned).
template <class E>
inline bool reg_contains(const E& e, uint64_t a) noexcept {
    return e.addr != 0 && a >= e.addr && a - e.addr < static_cast<uint64_t>(e.size);
}

// The candidate choice, one entry at a time in slot order: the first entry
// that contains the address, replaced by a later live one while the one
// held is dead. Gives true when next becomes the candidate.
template <class E>
inline bool reg_prefer(const E* held, const E& next) noexcept {
    return held == nullptr || (held->freed_at != 0 && next.freed_at == 0);
}

}  // namespace dorv
