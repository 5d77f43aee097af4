// Registry queries: grouping by type (with its cap and unreadable tables),
// the dead-block description inside a result, the vector and map wrappers,
// the report at exit (byte for byte, through prog_leaks), and a grouping
// reader racing the program thread.
#include <dorv/dev_reg.h>
#include <dorv/dev_result.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dev/registry.h"
#include "rt/map_layout.h"
#include "support/capture.h"
#include "support/host.h"

namespace {

// Must give the same slot as the registry, because a test below uses it to index dorv_reg
// directly. The low 3 bits are dropped, the product wraps at 64 bits, and bits 40 to 51 of it give
// a slot from 0 to 4095. Address 8, for example, becomes 1 * 0x779B97F4A7C15, whose upper part is
// 0x779, so slot 1913.
uint64_t home_slot(uint64_t a) { return (((a >> 3) * 0x779B97F4A7C15ull) >> 40) & 0xFFF; }

// Addresses whose home slots are 0, 1, 2, ...: noted in this order, their
// entries lie in slot order, which is group order.
std::vector<uint64_t> slot_ordered_addresses(size_t n) {
    // Zero marks a slot with no address yet, which works because the search starts at 1 MiB. It
    // goes up in steps of 64, so blocks of up to 64 bytes at these addresses cannot overlap. The
    // addresses are only numbers to the tests, with no memory behind them.
    std::vector<uint64_t> by_slot(4096, 0);
    size_t found = 0;
    for (uint64_t a = 1u << 20; found < 4096; a += 64)
        if (by_slot[home_slot(a)] == 0) by_slot[home_slot(a)] = a, ++found;
    // All 4096 slots are found first, whatever n is. An n above 4096 would pad the list with
    // zeros.
    by_slot.resize(n);
    return by_slot;
}

int64_t len_of(const char* s) { return static_cast<int64_t>(strlen(s)); }

// Equality leaves out name_ptr, so expected lists can put null there; a test that cares which copy
// of the text was returned compares the pointer by itself.
struct Group {
    int64_t count;
    int64_t bytes;
    std::string name;
    const char* name_ptr;
    bool operator==(const Group& o) const {
        return count == o.count && bytes == o.bytes && name == o.name;
    }
};

// Keeps the raw return value beside the groups, as the two part ways when the table cannot be read
// (-1) or when there are more types than cap.
struct Grouping {
    int64_t result;
    int64_t torn;
    std::vector<Group> groups;  // the first min(result, cap) elements
};

// Calls the grouping with arrays one element longer than cap and checks that this last element
// keeps its filler. Torn starts at 99, so a value of 0 was really written. Cap must not be
// negative, since it sizes the arrays; tests of such a cap call the registry directly.
Grouping group(int32_t live_only, int64_t cap) {
    std::vector<int64_t> counts(static_cast<size_t>(cap) + 1, -7), bytes(counts), lens(counts);
    std::vector<const char*> names(counts.size(), nullptr);
    Grouping g{};
    g.torn = 99;
    g.result = dorv_dev_reg_by_type(live_only, counts.data(), bytes.data(), names.data(),
                                    lens.data(), cap, &g.torn);
    // Covers both odd results: -1 gives no groups at all, and a result above cap is cut to the
    // elements that were filled.
    for (int64_t k = 0; k < std::min(g.result, cap); ++k) {
        const auto i = static_cast<size_t>(k);
        const std::string name = names[i] == nullptr
                                     ? std::string()
                                     : std::string(names[i], static_cast<size_t>(lens[i]));
        g.groups.push_back({counts[i], bytes[i], name, names[i]});
    }
    // Nothing is written past cap.
    EXPECT_EQ(counts[static_cast<size_t>(cap)], -7);
    EXPECT_EQ(names[static_cast<size_t>(cap)], nullptr);
    return g;
}

// Reads back the last finished result, so dorv_dev_result_end must come first. The buffer is 4096
// bytes, the size the clipping test expects for a full result.
std::string read_result() {
    std::string buf(4096, '\0');
    uint64_t number = 0, len = 0;
    EXPECT_EQ(dorv_dev_result_read(buf.data(), buf.size(), &number, &len), 1);
    buf.resize(len);
    return buf;
}

// Must run first in its process: the registry is still off.
TEST(RegQueryOff, EverythingIsEmptyUntilEnabled) {
    // An ASSERT, so that the test stops here if an earlier one has already switched the registry
    // on, instead of failing line by line below.
    ASSERT_EQ(dorv_dev_reg_enabled(), 0);
    const Grouping g = group(0, 4);
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(g.torn, 0);
    // With a cap of 0 there is nothing to write, so null arrays and a null torn count must be
    // accepted.
    EXPECT_EQ(dorv_dev_reg_by_type(0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(dorv_dev_reg_emit(0x1000), 0);
    uint64_t storage[4];
    const Vec v{storage, 0, 4, nullptr, 0};
    dorv_dev_reg_note_vec(&v, 8, "V", 1);
    // Enabled only after the note above: the count of 0 shows that a note made while the registry
    // is off is dropped and not kept for later.
    dorv_dev_reg_enable();
    EXPECT_EQ(dorv_dev_reg_count(0), 0);
}

class RegQuery : public ::testing::Test {
  protected:
    // The tests that follow count on an empty table, and the descriptions they expect count steps
    // from 1.
    void SetUp() override {
        dorv_dev_reg_enable();
        ASSERT_EQ(dorv_dev_reg_enabled(), 1);
    }
};

// Types are told apart by length and bytes, not by address. Of the five live entries, "Vec" from
// two different arrays falls into one group (24 + 40 = 64 bytes), while "Ve" and "Vec-and-more"
// start with the same bytes but stay separate because their lengths differ.
TEST_F(RegQuery, GroupsAreDistinctTextsInSlotOrder) {
    const std::vector<uint64_t> at = slot_ordered_addresses(6);
    static const char vec_a[] = "Vec";
    static const char vec_b[] = "Vec-and-more";  // the same first 3 bytes, elsewhere
    // Noted in the lowest slot, so its pointer is the one the group must report.
    dorv_dev_reg_note(at[0], 24, 8, vec_a, 3);
    dorv_dev_reg_note(at[1], 16, 0, "Map", 3);
    dorv_dev_reg_note(at[2], 40, 8, vec_b, 3);
    dorv_dev_reg_note(at[3], 5, 0, vec_b, 2);   // "Ve": same bytes, shorter
    dorv_dev_reg_note(at[4], 7, 0, vec_b, 12);  // longer
    dorv_dev_reg_note(at[5], 100, 0, "Map", 3);
    dorv_dev_reg_dead(at[5]);

    const Grouping live = group(1, 16);
    EXPECT_EQ(live.result, 4);
    EXPECT_EQ(live.torn, 0);
    const std::vector<Group> want_live = {{2, 64, "Vec", nullptr},
                                          {1, 16, "Map", nullptr},
                                          {1, 5, "Ve", nullptr},
                                          {1, 7, "Vec-and-more", nullptr}};
    EXPECT_EQ(live.groups, want_live);
    // A group names its first entry's text.
    EXPECT_EQ(live.groups[0].name_ptr, vec_a);

    // Dead entries count when live_only is 0.
    const Grouping all = group(0, 16);
    // Still four groups, because the dead block's type already has a live entry. That group grows
    // from 16 bytes to 16 + 100 = 116.
    EXPECT_EQ(all.result, 4);
    EXPECT_EQ(all.groups[1], (Group{2, 116, "Map", nullptr}));
}

// Entries whose type finds no room are counted one by one, with no check for repeats among them. A
// result above cap therefore tells that something was left out, but is not the number of types.
TEST_F(RegQuery, BeyondCapTheResultCountsEntries) {
    const std::vector<uint64_t> at = slot_ordered_addresses(6);
    const char* types[] = {"A", "B", "B", "A", "C", "C"};
    for (size_t i = 0; i < at.size(); ++i) dorv_dev_reg_note(at[i], 10, 0, types[i], 1);

    // Cap 1: group A is held and still grows; each B and C entry adds one.
    const Grouping one = group(1, 1);
    // A sits in slots 0 and 3 and is held with 2 entries and 20 bytes; two B and two C entries are
    // left over, so 1 + 4 = 5 although there are only 3 types.
    EXPECT_EQ(one.result, 1 + 4);
    EXPECT_EQ(one.groups, (std::vector<Group>{{2, 20, "A", nullptr}}));
    const Grouping two = group(1, 2);
    // A and B are held and the two C entries add one each: 4.
    EXPECT_EQ(two.result, 2 + 2);
    EXPECT_EQ(two.groups[1], (Group{2, 20, "B", nullptr}));
    EXPECT_EQ(group(1, 0).result, 6);
    // A negative cap counts like 0: nothing is held and all six entries are counted. Called
    // directly, because group() cannot size its arrays from a negative cap.
    EXPECT_EQ(dorv_dev_reg_by_type(1, nullptr, nullptr, nullptr, nullptr, -5, nullptr), 6);
}

TEST_F(RegQuery, UnreadableTableGivesMinusOneWithTheReason) {
    const std::vector<uint64_t> at = slot_ordered_addresses(2);
    dorv_dev_reg_note(at[0], 8, 0, "T", 1);
    dorv_dev_reg_note(at[1], 8, 0, "T", 1);

    // Mid-rearrangement on every attempt: no torn slots, seven pauses.
    const uint64_t epoch = dorv::dorv_reg_epoch;
    // Opened and not closed, so every attempt finds the table in the middle of a change. No other
    // thread runs here, so nothing can end it before the saved value is put back below.
    dorv::seq::write_open(dorv::dorv_reg_epoch);
    const auto start = std::chrono::steady_clock::now();
    Grouping g = group(1, 4);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(g.result, -1);
    EXPECT_EQ(g.torn, 0);
    // Seven pauses of 250 microseconds make 1750. Only the lower bound is checked, since a sleep
    // may last longer than asked.
    EXPECT_GE(waited, std::chrono::microseconds(7 * 250));
    dorv::dorv_reg_epoch = epoch;

    // One slot mid-write on every attempt: the fewest torn slots seen.
    dorv::RegEntry& slot = dorv::dorv_reg[home_slot(at[1])];
    const uint64_t seq = slot.seq;
    dorv::seq::write_open(slot.seq);
    g = group(1, 4);
    EXPECT_EQ(g.result, -1);
    EXPECT_EQ(g.torn, 1);
    // Left open, the slot would make every later read in this process fail. The read below shows
    // that both marks are undone.
    slot.seq = seq;

    EXPECT_EQ(group(1, 4).result, 1);
}

// A note without a type name but with a length keeps the empty name: no
// reader (grouping, lookup, dead-block description) is handed null with a
// length, which grouping would compare and a description would print.
TEST_F(RegQuery, ANoteWithoutANameIsEmptyToEveryReader) {
    // Three of the four notes have no text, two through a null pointer with length 5 and one
    // through "" with length 0. They must end up as one group of 3 entries and 24 bytes.
    const std::vector<uint64_t> at = slot_ordered_addresses(4);
    dorv_dev_reg_note(at[0], 8, 0, nullptr, 5);
    dorv_dev_reg_note(at[1], 8, 0, "Named", 5);
    dorv_dev_reg_note(at[2], 8, 0, nullptr, 5);
    dorv_dev_reg_note(at[3], 8, 0, "", 0);
    // Both start with values the lookup must replace, so the null and the zero below are not left
    // over.
    const char* name = "unset";
    int64_t len = -1;
    ASSERT_EQ(dorv_dev_reg_at(at[0], &name, &len, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(group(1, 4).groups,
              (std::vector<Group>{{3, 24, "", nullptr}, {1, 8, "Named", nullptr}}));
    dorv_dev_reg_dead(at[2]);
    dorv_dev_result_begin();
    EXPECT_EQ(dorv_dev_reg_emit(at[2] + 1), 1);
    dorv_dev_result_end();
    // Four notes and one death make step 5. The empty name leaves nothing between "into " and the
    // comma.
    EXPECT_EQ(read_result(), " dead: was +1 into , freed at step 5");
}

// The words for the block a reader's lookup finds at addr.
std::string words_at(uint64_t addr) {
    const char* type = nullptr;
    int64_t type_len = 0, offset = 0, size = 0, elem_size = 0, noted_at = 0, freed_at = 0;
    if (!dorv_dev_reg_at(addr, &type, &type_len, &offset, &size, &elem_size, &noted_at, &freed_at))
        return "<none>";
    char words[256];
    const int64_t n =
        dorv_dev_reg_words(offset, elem_size, type, type_len, freed_at, words, sizeof words);
    return n < 0 ? "<failed>" : words;
}

// Each note and each death takes one step, hence the step numbers in the texts. The position
// depends on the offset and the element size: at the start only the type is named, a whole
// multiple of the element size gives an index, and anything else gives a byte offset.
TEST_F(RegQuery, DeadBlockDescriptionsNameThePosition) {
    const std::vector<uint64_t> at = slot_ordered_addresses(3);
    dorv_dev_reg_note(at[0], 64, 16, "Vec[Point]", 10);  // step 1
    dorv_dev_reg_dead(at[0]);                            // step 2
    dorv_dev_reg_note(at[1], 64, 16, "Live", 4);
    dorv_dev_reg_note(at[2], 64, 0, "Map[K,V]", 8);
    dorv_dev_reg_dead(at[2]);  // step 5

    struct Case {
        uint64_t addr;
        int32_t ok;
        const char* text;
    };
    // With 16-byte elements, +32 is element 2, while +5 and +63 fall inside an element. The map
    // was noted with element size 0, so its +16 stays a byte offset.
    const Case cases[] = {
        {at[0], 1, " dead: was Vec[Point], freed at step 2"},
        {at[0] + 32, 1, " dead: was [2] of Vec[Point], freed at step 2"},
        {at[0] + 5, 1, " dead: was +5 into Vec[Point], freed at step 2"},
        {at[0] + 63, 1, " dead: was +63 into Vec[Point], freed at step 2"},
        {at[2] + 16, 1, " dead: was +16 into Map[K,V], freed at step 5"},
        {at[2], 1, " dead: was Map[K,V], freed at step 5"},
        {at[1] + 16, 0, ""},  // live
        {0x10, 0, ""},        // nowhere
        {0, 0, ""},
    };
    for (const Case& c : cases) {
        dorv_dev_result_begin();
        // Text placed in front shows that the description is appended, and that an address which
        // is live or unknown adds nothing and leaves just "v".
        dorv_dev_emit("v", 1);
        EXPECT_EQ(dorv_dev_reg_emit(c.addr), c.ok);
        dorv_dev_result_end();
        EXPECT_EQ(read_result(), std::string("v") + c.text);
        // A reader's lookup put into the registry's words says the same.
        if (c.ok) EXPECT_EQ(" " + words_at(c.addr), c.text);
    }
    // These words also cover live blocks, for which dorv_dev_reg_emit writes nothing.
    EXPECT_EQ(words_at(at[1] + 16), "[1] of Live, live");
    EXPECT_EQ(words_at(at[1] + 3), "+3 into Live, live");
    EXPECT_EQ(words_at(at[1]), "Live, live");
    char cut[8];
    // Returns the full length, as snprintf does: "[1] of Live, live" has 17 characters, of which 7
    // and the terminator fit in 8 bytes. The 0 before the buffer is the step of death and means
    // the block is live.
    EXPECT_EQ(dorv_dev_reg_words(16, 16, "Live", 4, 0, cut, sizeof cut), 17);
    EXPECT_STREQ(cut, "[1] of ");

    // A live block noted again over the dead one's memory wins.
    dorv_dev_reg_note(at[0] + 16, 16, 16, "Reused", 6);
    dorv_dev_result_begin();
    EXPECT_EQ(dorv_dev_reg_emit(at[0] + 16), 0);
    // The live block covers bytes 16 to 31 of the old one, so +48 is outside it and still belongs
    // to the dead block: 48 / 16 is element 3.
    EXPECT_EQ(dorv_dev_reg_emit(at[0] + 48), 1);
    dorv_dev_result_end();
    EXPECT_EQ(read_result(), " dead: was [3] of Vec[Point], freed at step 2");
}

TEST_F(RegQuery, DeadBlockDescriptionIsClippedLikeAnyAppend) {
    const std::vector<uint64_t> at = slot_ordered_addresses(1);
    dorv_dev_reg_note(at[0], 8, 0, "T", 1);
    dorv_dev_reg_dead(at[0]);
    dorv_dev_result_begin();
    // Leaves 16 of the 4096 bytes: 13 for the start of the description and 3 for the dots that
    // mark the cut. The append still returns 1.
    dorv_dev_emit(std::string(4080, 'a').data(), 4080);
    EXPECT_EQ(dorv_dev_reg_emit(at[0]), 1);
    dorv_dev_result_end();
    const std::string text = read_result();
    EXPECT_EQ(text.size(), 4096u);
    EXPECT_EQ(text.substr(4080), std::string(" dead: was T, f").substr(0, 13) + "...");

    // A very long type name is cut at 191 characters of description.
    const std::string long_type(300, 't');
    dorv_dev_reg_note(at[0], 8, 0, long_type.data(), 300);
    dorv_dev_reg_dead(at[0]);
    dorv_dev_result_begin();
    EXPECT_EQ(dorv_dev_reg_emit(at[0]), 1);
    dorv_dev_result_end();
    // " dead: was " takes 11 characters, so 180 of the type's 300 remain, and no dots are added.
    // This limit is on the description itself; the result has plenty of room left.
    EXPECT_EQ(read_result(), " dead: was " + std::string(180, 't'));
}

// A dead block can be described only while its entry is in the table, and a rebuild keeps just the
// live ones. The same address is asked for before and after the rebuild.
TEST_F(RegQuery, RearrangementForgetsDeadBlocks) {
    std::vector<uint64_t> at = slot_ordered_addresses(4096);
    // 3073 is one more than three quarters of the 4096 slots. With 512 of them dead, the next note
    // finds enough to drop and rebuilds.
    for (int i = 0; i < 3073; ++i) dorv_dev_reg_note(at[static_cast<size_t>(i)], 8, 0, "T", 1);
    for (int i = 0; i < 512; ++i) dorv_dev_reg_dead(at[static_cast<size_t>(i)]);
    dorv_dev_result_begin();
    EXPECT_EQ(dorv_dev_reg_emit(at[0]), 1);
    dorv_dev_result_end();
    const uint64_t epoch = dorv::dorv_reg_epoch;
    dorv_dev_reg_note(at[4000], 8, 0, "T", 1);  // rebuilds the table first
    // The epoch moves once when the rebuild opens and once when it closes, so a step of 2 means
    // exactly one rebuild. An ASSERT, because the checks below mean nothing without it.
    ASSERT_EQ(dorv::dorv_reg_epoch, epoch + 2);
    dorv_dev_result_begin();
    EXPECT_EQ(dorv_dev_reg_emit(at[0]), 0);
    dorv_dev_result_end();
    EXPECT_EQ(read_result(), "");
    // Dead entries are asked for as well, so their absence shows they are gone: 3073 - 512 + 1 =
    // 2562 blocks remain.
    EXPECT_EQ(group(0, 4).groups,
              (std::vector<Group>{{3073 - 512 + 1, 8 * (3073 - 512 + 1), "T", nullptr}}));
}

// The wrappers work out a block's size from its capacity and not from how much is in use, so an
// address in the unused part is still found.
TEST_F(RegQuery, VectorAndMapWrappersNoteTheirWholeStorage) {
    alignas(64) static unsigned char storage[1 << 16];
    const Vec v{storage, 3, 10, nullptr, 0};
    dorv_dev_reg_note_vec(&v, 12, "Vec[Cell]", 9);
    int64_t size = 0, elem = 0, offset = 0;
    ASSERT_EQ(dorv_dev_reg_at(reinterpret_cast<uint64_t>(storage) + 30, nullptr, nullptr, &offset,
                              &size, &elem, nullptr, nullptr),
              1);
    // 10 elements of capacity times 12 bytes, although only 3 are in use.
    EXPECT_EQ(size, 120);
    EXPECT_EQ(elem, 12);
    EXPECT_EQ(offset, 30);

    const Map m{storage + 4096, 5, 4, nullptr, 0};
    dorv_dev_reg_note_map(&m, 8, 24, "Map[I64,Rec]", 12);
    ASSERT_EQ(dorv_dev_reg_at(reinterpret_cast<uint64_t>(storage) + 4096, nullptr, nullptr, nullptr,
                              &size, &elem, nullptr, nullptr),
              1);
    // The map's 4 is a power of two, so the block is sized for 16 slots. Its element size is 0,
    // since a map's storage is not a plain row of elements.
    EXPECT_EQ(size, dorv::map_block_size(8, 24, 16));
    EXPECT_EQ(elem, 0);

    // Nothing to note: null records, no storage, sizes that cannot be.
    const int64_t before = dorv_dev_reg_count(0);
    dorv_dev_reg_note_vec(nullptr, 8, "X", 1);
    dorv_dev_reg_note_map(nullptr, 8, 8, "X", 1);
    const Map empty{};
    dorv_dev_reg_note_map(&empty, 8, 8, "X", 1);
    // Half of INT64_MAX times 4 bytes does not fit in 64 bits, so no size can be noted.
    const Vec huge{storage + 8192, 0, INT64_MAX / 2, nullptr, 0};
    dorv_dev_reg_note_vec(&huge, 4, "X", 1);
    // 2 to the power 64 slots cannot be represented either, and shifting a 64-bit value by 64 is
    // undefined, so the exponent must be checked before it is used.
    const Map wild{storage + 8192, 0, 64, nullptr, 0};
    dorv_dev_reg_note_map(&wild, 8, 8, "X", 1);
    EXPECT_EQ(dorv_dev_reg_count(0), before);
}

// ---- the report at exit ----------------------------------------------------

struct Exit {
    int status;
    std::string err;
};

// Starts the leaks program as a process of its own, because the report is written as a process
// ends. The words tell it what to note and how to finish. The variable is first removed from this
// process, so that without leaks_env the child cannot inherit it from whoever started the tests.
Exit run_leaks(const std::vector<std::string>& words, bool leaks_env = true) {
    unsetenv("DORV_DEV_LEAKS");
    std::vector<std::string> argv{dorv::test::test_program("leaks")};
    argv.insert(argv.end(), words.begin(), words.end());
    const dorv::test::Outcome o =
        dorv::test::run_process(argv, leaks_env ? std::vector<std::string>{"DORV_DEV_LEAKS=1"}
                                                : std::vector<std::string>{});
    EXPECT_TRUE(o.exited);
    return {o.status, o.err};
}

// The expected lines for n types with one block each, in the order type-0, type-1 and so on. The
// size is right-aligned in 10 columns, which must match the report exactly.
std::string type_lines(int n, int size) {
    std::string lines;
    char line[96];
    for (int k = 0; k < n; ++k) {
        snprintf(line, sizeof line, "dorv:        1  %10d  type-%d\n", size, k);
        lines += line;
    }
    return lines;
}

// The three escapes are the UTF-8 bytes of a long dash. A hex escape takes in every hex digit
// after it, so the space that follows the last one is needed to end it.
const std::string full_message =
    "dorv: the allocation registry is full (4096 blocks) \xE2\x80\x94 every slot is in use and "
    "only "
    "0 of them have died, too few to be worth rearranging the table for. Blocks noted from here "
    "on are dropped, so every listing is a floor and not a count.\n";

TEST(LeakReport, ListsWhatIsStillHeldByteForByte) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::string err;
    };
    const std::string overflow_line =
        "dorv:   the table overflowed, so this is a floor and not a count\n";
    // The report holds 128 types, and its first line adds up only those. Beyond them it counts
    // entries: in a full table of 4096 with 130 types, 4096 - 128 = 3968 are reported as "more
    // types". With two T blocks the filler takes 4094 slots of 8 bytes, 32752, and the total is
    // 32768.
    const Case cases[] = {
        {"nothing noted", {}, ""},
        {"every block freed", {"blocks", "1", "Vec", "24", "free"}, ""},
        {"one block",
         {"blocks", "1", "Vec[U8]", "24"},
         "dorv: 1 block still held at exit, 24 bytes\n"
         "dorv:        1          24  Vec[U8]\n"},
        {"a block noted without a name",
         {"nameless", "2", "16", "blocks", "1", "Named", "8"},
         "dorv: 3 blocks still held at exit, 40 bytes\n"
         "dorv:        2          32  \n"
         "dorv:        1           8  Named\n"},
        {"a freed block is left out",
         {"blocks", "3", "Map", "1000000", "types", "1", "5", "free"},
         "dorv: 3 blocks still held at exit, 3000000 bytes\n"
         "dorv:        3     3000000  Map\n"},
        {"through the exit service",
         {"blocks", "2", "T", "8", "exit"},
         "dorv: 2 blocks still held at exit, 16 bytes\n"
         "dorv:        2          16  T\n"},
        {"128 types fit",
         {"types", "128", "8"},
         "dorv: 128 blocks still held at exit, 1024 bytes\n" + type_lines(128, 8)},
        {"129 types",
         {"types", "129", "8"},
         "dorv: 128 blocks still held at exit, 1024 bytes\n" + type_lines(128, 8) +
             "dorv:   and 1 more type than this report holds\n"},
        {"130 types",
         {"types", "130", "8"},
         "dorv: 128 blocks still held at exit, 1024 bytes\n" + type_lines(128, 8) +
             "dorv:   and 2 more types than this report holds\n"},
        {"an overflowed table",
         {"blocks", "2", "T", "8", "overflow"},
         full_message +
             "dorv: 4096 blocks still held at exit, 32768 bytes\n"
             "dorv:        2          16  T\n"
             "dorv:     4094       32752  filler\n" +
             overflow_line},
        {"overflow after the excess",
         {"types", "130", "8", "overflow"},
         full_message + "dorv: 128 blocks still held at exit, 1024 bytes\n" + type_lines(128, 8) +
             "dorv:   and 3968 more types than this report holds\n" + overflow_line},
        {"slots being written",
         {"blocks", "1", "T", "8", "stuck-slot"},
         "dorv: the allocation registry could not be read at exit (slots were being written "
         "throughout), so there is no report of what was still held\n"},
        {"a rearrangement under way",
         {"blocks", "1", "T", "8", "stuck-epoch"},
         "dorv: the allocation registry could not be read at exit (the table was being "
         "rearranged throughout), so there is no report of what was still held\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Exit e = run_leaks(c.words);
        // Blocks still held do not change the exit status, even when the registry cannot be read.
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.err, c.err);
    }
}

TEST(LeakReport, NothingWithoutTheVariableOrAfterAFatalExit) {
    Exit e = run_leaks({"blocks", "1", "T", "24"}, false);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    // Ends in a fatal exit with the variable set, so it is the way of ending, not the setting,
    // that leaves the report out.
    e = run_leaks({"blocks", "1", "T", "24", "fatal"});
    EXPECT_EQ(e.status, 134);
    EXPECT_EQ(e.err, "");
    // An empty value counts as present.
    unsetenv("DORV_DEV_LEAKS");
    // Bypasses run_leaks, which can only set the variable to 1 or leave it out.
    const dorv::test::Outcome o = dorv::test::run_process(
        {dorv::test::test_program("leaks"), "blocks", "1", "T", "24"}, {"DORV_DEV_LEAKS="});
    EXPECT_EQ(o.err, "dorv: 1 block still held at exit, 24 bytes\ndorv:        1          24  T\n");
}

// ---- a grouping reader racing the program thread ---------------------------

// The writer keeps noting, killing and renoting blocks over 3500 addresses,
// so that the table also rearranges itself now and then. Every block of the
// type "size-N" is N bytes long, so a group whose bytes are not count × N
// comes from a torn copy.
TEST(RegQueryConcurrency, GroupingReadersSeeOnlyWholeEntries) {
    dorv_dev_reg_enable();
    static const char* const types[] = {"size-8", "size-24", "size-40", "size-4096"};
    static const int64_t sizes[] = {8, 24, 40, 4096};
    std::vector<uint64_t> at(3500);
    // Addresses are 8192 bytes apart and the largest block is 4096, so blocks never overlap,
    // whatever type an address is given.
    for (size_t i = 0; i < at.size(); ++i) at[i] = (1u << 24) + 8192 * i;
    // Not atomic: write_once must run in one thread at a time. It is called here first and handed
    // to run_host only afterwards.
    uint64_t step = 0;
    auto write_once = [&] {
        ++step;
        // The multiplication scatters successive steps over the addresses. Every third step is a
        // death, which may hit an address with no live block, and the others are notes.
        const size_t i = (step * 2654435761u) % at.size();
        if (step % 3 == 0) {
            dorv_dev_reg_dead(at[i]);
        } else {
            // The type changes every 7 steps, so an address is noted with different types over
            // time. Name and size always change together, which is what lets a reader spot a mix
            // of two writes.
            const size_t t = (step / 7) % 4;
            dorv_dev_reg_note(at[i], sizes[t], 0, types[t], len_of(types[t]));
        }
    };
    std::atomic<uint64_t> bad{0}, torn_total{0};
    auto read_once = [&] {
        // Eight places for four types, so an intact table never runs over the cap and a result
        // above 4 already points to a mangled name.
        int64_t counts[8], bytes[8], lens[8], torn = 0;
        const char* names[8];
        const int64_t g = dorv_dev_reg_by_type(0, counts, bytes, names, lens, 8, &torn);
        // A refusal is an allowed answer and not an error; it is counted apart, together with the
        // torn slots it reported.
        if (g < 0) {
            torn_total.fetch_add(static_cast<uint64_t>(torn));
            return false;
        }
        bool whole = g <= 4;
        for (int64_t k = 0; whole && k < g; ++k) {
            int t = 0;
            // Looks the name up among the four known ones, comparing lengths first so that memcmp
            // stays within both texts. No match leaves t at 4, and the check after the loop stops
            // there before it indexes sizes.
            while (t < 4 &&
                   !(lens[k] == len_of(types[t]) && memcmp(names[k], types[t], lens[k]) == 0))
                ++t;
            // Three blocks of "size-24", for example, must add up to 72 bytes. A size or a name
            // from another write would break this.
            whole = t < 4 && bytes[k] == counts[k] * sizes[t];
        }
        if (!whole) bad.fetch_add(1);
        return true;
    };
    // Fills the table before any reader starts, so that the first reads already have entries to
    // group.
    for (int i = 0; i < 5000; ++i) write_once();
    const dorv::test::ReadCounts counts =
        dorv::test::run_host(2, std::chrono::milliseconds(1200), write_once, read_once);
    printf(
        "registry grouping: %llu writes, %llu reads accepted, %llu refused (torn slots %llu), "
        "epoch %llu\n",
        static_cast<unsigned long long>(counts.writes),
        static_cast<unsigned long long>(counts.accepted),
        static_cast<unsigned long long>(counts.refused),
        static_cast<unsigned long long>(torn_total.load()),
        static_cast<unsigned long long>(dorv::dorv_reg_epoch));
    ::testing::Test::RecordProperty("accepted", std::to_string(counts.accepted));
    ::testing::Test::RecordProperty("refused", std::to_string(counts.refused));
    EXPECT_EQ(bad.load(), 0u);
    // Accepted and refused reads are added up because how many succeed depends on timing. This
    // only shows that the readers ran at all, without which a count of 0 bad reads would say
    // nothing.
    EXPECT_GT(counts.accepted + counts.refused, 0u);
}

}  // namespace
