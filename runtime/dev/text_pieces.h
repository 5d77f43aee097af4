// The texts that results and watch values are built from: numbers in the
// conversions' forms, and the quoted, escaped form of a text. Each piece
// goes through the record's own append, under that record's clipping rule;
// in a quoted text every escaped byte is a piece of its own, so an escape
// that meets the end of the record is cut inside.
#pragma once

#include <cstdint>

#include "rt/internal.h"

namespace dorv {

template <class Append>
inline void append_u64(Append&& append, uint64_t v) noexcept {
    char text[32];
    append(text, rt_format_u64(text, sizeof text, v));
}

template <class Append>
inline void append_i64(Append&& append, int64_t v) noexcept {
    char text[32];
    append(text, rt_format_i64(text, sizeof text, v));
}

template <class Append>
inline void append_f64(Append&& append, double v) noexcept {
    char text[64];
    append(text, rt_format_f64(text, sizeof text, v));
}

template <class Append>
inline void append_quoted(Append&& append, const void* data, int64_t len) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(data);
    append("\"", 1);
    for (int64_t i = 0; i < len; ++i) {
        const EscapedByte e = rt_escape_byte(bytes[i]);
        append(e.bytes, e.len);
    }
    append("\"", 1);
}

}  // namespace dorv
