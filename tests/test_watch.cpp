// The watch table: names and their 31-character rule, the full table, value
// clipping, the statistics line and its number rule, the statistics as
// numbers, epochs, and readers
// racing the writer.
#include <dorv/dev_watch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/host.h"

namespace {

// Outcome of one read, with value already cut to the length the call reported; name still holds
// "untouched" when the call wrote no name.
struct Read {
    int32_t ok;
    std::string name;
    std::string value;
};

// Both buffers are filled with known content first, so a test can tell a written result from an
// ignored one. The capacities must stay within the real buffers, 256 bytes for the value and 64
// for the name; the defaults are the limits that ReadCapacities checks.
Read read_watch(uint32_t index, uint64_t val_cap = 196, uint64_t name_cap = 32) {
    char name[64] = "untouched";
    std::string value(256, '#');
    // Starts at a wrong length on purpose: a read that left it alone would give 99 '#' characters
    // rather than an empty value.
    uint64_t len = 99;
    const int32_t ok = dorv_dev_watch_read(index, name, name_cap, value.data(), val_cap, &len);
    value.resize(len);
    return {ok, name, value};
}

// The index of the entry for a name, or -1.
int index_of(const char* name) {
    // The table keeps 31 characters of a name, so the wanted name is cut the same way or a longer
    // one would never match.
    const std::string want = std::string(name).substr(0, 31);
    // Value capacity 0 asks for the name alone. The ok result is not looked at, so an entry that
    // is still open is found too, as its name is filled in even when the read is refused.
    for (int i = 0; i < dorv_dev_watch_count(); ++i)
        if (read_watch(static_cast<uint32_t>(i), 0).name == want) return i;
    return -1;
}

std::string value_of(const char* name) {
    const int i = index_of(name);
    return i < 0 ? "<none>" : read_watch(static_cast<uint32_t>(i)).value;
}

class Watch : public ::testing::Test {
  protected:
    void SetUp() override { dorv_dev_watch_enable(1); }
};

// Must run first in its process: the table starts off and empty.
TEST(WatchOff, OffByDefaultEverySetterDoesNothing) {
    EXPECT_EQ(dorv_dev_watch_enabled(), 0);
    EXPECT_EQ(dorv_dev_watch_begin("a"), 0);
    dorv_dev_watch_emit("x", 1);
    dorv_dev_watch_end();
    EXPECT_EQ(dorv_dev_watch_i64("a", 1), 0);
    EXPECT_EQ(dorv_dev_watch_u64("a", 1), 0);
    EXPECT_EQ(dorv_dev_watch_f64("a", 1), 0);
    EXPECT_EQ(dorv_dev_watch_str("a", "x"), 0);
    EXPECT_EQ(dorv_dev_watch_num_i64("a", 1), 0);
    EXPECT_EQ(dorv_dev_watch_num_f64("a", 1), 0);
    EXPECT_EQ(dorv_dev_watch_count(), 0);

    // Switching off keeps what is there readable and stops every change.
    dorv_dev_watch_enable(7);
    // Enabling with 7 reads back as 1: the getter reports on or off, not the number passed in.
    EXPECT_EQ(dorv_dev_watch_enabled(), 1);
    EXPECT_EQ(dorv_dev_watch_i64("kept", 42), 1);
    dorv_dev_watch_enable(0);
    EXPECT_EQ(dorv_dev_watch_i64("kept", 43), 0);
    EXPECT_EQ(dorv_dev_watch_num_i64("kept", 1), 0);
    EXPECT_EQ(dorv_dev_watch_i64("other", 1), 0);
    EXPECT_EQ(dorv_dev_watch_count(), 1);
    // Shows both halves at once: the entry is still readable while off, and the refused 43 did not
    // replace 42.
    EXPECT_EQ(value_of("kept"), "42");
}

TEST_F(Watch, OneShotSettersWriteTheNumberAndStringForms) {
    struct Case {
        int32_t (*set)();
        const char* value;
    };
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case. The last string shows the escaping: tab becomes \t, byte 1 becomes \x01, quote and
    // backslash gain a backslash, and byte E9 passes through unchanged.
    const Case cases[] = {
        {[] { return dorv_dev_watch_i64("w", INT64_MIN); }, "-9223372036854775808"},
        {[] { return dorv_dev_watch_u64("w", UINT64_MAX); }, "18446744073709551615"},
        {[] { return dorv_dev_watch_f64("w", -std::numeric_limits<double>::quiet_NaN()); }, "nan"},
        {[] { return dorv_dev_watch_f64("w", 1e20); }, "1e+20"},
        {[] { return dorv_dev_watch_f64("w", 0.5); }, "0.5"},
        {[] { return dorv_dev_watch_str("w", ""); }, "\"\""},
        {[] { return dorv_dev_watch_str("w", "a\tb\x01\xE9\"\\"); }, "\"a\\tb\\x01\xE9\\\"\\\\\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(), 1);
        EXPECT_EQ(value_of("w"), c.value);
    }
    // All cases wrote to the same name, so rewriting a value, whatever its kind, reuses the entry.
    EXPECT_EQ(dorv_dev_watch_count(), 1);
}

TEST_F(Watch, PiecewiseValueReplacesTheOldOne) {
    ASSERT_EQ(dorv_dev_watch_i64("p", 123456), 1);
    ASSERT_EQ(dorv_dev_watch_begin("p"), 1);
    dorv_dev_watch_emit("x=", 2);
    dorv_dev_watch_emit_i64(-5);
    dorv_dev_watch_emit(" ", 1);
    dorv_dev_watch_emit_u64(7);
    // A negative length appends nothing, which is why 7 and 2.5 stand side by side as "72.5" in
    // the expected text.
    dorv_dev_watch_emit(" ", -1);
    dorv_dev_watch_emit_f64(2.5);
    dorv_dev_watch_emit_str("q", 1);
    dorv_dev_watch_end();
    EXPECT_EQ(value_of("p"), "x=-5 72.5\"q\"");
    // With nothing open, appends and an end change nothing.
    dorv_dev_watch_emit("zzz", 3);
    dorv_dev_watch_emit_str("zzz", 3);
    dorv_dev_watch_end();
    EXPECT_EQ(value_of("p"), "x=-5 72.5\"q\"");
}

TEST_F(Watch, NamesCountOnlyTheirFirst31Characters) {
    const std::string forty(40, 'n');
    // Both names begin with the same 31 characters and differ only after them, so the second call
    // overwrites the first entry's 1 with 2.
    const std::string other_tail = std::string(31, 'n') + "different";
    ASSERT_EQ(dorv_dev_watch_i64(forty.c_str(), 1), 1);
    ASSERT_EQ(dorv_dev_watch_i64(other_tail.c_str(), 2), 1);
    ASSERT_EQ(dorv_dev_watch_count(), 1);
    Read r = read_watch(0);
    EXPECT_EQ(r.name, std::string(31, 'n'));
    EXPECT_EQ(r.value, "2");
    // Names that differ inside the first 31 characters are different entries.
    ASSERT_EQ(dorv_dev_watch_i64("nnnx", 3), 1);
    EXPECT_EQ(dorv_dev_watch_count(), 2);

    // A small name buffer gets a cut name and a NUL; capacity 0 leaves it alone.
    EXPECT_EQ(read_watch(0, 196, 5).name, "nnnn");
    // With name capacity 0 the read still succeeds and delivers the value; only the name buffer is
    // skipped.
    r = read_watch(0, 196, 0);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.name, "untouched");
    EXPECT_EQ(r.value, "2");
}

// Names of every length up to 31, and pairs that differ only in their last
// byte or only in their first: each names its own entry, found again by
// every later setter, whatever the table holds beside it.
TEST_F(Watch, EveryNameFindsItsOwnEntryAgainInAFullTable) {
    std::vector<std::string> names;
    for (size_t len = 1; len <= 31; ++len) {
        std::string name;
        for (size_t i = 0; i < len; ++i) name += static_cast<char>('a' + (i * 7 + len) % 26);
        names.push_back(name);
        std::string last = name;
        last.back() = last.back() == 'Z' ? 'Y' : 'Z';
        names.push_back(last);
    }
    names.push_back("Xbcdefgh");  // differs from "abcdefgh"-like names in byte 0
    names.push_back("xbcdefgh");
    ASSERT_EQ(names.size(), 64u);
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(dorv_dev_watch_i64(names[i].c_str(), static_cast<int64_t>(i)), 1) << names[i];
    ASSERT_EQ(dorv_dev_watch_count(), 64);
    for (size_t i = names.size(); i-- > 0;)  // in the other order
        ASSERT_EQ(dorv_dev_watch_i64(names[i].c_str(), static_cast<int64_t>(1000 + i)), 1);
    EXPECT_EQ(dorv_dev_watch_count(), 64);
    EXPECT_EQ(dorv_dev_watch_overflowed(), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        const Read r = read_watch(static_cast<uint32_t>(i));
        EXPECT_EQ(r.name, names[i]);
        EXPECT_EQ(r.value, std::to_string(1000 + i)) << names[i];
    }
}

TEST_F(Watch, The65thNameFailsAndTheFlagStays) {
    char name[16];
    for (int i = 0; i < 64; ++i) {
        snprintf(name, sizeof name, "w%02d", i);
        ASSERT_EQ(dorv_dev_watch_i64(name, i), 1);
    }
    EXPECT_EQ(dorv_dev_watch_overflowed(), 0);
    EXPECT_EQ(dorv_dev_watch_i64("w64", 64), 0);
    EXPECT_EQ(dorv_dev_watch_overflowed(), 1);
    EXPECT_EQ(dorv_dev_watch_num_f64("w65", 1), 0);

    // A failed begin leaves nothing open: the appends after it go nowhere.
    EXPECT_EQ(dorv_dev_watch_begin("w66"), 0);
    dorv_dev_watch_emit("lost", 4);
    dorv_dev_watch_end();
    EXPECT_EQ(dorv_dev_watch_count(), 64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(read_watch(static_cast<uint32_t>(i)).value, std::to_string(i));

    // Existing names still work, and the flag does not clear.
    EXPECT_EQ(dorv_dev_watch_i64("w10", 1000), 1);
    EXPECT_EQ(read_watch(10).value, "1000");
    EXPECT_EQ(dorv_dev_watch_overflowed(), 1);

    // Past the count, a read fails and leaves both buffers as they were.
    const Read past = read_watch(64);
    EXPECT_EQ(past.ok, 0);
    EXPECT_EQ(past.name, "untouched");
    EXPECT_EQ(past.value, "");
}

TEST_F(Watch, ValuesAreClippedAt192BytesWithDots) {
    struct Case {
        const char* what;
        std::vector<int64_t> appends;
        size_t len;
        bool dots;
    };
    // The limit is 192 bytes including the dots: 193 bytes come out as 189 of text plus "...". In
    // the last case the buffer is already full, so a single extra byte turns the last three stored
    // bytes into dots.
    const Case cases[] = {
        {"exactly 192", {192}, 192, false},
        {"192 in pieces", {100, 92}, 192, false},
        {"193", {193}, 192, true},
        {"far too long in one append", {1000}, 192, true},
        {"one byte after full", {192, 1}, 192, true},
    };
    const std::string run(2000, 'v');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dorv_dev_watch_begin("clip"), 1);
        for (int64_t n : c.appends) dorv_dev_watch_emit(run.data(), n);
        dorv_dev_watch_end();
        const std::string v = value_of("clip");
        // Must be fatal: substr(189) below throws if the value is shorter than that.
        ASSERT_EQ(v.size(), c.len);
        EXPECT_EQ(v.substr(0, 189), std::string(189, 'v'));
        EXPECT_EQ(v.substr(189), c.dots ? "..." : "vvv");
    }
    // The mark belongs to one value.
    ASSERT_EQ(dorv_dev_watch_str("clip", "short"), 1);
    EXPECT_EQ(value_of("clip"), "\"short\"");
}

TEST_F(Watch, StatisticsLineAndItsNumberRule) {
    struct Case {
        const char* what;
        std::vector<double> samples;
        const char* line;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"integers", {1, 2, 4}, "n=3  min=1  max=4  last=4  mean=2.3333"},
        {"a fraction", {0.5}, "n=1  min=0.5000  max=0.5000  last=0.5000  mean=0.5000"},
        {"above 9e15",
         {1e16},
         "n=1  min=10000000000000000.0000  max=10000000000000000.0000  "
         "last=10000000000000000.0000  mean=10000000000000000.0000"},
        {"9e15 itself",
         {9e15, -9e15},
         "n=2  min=-9000000000000000  max=9000000000000000  "
         "last=-9000000000000000  mean=0"},
        {"a NaN moves neither bound", {1, nan, 3}, "n=3  min=1  max=3  last=3  mean=nan"},
        {"infinity", {-INFINITY}, "n=1  min=-inf  max=-inf  last=-inf  mean=-inf"},
    };
    char name[16];
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(name, sizeof name, "s%d", k++);
        for (double x : c.samples) ASSERT_EQ(dorv_dev_watch_num_f64(name, x), 1);
        EXPECT_EQ(value_of(name), c.line);
    }
    // Integer samples go through the same road.
    for (int64_t v : {1, 2, 4}) ASSERT_EQ(dorv_dev_watch_num_i64("ints", v), 1);
    EXPECT_EQ(value_of("ints"), "n=3  min=1  max=4  last=4  mean=2.3333");
}

TEST_F(Watch, ResetRestartsStatisticsAtTheNextSample) {
    for (double x : {5.0, 9.0}) ASSERT_EQ(dorv_dev_watch_num_f64("r", x), 1);
    dorv_dev_watch_reset();
    // Until the next sample the old statistics still show.
    EXPECT_EQ(value_of("r"), "n=2  min=5  max=9  last=9  mean=7");
    ASSERT_EQ(dorv_dev_watch_num_f64("r", 7), 1);
    EXPECT_EQ(value_of("r"), "n=1  min=7  max=7  last=7  mean=7");
    // The second sample after the reset adds to the first, so one reset restarts the statistics
    // once and not at each sample: (7 + 8) / 2 is 7.5000.
    ASSERT_EQ(dorv_dev_watch_num_f64("r", 8), 1);
    EXPECT_EQ(value_of("r"), "n=2  min=7  max=8  last=8  mean=7.5000");
}

TEST_F(Watch, TextAndSamplesTakeTurnsWithoutLosingTheCount) {
    for (double x : {1.0, 3.0}) ASSERT_EQ(dorv_dev_watch_num_f64("t", x), 1);
    ASSERT_EQ(dorv_dev_watch_str("t", "words"), 1);
    EXPECT_EQ(value_of("t"), "\"words\"");
    // The text replaced only what is shown. The samples 1 and 3 are still counted beneath it, so
    // adding 2 gives n=3 and a mean of 6/3.
    ASSERT_EQ(dorv_dev_watch_num_f64("t", 2), 1);
    EXPECT_EQ(value_of("t"), "n=3  min=1  max=3  last=2  mean=2");
}

// The typed reader gives what the line rounds away or cannot hold.
TEST_F(Watch, StatisticsAsNumbers) {
    for (double x : {1.5e-5, 1e300}) ASSERT_EQ(dorv_dev_watch_num_f64("fine", x), 1);
    const uint32_t fine = static_cast<uint32_t>(index_of("fine"));
    WatchStats s;
    ASSERT_EQ(dorv_dev_watch_read_stats(fine, &s), 1);
    EXPECT_EQ(s.numeric, 1);
    EXPECT_EQ((std::vector<double>{s.n, s.min, s.max, s.last, s.sum}),
              (std::vector<double>{2, 1.5e-5, 1e300, 1e300, 1.5e-5 + 1e300}));
    EXPECT_EQ(value_of("fine").substr(0, 17), "n=2  min=0.0000  ");

    // A text write hides the statistics and keeps them for the next sample.
    ASSERT_EQ(dorv_dev_watch_str("fine", "words"), 1);
    ASSERT_EQ(dorv_dev_watch_read_stats(fine, &s), 1);
    EXPECT_EQ((std::pair{s.numeric, s.n}), (std::pair{0, 2.0}));

    // A reset raises the epoch; the next sample restarts the figures in it.
    const uint64_t epoch = s.epoch;
    dorv_dev_watch_reset();
    ASSERT_EQ(dorv_dev_watch_num_f64("fine", -3), 1);
    ASSERT_EQ(dorv_dev_watch_read_stats(fine, &s), 1);
    EXPECT_EQ(s.epoch, epoch + 1);
    EXPECT_EQ((std::vector<double>{s.n, s.min, s.max, s.last, s.sum}),
              (std::vector<double>{1, -3, -3, -3, -3}));

    // No entry at the index: 0, and the record zeroed.
    memset(&s, 0x5A, sizeof s);
    EXPECT_EQ(dorv_dev_watch_read_stats(static_cast<uint32_t>(dorv_dev_watch_count()), &s), 0);
    EXPECT_EQ((std::vector<double>{static_cast<double>(s.numeric), static_cast<double>(s.epoch),
                                   s.n, s.sum}),
              (std::vector<double>{0, 0, 0, 0}));
}

TEST_F(Watch, ReadCapacities) {
    EXPECT_EQ(dorv_dev_watch_name_cap(), 32);
    EXPECT_EQ(dorv_dev_watch_val_cap(), 196);
    ASSERT_EQ(dorv_dev_watch_str("text", "abcdef"), 1);
    for (double x : {1.0, 2.0, 4.0}) ASSERT_EQ(dorv_dev_watch_num_f64("num", x), 1);
    const int text = index_of("text"), num = index_of("num");

    // Capacity 0 is a valid request for text and statistics alike: the read succeeds with length
    // 0.
    for (int i : {text, num}) {
        const Read r = read_watch(static_cast<uint32_t>(i), 0);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.value, "");
    }
    // Text may fill the whole capacity: 3 bytes hold the opening quote and "ab", with no place
    // kept for a NUL, so callers must go by the length.
    EXPECT_EQ(read_watch(static_cast<uint32_t>(text), 3).value, "\"ab");

    // A statistics line is cut to the capacity, with its NUL inside it.
    char buf[16];
    memset(buf, '#', sizeof buf);
    uint64_t len = 0;
    // A null name is accepted together with capacity 0. Of the 10 value bytes, 9 are text and the
    // last is the NUL, and the length leaves the NUL out.
    ASSERT_EQ(dorv_dev_watch_read(static_cast<uint32_t>(num), nullptr, 0, buf, 10, &len), 1);
    EXPECT_EQ(len, 9u);
    EXPECT_STREQ(buf, "n=3  min=");
    // The first byte past the capacity must be untouched.
    EXPECT_EQ(buf[10], '#');
}

TEST_F(Watch, AnOpenEntryIsRefusedUntilItsEnd) {
    ASSERT_EQ(dorv_dev_watch_i64("open", 1), 1);
    const uint32_t i = static_cast<uint32_t>(index_of("open"));
    ASSERT_EQ(dorv_dev_watch_begin("open"), 1);
    dorv_dev_watch_emit("2", 1);
    const Read r = read_watch(i);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.value, "");
    // A refused read still gives the name, unlike a read past the count.
    EXPECT_EQ(r.name, "open");
    dorv_dev_watch_end();
    EXPECT_EQ(read_watch(i).value, "2");
}

// An entry whose writer moved on to another entry without its end would
// stay odd, and unreadable, for good; the next begin ends it instead.
TEST_F(Watch, ABeginEndsAnEntryLeftOpen) {
    ASSERT_EQ(dorv_dev_watch_begin("outer"), 1);
    dorv_dev_watch_emit("part", 4);
    // The one-shot setter closes "outer" with the text it has so far, then opens and closes
    // "inner" itself, so both entries end up readable.
    ASSERT_EQ(dorv_dev_watch_i64("inner", 5), 1);
    dorv_dev_watch_emit("lost", 4);  // nothing is open any more
    dorv_dev_watch_end();
    EXPECT_EQ(value_of("outer"), "part");
    EXPECT_EQ(value_of("inner"), "5");
}

// The program thread keeps rewriting a text entry (a digit d repeated
// 10 + 15d times, in pieces) and feeding a numeric one the samples 1, 2,
// 3, ...; one reader also resets the statistics now and then. Whole
// copies satisfy: text all one digit of the right length; statistics with
// last == max, n == max - min + 1 and mean == (min + max) / 2.
TEST(WatchConcurrency, ReadersAcceptOnlyWholeEntries) {
    dorv_dev_watch_enable(1);
    ASSERT_EQ(dorv_dev_watch_str("text", ""), 1);
    ASSERT_EQ(dorv_dev_watch_num_i64("stats", 1), 1);
    const uint32_t text = static_cast<uint32_t>(index_of("text"));
    const uint32_t stats = static_cast<uint32_t>(index_of("stats"));
    int64_t k = 1;
    std::atomic<uint64_t> bad{0}, resets{0};
    auto write_once = [&] {
        ++k;
        const char digit = static_cast<char>('0' + k % 10);
        const int64_t n = 10 + 15 * (digit - '0');
        dorv_dev_watch_begin("text");
        for (int64_t i = 0; i < n; i += 16) {
            const std::string piece(static_cast<size_t>(std::min<int64_t>(16, n - i)), digit);
            dorv_dev_watch_emit(piece.data(), static_cast<int64_t>(piece.size()));
        }
        dorv_dev_watch_end();
        dorv_dev_watch_num_i64("stats", k);
    };
    std::atomic<uint64_t> turn{0};
    auto read_once = [&] {
        char value[196];
        uint64_t len = 0;
        const uint64_t t = turn.fetch_add(1, std::memory_order_relaxed);
        if (t % 50000 == 49999) {
            dorv_dev_watch_reset();
            resets.fetch_add(1);
        }
        bool whole;
        if (t % 3 == 2) {
            WatchStats s;
            if (!dorv_dev_watch_read_stats(stats, &s)) return false;
            // The samples are consecutive integers: one reading holds them together.
            whole = s.numeric == 1 && s.last == s.max && s.n == s.max - s.min + 1 &&
                    s.sum == (s.min + s.max) * s.n / 2;
        } else if (t % 3 == 0) {
            if (!dorv_dev_watch_read(text, nullptr, 0, value, sizeof value, &len)) return false;
            const char digit = len > 0 ? value[0] : '?';
            whole = digit >= '0' && digit <= '9' &&
                    len == static_cast<uint64_t>(10 + 15 * (digit - '0')) &&
                    std::string(value, len).find_first_not_of(digit) == std::string::npos;
        } else {
            if (!dorv_dev_watch_read(stats, nullptr, 0, value, sizeof value, &len)) return false;
            long long n = 0;
            double lo = 0, hi = 0, last = 0, mean = 0;
            const std::string line(value, len);
            whole = sscanf(line.c_str(), "n=%lld  min=%lf  max=%lf  last=%lf  mean=%lf", &n, &lo,
                           &hi, &last, &mean) == 5 &&
                    last == hi && static_cast<double>(n) == hi - lo + 1 && mean == (lo + hi) / 2;
        }
        if (!whole) bad.fetch_add(1);
        return true;
    };
    write_once();  // readers start on a well-formed text
    const dorv::test::ReadCounts counts =
        dorv::test::run_host(3, std::chrono::milliseconds(1200), write_once, read_once,
                             [](uint64_t accepted) { return accepted > 0; });
    printf("watch table: %llu writes, %llu reads accepted, %llu refused, %llu resets\n",
           static_cast<unsigned long long>(counts.writes),
           static_cast<unsigned long long>(counts.accepted),
           static_cast<unsigned long long>(counts.refused),
           static_cast<unsigned long long>(resets.load()));
    ::testing::Test::RecordProperty("accepted", std::to_string(counts.accepted));
    ::testing::Test::RecordProperty("refused", std::to_string(counts.refused));
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(counts.accepted, 0u);
}

}  // namespace
