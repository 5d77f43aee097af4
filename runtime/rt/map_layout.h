// The map's storage layout, shared by map.cpp and by the registry's map
// wrapper in dorv_dev. Internal to the runtime, not part of the C interface.
#pragma once

#include <dorv/map.h>

#include <cstdint>

namespace dorv {

struct MapGeometry {
    int64_t key_epc;
    int64_t key_line;
    int64_t value_epc;
    int64_t value_line;
    int64_t key_epc_log2;
    int64_t value_epc_log2;
    uint8_t* keys;
    uint8_t* values;
    uint8_t* hashes;
    uint8_t* scratch_keys;
    uint8_t* scratch_values;
};

extern "C" {
extern const uint8_t dorv_epc_table[64];
int32_t dorv_log2_epc(int64_t n) noexcept;
int64_t dorv_map_block_size(int64_t key_size, int64_t value_size, int64_t capacity) noexcept;
void dorv_map_geometry(const Map* m, int64_t key_size, int64_t value_size, int64_t capacity,
                       MapGeometry* out) noexcept;
int64_t dorv_map_find_g(const Map* m, const void* key, int64_t key_size, int64_t value_size,
                        DorvHashFn hash, DorvEqFn eq, MapGeometry* out) noexcept;
void dorv_map_place(Map* m, uint64_t word, const void* key, const void* value, int64_t key_size,
                    int64_t value_size) noexcept;
bool dorv_map_grow(Map* m, int64_t want, int64_t key_size, int64_t value_size,
                   DorvHashFn hash) noexcept;
}

}  // namespace dorv
