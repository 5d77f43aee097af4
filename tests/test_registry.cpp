// The allocation registry: home slots and probing, steps, revival, the
// candidate choice, lookups by interior address, the full table and its
// one message, the rearrangement, and readers on other threads.
#include <dorv/dev_reg.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dev/registry.h"
#include "support/capture.h"
#include "support/host.h"

namespace {

using dorv::dorv_reg;
using dorv::reg_slots;

uint32_t home(uint64_t a) {
    return static_cast<uint32_t>(((a >> 3) * 0x779B97F4A7C15ull) >> 40) & 4095u;
}

// The first 8-aligned address at or after from whose home slot is h.
uint64_t with_home(uint32_t h, uint64_t from) {
    // The loop has no bound and relies on some later address hashing to h. It rounds from down to
    // a multiple of 8, so callers pass an aligned value; otherwise the answer could lie below
    // from.
    for (uint64_t a = from & ~uint64_t{7};; a += 8)
        if (home(a) == h) return a;
}

// Scans the array itself instead of asking the registry, so a check of where an entry sits does
// not lean on the probing it tests. It compares addresses alone and finds dead entries too. It
// reads without looking at the sequence words, so it suits tests that have no writer running
// beside them.
int slot_of(uint64_t a) {
    for (int s = 0; s < reg_slots; ++s)
        if (dorv_reg[s].addr == a) return s;
    return -1;
}

// The -1 defaults tell a field the lookup left alone from one it set to 0, which matters for
// freed_at, where 0 means the block is alive.
struct Found {
    int32_t ok = 0;
    const char* name = nullptr;
    int64_t name_len = -1, offset = -1, size = -1, elem_size = -1, noted_at = -1, freed_at = -1;
};

Found at(uint64_t a) {
    Found f;
    f.ok = dorv_dev_reg_at(a, &f.name, &f.name_len, &f.offset, &f.size, &f.elem_size, &f.noted_at,
                           &f.freed_at);
    return f;
}

// The argument order differs from the registry call: here the element size comes last so that it
// can be defaulted. The registry hands back the same name pointer it was given, so the text has to
// outlive the entry; string literals and static arrays do.
void note(uint64_t a, int64_t size, const char* name = "T", int64_t elem_size = 0) {
    dorv_dev_reg_note(a, size, elem_size, name, static_cast<int64_t>(strlen(name)));
}

// Enables the registry for a test that needs an empty table.
void fresh_registry() {
    // Enabling again keeps what the table holds, so this cannot empty a used one; it can only
    // check that nothing was noted before. A failed ASSERT leaves this helper and not the test
    // that called it.
    dorv_dev_reg_enable();
    ASSERT_EQ(dorv_dev_reg_enabled(), 1);
    ASSERT_EQ(dorv::dorv_reg_used, 0) << "needs a fresh process (ctest runs each test alone)";
}

TEST(RegistryOff, EverythingIsANoOpUntilEnabled) {
    if (dorv_dev_reg_enabled() != 0) GTEST_SKIP() << "needs a fresh process";
    note(0x1000, 16);
    dorv_dev_reg_dead(0x1000);
    dorv_dev_reg_dead_range(0x1000, 64);
    EXPECT_EQ(dorv_dev_reg_live(0x1000), 0);
    EXPECT_EQ(dorv_dev_reg_count(0), 0);
    EXPECT_EQ(dorv_dev_reg_overflowed(), 0);
    int64_t untouched = 77;
    EXPECT_EQ(
        dorv_dev_reg_at(0x1000, nullptr, nullptr, &untouched, nullptr, nullptr, nullptr, nullptr),
        0);
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(dorv::dorv_reg_seq, 0);
    EXPECT_EQ(dorv_dev_reg_addr(0xDEADBEEF), 0xDEADBEEFu);
    EXPECT_EQ(dorv_dev_reg_number(UINT64_MAX), UINT64_MAX);

    dorv_dev_reg_enable();
    dorv_dev_reg_enable();  // a second enable keeps the table
    EXPECT_EQ(dorv_dev_reg_enabled(), 1);
    EXPECT_EQ(dorv_dev_reg_count(0), 0) << "notes made while off were not kept";
}

TEST(Registry, HomeSlotsAndLinearProbing) {
    fresh_registry();
    // Pins the helper's hash to a literal first, so a mistake in home() shows here and not as a
    // puzzling slot mismatch further down.
    EXPECT_EQ(home(0x1000), 882u);
    note(0x1000, 16);
    EXPECT_EQ(slot_of(0x1000), 882);
    // Each search starts just past the previous address, which gives three different blocks that
    // all want slot 882. The later two must move on to 883 and 884.
    const uint64_t second = with_home(882, 0x1008);
    const uint64_t third = with_home(882, second + 8);
    note(second, 8);
    note(third, 8);
    EXPECT_EQ(slot_of(second), 883);
    EXPECT_EQ(slot_of(third), 884);
    // A probe passes dead entries: the third is still found behind them.
    dorv_dev_reg_dead(0x1000);
    dorv_dev_reg_dead(second);
    EXPECT_EQ(dorv_dev_reg_live(third), 1);
    dorv_dev_reg_dead(third);
    EXPECT_EQ(dorv_dev_reg_live(third), 0);
    EXPECT_EQ(dorv::dorv_reg_dead, 3);

    // The probe wraps from the last slot to the first.
    const uint64_t last = with_home(4095, 0x900000);
    // Both blocks want slot 4095. The second finds it taken and the next index, 4096, wraps to 0,
    // which is still empty here.
    const uint64_t wrapped = with_home(4095, last + 8);
    note(last, 8);
    note(wrapped, 8);
    EXPECT_EQ(slot_of(last), 4095);
    EXPECT_EQ(slot_of(wrapped), 0);
    // The used count includes dead entries: three dead around slot 882 and two live ones at the
    // wrap make 5.
    EXPECT_EQ(dorv::dorv_reg_used, 5);
}

TEST(Registry, StepsAreTakenByStoredNotesAndDeathsOnly) {
    dorv_dev_reg_enable();
    const int64_t s0 = dorv::dorv_reg_seq;
    note(0x2000, 0);
    note(0x2000, -4);
    note(0, 16);
    EXPECT_EQ(dorv::dorv_reg_seq, s0) << "refused notes take no step";
    EXPECT_EQ(dorv_dev_reg_count(0), 0);

    note(0x2000, 32);
    EXPECT_EQ(at(0x2000).noted_at, s0 + 1);
    dorv_dev_reg_dead(0x2000);
    EXPECT_EQ(at(0x2000).freed_at, s0 + 2);
    dorv_dev_reg_dead(0x2000);  // a second death
    dorv_dev_reg_dead(0x2040);  // never noted
    dorv_dev_reg_dead(0);
    EXPECT_EQ(dorv::dorv_reg_seq, s0 + 2);
    EXPECT_EQ(at(0x2000).freed_at, s0 + 2);

    dorv_dev_reg_dead_range(0x9000, 0x100);  // nothing starts there: still a step
    EXPECT_EQ(dorv::dorv_reg_seq, s0 + 3);
    dorv_dev_reg_dead_range(0x2000, 0);
    dorv_dev_reg_dead_range(0x2000, -1);
    EXPECT_EQ(dorv::dorv_reg_seq, s0 + 3);
}

TEST(Registry, RangeDeathComparesBlockStartsOnly) {
    dorv_dev_reg_enable();
    note(0x10000, 0x40);   // starts before the range, reaches into it
    note(0x10040, 0x10);   // first byte of the range
    note(0x10070, 0x100);  // starts inside, reaches past the end
    note(0x10080, 0x10);   // first byte past the range
    dorv_dev_reg_dead(0x10070);
    const int64_t dead_before = dorv::dorv_reg_dead;
    const int64_t s = dorv::dorv_reg_seq + 1;
    const int64_t freed_0x10070 = at(0x10070).freed_at;
    dorv_dev_reg_dead_range(0x10040, 0x40);
    EXPECT_EQ(dorv_dev_reg_live(0x10000), 1);
    EXPECT_EQ(at(0x10040).freed_at, s);
    EXPECT_EQ(at(0x10070).freed_at, freed_0x10070) << "already dead: left as it was";
    EXPECT_EQ(dorv_dev_reg_live(0x10080), 1);
    EXPECT_EQ(dorv::dorv_reg_dead, dead_before + 1);

    // A range at the top of the address space does not wrap.
    note(0x10, 8);
    dorv_dev_reg_dead_range(UINT64_MAX - 0xF, 0x100);
    EXPECT_EQ(dorv_dev_reg_live(0x10), 1);
}

TEST(Registry, NotingAgainOverwritesOrRevives) {
    fresh_registry();
    // Static arrays give each name an address of its own, so the check further down can compare
    // pointers and show that the registry returns the caller's text.
    static const char name_a[] = "Alpha", name_b[] = "Beta";
    note(0x3000, 16, name_a, 4);
    // Noting a live address replaces every field in place. It takes a step, hence noted_at 2, but
    // occupies no further slot.
    note(0x3000, 48, name_b, 8);
    Found f = at(0x3000);
    EXPECT_EQ(f.size, 48);
    EXPECT_EQ(f.name, name_b);
    EXPECT_EQ(f.name_len, 4);
    EXPECT_EQ(f.elem_size, 8);
    EXPECT_EQ(f.noted_at, 2);
    EXPECT_EQ(dorv::dorv_reg_used, 1);
    EXPECT_EQ(dorv::dorv_reg_dead, 0);

    dorv_dev_reg_dead(0x3000);
    EXPECT_EQ(dorv::dorv_reg_dead, 1);
    // The slot is looked up while the entry is dead, to show that the next note reuses it and does
    // not take a second one for the same address.
    const int slot = slot_of(0x3000);
    note(0x3000, 8);
    f = at(0x3000);
    EXPECT_EQ(f.freed_at, 0);
    // Two notes and a death took steps 1 to 3, so the revival is step 4.
    EXPECT_EQ(f.noted_at, 4);
    EXPECT_EQ(slot_of(0x3000), slot) << "revived in its own slot";
    EXPECT_EQ(dorv::dorv_reg_used, 1);
    EXPECT_EQ(dorv::dorv_reg_dead, 0);
}

TEST(Registry, LookupsSeeInteriorAddressesAndEveryField) {
    dorv_dev_reg_enable();
    static const char name[] = "Vec<i64>xyz";
    const uint64_t p = 0x40000;
    dorv_dev_reg_note(p, 40, 8, name, 8);
    EXPECT_EQ(dorv_dev_reg_live(p), 1);
    EXPECT_EQ(dorv_dev_reg_live(p + 39), 1);
    EXPECT_EQ(dorv_dev_reg_live(p + 40), 0);
    EXPECT_EQ(dorv_dev_reg_live(p - 1), 0);
    const Found f = at(p + 5);
    EXPECT_EQ(f.ok, 1);
    EXPECT_EQ(f.name, name);
    EXPECT_EQ(f.name_len, 8);
    EXPECT_EQ(f.offset, 5);
    EXPECT_EQ(f.size, 40);
    EXPECT_EQ(f.elem_size, 8);
    EXPECT_EQ(f.freed_at, 0);
    EXPECT_EQ(at(p + 40).ok, 0);
    EXPECT_EQ(at(0).ok, 0);
    EXPECT_EQ(dorv_dev_reg_live(0), 0);
    EXPECT_EQ(dorv_dev_reg_at(p + 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              1);

    // A block at the very top of the address space: no wrap in "contains".
    note(UINT64_MAX - 7, 8);
    EXPECT_EQ(dorv_dev_reg_live(UINT64_MAX), 1);
    EXPECT_EQ(dorv_dev_reg_live(7), 0);
}

TEST(Registry, CountsOccupiedOrLiveSlots) {
    fresh_registry();
    // Ten blocks of 64 bytes laid end to end. The two deaths hit the first two of them, which
    // leaves 10 occupied slots and 8 live ones.
    for (uint64_t a = 0x50000; a < 0x50000 + 10 * 64; a += 64) note(a, 64);
    dorv_dev_reg_dead(0x50000);
    dorv_dev_reg_dead(0x50040);
    EXPECT_EQ(dorv_dev_reg_count(0), 10);
    EXPECT_EQ(dorv_dev_reg_count(1), 8);
    EXPECT_EQ(dorv_dev_reg_count(7), 8) << "any nonzero flag means live only";
}

// Two overlapping blocks that both contain the query address, in every
// combination of states: a live entry beats a dead one wherever it sits,
// and between entries of the same kind the lower slot wins.
TEST(Registry, CandidateChoiceLiveFirstThenLowestSlot) {
    dorv_dev_reg_enable();
    int round = 0;
    for (bool low_first : {true, false}) {
        for (int states = 0; states < 4; ++states) {
            // The two low bits of states give the four combinations: 0 both live, 1 A dead, 2 B
            // dead, 3 both dead.
            const bool a_dead = states & 1, b_dead = states & 2;
            // A fresh pair whose home slots come in the order wanted.
            const uint64_t la = 0x7000000 + 0x200000 * static_cast<uint64_t>(round++);
            uint64_t lb = la + 8;
            // The first comparison fixes the order of the two homes and also guards the unsigned
            // subtraction after it, which would wrap if the homes came the other way round. The
            // search moves lb until its home is on the wanted side and at most 3000 slots away.
            while (low_first ? home(la) >= home(lb) || home(lb) - home(la) > 3000
                             : home(la) <= home(lb) || home(la) - home(lb) > 3000)
                lb += 8;
            // A's size reaches to lb + 64, the same end as B, so the query address lb + 8 lies in
            // both blocks.
            note(la, static_cast<int64_t>(lb - la) + 64, "A");
            note(lb, 64, "B");
            if (a_dead) dorv_dev_reg_dead(la);
            if (b_dead) dorv_dev_reg_dead(lb);
            const int slot_a = slot_of(la), slot_b = slot_of(lb);
            // The homes were chosen in order, but entries from earlier rounds could push one along
            // its probe, so the order of the real slots is checked as well.
            EXPECT_EQ(slot_a < slot_b, low_first);
            // With equal states the lower slot decides; otherwise the live block wins. For states
            // 1, A is dead and B alive, so B is wanted even when A has the lower slot.
            const bool want_a = a_dead == b_dead ? slot_a < slot_b : !a_dead;
            const Found f = at(lb + 8);
            // Has to stop here on failure, because the name would still be null when the next line
            // builds a string from it.
            ASSERT_EQ(f.ok, 1);
            EXPECT_EQ(std::string(f.name, 1), want_a ? "A" : "B")
                << "a dead " << a_dead << ", b dead " << b_dead << ", slots " << slot_a << " "
                << slot_b;
            // The offset counts from the start of the block that was chosen, so it confirms the
            // choice independently of the name.
            EXPECT_EQ(f.offset, want_a ? static_cast<int64_t>(lb - la) + 8 : 8);
            // The live query asks whether some live block contains the address, so it fails only
            // when both are dead.
            EXPECT_EQ(dorv_dev_reg_live(lb + 8), (a_dead && b_dead) ? 0 : 1);
        }
    }
}

// ---- the full table --------------------------------------------------------

constexpr uint64_t spread = 0x100000000ull;  // the fill's k-th address is spread + 8k
// The addresses are 8 apart and each block is 8 bytes long, so the blocks touch without
// overlapping and each one needs a slot of its own.
uint64_t fill_addr(int k) { return spread + 8 * static_cast<uint64_t>(k); }

// In an empty table block k is noted at step k + 1, and fill(4096) takes every slot.
void fill(int count) {
    for (int k = 0; k < count; ++k) note(fill_addr(k), 8, "F");
}

// The 511 in this text is the number of deaths the test below causes, so the two must change
// together. The three escaped bytes are an em dash in UTF-8.
const std::string full_message =
    "dorv: the allocation registry is full (4096 blocks) \xE2\x80\x94 every slot is in use and "
    "only 511 of them have died, too few to be worth rearranging the table for. Blocks noted "
    "from here on are dropped, so every listing is a floor and not a count.\n";

TEST(RegistryFull, DropsNewAddressesWithOneMessageAndStillUpdatesPresentOnes) {
    const auto outcome = dorv::test::run_child([] {
        fresh_registry();
        fill(4096);
        for (int k = 0; k < 511; ++k) dorv_dev_reg_dead(fill_addr(k));
        const int64_t seq = dorv::dorv_reg_seq;
        printf("overflowed %d\n", dorv_dev_reg_overflowed());
        note(0x77770000, 8);
        note(0x77780000, 8);  // a second drop says nothing
        printf("overflowed %d, kept %d, seq +%lld, used %lld\n", dorv_dev_reg_overflowed(),
               dorv_dev_reg_live(0x77770000), static_cast<long long>(dorv::dorv_reg_seq - seq),
               static_cast<long long>(dorv::dorv_reg_used));
        note(fill_addr(4000), 24, "G");  // present: still updated
        note(fill_addr(3), 24, "G");     // present and dead: revived
        const Found a = at(fill_addr(4000)), b = at(fill_addr(3));
        printf("updated %lld %.*s, revived %lld %lld, dead %lld\n", static_cast<long long>(a.size),
               static_cast<int>(a.name_len), a.name, static_cast<long long>(b.size),
               static_cast<long long>(b.freed_at), static_cast<long long>(dorv::dorv_reg_dead));
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, full_message);
    EXPECT_EQ(outcome.out,
              "overflowed 0\n"
              "overflowed 1, kept 0, seq +0, used 4096\n"
              "updated 24 G, revived 24 0, dead 510\n");
}

// The scratch copy a rearrangement needs is refused by capping the address
// space at what the process already holds.
TEST(RegistryFull, NoRoomForTheScratchCopyReportsOnceAndStillStores) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes cannot run under a capped address space";
#endif
    const auto outcome = dorv::test::run_child([] {
        fresh_registry();
        // 3073 is the first count above three quarters of 4096, and with 512 dead the next new
        // note asks for a rearrangement.
        fill(3073);
        for (int k = 0; k < 512; ++k) dorv_dev_reg_dead(fill_addr(k));
        const uint64_t epoch = dorv::dorv_reg_epoch;
        // Without a stdio buffer the final printf need not allocate one once the address space is
        // capped.
        setvbuf(stdout, nullptr, _IONBF, 0);
        // Gives free heap memory back to the system first, so the scratch copy cannot be met from
        // memory malloc is still holding.
        malloc_trim(0);
        long pages = 0;
        if (FILE* f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1) pages = 0;
            fclose(f);
        }
        // The first field of statm is the total program size in pages. The 4096 here is bytes per
        // page and has nothing to do with the number of slots.
        const rlim_t cap = static_cast<rlim_t>(pages) * 4096;
        const rlimit limit{cap, cap};
        // Leaving early prints nothing, so the comparison of the output fails in the parent and a
        // missing cap does not pass as success.
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return;
        // Free slots remain although the rearrangement fails, so both notes are stored: used goes
        // from 3073 to 3075, the 512 dead stay and the epoch does not move. The overflow flag is
        // raised all the same.
        note(0x66660000, 8);
        note(0x66670000, 8);
        printf("stored %d %d, used %lld, dead %lld, epoch +%llu, overflowed %d\n",
               dorv_dev_reg_live(0x66660000), dorv_dev_reg_live(0x66670000),
               static_cast<long long>(dorv::dorv_reg_used),
               static_cast<long long>(dorv::dorv_reg_dead),
               static_cast<unsigned long long>(dorv::dorv_reg_epoch - epoch),
               dorv_dev_reg_overflowed());
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err,
              "dorv: the allocation registry is full (4096 blocks) \xE2\x80\x94 there was no room "
              "to make the scratch copy a rearrangement needs. Blocks noted from here on are "
              "dropped, so every listing is a floor and not a count.\n");
    EXPECT_EQ(outcome.out, "stored 1 1, used 3075, dead 512, epoch +0, overflowed 1\n");
}

// ---- rearrangement -----------------------------------------------------------

struct RearrangeCase {
    // Both counts describe the table just before the extra note that may set off the
    // rearrangement.
    int used, dead;
    bool rearranges;
};

TEST(RegistryRearrange, RunsOnlyAboveThreeQuartersWithEnoughDead) {
    for (RearrangeCase c : {RearrangeCase{3073, 512, true},
                            {3072, 512, false},
                            {3073, 511, false},
                            {4096, 4000, true}}) {
        const auto outcome = dorv::test::run_child([&] {
            fresh_registry();
            fill(c.used);
            for (int k = 0; k < c.dead; ++k) dorv_dev_reg_dead(fill_addr(k));
            const uint64_t epoch = dorv::dorv_reg_epoch;
            note(0x55550000, 8);
            printf("%llu", static_cast<unsigned long long>(dorv::dorv_reg_epoch - epoch));
        });
        EXPECT_EQ(outcome.out, c.rearranges ? "2" : "0") << c.used << " used, " << c.dead;
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(RegistryRearrange, DropsTheDeadAndKeepsTheLiveAsTheyWere) {
    fresh_registry();
    fill(3073);
    for (int k = 0; k < 3073; k += 5) dorv_dev_reg_dead(fill_addr(k));  // 615 dead
    dorv_dev_reg_dead_range(fill_addr(3000), 8 * 40);                   // 32 more in one step
    const int64_t live = 3073 - dorv::dorv_reg_dead;
    const Found kept_before = at(fill_addr(1));
    const int64_t seq = dorv::dorv_reg_seq;
    const uint64_t epoch = dorv::dorv_reg_epoch;
    std::vector<uint64_t> seq_words(reg_slots);
    for (int s = 0; s < reg_slots; ++s) seq_words[s] = dorv_reg[s].seq;

    note(fill_addr(10), 8, "N");  // dead before: discarded, then noted as new
    EXPECT_EQ(dorv::dorv_reg_epoch, epoch + 2);
    EXPECT_EQ(dorv::dorv_reg_dead, 0);
    EXPECT_EQ(dorv::dorv_reg_used, live + 1);
    EXPECT_EQ(dorv_dev_reg_count(0), live + 1);
    EXPECT_EQ(at(fill_addr(5)).ok, 0) << "a dead block is forgotten";
    EXPECT_EQ(at(fill_addr(3010)).ok, 0);
    const Found kept = at(fill_addr(1));
    EXPECT_EQ(kept.noted_at, kept_before.noted_at);
    EXPECT_EQ(kept.freed_at, 0);
    EXPECT_EQ(std::string(kept.name, 1), "F");
    EXPECT_EQ(at(fill_addr(10)).noted_at, seq + 1) << "the rearrangement takes no step";
    for (int s = 0; s < reg_slots; ++s) {
        ASSERT_GT(dorv_reg[s].seq, seq_words[s]) << "every slot was rewritten, slot " << s;
        ASSERT_EQ(dorv_reg[s].seq % 2, 0u);
    }
    // Every live entry is on its probe path again: deaths find them all.
    for (int k = 0; k < 3073; ++k) dorv_dev_reg_dead(fill_addr(k));
    EXPECT_EQ(dorv_dev_reg_count(1), 0);
    EXPECT_EQ(dorv::dorv_reg_dead, live + 1);
}

TEST(RegistryRearrange, ALiveAddressNotedThroughItIsNotCountedTwice) {
    fresh_registry();
    fill(3073);
    for (int k = 0; k < 512; ++k) dorv_dev_reg_dead(fill_addr(k));
    // Block 600 is live and merely updated, yet the note still sets off the rearrangement. Its
    // entry may sit in another slot afterwards; storing it as new would give 2562 used slots and
    // not 2561.
    note(fill_addr(600), 16);
    EXPECT_EQ(dorv::dorv_reg_used, 3073 - 512);
    EXPECT_EQ(at(fill_addr(600)).size, 16);
}

// ---- readers on other threads ----------------------------------------------

// Every churned block gets a size, element size and type name derived from
// its address, so a reader can tell a consistent entry from a torn one.
constexpr uint64_t churn_base = 0x200000000ull;
// More addresses than the table has slots, so the writer depends on rearrangements to forget the
// old ones.
constexpr int churn_blocks = 9000;
// Keeps the live blocks well below the 3072 mark, so it is dead entries that push the table over
// it.
constexpr int churn_live = 1500;
const char* const churn_names[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"};

// Blocks start 64 bytes apart and are at most 64 long, so no two churned blocks contain the same
// address.
uint64_t churn_addr(int k) { return churn_base + 64 * static_cast<uint64_t>(k); }
// Sizes run from 8 to 64. For block 0 the address shifted right by 6 is 134217728, which gives
// remainder 56 and so size 64, element size 8 and the name Delta; block 1 gets size 8.
int64_t churn_size(uint64_t a) { return 8 + static_cast<int64_t>((a >> 6) % 57); }  // <= 64
int64_t churn_elem(uint64_t a) { return static_cast<int64_t>((a >> 6) % 3) * 4; }
const char* churn_name(uint64_t a) { return churn_names[(a >> 6) % 5]; }

TEST(RegistryConcurrency, ReadersOnlyAcceptStatesTheTableHeld) {
    dorv_dev_reg_enable();
    ASSERT_EQ(dorv_dev_reg_enabled(), 1);
    // A block that lives throughout, and a dead block that contains the same
    // query address from a slot far above it. Every consistent table answers the
    // query with the permanent block; a half-cleared one (permanent slot
    // wiped, dead one not yet) would answer with the dead one.
    uint64_t perm = 0x300000000ull;
    while (home(perm) > 64) perm += 8;
    uint64_t shadow = perm - 8;
    while (home(shadow) < 2000 || home(shadow) > 2100) shadow -= 8;
    const uint64_t query = perm + 8;
    note(perm, 32, "Perm");
    auto plant_shadow = [&] {
        note(shadow, static_cast<int64_t>(perm - shadow) + 32, "Shadow");
        dorv_dev_reg_dead(shadow);
    };
    plant_shadow();

    // Most writes rewrite a live entry in place (every field under its
    // sequence word); one in 32 notes a new block and kills an old one,
    // so that dead slots pile up and the table rearranges every few
    // thousand writes.
    int churned = 0, write = 0;
    uint64_t epoch_seen = dorv::dorv_reg_epoch;
    int rearrangements = 0;
    auto write_once = [&] {
        if (write++ % 32 != 0) {
            const int back = 1 + write % (churned < churn_live ? churned + 1 : churn_live);
            const uint64_t a = churn_addr((churned - back + churn_blocks) % churn_blocks);
            note(a, churn_size(a), churn_name(a), churn_elem(a));
            return;
        }
        const int k = churned % churn_blocks;
        const uint64_t a = churn_addr(k);
        note(a, churn_size(a), churn_name(a), churn_elem(a));
        if (churned >= churn_live)
            dorv_dev_reg_dead(churn_addr((churned - churn_live) % churn_blocks));
        if (churned % 1500 == 0) dorv_dev_reg_dead_range(churn_addr(k), 64 * 20);
        ++churned;
        if (dorv::dorv_reg_epoch != epoch_seen) {
            epoch_seen = dorv::dorv_reg_epoch;
            ++rearrangements;
            plant_shadow();  // the rearrangement dropped it
        }
    };

    std::atomic<uint64_t> wrong{0}, perm_answers{0};
    auto read_once = [&] {
        thread_local std::minstd_rand rng(std::random_device{}());
        if (rng() % 4 == 0) {
            const Found f = at(query);
            if (f.ok == 0) return false;
            perm_answers.fetch_add(1, std::memory_order_relaxed);
            if (f.offset != 8 || f.size != 32 || f.freed_at != 0 || f.name_len != 4 ||
                std::string(f.name, 4) != "Perm")
                wrong.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        const uint64_t a = churn_addr(static_cast<int>(rng() % churn_blocks));
        const uint64_t probe = a + rng() % 8;
        const Found f = at(probe);
        if (f.ok == 0) return false;
        const uint64_t start = probe - static_cast<uint64_t>(f.offset);
        const bool consistent =
            start == a && f.size == churn_size(a) && f.elem_size == churn_elem(a) &&
            f.name == churn_name(a) && f.name_len == static_cast<int64_t>(strlen(churn_name(a))) &&
            f.offset < f.size && f.noted_at > 0 && (f.freed_at == 0 || f.freed_at > f.noted_at);
        if (!consistent) wrong.fetch_add(1, std::memory_order_relaxed);
        return true;
    };

    const auto counts = dorv::test::run_host(
        3, std::chrono::milliseconds(1500), write_once, read_once, [&](uint64_t accepted) {
            return accepted > 0 && perm_answers.load() > 0 && rearrangements > 0;
        });
    printf("accepted %llu, refused %llu, writes %llu, rearrangements %d, permanent answers %llu\n",
           static_cast<unsigned long long>(counts.accepted),
           static_cast<unsigned long long>(counts.refused),
           static_cast<unsigned long long>(counts.writes), rearrangements,
           static_cast<unsigned long long>(perm_answers.load()));
    RecordProperty("accepted", std::to_string(counts.accepted));
    RecordProperty("refused", std::to_string(counts.refused));
    RecordProperty("rearrangements", std::to_string(rearrangements));
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(counts.accepted, 0u);
    EXPECT_GT(perm_answers.load(), 0u);
    EXPECT_GT(rearrangements, 0);
}

}  // namespace
