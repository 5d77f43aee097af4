/** @file
 * Macros shared by the public headers: C linkage, export, noexcept and
 * noreturn.
 *
 * Every header in this folder is plain C. It compiles as C11 and as C++17
 * or C++20, under GCC and clang. Under C++ every declaration has C
 * linkage and is `noexcept`: no runtime function throws.
 *
 * Each function's comment says what it does and what it returns. Where it
 * applies, it also says which condition the function can signal and which
 * report ends the process. A condition is offered to the handlers through
 * the caller's transfer slot, the last argument. A report goes to standard
 * error and the process ends with status 134. The comment also says who
 * owns the memory the function takes or gives. "site" is the site text:
 * a pointer and a signed 64-bit length naming the calling source site. A
 * report begins with it. */
#ifndef DORV_EXPORT_H
#define DORV_EXPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/** Marks an entry point of the runtime: default visibility in a library
 *  built with hidden visibility. */
#define DORV_API __attribute__((visibility("default")))

/** Marks a function that never returns. The GNU spelling goes before or
 *  after DORV_API, in C and in C++. The standard C++ attribute would have
 *  to come first, and clang rejects it after a GNU attribute. */
#define DORV_NORETURN __attribute__((__noreturn__))

/** Gives a declaration the link name `name`, which C cannot spell
 *  ("dorv.main", "dorv.rl/color-tint"): `extern const double pi_f64
 *  DORV_LINK_NAME("dorv.pi-f64");`. GCC hands the label to the assembler
 *  as it is written, so it must carry the quotes that keep '.', '/' and '-'
 *  one symbol. clang quotes a symbol that needs it itself, and would keep
 *  written quotes as part of the name. */
#if defined(__clang__)
#define DORV_LINK_NAME(name) __asm__(name)
#else
#define DORV_LINK_NAME(name) __asm__("\"" name "\"")
#endif

#ifdef __cplusplus
/** Opens a block of declarations with C linkage (nothing in C). */
#define DORV_BEGIN_DECLS extern "C" {
/** Closes the block DORV_BEGIN_DECLS opened. */
#define DORV_END_DECLS }
/** `noexcept` in C++, nothing in C: no runtime function throws. */
#define DORV_NOEXCEPT noexcept
#else
#define DORV_BEGIN_DECLS
#define DORV_END_DECLS
#define DORV_NOEXCEPT
#endif

/** Marks an inline fast path of the headers (vec_inline.h, hash_inline.h,
 *  map_inline.h): static, so that every translation unit has its own copy
 *  and no symbol is exported, and always inlined, so that a loop over it
 *  makes no call unless it takes the road to the entry point. */
#define DORV_INLINE static inline __attribute__((always_inline))
/** constexpr in C++, so that an inline helper can name constants there;
 *  nothing in C. */
#ifdef __cplusplus
#define DORV_CONSTEXPR constexpr
#else
#define DORV_CONSTEXPR
#endif
/** Tells the compiler which way a fast path's test usually goes. */
#define DORV_LIKELY(x) __builtin_expect(!!(x), 1)

#endif
