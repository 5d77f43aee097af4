// The runtime's error reports: the typed signallers (what handlers and the
// break hook see, and the report when nobody takes a restart) and every
// fatal reporter, byte for byte, with the trap hook seen before the exit.
#include <dorv/condition.h>
#include <dorv/process.h>
#include <dorv/report.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "dev/seqlock.h"
#include "rt/internal.h"
#include "support/capture.h"
#include "support/compiled_frame.h"

using dorv::test::CompiledFrame;
using dorv::test::Outcome;
using dorv::test::run_child;

namespace {

// The site text comes with bytes past its length: only the length is printed.
constexpr char site[] = "app.dv:12:5 and more";
// Counts exactly "app.dv:12:5", 6 + 1 + 2 + 1 + 1 bytes. A reporter that ran on to the terminator
// would print " and more" too, and the exact comparisons would fail.
constexpr int64_t site_len = 11;
// The first `site_len` bytes of `site` plus ": ", 13 bytes in all. The words test cuts this many
// bytes off the front of a report, so it must stay in step with `site`.
const std::string at = "app.dv:12:5: ";
// An em dash in UTF-8. It takes three bytes, which matters wherever a length is compared, because
// lengths here count bytes and not characters.
const std::string dash = "\xE2\x80\x94";

// Shared by the fatal reporter and the typed signaller for a broken slice promise, so both are
// held to the same text. The newline at its end is part of the 142 bytes checked below.
const std::string promise_second_line =
    "  the caller promises the pointer addresses n elements and nothing else can know it, so "
    "the sign of n is the whole of what this check can see\n";

// Call this first in a child and install hooks afterwards, since it clears both of them. It leaves
// `hook_takes` alone, so a test that depends on that flag sets it itself.
void reset_runtime() {
    dorv_condition_stacks_reset();
    dorv_break_hook = nullptr;
    dorv_trap_hook = nullptr;
}

// Writes on stderr, after the report, so the order of the two shows too.
void printing_trap_hook(const char* name, int64_t name_len) {
    // The precision given to `%.*s` has to be an int, hence the cast. Printing the length as well
    // lets a row check it: "NullAllocator" must arrive with 13.
    fprintf(stderr, "[trap %.*s %lld]\n", static_cast<int>(name_len), name,
            static_cast<long long>(name_len));
}

// Compares the whole of stderr, so a stray extra line fails just as a missing one does. What went
// to stdout is left for the caller to check.
void expect_fatal(const Outcome& outcome, const std::string& err) {
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 134);
    EXPECT_EQ(outcome.err, err);
}

// ---- fatal reporters -------------------------------------------------------------

TEST(Reporters, EveryMessageByteForByteAndTheTrapHookAfterIt) {
    // `report` makes the one call under test, and `message` followed by `trap` is everything the
    // child may write on stderr.
    struct Case {
        const char* what;
        std::function<void()> report;
        std::string message;
        std::string trap;  // empty: ends with rt_die
    };
    // Several rows pass a length shorter than the text to show where printing stops: "retry-later"
    // with 5 prints "retry", and "(1 2)xx" with 5 prints "(1 2)". The extreme row needs both ends
    // of int64_t printed in full, sign included.
    const Case cases[] = {
        {"bounds", [] { dorv_bounds_fail(site, site_len, 5, 3); },
         at + "index 5 is out of bounds for length 3\n", ""},
        {"vec bounds, extreme numbers",
         [] { dorv_vec_bounds_fail(site, site_len, INT64_MIN, INT64_MAX); },
         at + "index -9223372036854775808 is out of bounds for length 9223372036854775807\n", ""},
        {"slice", [] { dorv_slice_fail(site, site_len, 2, 9, 4); },
         at + "slice [2 9) is out of bounds for length 4\n", ""},
        {"slice promise", [] { dorv_slice_promise_fail(site, site_len, -4); },
         at +
             "slice-from-ptr was promised -4 elements behind the pointer, and a count of "
             "elements is never negative\n" +
             promise_second_line,
         ""},
        {"stale", [] { dorv_vec_stale_fail(site, site_len, 3, 4); },
         at + "this container's allocator was released " + dash +
             " it was made at epoch 3 and the allocator is at 4 now\n",
         ""},
        {"region only", [] { dorv_region_only_fail(site, site_len); },
         at + "this container's elements own storage, and this allocator can free one block " +
             dash +
             " so a free here would release the slots and leak everything inside them, and "
             "nothing type-erased can walk them. Build it against a region allocator, whose "
             "free-all takes the inner blocks too: (with-allocator context/temp ...) or an "
             "(arena-new n)\n",
         ""},
        {"null allocator", [] { dorv_null_alloc_fail(site, site_len); },
         at + "this allocator is null " + dash + " a zeroed Allocator was never given one\n",
         "[trap NullAllocator 13]\n"},
        {"no free-all", [] { dorv_free_all_fail(site, site_len); },
         at + "this allocator does not offer free-all " + dash +
             " it has no region to release, and releasing nothing is not the same as releasing "
             "everything\n",
         "[trap NoFreeAll 9]\n"},
        {"no such restart", [] { dorv_restart_fail(site, site_len, "retry-later", 5); },
         at + "no restart named retry is active\n", "[trap NoSuchRestart 13]\n"},
        {"restart arity",
         [] { dorv_restart_args_fail(site, site_len, "use-value", 9, "(v)", 3, "(1 2)xx", 5); },
         at + "restart use-value takes (v), given (1 2)\n", "[trap RestartArity 12]\n"},
        {"restart unarmed",
         [] { dorv_restart_unarmed(site, site_len, "use-value", 9, "(v w)", 5); },
         at + "restart use-value takes (v w), and whatever took it supplied no arguments " + dash +
             " a restart with parameters cannot be taken from the break loop yet\n",
         "[trap RestartUnarmed 14]\n"},
        {"transfer from defer", [] { dorv_transfer_fail(site, site_len); },
         at + "a defer invoked a restart, which a defer may not do " + dash +
             " it is the cleanup a transfer runs on its way out\n",
         "[trap TransferFromDefer 17]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_child([&] {
            reset_runtime();
            // Installed for every row, also those with an empty `trap`. For these the hook must
            // stay silent, and a call to it would add a "[trap ...]" line that the comparison
            // rejects.
            dorv_trap_hook = printing_trap_hook;
            fputs("pending output", stdout);  // buffered: the report must flush it first
            c.report();
            // Reached only if the reporter comes back. The text would then follow "pending output"
            // on stdout and break the check below.
            fputs("returned\n", stdout);
        });
        // Both parts arrive on the same stream, so comparing them joined also proves the order:
        // the report first, then the hook's line.
        expect_fatal(outcome, c.message + c.trap);
        EXPECT_EQ(outcome.out, "pending output");
    }
}

// The same call as the "null allocator" row above, but with the hook left null by the reset. The
// report and status stay the same and only the "[trap NullAllocator 13]" line goes.
TEST(Reporters, TrapWithoutAHookIsAPlainFatalExit) {
    const Outcome outcome = run_child([] {
        reset_runtime();
        dorv_null_alloc_fail(site, site_len);
    });
    expect_fatal(outcome, at + "this allocator is null " + dash +
                              " a zeroed Allocator was never given one\n");
}

TEST(Reporters, SlicePromiseReportHasItsFixedSecondLine) {
    const Outcome outcome = run_child([] { dorv_slice_promise_fail(site, site_len, -1); });
    const size_t first_end = outcome.err.find('\n');
    // Has to stop the test here: `npos + 1` wraps to 0, and the substring below would then be the
    // whole output instead of its second line.
    ASSERT_NE(first_end, std::string::npos);
    // Takes everything after the first newline, so a third line would show up as a wrong size.
    const std::string second = outcome.err.substr(first_end + 1);
    EXPECT_EQ(second.size(), 142u);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test. The two
    // leading spaces are the indent of a continuation line.
    EXPECT_EQ(second.rfind("  the caller", 0), 0u);
    EXPECT_EQ(second, promise_second_line);
}

// The site and text arguments are printed to their lengths and never read as
// formats; an empty text may come as a null pointer.
TEST(Reporters, SiteAndTextArgumentsArePrintedAsTextToTheirLength) {
    struct Case {
        const char* what;
        std::function<void()> report;
        std::string message;
    };
    // A length of zero or less prints nothing, whatever the pointer: a site length of -3 leaves
    // just ": " before the message. In the last row all three texts vanish, so the spaces around
    // them stand side by side in "restart  takes , given ".
    const Case cases[] = {
        {"format characters in the site", [] { dorv_bounds_fail("%s%n%x", 6, 1, 0); },
         "%s%n%x: index 1 is out of bounds for length 0\n"},
        {"negative site length", [] { dorv_bounds_fail(site, -3, 1, 0); },
         ": index 1 is out of bounds for length 0\n"},
        {"null site", [] { dorv_slice_fail(nullptr, 0, 0, 1, 0); },
         ": slice [0 1) is out of bounds for length 0\n"},
        {"format characters in a name", [] { dorv_restart_fail(site, site_len, "%n%s", 4); },
         at + "no restart named %n%s is active\n"},
        {"null and empty texts",
         [] { dorv_restart_args_fail(site, site_len, nullptr, 0, "", 0, nullptr, -2); },
         at + "restart  takes , given \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_child([&] {
            reset_runtime();
            c.report();
        });
        // The message is the whole output even for the restart reporters, which call the trap hook
        // when there is one, because the reset left it null.
        expect_fatal(outcome, c.message);
    }
}

// A stated invariant that fails its check ends the process as a report
// does, naming the condition and the line that tested it: here the close of
// a sequence word that no write opened.
TEST(Reporters, AFailedInternalCheckNamesItsCondition) {
    const Outcome outcome = run_child([] {
        // An even word means no write is open. 4 & 1 is 0, so the condition `(open & 1u) != 0` is
        // false and the close must end the process.
        uint64_t word = 4;
        dorv::seq::write_close(word);
        // Goes to stderr, unlike in the tests above, so a close that returned would leave this as
        // the last text and fail the comparison of the ending.
        fprintf(stderr, "returned\n");
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 134);
    // The message holds a path and a line number that vary with the build and with edits to the
    // header. Only the fixed start, the file name and the condition at the end are compared.
    const std::string head = "dorv: internal check failed at ";
    const std::string tail = "dev/seqlock.h:";
    ASSERT_EQ(outcome.err.compare(0, head.size(), head), 0) << outcome.err;
    EXPECT_NE(outcome.err.find(tail), std::string::npos) << outcome.err;
    const std::string condition = ": (open & 1u) != 0\n";
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap and
    // `substr` would throw.
    ASSERT_GE(outcome.err.size(), condition.size());
    EXPECT_EQ(outcome.err.substr(outcome.err.size() - condition.size()), condition);
}

TEST(Reporters, StaticConditionNames) {
    EXPECT_EQ(std::string(dorv_bounds_name), "BoundsError");
    EXPECT_EQ(std::strlen(dorv_bounds_name), 11u);
    EXPECT_EQ(std::string(dorv_arith_name), "ArithError");
    EXPECT_EQ(std::strlen(dorv_arith_name), 10u);
    // Written out as numbers, so a change in how a name becomes an id fails here even if both
    // sides of every other comparison moved together.
    EXPECT_EQ(dorv::test::condition_id("BoundsError"), 0x39FE5ACEu);
    EXPECT_EQ(dorv::test::condition_id("ArithError"), 0x60166D69u);
}

// ---- typed signallers --------------------------------------------------------------

// The record as the handler or hook saw it, while it was alive.
std::string describe(ConditionId id, const void* condition) {
    // Large enough for the longest record: three int64_t values of 20 characters each, two spaces
    // and two braces make 64, plus the terminator.
    char buf[128];
    // Every id other than this one is read as an `ArithError`, so callers may pass only the two
    // ids that `signallers` uses.
    if (id == dorv::bounds_error_id) {
        const auto* e = static_cast<const BoundsError*>(condition);
        snprintf(buf, sizeof buf, "{%lld %lld %lld}", static_cast<long long>(e->start),
                 static_cast<long long>(e->end), static_cast<long long>(e->length));
    } else {
        const auto* e = static_cast<const ArithError*>(condition);
        snprintf(buf, sizeof buf, "{%d %lld %lld}", e->kind, static_cast<long long>(e->a),
                 static_cast<long long>(e->b));
    }
    return buf;
}

// The break hook prints what it got to stdout; it takes the restart on top
// when `hook_takes` is set.
bool hook_takes = false;
void printing_break_hook(const char* name, int64_t name_len, void* condition, RestartNode** slot) {
    // The hook receives a name and no id, so the id is worked out from the name to choose the
    // record type for `describe`.
    const ConditionId id = dorv::rt_fnv1a32(name, name_len);
    printf("break %.*s %lld %s\n", static_cast<int>(name_len), name,
           static_cast<long long>(name_len), describe(id, condition).c_str());
    // Needs an active restart, so `hook_takes` may be true only while a frame that offers one is
    // in place. Without a take the slot stays null and the signaller goes on to its report.
    if (hook_takes) dorv_restart_take(dorv_restart_frame(0), slot);
}

// One row drives five tests: handled, unhandled with and without a break hook, put into words, and
// a transfer under way. A new row is therefore checked along all of these paths.
struct Signaller {
    const char* what;
    std::function<void(RestartNode**)> signal;
    ConditionId id;
    std::string record;  // as describe() writes it
    std::string report;
};

// Starts with the parenthesis that closes the printed expression, so a row supplies only the
// operator and operands, as in "(/ -9223372036854775808 -1".
const std::string overflow_tail =
    ") overflows: the quotient is one past the largest value the type holds, and this is the "
    "only pair of operands for which that is true\n";
const std::string cast_head =
    "this value does not fit the integer type it is cast to, which holds ";

// The words are later made from name and record alone, so the record must tell the bounds cases
// apart: an index has equal start and end, {5 5 3}, a slice has {2 9 4}, and a broken promise puts
// its count in the end, {0 -4 0}. Arithmetic kinds 0 to 3 each have their own text, while 4, -1
// and INT32_MAX all give the cast text with the two operands as the range.
const Signaller signallers[] = {
    {"index", [](RestartNode** s) { dorv_bounds_error(site, site_len, 5, 3, s); },
     dorv::bounds_error_id, "{5 5 3}", at + "index 5 is out of bounds for length 3\n"},
    {"slice", [](RestartNode** s) { dorv_slice_error(site, site_len, 2, 9, 4, s); },
     dorv::bounds_error_id, "{2 9 4}", at + "slice [2 9) is out of bounds for length 4\n"},
    {"slice promise", [](RestartNode** s) { dorv_slice_promise_error(site, site_len, -4, s); },
     dorv::bounds_error_id, "{0 -4 0}",
     at +
         "slice-from-ptr was promised -4 elements behind the pointer, and a count of elements "
         "is never negative\n" +
         promise_second_line},
    {"divide by zero", [](RestartNode** s) { dorv_arith_error(site, site_len, 0, 7, 0, s); },
     dorv::arith_error_id, "{0 7 0}", at + "divide by zero: (/ 7 0)\n"},
    {"remainder by zero", [](RestartNode** s) { dorv_arith_error(site, site_len, 1, -7, 0, s); },
     dorv::arith_error_id, "{1 -7 0}", at + "remainder by zero: (% -7 0)\n"},
    {"quotient overflow",
     [](RestartNode** s) { dorv_arith_error(site, site_len, 2, INT64_MIN, -1, s); },
     dorv::arith_error_id, "{2 -9223372036854775808 -1}",
     at + "(/ -9223372036854775808 -1" + overflow_tail},
    {"remainder overflow",
     [](RestartNode** s) { dorv_arith_error(site, site_len, 3, INT64_MIN, -1, s); },
     dorv::arith_error_id, "{3 -9223372036854775808 -1}",
     at + "(% -9223372036854775808 -1" + overflow_tail},
    {"cast, kind 4", [](RestartNode** s) { dorv_arith_error(site, site_len, 4, -128, 127, s); },
     dorv::arith_error_id, "{4 -128 127}", at + cast_head + "[-128 127]\n"},
    {"cast, negative kind",
     [](RestartNode** s) { dorv_arith_error(site, site_len, -1, 0, 255, s); }, dorv::arith_error_id,
     "{-1 0 255}", at + cast_head + "[0 255]\n"},
    {"cast, largest kind",
     [](RestartNode** s) { dorv_arith_error(site, site_len, INT32_MAX, 0, 65535, s); },
     dorv::arith_error_id, "{2147483647 0 65535}", at + cast_head + "[0 65535]\n"},
};

// Gives the name and length just as `printing_break_hook` prints them, so the expected output can
// be put together from an id.
std::string name_of(ConditionId id) {
    return id == dorv::bounds_error_id ? "BoundsError 11" : "ArithError 10";
}

// A handler for the type sees the record and takes its frame's restart: the
// signaller returns, the frame ends the transfer, nothing is written.
TEST(TypedSignallers, HandlerSeesTheRecordAndItsRestartEndsTheTransfer) {
    for (const Signaller& c : signallers) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_child([&] {
            reset_runtime();
            // Installed to show that it isn't reached: a handled condition must not get this far,
            // and a "break" line would spoil the expected stdout.
            dorv_break_hook = printing_break_hook;
            const ConditionId other =
                c.id == dorv::bounds_error_id ? dorv::arith_error_id : dorv::bounds_error_id;
            RestartNode* slot = nullptr;
            CompiledFrame frame("use-value", c.id, [&](void* condition, RestartNode** s) {
                printf("handler %s\n", describe(c.id, condition).c_str());
                dorv_restart_take(dorv_find_restart(dorv::test::condition_id("use-value")), s);
            });
            // Built after `frame` and registered for the other type, so the search for a handler
            // has to pass it over by id to reach the right one.
            CompiledFrame wrong_type(other, [](void*, RestartNode**) { puts("wrong handler"); });
            // The handler's take marks the slot, the signaller returns, and the frame that owns
            // the restart ends the transfer. That is why the next line expects `restarted` to be 1
            // and the slot to be null again.
            frame.call(&slot, c.signal);
            printf("restarted %d, slot null %d\n", frame.restarted(), slot == nullptr);
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "handler " + c.record + "\nrestarted 1, slot null 1\n");
        EXPECT_EQ(outcome.err, "");
    }
}

// Nobody takes a restart: the break hook is offered the static name, its
// length and the record, then the report is written and the process ends.
TEST(TypedSignallers, UnhandledReachesTheBreakHookThenTheReport) {
    for (const Signaller& c : signallers) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_child([&] {
            reset_runtime();
            dorv_break_hook = printing_break_hook;
            hook_takes = false;
            // A handler that returns without taking a restart has declined, and the signaller must
            // carry on to the break hook. "declined" printed before "break" proves that order.
            CompiledFrame declining(c.id, [](void*, RestartNode**) { puts("declined"); });
            RestartNode* slot = nullptr;
            c.signal(&slot);
            puts("returned");
        });
        expect_fatal(outcome, c.report);
        EXPECT_EQ(outcome.out, "declined\nbreak " + name_of(c.id) + " " + c.record + "\n");
    }
}

// What the break hook is given, put into words by the runtime, is the report
// that follows without its site: the development host shows those words.
void words_break_hook(const char* name, int64_t name_len, void* condition, RestartNode**) {
    char words[512];
    // The result is the length of the words. `%s` in the next line relies on the terminator, and
    // `words` has room for the longest report, the two-line slice promise.
    const int64_t n = dorv_condition_words(name, name_len, condition, words, sizeof words);
    printf("%lld %s", static_cast<long long>(n), words);
}

TEST(TypedSignallers, TheConditionsWordsAreItsReportWithoutTheSite) {
    for (const Signaller& c : signallers) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_child([&] {
            reset_runtime();
            dorv_break_hook = words_break_hook;
            RestartNode* slot = nullptr;
            c.signal(&slot);
        });
        expect_fatal(outcome, c.report);
        // Drops the site in front and the final newline. For the index row that is 51 - 13 - 1 =
        // 37 bytes, "index 5 is out of bounds for length 3". The newline inside the slice promise
        // stays.
        const std::string words = c.report.substr(at.size(), c.report.size() - at.size() - 1);
        EXPECT_EQ(outcome.out, std::to_string(words.size()) + " " + words);
    }
}

TEST(ConditionWords, CapacityAndNamesItDoesNotKnow) {
    const BoundsError index{5, 5, 3};
    char buf[16];
    memset(buf, '#', sizeof buf);
    // A capacity of 6 holds "index" and its terminator, yet the result is the full 37. A caller
    // can thus tell that the text was cut, or pass a null buffer with capacity 0 just to measure
    // it.
    EXPECT_EQ(dorv_condition_words(dorv_bounds_name, 11, &index, buf, 6), 37);
    EXPECT_STREQ(buf, "index");
    EXPECT_EQ(dorv_condition_words(dorv_bounds_name, 11, &index, nullptr, 0), 37);
    struct Case {
        const char* what;
        const char* name;
        int64_t len;
        const void* record;
    };
    // The length counts as part of the name: "BoundsError" cut to 10 bytes matches nothing,
    // although the pointer is the right one.
    const Case unknown[] = {{"another condition", "OtherError", 10, &index},
                            {"a name cut short", dorv_bounds_name, 10, &index},
                            {"no record", dorv_bounds_name, 11, nullptr}};
    for (const Case& u : unknown) {
        SCOPED_TRACE(u.what);
        // Refilled for each row, so an empty string afterwards proves that the call wrote a
        // terminator even though it had no words to give.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(dorv_condition_words(u.name, u.len, u.record, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "");
    }
}

// With neither handler nor hook in place, the report alone must appear, with the same bytes as
// when a hook ran first.
TEST(TypedSignallers, UnhandledWithoutABreakHookReports) {
    for (const Signaller& c : signallers) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_child([&] {
            reset_runtime();
            RestartNode* slot = nullptr;
            c.signal(&slot);
        });
        expect_fatal(outcome, c.report);
    }
}

// A break hook that takes a restart, or a slot already set on entry, makes
// the signaller return without a word.
TEST(TypedSignallers, ReturnSilentlyWhenATransferIsUnderWay) {
    for (const Signaller& c : signallers) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run_child([&] {
            reset_runtime();
            dorv_break_hook = printing_break_hook;
            hook_takes = true;
            RestartNode* slot = nullptr;
            // Offers a restart but handles nothing, so the condition goes on to the break hook,
            // which takes this restart as the one on top.
            CompiledFrame frame("abort");
            frame.call(&slot, c.signal);
            printf("hook took it: restarted %d\n", frame.restarted());

            // Switched off so that a second call to the hook could not hide: it would print
            // another "break" line and, with nothing taken, the process would end with a report.
            hook_takes = false;
            // Not linked into any stack. Only its address matters, standing for a transfer already
            // on its way to some other frame.
            RestartNode elsewhere{nullptr, 0, {"elsewhere", 9}};
            slot = &elsewhere;
            // The signaller must leave the slot as it found it, or it would redirect the transfer
            // under way.
            c.signal(&slot);
            printf("slot set on entry: kept %d\n", slot == &elsewhere);
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 0);
        // Holds exactly one "break" line, from the first signal, which shows that the second
        // returned before it reached the hook.
        EXPECT_EQ(outcome.out, "break " + name_of(c.id) + " " + c.record +
                                   "\nhook took it: restarted 1\nslot set on entry: kept 1\n");
        EXPECT_EQ(outcome.err, "");
    }
}

}  // namespace
