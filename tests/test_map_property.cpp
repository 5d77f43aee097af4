// Long random sequences of map operations checked step by step against a
// std::unordered_map model, with the table checker run after every
// mutation. Each size pair runs on three roads (the built-in functions, the
// same hash through functions the map does not recognise, and a crowding
// hash with eight home slots whose words also collide in bit 63) and on three
// allocators (the heap, an arena, a recording allocator refusing about one
// request in four). Seeded: DORV_MAP_SEED=N repeats a run.
#include <gtest/gtest.h>

#include <dorv/alloc.h>
#include <dorv/hash.h>
#include <dorv/map.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/map_layout.h"
#include "support/map_roads.h"
#include "support/recording_alloc.h"

namespace {

using dorv::test::RecordingAllocator;
using dorv::test::Road;

constexpr char site[] = "prop.dorv:1:1";
// Minus one drops the terminating zero, so the length passed with every map call is 13.
constexpr int64_t site_len = sizeof site - 1;

// The order matters only for the failure trace, which prints these as 0, 1 and 2.
enum class Alloc { heap, arena, refusing };

// A text pair needs ks equal to the size of Bytes, because key_bytes() and model_key_of_slot()
// copy a whole view into or out of ks bytes.
struct Pair {
    int64_t ks, vs;
    bool text;  // keys are Bytes views of texts (ks is 16)
};

// Also serves as the test name suffix, so results must differ between pairs: {3, 100, false} gives
// k3_v100. Text pairs leave ks out, so two of them may not share a vs.
std::string describe(const Pair& p) {
    return (p.text ? "text" : "k" + std::to_string(p.ks)) + "_v" + std::to_string(p.vs);
}

// GoogleTest prints the parameter beside each test's name; left to itself it
// prints the struct's bytes, padding included, which differ from run to run.
void PrintTo(const Pair& p, std::ostream* os) { *os << describe(p); }

// Parsed as decimal; a value that doesn't start with a number becomes seed 0 and does not fall
// back to the default.
uint64_t base_seed() {
    const char* env = std::getenv("DORV_MAP_SEED");
    return env != nullptr ? std::strtoull(env, nullptr, 10) : 20240611u;
}

// The view is recorded when a key is inserted and left alone when its value is overwritten, which
// lets iterate() prove that the map kept the first view. It is null for keys that aren't texts.
struct Entry {
    std::string value;
    const char* view;  // text keys: the data pointer of the stored view
};

// Owns one map, its model and the allocator behind it. Each operation draws a random key, calls
// the map, compares the outcome with the model and then updates the model. The refusal hook
// captures this, so an instance has to stay where it was built.
class Sequence {
  public:
    Sequence(const Pair& pair, Road road, Alloc alloc, uint64_t seed)
        : pair_(pair), road_(road), alloc_kind_(alloc), rng_(seed) {
        make_keys();
        switch (alloc) {
            case Alloc::heap: a_ = dorv_heap_allocator(); break;
            case Alloc::arena: a_ = arena_ = dorv_arena_new(8 << 20); break;
            case Alloc::refusing:
                recording_ = std::make_unique<RecordingAllocator>();
                // Refusals draw from the same generator as the operations, so each allocation
                // request shifts all later choices. A change in how often the map allocates
                // therefore changes the whole sequence for a given seed.
                recording_->refuse = [this](const dorv::test::AllocCall&) {
                    return rng_() % 4 == 0;
                };
                a_ = recording_->get();
                break;
        }
        dorv_map_init(&m_, a_, 0, 0, site, site_len);
    }
    // The map goes first because its table lives in the arena. On the refusing allocator go() has
    // already freed the map, so this free runs on an emptied one.
    ~Sequence() {
        dorv_map_free(&m_, pair_.ks, pair_.vs, site, site_len);
        if (arena_ != nullptr) dorv_arena_destroy(arena_);
    }

    // Stops early past the deadline (slow sanitizer builds): the steps run
    // are still the seeded sequence's prefix.
    void go(int steps, std::chrono::steady_clock::time_point deadline) {
        // An ASSERT in an operation returns only from that operation, so the loop has to look for
        // the fatal failure itself.
        for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
            if (step % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
            step_ = step;
            // The bands are weights out of 100: put 40, get 18, has 8, remove 20, reserve 4, clone
            // 3, iterate 2, release 1, find_all 4. Puts outnumber removes two to one, so the map
            // tends to fill between releases.
            const unsigned op = static_cast<unsigned>(rng_() % 100);
            if (op < 40) put();
            else if (op < 58) get();
            else if (op < 66) has();
            else if (op < 86) remove();
            else if (op < 90) reserve();
            else if (op < 93) clone();
            else if (op < 95) iterate();
            else if (op < 96) release();
            else find_all();
        }
        // The two passes complement each other: iterate() shows the map delivers exactly the
        // model's entries, find_all() that each key of the universe can be looked up or is
        // properly absent.
        iterate();
        find_all();
        // The map is freed before the blocks are counted, otherwise its live table would show up
        // as left behind. Tables lost by a clone, a growth or a release surface here too.
        if (recording_) {
            dorv_map_free(&m_, pair_.ks, pair_.vs, site, site_len);
            EXPECT_EQ(recording_->size_mismatches, 0);
            EXPECT_TRUE(recording_->blocks.empty()) << "blocks left behind";
        }
    }

  private:
    // ---- keys ----------------------------------------------------------
    void make_keys() {
        if (pair_.text) {
            // Two copies of every text at different addresses, so that a put
            // of an equal text elsewhere must keep the stored view.
            for (int k = 0; k < 300; ++k) {
                // Key 0 is the empty text. The others mix lengths up to 44 characters: k = 5 gives
                // "t39595" followed by five times 'f'. The number differs for each k, so no two
                // texts are equal.
                std::string t = k == 0 ? std::string() : "t" + std::to_string(k * 7919);
                t.append(static_cast<size_t>(k % 37), static_cast<char>('a' + k % 26));
                texts_.push_back(t);
            }
            // Each string sits behind its own pointer because views point at its characters. A
            // short string keeps them inside the object, so they would move if the vector held
            // strings directly and grew.
            for (auto& t : texts_) copies_[0].push_back(std::make_unique<std::string>(t));
            for (auto& t : texts_) copies_[1].push_back(std::make_unique<std::string>(t));
            universe_ = static_cast<int>(texts_.size());
            return;
        }
        // No more keys than ks bytes can tell apart: one empty key, 256 one-byte keys, otherwise
        // 400 keys told apart by their first two bytes.
        universe_ = pair_.ks == 0 ? 1 : pair_.ks == 1 ? 256 : 400;
    }
    // The key's bytes as stored in the map, and the model's name for it.
    std::string key_bytes(int k, int copy) const {
        // For texts the result holds a view into copies_, not the characters, so those strings
        // must live as long as the map does.
        std::string bytes(static_cast<size_t>(pair_.ks), '\0');
        if (pair_.text) {
            const std::string& t = *copies_[copy][static_cast<size_t>(k)];
            const Bytes view{t.data(), static_cast<int64_t>(t.size())};
            std::memcpy(bytes.data(), &view, sizeof view);
            return bytes;
        }
        // The first two bytes carry k, low byte first, and make the key unique; the rest are
        // filler computed from k. With ks = 3, k = 3 gives 03 00 97 in hex.
        for (int64_t j = 0; j < pair_.ks; ++j)
            bytes[static_cast<size_t>(j)] =
                static_cast<char>(j < 2 ? (k >> (8 * j)) & 0xFF : (k * 131 + j * 7) & 0xFF);
        return bytes;
    }
    // Texts are named by content, so both copies of a text lead to the same model entry.
    std::string model_key(int k) const {
        return pair_.text ? texts_[static_cast<size_t>(k)] : key_bytes(k, 0);
    }
    // The reverse of key_bytes() for a key the map hands back; for texts it reads through the
    // stored pointer.
    std::string model_key_of_slot(const std::string& slot) const {
        if (!pair_.text) return slot;
        Bytes view;
        std::memcpy(&view, slot.data(), sizeof view);
        return std::string(view.data, static_cast<size_t>(view.len));
    }
    int pick_key() { return static_cast<int>(rng_() % static_cast<uint64_t>(universe_)); }
    std::string random_value() {
        std::string v(static_cast<size_t>(pair_.vs), '\0');
        for (char& c : v) c = static_cast<char>(rng_());
        return v;
    }

    // ---- the functions of the road -------------------------------------
    // The built-in road alternates the two names of each built-in.
    DorvHashFn hash() {
        // May draw from rng_ through the callback, so a call can advance the random sequence.
        return dorv::test::road_hash(road_, pair_.text, [&] { return (rng_() & 1) != 0; });
    }
    DorvEqFn eq() {
        return dorv::test::road_eq(road_, pair_.text, [&] { return (rng_() & 1) != 0; });
    }
    // Makes no random choice, so checking the table doesn't disturb the sequence.
    DorvHashFn checking_hash() const { return dorv::test::checking_hash(road_, pair_.text); }

    // The arena counts as able to refuse, so a failed allocation there is accepted just like one
    // from the refusing allocator.
    bool may_refuse() const { return alloc_kind_ != Alloc::heap; }
    std::string where() const { return "step " + std::to_string(step_); }

    void check(const Map& m, const char* after) {
        // Zeroed so that the message is a valid string whatever the checker writes into it.
        char why[256] = {};
        ASSERT_TRUE(dorv::map_validate(&m, pair_.ks, pair_.vs, checking_hash(), why, sizeof why))
            << why << " after " << after << " at " << where();
    }
    void check_main(const char* after) {
        check(m_, after);
        ASSERT_EQ(m_.count, static_cast<int64_t>(model_.size())) << after << " at " << where();
    }

    // ---- operations --------------------------------------------------------
    void put() {
        const int k = pick_key();
        const int copy = static_cast<int>(rng_() & 1);
        const std::string key = key_bytes(k, copy);
        const std::string value = random_value();
        const std::string name = model_key(k);
        const bool present = model_.count(name) != 0;
        // Worked out before the call, from the three-quarters limit: at shift 3 there are 8 slots
        // and room for 6 entries, so the seventh new key needs growth. Only such a put, or the
        // first one into a map without storage, may be refused; an overwrite must succeed.
        const bool needs_growth =
            !present && (m_.storage == nullptr ||
                         static_cast<uint64_t>(m_.count) >= (uint64_t{1} << m_.shift) / 4 * 3);
        // A copy of the struct alone, enough to show that a refused put left the same table and
        // count in place.
        const Map before = m_;
        const bool ok = dorv_map_put(&m_, key.data(), value.data(), pair_.ks, pair_.vs, hash(),
                                     eq(), site, site_len);
        if (!ok) {
            ASSERT_TRUE(needs_growth && may_refuse()) << "put refused at " << where();
            ASSERT_EQ(m_.storage, before.storage);
            ASSERT_EQ(m_.count, before.count);
        } else if (present) {
            // Only the value changes; the recorded view must stay that of the first insertion,
            // even if this put used the other copy.
            model_[name].value = value;
        } else {
            model_[name] =
                Entry{value, pair_.text ? copies_[copy][static_cast<size_t>(k)]->data() : nullptr};
        }
        check_main("put");
    }

    void get() {
        const int k = pick_key();
        const std::string key = key_bytes(k, static_cast<int>(rng_() & 1));
        // One byte longer than the value and filled with a pattern: the last byte catches a write
        // past the end, and on a miss the whole buffer must be untouched.
        std::string out(static_cast<size_t>(pair_.vs) + 1, '\x5A');
        const bool found = dorv_map_get(&m_, key.data(), out.data(), pair_.ks, pair_.vs, hash(),
                                        eq(), site, site_len);
        const auto it = model_.find(model_key(k));
        ASSERT_EQ(found, it != model_.end()) << "get at " << where();
        if (found) ASSERT_EQ(out.substr(0, static_cast<size_t>(pair_.vs)), it->second.value);
        else ASSERT_EQ(out, std::string(out.size(), '\x5A')) << "a miss wrote out";
        ASSERT_EQ(out.back(), '\x5A') << "get wrote past the value";
    }

    void has() {
        const int k = pick_key();
        // Either copy may be used, so a text stored from one address has to be found by content
        // through the other.
        const std::string key = key_bytes(k, static_cast<int>(rng_() & 1));
        const bool found =
            dorv_map_has(&m_, key.data(), pair_.ks, pair_.vs, hash(), eq(), site, site_len);
        ASSERT_EQ(found, model_.count(model_key(k)) != 0) << "has at " << where();
    }

    void remove() {
        const int k = pick_key();
        const std::string key = key_bytes(k, static_cast<int>(rng_() & 1));
        // Half of the removals pass null for out, to cover callers that don't want the old value.
        const bool with_out = rng_() & 1;
        std::string out(static_cast<size_t>(pair_.vs) + 1, '\x5A');
        const bool removed = dorv_map_remove(&m_, key.data(), with_out ? out.data() : nullptr,
                                             pair_.ks, pair_.vs, hash(), eq(), site, site_len);
        const auto it = model_.find(model_key(k));
        ASSERT_EQ(removed, it != model_.end()) << "remove at " << where();
        // The value is compared before the erase, which invalidates the iterator.
        if (removed) {
            if (with_out) ASSERT_EQ(out.substr(0, static_cast<size_t>(pair_.vs)), it->second.value);
            model_.erase(it);
        } else {
            ASSERT_EQ(out, std::string(out.size(), '\x5A'));
        }
        ASSERT_EQ(out.back(), '\x5A');
        check_main("remove");
    }

    void reserve() {
        // Ranges from -5 to twice the entry count plus 34, so it covers zero and negative
        // requests, ones already met and ones that force growth.
        const int64_t want = static_cast<int64_t>(rng_() % (2 * model_.size() + 40)) - 5;
        const bool ok = dorv_map_reserve(&m_, want, pair_.ks, pair_.vs, hash(), site, site_len);
        // The request is a total, not an addition to the present count: 20 needs shift 5, whose
        // limit is 24, as shift 4 stops at 12. Nothing is checked for zero or less, as there may
        // be no table then.
        if (!ok) ASSERT_TRUE(may_refuse()) << "reserve refused at " << where();
        else if (want > 0) ASSERT_GE(static_cast<int64_t>((uint64_t{1} << m_.shift) / 4 * 3), want);
        check_main("reserve");
    }

    void clone() {
        Map copy{};
        const bool ok = dorv_map_clone(&copy, &m_, a_, pair_.ks, pair_.vs, hash(), site, site_len);
        // Holds even when the clone is refused, hence the check before looking at ok.
        ASSERT_EQ(copy.allocator, a_);
        if (!ok) {
            ASSERT_TRUE(may_refuse()) << "clone refused at " << where();
            ASSERT_EQ(copy.storage, nullptr);
            ASSERT_EQ(copy.count, 0);
            check_main("failed clone");
            return;
        }
        check(copy, "clone");
        ASSERT_EQ(copy.count, static_cast<int64_t>(model_.size()));
        if (copy.storage != nullptr) {
            // Sized by the entry count, whatever the source's capacity.
            const int64_t limit = static_cast<int64_t>((uint64_t{1} << copy.shift) / 4 * 3);
            ASSERT_GE(limit, copy.count);
            // Half the limit must be too small, so the copy has the smallest table that fits, with
            // 8 slots as the floor. Seven entries need 16 slots (limit 12, half 6); 32 slots would
            // fail, since half of 24 is not below 7.
            ASSERT_TRUE(copy.shift == 3 || limit / 2 < copy.count);
        }
        // Carry on with the copy half of the time, so later steps run on it.
        if (rng_() & 1) std::swap(copy, m_);
        // After a swap this frees the old table, otherwise the new one. The full lookup that
        // follows shows that the survivor doesn't depend on the freed one.
        dorv_map_free(&copy, pair_.ks, pair_.vs, site, site_len);
        find_all();
    }

    // Every delivered key must be in the model with the same value and come only once; together
    // with equal sizes at the end, that means no entry was missed.
    void iterate() {
        std::unordered_map<std::string, int> seen;
        int64_t cursor = 0;
        std::string key(static_cast<size_t>(pair_.ks), '\0');
        std::string value(static_cast<size_t>(pair_.vs), '\0');
        while (dorv_map_next(&m_, &cursor, key.data(), value.data(), pair_.ks, pair_.vs, site,
                             site_len)) {
            const std::string name = model_key_of_slot(key);
            const auto it = model_.find(name);
            ASSERT_NE(it, model_.end()) << "iteration delivered an absent key at " << where();
            ASSERT_EQ(value, it->second.value);
            if (pair_.text) {
                Bytes view;
                std::memcpy(&view, key.data(), sizeof view);
                ASSERT_EQ(view.data, it->second.view) << "the stored view changed";
            }
            ASSERT_EQ(++seen[name], 1) << "iteration delivered a key twice";
        }
        ASSERT_EQ(seen.size(), model_.size()) << "iteration at " << where();
        // A finished walk leaves the cursor at the slot count, for example 8 at shift 3. Empty
        // maps are left out of this check.
        if (m_.storage != nullptr && m_.count > 0) ASSERT_EQ(cursor, int64_t{1} << m_.shift);
    }

    void release() {
        dorv_map_free(&m_, pair_.ks, pair_.vs, site, site_len);
        ASSERT_EQ(m_.storage, nullptr);
        ASSERT_EQ(m_.allocator, nullptr);
        model_.clear();
        // Freeing cleared the allocator, so the map has to be set up again before the next
        // operation.
        dorv_map_init(&m_, a_, 0, 0, site, site_len);
        check_main("free");
    }

    // Looks up absent keys as well as present ones. Texts are asked for through copy 1, so those
    // stored from copy 0 can only match by content.
    void find_all() {
        for (int k = 0; k < universe_; ++k) {
            const std::string key = key_bytes(k, 1);
            std::string out(static_cast<size_t>(pair_.vs), '\0');
            const bool found = dorv_map_get(&m_, key.data(), out.data(), pair_.ks, pair_.vs, hash(),
                                            eq(), site, site_len);
            const auto it = model_.find(model_key(k));
            ASSERT_EQ(found, it != model_.end()) << "key " << k << " at " << where();
            if (found) ASSERT_EQ(out, it->second.value);
        }
    }

    Pair pair_;
    Road road_;
    Alloc alloc_kind_;
    std::mt19937_64 rng_;
    // The allocator the map and its clones use. In an arena run arena_ holds the same pointer and
    // tells the destructor to destroy it; otherwise arena_ stays null.
    Allocator* a_ = nullptr;
    Allocator* arena_ = nullptr;
    std::unique_ptr<RecordingAllocator> recording_;
    Map m_{};
    std::unordered_map<std::string, Entry> model_;
    std::vector<std::string> texts_;
    std::vector<std::unique_ptr<std::string>> copies_[2];
    int universe_ = 0;
    int step_ = 0;
};

class MapProperty : public ::testing::TestWithParam<Pair> {};

TEST_P(MapProperty, AgreesWithModelOnEveryRoadAndAllocator) {
    const Pair pair = GetParam();
    const auto started = std::chrono::steady_clock::now();
    // Mixing in the sizes and the text flag gives each pair its own sequence; the shift keeps {8,
    // 16} and {16, 8} apart.
    const uint64_t seed = base_seed() ^ (static_cast<uint64_t>(pair.ks) << 32) ^
                          static_cast<uint64_t>(pair.vs) ^ (pair.text ? 0xABCDu : 0u);
    // Nine runs share about four seconds at most.
    const auto deadline_step = std::chrono::milliseconds(450);
    int config = 0;
    for (Road road : {Road::builtin, Road::wrapped, Road::crowding}) {
        for (Alloc alloc : {Alloc::heap, Alloc::arena, Alloc::refusing}) {
            // The nine runs use consecutive seeds. To repeat a failure, set DORV_MAP_SEED to the
            // base printed in the trace, not to the run seed.
            const uint64_t run_seed = seed + static_cast<uint64_t>(config++);
            SCOPED_TRACE("DORV_MAP_SEED base " + std::to_string(base_seed()) + ", run seed " +
                         std::to_string(run_seed) + ", road " +
                         std::to_string(static_cast<int>(road)) + ", allocator " +
                         std::to_string(static_cast<int>(alloc)));
            Sequence run(pair, road, alloc, run_seed);
            // The crowding road gets fewer steps, since with only eight home slots the keys pile
            // up and each operation has more to search.
            run.go(road == Road::crowding ? 1200 : 2500,
                   std::chrono::steady_clock::now() + deadline_step);
            // A fatal failure inside go() doesn't leave this function by itself; without this
            // check the remaining runs would still start.
            if (HasFatalFailure()) return;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("seconds", std::to_string(seconds));
}

// The pairs cover empty keys, empty values, both at once, odd sizes and sizes up to 100 bytes.
// Text pairs keep ks at 16, the size of a view.
INSTANTIATE_TEST_SUITE_P(
    SizePairs, MapProperty,
    ::testing::Values(Pair{0, 8, false}, Pair{0, 0, false}, Pair{1, 0, false}, Pair{1, 1, false},
                      Pair{3, 3, false}, Pair{3, 100, false}, Pair{4, 8, false}, Pair{8, 0, false},
                      Pair{8, 4, false}, Pair{8, 8, false}, Pair{8, 16, false}, Pair{8, 24, false},
                      Pair{12, 12, false}, Pair{16, 16, false}, Pair{16, 1, false},
                      Pair{24, 24, false}, Pair{24, 64, false}, Pair{64, 0, false},
                      Pair{64, 64, false}, Pair{100, 12, false}, Pair{100, 100, false},
                      Pair{16, 0, true}, Pair{16, 8, true}, Pair{16, 24, true}),
    [](const ::testing::TestParamInfo<Pair>& info) { return describe(info.param); });

}  // namespace
