/* The raylib shims. Text arrives as pointer and length, colours as a
 * pointer to four bytes r, g, b, a; the 8-hex-digit tag is part of each name. */
#ifndef DORV_SHIM_H
#define DORV_SHIM_H

#include "types.h"

DORV_BEGIN_DECLS

DORV_API void dorv_shim_rl_set_random_seed_9fb3ba00(uint32_t seed) DORV_NOEXCEPT;
DORV_API int32_t dorv_shim_rl_get_random_value_efdac060(int32_t min, int32_t max) DORV_NOEXCEPT;
DORV_API int32_t dorv_shim_rl_color_to_int_977a9532(const void* colour) DORV_NOEXCEPT;
DORV_API void dorv_shim_rl_color_tint_639ced77(const void* colour, const void* tint,
                                               void* output) DORV_NOEXCEPT;
DORV_API uint32_t dorv_shim_rl_text_length_ae894a63(const char* text,
                                                    int64_t length) DORV_NOEXCEPT;
/* A NUL inside text handed to a shim; binding is the shim's name in the
 * language (rl/text-length). */
DORV_API DORV_NORETURN void dorv_shim_nul_fail(const char* binding) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
