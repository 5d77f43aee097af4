// The program as a newcomer runs it, with raylib itself as the oracle; its
// symbol table; and the values behind the module's link names.
#include <dorv/export.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "support/capture.h"

extern "C" {
// Declared by hand in place of raylib's header. It is passed and returned by value, so its four
// bytes and their order must match the library's own struct.
struct Color {
    unsigned char r, g, b, a;
};
// C linkage carries no parameter types, so the linker cannot notice a signature here that differs
// from the library's. A change in raylib has to be followed by hand.
void SetRandomSeed(unsigned int seed);
int GetRandomValue(int min, int max);
unsigned int TextLength(const char* text);
int ColorToInt(Color color);
Color ColorTint(Color color, Color tint);
}

namespace {

using dorv::test::run_process;

// Builds the expected output by calling raylib in the test's own process, in the order the program
// prints: random value, text length, packed colour, then the four tinted components. That is 1 + 1
// + 1 + 4 = 7 lines, each a decimal number and a newline.
std::string raylib_oracle() {
    std::string lines;
    auto line = [&](long long v) { lines += std::to_string(v) + "\n"; };
    SetRandomSeed(12345);
    // The range from 10 to 10 holds a single value, so the line is "10" whatever the seed or the
    // generator does.
    line(GetRandomValue(10, 10));
    line(TextLength("hello"));
    const Color c{0x11, 0x22, 0x33, 0x44};
    // Four different components, so that two of them swapped would change the packed number:
    // 0x11223344 prints as 287454020.
    line(ColorToInt(c));
    const Color t = ColorTint(Color{255, 255, 255, 255}, c);
    line(t.r), line(t.g), line(t.b), line(t.a);
    return lines;
}

// The program must print the oracle's text exactly, with a clean exit and nothing on standard
// error. The line count is checked apart from the text, so a change to the oracle that adds or
// drops a line is noticed too.
TEST(Program, PrintsRaylibsOwnSevenResults) {
    const auto run = run_process({DORV_PROGRAM});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, raylib_oracle());
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 7);
}

// Collects the third column of nm's output. Undefined symbols, which have no address column, are
// left out by the option; the kind letter is read but not kept, so local and global symbols count
// alike. If nm cannot be started the set is empty and every lookup in the test below fails.
std::set<std::string> program_symbols() {
    std::set<std::string> names;
    const std::string cmd = std::string("nm --defined-only ") + DORV_PROGRAM;
    FILE* nm = popen(cmd.c_str(), "r");
    char line[512];
    while (nm != nullptr && fgets(line, sizeof line, nm) != nullptr) {
        char addr[64], kind[8], name[400];
        // Each width is one less than its array, leaving room for the terminator. Only lines with
        // all three fields are taken.
        if (sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) names.insert(name);
    }
    if (nm != nullptr) pclose(nm);
    return names;
}

// Checks names only, not kinds or values; the values are compared in ProgramModule below. Each
// list goes with a prefix, so "black" is looked up as "dorv.rl/black" and "main" as "dorv.main",
// while the shim names are looked up as they stand.
TEST(Program, SymbolTableHoldsEveryLinkName) {
    const char* colours[] = {"black",  "white",      "lightgray", "gray",  "darkgray",  "yellow",
                             "gold",   "orange",     "pink",      "red",   "maroon",    "green",
                             "lime",   "darkgreen",  "skyblue",   "blue",  "darkblue",  "purple",
                             "violet", "darkpurple", "beige",     "brown", "darkbrown", "magenta",
                             "blank",  "raywhite"};
    // Ends with names that are not flags, such as "no-image" and "color-tint"; they are here
    // because they share the "dorv.rl/" prefix.
    const char* flags[] = {"flag-vsync-hint",
                           "flag-fullscreen-mode",
                           "flag-window-resizable",
                           "flag-window-undecorated",
                           "flag-window-hidden",
                           "flag-window-minimized",
                           "flag-window-maximized",
                           "flag-window-unfocused",
                           "flag-window-topmost",
                           "flag-window-always-run",
                           "flag-window-transparent",
                           "flag-window-highdpi",
                           "flag-window-mouse-passthrough",
                           "flag-borderless-windowed-mode",
                           "flag-msaa-4x-hint",
                           "flag-interlaced-hint",
                           "gesture-all",
                           "no-image",
                           "default-codepoints",
                           "color-to-int",
                           "color-tint"};
    const char* core[] = {"main",
                          "pi-f32",
                          "pi-f64",
                          "tau-f32",
                          "tau-f64",
                          "rand-state",
                          "gensym-n",
                          "file-missing",
                          "file-denied",
                          "file-io",
                          "file-unsupported",
                          "file-op-read",
                          "file-op-write",
                          "file-op-delete",
                          "file-op-rename",
                          "file-op-mkdir",
                          "ns-per-microsecond",
                          "ns-per-millisecond",
                          "ns-per-second"};
    // Taken once and searched for every name, so nm runs a single time.
    const auto names = program_symbols();
    for (const char* c : colours) EXPECT_TRUE(names.count(std::string("dorv.rl/") + c)) << c;
    for (const char* f : flags) EXPECT_TRUE(names.count(std::string("dorv.rl/") + f)) << f;
    for (const char* c : core) EXPECT_TRUE(names.count(std::string("dorv.") + c)) << c;
    for (const char* shim :
         {"dorv_shim_rl_set_random_seed_9fb3ba00", "dorv_shim_rl_get_random_value_efdac060",
          "dorv_shim_rl_color_to_int_977a9532", "dorv_shim_rl_color_tint_639ced77",
          "dorv_shim_rl_text_length_ae894a63", "dorv_shim_nul_fail"})
        EXPECT_TRUE(names.count(shim)) << shim;
}

}  // namespace

// The module's data, reached by link name as compiled code reaches it.
using Colour = unsigned char[4];
// Link names hold characters such as '/', '.' and '-' that no C++ identifier can, so each object
// gets a C++ name here and its symbol from the macro. The declarations stand outside the unnamed
// namespace, which would give them internal linkage, and the const ones need extern for the same
// reason.
extern const Colour rl_black DORV_LINK_NAME("dorv.rl/black");
extern const Colour rl_maroon DORV_LINK_NAME("dorv.rl/maroon");
extern const Colour rl_skyblue DORV_LINK_NAME("dorv.rl/skyblue");
extern const Colour rl_blank DORV_LINK_NAME("dorv.rl/blank");
extern const Colour rl_raywhite DORV_LINK_NAME("dorv.rl/raywhite");
extern const uint32_t rl_vsync DORV_LINK_NAME("dorv.rl/flag-vsync-hint");
extern const uint32_t rl_passthrough DORV_LINK_NAME("dorv.rl/flag-window-mouse-passthrough");
extern const uint32_t rl_interlaced DORV_LINK_NAME("dorv.rl/flag-interlaced-hint");
extern const uint32_t rl_gestures DORV_LINK_NAME("dorv.rl/gesture-all");
extern unsigned char rl_no_image[24] DORV_LINK_NAME("dorv.rl/no-image");
// The object is the pointer itself; the test compares its value with null and does not read
// through it.
extern void* rl_default_codepoints DORV_LINK_NAME("dorv.rl/default-codepoints");
extern const float core_pi_f32 DORV_LINK_NAME("dorv.pi-f32");
extern const double core_pi_f64 DORV_LINK_NAME("dorv.pi-f64");
extern const float core_tau_f32 DORV_LINK_NAME("dorv.tau-f32");
extern const double core_tau_f64 DORV_LINK_NAME("dorv.tau-f64");
// This and the counter below are writable. The test compares them with their starting values, so
// it holds only while nothing in this process has changed them.
extern uint64_t core_rand_state DORV_LINK_NAME("dorv.rand-state");
extern int64_t core_gensym_n DORV_LINK_NAME("dorv.gensym-n");
extern "C" int32_t rl_color_to_int(uint8_t, uint8_t, uint8_t, uint8_t)
    DORV_LINK_NAME("dorv.rl/color-to-int");
// Takes the result's address first, then the four components of the colour and the four of the
// tint, one byte each. The types must be kept in step with the function by hand, as the linker
// does not compare them.
extern "C" uint8_t* rl_color_tint(uint8_t*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                                  uint8_t, uint8_t) DORV_LINK_NAME("dorv.rl/color-tint");

namespace {

// Copies the representation with memcpy, since reading a float through an integer pointer would
// break the aliasing rules.
uint32_t bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

TEST(ProgramModule, ConstantsHoldTheirValues) {
    auto rgba = [](const Colour& c) {
        // to_string turns each unsigned char into a decimal number; appended directly it would be
        // a raw character.
        return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) +
               " " + std::to_string(c[3]);
    };
    EXPECT_EQ(rgba(rl_black), "0 0 0 255");
    EXPECT_EQ(rgba(rl_maroon), "190 33 55 255");
    EXPECT_EQ(rgba(rl_skyblue), "102 191 255 255");
    EXPECT_EQ(rgba(rl_blank), "0 0 0 0");
    EXPECT_EQ(rgba(rl_raywhite), "245 245 245 255");
    // Bits 6, 14 and 16. The last does not fit in 16 bits, so a narrower constant would lose it.
    EXPECT_EQ(rl_vsync, 0x40u);
    EXPECT_EQ(rl_passthrough, 0x4000u);
    EXPECT_EQ(rl_interlaced, 0x10000u);
    // The ten low bits, 1023 in decimal.
    EXPECT_EQ(rl_gestures, 0x3FFu);
    for (unsigned char b : rl_no_image) EXPECT_EQ(b, 0);
    EXPECT_EQ(rl_default_codepoints, nullptr);
    // Compared by bits, so a value off by one unit in the last place fails. The two patterns
    // differ by 0x00800000, one step of the exponent, which makes tau exactly twice pi.
    EXPECT_EQ(bits(core_pi_f32), 0x40490FDBu);
    EXPECT_EQ(bits(core_tau_f32), 0x40C90FDBu);
    EXPECT_EQ(core_pi_f64, 3.141592653589793);
    EXPECT_EQ(core_tau_f64, 6.283185307179586);
    EXPECT_EQ(core_rand_state, 0x5851F42D4C957F2Dull);
    EXPECT_EQ(core_gensym_n, 0);
}

TEST(ProgramModule, ColourFunctionsPassComponentsInOrder) {
    // Read as a little-endian word, r = 0x11 is the first byte and a = 0x44 the last.
    EXPECT_EQ(rl_color_to_int(0x11, 0x22, 0x33, 0x44), ColorToInt(Color{0x11, 0x22, 0x33, 0x44}));
    // Fixes the order without raylib: the first argument lands in the top byte and the last in the
    // lowest.
    EXPECT_EQ(rl_color_to_int(1, 2, 3, 4), 0x01020304);
    // Filled with 9 so that a component left unwritten would differ from the tint's result. The
    // caller owns this storage, and the call must return its address.
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(rl_color_tint(out, 255, 255, 255, 255, 0x11, 0x22, 0x33, 0x44), out);
    const Color t = ColorTint(Color{255, 255, 255, 255}, Color{0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(out[0], t.r);
    EXPECT_EQ(out[1], t.g);
    EXPECT_EQ(out[2], t.b);
    EXPECT_EQ(out[3], t.a);
}

}  // namespace
