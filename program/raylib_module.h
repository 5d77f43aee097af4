// The raylib module's two compiled colour functions, as the program module
// calls them: aggregates travel as their fields, results through a pointer.
#pragma once

#include <dorv/shim.h>

extern "C" {
int32_t rl_color_to_int(uint8_t r, uint8_t g, uint8_t b, uint8_t a) noexcept
    DORV_LINK_NAME("dorv.rl/color-to-int");
uint8_t* rl_color_tint(uint8_t* result, uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint8_t tint_r,
                       uint8_t tint_g, uint8_t tint_b, uint8_t tint_a) noexcept
    DORV_LINK_NAME("dorv.rl/color-tint");
}
