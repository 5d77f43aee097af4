// Numbers to text and back, and the escaped form of a text.
#include <gtest/gtest.h>

#include <dorv/convert.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Goes by the length, so bytes after an embedded NUL are kept in the comparison.
std::string str(const Bytes& b) { return std::string(b.data, static_cast<size_t>(b.len)); }

TEST(TextToInteger, ParsesLikeStrtollOnTheFirst63Bytes) {
    // Values out of range clamp to the nearest limit, and text without digits gives 0. The last
    // two cases fix the cap: after 63 zeros the "1" is byte 64 and is ignored, after 62 zeros it
    // is byte 63 and still counts.
    struct Case {
        std::string text;
        int64_t want;
    } cases[] = {
        {"  42abc", 42},
        {"", 0},
        {"abc", 0},
        {"-17", -17},
        {"\t\n 7", 7},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775809", INT64_MIN},
        {"12\0"
         "34",
         12},
        {std::string(63, '0') + "1", 0},
        {std::string(62, '0') + "1", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dorv_bytes_to_i64(c.text.data(), static_cast<int64_t>(c.text.size())), c.want)
            << c.text;
    EXPECT_EQ(dorv_bytes_to_i64("42", 0), 0);
    EXPECT_EQ(dorv_bytes_to_i64("42", -3), 0);
    EXPECT_EQ(dorv_bytes_to_i64("12345", 3), 123);  // the length, not a NUL, ends the text
}

TEST(TextToFloat, ParsesLikeStrtodOnTheFirst511Bytes) {
    EXPECT_EQ(dorv_bytes_to_f64(" 2.5x", 5), 2.5);
    EXPECT_EQ(dorv_bytes_to_f64("", 0), 0.0);
    EXPECT_EQ(dorv_bytes_to_f64("1e3", -1), 0.0);
    EXPECT_TRUE(std::isinf(dorv_bytes_to_f64("-inf", 4)));
    // 510 spaces and the digit make 511 bytes, all of them read. One more space pushes the digit
    // to byte 512, leaving only blanks to parse, which gives 0.
    const std::string at_cap = std::string(510, ' ') + "5";
    EXPECT_EQ(dorv_bytes_to_f64(at_cap.data(), static_cast<int64_t>(at_cap.size())), 5.0);
    const std::string past_cap = std::string(511, ' ') + "5";
    EXPECT_EQ(dorv_bytes_to_f64(past_cap.data(), static_cast<int64_t>(past_cap.size())), 0.0);
}

TEST(NumberToText, FormatsIntoTheCallersBuffer) {
    char buf[64];
    Bytes out;
    dorv_i64_to_bytes(INT64_MIN, buf, &out);
    // The result is a view into the caller's buffer, so it lasts only until that buffer is reused.
    // The NUL after the text is written but not counted: a sign and 19 digits make length 20.
    EXPECT_EQ(out.data, buf);
    EXPECT_EQ(str(out), "-9223372036854775808");
    EXPECT_EQ(out.len, 20);
    EXPECT_EQ(buf[20], '\0');
    dorv_i64_to_bytes(0, buf, &out);
    EXPECT_EQ(str(out), "0");
    dorv_u64_to_bytes(UINT64_MAX, buf, &out);
    EXPECT_EQ(str(out), "18446744073709551615");
}

TEST(NumberToText, FloatsAsPercentGWithEveryNanAsNan) {
    // printf may show a NaN's sign as "-nan"; the runtime must give the same text for every sign
    // and payload.
    const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
    uint64_t payload_bits = 0x7ff0000000000123ull;  // a signalling NaN with a payload
    double payload_nan;
    memcpy(&payload_nan, &payload_bits, 8);
    // %g keeps six significant digits, so 123456789 becomes 1.23457e+08, and it switches to an
    // exponent below 1e-4. Negative zero keeps its sign.
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {neg_nan, "nan"},
        {payload_nan, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {1e20, "1e+20"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {-0.0, "-0"},
        {123456789.0, "1.23457e+08"},
        {1e-5, "1e-05"},
    };
    char buf[64];
    Bytes out;
    for (const Case& c : cases) {
        dorv_f64_to_bytes(c.value, buf, &out);
        EXPECT_EQ(str(out), c.want);
        EXPECT_EQ(buf[out.len], '\0');
    }
}

TEST(Escape, EscapesControlsQuotesAndBackslashes) {
    Bytes out;
    dorv_escape_bytes("", 0, &out);
    EXPECT_EQ(str(out), "\"\"");
    dorv_escape_bytes("x", -5, &out);
    EXPECT_EQ(str(out), "\"\"");
    // 0x7F and 0x80 pass through as raw bytes, while 0x1B and 0x00 turn into \x and two hex
    // digits. The array has no terminator; its final 0x00 is input like the rest.
    const char in[] = {'a',  '\t', 'b', '\n', '"', '\\', 0x7F, static_cast<char>(0x80),
                       0x1B, '\r', 0x00};
    dorv_escape_bytes(in, sizeof in, &out);
    EXPECT_EQ(str(out), std::string("\"a\\tb\\n\\\"\\\\\x7F\x80\\x1b\\r\\x00\""));
}

TEST(Escape, CutsOffAfter1014InputBytes) {
    // Up to 1014 plain bytes the length is the input plus two quotes. From 1015 on, 1014 bytes are
    // kept and three dots added: 1014 + 3 + 2 = 1019, however long the input is.
    struct Case {
        size_t plain;
        int64_t want_len;
        bool dots;
    } cases[] = {{1013, 1015, false}, {1014, 1016, false}, {1015, 1019, true}, {5000, 1019, true}};
    for (const Case& c : cases) {
        const std::string in(c.plain, 'q');
        Bytes out;
        dorv_escape_bytes(in.data(), static_cast<int64_t>(in.size()), &out);
        ASSERT_EQ(out.len, c.want_len) << c.plain;
        EXPECT_EQ(str(out).substr(static_cast<size_t>(out.len) - 4) == "...\"", c.dots);
        EXPECT_EQ(str(out)[0], '"');
    }
    // The longest form: escapes of four bytes right up to the cut-off.
    const std::string controls(2000, '\x01');
    Bytes out;
    dorv_escape_bytes(controls.data(), static_cast<int64_t>(controls.size()), &out);
    // The cut-off follows the bytes written: 253 escapes take 1012, still below 1014, so a 254th
    // is written whole and brings them to 1016. With the dots and both quotes that makes 1021.
    EXPECT_EQ(out.len, 1 + 254 * 4 + 3 + 1);
    EXPECT_LE(out.len, 1022);
}

// Each call overwrites the previous result, so a caller must copy the text before escaping
// another. The first view reads "two" here because both results have the same length.
TEST(Escape, ReusesOneStaticBuffer) {
    Bytes first, second;
    dorv_escape_bytes("one", 3, &first);
    dorv_escape_bytes("two", 3, &second);
    EXPECT_EQ(first.data, second.data);
    EXPECT_EQ(str(first), "\"two\"");
}

}  // namespace

namespace {

// Integers are printed without printf; they must agree with it everywhere.
TEST(NumberToText, IntegersAgreeWithPrintf) {
    std::vector<int64_t> values = {0,
                                   1,
                                   -1,
                                   9,
                                   10,
                                   99,
                                   100,
                                   101,
                                   -100,
                                   999,
                                   1000,
                                   INT64_MAX,
                                   INT64_MIN,
                                   INT64_MIN + 1,
                                   1234567890123456789};
    // Takes each power of ten and its neighbours, where the digit count changes. The check comes
    // after the values are added and before the multiplication: at 10^18 the loop ends, since
    // another factor of ten would overflow.
    for (int64_t p = 1;; p *= 10) {
        for (int64_t d : {-1, 0, 1}) values.push_back(p + d), values.push_back(-(p + d));
        if (p > INT64_MAX / 10) break;
    }
    char buf[64], want[64];
    Bytes out;
    for (int64_t v : values) {
        dorv_i64_to_bytes(v, buf, &out);
        snprintf(want, sizeof want, "%lld", static_cast<long long>(v));
        EXPECT_EQ(str(out), want);
        EXPECT_EQ(buf[out.len], '\0');
        // Negative values turn into large unsigned ones, -1 into 18446744073709551615, so the same
        // list also covers the upper half of the unsigned range.
        const uint64_t u = static_cast<uint64_t>(v);
        dorv_u64_to_bytes(u, buf, &out);
        snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(u));
        EXPECT_EQ(str(out), want);
    }
}

}  // namespace
