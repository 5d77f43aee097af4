// Named cells and globals: storage that compiled code finds again by name,
// kept in the runtime so that it outlives a replacement of that code.
//
//   table[slot] = { name    heap copy of the name, NUL-terminated
//                   cell[0] cell: first 8 bytes   global: storage pointer
//                   cell[1] cell: last 8 bytes    global: size in bytes }
//
// Slots 0 .. used-1 are in use in order of creation and never freed. Cells
// and globals share the names; a slot does not say which kind it is. Every
// failure here is fatal and ends in the dev failure: one line on stderr,
// then abort, with none of the runtime's own exit steps.
#include <dorv/dev_cells.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t dev_name_slots = 4096;

struct DevSlot {
    char* name;
    uint64_t cell[2];
};
static_assert(sizeof(DevSlot) == 24 && offsetof(DevSlot, cell) == 8);

constinit DevSlot table[dev_name_slots] = {};
constinit int64_t used = 0;

[[noreturn, gnu::cold, gnu::noinline]] void dev_fail(const char* message,
                                                     const char* name) noexcept {
    fprintf(stderr, "dorv_dev: %s: %s\n", message, name);
    fflush(stderr);
    abort();
}

DevSlot* find_slot(const char* name) noexcept {
    for (int64_t i = 0; i < used; ++i)
        if (strcmp(table[i].name, name) == 0) return &table[i];
    return nullptr;
}

DevSlot& new_slot(const char* name) noexcept {
    if (used == dev_name_slots) dev_fail("out of dev name slots", name);
    DevSlot& slot = table[used++];
    slot.name = strdup(name);
    if (slot.name == nullptr) dev_fail("out of memory", name);
    return slot;
}

}  // namespace

extern "C" {

void* dorv_dev_cell(const char* name) noexcept {
    if (DevSlot* found = find_slot(name)) return found->cell;
    DevSlot& slot = new_slot(name);
    slot.cell[0] = 0;
    slot.cell[1] = 0;
    return slot.cell;
}

void* dorv_dev_global(const char* name, uint64_t size, const void* init) noexcept {
    if (DevSlot* found = find_slot(name)) {
        if (found->cell[1] != size) dev_fail("size changed; restart to retype", name);
        return reinterpret_cast<void*>(found->cell[0]);
    }
    DevSlot& slot = new_slot(name);
    slot.cell[1] = 0;
    void* block = calloc(size == 0 ? 1 : size, 1);
    if (block == nullptr) dev_fail("out of memory", name);
    slot.cell[0] = reinterpret_cast<uint64_t>(block);
    slot.cell[1] = size;
    if (init != nullptr && size != 0) memcpy(block, init, size);
    return block;
}

}  // extern "C"
