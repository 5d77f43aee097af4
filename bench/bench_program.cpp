// The whole program run: fork and exec of raylib-imported with its output
// discarded, against a plain C program making the same five raylib calls.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support.h"

extern char** environ;

namespace {

void run_discarding_output(const char* path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) abort();
    int status;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
}

void program_run(benchmark::State& state) {
    for (auto _ : state) run_discarding_output(DORV_PROGRAM);
}

void peer_program_run(benchmark::State& state) {
    for (auto _ : state) run_discarding_output(DORV_PEER_PROGRAM);
}

const bool registered = [] {
    dorv::bench::row("program run (fork+exec)", "dorv", program_run)->UseRealTime();
    dorv::bench::row("program run (fork+exec)", "C program with printf", peer_program_run)
        ->UseRealTime();
    return true;
}();

}  // namespace
