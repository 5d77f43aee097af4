// Start-up, the argument vector, standard output, normal exit, and the
// fatal exit that every report ends in.
#include <gtest/gtest.h>

#include <dorv/process.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rt/internal.h"
#include "support/capture.h"
#include "support/exhaust.h"

namespace {

using dorv::test::run_child;

// The slice starts as pointer 1 and length 99, so the null and the zero can only come from
// dorv_argv writing both fields; a call that left the slice alone would fail both checks.
TEST(Argv, WithoutArgumentsGivesNullAndZero) {
    dorv_rt_init(0, nullptr);
    Slice args{reinterpret_cast<void*>(1), 99};
    dorv_argv(&args);
    EXPECT_EQ(args.data, nullptr);
    EXPECT_EQ(args.len, 0);
}

// Two calls with a change to the strings in between. The array pointer must be the same both
// times, and each element must point into the caller's own buffers, so those buffers have to
// outlive every use of the slice.
TEST(Argv, IsBuiltOnceAndPointsAtTheProcessStrings) {
    char a0[] = "prog", a1[] = "", a2[] = "two words";
    char* argv[] = {a0, a1, a2, nullptr};
    dorv_rt_init(3, argv);
    Slice first, second;
    dorv_argv(&first);
    // Index 3 is the space, so the string now reads "two". A fresh measurement would give 3, while
    // the entry must still say 9.
    a2[3] = '\0';  // lengths are measured at the first call only
    dorv_argv(&second);
    EXPECT_EQ(first.data, second.data);
    ASSERT_EQ(first.len, 3);
    const auto* args = static_cast<const Bytes*>(first.data);
    EXPECT_EQ(args[0].data, a0);
    EXPECT_EQ(args[0].len, 4);
    EXPECT_EQ(args[1].len, 0);
    EXPECT_EQ(args[2].data, a2);
    EXPECT_EQ(args[2].len, 9);
}

// Runs in a child, since both the exhausted heap and the fatal exit would otherwise take the test
// runner down.
TEST(Argv, OutOfMemoryIsFatal) {
#ifdef DORV_UNDER_SANITIZER
    GTEST_SKIP() << "exhausting the heap needs the plain allocator";
#else
    const auto run = run_child([] {
        static char arg[] = "x";
        static char* argv[100];
        // All 100 places are filled and no null follows them, so only the count passed to
        // dorv_rt_init bounds the vector.
        for (char*& a : argv) a = arg;
        dorv_rt_init(100, argv);
        // Written while memory is still available; finding it in run.out shows that output made
        // before the failure is not lost.
        dorv_write_stdout("before\n", 7);
        dorv::test::exhaust_heap();
        Slice args;
        dorv_argv(&args);
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 134);
    EXPECT_EQ(run.out, "before\n");
    EXPECT_EQ(run.err, "dorv: out of memory building the argument vector for 100 arguments\n");
#endif
}

// Lengths 0 and -1 must write nothing even though the pointer is valid, which leaves 3 + 2 bytes:
// "abc" then "de".
TEST(WriteStdout, WritesExactlyThePositiveLengths) {
    const auto run = run_child([] {
        dorv_write_stdout("abc", 3);
        dorv_write_stdout("zzz", 0);
        dorv_write_stdout("zzz", -1);
        dorv_write_stdout("de", 2);
    });
    EXPECT_EQ(run.out, "abcde");
}

TEST(WriteStdout, LinesReachTheirDestinationAsTheyEnd) {
    // Killed without any flush: only what line buffering already wrote arrives.
    const auto run = run_child([] {
        dorv_rt_init(0, nullptr);
        // "first line" and its newline are 11 bytes and "partial" is 7, hence 18. SIGKILL cannot
        // be caught, so the last 7 bytes stay in the buffer and are lost.
        dorv_write_stdout("first line\npartial", 18);
        raise(SIGKILL);
    });
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(run.out, "first line\n");
}

// The tail "partial" has no newline and so depends on rt_flush_out. The at-exit handler writes to
// the same stream, so if rt_die ran handlers its line would show up in run.out.
TEST(FatalExit, FlushesOutputSkipsAtExitAndEndsWith134) {
    const auto run = run_child([] {
        dorv_rt_init(0, nullptr);
        atexit([] { fputs("at-exit ran\n", stdout); });
        dorv_write_stdout("line\npartial", 12);
        dorv::rt_flush_out();
        fprintf(stderr, "report\n");
        dorv::rt_die();
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 134);
    EXPECT_EQ(run.out, "line\npartial");
    EXPECT_EQ(run.err, "report\n");
}

// O_NONBLOCK belongs to the open file description, not to the descriptor number. The test forks by
// itself so that the parent keeps fds[1] and can read the flag after the child is gone.
TEST(FatalExit, LeavesDescriptorOneNonBlocking) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        // Must not return: the child would otherwise carry on as a second copy of the test
        // program.
        dorv::rt_die();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 134);
    // The parent's write end shares the child's open file description.
    EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
}

// Operations on a closed descriptor fail with EBADF; the exit must go past that and still end with
// 134.
TEST(FatalExit, GoesOnWhenDescriptorOneIsClosed) {
    const auto run = run_child([] {
        close(1);
        fprintf(stderr, "still reported\n");
        dorv::rt_die();
    });
    EXPECT_EQ(run.status, 134);
    EXPECT_EQ(run.err, "still reported\n");
}

TEST(FatalExit, RemovesTheDevelopmentSocketAndNothingElse) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // literal pointer.
    char dir_template[] = "/tmp/dorv-sock-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string sock = dir + "/dev.sock", file = dir + "/file", folder = dir + "/folder",
                      link = dir + "/link", linked_sock = dir + "/linked.sock",
                      missing = dir + "/missing";
    // bind creates the socket's entry in the file system and close leaves it there, so the path
    // stays behind with no process listening on it.
    auto make_socket = [](const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        close(fd);
    };
    make_socket(sock);
    make_socket(linked_sock);
    fclose(fopen(file.c_str(), "w"));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The link leads to a real socket. A check that followed links would take it for one, so this
    // case shows that the entry itself is judged.
    ASSERT_EQ(symlink(linked_sock.c_str(), link.c_str()), 0);
    struct Case {
        const char* value;           // null: unset
        // Compared by address in the loop below, so it must point at one of the strings declared
        // above and not at a copy.
        const std::string* removed;  // the one path that must be gone afterwards, or null
    };
    // The socket case last: it is the only one that removes anything.
    for (const Case c : {Case{nullptr, nullptr}, Case{"", nullptr}, Case{file.c_str(), nullptr},
                         Case{folder.c_str(), nullptr}, Case{link.c_str(), nullptr},
                         Case{missing.c_str(), nullptr}, Case{sock.c_str(), &sock}}) {
        // The variable is changed in the child only, so no case sees the setting of the one
        // before.
        const auto run = run_child([&] {
            if (c.value == nullptr) unsetenv("DORV_DEV_SOCK");
            else setenv("DORV_DEV_SOCK", c.value, 1);
            dorv::rt_die();
        });
        EXPECT_EQ(run.status, 134);
        for (const std::string* path : {&sock, &file, &folder, &link, &linked_sock}) {
            struct stat st;
            // lstat looks at the link and not at its target. The two sides agree when a path is
            // gone exactly if the case names it as removed.
            EXPECT_EQ(lstat(path->c_str(), &st) != 0, path == c.removed)
                << *path
                << " after a fatal exit with DORV_DEV_SOCK=" << (c.value ? c.value : "(unset)");
        }
    }
    // The last case has already removed sock. What remains must go before the directory, because
    // rmdir takes only empty ones.
    for (const std::string& path : {file, link, linked_sock}) unlink(path.c_str());
    rmdir(folder.c_str());
    rmdir(dir.c_str());
}

// The hook prints its name through an explicit length, and its line must follow the message
// already written. The second child sets no hook: a null hook must be skipped and the status stay
// 134.
TEST(FatalExit, TrapCallsTheHookWithNameAndLengthFirst) {
    const auto run = run_child([] {
        dorv_trap_hook = [](const char* name, int64_t len) {
            fprintf(stderr, "hook %.*s %lld\n", static_cast<int>(len), name,
                    static_cast<long long>(len));
        };
        fprintf(stderr, "message\n");
        dorv::rt_trap("NoFreeAll", 9);
    });
    EXPECT_EQ(run.status, 134);
    EXPECT_EQ(run.err, "message\nhook NoFreeAll 9\n");
    const auto unhooked = run_child([] { dorv::rt_trap("NoFreeAll", 9); });
    EXPECT_EQ(unhooked.status, 134);
}

// Unlike the fatal exit, this one keeps the status given and runs at-exit handlers. The hook and
// the handler use the same stdout buffer as dorv_write_stdout, so run.out shows the order: pending
// text, hook, handler.
TEST(Exit, CallsTheHookThenRunsAtExitHandlers) {
    const auto run = run_child([] {
        dorv_rt_init(0, nullptr);
        atexit([] { fputs("at-exit\n", stdout); });
        dorv_exit_hook = [](int32_t status) { printf("hook %d\n", status); };
        dorv_write_stdout("unflushed", 9);
        dorv_exit(3);
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "unflushedhook 3\nat-exit\n");
}

}  // namespace
