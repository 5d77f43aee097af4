// The allocation registry and its queries against a model of the whole
// 4096-slot table: home slots, probing, deaths one by one and by range,
// revival, the rearrangement that drops dead entries, the full state and
// its one message, the step numbers, the candidate choice of lookups, the
// grouping by type name and the dead-block description in a result. Bursts
// of notes take the table past its capacity. Each input starts from an
// empty registry (the target clears the table between inputs, as a fresh
// process would have it).
#include <dorv/dev_reg.h>
#include <dorv/dev_result.h>

#include <string>
#include <vector>

#include "dev/registry.h"
#include "fuzz.h"
#include "rt/map_layout.h"

namespace {

using dorv::fuzz::Input;

// Puts the runtime's block registry and a plain model through the same steps and checks that they
// agree. Input bytes pick the steps; a change goes to the model first and to the runtime second,
// and check_counters compares the shared counters after each step, while lookup, group and emit
// query both sides and compare the answers. The model copies slot positions as well as contents,
// because answers depend on slot order. Both tables are globals that outlive an input, so reset
// must run before the first step.
constexpr int slots = 4096;

// Type names: equal texts at different addresses, a prefix, the empty one,
// a long one.
const std::string long_name(200, 'T');
const char* const names[] = {"Vec<i64>", "Vec<i64>xx",      "Map<str,i64>", "",
                             "Vec<i6",   long_name.c_str(), "Node"};
// The length ends a name, not the terminator: the second entry is cut to 8 characters and so
// equals the first, at another address. Grouping must merge the two, while a lookup must return
// the exact pointer that was noted.
const int64_t name_lens[] = {8, 8, 12, 0, 6, 200, 4};
constexpr int name_count = 7;

// An addr of 0 marks an empty slot and a freed of 0 a live block. Steps come from ++seq, starting
// at 1, so a real death step is never 0.
struct E {
    const char* name = nullptr;
    int64_t len = 0;
    uint64_t addr = 0;
    int64_t size = 0, elem = 0, noted = 0, freed = 0;
};

// used counts occupied slots, dead ones included, so used - dead is the number of live blocks. A
// dead entry keeps its slot until its address is noted again or a rearrangement drops it.
struct Model {
    E table[slots];
    int64_t used = 0, dead = 0, seq = 0;
    bool full = false;
    uint64_t epoch = 0;

    // The low three bits are dropped before the multiply, so 0x10000 and 0x10007 both shift to
    // 0x2000 and share a home. The mask works as a modulo because 4096 is a power of two.
    static int home(uint64_t a) {
        return static_cast<int>(((a >> 3) * 0x779B97F4A7C15ull >> 40) & 4095);
    }
    // Returns the slot holding a, or else the first empty slot on its path, wrapping from 4095 to
    // 0. Dead entries do not stop the walk, which is how a block noted again finds its old slot.
    // The result is -1 only when all 4096 slots hold other addresses.
    int probe(uint64_t a) const {
        for (int i = 0, s = home(a); i < slots; ++i, s = (s + 1) & 4095)
            if (table[s].addr == 0 || table[s].addr == a) return s;
        return -1;
    }
    // Text of the full message when this note prints it, else empty.
    std::string note(uint64_t a, int64_t size, int64_t elem, const char* name, int64_t len) {
        // An ignored note takes no step number and starts no rearrangement.
        if (size <= 0 || a == 0) return {};
        // This has to come before the probe, since it moves entries and would make a slot found
        // earlier wrong. With 3073 used and 512 dead the table drops to 2561 used; with 511 dead
        // it is left to fill up.
        if (used > 3072 && dead >= 512) rearrange();
        const int s = probe(a);
        if (s < 0) {
            // The flag stays set even if a later rearrangement makes room, so the message comes
            // once per input. A dropped note leaves seq, used and dead as they were.
            if (full) return {};
            full = true;
            return dorv::fuzz::format(
                "dorv: the allocation registry is full (4096 blocks) \xE2\x80\x94 every slot is in "
                "use "
                "and only %lld of them have died, too few to be worth rearranging the table for. "
                "Blocks noted from here on are dropped, so every listing is a floor and not a "
                "count.\n",
                static_cast<long long>(dead));
        }
        E& e = table[s];
        // A new slot raises used and a revived one lowers dead; noting a live block again changes
        // neither, though it still takes a step and overwrites the entry.
        if (e.addr == 0) ++used;
        else if (e.freed != 0) --dead;
        e = E{name, len, a, size, elem, ++seq, 0};
        return {};
    }
    void rearrange() {
        E old[slots];
        std::copy(std::begin(table), std::end(table), old);
        for (E& e : table) e = E{};
        used = dead = 0;
        // Live entries go back in old slot order, which decides who gets the nearer slot when
        // homes collide, and so which block candidate meets first. The probe cannot fail here, as
        // no more entries go in than came out.
        for (const E& e : old) {
            if (e.addr == 0 || e.freed != 0) continue;
            table[probe(e.addr)] = e;
            ++used;
        }
        epoch += 2;
    }
    // Only the exact start of a block kills it, not an address inside. A second death changes
    // nothing: the first step number stays and no new one is taken.
    void die(uint64_t a) {
        if (a == 0) return;
        const int s = probe(a);
        if (s < 0 || table[s].addr == 0 || table[s].freed != 0) return;
        table[s].freed = ++seq;
        ++dead;
    }
    void die_range(uint64_t start, int64_t len) {
        if (len <= 0) return;
        // The step is taken once, before the scan, so every block in the range shares it, and a
        // range that hits nothing still uses one up. Only a block's start counts: from 0x10000
        // with length 32, blocks at 0x10000 and 0x10010 die, and one at 0x10020 lives.
        const int64_t step = ++seq;
        for (E& e : table)
            if (e.addr != 0 && e.freed == 0 && e.addr >= start &&
                e.addr - start < static_cast<uint64_t>(len)) {
                e.freed = step;
                ++dead;
            }
    }
    // Subtracting instead of adding addr and size keeps a block near the top of the address space
    // from wrapping round. The cast is sound because note stores only positive sizes.
    static bool contains(const E& e, uint64_t a) {
        return e.addr != 0 && a >= e.addr && a - e.addr < static_cast<uint64_t>(e.size);
    }
    // Blocks may overlap, so several can contain a. The first live one in slot order wins; failing
    // that, the first dead one. Once a live block is held nothing replaces it.
    const E* candidate(uint64_t a) const {
        const E* held = nullptr;
        for (const E& e : table)
            if (contains(e, a) && (held == nullptr || (held->freed != 0 && e.freed == 0)))
                held = &e;
        return held;
    }
    int64_t count(bool live_only) const {
        int64_t n = 0;
        for (const E& e : table) n += e.addr != 0 && (!live_only || e.freed == 0);
        return n;
    }
};

Model model;

// Addresses: a few neighbourhoods where blocks overlap and share home
// slots, and now and then any word at all.
uint64_t pick_addr(Input& in) {
    // Starts in the first group lie 16 bytes apart, so a 64-byte block at 0x10000 also covers the
    // next three. The third group meets the first when its byte is 16, as 16 << 12 is 0x10000.
    switch (in.byte() % 4) {
        case 0: return 0x10000 + static_cast<uint64_t>(in.byte()) * 16;
        case 1: return 0x7f0000001000 + static_cast<uint64_t>(in.u16()) * 8;
        case 2: return static_cast<uint64_t>(in.byte()) << 12;  // 0 among them
        default: return in.u64();
    }
}
// Zero, negative and huge sizes are among the results, so callers must expect notes that are
// ignored.
int64_t pick_size(Input& in) {
    switch (in.byte() % 4) {
        case 0: return in.byte() % 64 + 1;
        case 1: return in.u16();
        case 2: return static_cast<int64_t>(in.byte()) - 128;
        default: return in.i64();
    }
}

// Runs a note, catching what it writes on stderr.
template <class Note>
std::string noting(Note&& note_it) {
    // Text already buffered has to go out to the real stderr first, or it would land in the pipe.
    fflush(stderr);
    int p[2];
    if (pipe(p) != 0) abort();
    const int saved = dup(2);
    dup2(p[1], 2);
    // Descriptor 2 is now the write end, so this copy is closed; restoring stderr then drops the
    // last writer and lets the read loop reach end of file. Nothing reads while the note runs, so
    // its text must fit the pipe's buffer.
    close(p[1]);
    note_it();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string got;
    char buf[1024];
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return got;
}

// The model's note against the runtime's (by default the plain one).
template <class Note>
void note_as(uint64_t a, int64_t size, int64_t elem, int name, Note&& note_it) {
    // The model moves first because its answer decides whether stderr has to be captured.
    const std::string want = model.note(a, size, elem, names[name], name_lens[name]);
    // Only the note the model expects the message from is watched (a pipe
    // per note would cost more than the note); a message at any other note
    // would show in the full flag, which every step compares.
    if (want.empty()) {
        note_it();
        return;
    }
    const std::string got = noting(note_it);
    FUZZ_CHECK(got == want, "the note of %#llx printed \"%s\", the model \"%s\"",
               static_cast<unsigned long long>(a), got.c_str(), want.c_str());
}
void note(uint64_t a, int64_t size, int64_t elem, int name) {
    note_as(a, size, elem, name,
            [&] { dorv_dev_reg_note(a, size, elem, names[name], name_lens[name]); });
}

void check_counters() {
    FUZZ_CHECK(
        dorv::dorv_reg_used == model.used && dorv::dorv_reg_dead == model.dead &&
            dorv::dorv_reg_seq == model.seq && (dorv::dorv_reg_full != 0) == model.full &&
            dorv::dorv_reg_epoch == model.epoch,
        "counters used %lld dead %lld step %lld full %d epoch %llu, model %lld %lld %lld %d %llu",
        static_cast<long long>(dorv::dorv_reg_used), static_cast<long long>(dorv::dorv_reg_dead),
        static_cast<long long>(dorv::dorv_reg_seq), dorv::dorv_reg_full,
        static_cast<unsigned long long>(dorv::dorv_reg_epoch), static_cast<long long>(model.used),
        static_cast<long long>(model.dead), static_cast<long long>(model.seq), model.full,
        static_cast<unsigned long long>(model.epoch));
    FUZZ_CHECK(dorv_dev_reg_overflowed() == (model.full ? 1 : 0), "overflowed");
}

void lookup(uint64_t a) {
    const E* c = a == 0 ? nullptr : model.candidate(a);
    FUZZ_CHECK(dorv_dev_reg_live(a) == (c != nullptr && c->freed == 0 ? 1 : 0), "live %#llx",
               static_cast<unsigned long long>(a));
    // These are values the call must replace when it finds a block and leave alone when it finds
    // none.
    const char* name = reinterpret_cast<const char*>(1);
    int64_t len = -9, off = -9, size = -9, elem = -9, noted = -9, freed = -9;
    const bool all = (a & 1) == 0;  // or some out-pointers null
    const int32_t got = dorv_dev_reg_at(a, &name, all ? &len : nullptr, &off, all ? &size : nullptr,
                                        &elem, all ? &noted : nullptr, &freed);
    if (c == nullptr) {
        FUZZ_CHECK(got == 0 && off == -9 && freed == -9, "at %#llx found a block",
                   static_cast<unsigned long long>(a));
        return;
    }
    // Names are compared as pointers, so a pointer to an equal text elsewhere fails.
    FUZZ_CHECK(got == 1 && name == c->name && off == static_cast<int64_t>(a - c->addr) &&
                   elem == c->elem && freed == c->freed,
               "at %#llx", static_cast<unsigned long long>(a));
    if (all)
        FUZZ_CHECK(len == c->len && size == c->size && noted == c->noted, "at %#llx's block",
                   static_cast<unsigned long long>(a));
}

void group(Input& in) {
    const bool live_only = in.flag();
    // The capacity runs from -2 to 9, so that negative and zero capacities are asked for too.
    const int64_t cap = static_cast<int64_t>(in.byte() % 12) - 2;
    const size_t room = cap > 0 ? static_cast<size_t>(cap) : 0;
    // Exactly cap elements each, so a write past them is caught.
    std::vector<int64_t> counts(room), bytes(room), lens(room);
    std::vector<const char*> got_names(room);
    int64_t torn = -5;
    const int64_t g = dorv_dev_reg_by_type(live_only, counts.data(), bytes.data(), got_names.data(),
                                           lens.data(), cap, &torn);
    std::vector<int64_t> mc, mb, ml;
    std::vector<const char*> mn;
    int64_t want = 0;
    for (const E& e : model.table) {
        if (e.addr == 0 || (live_only && e.freed != 0)) continue;
        size_t k = 0;
        // Two names match on length and bytes, whatever their addresses; the group keeps the
        // pointer of its first block in slot order. A length of 0 matches without reading the
        // text.
        while (k < mn.size() &&
               !(ml[k] == e.len &&
                 (e.len <= 0 || memcmp(mn[k], e.name, static_cast<size_t>(e.len)) == 0)))
            ++k;
        if (k < mn.size()) {
            mc[k] += 1;
            // The builtin leaves the wrapped sum in mb[k], which is then replaced by INT64_MAX. A
            // later block overflows it again, since sizes are at least 1, so the total stays
            // there.
            mb[k] = __builtin_add_overflow(mb[k], e.size, &mb[k]) ? INT64_MAX : mb[k];
            continue;
        }
        if (static_cast<int64_t>(mn.size()) < cap) {
            mn.push_back(e.name);
            ml.push_back(e.len);
            mc.push_back(1);
            mb.push_back(e.size);
        }
        // A block whose type found no room is counted each time it turns up: with cap 1 and the
        // blocks Vec<i64>, Node, Node the result is 3, not 2.
        ++want;
    }
    FUZZ_CHECK(g == want && torn == 0, "by type gives %lld groups, the model %lld",
               static_cast<long long>(g), static_cast<long long>(want));
    for (size_t k = 0; k < mn.size(); ++k)
        FUZZ_CHECK(
            counts[k] == mc[k] && bytes[k] == mb[k] && got_names[k] == mn[k] && lens[k] == ml[k],
            "group %zu", k);
}

// The leading x proves that the text is appended to a result in progress, and that an unknown or
// live block adds nothing to it.
void emit(uint64_t a) {
    dorv_dev_result_begin();
    dorv_dev_emit("x", 1);
    const int32_t got = dorv_dev_reg_emit(a);
    dorv_dev_result_end();
    std::string want = "x";
    const E* c = a == 0 ? nullptr : model.candidate(a);
    if (c != nullptr && c->freed != 0) {
        const auto off = static_cast<int64_t>(a - c->addr);
        std::string position;
        // A whole number of elements is given as an index, anything else as bytes: with 8-byte
        // elements, offset 16 gives "[2] of " and 12 gives "+12 into ". Offset 0 gives no
        // position.
        if (c->elem > 0 && off % c->elem == 0 && off / c->elem > 0)
            position = dorv::fuzz::format("[%lld] of ", static_cast<long long>(off / c->elem));
        else if (off != 0)
            position = dorv::fuzz::format("+%lld into ", static_cast<long long>(off));
        std::string text =
            " dead: was " + position +
            std::string(c->name, static_cast<size_t>(c->len > 0 ? c->len : 0)) +
            dorv::fuzz::format(", freed at step %lld", static_cast<long long>(c->freed));
        // The description is cut at 191 bytes. For the 200-character name at offset 0, the 11
        // bytes of " dead: was " leave room for 180 of its characters, and the step is lost.
        want += text.substr(0, 191);
    }
    FUZZ_CHECK(got == (want.size() > 1 ? 1 : 0), "emit of %#llx gave %d",
               static_cast<unsigned long long>(a), got);
    char buf[4096];
    uint64_t gen = 0, len = 0;
    FUZZ_CHECK(dorv_dev_result_read(buf, sizeof buf, &gen, &len) == 1, "result read");
    FUZZ_CHECK(std::string(buf, len) == want, "emit wrote \"%.*s\", the model \"%s\"",
               static_cast<int>(len), buf, want.c_str());
}

void reset() {
    static bool enabled = false;
    if (!enabled) {
        dorv_dev_reg_enable();
        enabled = true;
    }
    memset(static_cast<void*>(dorv::dorv_reg), 0, sizeof(dorv::RegEntry) * slots);
    dorv::dorv_reg_used = dorv::dorv_reg_dead = dorv::dorv_reg_seq = 0;
    dorv::dorv_reg_full = 0;
    model = Model{};
    // The runtime's epoch is not cleared with the rest, so the model takes up its current value.
    model.epoch = dorv::dorv_reg_epoch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reset();
    Input in(data, size);
    std::vector<uint64_t> recent;
    for (int step = 0; step < 2000 && !in.empty(); ++step) {
        uint64_t a = 0;
        switch (in.byte() % 12) {
            case 0:
            case 1: {
                a = pick_addr(in);
                note(a, pick_size(in), static_cast<int64_t>(in.byte() % 20) - 2,
                     in.byte() % name_count);
                recent.push_back(a);
                break;
            }
            case 2: {  // a burst of distinct blocks, to fill the table
                // A burst has 1 to 897 blocks, so five large ones without deaths exceed 4096,
                // while large ones with deaths leave 449 dead each and lead to rearrangements.
                const int n = in.byte() % 8 * 128 + 1;
                // Bases lie 0x10000 apart and a burst spans less than that, 897 * 64 being 57408,
                // so two bursts either share their addresses from the start or do not meet.
                const uint64_t base = 0x100000000ull + static_cast<uint64_t>(in.u16()) * 0x10000;
                const int64_t sz = in.byte() % 32 + 1;
                const bool kill = in.flag();
                for (int i = 0; i < n; ++i) {
                    note(base + static_cast<uint64_t>(i) * 64, sz, 8, i % name_count);
                    if (kill && i % 2 == 0) {
                        model.die(base + static_cast<uint64_t>(i) * 64);
                        dorv_dev_reg_dead(base + static_cast<uint64_t>(i) * 64);
                    }
                }
                break;
            }
            case 3:
            case 4:
                a = recent.empty() || in.flag() ? pick_addr(in) : recent[in.below(recent.size())];
                model.die(a);
                dorv_dev_reg_dead(a);
                break;
            case 5: {
                a = pick_addr(in);
                const int64_t len = pick_size(in);
                model.die_range(a, len);
                dorv_dev_reg_dead_range(a, len);
                break;
            }
            case 6:
            case 7: {
                a = recent.empty() || in.flag() ? pick_addr(in) : recent[in.below(recent.size())];
                // An offset of up to 255 lands inside the block, just past its end or in a
                // neighbour.
                lookup(a + (in.flag() ? in.byte() : 0));
                break;
            }
            case 8: {
                const bool live_only = in.flag();
                FUZZ_CHECK(dorv_dev_reg_count(live_only) == model.count(live_only), "count");
                break;
            }
            case 9: group(in); break;
            case 10:
                a = recent.empty() || in.flag() ? pick_addr(in) : recent[in.below(recent.size())];
                emit(a + (in.flag() ? in.byte() : 0));
                break;
            default: {  // the wrappers
                const int name = in.byte() % name_count;
                if (in.flag()) {
                    Vec v{reinterpret_cast<void*>(pick_addr(in)), 0, pick_size(in), nullptr, 0};
                    const int64_t es = pick_size(in);
                    int64_t bytes = 0;
                    const auto via_wrapper = [&] {
                        dorv_dev_reg_note_vec(&v, es, names[name], name_lens[name]);
                    };
                    // On overflow the model is not told, so a wrapper that noted something anyway
                    // would show up in the counters after the step.
                    if (!__builtin_mul_overflow(v.cap, es, &bytes))
                        note_as(reinterpret_cast<uint64_t>(v.data), bytes, es, name, via_wrapper);
                    else via_wrapper();  // a size that does not fit: nothing is noted
                    dorv_dev_reg_note_vec(nullptr, es, names[name], name_lens[name]);
                } else {
                    Map m{reinterpret_cast<void*>(pick_addr(in)), 0, in.byte() % 24, nullptr, 0};
                    const int64_t ks = in.byte() % 40, vs = in.byte() % 40;
                    const int64_t block = dorv::map_block_size(ks, vs, int64_t{1} << m.shift);
                    const auto via_wrapper = [&] {
                        dorv_dev_reg_note_map(&m, ks, vs, names[name], name_lens[name]);
                    };
                    // Map blocks are noted with element size 0, so emit describes a position in
                    // them by bytes and not by index.
                    if (m.storage != nullptr && block != INT64_MAX)
                        note_as(reinterpret_cast<uint64_t>(m.storage), block, 0, name, via_wrapper);
                    else via_wrapper();
                    dorv_dev_reg_note_map(nullptr, ks, vs, names[name], name_lens[name]);
                }
                break;
            }
        }
        check_counters();
    }
    return 0;
}
