/** @file
 * The raylib shims: one function per bound raylib function.
 *
 * A shim turns compiled code's values into what raylib takes and calls
 * it. Text arrives as a pointer and a length and is handed on as a
 * NUL-terminated copy. Colours arrive as a pointer to four bytes r, g, b,
 * a and are passed by value. A shim's name is dorv_shim_, then the
 * binding's name in the language (rl/text-length) with _ for / and -, then
 * _ and an 8-hex-digit tag. */
#ifndef DORV_SHIM_H
#define DORV_SHIM_H

#include "types.h"

DORV_BEGIN_DECLS

/** SetRandomSeed(seed). */
DORV_API void dorv_shim_rl_set_random_seed_9fb3ba00(uint32_t seed) DORV_NOEXCEPT;
/** Returns GetRandomValue(min, max). */
DORV_API int32_t dorv_shim_rl_get_random_value_efdac060(int32_t min, int32_t max) DORV_NOEXCEPT;
/** Returns ColorToInt of the four bytes at colour. */
DORV_API int32_t dorv_shim_rl_color_to_int_977a9532(const void* colour) DORV_NOEXCEPT;
/** Stores ColorTint(colour, tint) in the four bytes at output. */
DORV_API void dorv_shim_rl_color_tint_639ced77(const void* colour, const void* tint,
                                               void* output) DORV_NOEXCEPT;
/** Returns TextLength of a NUL-terminated copy of the text (length <= 0 is
 *  the empty text). A copy of 256 bytes or more comes from the heap; when
 *  that is refused, the first 255 bytes are measured. A NUL inside the text
 *  ends the process with dorv_shim_nul_fail's report. */
DORV_API uint32_t dorv_shim_rl_text_length_ae894a63(const char* text, int64_t length) DORV_NOEXCEPT;
/** Reports "BINDING: a string passed to C contains a NUL byte ..." for the
 *  binding's name in the language (rl/text-length, NUL-terminated). The
 *  fatal exit ends the process with status 134. */
DORV_API DORV_NORETURN void dorv_shim_nul_fail(const char* binding) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
