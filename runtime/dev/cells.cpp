// Named cells and globals: storage that compiled code finds again by name,
// kept in the runtime so that it outlives a replacement of that code.
//
//   table[slot] = { name    heap copy of the name, NUL-terminated
//                   cell[0] cell: first 8 bytes   global: storage pointer
//                   cell[1] cell: last 8 bytes    global: size in bytes }
//   kinds[slot] = cell or global, beside the table
//
// Slots 0 .. used-1 are in use in order of creation and never freed. Cells
// and globals share the names. The slot's three words do not say which kind
// it holds, so the kind is kept in its own array: a name asked for as the
// other kind would otherwise hand out a cell's bytes as a global's pointer
// (or a global's pointer and size as a cell), so it ends in the dev failure
// instead. Every failure here is fatal and ends in the dev failure: one line
// on stderr, then abort, with none of the runtime's own exit steps.
//
// Readers on other threads (the development host deciding whether new code
// may be loaded) see a slot only once it is whole: the program thread fills
// the slot and its kind, then publishes the new count with release order.
// A published slot's name, kind, a global's size and its storage pointer
// never change again; a cell's words do, and only a reader that knows the
// program thread is held still (the development host, while the program is
// stopped) looks at them or at a global's bytes.
#include <dorv/dev_cells.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t dev_name_slots = DORV_DEV_NAME_SLOTS;

struct DevSlot {
    char* name;
    uint64_t cell[2];
};
static_assert(sizeof(DevSlot) == 24 && offsetof(DevSlot, cell) == 8);

constinit DevSlot table[dev_name_slots] = {};
constinit uint8_t kinds[dev_name_slots] = {};
constinit int64_t used = 0;

const char* kind_word(uint8_t kind) noexcept {
    return kind == DORV_DEV_NAME_CELL ? "cell" : "global";
}

[[noreturn, gnu::cold, gnu::noinline]] void dev_fail(const char* message,
                                                     const char* name) noexcept {
    fprintf(stderr, "dorv_dev: %s: %s\n", message, name);
    fflush(stderr);
    abort();
}

// Only the program thread writes used, so its own plain read is current.
DevSlot* find_slot(const char* name, uint8_t kind) noexcept {
    for (int64_t i = 0; i < used; ++i) {
        if (strcmp(table[i].name, name) != 0) continue;
        if (kinds[i] != kind) {
            char message[64];
            snprintf(message, sizeof message, "made as a %s, asked for as a %s",
                     kind_word(kinds[i]), kind_word(kind));
            dev_fail(message, name);
        }
        return &table[i];
    }
    return nullptr;
}

// The next slot, named and kinded but not yet published.
DevSlot& new_slot(const char* name, uint8_t kind) noexcept {
    if (used == dev_name_slots) dev_fail("out of dev name slots", name);
    DevSlot& slot = table[used];
    slot.name = strdup(name);
    if (slot.name == nullptr) dev_fail("out of memory", name);
    kinds[used] = kind;
    return slot;
}

void publish_slot() noexcept {
    std::atomic_ref<int64_t>(used).store(used + 1, std::memory_order_release);
}

}  // namespace

extern "C" {

void* dorv_dev_cell(const char* name) noexcept {
    if (DevSlot* found = find_slot(name, DORV_DEV_NAME_CELL)) return found->cell;
    DevSlot& slot = new_slot(name, DORV_DEV_NAME_CELL);
    slot.cell[0] = 0;
    slot.cell[1] = 0;
    publish_slot();
    return slot.cell;
}

void* dorv_dev_global(const char* name, uint64_t size, const void* init) noexcept {
    if (DevSlot* found = find_slot(name, DORV_DEV_NAME_GLOBAL)) {
        if (found->cell[1] != size) dev_fail("size changed; restart to retype", name);
        return reinterpret_cast<void*>(found->cell[0]);
    }
    DevSlot& slot = new_slot(name, DORV_DEV_NAME_GLOBAL);
    slot.cell[1] = 0;
    void* block = calloc(size == 0 ? 1 : size, 1);
    if (block == nullptr) dev_fail("out of memory", name);
    slot.cell[0] = reinterpret_cast<uint64_t>(block);
    slot.cell[1] = size;
    if (init != nullptr && size != 0) memcpy(block, init, size);
    publish_slot();
    return block;
}

int64_t dorv_dev_names_used(void) noexcept {
    return std::atomic_ref<int64_t>(used).load(std::memory_order_acquire);
}

const char* dorv_dev_name_at(int64_t index, int32_t* kind, uint64_t* size) noexcept {
    if (index < 0 || index >= dorv_dev_names_used()) {
        if (kind != nullptr) *kind = 0;
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    const uint8_t k = kinds[index];
    if (kind != nullptr) *kind = k;
    if (size != nullptr) *size = k == DORV_DEV_NAME_GLOBAL ? table[index].cell[1] : 16;
    return table[index].name;
}

void* dorv_dev_name_data(int64_t index) noexcept {
    if (index < 0 || index >= dorv_dev_names_used()) return nullptr;
    DevSlot& slot = table[index];
    return kinds[index] == DORV_DEV_NAME_GLOBAL ? reinterpret_cast<void*>(slot.cell[0]) : slot.cell;
}

}  // extern "C"
