// The allocation registry: a fixed open-addressing table of 4096 entries
// keyed by block address, written by the program thread (notes, deaths,
// range deaths, the rearrangement inside a note) and read by the
// development host from other threads. The grouping query, dead-block
// descriptions and the exit report are in reg_query.cpp.
//
// Invariants and probing, stated once:
// - A slot is empty (addr 0), live (addr set, freed_at 0) or dead (addr
//   set, freed_at set). An address is held by at most one slot.
// - Linear probing from the home slot; nothing ever empties a slot except
//   the rearrangement, which rebuilds the whole table from its live
//   entries. So every probe for an address may stop at the first empty
//   slot: an address present in the table sits before any empty slot on
//   its probe path.
// - dorv_reg_used counts occupied slots, dorv_reg_dead the dead ones among
//   them; both are plain words of the program thread.
// - Every change of an entry is bracketed by its sequence word (odd while
//   it is written); a rearrangement is bracketed by dorv_reg_epoch. Readers
//   take an entry only from two equal even loads of its word, and a scan
//   of the table only from two equal even loads of the epoch.
// - Shared words are touched only through std::atomic_ref (seqlock.h), by
//   the writer too, so no access races in the language's sense.
#include <dorv/dev_reg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dev/registry.h"

namespace dorv {

constinit uint8_t dorv_reg_on = 0;
constinit RegEntry* dorv_reg = nullptr;
constinit int64_t dorv_reg_used = 0;
constinit int64_t dorv_reg_dead = 0;
constinit int64_t dorv_reg_seq = 0;
constinit uint8_t dorv_reg_full = 0;
constinit uint64_t dorv_reg_epoch = 0;

namespace {

using seq::load;
using seq::store;

constexpr uint32_t slot_mask = reg_slots - 1;
static_assert((reg_slots & slot_mask) == 0);

// A rearrangement is worth its scan once the table is more than three
// quarters occupied and at least 512 slots are dead.
constexpr int64_t rearrange_used = 3072;
constexpr int64_t rearrange_dead = 512;

constexpr uint32_t home_slot(uint64_t a) noexcept {
    return static_cast<uint32_t>(((a >> 3) * 0x779B97F4A7C15ull) >> 40) & slot_mask;
}
static_assert(home_slot(0x1000) == 882);

// The first slot on a's probe path that is empty or holds a; null when all
// 4096 slots hold other addresses.
RegEntry* probe(RegEntry* table, uint64_t a) noexcept {
    uint32_t slot = home_slot(a);
    for (int i = 0; i < reg_slots; ++i, slot = (slot + 1) & slot_mask) {
        const uint64_t held = load(table[slot].addr);
        if (held == 0 || held == a) return &table[slot];
    }
    return nullptr;
}

void write_entry(RegEntry& e, const RegCopy& f) noexcept {
    seq::write_open(e.seq);
    store(e.type_name, f.type_name);
    store(e.type_len, f.type_len);
    store(e.addr, f.addr);
    store(e.size, f.size);
    store(e.elem_size, f.elem_size);
    store(e.noted_at, f.noted_at);
    store(e.freed_at, f.freed_at);
    seq::write_close(e.seq);
}

void write_freed_at(RegEntry& e, int64_t step) noexcept {
    seq::write_open(e.seq);
    store(e.freed_at, step);
    seq::write_close(e.seq);
}

RegCopy fields_of(const RegEntry& e) noexcept {
    return {load(e.type_name), load(e.type_len), load(e.addr),    load(e.size),
            load(e.elem_size), load(e.noted_at), load(e.freed_at)};
}

void report_full(const char* reason, int reason_len) noexcept {
    if (load(dorv_reg_full) != 0) return;
    store(dorv_reg_full, uint8_t{1});
    fprintf(stderr,
            "dorv: the allocation registry is full (%d blocks) \xE2\x80\x94 %.*s. Blocks noted "
            "from here on are dropped, so every listing is a floor and not a count.\n",
            reg_slots, reason_len, reason);
}

constexpr char no_scratch[] = "there was no room to make the scratch copy a rearrangement needs";

// Rebuilds the table from its live entries, dropping every dead one. The
// odd epoch is visible before the first slot changes and the even one only
// after the last, so a reader's scan that overlaps it fails as a whole.
void rearrange(RegEntry* table) noexcept {
    auto* scratch = static_cast<RegCopy*>(malloc(sizeof(RegCopy) * reg_slots));
    if (scratch == nullptr) {
        report_full(no_scratch, static_cast<int>(sizeof no_scratch - 1));
        return;
    }
    seq::write_open(dorv_reg_epoch);
    for (int slot = 0; slot < reg_slots; ++slot) scratch[slot] = fields_of(table[slot]);
    for (int slot = 0; slot < reg_slots; ++slot) write_entry(table[slot], RegCopy{});
    dorv_reg_used = 0;
    dorv_reg_dead = 0;
    for (int slot = 0; slot < reg_slots; ++slot) {
        RegCopy& f = scratch[slot];
        if (f.addr == 0 || f.freed_at != 0) continue;
        write_entry(*probe(table, f.addr), f);  // fewer live than slots: it finds room
        dorv_reg_used += 1;
    }
    reg_check_counts();
    free(scratch);
    seq::write_close(dorv_reg_epoch);
}

// The candidate choice over consistent copies of the table, in slot order.
// False when the table was rearranged under the scan.
bool scan_for(const RegEntry* table, uint64_t a, RegCopy& found, bool& any) noexcept {
    return seq::read(
        dorv_reg_epoch,
        [&] {
            any = false;
            for (int slot = 0; slot < reg_slots; ++slot) {
                RegCopy copy;
                if (!reg_read_entry(table[slot], copy) || !reg_contains(copy, a)) continue;
                if (reg_prefer(any ? &found : nullptr, copy)) {
                    found = copy;
                    any = true;
                }
            }
        },
        nullptr, 1);
}

template <class T>
inline void put(T* out, T value) noexcept {
    if (out != nullptr) *out = value;
}

}  // namespace
}  // namespace dorv

using namespace dorv;

extern "C" {

void dorv_dev_reg_enable(void) noexcept {
    if (dorv_reg_on != 0) return;
    const size_t bytes = sizeof(RegEntry) * reg_slots;
    auto* table = static_cast<RegEntry*>(aligned_alloc(64, bytes));
    if (table == nullptr) return;
    memset(table, 0, bytes);
    store(dorv_reg, table);
    // Readers that see the registry on see the zeroed table behind it.
    seq::store(dorv_reg_on, uint8_t{1});
    if (getenv("DORV_DEV_LEAKS") != nullptr) atexit(reg_report);
}

int32_t dorv_dev_reg_enabled(void) noexcept { return load(dorv_reg_on) != 0; }

int32_t dorv_dev_reg_overflowed(void) noexcept { return load(dorv_reg_full) != 0; }

// A type name without text is stored as the empty name, so that no reader
// is ever handed a null pointer with a length.
void dorv_dev_reg_note(uint64_t a, int64_t size, int64_t elem_size, const char* type_name,
                       int64_t type_len) noexcept {
    if (size <= 0 || a == 0 || dorv_reg_on == 0) return;
    if (type_name == nullptr) type_len = 0;
    RegEntry* const table = dorv_reg;
    if (dorv_reg_used > rearrange_used && dorv_reg_dead >= rearrange_dead) rearrange(table);
    RegEntry* const e = probe(table, a);
    if (e == nullptr) {
        char reason[160];
        const int len = snprintf(reason, sizeof reason,
                                 "every slot is in use and only %lld of them have died, too few "
                                 "to be worth rearranging the table for",
                                 static_cast<long long>(dorv_reg_dead));
        report_full(reason, len < 0 ? 0 : len < 160 ? len : 159);
        return;
    }
    const uint64_t held = load(e->addr);
    if (held == 0) dorv_reg_used += 1;
    else if (load(e->freed_at) != 0) dorv_reg_dead -= 1;
    reg_check_counts();
    dorv_reg_seq += 1;
    write_entry(*e, {type_name, type_len, a, size, elem_size, dorv_reg_seq, 0});
}

void dorv_dev_reg_dead(uint64_t a) noexcept {
    if (a == 0 || dorv_reg_on == 0) return;
    RegEntry* const e = probe(dorv_reg, a);
    if (e == nullptr || load(e->addr) == 0 || load(e->freed_at) != 0) return;
    dorv_reg_seq += 1;
    write_freed_at(*e, dorv_reg_seq);
    dorv_reg_dead += 1;
    reg_check_counts();
}

// Only a block's start is compared with the range: a block that starts
// before start stays live even where it reaches into the range.
void dorv_dev_reg_dead_range(uint64_t start, int64_t len) noexcept {
    if (len <= 0 || dorv_reg_on == 0) return;
    const int64_t step = ++dorv_reg_seq;
    RegEntry* const table = dorv_reg;
    for (int slot = 0; slot < reg_slots; ++slot) {
        RegEntry& e = table[slot];
        const uint64_t a = load(e.addr);
        if (a == 0 || a < start || a - start >= static_cast<uint64_t>(len)) continue;
        if (load(e.freed_at) != 0) continue;
        write_freed_at(e, step);
        dorv_reg_dead += 1;
    }
    reg_check_counts();
}

// Read directly: exact on the program thread, which owns the table.
int32_t dorv_dev_reg_live(uint64_t a) noexcept {
    const RegEntry* const table = a == 0 ? nullptr : reg_table_for_reader();
    if (table == nullptr) return 0;
    for (int slot = 0; slot < reg_slots; ++slot) {
        const RegEntry& e = table[slot];
        if (load(e.freed_at) == 0 && reg_contains(fields_of(e), a)) return 1;
    }
    return 0;
}

// Without the read protocol: from another thread, a snapshot that may miss
// or double an entry written at that moment.
int64_t dorv_dev_reg_count(int32_t live_only) noexcept {
    const RegEntry* const table = reg_table_for_reader();
    if (table == nullptr) return 0;
    int64_t n = 0;
    for (int slot = 0; slot < reg_slots; ++slot) {
        const RegEntry& e = table[slot];
        if (load(e.addr) != 0 && (live_only == 0 || load(e.freed_at) == 0)) n += 1;
    }
    return n;
}

int32_t dorv_dev_reg_at(uint64_t a, const char** type_name, int64_t* type_len, int64_t* offset,
                        int64_t* size, int64_t* elem_size, int64_t* noted_at,
                        int64_t* freed_at) noexcept {
    if (a == 0) return 0;
    const RegEntry* const table = reg_table_for_reader();
    if (table == nullptr) return 0;
    RegCopy found{};
    bool any = false;
    bool scanned = false;
    for (int attempt = 0; attempt < reg_scan_attempts && !scanned; ++attempt)
        scanned = scan_for(table, a, found, any);
    if (!scanned || !any) return 0;
    put(type_name, found.type_name);
    put(type_len, found.type_len);
    put(offset, static_cast<int64_t>(a - found.addr));
    put(size, found.size);
    put(elem_size, found.elem_size);
    put(noted_at, found.noted_at);
    put(freed_at, found.freed_at);
    return 1;
}

uint64_t dorv_dev_reg_addr(uint64_t word) noexcept { return word; }
uint64_t dorv_dev_reg_number(uint64_t word) noexcept { return word; }

}  // extern "C"
