// Enables the allocation registry, notes blocks as its arguments say and
// ends as they say, so that the report of blocks still held at exit can be
// compared byte for byte. Words, read in order:
//
//   blocks N TYPE SIZE   N blocks of type TYPE, SIZE bytes each
//   types N SIZE         N blocks of N distinct types type-0, type-1, ...
//   nameless N SIZE      N blocks noted with a null type name of length 7
//   free                 the block noted last dies
//   overflow             "filler" blocks of 8 bytes in every slot left,
//                        then one more, which finds the table full
//   stuck-epoch          the table is left looking mid-rearrangement
//   stuck-slot           one slot is left looking mid-write
//   exit                 end through dorv_exit(0)
//   fatal                end through the fatal exit
//
// Without exit or fatal the program returns from main. Block k is placed
// at an address whose home slot is k, so slot order is note order and the
// report lists the groups in the order they were noted.
#include <dorv/dev_reg.h>
#include <dorv/process.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "dev/registry.h"
#include "rt/internal.h"

namespace {

uint64_t home_slot(uint64_t a) { return (((a >> 3) * 0x779B97F4A7C15ull) >> 40) & 0xFFF; }

// The first address (a multiple of 64 from 1 MiB up) whose home is each slot.
uint64_t address_for_slot[dorv::reg_slots];
int64_t next_block = 0;
uint64_t last_noted = 0;

void find_addresses() {
    int found = 0;
    for (uint64_t a = 1u << 20; found < dorv::reg_slots; a += 64) {
        uint64_t& slot = address_for_slot[home_slot(a)];
        if (slot == 0) {
            slot = a;
            ++found;
        }
    }
}

void note(const char* type, int64_t size, int64_t type_len) {
    // Past the first 4096, addresses far above every slot's own.
    const uint64_t a = next_block < dorv::reg_slots
                           ? address_for_slot[next_block]
                           : (uint64_t{1} << 40) + 64 * static_cast<uint64_t>(next_block);
    ++next_block;
    dorv_dev_reg_note(a, size, 0, type, type_len);
    last_noted = a;
}
void note(const char* type, int64_t size) { note(type, size, static_cast<int64_t>(strlen(type))); }

}  // namespace

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    find_addresses();
    dorv_dev_reg_enable();
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "blocks") == 0 && i + 3 < argc) {
            const long n = atol(argv[i + 1]);
            const char* type = argv[i + 2];
            const long size = atol(argv[i + 3]);
            for (long k = 0; k < n; ++k) note(type, size);
            i += 3;
        } else if (strcmp(word, "types") == 0 && i + 2 < argc) {
            const long n = atol(argv[i + 1]);
            const long size = atol(argv[i + 2]);
            for (long k = 0; k < n; ++k) {
                char name[32];
                snprintf(name, sizeof name, "type-%ld", k);
                note(strdup(name), size);
            }
            i += 2;
        } else if (strcmp(word, "nameless") == 0 && i + 2 < argc) {
            const long n = atol(argv[i + 1]);
            const long size = atol(argv[i + 2]);
            for (long k = 0; k < n; ++k) note(nullptr, size, 7);
            i += 2;
        } else if (strcmp(word, "free") == 0) {
            dorv_dev_reg_dead(last_noted);
        } else if (strcmp(word, "overflow") == 0) {
            while (next_block <= dorv::reg_slots) note("filler", 8);
        } else if (strcmp(word, "stuck-epoch") == 0) {
            dorv::seq::write_open(dorv::dorv_reg_epoch);
        } else if (strcmp(word, "stuck-slot") == 0) {
            dorv::seq::write_open(dorv::dorv_reg[home_slot(last_noted)].seq);
        } else if (strcmp(word, "exit") == 0) {
            dorv_exit(0);
        } else if (strcmp(word, "fatal") == 0) {
            dorv::rt_die();
        } else {
            fprintf(stderr, "prog_leaks: unknown word %s\n", word);
            return 2;
        }
    }
    return 0;
}
