// Handlers, restarts and the typed error signallers against a model of the
// two stacks and the handler walk: pushes and pops (of nodes that are not
// the top too), handlers that decline, take a restart or signal again from
// inside the walk, the break hook, the restart queries, dorv_break_resume;
// then the typed signallers' records as handlers see them. Every unhandled
// error and report runs in a forked child and its words are compared, with
// site texts of any bytes and length.
#include <dorv/condition.h>
#include <dorv/process.h>
#include <dorv/report.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

using dorv::fuzz::Input;

// The ids typed_op runs the model with: arith_id for dorv_arith_error, bounds_id for the other
// three signallers. A handler pushed under the wrong one of the two must stay uncalled.
constexpr uint32_t bounds_id = 0x39FE5ACEu, arith_id = 0x60166D69u;

uint32_t fnv(const std::string& s) {
    return dorv_condition_id(s.data(), static_cast<int64_t>(s.size()));
}

// "use-value" stands here twice on purpose. Node i takes name i % 5, so nodes 0, 3 and 5 share one
// id, and a search by id has to choose between them by their place on the stack.
const char* const restart_names[] = {"use-value", "retry", "abort", "use-value", ""};
constexpr int slots = 8;

// What a handler does when it is called.
enum class Does : uint8_t { decline, take_found, take_own, signal_again };

// Entry i says how handler<i> behaves while hnodes[i] is pushed. The real handler and model_walk
// both read it, so the two sides decide from the same data.
struct HandlerModel {
    uint32_t id;
    Does does;
    // Drawn as 0..7 and reduced where it is used: modulo 5 as a name for take_found, modulo slots
    // as a node for take_own.
    int restart;  // the name it looks for, or the node it takes
};

// The runtime is handed the addresses of these nodes, and the model's stacks hold their indices,
// so the checks can compare the pointers the runtime returns with &hnodes[i] or &rnodes[i].
HandlerNode hnodes[slots];
RestartNode rnodes[slots];
HandlerModel hmodel[slots];
std::vector<int> hstack, rstack;  // bottom first
std::vector<int> calls;           // handlers called, in order, as the runtime ran them
// Levels of nested signals now open, shared by handler and model_walk. Each lowers it again after
// its inner walk, so both sides start from 0 and stop nesting at the same point.
int depth = 0;

// The model's own walk gives the order it expects; the handlers below
// record the order the runtime ran them in.
RestartNode* model_find(uint32_t id) {
    // Searches from the top down, so the newest of several equal ids wins: with nodes 0 and 3
    // pushed in that order, "use-value" finds node 3.
    for (auto it = rstack.rbegin(); it != rstack.rend(); ++it)
        if (rnodes[*it].id == id) return &rnodes[*it];
    return nullptr;
}

// A handler is called with the condition and the slot but not with its node, so its index is
// compiled in as I; that is how it finds its own model entry.
template <int I>
void handler(void* condition, RestartNode** slot) {
    calls.push_back(I);
    const HandlerModel& h = hmodel[I];
    switch (h.does) {
        case Does::decline: break;
        case Does::take_found:
            if (RestartNode* r = dorv_find_restart(fnv(restart_names[h.restart % 5])))
                dorv_restart_take(r, slot);
            // When no restart of that name is on the stack the slot stays as it was, which amounts
            // to declining.
            break;
        // The node taken may be off the restart stack at this moment; the model expects the slot
        // to be set to it all the same.
        case Does::take_own: dorv_restart_take(&rnodes[h.restart % slots], slot); break;
        case Does::signal_again:
            // The handler is still on the stack during its own signal, so the inner walk reaches
            // it again. Without the bound this would not end; with it, a lone signal_again handler
            // is called three times, at depths 0, 1 and 2.
            if (depth < 2) {
                ++depth;
                RestartNode* inner = nullptr;
                dorv_signal(h.id, condition, &inner);
                --depth;
                // The inner signal has a slot of its own. Copying it out when it is set makes the
                // outer walk stop too; an inner walk that found nothing leaves the outer slot
                // alone.
                if (inner != nullptr) *slot = inner;
            }
            break;
    }
}
// Entry i must be handler<i>, and there must be one for each of the slots, since the push step
// picks its function by the node's index.
constexpr DorvHandlerFn handler_fns[slots] = {handler<0>, handler<1>, handler<2>, handler<3>,
                                              handler<4>, handler<5>, handler<6>, handler<7>};

// The walk as the Part words it, over the model's stacks.
void model_walk(uint32_t id, RestartNode** slot, std::vector<int>& order) {
    for (auto it = hstack.rbegin(); it != hstack.rend(); ++it) {
        const HandlerModel& h = hmodel[*it];
        if (h.id != id) continue;
        order.push_back(*it);
        switch (h.does) {
            case Does::decline: break;
            case Does::take_found:
                if (RestartNode* r = model_find(fnv(restart_names[h.restart % 5]))) *slot = r;
                break;
            case Does::take_own: *slot = &rnodes[h.restart % slots]; break;
            case Does::signal_again:
                if (depth < 2) {
                    ++depth;
                    RestartNode* inner = nullptr;
                    model_walk(id, &inner, order);
                    --depth;
                    if (inner != nullptr) *slot = inner;
                }
                break;
        }
        // Tested after a matching handler has run, not before the walk. A slot that is already set
        // on entry therefore still lets the first matching handler run, and then ends the walk
        // even if that handler declined.
        if (*slot != nullptr) return;
    }
}

// The break hook: takes the restart of the name the input chose, or none.
int hook_restart = -1;
int hook_calls = 0;
std::string hook_name;
void break_hook(const char* name, int64_t len, void*, RestartNode** slot) {
    ++hook_calls;
    hook_name.assign(name, static_cast<size_t>(len));
    // With -1 the hook leaves the slot null, and so does a name that is not on the restart stack;
    // in both cases the error stays unhandled.
    if (hook_restart >= 0) {
        const std::string& r = restart_names[hook_restart];
        dorv_break_resume(r.data(), static_cast<int64_t>(r.size()), slot);
    }
}

// A site text of any bytes: "%.*s" prints it up to its length or a NUL.
std::string printed(const std::string& site, int64_t len) {
    // A length of zero or less prints nothing and one past the text is cut to its size. For the
    // four bytes 'a', 'b', NUL, 'c', length 1 gives "a" and length 4 gives "ab".
    const size_t n = len <= 0                                 ? 0
                     : static_cast<size_t>(len) < site.size() ? static_cast<size_t>(len)
                                                              : site.size();
    const std::string s = site.substr(0, n);
    return s.substr(0, s.find('\0'));
}

void check_queries(Input& in) {
    FUZZ_CHECK(dorv_restart_count() == static_cast<int32_t>(rstack.size()), "restart count");
    // Gives -2..9. The restart stack holds at most 8 nodes, so both ends of the range fall outside
    // it.
    const int32_t index = static_cast<int32_t>(in.byte() % 12) - 2;
    int64_t len = -1;
    const char* name = dorv_restart_name(index, &len);
    RestartNode* frame = dorv_restart_frame(index);
    if (index < 0 || index >= static_cast<int32_t>(rstack.size())) {
        FUZZ_CHECK(name == nullptr && len == 0 && frame == nullptr, "restart %d past the stack",
                   index);
    } else {
        // The runtime counts from the top and rstack from the bottom: with three restarts pushed,
        // index 0 is rstack[2] and index 2 is rstack[0].
        RestartNode& r = rnodes[rstack[rstack.size() - 1 - static_cast<size_t>(index)]];
        FUZZ_CHECK(frame == &r && name == r.name.data && len == r.name.len, "restart %d", index);
    }
    const std::string want = restart_names[in.byte() % 5];
    FUZZ_CHECK(dorv_find_restart(fnv(want)) == model_find(fnv(want)), "find %s", want.c_str());
    // The address serves as a non-null marker that equals no restart node; it is compared but not
    // followed here.
    RestartNode* slot = reinterpret_cast<RestartNode*>(&hook_calls);  // untouched unless found
    RestartNode* const before = slot;
    const int32_t got =
        dorv_break_resume(want.data(), in.flag() ? static_cast<int64_t>(want.size()) : -3, &slot);
    (void)got;
    // Checks that the result and the slot agree: 1 means the slot was changed, and another result
    // means it was left as it was.
    FUZZ_CHECK(got == 1 ? slot != before : slot == before, "break_resume");
}

// Works out the outcome on the model first, because an error that nobody handles does not return.
// Such a case goes to a forked child, or is dropped when fatal_allowed is false; the others run in
// this process and are compared.
void error_op(Input& in, bool fatal_allowed) {
    static const uint32_t ids[] = {bounds_id, arith_id, 0x1234u};
    const uint32_t id = ids[in.byte() % 3];
    const std::string name = in.bytes(12);
    const bool use_hook = in.flag();
    hook_restart = in.flag() ? static_cast<int>(in.byte() % 5) : -1;
    const bool preset = in.byte() % 8 == 0;  // entered with the slot already set
    int condition = 7;
    RestartNode* slot = preset ? &rnodes[0] : nullptr;
    std::vector<int> order;
    RestartNode* model_slot = slot;
    // With a preset slot the model's walk waits until further down. model_slot is then non-null
    // already, so neither the hook nor the fatal branch is considered.
    if (!preset) model_walk(id, &model_slot, order);
    // The hook runs when no handler set the slot and the slot was null.
    bool hook_ran = false;
    if (model_slot == nullptr && use_hook) {
        hook_ran = true;
        if (hook_restart >= 0) model_slot = model_find(fnv(restart_names[hook_restart]));
    }
    if (model_slot == nullptr) {
        if (!fatal_allowed) return;
        // The report shows the name up to its first NUL, while the hook is checked against the
        // whole name, as it is given the length.
        const std::string report = "unhandled " + name.substr(0, name.find('\0')) + "\n";
        dorv::fuzz::expect_fatal(report, [&] {
            // Set inside the callback, so that the hook of this process stays null.
            dorv_break_hook = use_hook ? break_hook : nullptr;
            dorv_error(id, &condition, &slot, name.data(), static_cast<int64_t>(name.size()));
        });
        return;
    }
    calls.clear();
    hook_calls = 0;
    dorv_break_hook = use_hook ? break_hook : nullptr;
    if (preset) {
        // A handler may still be called and take a restart: only a walk that
        // sets nothing leaves the preset slot to stop the rest.
        std::vector<int> preset_order;
        // Starts from the preset slot, not from null. If no handler matches it keeps &rnodes[0],
        // and the hook must not run.
        RestartNode* walked = slot;
        model_walk(id, &walked, preset_order);
        order = preset_order;
        model_slot = walked;
        hook_ran = false;
    }
    dorv_error(id, &condition, &slot, name.data(), static_cast<int64_t>(name.size()));
    dorv_break_hook = nullptr;
    FUZZ_CHECK(calls == order, "error %#x called %zu handlers, the model %zu", id, calls.size(),
               order.size());
    FUZZ_CHECK(slot == model_slot, "error %#x left the slot at %p, the model %p", id,
               static_cast<void*>(slot), static_cast<void*>(model_slot));
    FUZZ_CHECK(hook_calls == (hook_ran ? 1 : 0), "the break hook ran %d times", hook_calls);
    if (hook_ran) FUZZ_CHECK(hook_name == name, "the hook got another name");
}

void typed_op(Input& in) {
    const std::string site = in.bytes(20);
    // Either the exact length or one from -5 to 24, to reach negative, short and too long lengths.
    const int64_t site_len =
        in.flag() ? static_cast<int64_t>(site.size()) : static_cast<int64_t>(in.byte() % 30) - 5;
    // Half of the draws lie in -100..155, so that zero, negative and nearby operands come up
    // often; the rest span all 64 bits.
    const int64_t a = in.flag() ? static_cast<int64_t>(in.byte()) - 100 : in.i64();
    const int64_t b = in.flag() ? static_cast<int64_t>(in.byte()) - 100 : in.i64();
    const int64_t c = in.i64();
    const uint8_t which = in.byte() % 4;
    // Gives -1..4. Kinds 0 to 3 have wordings of their own, and -1 and 4 both expect the cast
    // message.
    const int32_t kind = static_cast<int32_t>(in.byte() % 6) - 1;
    const uint32_t id = which == 3 ? arith_id : bounds_id;
    const char* sp = site_len > static_cast<int64_t>(site.size()) ? nullptr : site.data();
    // A length past the end of the text is dropped, as the signaller would read beyond the string.
    if (sp == nullptr) return;
    std::vector<int> order;
    RestartNode* model_slot = nullptr;
    model_walk(id, &model_slot, order);
    const std::string at = printed(site, site_len);
    // One closure for both uses, so the forked child and this process make exactly the same call.
    auto run = [&](RestartNode** slot) {
        switch (which) {
            case 0: dorv_bounds_error(sp, site_len, a, b, slot); break;
            case 1: dorv_slice_error(sp, site_len, a, b, c, slot); break;
            case 2: dorv_slice_promise_error(sp, site_len, a, slot); break;
            default: dorv_arith_error(sp, site_len, kind, a, b, slot); break;
        }
    };
    if (model_slot == nullptr) {
        std::string report;
        using ll = long long;
        switch (which) {
            case 0:
                report = dorv::fuzz::format(": index %lld is out of bounds for length %lld\n",
                                            ll(a), ll(b));
                break;
            case 1:
                report = dorv::fuzz::format(
                    ": slice [%lld %lld) is out of bounds for length %lld\n", ll(a), ll(b), ll(c));
                break;
            case 2:
                report = dorv::fuzz::format(
                    ": slice-from-ptr was promised %lld elements behind the pointer, and a count "
                    "of elements is "
                    "never negative\n  the caller promises the pointer addresses n elements and "
                    "nothing else can "
                    "know it, so the sign of n is the whole of what this check can see\n",
                    ll(a));
                break;
            default:
                // The zero in this message is fixed text, not b: a = 5 and b = 9 still expect "(/
                // 5 0)".
                if (kind == 0) report = dorv::fuzz::format(": divide by zero: (/ %lld 0)\n", ll(a));
                else if (kind == 1)
                    report = dorv::fuzz::format(": remainder by zero: (%% %lld 0)\n", ll(a));
                else if (kind == 2 || kind == 3)
                    report = dorv::fuzz::format(
                        ": (%s %lld %lld) overflows: the quotient is one past the largest value "
                        "the type holds, and "
                        "this is the only pair of operands for which that is true\n",
                        kind == 2 ? "/" : "%", ll(a), ll(b));
                else
                    report = dorv::fuzz::format(
                        ": this value does not fit the integer type it is cast to, which holds "
                        "[%lld %lld]\n",
                        ll(a), ll(b));
                break;
        }
        if (in.byte() != 0xFA) return;  // a fork only when the input asks for it
        dorv::fuzz::expect_fatal(at + report, [&] {
            RestartNode* slot = nullptr;
            run(&slot);
        });
        return;
    }
    calls.clear();
    RestartNode* slot = nullptr;
    run(&slot);
    FUZZ_CHECK(calls == order && slot == model_slot, "typed signaller %d", which);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The runtime's stacks and the model's must start empty together, or nodes left from the
    // previous input would break the first comparison.
    dorv_condition_stacks_reset();
    hstack.clear();
    rstack.clear();
    for (int i = 0; i < slots; ++i) {
        const std::string& n = restart_names[i % 5];
        rnodes[i] = RestartNode{nullptr, fnv(n), {n.data(), static_cast<int64_t>(n.size())}};
    }
    Input in(data, size);
    bool forked = false;
    for (int step = 0; step < 200 && !in.empty(); ++step) {
        switch (in.byte() % 8) {
            case 0: {  // push a handler (a node not already on the stack)
                const int i = in.byte() % slots;
                if (std::find(hstack.begin(), hstack.end(), i) != hstack.end()) break;
                static const uint32_t ids[] = {bounds_id, arith_id, 0x1234u};
                hmodel[i] = HandlerModel{ids[in.byte() % 3], static_cast<Does>(in.byte() % 4),
                                         in.byte() % slots};
                hnodes[i] = HandlerNode{nullptr, hmodel[i].id, handler_fns[i]};
                HandlerNode* prev = dorv_handler_push(&hnodes[i]);
                FUZZ_CHECK(prev == (hstack.empty() ? nullptr : &hnodes[hstack.back()]),
                           "push gave the old top");
                hstack.push_back(i);
                break;
            }
            case 1: {  // pop a handler, the top or one below it
                if (hstack.empty()) break;
                // Popping a node also drops those above it. With handlers 4, 1, 6 (bottom first)
                // and a draw of 1, at is 1: node 1 is popped, 6 goes with it, and node 4 must be
                // the new top.
                const size_t at = hstack.size() - 1 - in.below(hstack.size());
                HandlerNode* top = dorv_handler_pop(&hnodes[hstack[at]]);
                hstack.resize(at);
                FUZZ_CHECK(top == (hstack.empty() ? nullptr : &hnodes[hstack.back()]),
                           "pop gave the new top");
                break;
            }
            case 2: {
                const int i = in.byte() % slots;
                // A node can hold one place on the stack at a time, which also keeps the stack to
                // 8 entries.
                if (std::find(rstack.begin(), rstack.end(), i) != rstack.end()) break;
                RestartNode* prev = dorv_restart_push(&rnodes[i]);
                FUZZ_CHECK(prev == (rstack.empty() ? nullptr : &rnodes[rstack.back()]),
                           "restart push");
                rstack.push_back(i);
                break;
            }
            case 3: {
                if (rstack.empty()) break;
                // The same rule as for handlers: the chosen node and those above it go. The
                // handlers stay, so a later take_found may look for a name that has gone.
                const size_t at = rstack.size() - 1 - in.below(rstack.size());
                RestartNode* top = dorv_restart_pop(&rnodes[rstack[at]]);
                rstack.resize(at);
                FUZZ_CHECK(top == (rstack.empty() ? nullptr : &rnodes[rstack.back()]),
                           "restart pop");
                break;
            }
            case 4: {  // a signal: the walk, nothing more
                static const uint32_t ids[] = {bounds_id, arith_id, 0x1234u};
                const uint32_t id = ids[in.byte() % 3];
                std::vector<int> order;
                RestartNode* want = nullptr;
                // The expected order and slot come from the same stacks the runtime is about to
                // walk; nothing is pushed or popped in between.
                model_walk(id, &want, order);
                calls.clear();
                RestartNode* slot = nullptr;
                int condition = 0;
                dorv_signal(id, &condition, &slot);
                // A signal that no handler takes simply returns with the slot null, so unlike
                // error_op this needs no child.
                FUZZ_CHECK(calls == order && slot == want, "signal %#x", id);
                break;
            }
            case 5: {
                // At most one error_op per input may fork. The byte is drawn only while none has
                // been allowed yet, so afterwards the same input bytes are read one place earlier.
                // Forks in typed_op are not counted here.
                const bool fork_now = !forked && in.byte() == 0xFA;
                error_op(in, fork_now);
                forked = forked || fork_now;
                break;
            }
            case 6: check_queries(in); break;
            default: typed_op(in); break;
        }
    }
    dorv_condition_stacks_reset();
    return 0;
}
