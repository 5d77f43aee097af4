// The vector against a std::vector of elements and the growth rule. The
// input picks the element size (zero, odd and large sizes among them), the
// alignment, and the allocator (the heap, a small arena, or a block
// allocator that refuses the requests the input picks), then a sequence of
// operations. Indexing and slicing outside the vector are caught by a
// handler that takes a restart, as compiled code does, and the payload is
// checked; the unhandled reports, the stale report after free-all, the
// null-allocator and region-only reports run in a forked child.
#include <dorv/alloc.h>
#include <dorv/condition.h>
#include <dorv/report.h>
#include <dorv/vec.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

using dorv::fuzz::Input;
using dorv::fuzz::Storage;

// Runs a vector of raw bytes beside a list of expected elements and an expected capacity, and
// compares the two after each step. Run picks the element size, alignment and storage, keeps a
// restart and a bounds handler installed for its lifetime, and turns input bytes into operations
// in go. Growth is predicted by grown before the call and judged by grew after it. Freeing the
// arena under the vector makes it stale, and then stale_op must bind it afresh before any other
// operation. Calls expected to end the process run through expect_fatal.
constexpr char site[] = "vec.dorv:7:2";
constexpr int64_t site_len = sizeof site - 1;
// A step that forks needs this exact byte from the input, and a run forks at most once, which
// keeps the slow forks rare.
constexpr uint8_t fork_code = 0xFA;
constexpr int64_t big_request =
    Storage::big_request;  // larger asks go only to allocators that refuse them
// A limit on elements, not on capacity: reserve may go well past it.
constexpr int64_t max_len = 1 << 14;

// The handler of compiled code for BoundsError: it keeps the record and
// takes the restart its frame established.
BoundsError caught;
int caught_count = 0;
RestartNode use_value{nullptr, 0x5EED, {"use-value", 9}};
// The record is copied so that the payload can be compared after the call has returned. The count
// shows that one mistake signals exactly once.
void on_bounds(void* condition, RestartNode** slot) {
    caught = *static_cast<const BoundsError*>(condition);
    ++caught_count;
    dorv_restart_take(&use_value, slot);
}
HandlerNode bounds_handler{nullptr, 0x39FE5ACEu, on_bounds};

// Doubles from the larger of cap and 4 until needed fits: grown(0, 5) is 8 and grown(8, 9) is 16.
// Past 2^40 it gives up doubling and returns needed itself, so c cannot overflow: 2^40 + 1 still
// gives 2^41, but 2^41 + 1 gives exactly that.
int64_t grown(int64_t cap, int64_t needed) {
    int64_t c = cap > 4 ? cap : 4;
    while (c < needed) {
        if (c > (int64_t{1} << 40)) return needed;
        c *= 2;
    }
    return c;
}

// The handler and restart nodes are globals linked into the runtime's chains, so only one Run may
// exist at a time.
class Run {
  public:
    explicit Run(Input& in) : in_(in) {
        static constexpr int64_t sizes[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  12,
                                            15, 16, 17, 24, 31, 32, 33, 40, 64, 100};
        es_ = sizes[in.byte() % std::size(sizes)];
        align_ = int64_t{1} << (in.byte() % 7);
        storage_.open(in, static_cast<Storage::Kind>(in.byte() % 3));
        // The restart goes in before the handler that takes it, and the destructor removes them in
        // the opposite order.
        dorv_restart_push(&use_value);
        dorv_handler_push(&bounds_handler);
        if (in.flag()) init(in.byte() % 12);  // else a zeroed record, bound at its first growth
    }

    ~Run() {
        dorv_handler_pop(&bounds_handler);
        dorv_restart_pop(&use_value);
        // A stale vector must not be freed, as that ends in the fatal report stale_op tests; its
        // memory went with the arena.
        if (!stale_) dorv_vec_free(&v_, es_, align_, site, site_len);
        storage_.check_returned(stale_);
    }

    void go() {
        for (int step = 0; step < 4000 && !in_.empty(); ++step) {
            step_ = step;
            // The comparison after the switch reads the elements, which are gone once the arena
            // has been freed, so a stale vector is kept away from it.
            if (stale_) {
                stale_op();
                continue;
            }
            switch (in_.byte() % 14) {
                case 0:
                case 1:
                case 2:
                case 3: push(); break;
                case 4: reserve(); break;
                case 5: init(pick_count()); break;
                case 6: at(); break;
                case 7: slice(); break;
                case 8: FUZZ_CHECK(dorv_vec_len(&v_, site, site_len) == len(), "len"); break;
                case 9: clone(); break;
                case 10: release(); break;
                case 11: free_all(); break;
                case 12: fatal(); break;
                default: break;
            }
            if (!stale_) check("step");
        }
    }

  private:
    int64_t len() const { return static_cast<int64_t>(elems_.size()); }
    // A zeroed record has no allocator yet and takes the context's when it first grows. Asked
    // before the call, this tells which one the growth will use.
    Allocator* bound() const {
        return v_.allocator != nullptr ? v_.allocator : dorv_context_allocator();
    }
    // The heap is never asked for more than big_request bytes: a system heap
    // would refuse it, the fuzzer's malloc limit would call it a crash.
    bool too_big_for(const Allocator* a, int64_t count) const {
        // A byte count that overflows is let through even for the heap, because a size that cannot
        // be expressed must be refused without reaching malloc.
        int64_t bytes = 0;
        return a == dorv_heap_allocator() && !__builtin_mul_overflow(count, es_, &bytes) &&
               bytes > big_request;
    }
    int64_t pick_count() {
        switch (in_.byte() % 4) {
            case 0: return static_cast<int64_t>(in_.byte()) - 4;
            case 1: return in_.u16();
            case 2: {
                // The values sit around the turning points of grown and of the byte count:
                // INT64_MAX / 8 + 1 is 2^60, which overflows with 8-byte elements but not with
                // 7-byte ones.
                static constexpr int64_t edges[] = {INT64_MAX,
                                                    INT64_MIN,
                                                    int64_t{1} << 40,
                                                    (int64_t{1} << 40) + 1,
                                                    (int64_t{1} << 41) + 1,
                                                    INT64_MAX / 8 + 1,
                                                    0,
                                                    1,
                                                    4,
                                                    5};
                return edges[in_.byte() % std::size(edges)];
            }
            default: return in_.i64();
        }
    }

    void check(const char* after) const {
        FUZZ_CHECK(v_.len == len() && v_.cap == cap_,
                   "%s at step %d: len %lld cap %lld, model %lld %lld", after, step_,
                   static_cast<long long>(v_.len), static_cast<long long>(v_.cap),
                   static_cast<long long>(len()), static_cast<long long>(cap_));
        // Zero-size elements never need storage, so data stays null whatever the capacity. For
        // other sizes data is null exactly when the capacity is 0.
        FUZZ_CHECK(es_ == 0 ? v_.data == nullptr : (v_.data == nullptr) == (v_.cap == 0),
                   "data %p with cap %lld", v_.data, static_cast<long long>(v_.cap));
        const auto* data = static_cast<const char*>(v_.data);
        for (size_t i = 0; i < elems_.size() && es_ > 0; ++i)
            FUZZ_CHECK(memcmp(data + i * static_cast<size_t>(es_), elems_[i].data(),
                              static_cast<size_t>(es_)) == 0,
                       "element %zu differs after %s at step %d", i, after, step_);
    }
    void check_request(int64_t c, const Allocator* a) const {
        int64_t bytes = 0;
        // A product that does not fit is expected to be reported as INT64_MAX.
        if (__builtin_mul_overflow(c, es_, &bytes)) bytes = INT64_MAX;
        FUZZ_CHECK(dorv_alloc_fail_bytes() == bytes && dorv_alloc_fail_align() == align_ &&
                       dorv_alloc_fail_id() == a,
                   "failure info %lld/%lld for %lld elements",
                   static_cast<long long>(dorv_alloc_fail_bytes()),
                   static_cast<long long>(dorv_alloc_fail_align()), static_cast<long long>(c));
    }
    // After a growth to c: true when it had to succeed.
    bool must_grow(int64_t c, const Allocator* a) const {
        // Elements without size need no memory, so no allocator has grounds to refuse. The heap
        // must succeed because too_big_for has kept large requests from it; an arena or block
        // allocator may run out.
        if (es_ == 0) return true;
        int64_t bytes = 0;
        if (__builtin_mul_overflow(c, es_, &bytes)) return false;
        return a == dorv_heap_allocator();
    }
    void grew(bool ok, int64_t c, const Allocator* a, const char* what) {
        // The request is compared after successes as well as refusals, so each growth has to
        // record it. With zero-size elements nothing is requested and the record may be left from
        // earlier.
        if (es_ > 0) check_request(c, a);
        // On a refusal cap_ keeps its old value, so the check after the step also proves that a
        // failed growth left the vector alone.
        if (ok) cap_ = c;
        else
            FUZZ_CHECK(!must_grow(c, a), "%s to %lld refused at step %d", what,
                       static_cast<long long>(c), step_);
    }

    void init(int64_t n) {
        Allocator* a = in_.flag() ? dorv_heap_allocator() : storage_.a;
        // The return comes before the free, so a skipped init leaves the old vector and its model
        // whole. Negative counts go on and must give an empty vector.
        if (n > max_len || too_big_for(a, grown(0, n))) return;
        dorv_vec_free(&v_, es_, align_, site, site_len);  // init overwrites, it does not release
        const bool ok = dorv_vec_init(&v_, a, n, es_, align_, site, site_len);
        // The allocator is bound even when the first block is refused, so this is checked whatever
        // ok says.
        FUZZ_CHECK(v_.allocator == a && v_.epoch == a->epoch, "init's allocator");
        elems_.clear();
        cap_ = 0;
        if (n > 0) grew(ok, grown(0, n), a, "init");
        else FUZZ_CHECK(ok && v_.data == nullptr, "init of %lld", static_cast<long long>(n));
    }

    void push() {
        std::string element = in_.exact(static_cast<size_t>(es_));
        const void* from = element.data();
        // Half the time an element of the vector itself, which growth may move.
        if (!elems_.empty() && es_ > 0 && in_.flag()) {
            const size_t i = in_.below(elems_.size());
            // The expected bytes are copied out before the push, because the growth may move the
            // storage that from points into. Assigning to element can also invalidate the earlier
            // from, so it has to be set again.
            element = elems_[i];
            from = static_cast<const char*>(v_.data) + i * static_cast<size_t>(es_);
        }
        const bool full = len() == cap_;
        // Worked out before the call, while cap_ still holds the old capacity.
        const int64_t c = grown(cap_, len() + 1);
        if (len() >= max_len || (full && too_big_for(bound(), c))) return;
        const bool ok = dorv_vec_push(&v_, from, es_, align_, site, site_len);
        // The allocator is read after the push, since a zeroed record gets one only by growing.
        if (full) grew(ok, c, v_.allocator, "push");
        else FUZZ_CHECK(ok, "push with room refused");
        if (ok) elems_.push_back(element);
    }

    void reserve() {
        const int64_t needed = pick_count();
        // A reserve that already fits, negative counts included, must change neither pointer nor
        // capacity, so both are kept for comparison.
        const Cap before{v_.data, v_.cap};
        if (needed > cap_ && too_big_for(bound(), grown(cap_, needed))) return;
        const bool ok = dorv_vec_reserve(&v_, needed, es_, align_, site, site_len);
        if (needed <= before.cap) {
            FUZZ_CHECK(ok && v_.data == before.data && v_.cap == before.cap,
                       "reserve within the capacity");
            return;
        }
        grew(ok, grown(before.cap, needed), v_.allocator, "reserve");
    }

    void at() {
        // Half the indexes fall between -4 and 251, close to the bounds of a short vector; the
        // others are any 32-bit value.
        const int32_t index =
            in_.flag() ? static_cast<int32_t>(in_.byte()) - 4 : static_cast<int32_t>(in_.u32());
        RestartNode* slot = nullptr;
        caught_count = 0;
        void* got = dorv_vec_at(&v_, index, es_, site, site_len, &slot);
        if (index >= 0 && index < len()) {
            FUZZ_CHECK(slot == nullptr && caught_count == 0, "at %d signalled", index);
            if (es_ > 0)
                FUZZ_CHECK(got == static_cast<char*>(v_.data) + index * es_, "at %d's address",
                           index);
            else FUZZ_CHECK(got != nullptr, "at %d of a zero-size vector is null", index);
            // Null is the answer for an index out of bounds, so a valid index must give some other
            // pointer even though data is null here.
            return;
        }
        FUZZ_CHECK(got == nullptr && slot == &use_value && caught_count == 1, "at %d out of bounds",
                   index);
        FUZZ_CHECK(caught.start == index && caught.end == index && caught.length == len(),
                   "at %d's payload {%lld %lld %lld}", index, static_cast<long long>(caught.start),
                   static_cast<long long>(caught.end), static_cast<long long>(caught.length));
    }

    void slice() {
        const int32_t start =
            in_.flag() ? static_cast<int32_t>(in_.byte()) - 4 : static_cast<int32_t>(in_.u32());
        const int32_t end =
            in_.flag() ? static_cast<int32_t>(in_.byte()) - 4 : static_cast<int32_t>(in_.u32());
        RestartNode* slot = nullptr;
        caught_count = 0;
        // Neither value can come from a good slice, so the length shows whether a refused call
        // wrote to out.
        Slice out{reinterpret_cast<void*>(1), -77};
        dorv_vec_as_slice(&v_, &out, start, end, es_, site, site_len, &slot);
        // A negative end means the length of the vector. The payload carries this resolved end:
        // for length 3, the slice [5 -1) reports 5, 3 and 3.
        const int64_t last = end < 0 ? len() : end;
        if (start >= 0 && last <= len() && start <= last) {
            FUZZ_CHECK(slot == nullptr && out.len == last - start, "slice [%d %d)", start, end);
            if (es_ > 0 && v_.data != nullptr)
                FUZZ_CHECK(out.data == static_cast<char*>(v_.data) + start * es_,
                           "slice's address");
            return;
        }
        FUZZ_CHECK(slot == &use_value && caught_count == 1 && out.len == -77,
                   "slice [%d %d) out of bounds", start, end);
        FUZZ_CHECK(caught.start == start && caught.end == last && caught.length == len(),
                   "slice's payload");
    }

    void clone() {
        Vec copy{};
        Allocator* onto = in_.flag() ? dorv_heap_allocator() : storage_.a;
        if (too_big_for(onto, grown(0, len()))) return;
        const bool ok = dorv_vec_clone(&copy, &v_, onto, es_, align_, site, site_len);
        FUZZ_CHECK(copy.allocator == onto, "the clone's allocator");
        // An empty source gives a clone without storage, whatever capacity the source had.
        if (elems_.empty()) {
            FUZZ_CHECK(ok && copy.data == nullptr && copy.cap == 0, "clone of an empty vector");
        } else if (!ok) {
            FUZZ_CHECK(!must_grow(grown(0, len()), onto), "clone refused");
            FUZZ_CHECK(copy.data == nullptr && copy.len == 0 && copy.cap == 0, "a failed clone");
        } else {
            // The clone's capacity follows from the length alone: 5 elements from a vector of
            // capacity 64 give a capacity of 8.
            FUZZ_CHECK(copy.len == len() && copy.cap == grown(0, len()), "the clone's size");
            FUZZ_CHECK(
                es_ == 0 || memcmp(copy.data, v_.data, static_cast<size_t>(len() * es_)) == 0,
                "the clone's elements");
        }
        if (ok && in_.flag()) {
            // The clone takes the vector's place, so later steps test it and may run on another
            // allocator. elems_ stays as it is, because the contents are equal, and the free below
            // then releases the old vector.
            std::swap(copy, v_);
            cap_ = v_.cap;
        }
        dorv_vec_free(&copy, es_, align_, site, site_len);
    }

    void release() {
        dorv_vec_free(&v_, es_, align_, site, site_len);
        // The allocator is cleared too, so the next growth binds the vector to the context's
        // allocator and not to its former one.
        FUZZ_CHECK(v_.data == nullptr && v_.len == 0 && v_.cap == 0 && v_.allocator == nullptr &&
                       v_.epoch == 0,
                   "free left the record set");
        elems_.clear();
        cap_ = 0;
    }

    void free_all() {
        if (storage_.arena == nullptr) return;
        dorv_alloc_free_all(storage_.arena, site, site_len);
        // A vector bound elsewhere, such as to the heap, is untouched and goes on as before. An
        // empty one bound to the arena counts as stale, since it holds the old epoch.
        if (v_.allocator == storage_.arena) stale_ = true;
    }

    void stale_op() {
        const uint8_t which = in_.byte();
        // The byte is read whether or not a fork is still allowed, so an earlier fork does not
        // shift the meaning of the input after it.
        if (in_.byte() == fork_code && forks_ == 0) {
            ++forks_;
            const std::string report = dorv::fuzz::format(
                "%s: this container's allocator was released \xE2\x80\x94 it was made at epoch "
                "%lld and the allocator is at %lld now\n",
                site, static_cast<long long>(v_.epoch),
                static_cast<long long>(storage_.arena->epoch));
            dorv::fuzz::expect_fatal(report, [&] {
                RestartNode* slot = nullptr;
                Slice out;
                Vec dst{};
                // Large enough for the biggest element size, 100.
                char element[128] = {};
                switch (which % 7) {
                    case 0: dorv_vec_push(&v_, element, es_, align_, site, site_len); break;
                    case 1: dorv_vec_reserve(&v_, 1000, es_, align_, site, site_len); break;
                    case 2: dorv_vec_len(&v_, site, site_len); break;
                    case 3: dorv_vec_at(&v_, 0, es_, site, site_len, &slot); break;
                    case 4: dorv_vec_as_slice(&v_, &out, 0, -1, es_, site, site_len, &slot); break;
                    case 5: dorv_vec_free(&v_, es_, align_, site, site_len); break;
                    default: dorv_vec_clone(&dst, &v_, nullptr, es_, align_, site, site_len); break;
                }
            });
        }
        dorv_vec_region_only(&v_, site, site_len);  // no staleness check: an arena passes
        // Unlike init, this does not free first, because a free would end in the stale report.
        // Initialising with 0 elements binds the arena at its present epoch, and ordinary steps
        // can resume.
        stale_ = false;
        elems_.clear();
        cap_ = 0;
        FUZZ_CHECK(dorv_vec_init(&v_, storage_.arena, 0, es_, align_, site, site_len),
                   "init after free-all");
        FUZZ_CHECK(v_.epoch == storage_.arena->epoch, "init's epoch");
    }

    void fatal() {
        const uint8_t which = in_.byte();
        if (in_.byte() != fork_code || forks_ > 0) return;
        ++forks_;
        const std::string s = site;
        switch (which % 4) {
            case 0: {  // unhandled index
                // The low two bits of which choose the case and the rest the distance, so the
                // index runs from the length itself, the first one out of bounds, to 63 beyond it.
                const int32_t index = static_cast<int32_t>(len()) + (which >> 2);
                dorv::fuzz::expect_fatal(
                    dorv::fuzz::format("%s: index %d is out of bounds for length %lld\n", site,
                                       index, static_cast<long long>(len())),
                    [&] {
                        // The handler is removed in the child alone; the parent's chain keeps it
                        // for the steps that follow and for the destructor.
                        dorv_handler_pop(&bounds_handler);
                        RestartNode* slot = nullptr;
                        dorv_vec_at(&v_, index, es_, site, site_len, &slot);
                    });
                break;
            }
            case 1: {  // unhandled slice
                // start is at least 1, so the end of start - 1 is never negative and is not taken
                // for the vector's length. A start beyond its end is wrong at any length.
                const int32_t start = (which >> 2) + 1;
                dorv::fuzz::expect_fatal(
                    dorv::fuzz::format("%s: slice [%d %d) is out of bounds for length %lld\n", site,
                                       start, start - 1, static_cast<long long>(len())),
                    [&] {
                        dorv_handler_pop(&bounds_handler);
                        RestartNode* slot = nullptr;
                        Slice out;
                        dorv_vec_as_slice(&v_, &out, start, start - 1, es_, site, site_len, &slot);
                    });
                break;
            }
            case 2:
                dorv::fuzz::expect_fatal(
                    s + ": this allocator is null \xE2\x80\x94 a zeroed Allocator was never given "
                        "one\n",
                    [&] {
                        Vec dst{};
                        // Bit 2 is not part of the case number, so both calls are reached: 6 gives
                        // the init and 2 the clone.
                        if (which & 4) dorv_vec_init(&dst, nullptr, 3, es_, align_, site, site_len);
                        else dorv_vec_clone(&dst, &v_, nullptr, es_, align_, site, site_len);
                    });
                break;
            default:
                // An allocator that cannot free single blocks passes the test, so the call must
                // simply return and needs no child.
                if ((bound()->flags & dorv_can_free) == 0) {
                    dorv_vec_region_only(&v_, site, site_len);
                    break;
                }
                dorv::fuzz::expect_fatal(
                    s + ": this container's elements own storage, and this allocator can free one "
                        "block \xE2\x80\x94 so a free here would release the slots and leak "
                        "everything inside them, and nothing type-erased can walk them. Build it "
                        "against a region allocator, whose free-all takes the inner blocks too: "
                        "(with-allocator context/temp ...) or an (arena-new n)\n",
                    [&] { dorv_vec_region_only(&v_, site, site_len); });
                break;
        }
    }

    struct Cap {
        void* data;
        int64_t cap;
    };

    Input& in_;
    int64_t es_ = 0, align_ = 1;
    // Declared before v_ and freed of it in the destructor's body, the storage outlives the
    // vector's last free.
    Storage storage_;
    Vec v_{};
    // Each string holds the es_ raw bytes of one element, and is empty when es_ is 0, so the count
    // still gives the length.
    std::vector<std::string> elems_;
    int64_t cap_ = 0;
    bool stale_ = false;
    int forks_ = 0;
    int step_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // Declared after in, which it refers to, so its destructor, with the final free and the check
    // on returned storage, runs while the input still exists.
    Run run(in);
    run.go();
    return 0;
}
