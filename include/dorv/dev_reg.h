/* The allocation registry: blocks that compiled code asks to track, their
 * deaths, lookups by address, grouping by type, and the leak report. */
#ifndef DORV_DEV_REG_H
#define DORV_DEV_REG_H

#include "map.h"
#include "vec.h"

DORV_BEGIN_DECLS

DORV_API void dorv_dev_reg_enable(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_reg_enabled(void) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_reg_overflowed(void) DORV_NOEXCEPT;
DORV_API void dorv_dev_reg_note(uint64_t addr, int64_t size, int64_t elem_size,
                                const char* type_name, int64_t type_len) DORV_NOEXCEPT;
DORV_API void dorv_dev_reg_dead(uint64_t addr) DORV_NOEXCEPT;
DORV_API void dorv_dev_reg_dead_range(uint64_t start, int64_t len) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_reg_live(uint64_t addr) DORV_NOEXCEPT;
DORV_API int64_t dorv_dev_reg_count(int32_t live_only) DORV_NOEXCEPT;
/* Each out-pointer may be null. */
DORV_API int32_t dorv_dev_reg_at(uint64_t addr, const char** type_name, int64_t* type_len,
                                 int64_t* offset, int64_t* size, int64_t* elem_size,
                                 int64_t* noted_at, int64_t* freed_at) DORV_NOEXCEPT;
DORV_API uint64_t dorv_dev_reg_addr(uint64_t word) DORV_NOEXCEPT;
DORV_API uint64_t dorv_dev_reg_number(uint64_t word) DORV_NOEXCEPT;

DORV_API int64_t dorv_dev_reg_by_type(int32_t live_only, int64_t* counts, int64_t* bytes,
                                      const char** names, int64_t* name_lens, int64_t cap,
                                      int64_t* torn_out) DORV_NOEXCEPT;
DORV_API int32_t dorv_dev_reg_emit(uint64_t addr) DORV_NOEXCEPT;
DORV_API void dorv_dev_reg_note_vec(const Vec* v, int64_t elem_size, const char* type_name,
                                    int64_t type_len) DORV_NOEXCEPT;
DORV_API void dorv_dev_reg_note_map(const Map* m, int64_t key_size, int64_t value_size,
                                    const char* type_name, int64_t type_len) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
