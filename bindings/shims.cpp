// The raylib shims: one exported function per bound raylib function. They
// turn compiled code's values (text as pointer and length, colours as a
// pointer to four bytes) into what raylib takes, call it, and hand back the
// result. raylib's own header is not needed: the five functions and Color
// are declared here as raylib 5.5 defines them.
#include <dorv/shim.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rt/internal.h"

namespace {

struct Color {
    unsigned char r, g, b, a;
};
static_assert(sizeof(Color) == 4);

extern "C" {
void SetRandomSeed(unsigned int seed);
int GetRandomValue(int min, int max);
unsigned int TextLength(const char* text);
int ColorToInt(Color color);
Color ColorTint(Color color, Color tint);
}

Color load_color(const void* four_bytes) noexcept {
    Color c;
    memcpy(&c, four_bytes, sizeof c);
    return c;
}

constexpr int64_t stack_text = 256;  // texts shorter than this are copied on the stack

}  // namespace

extern "C" {

void dorv_shim_nul_fail(const char* binding) noexcept {
    dorv::rt_flush_out();
    fprintf(stderr,
            "%s: a string passed to C contains a NUL byte \xE2\x80\x94 C reads to the first one, "
            "so the value this function would act on is a prefix of the one passed. Remove the "
            "NUL before the call.\n",
            binding);
    dorv::rt_die();
}

void dorv_shim_rl_set_random_seed_9fb3ba00(uint32_t seed) noexcept { SetRandomSeed(seed); }

int32_t dorv_shim_rl_get_random_value_efdac060(int32_t min, int32_t max) noexcept {
    return GetRandomValue(min, max);
}

int32_t dorv_shim_rl_color_to_int_977a9532(const void* colour) noexcept {
    return ColorToInt(load_color(colour));
}

void dorv_shim_rl_color_tint_639ced77(const void* colour, const void* tint, void* output) noexcept {
    const Color result = ColorTint(load_color(colour), load_color(tint));
    memcpy(output, &result, sizeof result);
}

// raylib reads NUL-terminated text, so the bytes are copied with a NUL after
// them: on the stack when short, else on the heap. A NUL inside the text
// would make raylib act on a prefix of it, which is fatal instead.
uint32_t dorv_shim_rl_text_length_ae894a63(const char* text, int64_t length) noexcept {
    char local[stack_text];
    local[0] = '\0';
    if (length <= 0) return TextLength(local);
    if (memchr(text, '\0', static_cast<size_t>(length)) != nullptr)
        dorv_shim_nul_fail("rl/text-length");
    char* copy = local;
    int64_t n = length;
    if (length >= stack_text) {
        // length + 1 must not wrap.
        copy = length < INT64_MAX ? static_cast<char*>(malloc(static_cast<size_t>(length) + 1))
                                  : nullptr;
        if (copy == nullptr) {
            copy = local;  // heap exhaustion: measure the first 255 bytes
            n = stack_text - 1;
        }
    }
    memcpy(copy, text, static_cast<size_t>(n));
    copy[n] = '\0';
    const uint32_t result = TextLength(copy);
    if (copy != local) free(copy);
    return result;
}

}  // extern "C"
