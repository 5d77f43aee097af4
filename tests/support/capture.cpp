// Fork-and-capture for tests: pipes on descriptors 1 and 2, both drained
// with poll so that a child writing much to either never blocks.
#include "support/capture.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs a function or a program in a forked child and returns what it wrote and how it ended. Both
// runners hand a callable to fork_capture, whose parent side lets collect drain the pipes to their
// end before reaping the child.
extern char** environ;

namespace dorv::test {
namespace {

Outcome collect(pid_t pid, int out_fd, int err_fd) {
    Outcome o;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) {
        o.exited = true;
        o.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        o.signal = WTERMSIG(st);
    }
    return o;
}

template <class Child>
Outcome fork_capture(Child&& child) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) abort();
    // Text still buffered here would be copied by fork and turn up in the child's captured output.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        child();
        fflush(stdout);
        fflush(stderr);
        // _exit skips exit handlers and static destructors inherited from the parent, hence the
        // explicit flushes.
        _exit(0);
    }
    // While the parent held a write end, read would never report the end and collect would hang.
    close(out[1]);
    close(err[1]);
    return collect(pid, out[0], err[0]);
}

}  // namespace

Outcome run_child(const std::function<void()>& body) {
    return fork_capture([&] { body(); });
}

Outcome run_process(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extra_env) {
    return fork_capture([&] {
        // putenv keeps the pointer itself, hence the copy; only the child's environment changes.
        for (const std::string& kv : extra_env) putenv(strdup(kv.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execve(args[0], args.data(), environ);
        // Reached only when execve fails: the caller then sees exited with status 127.
        _exit(127);
    });
}

std::string test_program(const std::string& name) {
    return std::string(DORV_TEST_PROGRAMS_DIR) + "/prog_" + name;
}

}  // namespace dorv::test
