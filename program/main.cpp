// The program module raylib-imported: the process entry and the main
// routine, as compiled from the program's source. It seeds raylib's random
// generator, calls four more raylib functions through the shims and the
// raylib module, and writes each integer result on a line of its own.
#include <dorv/convert.h>
#include <dorv/process.h>

#include <cstdint>

#include "raylib_module.h"

namespace {

void write_number(int64_t value) noexcept {
    char buffer[64] = {};
    Bytes text;
    dorv_i64_to_bytes(value, buffer, &text);
    dorv_write_stdout(text.data, text.len);
    dorv_write_stdout("\n", 1);
}

}  // namespace

extern "C" int32_t dorv_main(RestartNode** slot) noexcept DORV_LINK_NAME("dorv.main");

extern "C" int32_t dorv_main(RestartNode** slot) noexcept {
    dorv_shim_rl_set_random_seed_9fb3ba00(12345);
    write_number(dorv_shim_rl_get_random_value_efdac060(10, 10));
    write_number(dorv_shim_rl_text_length_ae894a63("hello", 5));

    const int32_t colour_int = rl_color_to_int(0x11, 0x22, 0x33, 0x44);
    if (*slot != nullptr) return 0;
    write_number(colour_int);

    uint8_t tinted[4];
    rl_color_tint(tinted, 255, 255, 255, 255, 0x11, 0x22, 0x33, 0x44);
    if (*slot != nullptr) return 0;
    for (uint8_t component : tinted) write_number(component);
    return 0;
}

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    RestartNode* slot = nullptr;
    dorv_main(&slot);
    dorv_exit(0);
}
