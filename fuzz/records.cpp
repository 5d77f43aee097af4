// The result buffer and the watch table against models of their rules:
// arbitrary names, bytes and numbers through every writer, the clipping and
// the "..." of a cut text, escapes cut inside at the end of the room, the
// sequence words, statistics and their epochs; then every reader with
// arbitrary capacities into buffers of exactly that size. Both records live
// for the whole process and the runtime never clears them, so the models do
// too: an input starts where the one before it left off.
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>

#include <cmath>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

using dorv::fuzz::Input;

// ---- text pieces, as the Part words them -------------------------------

std::string escaped_byte(unsigned char b) {
    // These cases come before the hex test below because tab, newline and carriage return are also
    // under 0x20 and would otherwise turn into \x09, \x0a and \x0d.
    switch (b) {
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '"': return "\\\"";
        case '\\': return "\\\\";
        default: break;
    }
    // A control byte such as 0x01 becomes the four characters \x01. Bytes from 0x20 up, including
    // those of 0x80 and above, pass through unchanged.
    if (b < 0x20) return dorv::fuzz::format("\\x%02x", b);
    return std::string(1, static_cast<char>(b));
}
// The pieces of a quoted text: each is appended, and clipped, on its own.
std::vector<std::string> quoted_pieces(const std::string& text, int64_t len) {
    std::vector<std::string> pieces{"\""};
    // A len of zero or less skips the loop, so the caller gets just the two quotes. The null or
    // negative case thus still appends a visible empty text.
    for (int64_t i = 0; i < len; ++i)
        pieces.push_back(escaped_byte(static_cast<unsigned char>(text[static_cast<size_t>(i)])));
    pieces.push_back("\"");
    return pieces;
}
// NaN is spelled out by hand because printf may add a sign to it, depending on the C library.
std::string f64_text(double x) {
    return std::isnan(x) ? std::string("nan") : dorv::fuzz::format("%g", x);
}

// ---- the result buffer -------------------------------------------------

struct ResultModel {
    // Holds at most 4096 characters. Both append and the end case keep to this, and the unsigned
    // subtraction for room relies on it.
    std::string text;
    bool full = false;
    // Odd while a result is being written, even once it is finished. Shifted right by one, it
    // counts the ends: after two begin and end pairs it is 4, and readers see 2.
    uint64_t generation = 0;
    // Keeps what fits and marks the text as cut only when something was lost. With 4090 characters
    // held, a piece of 10 keeps 6 and sets full; a piece of exactly 6 leaves full alone. The
    // generation is not looked at, so bytes emitted outside a begin and end pair count too.
    void append(const std::string& piece) {
        const size_t room = 4096 - text.size();
        if (piece.size() > room) full = true;
        text += piece.substr(0, room);
    }
} result;

// Runs one operation on the runtime and the same one on the model. The writers compare nothing
// themselves; a difference shows up when a later read reaches the default case.
void result_op(Input& in) {
    switch (in.byte() % 8) {
        case 0:
            dorv_dev_result_begin();
            // Setting the low bit instead of adding one makes a second begin without an end keep
            // the same odd number while still emptying the text.
            result.generation |= 1;
            result.text.clear();
            result.full = false;
            break;
        case 1: {
            const std::string bytes = in.bytes(in.flag() ? 600 : 40);
            // The extra -1 keeps the length negative even when there are no bytes. The model
            // expects a negative length to add nothing.
            const int64_t len = in.byte() == 0xFF ? -static_cast<int64_t>(bytes.size()) - 1
                                                  : static_cast<int64_t>(bytes.size());
            dorv_dev_emit(bytes.data(), len);
            if (len > 0) result.append(bytes);
            break;
        }
        case 2: {
            const uint64_t v = in.u64();
            dorv_dev_emit_u64(v);
            result.append(std::to_string(v));
            break;
        }
        case 3: {
            const int64_t v = in.i64();
            dorv_dev_emit_i64(v);
            result.append(std::to_string(v));
            break;
        }
        case 4: {
            const double v = in.f64();
            dorv_dev_emit_f64(v);
            result.append(f64_text(v));
            break;
        }
        case 5: {
            const std::string bytes = in.bytes(in.flag() ? 1200 : 30);
            // Unlike the raw emit above, a negative length here still adds the two quotes.
            const int64_t len = in.byte() == 0xFF ? -1 : static_cast<int64_t>(bytes.size());
            dorv_dev_emit_str(bytes.data(), len);
            // An escape can be cut in the middle: with 2 characters of room, \x01 leaves only \x
            // and sets full, and the pieces after it find no room.
            for (const std::string& piece : quoted_pieces(bytes, len)) result.append(piece);
            break;
        }
        case 6:
            dorv_dev_result_end();
            // A full text of 4096 characters keeps 4093 and gains three dots, so it is 4096 again.
            // Since full stays set until the next begin, a second end gives the same text.
            if (result.full) {
                const size_t m = result.text.size() < 4093 ? result.text.size() : 4093;
                result.text = result.text.substr(0, m) + "...";
            }
            // Works with or without a begin before it: 5 goes to 6, and 4 also goes to 6.
            result.generation = (result.generation | 1) + 1;
            break;
        default: {
            FUZZ_CHECK(dorv_dev_result_cap() == 4096, "the result's capacity");
            const uint64_t cap = in.flag() ? in.u16() % 5000 : in.byte();
            std::vector<char> dst(cap + 1, '\x5A');  // one marker byte past the room given
            // Nonzero start values let the check below notice a refused read that leaves len
            // unset.
            uint64_t gen = 99, len = 99;
            const int32_t got = dorv_dev_result_read(dst.data(), cap, &gen, &len);
            // A read during writing is refused with length 0, yet still reports the number of
            // finished results: generation 5 gives 2.
            if (result.generation & 1) {
                FUZZ_CHECK(got == 0 && len == 0 && gen == result.generation >> 1,
                           "a read while writing");
                break;
            }
            const size_t n = std::min<uint64_t>(result.text.size(), cap);
            FUZZ_CHECK(got == 1 && gen == result.generation >> 1 && len == n,
                       "read of %llu: %d gen %llu len %llu", static_cast<unsigned long long>(cap),
                       got, static_cast<unsigned long long>(gen),
                       static_cast<unsigned long long>(len));
            FUZZ_CHECK(memcmp(dst.data(), result.text.data(), n) == 0, "the result's bytes");
            // Since n is at most cap, this index stays inside the buffer. It also shows that no
            // terminating NUL follows the text.
            FUZZ_CHECK(dst[n] == '\x5A', "read wrote past its length");
            break;
        }
    }
}

// ---- the watch table -----------------------------------------------------

struct Watch {
    std::string name;  // at most 31 characters
    std::string value;
    // numeric decides what a read returns: the statistics line when set, the text otherwise. A
    // sample sets it and begin clears it.
    bool truncated = false, numeric = false;
    // The epoch the numbers below belong to. They are stale when it differs from the model's
    // epoch, and the next sample then starts them over.
    uint64_t stats_epoch = 0;
    double n = 0, min = 0, max = 0, last = 0, sum = 0;
    // Odd while the entry is being written, as with the result's generation; a read of an odd
    // entry is refused.
    uint64_t seq = 0;
};

struct WatchModel {
    std::vector<Watch> table;
    // overflowed stays set once a new name has been turned away, as nothing here clears it.
    bool on = false, overflowed = false;
    // Index of the entry whose text is open, or -1. An index survives the table's growth, where a
    // pointer into the vector might not, and entries are not removed or moved to other places.
    int cur = -1;
    uint64_t epoch = 0;

    int find(const std::string& name_z) {
        // The key ends at the first NUL or after 31 characters, so names that differ only beyond
        // that share one entry.
        const std::string key = name_z.substr(0, std::min<size_t>(strnlen(name_z.c_str(), 31), 31));
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].name == key) return static_cast<int>(i);
        // Tested after the search, so a name already in a full table is still found; just a 65th
        // distinct name fails and sets overflowed.
        if (table.size() == 64) {
            overflowed = true;
            return -1;
        }
        table.push_back(Watch{key});
        return static_cast<int>(table.size()) - 1;
    }
    // A cut text keeps 189 characters plus three dots, which makes 192 again, the limit that
    // append subtracts from. The sequence word then moves on to the next even number.
    void close(Watch& e) {
        if (e.truncated) {
            const size_t m = e.value.size() < 189 ? e.value.size() : 189;
            e.value = e.value.substr(0, m) + "...";
        }
        e.seq = (e.seq | 1) + 1;
    }
    bool begin(const std::string& name) {
        // An open text is closed before the checks below, so a begin that fails, because the table
        // is off or full, still ends the previous text. Beginning the open name again closes and
        // reopens it: its seq goes from 5 to 6 to 7.
        if (cur >= 0) {
            const int open = cur;
            cur = -1;
            close(table[static_cast<size_t>(open)]);
        }
        if (!on) return false;
        const int i = find(name);
        if (i < 0) return false;
        // Taken after find, which may grow the vector and invalidate earlier references. The
        // statistics are left as they are; only the text and its flags start afresh.
        Watch& e = table[static_cast<size_t>(i)];
        e.seq |= 1;
        e.value.clear();
        e.truncated = false;
        e.numeric = false;
        cur = i;
        return true;
    }
    void append(const std::string& piece) {
        // The on flag is not consulted, so a text opened before the table was switched off can
        // still be written and ended.
        if (cur < 0 || piece.empty()) return;
        Watch& e = table[static_cast<size_t>(cur)];
        const size_t room = 192 - e.value.size();
        if (piece.size() > room) e.truncated = true;
        e.value += piece.substr(0, room);
    }
    void end() {
        if (cur < 0) return;
        const int open = cur;
        cur = -1;
        close(table[static_cast<size_t>(open)]);
    }
    bool sample(const std::string& name, double x) {
        if (!on) return false;
        const int i = find(name);
        if (i < 0) return false;
        Watch& e = table[static_cast<size_t>(i)];
        // Sampling the entry whose text is open must not make it readable early. Its seq stays
        // odd, and the text's end makes it even; a read then shows the statistics, since numeric
        // is set.
        const bool inside_text = i == cur;  // stays odd until the text's end
        e.seq |= 1;
        e.numeric = true;
        // A reset only advances the epoch, so each entry drops its old numbers here, at its first
        // sample afterwards.
        if (e.stats_epoch != epoch) {
            e.stats_epoch = epoch;
            e.n = 0;
            e.sum = 0;
            e.min = e.max = x;
        } else if (e.n == 0) {
            // Reached by an entry's first sample in epoch 0, where the epochs already agree but
            // min and max hold no sample yet.
            e.min = e.max = x;
        } else {
            // Comparisons with NaN are false: a later NaN leaves min and max alone, while a NaN as
            // first sample stays in both until a reset.
            if (x < e.min) e.min = x;
            if (x > e.max) e.max = x;
        }
        e.n += 1;
        e.sum += x;
        e.last = x;
        if (!inside_text) e.seq = (e.seq | 1) + 1;
        return true;
    }
} watches;

// Each number of a statistics line is formatted into 40 bytes: at most 39
// characters of it are shown.
std::string number_rule(double x) {
    std::string text;
    // The range test must come first, as it keeps NaN and huge values away from the cast to long
    // long, which is undefined for them. So 3 prints as 3 and 2.5 as 2.5000.
    if (std::fabs(x) <= 9e15 && static_cast<double>(static_cast<long long>(x)) == x)
        text = dorv::fuzz::format("%lld", static_cast<long long>(x));
    else text = dorv::fuzz::format("%.4f", x);
    // Matters for huge values: 1e300 has 301 digits before its point, of which 39 remain.
    return text.substr(0, 39);
}

// A name: one of a few, two of which agree in their first 31 characters,
// or bytes of the input; always NUL-terminated.
std::string pick_name(Input& in) {
    static const char* const known[] = {"fps",
                                        "frame",
                                        "x",
                                        "",
                                        "a-name-of-thirty-one-characters",
                                        "a-name-of-thirty-one-charactersX",
                                        "a-name-of-thirty-one-charactersY2"};
    if (in.flag()) return known[in.byte() % std::size(known)];
    return in.bytes(40);  // c_str() ends it; an inner NUL ends it sooner
}

void watch_op(Input& in) {
    switch (in.byte() % 12) {
        case 0: {
            // Nonzero flags range from 1 to 256, since any of them must switch the table on and
            // read back as 1.
            const int32_t flag = in.byte() % 4 == 0 ? 0 : static_cast<int32_t>(in.byte()) + 1;
            dorv_dev_watch_enable(flag);
            watches.on = flag != 0;
            FUZZ_CHECK(dorv_dev_watch_enabled() == (watches.on ? 1 : 0), "enabled");
            break;
        }
        case 1: {
            const std::string name = pick_name(in);
            const bool want = watches.begin(name);
            FUZZ_CHECK(dorv_dev_watch_begin(name.c_str()) == (want ? 1 : 0), "begin \"%s\"",
                       name.c_str());
            break;
        }
        case 2: {
            const std::string bytes = in.bytes(in.flag() ? 250 : 20);
            const int64_t len = in.byte() == 0xFF ? -5 : static_cast<int64_t>(bytes.size());
            dorv_dev_watch_emit(bytes.data(), len);
            if (len > 0) watches.append(bytes);
            break;
        }
        case 3: {
            const uint8_t kind = in.byte() % 3;
            if (kind == 0) {
                const int64_t v = in.i64();
                dorv_dev_watch_emit_i64(v);
                watches.append(std::to_string(v));
            } else if (kind == 1) {
                const uint64_t v = in.u64();
                dorv_dev_watch_emit_u64(v);
                watches.append(std::to_string(v));
            } else {
                const double v = in.f64();
                dorv_dev_watch_emit_f64(v);
                watches.append(f64_text(v));
            }
            break;
        }
        case 4: {
            const std::string bytes = in.bytes(in.flag() ? 120 : 12);
            dorv_dev_watch_emit_str(bytes.data(), static_cast<int64_t>(bytes.size()));
            // With no text open, the runtime is still called but must leave the table unchanged.
            if (watches.cur >= 0)
                for (const std::string& piece :
                     quoted_pieces(bytes, static_cast<int64_t>(bytes.size())))
                    watches.append(piece);
            break;
        }
        case 5:
            dorv_dev_watch_end();
            watches.end();
            break;
        case 6: {  // the one-shot setters
            const std::string name = pick_name(in);
            const uint8_t kind = in.byte() % 4;
            int32_t got = 0;
            std::vector<std::string> pieces;
            if (kind == 0) {
                const int64_t v = in.i64();
                got = dorv_dev_watch_i64(name.c_str(), v);
                pieces = {std::to_string(v)};
            } else if (kind == 1) {
                const uint64_t v = in.u64();
                got = dorv_dev_watch_u64(name.c_str(), v);
                pieces = {std::to_string(v)};
            } else if (kind == 2) {
                const double v = in.f64();
                got = dorv_dev_watch_f64(name.c_str(), v);
                pieces = {f64_text(v)};
            } else {
                const std::string value = in.bytes(in.flag() ? 120 : 12);
                got = dorv_dev_watch_str(name.c_str(), value.c_str());
                // The setter receives a C string without a length, so the model also stops at the
                // first NUL byte.
                pieces = quoted_pieces(value, static_cast<int64_t>(strlen(value.c_str())));
            }
            // The model spells the setter out as begin, appends and end. It therefore also closes
            // a text left open under another name, even when the setter itself fails.
            const bool want = watches.begin(name);
            if (want) {
                for (const std::string& p : pieces) watches.append(p);
                watches.end();
            }
            FUZZ_CHECK(got == (want ? 1 : 0), "setter of \"%s\"", name.c_str());
            break;
        }
        case 7: {
            const std::string name = pick_name(in);
            int32_t got;
            double x;
            if (in.flag()) {
                const int64_t v = in.flag() ? static_cast<int64_t>(in.byte()) - 100 : in.i64();
                got = dorv_dev_watch_num_i64(name.c_str(), v);
                // Large integers lose precision here, beyond 2^53, and the model's statistics are
                // kept on the rounded value.
                x = static_cast<double>(v);
            } else {
                // Quarters are exact in binary, so these samples reach the four-decimal form
                // without rounding noise: 11 / 4 prints as 2.7500.
                x = in.flag() ? static_cast<double>(in.byte()) / 4 : in.f64();
                got = dorv_dev_watch_num_f64(name.c_str(), x);
            }
            // The model is updated inside this condition, so removing the check would also leave
            // the model behind the runtime.
            FUZZ_CHECK(got == (watches.sample(name, x) ? 1 : 0), "sample of \"%s\"", name.c_str());
            break;
        }
        case 8:
            dorv_dev_watch_reset();
            // Old statistics remain readable after this until the entry is sampled again.
            ++watches.epoch;
            break;
        case 9:
            FUZZ_CHECK(dorv_dev_watch_count() == static_cast<int32_t>(watches.table.size()),
                       "count");
            FUZZ_CHECK(dorv_dev_watch_overflowed() == (watches.overflowed ? 1 : 0), "overflowed");
            FUZZ_CHECK(dorv_dev_watch_name_cap() == 32 && dorv_dev_watch_val_cap() == 196, "caps");
            break;
        default: {
            // Indexes up to 69 fall on both sides of the table's limit of 64; the other choice
            // tries arbitrary ones.
            const uint32_t index = in.flag() ? in.byte() % 70 : in.u32();
            const uint64_t name_cap = in.flag() ? in.byte() % 40 : in.u64() % 100000;
            const uint64_t val_cap = in.flag() ? in.u16() % 260 : in.byte() % 8;
            std::vector<char> name_buf(name_cap + 1, '\x5A'), val_buf(val_cap + 1, '\x5A');
            uint64_t len = 77;
            const int32_t got = dorv_dev_watch_read(index, name_buf.data(), name_cap,
                                                    val_buf.data(), val_cap, &len);
            if (index >= watches.table.size()) {
                FUZZ_CHECK(got == 0 && len == 0 && name_buf[0] == '\x5A' && val_buf[0] == '\x5A',
                           "read past the table");
                break;
            }
            const Watch& e = watches.table[index];
            // The name is checked before the seq test, so it must be delivered even for an entry
            // whose value is still being written.
            if (name_cap != 0) {
                // One place is kept for the NUL: a capacity of 5 turns frame into fram, with the
                // NUL at index 4 and the marker untouched at index 5.
                const size_t chars = std::min<size_t>(e.name.size(), name_cap - 1);
                FUZZ_CHECK(memcmp(name_buf.data(), e.name.data(), chars) == 0 &&
                               name_buf[chars] == '\0' && name_buf[chars + 1] == '\x5A',
                           "the name of entry %u", index);
            } else {
                FUZZ_CHECK(name_buf[0] == '\x5A', "a name capacity of 0 wrote the name");
            }
            if (e.seq & 1) {
                FUZZ_CHECK(got == 0 && len == 0, "read of entry %u while it is written", index);
                break;
            }
            FUZZ_CHECK(got == 1, "read of entry %u", index);
            std::string want;
            // Text fills the whole capacity without a NUL, while a statistics line gives up one
            // character for it: a capacity of 8 yields 7 characters and a NUL.
            if (!e.numeric) {
                want = e.value.substr(0, val_cap);
            } else if (val_cap > 0) {
                // The mean cannot divide by zero, because numeric is set only by a sample, which
                // also raises n to at least 1.
                const std::string line = dorv::fuzz::format(
                    "n=%lld  min=%s  max=%s  last=%s  mean=%s", static_cast<long long>(e.n),
                    number_rule(e.min).c_str(), number_rule(e.max).c_str(),
                    number_rule(e.last).c_str(), number_rule(e.sum / e.n).c_str());
                want = line.substr(0, val_cap - 1);
                FUZZ_CHECK(val_buf[want.size()] == '\0',
                           "the statistics line is not NUL-terminated");
            }
            FUZZ_CHECK(len == want.size() && memcmp(val_buf.data(), want.data(), want.size()) == 0,
                       "entry %u reads \"%.*s\", the model \"%s\"", index, static_cast<int>(len),
                       val_buf.data(), want.c_str());
            FUZZ_CHECK(val_buf[val_cap] == '\x5A', "read wrote past the value capacity");
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The step limit bounds the time one input can take. Because state carries over between
    // inputs, a mismatch that depends on earlier ones, such as a full table, may not repeat when
    // its last input is run alone.
    for (int step = 0; step < 3000 && !in.empty(); ++step) {
        if (in.flag()) result_op(in);
        else watch_op(in);
    }
    return 0;
}
