// Queries over the allocation registry: the vector and map wrappers that
// note a container's storage, the grouping of entries by type name (any
// thread, under the read protocol), the description of a dead block inside
// the result being written (program thread, direct reads), and the report
// of blocks still held at exit.
//
// Grouping is one pass over the 4096 slots in slot order; a group is one
// distinct type-name text (same length, same bytes; the pointers may
// differ), numbered by its first entry. Once `cap` groups are held, every
// further entry of an unheld type still adds one to the result, so beyond
// cap the result counts entries, not types. A scan is kept only when the
// whole-table epoch was even and unchanged around it and every slot gave a
// consistent copy; up to 8 scans, 250 microseconds apart.
#include <dorv/dev_reg.h>
#include <dorv/dev_result.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dev/registry.h"
#include "rt/internal.h"
#include "rt/map_layout.h"

namespace dorv {
namespace {

constexpr long retry_pause_ns = 250000;
constexpr int report_groups = 128;

void pause_before_retry() noexcept {
    timespec left{0, retry_pause_ns};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Sizes are positive, but a sum of 4096 of them may not fit: it stops at
// the largest count instead of wrapping.
int64_t add_saturating(int64_t a, int64_t b) noexcept {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

struct Groups {
    int64_t* counts;
    int64_t* bytes;
    const char** names;
    int64_t* lens;
    int64_t cap;
};

// One scan of the table into the groups. Gives the group count and the
// number of slots that gave no consistent copy.
int64_t scan_groups(const RegEntry* table, bool live_only, const Groups& out,
                    int64_t& torn) noexcept {
    int64_t g = 0;
    torn = 0;
    for (int slot = 0; slot < reg_slots; ++slot) {
        RegCopy e;
        if (!reg_read_entry(table[slot], e)) {
            ++torn;
            continue;
        }
        if (e.addr == 0 || (live_only && e.freed_at != 0)) continue;
        // Notes store a missing name as empty; an entry that still pairs a
        // null name with a length is grouped as empty too, never read.
        if (e.type_name == nullptr) e.type_len = 0;
        const int64_t held = g < out.cap ? g : out.cap;
        int64_t k = 0;
        while (k < held && !(out.lens[k] == e.type_len &&
                             (e.type_len <= 0 || memcmp(out.names[k], e.type_name,
                                                        static_cast<size_t>(e.type_len)) == 0)))
            ++k;
        if (k < held) {
            out.counts[k] += 1;
            out.bytes[k] = add_saturating(out.bytes[k], e.size);
            continue;
        }
        if (g < out.cap) {
            out.names[g] = e.type_name;
            out.lens[g] = e.type_len;
            out.counts[g] = 1;
            out.bytes[g] = e.size;
        }
        ++g;
    }
    return g;
}

// The candidate choice over the table read directly, on the writing thread.
const RegEntry* candidate_for(uint64_t a) noexcept {
    const RegEntry* held = nullptr;
    for (int slot = 0; slot < reg_slots; ++slot) {
        const RegEntry& e = dorv_reg[slot];
        if (reg_contains(e, a) && reg_prefer(held, e)) held = &e;
    }
    return held;
}

// Rewritten by every description; the result buffer takes a copy.
constinit char description[192];

}  // namespace
}  // namespace dorv

using namespace dorv;

extern "C" {

void dorv_dev_reg_note_vec(const Vec* v, int64_t elem_size, const char* type_name,
                           int64_t type_len) noexcept {
    if (v == nullptr) return;
    int64_t size;
    // A capacity whose byte count cannot be represented is no block to note.
    if (__builtin_mul_overflow(v->cap, elem_size, &size)) return;
    dorv_dev_reg_note(reinterpret_cast<uint64_t>(v->data), size, elem_size, type_name, type_len);
}

void dorv_dev_reg_note_map(const Map* m, int64_t key_size, int64_t value_size,
                           const char* type_name, int64_t type_len) noexcept {
    if (m == nullptr || m->storage == nullptr) return;
    // A shift outside 0..62 names no slot count a block could hold.
    if (m->shift < 0 || m->shift > 62) return;
    const int64_t block = map_block_size(key_size, value_size, int64_t{1} << m->shift);
    if (block == rt_size_overflow) return;
    dorv_dev_reg_note(reinterpret_cast<uint64_t>(m->storage), block, 0, type_name, type_len);
}

int64_t dorv_dev_reg_by_type(int32_t live_only, int64_t* counts, int64_t* bytes, const char** names,
                             int64_t* name_lens, int64_t cap, int64_t* torn_out) noexcept {
    if (torn_out != nullptr) *torn_out = 0;
    const RegEntry* table = reg_table_for_reader();
    if (table == nullptr) return 0;
    const Groups out{counts, bytes, names, name_lens, cap < 0 ? 0 : cap};
    int64_t fewest_torn = -1;
    for (int attempt = 0; attempt < reg_scan_attempts; ++attempt) {
        if (attempt > 0) pause_before_retry();
        const uint64_t epoch = seq::load(dorv_reg_epoch);
        if (epoch & 1u) continue;
        int64_t torn = 0;
        const int64_t g = scan_groups(table, live_only != 0, out, torn);
        if (seq::load(dorv_reg_epoch) != epoch) continue;
        if (torn == 0) return g;
        if (fewest_torn == -1 || fewest_torn > torn) fewest_torn = torn;
    }
    if (torn_out != nullptr) *torn_out = fewest_torn > 0 ? fewest_torn : 0;
    return -1;
}

int64_t dorv_dev_reg_words(int64_t offset, int64_t elem_size, const char* type_name,
                           int64_t type_len, int64_t freed_at, char* buf, int64_t cap) noexcept {
    if (cap > 0) buf[0] = '\0';
    if (cap < 0) return -1;
    // The position: "[I] of " on an element's start past the first, "+OFF
    // into " anywhere else but the block's start.
    char position[64];
    position[0] = '\0';
    if (elem_size > 0 && offset % elem_size == 0 && offset / elem_size > 0)
        snprintf(position, sizeof position, "[%lld] of ",
                 static_cast<long long>(offset / elem_size));
    else if (offset != 0)
        snprintf(position, sizeof position, "+%lld into ", static_cast<long long>(offset));
    char* out = cap > 0 ? buf : nullptr;
    const size_t room = static_cast<size_t>(cap);
    const int n = freed_at != 0 ? snprintf(out, room, "dead: was %s%.*s, freed at step %lld",
                                           position, rt_precision(type_len), rt_text(type_name),
                                           static_cast<long long>(freed_at))
                                : snprintf(out, room, "%s%.*s, live", position,
                                           rt_precision(type_len), rt_text(type_name));
    return n < 0 ? -1 : n;
}

int32_t dorv_dev_reg_emit(uint64_t addr) noexcept {
    if (addr == 0 || dorv_reg_on == 0 || dorv_reg == nullptr) return 0;
    const RegEntry* e = candidate_for(addr);
    if (e == nullptr || e->freed_at == 0) return 0;
    const auto off = static_cast<int64_t>(addr - e->addr);  // below size, so it fits
    // The words follow the value written before them, after a blank.
    description[0] = ' ';
    const int64_t n = dorv_dev_reg_words(off, e->elem_size, e->type_name, e->type_len, e->freed_at,
                                         description + 1, sizeof description - 1);
    if (n < 0) return 0;
    const int64_t stored =
        n + 1 < static_cast<int64_t>(sizeof description) ? n + 1 : sizeof description - 1;
    dorv_dev_emit(description, stored);
    return 1;
}

}  // extern "C"

namespace dorv {

// The report at exit of the blocks still held, grouped by type.
void reg_report() noexcept {
    int64_t counts[report_groups];
    int64_t bytes[report_groups];
    const char* names[report_groups];
    int64_t lens[report_groups];
    int64_t torn = 0;
    const int64_t groups =
        dorv_dev_reg_by_type(1, counts, bytes, names, lens, report_groups, &torn);
    if (groups == -1) {
        fprintf(stderr,
                "dorv: the allocation registry could not be read at exit (%s), so there is no "
                "report of what was still held\n",
                torn > 0 ? "slots were being written throughout"
                         : "the table was being rearranged throughout");
        return;
    }
    if (groups == 0) return;
    const int64_t listed = groups < report_groups ? groups : report_groups;
    int64_t total_blocks = 0, total_bytes = 0;
    for (int64_t k = 0; k < listed; ++k) {
        total_blocks = add_saturating(total_blocks, counts[k]);
        total_bytes = add_saturating(total_bytes, bytes[k]);
    }
    fprintf(stderr, "dorv: %lld block%s still held at exit, %lld bytes\n",
            static_cast<long long>(total_blocks), total_blocks == 1 ? "" : "s",
            static_cast<long long>(total_bytes));
    for (int64_t k = 0; k < listed; ++k)
        fprintf(stderr, "dorv:   %6lld  %10lld  %.*s\n", static_cast<long long>(counts[k]),
                static_cast<long long>(bytes[k]), rt_precision(lens[k]), rt_text(names[k]));
    if (groups > report_groups) {
        const int64_t more = groups - report_groups;
        fprintf(stderr, "dorv:   and %lld more type%s than this report holds\n",
                static_cast<long long>(more), more == 1 ? "" : "s");
    }
    if (seq::load(dorv_reg_full) == 1)
        fprintf(stderr, "dorv:   the table overflowed, so this is a floor and not a count\n");
}

}  // namespace dorv
