// The condition system: the handler walk, dorv_error's road to the break
// hook and its report, the restart queries, and transfers that end in the
// frame owning the restart.
#include <dorv/condition.h>
#include <dorv/process.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rt/internal.h"
#include "support/capture.h"
#include "support/compiled_frame.h"

using dorv::test::CompiledFrame;
using dorv::test::condition_id;
using dorv::test::run_child;
using dorv::test::take_restart;

namespace {

// The two ids only have to differ: a handler set up for one must be passed over when the other is
// signalled.
constexpr ConditionId foo_id = 0x1234u;
constexpr ConditionId bar_id = 0x5678u;

// Every test starts from empty stacks and no hooks, also when the whole
// binary runs in one process.
class Conditions : public ::testing::Test {
  protected:
    // Many tests push nodes that are local variables and return without popping them. The reset
    // after each test drops those pointers before the next test can walk them.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // break_calls and break_takes are not touched here, so every test that installs the recording
    // hook sets both up itself.
    static void reset() {
        dorv_condition_stacks_reset();
        dorv_break_hook = nullptr;
        dorv_trap_hook = nullptr;
    }
};

// What the break hook was given.
struct BreakCall {
    // Copied out by length, because the text handed to the hook may run on past its name_len.
    std::string name;
    int64_t name_len;
    void* condition;
    // The address of the slot, not its content, so a test can check that the hook was handed the
    // very slot given to dorv_error.
    RestartNode** slot;
};
std::vector<BreakCall> break_calls;
// Null makes the hook decline. A test that points this at a local node has to clear it again
// before that node goes away.
RestartNode* break_takes = nullptr;  // what the hook stores in the slot, if anything

// The hook is a plain function pointer and can carry no state of its own, so what it records and
// what it chooses go through the two globals above.
void recording_break_hook(const char* name, int64_t name_len, void* condition, RestartNode** slot) {
    break_calls.push_back(
        {std::string(name, static_cast<size_t>(name_len)), name_len, condition, slot});
    if (break_takes != nullptr) *slot = break_takes;
}

// The id is the FNV-1a hash of the name without its NUL, the same value that the lookups by name
// compute. The node borrows the text instead of copying it, so the argument must outlive the node;
// the tests pass string literals.
RestartNode make_restart(const char* name) {
    const auto len = static_cast<int64_t>(std::char_traits<char>::length(name));
    return RestartNode{nullptr, dorv::rt_fnv1a32(name, len), {name, len}};
}

// ---- the walk ------------------------------------------------------------------

TEST_F(Conditions, SignalWithNoHandlersReturnsWithSlotNull) {
    RestartNode* slot = nullptr;
    int record = 7;
    dorv_signal(foo_id, &record, &slot);
    EXPECT_EQ(slot, nullptr);
}

// Frames are declared oldest first, so the last one declared is on top and is asked first. Each
// handler here leaves the slot null, which counts as declining and sends the walk on to the next
// match.
TEST_F(Conditions, WalkRunsNewestFirstSkipsOtherIdsAndDeclinesFallThrough) {
    std::vector<std::string> order;
    RestartNode* slot = nullptr;
    int record = 42;
    void* seen = nullptr;
    CompiledFrame oldest(foo_id, [&](void* c, RestartNode**) {
        order.push_back("oldest");
        seen = c;
    });
    CompiledFrame other(bar_id, [&](void*, RestartNode**) { order.push_back("other id"); });
    CompiledFrame newest(foo_id, [&](void*, RestartNode**) { order.push_back("newest"); });

    dorv_signal(foo_id, &record, &slot);

    EXPECT_EQ(order, (std::vector<std::string>{"newest", "oldest"}));
    // The handler receives the signaller's own record pointer, not a copy of the record.
    EXPECT_EQ(seen, &record);
    EXPECT_EQ(slot, nullptr);
}

TEST_F(Conditions, HandlerThatTakesARestartStopsTheWalk) {
    bool older_called = false;
    RestartNode* slot = nullptr;
    // This frame owns both the restart and a handler. Its restart can be chosen by the newer
    // handler even though its own handler is never asked.
    CompiledFrame older("retry", foo_id, [&](void*, RestartNode**) { older_called = true; });
    CompiledFrame newer(foo_id, take_restart("retry"));

    dorv_signal(foo_id, nullptr, &slot);

    EXPECT_EQ(slot, older.restart());
    EXPECT_FALSE(older_called);
}

// The slot is tested after a handler has run, not before. With the slot already set, the newer
// handler still runs once, then the walk sees a non-null slot and never reaches the older one: one
// call, not zero or two.
TEST_F(Conditions, SlotSetOnEntryStopsAfterTheFirstMatchingHandler) {
    int calls = 0;
    RestartNode elsewhere = make_restart("elsewhere");
    RestartNode* slot = &elsewhere;
    CompiledFrame older(foo_id, [&](void*, RestartNode**) { ++calls; });
    CompiledFrame newer(foo_id, [&](void*, RestartNode**) { ++calls; });

    dorv_signal(foo_id, nullptr, &slot);

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(slot, &elsewhere);
}

// A condition signalled inside a handler starts from the top again, so the
// running handler sees it too, and the outer walk still reaches the rest.
TEST_F(Conditions, SignalFromInsideAHandlerIsOfferedToTheWholeStack) {
    std::vector<std::string> order;
    RestartNode* slot = nullptr;
    int outer_record = 1, inner_record = 2;
    CompiledFrame bottom(foo_id, [&](void* c, RestartNode**) {
        order.push_back("bottom " + std::to_string(*static_cast<int*>(c)));
    });
    // Only record value 1 signals again, otherwise the handler would recurse without end. The
    // outer signal gives "top 1", the nested one walks the whole stack as "top 2" and "bottom 2",
    // and since the slot is still null the outer walk then goes on to "bottom 1".
    CompiledFrame top(foo_id, [&](void* c, RestartNode** s) {
        const int value = *static_cast<int*>(c);
        order.push_back("top " + std::to_string(value));
        if (value == 1) dorv_signal(foo_id, &inner_record, s);
    });

    dorv_signal(foo_id, &outer_record, &slot);

    EXPECT_EQ(order, (std::vector<std::string>{"top 1", "top 2", "bottom 2", "bottom 1"}));
}

// The handler re-establishes itself above a new node; the walk must follow
// the `next` the node has once the handler has returned.
TEST_F(Conditions, NextIsReadAfterTheHandlerReturns) {
    std::vector<std::string> order;
    // Handler nodes hold plain function pointers, so their lambdas cannot capture. They reach the
    // test's vector through this static pointer, which is set again on every run.
    static std::vector<std::string>* log;
    log = &order;
    static HandlerNode bottom{nullptr, foo_id,
                              [](void*, RestartNode**) { log->push_back("bottom"); }};
    static HandlerNode inserted{nullptr, foo_id,
                                [](void*, RestartNode**) { log->push_back("inserted"); }};
    // Static so that the captureless lambda can name the node it belongs to. When it returns, the
    // stack is top, inserted, bottom. A walk that had saved `next` before the call would jump
    // straight to bottom and miss inserted; one that restarted from the head would run top twice.
    static HandlerNode top{nullptr, foo_id, [](void*, RestartNode**) {
                               log->push_back("top");
                               dorv_handler_pop(&top);
                               dorv_handler_push(&inserted);
                               dorv_handler_push(&top);
                           }};
    dorv_handler_push(&bottom);
    dorv_handler_push(&top);
    RestartNode* slot = nullptr;

    dorv_signal(foo_id, nullptr, &slot);

    EXPECT_EQ(order, (std::vector<std::string>{"top", "inserted", "bottom"}));
}

TEST_F(Conditions, PushAndPopReturnTheTopsAndPopDropsWhatLiesAbove) {
    HandlerNode a{nullptr, foo_id, [](void*, RestartNode**) {}};
    HandlerNode b = a, c = a;
    // Push returns the top as it was before the call, null for an empty stack, and links the new
    // node to it. Pop returns the top that is left afterwards.
    EXPECT_EQ(dorv_handler_push(&a), nullptr);
    EXPECT_EQ(dorv_handler_push(&b), &a);
    EXPECT_EQ(dorv_handler_push(&c), &b);
    EXPECT_EQ(c.next, &b);
    // Popping b, not the top, drops c with it.
    EXPECT_EQ(dorv_handler_pop(&b), &a);
    EXPECT_EQ(dorv_handler_pop(&a), nullptr);

    RestartNode r1 = make_restart("one"), r2 = make_restart("two"), r3 = make_restart("three");
    EXPECT_EQ(dorv_restart_push(&r1), nullptr);
    EXPECT_EQ(dorv_restart_push(&r2), &r1);
    EXPECT_EQ(dorv_restart_push(&r3), &r2);
    // r3 lay above r2 and goes with it, so only r1 remains, as the count and index 0 confirm.
    EXPECT_EQ(dorv_restart_pop(&r2), &r1);
    EXPECT_EQ(dorv_restart_count(), 1);
    EXPECT_EQ(dorv_restart_frame(0), &r1);
}

// The same rule as for the returned tops above, seen through a walk: popping b from the middle
// also removes c, so neither handler may run and only a is left.
TEST_F(Conditions, HandlerPopOfANodeBelowTheTopLeavesOnlyWhatWasBelowIt) {
    std::vector<std::string> order;
    static std::vector<std::string>* log;
    log = &order;
    HandlerNode a{nullptr, foo_id, [](void*, RestartNode**) { log->push_back("a"); }};
    HandlerNode b{nullptr, foo_id, [](void*, RestartNode**) { log->push_back("b"); }};
    HandlerNode c{nullptr, foo_id, [](void*, RestartNode**) { log->push_back("c"); }};
    dorv_handler_push(&a);
    dorv_handler_push(&b);
    dorv_handler_push(&c);
    dorv_handler_pop(&b);
    RestartNode* slot = nullptr;
    dorv_signal(foo_id, nullptr, &slot);
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
}

// The handler stack cannot be counted directly, so a signal shows that it is empty: the flag stays
// false. The restart stack is checked through its queries.
TEST_F(Conditions, StacksResetEmptiesBoth) {
    bool called = false;
    static bool* flag;
    flag = &called;
    HandlerNode h{nullptr, foo_id, [](void*, RestartNode**) { *flag = true; }};
    RestartNode r = make_restart("r");
    dorv_handler_push(&h);
    dorv_restart_push(&r);

    dorv_condition_stacks_reset();

    RestartNode* slot = nullptr;
    dorv_signal(foo_id, nullptr, &slot);
    EXPECT_FALSE(called);
    EXPECT_EQ(dorv_restart_count(), 0);
    EXPECT_EQ(dorv_restart_frame(0), nullptr);
}

// ---- dorv_error ------------------------------------------------------------------

TEST_F(Conditions, ErrorTakenByAHandlerReturnsWithoutTheBreakHook) {
    break_calls.clear();
    break_takes = nullptr;
    dorv_break_hook = recording_break_hook;
    RestartNode* slot = nullptr;
    // The frame offers the restart and its own handler takes it. The slot is therefore set when
    // the walk ends, and dorv_error returns without asking the hook.
    CompiledFrame frame("use-value", foo_id, take_restart("use-value"));

    dorv_error(foo_id, nullptr, &slot, "Foo", 3);

    EXPECT_EQ(slot, frame.restart());
    EXPECT_TRUE(break_calls.empty());
}

TEST_F(Conditions, ErrorOffersTheBreakHookNameLengthRecordAndSlot) {
    break_calls.clear();
    RestartNode target = make_restart("abort");
    // The target is never pushed on the restart stack. Whatever node the hook stores in the slot
    // is accepted as it is, and a non-null slot is what lets dorv_error return here.
    break_takes = &target;
    dorv_break_hook = recording_break_hook;
    bool handler_called = false;
    CompiledFrame declining(foo_id, [&](void*, RestartNode**) { handler_called = true; });
    RestartNode* slot = nullptr;
    int record = 9;

    // Only the first 8 bytes are the name, so the hook must see "FooError". The declining handler
    // runs first, and the hook is asked only because the slot is still null after the walk.
    dorv_error(foo_id, &record, &slot, "FooErrorAndMore", 8);

    EXPECT_TRUE(handler_called);
    ASSERT_EQ(break_calls.size(), 1u);
    EXPECT_EQ(break_calls[0].name, "FooError");
    EXPECT_EQ(break_calls[0].name_len, 8);
    EXPECT_EQ(break_calls[0].condition, &record);
    EXPECT_EQ(break_calls[0].slot, &slot);
    EXPECT_EQ(slot, &target);
    break_takes = nullptr;
}

// Run in a child: a report here would end the process with 134.
TEST_F(Conditions, ErrorWithTheSlotSetOnEntryIsSilent) {
    const auto outcome = run_child([] {
        break_calls.clear();
        break_takes = nullptr;
        dorv_break_hook = recording_break_hook;
        RestartNode elsewhere = make_restart("elsewhere");
        RestartNode* slot = &elsewhere;
        // This handler has the wrong id, so nothing runs during the walk. The slot set beforehand
        // is enough for dorv_error to return with neither hook nor report; if the handler did run,
        // its line would spoil the expected output.
        CompiledFrame other(bar_id, [](void*, RestartNode**) { fputs("wrong handler\n", stdout); });
        dorv_error(foo_id, nullptr, &slot, "Foo", 3);
        printf("returned, break hook calls %zu, slot kept %d\n", break_calls.size(),
               slot == &elsewhere);
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "returned, break hook calls 0, slot kept 1\n");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(Conditions, UnhandledErrorIsReportedByNameAndExits134) {
    struct Case {
        const char* what;
        bool with_hook;
        const char* name;
        int64_t name_len;
        const char* expected;
    };
    // The length alone bounds the name: 8 bytes of "KeyErrorTrailing" print as "KeyError", and a
    // null pointer is fine with length 0. The percent signs must come out unchanged, which shows
    // that the name is printed as data.
    const Case cases[] = {
        {"no break hook", false, "Foo", 3, "unhandled Foo\n"},
        {"hook leaves the slot null", true, "Foo", 3, "unhandled Foo\n"},
        {"name printed to its length only", false, "KeyErrorTrailing", 8, "unhandled KeyError\n"},
        {"name is never a format", false, "%s%n%d", 6, "unhandled %s%n%d\n"},
        {"empty name", false, nullptr, 0, "unhandled \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = run_child([&] {
            break_calls.clear();
            break_takes = nullptr;
            if (c.with_hook) dorv_break_hook = recording_break_hook;
            fputs("before", stdout);  // still buffered: the report flushes it
            RestartNode* slot = nullptr;
            dorv_error(foo_id, nullptr, &slot, c.name, c.name_len);
            // Reached only if dorv_error came back; the extra text would then make the stdout
            // check fail.
            fputs("returned\n", stdout);
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 134);
        EXPECT_EQ(outcome.out, "before");
        EXPECT_EQ(outcome.err, c.expected);
    }
}

// ---- restart queries -------------------------------------------------------------

TEST_F(Conditions, RestartQueriesCountFromTheTopAndGiveNullOutOfRange) {
    RestartNode first = make_restart("first"), second = make_restart("second-one"),
                third = make_restart("3rd");
    dorv_restart_push(&first);
    dorv_restart_push(&second);
    dorv_restart_push(&third);
    EXPECT_EQ(dorv_restart_count(), 3);

    struct Case {
        int32_t index;
        RestartNode* node;
    };
    // Index 0 is the newest node. With three nodes pushed, 2 is the last valid index and 3 the
    // first that gives null; negative indices and both ends of the int32_t range must give null
    // too.
    const Case cases[] = {{0, &third},  {1, &second},  {2, &first},          {3, nullptr},
                          {4, nullptr}, {-1, nullptr}, {INT32_MIN, nullptr}, {INT32_MAX, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // Starts at a value that no case expects, so a query that forgot to write the length would
        // be noticed, also where the answer is null with length 0.
        int64_t len = -99;
        const char* name = dorv_restart_name(c.index, &len);
        EXPECT_EQ(dorv_restart_frame(c.index), c.node);
        if (c.node == nullptr) {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(len, 0);
        } else {
            // The name comes back as the node's own pointer, so it stays valid only as long as the
            // node's text does.
            EXPECT_EQ(name, c.node->name.data);
            EXPECT_EQ(len, c.node->name.len);
        }
    }
}

TEST_F(Conditions, EmptyStackQueries) {
    int64_t len = 5;
    EXPECT_EQ(dorv_restart_count(), 0);
    EXPECT_EQ(dorv_restart_name(0, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(dorv_restart_frame(0), nullptr);
    EXPECT_EQ(dorv_find_restart(condition_id("retry")), nullptr);
}

TEST_F(Conditions, FindAndBreakResumePickTheMostRecentOfTwoSameNames) {
    RestartNode old_retry = make_restart("retry"), other = make_restart("abort"),
                new_retry = make_restart("retry");
    dorv_restart_push(&old_retry);
    dorv_restart_push(&new_retry);
    dorv_restart_push(&other);

    // The search runs from the top: it passes "abort", stops at the newer "retry" and never gets
    // to the older one.
    EXPECT_EQ(dorv_find_restart(condition_id("retry")), &new_retry);
    EXPECT_EQ(dorv_find_restart(condition_id("missing")), nullptr);

    RestartNode* slot = nullptr;
    EXPECT_EQ(dorv_break_resume("retry", 5, &slot), 1);
    EXPECT_EQ(slot, &new_retry);
    // Only the name's length is hashed.
    slot = nullptr;
    // Five bytes of "abortive" hash like "abort", so that restart is found.
    EXPECT_EQ(dorv_break_resume("abortive", 5, &slot), 1);
    EXPECT_EQ(slot, &other);
}

TEST_F(Conditions, BreakResumeOfAnUnknownNameLeavesTheSlotAlone) {
    RestartNode retry = make_restart("retry");
    dorv_restart_push(&retry);
    RestartNode* slot = nullptr;
    // A name must match as a whole: "retr" is a prefix of "retry" but hashes to another id. The 0
    // returned means not found, and the slot keeps its value whether it was null or already set.
    EXPECT_EQ(dorv_break_resume("retr", 4, &slot), 0);
    EXPECT_EQ(slot, nullptr);
    RestartNode elsewhere = make_restart("elsewhere");
    slot = &elsewhere;
    EXPECT_EQ(dorv_break_resume("nope", 4, &slot), 0);
    EXPECT_EQ(slot, &elsewhere);
}

// A length of 0 or below hashes no bytes: the id is the FNV offset basis.
TEST_F(Conditions, EmptyOrNegativeLengthNameHashesNoBytes) {
    // Built by hand so that its id is the hash of no bytes at all. The node named "x" is pushed
    // above it, so the lookup must pass over a node that does not match.
    RestartNode unnamed{nullptr, 0x811C9DC5u, {"", 0}};
    RestartNode named = make_restart("x");
    dorv_restart_push(&unnamed);
    dorv_restart_push(&named);
    for (int64_t len : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        SCOPED_TRACE(len);
        RestartNode* slot = nullptr;
        EXPECT_EQ(dorv_break_resume("xyz", len, &slot), 1);
        EXPECT_EQ(slot, &unnamed);
    }
}

TEST_F(Conditions, RestartTakeStoresTheNode) {
    RestartNode r = make_restart("r");
    RestartNode* slot = nullptr;
    dorv_restart_take(&r, &slot);
    EXPECT_EQ(slot, &r);
}

// ---- transfers -----------------------------------------------------------------

// The handler in the outer frame takes the outer restart: the inner frame
// stops at the call that signalled, pops its nodes and returns; the outer
// frame recognises its restart and clears the slot.
TEST_F(Conditions, TransferPassesInnerFramesAndEndsInTheOwner) {
    RestartNode* slot = nullptr;
    bool inner_went_on = false;
    // Starts out true so that the false expected below must have been written by the lambda after
    // the inner call stopped.
    bool inner_restarted = true;
    bool outer_went_on = false;
    CompiledFrame outer("use-value", foo_id, take_restart("use-value"));
    outer_went_on = outer.call(&slot, [&](RestartNode** s) {
        CompiledFrame inner("skip", foo_id, [](void*, RestartNode**) {});
        // The inner handler is asked first and declines, then the outer one takes "use-value". The
        // slot is now set, so inner.call returns false, and since the restart is not the inner
        // frame's own, restarted() is false and the slot stays set for the outer frame.
        if (!inner.call(s, [](RestartNode** s2) { dorv_error(foo_id, nullptr, s2, "Foo", 3); })) {
            inner_restarted = inner.restarted();
            return;
        }
        inner_went_on = true;
    });

    EXPECT_FALSE(outer_went_on);
    EXPECT_FALSE(inner_went_on);
    EXPECT_FALSE(inner_restarted);
    EXPECT_TRUE(outer.restarted());
    EXPECT_EQ(slot, nullptr);
    // The outer node is gone as well, although its frame object is still in scope: ending a
    // transfer pops the owner's nodes.
    EXPECT_EQ(dorv_restart_count(), 0);
}

// Choosing the inner restart ends the transfer there; the outer frame goes on.
TEST_F(Conditions, TransferToTheInnerRestartLetsTheOuterFrameGoOn) {
    RestartNode* slot = nullptr;
    CompiledFrame outer("abort");
    bool after_inner = false;
    const bool went_on = outer.call(&slot, [&](RestartNode** s) {
        CompiledFrame inner("retry", foo_id, take_restart("retry"));
        // The inner frame finds its own restart in the slot and clears it. The outer frame then
        // sees a null slot when the body returns, which is why its call counts as having gone on.
        inner.call(s, [](RestartNode** s2) { dorv_signal(foo_id, nullptr, s2); });
        EXPECT_TRUE(inner.restarted());
        after_inner = true;
    });
    EXPECT_TRUE(went_on);
    EXPECT_TRUE(after_inner);
    EXPECT_FALSE(outer.restarted());
    EXPECT_EQ(slot, nullptr);
    // Unlike in the previous test, the outer frame was not the target, so its restart is still
    // established and is the top again now that the inner one is popped.
    EXPECT_EQ(dorv_restart_frame(0), outer.restart());
}

}  // namespace
