// Named cells and globals: the same storage for the same name, the global's
// first contents, and the dev failure's exact report and abort.
#include <dorv/dev_cells.h>
#include <dorv/process.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "support/capture.h"
#include "support/host.h"

// Under AddressSanitizer an impossible allocation gives null, as it does
// without it, instead of ending the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(Cells, ACellIsSixteenZeroedBytesFoundAgainByName) {
    auto* a = static_cast<uint64_t*>(dorv_dev_cell("cell"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(a[1], 0u);
    a[0] = 11;
    a[1] = 22;
    auto* again = static_cast<uint64_t*>(dorv_dev_cell("cell"));
    EXPECT_EQ(again, a);
    EXPECT_EQ(again[1], 22u);

    // Any differing byte, or a longer name, is another name.
    for (const char* other : {"celL", "cell ", "cel", ""}) {
        SCOPED_TRACE(other);
        auto* c = static_cast<uint64_t*>(dorv_dev_cell(other));
        EXPECT_NE(c, a);
        EXPECT_EQ(c[0], 0u);
    }
    const std::string long_name(10000, 'q');
    void* first = dorv_dev_cell(long_name.c_str());
    EXPECT_EQ(dorv_dev_cell(long_name.c_str()), first);
    EXPECT_NE(dorv_dev_cell((long_name + "r").c_str()), first);
}

TEST(Cells, AGlobalKeepsItsFirstContents) {
    const char init[] = "first contents";
    auto* g = static_cast<char*>(dorv_dev_global("g", sizeof init, init));
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g, init);
    EXPECT_STREQ(g, "first contents");
    g[0] = 'F';
    const char other[] = "second attempt";
    EXPECT_EQ(dorv_dev_global("g", sizeof init, other), g);
    EXPECT_STREQ(g, "First contents");

    // Without init the block is zeroed.
    auto* z = static_cast<unsigned char*>(dorv_dev_global("zeroed", 64, nullptr));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0) << i;
}

TEST(Cells, AGlobalOfSizeZeroIsOneZeroedByteAndIgnoresInit) {
    const char init[] = "x";
    auto* g = static_cast<unsigned char*>(dorv_dev_global("empty", 0, init));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g[0], 0);
    g[0] = 9;  // the byte is there to be written
    EXPECT_EQ(dorv_dev_global("empty", 0, nullptr), g);
}

// AddressSanitizer notes a refused allocation on stderr before giving null.
std::string without_sanitizer_notes(const std::string& err) {
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 2, "==") != 0) kept += err.substr(at, end - at);
        at = end;
    }
    return kept;
}

// Every fatal path: exact report, abort signal, buffered stdout lost, no
// exit hook and no at-exit handler.
void expect_dev_failure(const std::function<void()>& body, const std::string& report) {
    const dorv::test::Outcome o = dorv::test::run_child([&] {
        dorv_exit_hook = [](int32_t) { fputs("exit hook ran\n", stderr); };
        atexit([] { fputs("at-exit handler ran\n", stderr); });
        printf("buffered, never flushed");
        body();
        fputs("returned\n", stderr);
    });
    EXPECT_FALSE(o.exited);
    EXPECT_EQ(o.signal, SIGABRT);
    EXPECT_EQ(without_sanitizer_notes(o.err), report);
    EXPECT_EQ(o.out, "");
}

TEST(Cells, ASizeChangeEndsTheProcess) {
    expect_dev_failure(
        [] {
            dorv_dev_global("counter", 8, nullptr);
            dorv_dev_global("counter", 16, nullptr);
        },
        "dorv_dev: size changed; restart to retype: counter\n");
}

TEST(Cells, The4097thNameEndsTheProcess) {
    expect_dev_failure(
        [] {
            char name[32];
            for (int i = 0; i < 4096; ++i) {
                snprintf(name, sizeof name, "n%d", i);
                i % 2 ? dorv_dev_cell(name) : dorv_dev_global(name, 4, nullptr);
            }
            // Names already made are still found once the table is full.
            dorv_dev_cell("n1");
            dorv_dev_global("n0", 4, nullptr);
            dorv_dev_cell("one too many");
        },
        "dorv_dev: out of dev name slots: one too many\n");
}

TEST(Cells, AGlobalThatCannotBeAllocatedEndsTheProcess) {
    expect_dev_failure([] { dorv_dev_global("huge", UINT64_MAX / 2, nullptr); },
                       "dorv_dev: out of memory: huge\n");
}

// The table keeps each name's kind: a name asked for as the other kind ends
// with the dev failure, naming both kinds, instead of handing a cell's bytes
// out as a global's pointer or a global's pointer and size out as a cell.
TEST(Cells, ANameAskedForAsTheOtherKindEndsTheProcess) {
    expect_dev_failure(
        [] {
            *static_cast<uint64_t*>(dorv_dev_cell("score")) = 0x1234;
            dorv_dev_global("score", 8, nullptr);
        },
        "dorv_dev: made as a cell, asked for as a global: score\n");
    expect_dev_failure(
        [] {
            dorv_dev_global("score", 16, nullptr);
            dorv_dev_cell("score");
        },
        "dorv_dev: made as a global, asked for as a cell: score\n");
}

TEST(Cells, TheReadersListEveryNameWithItsKindAndSize) {
    EXPECT_EQ(dorv_dev_names_used(), 0);
    void* a = dorv_dev_cell("a");
    void* b = dorv_dev_global("b", 24, nullptr);
    void* c = dorv_dev_global("c", 0, nullptr);
    dorv_dev_cell("a");
    ASSERT_EQ(dorv_dev_names_used(), 3);
    struct Want {
        const char* name;
        int32_t kind;
        uint64_t size;
        void* data;
    };
    const Want want[] = {{"a", DORV_DEV_NAME_CELL, 16, a},
                         {"b", DORV_DEV_NAME_GLOBAL, 24, b},
                         {"c", DORV_DEV_NAME_GLOBAL, 0, c}};
    for (int64_t i = 0; i < 3; ++i) {
        int32_t kind = -1;
        uint64_t size = 99;
        const char* name = dorv_dev_name_at(i, &kind, &size);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, want[i].name);
        EXPECT_EQ(kind, want[i].kind);
        EXPECT_EQ(size, want[i].size);
        EXPECT_EQ(dorv_dev_name_data(i), want[i].data) << want[i].name;
    }
    for (int64_t outside : {int64_t{-1}, int64_t{3}, int64_t{4096}}) {
        int32_t kind = -1;
        uint64_t size = 99;
        EXPECT_EQ(dorv_dev_name_data(outside), nullptr);
        EXPECT_EQ(dorv_dev_name_at(outside, &kind, &size), nullptr);
        EXPECT_EQ(kind, 0);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_NE(dorv_dev_name_at(0, nullptr, nullptr), nullptr);
}

// A reader on another thread sees only whole slots while the program thread
// makes names and writes cells.
TEST(CellsConcurrency, ReadersSeeOnlyWholeNames) {
    int made = 0;
    char name[32];
    const auto counts = dorv::test::run_host(
        2, std::chrono::milliseconds(300),
        [&] {
            if (made >= 4000) {
                *static_cast<uint64_t*>(dorv_dev_cell("c1")) += 1;
                return;
            }
            snprintf(name, sizeof name, "%c%d", made % 2 ? 'c' : 'g', made);
            if (made % 2)
                static_cast<uint64_t*>(dorv_dev_cell(name))[1] = static_cast<uint64_t>(made);
            else dorv_dev_global(name, static_cast<uint64_t>(made), nullptr);
            ++made;
        },
        [] {
            const int64_t n = dorv_dev_names_used();
            if (n == 0) return false;
            const int64_t i = n - 1;
            int32_t kind = 0;
            uint64_t size = 0;
            const char* got = dorv_dev_name_at(i, &kind, &size);
            char expect[32];
            snprintf(expect, sizeof expect, "%c%lld", i % 2 ? 'c' : 'g', static_cast<long long>(i));
            EXPECT_STREQ(got, expect);
            EXPECT_EQ(kind, i % 2 ? DORV_DEV_NAME_CELL : DORV_DEV_NAME_GLOBAL);
            EXPECT_EQ(size, i % 2 ? 16u : static_cast<uint64_t>(i));
            return true;
        });
    EXPECT_GT(counts.accepted, 0u);
}

}  // namespace
