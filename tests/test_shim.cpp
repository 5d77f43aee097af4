// The raylib shims, the text shim above all: how text is handed to raylib.
#include <gtest/gtest.h>

#include <dorv/shim.h>

#include <cstdlib>
#include <string>

#include "support/capture.h"
#include "support/exhaust.h"

namespace {

using dorv::test::run_child;

// Compared byte for byte with the child's error output, final newline included. The three escaped
// bytes are the UTF-8 form of a dash.
const std::string nul_message =
    "rl/text-length: a string passed to C contains a NUL byte \xE2\x80\x94 C reads to the first "
    "one, so the value this function would act on is a prefix of the one passed. Remove the NUL "
    "before the call.\n";

TEST(TextShim, MeasuresTheBytesGiven) {
    // Lengths crowd around 255 and 256 because texts above 255 bytes take another path through the
    // shim.
    for (size_t n : {1u, 5u, 254u, 255u, 256u, 257u, 5000u}) {
        const std::string text(n, 'x');
        EXPECT_EQ(dorv_shim_rl_text_length_ae894a63(text.data(), static_cast<int64_t>(n)), n);
    }
    // Byte 5 is a space and not a terminator, so the result must come from the length passed and
    // not from a scan for the NUL.
    EXPECT_EQ(dorv_shim_rl_text_length_ae894a63("hello world", 5), 5u);
}

TEST(TextShim, EmptyOrNegativeLengthNeverReadsThePointer) {
    // An address no ordinary process has mapped: one read through it would crash the test.
    const char* unreadable = reinterpret_cast<const char*>(16);
    EXPECT_EQ(dorv_shim_rl_text_length_ae894a63(unreadable, 0), 0u);
    EXPECT_EQ(dorv_shim_rl_text_length_ae894a63(unreadable, -7), 0u);
}

TEST(TextShim, ANulAnywhereIsFatal) {
    // The length passed is at + 1, so the NUL is the last byte given. Position 0 gives a text of
    // just a NUL, 254 one of 255 bytes, and 299 one of 300, which covers both the short and the
    // long path.
    for (size_t at : {0u, 3u, 254u, 299u}) {
        const auto run = run_child([&] {
            std::string text(300, 'y');
            text[at] = '\0';
            dorv_shim_rl_text_length_ae894a63(text.data(), static_cast<int64_t>(at + 1));
        });
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 134);
        EXPECT_EQ(run.err, nul_message) << at;
        EXPECT_EQ(run.out, "");
    }
}

TEST(TextShim, ShortTextsUseTheStackLongOnesTheHeap) {
#ifdef DORV_UNDER_SANITIZER
    GTEST_SKIP() << "exhausting the heap needs the plain allocator";
#else
    // With the heap exhausted a long text is measured truncated to 255
    // bytes, which shows that it went through the heap; a short one is not.
    const auto run = run_child([] {
        // Both strings are built before the heap runs out, because they need heap storage
        // themselves.
        const std::string short_text(255, 's'), long_text(300, 'l');
        fputs("measured:", stderr);  // stderr is unbuffered: nothing to allocate later
        dorv::test::exhaust_heap();
        fprintf(stderr, " %u %u\n", dorv_shim_rl_text_length_ae894a63(short_text.data(), 255),
                dorv_shim_rl_text_length_ae894a63(long_text.data(), 300));
    });
    EXPECT_EQ(run.err, "measured: 255 255\n");
#endif
}

TEST(ColourShims, PassFourBytesAsOneColour) {
    const unsigned char colour[4] = {0x11, 0x22, 0x33, 0x44};
    // The first byte lands in the highest place: 0x11 becomes the top byte of the integer.
    EXPECT_EQ(dorv_shim_rl_color_to_int_977a9532(colour), 0x11223344);
    const unsigned char white[4] = {255, 255, 255, 255};
    unsigned char out[4] = {};
    // Tinting white by a colour yields that colour, so the output shows whether all four bytes
    // crossed the call in order.
    dorv_shim_rl_color_tint_639ced77(white, colour, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\x11\x22\x33\x44"));
}

TEST(RandomShims, SeedMakesTheSequenceRepeat) {
    dorv_shim_rl_set_random_seed_9fb3ba00(7);
    const int a = dorv_shim_rl_get_random_value_efdac060(0, 1000000);
    dorv_shim_rl_set_random_seed_9fb3ba00(7);
    EXPECT_EQ(dorv_shim_rl_get_random_value_efdac060(0, 1000000), a);
    // With equal bounds only one value is possible, so both ends of the range are inclusive.
    EXPECT_EQ(dorv_shim_rl_get_random_value_efdac060(10, 10), 10);
}

}  // namespace
