// The raylib module of the language: its two compiled colour functions and
// the data it exports for compiled code that names it (colours, window
// flags, the gesture mask, and the values that stand for "none"). Link names
// hold '.', '/' and '-', which C cannot spell, so each symbol is named with
// an asm label.
#include "raylib_module.h"

#include <cstring>

namespace rl {

// Four single bytes with no padding and an alignment of 1. The order of the fields is part of the
// contract: the constants below are initialised by position, and the two functions lay out their
// byte arrays in the same r, g, b, a order.
struct Colour {
    uint8_t r, g, b, a;
};
// Compiled code reads these objects by link name, where no C++ type is checked, so a change of
// size has to stop the build here.
static_assert(sizeof(Colour) == 4);

// raylib's image value: data pointer, then width, height, mipmaps, format.
struct Image {
    void* data;
    int32_t width, height, mipmaps, format;
};
// Holds only with 8-byte pointers: 8 + 4 * 4 = 24, with no padding. With 4-byte pointers the sum
// would be 20 and the build would stop.
static_assert(sizeof(Image) == 24);

// A const at namespace scope has internal linkage by default in C++; extern together with the
// initialiser makes each of these an exported definition that other objects can link to.
extern const Colour black DORV_LINK_NAME("dorv.rl/black") = {0, 0, 0, 255};
extern const Colour white DORV_LINK_NAME("dorv.rl/white") = {255, 255, 255, 255};
extern const Colour lightgray DORV_LINK_NAME("dorv.rl/lightgray") = {200, 200, 200, 255};
extern const Colour gray DORV_LINK_NAME("dorv.rl/gray") = {130, 130, 130, 255};
extern const Colour darkgray DORV_LINK_NAME("dorv.rl/darkgray") = {80, 80, 80, 255};
extern const Colour yellow DORV_LINK_NAME("dorv.rl/yellow") = {253, 249, 0, 255};
extern const Colour gold DORV_LINK_NAME("dorv.rl/gold") = {255, 203, 0, 255};
extern const Colour orange DORV_LINK_NAME("dorv.rl/orange") = {255, 161, 0, 255};
extern const Colour pink DORV_LINK_NAME("dorv.rl/pink") = {255, 109, 194, 255};
extern const Colour red DORV_LINK_NAME("dorv.rl/red") = {230, 41, 55, 255};
extern const Colour maroon DORV_LINK_NAME("dorv.rl/maroon") = {190, 33, 55, 255};
extern const Colour green DORV_LINK_NAME("dorv.rl/green") = {0, 228, 48, 255};
extern const Colour lime DORV_LINK_NAME("dorv.rl/lime") = {0, 158, 47, 255};
extern const Colour darkgreen DORV_LINK_NAME("dorv.rl/darkgreen") = {0, 117, 44, 255};
extern const Colour skyblue DORV_LINK_NAME("dorv.rl/skyblue") = {102, 191, 255, 255};
extern const Colour blue DORV_LINK_NAME("dorv.rl/blue") = {0, 121, 241, 255};
extern const Colour darkblue DORV_LINK_NAME("dorv.rl/darkblue") = {0, 82, 172, 255};
extern const Colour purple DORV_LINK_NAME("dorv.rl/purple") = {200, 122, 255, 255};
extern const Colour violet DORV_LINK_NAME("dorv.rl/violet") = {135, 60, 190, 255};
extern const Colour darkpurple DORV_LINK_NAME("dorv.rl/darkpurple") = {112, 31, 126, 255};
extern const Colour beige DORV_LINK_NAME("dorv.rl/beige") = {211, 176, 131, 255};
extern const Colour brown DORV_LINK_NAME("dorv.rl/brown") = {127, 106, 79, 255};
extern const Colour darkbrown DORV_LINK_NAME("dorv.rl/darkbrown") = {76, 63, 47, 255};
extern const Colour magenta DORV_LINK_NAME("dorv.rl/magenta") = {255, 0, 255, 255};
// Differs from black only in its fourth byte, 0 instead of 255.
extern const Colour blank DORV_LINK_NAME("dorv.rl/blank") = {0, 0, 0, 0};
extern const Colour raywhite DORV_LINK_NAME("dorv.rl/raywhite") = {245, 245, 245, 255};

// Each flag is one distinct bit, so flags combine with a bitwise or: vsync (0x40) with resizable
// (0x4) gives 0x44.
extern const uint32_t flag_vsync_hint DORV_LINK_NAME("dorv.rl/flag-vsync-hint") = 0x40;
extern const uint32_t flag_fullscreen_mode DORV_LINK_NAME("dorv.rl/flag-fullscreen-mode") = 0x2;
extern const uint32_t flag_window_resizable DORV_LINK_NAME("dorv.rl/flag-window-resizable") = 0x4;
extern const uint32_t flag_window_undecorated DORV_LINK_NAME("dorv.rl/flag-window-undecorated") =
    0x8;
extern const uint32_t flag_window_hidden DORV_LINK_NAME("dorv.rl/flag-window-hidden") = 0x80;
extern const uint32_t flag_window_minimized DORV_LINK_NAME("dorv.rl/flag-window-minimized") = 0x200;
extern const uint32_t flag_window_maximized DORV_LINK_NAME("dorv.rl/flag-window-maximized") = 0x400;
extern const uint32_t flag_window_unfocused DORV_LINK_NAME("dorv.rl/flag-window-unfocused") = 0x800;
extern const uint32_t flag_window_topmost DORV_LINK_NAME("dorv.rl/flag-window-topmost") = 0x1000;
extern const uint32_t flag_window_always_run DORV_LINK_NAME("dorv.rl/flag-window-always-run") =
    0x100;
extern const uint32_t flag_window_transparent DORV_LINK_NAME("dorv.rl/flag-window-transparent") =
    0x10;
extern const uint32_t flag_window_highdpi DORV_LINK_NAME("dorv.rl/flag-window-highdpi") = 0x2000;
extern const uint32_t flag_window_mouse_passthrough
    DORV_LINK_NAME("dorv.rl/flag-window-mouse-passthrough") = 0x4000;
extern const uint32_t flag_borderless_windowed_mode
    DORV_LINK_NAME("dorv.rl/flag-borderless-windowed-mode") = 0x8000;
extern const uint32_t flag_msaa_4x_hint DORV_LINK_NAME("dorv.rl/flag-msaa-4x-hint") = 0x20;
extern const uint32_t flag_interlaced_hint DORV_LINK_NAME("dorv.rl/flag-interlaced-hint") = 0x10000;
// The ten lowest bits set, 1023 in decimal; a mask, unlike the single-bit flags above.
extern const uint32_t gesture_all DORV_LINK_NAME("dorv.rl/gesture-all") = 0x3FF;

// The label goes on a declaration ahead of the definition, which then takes the same link name.
// The object is not const, so it is writable, and it starts with a null data pointer and four zero
// fields.
extern Image no_image DORV_LINK_NAME("dorv.rl/no-image");
Image no_image = {};
// The symbol names the pointer variable, not an array: code that links to it must load the pointer
// from there, and finds null at the start.
extern int32_t* default_codepoints DORV_LINK_NAME("dorv.rl/default-codepoints");
int32_t* default_codepoints = nullptr;

}  // namespace rl

extern "C" {

// The link name comes from the declaration in the header, so the header must be included before
// this definition.
int32_t rl_color_to_int(uint8_t r, uint8_t g, uint8_t b, uint8_t a) noexcept {
    // The shim takes a colour by address, so the separate arguments are gathered into four
    // adjacent bytes. The array lives only until this function returns.
    const uint8_t colour[4] = {r, g, b, a};
    return dorv_shim_rl_color_to_int_977a9532(colour);
}

// The caller owns result, which must point to at least 4 writable bytes; no alignment is needed,
// since it is filled bytewise. The same pointer is returned.
uint8_t* rl_color_tint(uint8_t* result, uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint8_t tint_r,
                       uint8_t tint_g, uint8_t tint_b, uint8_t tint_a) noexcept {
    const uint8_t colour[4] = {r, g, b, a};
    const uint8_t tint[4] = {tint_r, tint_g, tint_b, tint_a};
    // The shim writes to this local array, so result is untouched until the call has returned.
    // Zeroing gives every byte a defined value before the copy.
    uint8_t output[4] = {};
    dorv_shim_rl_color_tint_639ced77(colour, tint, output);
    memcpy(result, output, sizeof output);
    return result;
}

}  // extern "C"
