// The watch table: 64 named values that the program thread sets and the
// development host reads by index from any thread. An entry shows either a
// value text (begin, appends, end) or running statistics of numeric
// samples; the last kind of write decides which.
//
//   WatchEntry (296 bytes)
//   +0    name[32]      NUL-terminated, <= 31 chars, written once
//   +32   value[192]    text, not NUL-terminated
//   +224  len           bytes of value in use
//   +228  truncated     an append of this value was cut
//   +232  numeric       reads show the statistics, not the text
//   +240  stats_epoch   the watch_epoch these statistics belong to
//   +248  n min max last sum
//   +288  seq           odd while written
//
// Entries 0 .. watch_used-1 are valid and never move. A new entry's name is
// stored before watch_used is raised (release), so a reader that saw the
// count (acquire) may read the name without the sequence word; everything
// else is read under seq (seqlock.h). watch_epoch is raised by a reset from
// any thread; a sample loads it once, and an entry whose stats_epoch is
// older restarts its statistics.
#include <dorv/dev_watch.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "rt/internal.h"
#include "seqlock.h"
#include "text_pieces.h"

namespace {

constexpr uint32_t watch_slots = 64;
constexpr size_t name_cap = 32;
constexpr size_t name_chars = name_cap - 1;
constexpr uint32_t value_cap = 192;
constexpr uint32_t dots_at = value_cap - 3;
constexpr int32_t read_value_cap = 196;

struct WatchEntry {
    char name[name_cap];
    char value[value_cap];
    uint32_t len;
    int32_t truncated;
    int32_t numeric;
    uint64_t stats_epoch;
    double n;
    double min;
    double max;
    double last;
    double sum;
    uint64_t seq;
};
static_assert(sizeof(WatchEntry) == 296);
static_assert(offsetof(WatchEntry, value) == 32 && offsetof(WatchEntry, len) == 224 &&
              offsetof(WatchEntry, truncated) == 228 && offsetof(WatchEntry, numeric) == 232 &&
              offsetof(WatchEntry, stats_epoch) == 240 && offsetof(WatchEntry, n) == 248 &&
              offsetof(WatchEntry, min) == 256 && offsetof(WatchEntry, max) == 264 &&
              offsetof(WatchEntry, last) == 272 && offsetof(WatchEntry, sum) == 280 &&
              offsetof(WatchEntry, seq) == 288);

constinit WatchEntry watch_table[watch_slots] = {};
constinit uint32_t watch_used = 0;
constinit int32_t watch_on = 0;
constinit WatchEntry* watch_cur = nullptr;
constinit uint64_t watch_epoch = 0;
constinit int32_t watch_overflowed = 0;

using dorv::seq::load;
using dorv::seq::store;

// The first 31 characters of a name, zero-padded: two names address one
// entry exactly when their keys are equal. Kept beside the table, for the
// program thread only, so that finding an entry is four word compares per
// entry rather than a string compare.
struct NameKey {
    uint64_t w[4];
    bool operator==(const NameKey&) const = default;
};
static_assert(sizeof(NameKey) == name_cap);

constinit NameKey watch_keys[watch_slots] = {};

// Bytes [0, n) of p, n <= 8, as the low bytes of a little-endian word, the
// rest zero. Two overlapping loads inside the range, never past it: the
// same bytes land on the same places twice.
inline uint64_t partial_word(const char* p, size_t n) noexcept {
    if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, p, 4);
        memcpy(&tail, p + n - 4, 4);
        return head | static_cast<uint64_t>(tail) << (8 * (n - 4));
    }
    if (n == 0) return 0;
    const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(p[i])); };
    return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
}

// The key is built in registers from loads of the name itself: a copy
// into a zeroed buffer read back as words would make every setter wait on
// loads that span several of the copy's stores.
NameKey key_of(const char* name, size_t chars) noexcept {
    NameKey key{};
    for (size_t w = 0; w < 4; ++w) {
        const size_t start = 8 * w;
        if (chars >= start + 8) {
            memcpy(&key.w[w], name + start, 8);
        } else {
            if (chars > start) key.w[w] = partial_word(name + start, chars - start);
            break;
        }
    }
    return key;
}

// An open-addressed index from a name's key to its entry, also the program
// thread's alone, so that a setter finds its entry with one key compare
// rather than a walk past every entry made before it. A slot holds an
// entry's index + 1, or 0 when empty; with twice as many slots as entries,
// a probe always ends at an empty slot, and stays short.
constexpr uint32_t index_slots = 2 * watch_slots;
constinit uint8_t watch_index[index_slots] = {};

// The home slot: the top bits of a multiply-mixed key, so that names that
// differ in any byte spread over the slots.
uint32_t home_slot(const NameKey& key) noexcept {
    uint64_t h = key.w[0] * 0x9E3779B97F4A7C15ull ^ key.w[1] * 0xC2B2AE3D27D4EB4Full ^
                 key.w[2] * 0x165667B19E3779F9ull ^ key.w[3] * 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(h >> 57);
}
static_assert(index_slots == 128, "home_slot gives 7 bits");

// Finds the entry for a name or makes one. Null when the name is new and
// the table is full.
WatchEntry* find_entry(const char* name) noexcept {
    const size_t chars = strnlen(name, name_chars);
    const NameKey key = key_of(name, chars);
    uint32_t slot = home_slot(key);
    for (uint32_t held; (held = watch_index[slot]) != 0; slot = (slot + 1) % index_slots)
        if (watch_keys[held - 1] == key) return &watch_table[held - 1];
    const uint32_t used = watch_used;  // only this thread raises it
    if (used == watch_slots) {
        store(watch_overflowed, int32_t{1});
        return nullptr;
    }
    WatchEntry& e = watch_table[used];
    watch_keys[used] = key;
    watch_index[slot] = static_cast<uint8_t>(used + 1);
    memcpy(e.name, name, chars);
    e.name[chars] = '\0';
    store(e.len, uint32_t{0});
    store(e.truncated, int32_t{0});
    store(watch_used, used + 1);
    return &e;
}

bool watching() noexcept { return load(watch_on) != 0; }

void close_entry(WatchEntry& e) noexcept {
    if (e.truncated == 1) {
        const uint32_t m = e.len < dots_at ? e.len : dots_at;
        dorv::seq::copy_in(e.value + m, "...", 3);
        store(e.len, m + 3);
    }
    dorv::seq::write_close(e.seq);
}

// Ending the open entry here as well keeps an entry left open by a begin
// without its end (or by a one-shot setter in the middle of another
// entry's text) from staying odd, and so unreadable, for good.
int32_t open_entry(const char* name) noexcept {
    if (WatchEntry* open = watch_cur) {
        watch_cur = nullptr;
        close_entry(*open);
    }
    if (!watching()) return 0;
    WatchEntry* e = find_entry(name);
    if (e == nullptr) return 0;
    dorv::seq::write_open(e->seq);
    store(e->len, uint32_t{0});
    store(e->truncated, int32_t{0});
    store(e->numeric, int32_t{0});
    watch_cur = e;
    return 1;
}

void append(const void* data, int64_t n) noexcept {
    WatchEntry* e = watch_cur;
    if (e == nullptr || n <= 0) return;
    const uint32_t len = e->len;
    const uint32_t room = value_cap - len;
    uint32_t take = room;
    if (static_cast<uint64_t>(n) > room) store(e->truncated, int32_t{1});
    else take = static_cast<uint32_t>(n);
    dorv::seq::copy_in(e->value + len, data, take);
    store(e->len, len + take);
}

void end_entry() noexcept {
    WatchEntry* e = watch_cur;
    if (e == nullptr) return;
    watch_cur = nullptr;
    close_entry(*e);
}

// A sample for the entry whose text is being written lands inside that
// write's bracket: closing it here would show readers the half-written
// text as whole, and leave the text's end a close of an even word.
int32_t sample(const char* name, double x) noexcept {
    if (!watching()) return 0;
    WatchEntry* e = find_entry(name);
    if (e == nullptr) return 0;
    const uint64_t epoch = std::atomic_ref<uint64_t>(watch_epoch).load(std::memory_order_relaxed);
    const bool inside_text = e == watch_cur;
    if (!inside_text) dorv::seq::write_open(e->seq);
    store(e->numeric, int32_t{1});
    double n = e->n, lo = e->min, hi = e->max, sum = e->sum;
    if (e->stats_epoch != epoch) {
        store(e->stats_epoch, epoch);
        n = 0;
        sum = 0;
        lo = hi = x;
    } else if (n == 0) {
        lo = hi = x;
    } else {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    store(e->min, lo);
    store(e->max, hi);
    store(e->n, n + 1);
    store(e->sum, sum + x);
    store(e->last, x);
    if (!inside_text) dorv::seq::write_close(e->seq);
    return 1;
}

// Whole numbers up to 9e15 print as integers, everything else with four
// decimals. The magnitude test comes first: it also keeps NaN and the
// infinities away from the integer conversion.
void format_number(char (&buf)[40], double x) noexcept {
    if (std::fabs(x) <= 9e15 && static_cast<double>(static_cast<long long>(x)) == x)
        snprintf(buf, sizeof buf, "%lld", static_cast<long long>(x));
    else snprintf(buf, sizeof buf, "%.4f", x);
}

struct Snapshot {
    int32_t numeric;
    double n, min, max, last, sum;
    uint32_t len;
};

uint64_t format_stats(const Snapshot& s, char* val_buf, uint64_t val_cap) noexcept {
    char lo[40], hi[40], last[40], mean[40];
    format_number(lo, s.min);
    format_number(hi, s.max);
    format_number(last, s.last);
    format_number(mean, s.sum / s.n);
    const int n = snprintf(val_buf, val_cap, "n=%lld  min=%s  max=%s  last=%s  mean=%s",
                           static_cast<long long>(s.n), lo, hi, last, mean);
    if (n < 0) return 0;
    return static_cast<uint64_t>(n) < val_cap ? static_cast<uint64_t>(n) : val_cap - 1;
}

}  // namespace

extern "C" {

void dorv_dev_watch_enable(int32_t flag) noexcept { store(watch_on, flag != 0 ? 1 : 0); }

int32_t dorv_dev_watch_enabled(void) noexcept { return load(watch_on); }

int32_t dorv_dev_watch_begin(const char* name) noexcept { return open_entry(name); }

void dorv_dev_watch_emit(const void* data, int64_t len) noexcept { append(data, len); }
void dorv_dev_watch_emit_i64(int64_t value) noexcept { dorv::append_i64(append, value); }
void dorv_dev_watch_emit_u64(uint64_t value) noexcept { dorv::append_u64(append, value); }
void dorv_dev_watch_emit_f64(double value) noexcept { dorv::append_f64(append, value); }

void dorv_dev_watch_emit_str(const void* data, int64_t len) noexcept {
    if (watch_cur == nullptr) return;
    dorv::append_quoted(append, data, len);
}

void dorv_dev_watch_end(void) noexcept { end_entry(); }

int32_t dorv_dev_watch_i64(const char* name, int64_t value) noexcept {
    if (!open_entry(name)) return 0;
    dorv::append_i64(append, value);
    end_entry();
    return 1;
}

int32_t dorv_dev_watch_u64(const char* name, uint64_t value) noexcept {
    if (!open_entry(name)) return 0;
    dorv::append_u64(append, value);
    end_entry();
    return 1;
}

int32_t dorv_dev_watch_f64(const char* name, double value) noexcept {
    if (!open_entry(name)) return 0;
    dorv::append_f64(append, value);
    end_entry();
    return 1;
}

int32_t dorv_dev_watch_str(const char* name, const char* value) noexcept {
    if (!open_entry(name)) return 0;
    dorv::append_quoted(append, value, static_cast<int64_t>(strlen(value)));
    end_entry();
    return 1;
}

int32_t dorv_dev_watch_num_i64(const char* name, int64_t v) noexcept {
    return sample(name, static_cast<double>(v));
}

int32_t dorv_dev_watch_num_f64(const char* name, double x) noexcept { return sample(name, x); }

void dorv_dev_watch_reset(void) noexcept {
    std::atomic_ref<uint64_t>(watch_epoch).fetch_add(1, std::memory_order_relaxed);
}

int32_t dorv_dev_watch_count(void) noexcept { return static_cast<int32_t>(load(watch_used)); }

int32_t dorv_dev_watch_overflowed(void) noexcept { return load(watch_overflowed); }

int32_t dorv_dev_watch_read(uint32_t index, char* name_buf, uint64_t name_buf_cap, char* val_buf,
                            uint64_t val_cap, uint64_t* len_out) noexcept {
    *len_out = 0;
    if (index >= load(watch_used)) return 0;
    const WatchEntry& e = watch_table[index];
    if (name_buf_cap != 0) {
        const size_t room = name_buf_cap - 1 < name_chars ? name_buf_cap - 1 : name_chars;
        const size_t chars = strnlen(e.name, room);
        memcpy(name_buf, e.name, chars);
        name_buf[chars] = '\0';
    }
    Snapshot s{};
    uint64_t copied = 0;
    const bool ok = dorv::seq::read(e.seq, [&] {
        s.numeric = load(e.numeric);
        s.n = load(e.n);
        s.min = load(e.min);
        s.max = load(e.max);
        s.last = load(e.last);
        s.sum = load(e.sum);
        s.len = load(e.len);
        if (s.numeric == 0) {
            uint64_t k = s.len < value_cap ? s.len : value_cap;
            if (k > val_cap) k = val_cap;
            dorv::seq::copy_out(val_buf, e.value, k);
            copied = k;
        }
    });
    if (!ok) return 0;
    if (s.numeric == 0) {
        *len_out = copied;
        return 1;
    }
    if (val_cap == 0) return 1;
    *len_out = format_stats(s, val_buf, val_cap);
    return 1;
}

int32_t dorv_dev_watch_read_stats(uint32_t index, WatchStats* out) noexcept {
    *out = WatchStats{};
    if (index >= load(watch_used)) return 0;
    const WatchEntry& e = watch_table[index];
    WatchStats s{};
    const bool ok = dorv::seq::read(e.seq, [&] {
        s.numeric = load(e.numeric);
        s.epoch = load(e.stats_epoch);
        s.n = load(e.n);
        s.min = load(e.min);
        s.max = load(e.max);
        s.last = load(e.last);
        s.sum = load(e.sum);
    });
    if (!ok) return 0;
    *out = s;
    return 1;
}

int32_t dorv_dev_watch_name_cap(void) noexcept { return static_cast<int32_t>(name_cap); }

int32_t dorv_dev_watch_val_cap(void) noexcept { return read_value_cap; }

}  // extern "C"
