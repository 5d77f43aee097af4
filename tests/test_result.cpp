// The result buffer: clipping and its "..." ending, the quoted and number
// forms, result numbers, and readers racing the writer.
#include <dorv/dev_result.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/host.h"

namespace {

// One read kept whole: the return value, the result number and the text, so a test can compare all
// three from the same call.
struct Read {
    int32_t ok;
    uint64_t number;
    std::string text;
};

// The buffer holds 4096 bytes whatever cap says, so cap must not exceed that. Number and length
// start at 99 so that a call leaving either unwritten shows up. A refused read has to report
// length 0, or the resize would keep 99 NUL bytes and the comparison with "" would fail.
Read read_result(uint64_t cap = 4096) {
    std::string buf(4096, '\0');
    uint64_t number = 99, len = 99;
    const int32_t ok = dorv_dev_result_read(buf.data(), cap, &number, &len);
    buf.resize(len);
    return {ok, number, buf};
}

void emit(const std::string& s) { dorv_dev_emit(s.data(), static_cast<int64_t>(s.size())); }

// Takes a plain function pointer, so only lambdas without captures fit. It wraps them in one
// begin/end pair, and each call therefore uses up one result number.
std::string one_result(void (*write)()) {
    dorv_dev_result_begin();
    write();
    dorv_dev_result_end();
    return read_result().text;
}

// Must run first in its process: nothing has been written yet.
TEST(Result, BeforeAnyResultReadsNumberZeroAndNoText) {
    const Read r = read_result();
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.number, 0u);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(dorv_dev_result_cap(), 4096);
}

TEST(Result, EachEndPublishesTheNextNumber) {
    // The number runs on from test to test in one process, so expectations are taken relative to
    // this value and not as constants.
    const uint64_t before = read_result().number;
    dorv_dev_result_begin();
    emit("first");
    dorv_dev_result_end();
    Read r = read_result();
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.number, before + 1);
    EXPECT_EQ(r.text, "first");

    // Begin empties the text; a second begin before the end restarts it.
    dorv_dev_result_begin();
    // This text has no end of its own, so it uses no number: the second published result is before
    // + 2, not before + 3.
    emit("lost");
    dorv_dev_result_begin();
    emit("second");
    dorv_dev_result_end();
    r = read_result();
    EXPECT_EQ(r.number, before + 2);
    EXPECT_EQ(r.text, "second");
}

TEST(Result, ReaderFacingAnOpenResultGivesUpWithTheLatestNumber) {
    dorv_dev_result_begin();
    emit("done");
    dorv_dev_result_end();
    const uint64_t done = read_result().number;

    dorv_dev_result_begin();
    emit("half");
    // With the result still open the read returns 0 and no text, yet still fills in the number of
    // the last finished result. "half" becomes readable only after the end below.
    const Read r = read_result();
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.number, done);
    EXPECT_EQ(r.text, "");

    dorv_dev_result_end();
    const Read after = read_result();
    EXPECT_EQ(after.ok, 1);
    EXPECT_EQ(after.number, done + 1);
    EXPECT_EQ(after.text, "half");
}

TEST(Result, ClippingKeepsAtMost4096BytesAndMarksACutWithDots) {
    struct Case {
        const char* what;
        std::vector<int64_t> appends;  // lengths of runs of 'a'
        size_t len;
        bool dots;
    };
    const Case cases[] = {
        {"exactly 4096 in one append", {4096}, 4096, false},
        {"exactly 4096 in two appends", {4000, 96}, 4096, false},
        {"4097 in one append", {4097}, 4096, true},
        {"one byte after a full buffer", {4096, 1}, 4096, true},
        {"a cut in the middle of an append", {4000, 200}, 4096, true},
        {"negative and zero lengths append nothing", {10, -5, 0, 3}, 13, false},
    };
    // Longer than the largest single append (4097), so each length in the table stays inside the
    // string. Each append starts again at its first byte, which is harmless because the bytes are
    // all alike.
    const std::string run(5000, 'a');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dorv_dev_result_begin();
        for (int64_t n : c.appends) dorv_dev_emit(run.data(), n);
        dorv_dev_result_end();
        const std::string text = read_result().text;
        // Has to be an ASSERT: with a shorter text, the substr calls below could start past the
        // end and throw.
        ASSERT_EQ(text.size(), c.len);
        // The dots replace the last three kept bytes and are not added after them: 4097 bytes in
        // leave 4093 times 'a' plus "...", 4096 in total. An uncut text ends in "aaa" instead.
        EXPECT_EQ(text.substr(0, c.len - 3), std::string(c.len - 3, 'a'));
        EXPECT_EQ(text.substr(c.len - 3), c.dots ? "..." : "aaa");
    }
    // The mark belongs to one result: the next one starts unmarked.
    EXPECT_EQ(one_result([] { emit("ok"); }), "ok");
}

TEST(Result, QuotedStringEscapesControlBytesAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Tab, newline, return, quote and backslash get short escapes, and other bytes below 0x20
    // become \x with two lowercase digits. 0x7f and above pass through raw. The last input is
    // built with an explicit length of 6 because its first byte is a NUL, which would otherwise
    // end the literal.
    const Case cases[] = {
        {"", "\"\""},
        {"\t\x01\xE9", "\"\\t\\x01\xE9\""},
        {"\n\r\"\\", "\"\\n\\r\\\"\\\\\""},
        {std::string("\x00\x1f\x7f\x80 ~", 6), std::string("\"\\x00\\x1f\x7f\x80 ~\"")},
    };
    for (const Case& c : cases) {
        dorv_dev_result_begin();
        dorv_dev_emit_str(c.in.data(), static_cast<int64_t>(c.in.size()));
        dorv_dev_result_end();
        EXPECT_EQ(read_result().text, c.out) << "input of " << c.in.size() << " bytes";
    }
    dorv_dev_result_begin();
    // A negative length counts as empty: the quotes are still written and the pointer's text is
    // left out.
    dorv_dev_emit_str("ignored", -3);
    dorv_dev_result_end();
    EXPECT_EQ(read_result().text, "\"\"");
}

// Appends outside a begin/end pair still go in, so the cut inside an
// escape is visible before any end writes its dots over it.
TEST(Result, EachPieceOfAQuotedStringIsClippedOnItsOwn) {
    dorv_dev_result_begin();
    dorv_dev_result_end();
    // The empty pair above clears the text and leaves the result closed, so the read is accepted.
    // Then 4094 bytes plus the opening quote make 4095, the backslash of the tab escape fills byte
    // 4096, and the 't' and closing quote are dropped.
    dorv_dev_emit(std::string(4094, 'a').data(), 4094);
    dorv_dev_emit_str("\t", 1);
    const std::string text = read_result().text;
    ASSERT_EQ(text.size(), 4096u);
    EXPECT_EQ(text.substr(4094), "\"\\");
}

TEST(Result, NumbersUseThePrintfForms) {
    struct Case {
        void (*write)();
        const char* out;
    };
    // Both NaN signs print as "nan", while zero and infinity keep theirs. Six significant digits
    // remain, so 123456789 becomes 1.23457e+08. The integer rows take the extremes, where a wrong
    // signedness or width would show.
    const Case cases[] = {
        {[] { dorv_dev_emit_f64(-std::numeric_limits<double>::quiet_NaN()); }, "nan"},
        {[] { dorv_dev_emit_f64(std::numeric_limits<double>::quiet_NaN()); }, "nan"},
        {[] { dorv_dev_emit_f64(0.5); }, "0.5"},
        {[] { dorv_dev_emit_f64(1e20); }, "1e+20"},
        {[] { dorv_dev_emit_f64(-0.0); }, "-0"},
        {[] { dorv_dev_emit_f64(-std::numeric_limits<double>::infinity()); }, "-inf"},
        {[] { dorv_dev_emit_f64(123456789.0); }, "1.23457e+08"},
        {[] { dorv_dev_emit_i64(INT64_MIN); }, "-9223372036854775808"},
        {[] { dorv_dev_emit_i64(-1); }, "-1"},
        {[] { dorv_dev_emit_u64(UINT64_MAX); }, "18446744073709551615"},
        {[] { dorv_dev_emit_u64(0); }, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(one_result(c.write), c.out);
    EXPECT_EQ(one_result([] {
                  dorv_dev_emit_i64(7);
                  emit(" ");
                  dorv_dev_emit_str("x", 1);
              }),
              "7 \"x\"");
}

TEST(Result, ReadCopiesAtMostTheCapacity) {
    dorv_dev_result_begin();
    for (int i = 0; i < 10; ++i) emit("0123456789");
    dorv_dev_result_end();
    // A small capacity is no failure: the read still succeeds and reports the bytes copied, 10 of
    // 100 here and 0 for a capacity of 0.
    Read r = read_result(10);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.text, "0123456789");
    r = read_result(0);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(read_result(1000).text.size(), 100u);
}

// The writer publishes results whose text is a digit d repeated 40 + 7d
// times, and now and then one too long for the buffer (a run of 'z' cut to
// 4093 bytes and "..."). Any copy that mixes two results shows up as a
// wrong byte or a wrong length.
TEST(ResultConcurrency, ReadersAcceptOnlyWholeResults) {
    const std::string run(5000, 'z');
    uint64_t k = 0;
    // Atomic because reads on several threads may add to it. The counter k is plain, so write_once
    // must not run on two threads at once.
    std::atomic<uint64_t> bad{0};
    auto write_once = [&] {
        dorv_dev_result_begin();
        if (++k % 97 == 0) {
            dorv_dev_emit(run.data(), static_cast<int64_t>(run.size()));
        } else {
            // The digit fixes the length, which lets a reader check one against the other. For k =
            // 13 the digit is '3' and n is 61, written as seven pieces of 8 bytes and one of 5.
            const char digit = static_cast<char>('0' + k % 10);
            const int64_t n = 40 + 7 * (digit - '0');
            // Many small appends keep the result half written for longer, which gives readers more
            // chances to meet it in that state.
            for (int64_t i = 0; i < n; i += 8) {
                const std::string piece(static_cast<size_t>(std::min<int64_t>(8, n - i)), digit);
                emit(piece);
            }
        }
        dorv_dev_result_end();
    };
    auto read_once = [&] {
        // One buffer and one last number per reading thread, so the order check below compares a
        // thread only with its own earlier reads.
        thread_local std::string buf(4096, '\0');
        thread_local uint64_t last_number = 0;
        uint64_t number = 0, len = 0;
        // A refused read returns before the checks, since the buffer then holds nothing to judge.
        if (!dorv_dev_result_read(buf.data(), buf.size(), &number, &len)) return false;
        bool whole;
        if (buf[0] == 'z') {
            whole = len == 4096 && buf.compare(0, 4093, run, 0, 4093) == 0 &&
                    buf.compare(4093, 3, "...") == 0;
        } else {
            // A text of '2' must be 54 bytes long. Bytes past len may be left from an earlier,
            // longer read, so the first differing byte only has to lie at or after len; npos, when
            // none differs, passes as well.
            const char digit = buf[0];
            whole = digit >= '0' && digit <= '9' &&
                    len == static_cast<uint64_t>(40 + 7 * (digit - '0')) &&
                    buf.find_first_not_of(digit, 0) >= len;
        }
        // Reading the same result twice is fine, but a number lower than this thread's previous
        // one means an older result came back.
        if (number < last_number) whole = false;
        last_number = number;
        if (!whole) bad.fetch_add(1);
        return true;
    };
    write_once();  // readers never see what earlier tests left
    const dorv::test::ReadCounts counts =
        dorv::test::run_host(3, std::chrono::milliseconds(1200), write_once, read_once,
                             [](uint64_t accepted) { return accepted > 0; });
    printf("result buffer: %llu results written, %llu reads accepted, %llu refused\n",
           static_cast<unsigned long long>(counts.writes),
           static_cast<unsigned long long>(counts.accepted),
           static_cast<unsigned long long>(counts.refused));
    ::testing::Test::RecordProperty("accepted", std::to_string(counts.accepted));
    ::testing::Test::RecordProperty("refused", std::to_string(counts.refused));
    EXPECT_EQ(bad.load(), 0u);
    // Without at least one accepted read, a bad count of zero would prove nothing.
    EXPECT_GT(counts.accepted, 0u);
}

}  // namespace
