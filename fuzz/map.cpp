// The hash map against std::unordered_map. The input chooses the key size
// (0 to 24 bytes, or Bytes views of texts), the value size (0 to 24), the
// functions (the built-ins under either name, the same hash through
// functions the map does not know, or a crowding hash with eight home slots
// whose words also collide in bit 63), and the allocator (the heap, a small
// arena that runs out, or a block allocator that refuses the requests the
// input picks), then a sequence of operations. After every operation the
// count and the table's invariants are checked; every few operations, every
// lookup and a whole iteration. The fatal paths (a stale map after free-all,
// a null allocator, the region-only check) run in a forked child.
#include <dorv/alloc.h>
#include <dorv/hash.h>
#include <dorv/map.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz.h"
#include "rt/map_layout.h"
#include "support/map_roads.h"

namespace {

using dorv::fuzz::Input;
using dorv::fuzz::Storage;
using dorv::test::Road;
using dorv::test::wrapped_flat_eq;
using dorv::test::wrapped_text_eq;

// Passed to each map call as the place in the source; the fatal reports checked below begin with
// this text.
constexpr char site[] = "fuzz.dorv:3:5";
// The closing NUL is not counted, so the 14-byte array gives a length of 13.
constexpr int64_t site_len = sizeof site - 1;
// Bounds what put, reserve and clone may ask of the heap: no other allocator here is limited this
// way, because the arena and the refusing one limit themselves.
constexpr int64_t max_entries_on_heap = 1 << 16;
// An operation that can fork does so only when the input holds exactly this byte, one value in
// 256, which keeps slow forks rare.
constexpr uint8_t fork_code = 0xFA;

// What the model expects for one key. The view is the one given by the put that inserted the key;
// a later put over the same key changes only the value, and iterate() checks that the map does the
// same.
struct Entry {
    std::string value;
    const char* view;  // text keys: the data pointer of the stored view
};

// Texts for text keys, each held twice at different addresses.
struct Texts {
    // Held through pointers because a short std::string may keep its characters inside itself: if
    // the vector moved the strings as it grew, views of their data would dangle.
    std::vector<std::unique_ptr<std::string>> copies[2];
    Texts() {
        for (int k = 0; k < 64; ++k) {
            // Text 0 is empty; the others differ in their number, and the tail varies the length.
            // For k = 30 the number is 237570 and the tail is one 'e' (30 % 29 = 1, 30 % 26 = 4),
            // giving "t237570e".
            std::string t = k == 0 ? std::string() : "t" + std::to_string(k * 7919);
            t.append(static_cast<size_t>(k % 29), static_cast<char>('a' + k % 26));
            copies[0].push_back(std::make_unique<std::string>(t));
            copies[1].push_back(std::make_unique<std::string>(t));
        }
    }
};
// Built once at first use and kept for the whole process, so the data pointers that maps and
// models hold stay good across inputs.
const Texts& texts() {
    static const Texts t;
    return t;
}

// One input's run: a map and the model it must agree with. Each operation predicts the outcome
// from the model, calls the map, compares, and only then updates the model. After free_all() the
// map is stale and must not be touched in this process until stale_op() has bound it afresh.
class Run {
  public:
    explicit Run(Input& in) : in_(in) {
        // The first byte picks the key size: 0 to 24 for remainders 0 to 24, and text keys for
        // remainder 25. Byte 34 gives 8-byte keys, byte 51 gives text keys.
        const uint8_t k = in.byte();
        text_ = k % 26 == 25;
        ks_ = text_ ? static_cast<int64_t>(sizeof(Bytes)) : k % 26;
        vs_ = in.byte() % 25;
        const uint8_t how = in.byte();
        // One byte carries two independent choices as base-3 digits: 7 gives road 1 (7 % 3) and
        // storage kind 2, the refusing allocator (7 / 3 % 3).
        road_ = static_cast<Road>(how % 3);
        // The number of distinct keys: 64 texts, a single key when keys have no bytes, otherwise
        // one for each value of the key's first byte.
        universe_ = text_ ? 64 : ks_ == 0 ? 1 : 256;
        storage_.open(in, static_cast<Storage::Kind>(how / 3 % 3));
        // Must hold on the refusing allocator too, whatever its refusal pattern, so init may not
        // depend on obtaining a block.
        FUZZ_CHECK(dorv_map_init(&m_, storage_.a, 0, 0, site, site_len), "init gave false");
    }

    // The body runs before storage_ is destroyed, so the map is given back while its allocator
    // still exists. A stale map is not freed, as its block already went with the arena's free-all;
    // for the refusing allocator, every block must be back by the time of the check.
    ~Run() {
        if (!stale_) dorv_map_free(&m_, ks_, vs_, site, site_len);
        storage_.check_returned(stale_);
    }

    // Runs operations until the input is used up or 3000 steps are done. Since reads past the end
    // give zeros, the closing checks work even with no input left.
    void go() {
        for (int step = 0; step < 3000 && !in_.empty(); ++step) {
            step_ = step;
            // A stale map gets no ordinary operation: the step after a free-all always goes to
            // stale_op(), which ends the stale state.
            if (stale_) {
                stale_op();
                continue;
            }
            switch (in_.byte() % 16) {
                case 0:
                case 1:
                case 2:
                case 3: put(); break;
                case 4: get(); break;
                case 5: has(); break;
                case 6:
                case 7: remove(); break;
                case 8: reserve(); break;
                case 9: clone(); break;
                case 10: walk(); break;
                case 11: iterate(); break;
                case 12: release(); break;
                case 13: free_all(); break;
                case 14: fatal(); break;
                default: find_all(); break;
            }
            // Full lookups after steps 7, 15, 23 and so on; skipped when the step was a free-all,
            // since a lookup in the stale map would end the process.
            if (step % 8 == 7 && !stale_) find_all();
        }
        // The input may end right after a free-all, leaving the map stale here.
        if (!stale_) {
            find_all();
            iterate();
        }
    }

  private:
    // ---- keys and functions --------------------------------------------
    int pick_key() { return static_cast<int>(in_.byte() % universe_); }
    // The bytes of key k as the map's slot holds them. A text key is a Bytes view into the chosen
    // copy, so the two copies give different bytes for equal keys; for other keys copy has no
    // effect.
    std::string key_bytes(int k, int copy) const {
        std::string bytes(static_cast<size_t>(ks_), '\0');
        if (text_) {
            const std::string& t = *texts().copies[copy][static_cast<size_t>(k)];
            const Bytes view{t.data(), static_cast<int64_t>(t.size())};
            memcpy(bytes.data(), &view, sizeof view);
            return bytes;
        }
        // The first byte is k itself, which keeps keys distinct at any size from 1 up; the rest
        // are derived from k. Key 2 with 3 bytes is 2, 13, 20: (262 + 7) & 0xFF and (262 + 14) &
        // 0xFF.
        for (int64_t j = 0; j < ks_; ++j)
            bytes[static_cast<size_t>(j)] = static_cast<char>(j < 1 ? k : (k * 131 + j * 7) & 0xFF);
        return bytes;
    }
    // The model names a text by its contents, so both copies of a text lead to one entry.
    std::string model_key(int k) const {
        return text_ ? *texts().copies[0][static_cast<size_t>(k)] : key_bytes(k, 0);
    }
    // The way back from a key the map delivered to the model's name for it. The view is copied out
    // with memcpy because a string's buffer promises no alignment for Bytes.
    std::string model_key_of_slot(const std::string& slot) const {
        if (!text_) return slot;
        Bytes view;
        memcpy(&view, slot.data(), sizeof view);
        return std::string(view.data, static_cast<size_t>(view.len));
    }
    // Asked for anew at each call, and the callback lets the choice depend on the input, so one
    // map may be used under differing functions in a single run.
    DorvHashFn hash() {
        return dorv::test::road_hash(road_, text_, [&] { return in_.flag(); });
    }
    DorvEqFn eq() {
        return dorv::test::road_eq(road_, text_, [&] { return in_.flag(); });
    }
    // Takes nothing from the input, so validation does not shift the choices that follow and can
    // be done from a const method.
    DorvHashFn checking_hash() const { return dorv::test::checking_hash(road_, text_); }
    // Only the heap never refuses a request this target makes.
    bool may_refuse(const Map& m) const { return m.allocator != dorv_heap_allocator(); }
    // The growth rule: 8 slots, or the fewest whose three quarters hold want.
    static int64_t shift_for(int64_t want) {
        // A want of 6 stays at shift 3 (8 / 4 * 3 = 6), 7 needs shift 4 with room for 12, and 13
        // needs shift 5 with room for 24.
        int64_t s = 3;
        while (static_cast<int64_t>((uint64_t{1} << s) / 4 * 3) < want) ++s;
        return s;
    }
    // How many entries fit before the table must grow; 0 without a block, so that the first
    // insertion counts as growth.
    static int64_t load_limit(const Map& m) {
        return m.storage == nullptr ? 0 : static_cast<int64_t>((uint64_t{1} << m.shift) / 4 * 3);
    }

    // ---- checks --------------------------------------------------------
    void check(const Map& m, const char* after) const {
        // Filled by map_validate with the broken invariant, for the message. Used on clones as
        // well as on the run's own map.
        char why[256] = {};
        FUZZ_CHECK(dorv::map_validate(&m, ks_, vs_, checking_hash(), why, sizeof why),
                   "%s after %s at step %d", why, after, step_);
    }
    // Ties the map to the model: after the invariants, the count field, the model's size and
    // dorv_map_len must all agree.
    void check_main(const char* after) const {
        check(m_, after);
        FUZZ_CHECK(m_.count == static_cast<int64_t>(model_.size()) &&
                       dorv_map_len(&m_, site, site_len) == m_.count,
                   "count %lld, model %zu after %s at step %d", static_cast<long long>(m_.count),
                   model_.size(), after, step_);
    }
    // After a refusal the failure info must name the allocator, the 64-byte alignment and the size
    // of the refused request. Call it before any other map operation can overwrite that info.
    void note_failure(const Map& m, int64_t bytes) const {
        FUZZ_CHECK(dorv_alloc_fail_id() == m.allocator && dorv_alloc_fail_align() == 64 &&
                       dorv_alloc_fail_bytes() == bytes,
                   "failure info %lld/%lld, expected %lld/64",
                   static_cast<long long>(dorv_alloc_fail_bytes()),
                   static_cast<long long>(dorv_alloc_fail_align()), static_cast<long long>(bytes));
    }

    // ---- operations ------------------------------------------------------
    void put() {
        const int k = pick_key();
        const int copy = in_.flag() ? 1 : 0;
        const std::string key = key_bytes(k, copy);
        const std::string value = in_.exact(static_cast<size_t>(vs_));
        const std::string name = model_key(k);
        // Taken before the call, as is grows below, because both describe the map the put will
        // find.
        const bool present = model_.count(name) != 0;
        // Only a new key can need a block, and only with no table or a full one: at shift 3 the
        // seventh entry grows. This is what makes a refusal below legitimate.
        const bool grows = !present && (m_.storage == nullptr || m_.count >= load_limit(m_));
        if (grows && m_.allocator == dorv_heap_allocator() && m_.count >= max_entries_on_heap)
            return;
        // A copy of the record only, not of the slots; enough to see whether the block or the
        // count changed.
        const Map before = m_;
        const bool ok =
            dorv_map_put(&m_, key.data(), value.data(), ks_, vs_, hash(), eq(), site, site_len);
        if (!ok) {
            FUZZ_CHECK(grows && may_refuse(m_), "put refused at step %d", step_);
            // The refused request must be for the smallest table that holds one more entry: with 6
            // present, shift_for(7) is 4, so a block of 16 slots.
            note_failure(m_,
                         dorv::map_block_size(ks_, vs_, int64_t{1} << shift_for(before.count + 1)));
            FUZZ_CHECK(m_.storage == before.storage && m_.count == before.count,
                       "a refused put changed the map");
        } else if (present) {
            // The stored view is left as it was, since an overwrite must keep the key already in
            // the slot even when this put used the other copy.
            model_[name].value = value;
        } else {
            model_[name] = Entry{
                value, text_ ? texts().copies[copy][static_cast<size_t>(k)]->data() : nullptr};
        }
        check_main("put");
    }

    void get() {
        const int k = pick_key();
        const std::string key = key_bytes(k, in_.flag() ? 1 : 0);
        // One byte longer than the value and filled with a marker: the last byte shows a write
        // past the value, and on a miss the whole buffer must be untouched. With 0-byte values
        // only the marker byte is there.
        std::string out(static_cast<size_t>(vs_) + 1, '\x5A');
        const bool found =
            dorv_map_get(&m_, key.data(), out.data(), ks_, vs_, hash(), eq(), site, site_len);
        const auto it = model_.find(model_key(k));
        FUZZ_CHECK(found == (it != model_.end()), "get of key %d at step %d", k, step_);
        if (found)
            FUZZ_CHECK(out.compare(0, static_cast<size_t>(vs_), it->second.value) == 0,
                       "get's value");
        else FUZZ_CHECK(out == std::string(out.size(), '\x5A'), "a miss wrote out");
        FUZZ_CHECK(out.back() == '\x5A', "get wrote past the value");
    }

    // Asks with either copy of a text, so a match must come from the contents and not from the
    // address.
    void has() {
        const int k = pick_key();
        const std::string key = key_bytes(k, in_.flag() ? 1 : 0);
        const bool found = dorv_map_has(&m_, key.data(), ks_, vs_, hash(), eq(), site, site_len);
        FUZZ_CHECK(found == (model_.count(model_key(k)) != 0), "has of key %d at step %d", k,
                   step_);
    }

    void remove() {
        const int k = pick_key();
        const std::string key = key_bytes(k, in_.flag() ? 1 : 0);
        // Half the calls pass a null out, which asks for removal without the old value; the
        // buffer's last byte is still checked afterwards.
        const bool with_out = in_.flag();
        std::string out(static_cast<size_t>(vs_) + 1, '\x5A');
        const bool removed = dorv_map_remove(&m_, key.data(), with_out ? out.data() : nullptr, ks_,
                                             vs_, hash(), eq(), site, site_len);
        const auto it = model_.find(model_key(k));
        FUZZ_CHECK(removed == (it != model_.end()), "remove of key %d at step %d", k, step_);
        if (removed) {
            if (with_out)
                FUZZ_CHECK(out.compare(0, static_cast<size_t>(vs_), it->second.value) == 0,
                           "remove's value");
            // Erased only after the comparison above, which reads the value through this iterator.
            model_.erase(it);
        } else {
            FUZZ_CHECK(out == std::string(out.size(), '\x5A'), "a failed remove wrote out");
        }
        FUZZ_CHECK(out.back() == '\x5A', "remove wrote past the value");
        check_main("remove");
    }

    void reserve() {
        int64_t want = 0;
        switch (in_.byte() % 4) {
            // Gives -8 to 247, so negative and zero wants are covered as well as small tables.
            case 0: want = static_cast<int64_t>(in_.byte()) - 8; break;
            case 1: want = static_cast<int64_t>(in_.u16()); break;
            case 2: {
                // The first value is three quarters of 2^40 slots, the largest want that reserve
                // may grant; the next one must fail. 6 and 7, then 12 and 13, lie on either side
                // of the limits of 8 and 16 slots.
                static constexpr int64_t edges[] = {824633720832,
                                                    824633720833,
                                                    INT64_MAX,
                                                    INT64_MIN,
                                                    int64_t{1} << 40,
                                                    6,
                                                    7,
                                                    12,
                                                    13};
                want = edges[in_.byte() % std::size(edges)];
                break;
            }
            default: want = in_.i64(); break;
        }
        // A map with a null allocator counts as on the heap, because its next growth takes the
        // context allocator.
        const bool on_heap = m_.allocator == dorv_heap_allocator() || m_.allocator == nullptr;
        // Skips wants the heap might really try to serve, such as 70000. Those above the largest
        // table go ahead, as they must fail without a request to the allocator.
        if (on_heap && want > max_entries_on_heap && want <= 824633720832) return;
        const Map before = m_;
        // Kept to show that an impossible want is turned down before any request: it must leave
        // the info of an earlier failure in place.
        const int64_t before_fail = dorv_alloc_fail_bytes();
        const bool ok = dorv_map_reserve(&m_, want, ks_, vs_, hash(), site, site_len);
        if (want > 824633720832) {
            FUZZ_CHECK(!ok, "reserve of %lld gave true", static_cast<long long>(want));
            FUZZ_CHECK(dorv_alloc_fail_bytes() == before_fail,
                       "an impossible count wrote the failure info");
        } else if (!ok) {
            FUZZ_CHECK(may_refuse(m_), "reserve of %lld refused on the heap",
                       static_cast<long long>(want));
        } else if (want > 0) {
            FUZZ_CHECK(load_limit(m_) >= want, "reserve of %lld left room for %lld",
                       static_cast<long long>(want), static_cast<long long>(load_limit(m_)));
        }
        // A reserve that fails, asks for nothing or already has room must keep the same block.
        // With 8 slots a want of 6 changes nothing, while 7 may move to 16 slots.
        if (!ok || want <= 0 || (before.storage != nullptr && want <= load_limit(before)))
            FUZZ_CHECK(m_.storage == before.storage && m_.shift == before.shift,
                       "reserve moved the block without need");
        check_main("reserve");
    }

    // Clones onto the heap or the run's own allocator and checks the copy as strictly as the
    // original. A failed clone must leave an empty copy bound to the target, with the source
    // intact, so there is nothing to free on that path.
    void clone() {
        Map copy{};
        Allocator* onto = in_.flag() ? dorv_heap_allocator() : storage_.a;
        if (onto == dorv_heap_allocator() && m_.count > max_entries_on_heap) return;
        const bool ok = dorv_map_clone(&copy, &m_, onto, ks_, vs_, hash(), site, site_len);
        FUZZ_CHECK(copy.allocator == onto, "the copy is not on the allocator given");
        if (!ok) {
            FUZZ_CHECK(onto != dorv_heap_allocator(), "clone refused on the heap");
            FUZZ_CHECK(copy.storage == nullptr && copy.count == 0, "a failed clone left entries");
            check_main("failed clone");
            return;
        }
        check(copy, "clone");
        FUZZ_CHECK(copy.count == static_cast<int64_t>(model_.size()), "the copy's count");
        if (copy.storage != nullptr) {
            const int64_t limit = load_limit(copy);
            // The copy must have the smallest table for its count, whatever the source had
            // reserved. At shift 4 the limit is 12, so the count must be over 6; shift 3 is the
            // minimum and is accepted for any count it holds.
            FUZZ_CHECK(limit >= copy.count && (copy.shift == 3 || limit / 2 < copy.count),
                       "the copy is not sized by its count");
        }
        // Half the time the run goes on with the copy and frees the original, so later operations
        // also exercise cloned tables. This can move an arena run's map to the heap, where
        // free_all() does nothing.
        if (in_.flag()) std::swap(copy, m_);
        dorv_map_free(&copy, ks_, vs_, site, site_len);
        check_main("clone");
    }

    // A few steps of an iteration from a cursor the input picks.
    void walk() {
        // Either close to the table (-8 to 247) or any 64-bit value, so negative cursors and ones
        // far past the end are tried.
        int64_t cursor = in_.flag() ? static_cast<int64_t>(in_.byte()) - 8 : in_.i64();
        const int steps = in_.byte() % 8 + 1;
        const int64_t capacity = m_.storage == nullptr ? 0 : int64_t{1} << m_.shift;
        std::string key(static_cast<size_t>(ks_), '\0');
        std::string value(static_cast<size_t>(vs_), '\0');
        for (int s = 0; s < steps; ++s) {
            const int64_t was = cursor;
            const bool got =
                dorv_map_next(&m_, &cursor, key.data(), value.data(), ks_, vs_, site, site_len);
            if (m_.storage == nullptr || m_.count == 0) {
                // With no entries next must not even normalise the cursor, unlike the spent case
                // below.
                FUZZ_CHECK(!got && cursor == was, "next on an empty map");
                return;
            }
            if (!got) {
                // The end is always reported as the capacity: with 8 slots, a cursor that started
                // at 200 must come back as 8.
                FUZZ_CHECK(cursor == capacity, "a spent iteration left the cursor at %lld",
                           static_cast<long long>(cursor));
                return;
            }
            // A negative cursor counts as 0, and each delivery must move forward: from -5 on 8
            // slots the new cursor lies between 1 and 8.
            FUZZ_CHECK(cursor > (was < 0 ? 0 : was) && cursor <= capacity,
                       "the cursor went from %lld to %lld", static_cast<long long>(was),
                       static_cast<long long>(cursor));
            const auto it = model_.find(model_key_of_slot(key));
            FUZZ_CHECK(it != model_.end() && it->second.value == value,
                       "next delivered a wrong entry");
        }
    }

    // A whole iteration from cursor 0. Each key must be in the model and none may come twice, so
    // equal sizes at the end prove that every entry was delivered.
    void iterate() {
        std::unordered_set<std::string> seen;
        int64_t cursor = 0;
        std::string key(static_cast<size_t>(ks_), '\0');
        std::string value(static_cast<size_t>(vs_), '\0');
        while (dorv_map_next(&m_, &cursor, key.data(), value.data(), ks_, vs_, site, site_len)) {
            const std::string name = model_key_of_slot(key);
            const auto it = model_.find(name);
            FUZZ_CHECK(it != model_.end(), "iteration delivered an absent key at step %d", step_);
            FUZZ_CHECK(it->second.value == value, "iteration delivered a wrong value");
            if (text_) {
                Bytes view;
                memcpy(&view, key.data(), sizeof view);
                FUZZ_CHECK(view.data == it->second.view, "the stored view changed");
            }
            FUZZ_CHECK(seen.insert(name).second, "iteration delivered a key twice");
            FUZZ_CHECK(seen.size() <= model_.size(), "iteration does not end");
        }
        FUZZ_CHECK(seen.size() == model_.size(), "iteration delivered %zu of %zu", seen.size(),
                   model_.size());
    }

    void release() {
        dorv_map_free(&m_, ks_, vs_, site, site_len);
        // Free must zero the whole record, the binding and epoch included, so the map can be used
        // again as an unbound one.
        FUZZ_CHECK(m_.storage == nullptr && m_.count == 0 && m_.shift == 0 &&
                       m_.allocator == nullptr && m_.epoch == 0,
                   "free left the record set");
        model_.clear();
        // Half the time the map stays unbound and takes the context
        // allocator (the heap) at its next growth.
        if (in_.flag()) dorv_map_init(&m_, storage_.a, 0, 0, site, site_len);
        check_main("free");
    }

    void find_all() {
        for (int k = 0; k < universe_; ++k) {
            // Looks texts up through copy 1, whichever copy was stored, and goes through the whole
            // universe so that absent keys are checked too.
            const std::string key = key_bytes(k, 1);
            std::string out(static_cast<size_t>(vs_), '\0');
            const bool found =
                dorv_map_get(&m_, key.data(), out.data(), ks_, vs_, hash(), eq(), site, site_len);
            const auto it = model_.find(model_key(k));
            FUZZ_CHECK(found == (it != model_.end()), "key %d at step %d", k, step_);
            if (found) FUZZ_CHECK(out == it->second.value, "value of key %d", k);
        }
    }

    // Free-all of the arena the map is on: every later use is fatal.
    void free_all() {
        // The null test matters: an unbound map and a run without an arena both hold null, and
        // would otherwise compare equal.
        if (m_.allocator != storage_.arena || storage_.arena == nullptr) return;
        dorv_alloc_free_all(storage_.arena, site, site_len);
        // The model keeps its old entries until stale_op() clears it; nothing compares against it
        // in between.
        stale_ = true;
    }

    // One use of the stale map, in a child when the input asks for the one
    // fork it may make (a fork costs a hundred operations); then a fresh
    // start on the arena.
    void stale_op() {
        // Both bytes are read whether or not a fork follows, so the input is consumed the same way
        // on either path.
        const uint8_t which = in_.byte();
        if (in_.byte() == fork_code && forks_ == 0) {
            ++forks_;
            // Built before the fork from both epochs: the one the map recorded when it was bound
            // and the one the arena has reached since.
            const std::string report = dorv::fuzz::format(
                "%s: this container's allocator was released \xE2\x80\x94 it was made at epoch "
                "%lld and the allocator is at %lld now\n",
                site, static_cast<long long>(m_.epoch),
                static_cast<long long>(storage_.arena->epoch));
            const std::string key = key_bytes(0, 0);
            // Large enough for a key or a value, because the next case below passes it as both.
            std::string out(static_cast<size_t>(vs_ > ks_ ? vs_ : ks_) + 1, '\0');
            Map m = m_;
            const int ks = ks_, vs = vs_;
            const DorvHashFn h = checking_hash();
            const DorvEqFn e = text_ ? wrapped_text_eq : wrapped_flat_eq;
            dorv::fuzz::expect_fatal(report, [&] {
                int64_t cursor = 0;
                Map dst{};
                switch (which % 8) {
                    case 0:
                        dorv_map_put(&m, key.data(), out.data(), ks, vs, h, e, site, site_len);
                        break;
                    case 1:
                        dorv_map_get(&m, key.data(), out.data(), ks, vs, h, e, site, site_len);
                        break;
                    case 2: dorv_map_has(&m, key.data(), ks, vs, h, e, site, site_len); break;
                    case 3:
                        dorv_map_remove(&m, key.data(), nullptr, ks, vs, h, e, site, site_len);
                        break;
                    case 4: dorv_map_reserve(&m, 100, ks, vs, h, site, site_len); break;
                    case 5: dorv_map_len(&m, site, site_len); break;
                    case 6:
                        dorv_map_next(&m, &cursor, out.data(), out.data(), ks, vs, site, site_len);
                        break;
                    // The null target must not be what gets reported: the source's staleness has
                    // to be found first, since all the cases expect the same report.
                    default: dorv_map_clone(&dst, &m, nullptr, ks, vs, h, site, site_len); break;
                }
            });
        }
        // The old record is simply overwritten by init, not freed, because its block went with the
        // free-all. The fresh map must take the arena's present epoch, or its first use would look
        // stale again.
        stale_ = false;
        model_.clear();
        dorv_map_init(&m_, storage_.arena, 0, 0, site, site_len);
        FUZZ_CHECK(m_.epoch == storage_.arena->epoch, "init took epoch %lld",
                   static_cast<long long>(m_.epoch));
        check_main("init after free-all");
    }

    // The other fatal paths, when the input asks for its one fork.
    void fatal() {
        // Shares its count with stale_op(), so a run forks at most once in all.
        if (in_.byte() != fork_code || forks_ > 0) return;
        ++forks_;
        if (in_.flag()) {
            Map m{};
            dorv::fuzz::expect_fatal(std::string(site) +
                                         ": this allocator is null \xE2\x80\x94 a zeroed Allocator "
                                         "was never given one\n",
                                     [&] {
                                         // Read in the child, from the child's copy of the input,
                                         // so the parent's position does not move.
                                         if (in_.flag())
                                             dorv_map_init(&m, nullptr, 0, 0, site, site_len);
                                         else
                                             dorv_map_clone(&m, &m_, nullptr, ks_, vs_,
                                                            checking_hash(), site, site_len);
                                     });
            return;
        }
        // An unbound map is judged by the allocator it would take at its next growth.
        const Allocator* a = m_.allocator != nullptr ? m_.allocator : dorv_context_allocator();
        // An allocator that cannot free a single block must pass the check, so the call is made in
        // this process; the run's one fork is counted as spent all the same.
        if ((a->flags & dorv_can_free) == 0) {
            dorv_map_region_only(&m_, site, site_len);  // a region: returns
            return;
        }
        dorv::fuzz::expect_fatal(
            std::string(site) +
                ": this container's elements own storage, and this allocator can free one block "
                "\xE2\x80\x94 so a free here would release the slots and leak everything inside "
                "them, and nothing type-erased can walk them. Build it against a region "
                "allocator, whose free-all takes the inner blocks too: (with-allocator "
                "context/temp ...) or an (arena-new n)\n",
            [&] { dorv_map_region_only(&m_, site, site_len); });
    }

    // A reference, so the Input must outlive the run; the destructor's work comes after the last
    // operation.
    Input& in_;
    bool text_ = false;
    int64_t ks_ = 0, vs_ = 0;
    Road road_ = Road::builtin;
    int universe_ = 1;
    // Declared before the map and the model, and destroyed after them.
    Storage storage_;
    Map m_{};
    // Keyed by contents: the text for text keys, the raw key bytes for the rest.
    std::unordered_map<std::string, Entry> model_;
    bool stale_ = false;
    int forks_ = 0;
    int step_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The run's destructor does the last checks as this function returns. A disagreement aborts
    // the process, so returning 0 means that none was found.
    Run run(in);
    run.go();
    return 0;
}
