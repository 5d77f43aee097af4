// Conversions between numbers and text, and the quoted, escaped form of a
// text. Nothing here allocates: parsing copies into a stack buffer, printing
// writes into the caller's 64-byte buffer, escaping into one static buffer.
#include <dorv/convert.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace dorv {
namespace {

constexpr int64_t float_text_cap = 511;  // bytes of a text read as a float
constexpr int64_t int_text_cap = 63;     // bytes of a text read as an integer
constexpr size_t number_buffer = 64;     // the caller's buffer for printing

constexpr size_t escaped_size = 1024;
constexpr int64_t escape_cutoff = 1015;  // no byte is escaped from this position on
constinit char escaped[escaped_size];

// Copies at most cap bytes of text and a NUL into buf.
void copy_capped(char* buf, const char* text, int64_t len, int64_t cap) noexcept {
    const int64_t n = len <= 0 ? 0 : len < cap ? len : cap;
    if (n > 0) memcpy(buf, text, static_cast<size_t>(n));
    buf[n] = '\0';
}

// snprintf's result as the length of the text it really stored.
int64_t stored_length(int r, size_t cap) noexcept {
    if (r < 0) return 0;
    return static_cast<size_t>(r) >= cap ? static_cast<int64_t>(cap) - 1 : r;
}

// The decimal text of a sign and a magnitude, as "%lld" and "%llu" print it,
// cut to cap - 1 bytes and NUL-terminated like snprintf's. Integers are
// printed without snprintf: watch setters and results print them in a
// program's hot loops, and two digits per division is several times faster.
int64_t write_decimal(char* buf, size_t cap, bool negative, uint64_t magnitude) noexcept {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char digits[20];
    char* p = digits + sizeof digits;
    while (magnitude >= 100) {
        const uint64_t pair = magnitude % 100;
        magnitude /= 100;
        p -= 2;
        memcpy(p, pairs + 2 * pair, 2);
    }
    if (magnitude >= 10) {
        p -= 2;
        memcpy(p, pairs + 2 * magnitude, 2);
    } else {
        *--p = static_cast<char>('0' + magnitude);
    }
    if (negative) *--p = '-';
    if (cap == 0) return 0;
    size_t len = static_cast<size_t>(digits + sizeof digits - p);
    if (len > cap - 1) len = cap - 1;
    memcpy(buf, p, len);
    buf[len] = '\0';
    return static_cast<int64_t>(len);
}

}  // namespace

int64_t rt_format_i64(char* buf, size_t cap, int64_t v) noexcept {
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return write_decimal(buf, cap, v < 0, magnitude);
}

int64_t rt_format_u64(char* buf, size_t cap, uint64_t v) noexcept {
    return write_decimal(buf, cap, false, v);
}

int64_t rt_format_f64(char* buf, size_t cap, double v) noexcept {
    if (std::isnan(v)) return stored_length(snprintf(buf, cap, "nan"), cap);
    return stored_length(snprintf(buf, cap, "%g", v), cap);
}

EscapedByte rt_escape_byte(uint8_t b) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    switch (b) {
        case '\t': return {{'\\', 't'}, 2};
        case '\n': return {{'\\', 'n'}, 2};
        case '\r': return {{'\\', 'r'}, 2};
        case '"': return {{'\\', '"'}, 2};
        case '\\': return {{'\\', '\\'}, 2};
        default: break;
    }
    if (b < 0x20) return {{'\\', 'x', hex[b >> 4], hex[b & 15]}, 4};
    return {{static_cast<char>(b)}, 1};
}

}  // namespace dorv

using namespace dorv;

extern "C" {

double dorv_bytes_to_f64(const char* text, int64_t len) noexcept {
    char buf[float_text_cap + 1];
    copy_capped(buf, text, len, float_text_cap);
    return strtod(buf, nullptr);
}

int64_t dorv_bytes_to_i64(const char* text, int64_t len) noexcept {
    char buf[int_text_cap + 1];
    copy_capped(buf, text, len, int_text_cap);
    return strtoll(buf, nullptr, 10);
}

void dorv_f64_to_bytes(double value, char* buffer64, Bytes* out) noexcept {
    *out = {buffer64, rt_format_f64(buffer64, number_buffer, value)};
}

void dorv_i64_to_bytes(int64_t value, char* buffer64, Bytes* out) noexcept {
    *out = {buffer64, rt_format_i64(buffer64, number_buffer, value)};
}

void dorv_u64_to_bytes(uint64_t value, char* buffer64, Bytes* out) noexcept {
    *out = {buffer64, rt_format_u64(buffer64, number_buffer, value)};
}

// The cut-off test comes before each byte, so "..." appears only when input
// remains unshown; the longest form, 1 + 1014 + 4 + 3, fits in 1024 bytes.
void dorv_escape_bytes(const char* text, int64_t len, Bytes* out) noexcept {
    int64_t p = 0;
    escaped[p++] = '"';
    for (int64_t i = 0; i < len; ++i) {
        if (p >= escape_cutoff) {
            memcpy(escaped + p, "...", 3);
            p += 3;
            break;
        }
        const EscapedByte e = rt_escape_byte(static_cast<uint8_t>(text[i]));
        memcpy(escaped + p, e.bytes, static_cast<size_t>(e.len));
        p += e.len;
    }
    escaped[p++] = '"';
    *out = {escaped, p};
}

}  // extern "C"
