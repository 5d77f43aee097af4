// Environment lookups. The value handed back is the environment's own
// bytes, valid until the environment changes; nothing is copied or allocated.
#include <dorv/clock.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace dorv {
namespace {

constexpr size_t name_buffer_size = 4096;

}  // namespace
}  // namespace dorv

using namespace dorv;

extern "C" {

// A variable that is not set reads as the empty text with length -1; one set
// to the empty text reads as its own empty value with length 0.
const char* dorv_getenv(const char* name, int64_t name_len, int64_t* out_len) noexcept {
    static constinit const char empty[1] = {'\0'};
    *out_len = -1;
    if (static_cast<uint64_t>(name_len) > name_buffer_size - 1) return empty;
    char buf[name_buffer_size];
    const size_t n = static_cast<size_t>(name_len);
    if (n > 0) memcpy(buf, name, n);
    buf[n] = '\0';
    // A NUL inside the name would look up a different variable.
    if (strlen(buf) != n) return empty;
    const char* value = getenv(buf);
    if (value == nullptr) return empty;
    *out_len = static_cast<int64_t>(strlen(value));
    return value;
}

}  // extern "C"
