// Conversions between numbers and text and the escaped form, against a
// model written from their rules: the text-to-number caps (511 and 63
// bytes, a NUL ends the text), an integer parser of its own with saturation,
// the decimal and "%g" printers into a 64-byte buffer, and the escape table
// with its cut-off before byte 1015. Escaped forms that were not cut are
// also read back to the bytes they came from.
#include <dorv/convert.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz.h"

namespace {

using dorv::fuzz::Input;

// The text the parsers see: at most cap bytes, ending at a NUL.
std::string capped(const std::string& text, int64_t len, size_t cap) {
    const size_t n = len <= 0 ? 0 : static_cast<size_t>(len) < cap ? static_cast<size_t>(len) : cap;
    std::string s = text.substr(0, n);
    const size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Base-10 integer text: blanks, a sign, the longest run of digits; out of
// range saturates; no digits gives 0.
int64_t model_i64(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    constexpr unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
    unsigned __int128 magnitude = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<unsigned>(s[i] - '0');
        if (magnitude > limit) magnitude = limit + 1;  // saturated; the digits go on
    }
    if (negative) return magnitude >= limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return magnitude >= limit ? INT64_MAX : static_cast<int64_t>(magnitude);
}

std::string model_escape(const std::string& text, int64_t len, bool& cut) {
    std::string out = "\"";
    cut = false;
    for (int64_t i = 0; i < len; ++i) {
        if (out.size() >= 1015) {
            out += "...";
            cut = true;
            break;
        }
        const auto b = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        switch (b) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b < 0x20) out += dorv::fuzz::format("\\x%02x", b);
                else out += static_cast<char>(b);
        }
    }
    return out + "\"";
}

// The bytes an uncut escaped form stands for.
std::string unescape(const std::string& e) {
    std::string out;
    for (size_t i = 1; i + 1 < e.size(); ++i) {
        if (e[i] != '\\') {
            out += e[i];
            continue;
        }
        const char c = e[++i];
        if (c == 't') out += '\t';
        else if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 'x') {
            out += static_cast<char>(std::stoi(e.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// A fresh 64-byte buffer of a marker byte: the printers must write the text
// and one NUL, and nothing past them.
struct Buffer {
    char bytes[64];
    Buffer() { memset(bytes, 0x5A, sizeof bytes); }
    void check(const Bytes& out, const std::string& want, const char* what) const {
        FUZZ_CHECK(out.data == bytes, "%s: the result must point at the buffer", what);
        FUZZ_CHECK(out.len == static_cast<int64_t>(want.size()) &&
                       memcmp(bytes, want.data(), want.size()) == 0,
                   "%s: \"%.*s\" instead of \"%s\"", what, static_cast<int>(out.len), out.data,
                   want.c_str());
        FUZZ_CHECK(bytes[want.size()] == '\0', "%s: no NUL after the text", what);
        for (size_t i = want.size() + 1; i < sizeof bytes; ++i)
            FUZZ_CHECK(bytes[i] == 0x5A, "%s: byte %zu past the NUL was written", what, i);
    }
};

void numbers(Input& in) {
    const int64_t i = in.i64();
    const uint64_t u = in.u64();
    const double d = in.f64();

    char want[32];
    Buffer bi;
    Bytes out{};
    dorv_i64_to_bytes(i, bi.bytes, &out);
    bi.check(out, std::string(want, std::to_chars(want, want + sizeof want, i).ptr), "i64");
    FUZZ_CHECK(dorv_bytes_to_i64(out.data, out.len) == i, "i64 %lld does not read back",
               static_cast<long long>(i));

    Buffer bu;
    dorv_u64_to_bytes(u, bu.bytes, &out);
    bu.check(out, std::string(want, std::to_chars(want, want + sizeof want, u).ptr), "u64");
    // Read back as a signed integer: saturates above the signed range.
    const int64_t back = dorv_bytes_to_i64(out.data, out.len);
    FUZZ_CHECK(back == (u > INT64_MAX ? INT64_MAX : static_cast<int64_t>(u)),
               "u64 %llu reads back as %lld", static_cast<unsigned long long>(u),
               static_cast<long long>(back));

    Buffer bf;
    dorv_f64_to_bytes(d, bf.bytes, &out);
    char g[64];
    const int n = snprintf(g, sizeof g, "%g", d);
    bf.check(out, std::isnan(d) ? std::string("nan") : std::string(g, static_cast<size_t>(n)),
             "f64");
    // Six significant digits: the text reads back within half a unit of the
    // sixth digit, the infinities and zeros exactly.
    const double again = dorv_bytes_to_f64(out.data, out.len);
    if (std::isnan(d)) {
        FUZZ_CHECK(std::isnan(again), "nan reads back as %g", again);
    } else if (std::isinf(d) || d == 0) {
        FUZZ_CHECK(again == d, "%g reads back as %g", d, again);
    } else {
        FUZZ_CHECK(std::fabs(again - d) <= std::fabs(d) * 5.0000001e-6 || std::isinf(again) ||
                       (std::fabs(d) < 1e-300),
                   "%.17g printed as %s reads back as %.17g", d, g, again);
    }
}

void texts(Input& in) {
    // How the length relates to the text: as it is, negative, zero, or a
    // length that stops inside it.
    const uint8_t how = in.byte();
    const std::string text = in.rest();
    int64_t len = static_cast<int64_t>(text.size());
    switch (how % 4) {
        case 1: len = -1 - static_cast<int64_t>(how); break;
        case 2: len = 0; break;
        case 3: len = text.empty() ? 0 : static_cast<int64_t>(how % text.size()); break;
        default: break;
    }
    // The parsers may read only len bytes: hand them a copy of exactly that
    // size, so that a read past it is caught.
    const size_t avail = len > 0 ? static_cast<size_t>(len) : 0;
    std::string exact = text.substr(0, avail);
    exact.shrink_to_fit();
    const char* p = avail > 0 ? exact.data() : text.data();

    const int64_t got_i = dorv_bytes_to_i64(p, len);
    const int64_t want_i = model_i64(capped(text, len, 63));
    FUZZ_CHECK(got_i == want_i, "integer text gives %lld, the model %lld",
               static_cast<long long>(got_i), static_cast<long long>(want_i));

    const double got_f = dorv_bytes_to_f64(p, len);
    const double want_f = strtod(capped(text, len, 511).c_str(), nullptr);
    FUZZ_CHECK(
        memcmp(&got_f, &want_f, sizeof got_f) == 0 || (std::isnan(got_f) && std::isnan(want_f)),
        "float text gives %.17g, the model %.17g", got_f, want_f);

    Bytes esc{};
    dorv_escape_bytes(p, len, &esc);
    bool cut = false;
    const std::string want_e = model_escape(text, len, cut);
    FUZZ_CHECK(esc.len == static_cast<int64_t>(want_e.size()) &&
                   memcmp(esc.data, want_e.data(), want_e.size()) == 0,
               "escaped form of %lld bytes differs (length %lld, model %zu)",
               static_cast<long long>(len), static_cast<long long>(esc.len), want_e.size());
    FUZZ_CHECK(esc.len <= 1022, "escaped form of %lld bytes", static_cast<long long>(esc.len));
    if (!cut) {
        FUZZ_CHECK(unescape(want_e) == text.substr(0, avail),
                   "the escaped form does not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    numbers(in);
    texts(in);
    return 0;
}
