/* Shared macros of the public headers: C linkage, export, noexcept, noreturn.
 * Every header of this folder is plain C and compiles as C11 or C++20. */
#ifndef DORV_EXPORT_H
#define DORV_EXPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define DORV_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define DORV_BEGIN_DECLS extern "C" {
#define DORV_END_DECLS }
#define DORV_NOEXCEPT noexcept
#define DORV_NORETURN [[noreturn]]
#else
#define DORV_BEGIN_DECLS
#define DORV_END_DECLS
#define DORV_NOEXCEPT
#define DORV_NORETURN _Noreturn
#endif

#endif
