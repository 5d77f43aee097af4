// Process services: start-up, the argument vector, standard output, normal
// exit, the three hooks, and the one fatal exit every report ends in.
#include <dorv/process.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

extern "C" {
constinit DorvExitHook dorv_exit_hook = nullptr;
constinit DorvTrapHook dorv_trap_hook = nullptr;
constinit DorvBreakHook dorv_break_hook = nullptr;
}

namespace {
constinit int32_t rt_argc = 0;
constinit char** rt_argv = nullptr;
constinit Bytes* rt_args = nullptr;  // built once by dorv_argv, never freed
}  // namespace

namespace dorv {

// Descriptor 1 goes non-blocking so that a report can never hang on a full
// pipe, then whatever standard output holds is flushed ahead of the report.
extern "C" void rt_flush_out() noexcept {
    const int flags = fcntl(1, F_GETFL);
    if (flags >= 0) fcntl(1, F_SETFL, flags | O_NONBLOCK);
    fflush(stdout);
}

// The development host's socket is the only file a fatal exit removes: the
// variable may name anything (a stale setting, a typo), and a regular file,
// a directory or a symbolic link there is someone's data, left alone.
extern "C" void rt_die() noexcept {
    rt_flush_out();
    fflush(stderr);
    const char* sock = getenv("DORV_DEV_SOCK");
    struct stat st;
    if (sock != nullptr && sock[0] != '\0' && lstat(sock, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(sock);
    _exit(134);
}

extern "C" void rt_trap(const char* name, int64_t name_len) noexcept {
    if (dorv_trap_hook != nullptr) dorv_trap_hook(name, name_len);
    rt_die();
}

}  // namespace dorv

using namespace dorv;

extern "C" {

void dorv_rt_init(int32_t argc, char** argv) noexcept {
    rt_argc = argc;
    rt_argv = argv;
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

void dorv_argv(Slice* out) noexcept {
    if (rt_argc <= 0) {
        *out = {nullptr, rt_argc};
        return;
    }
    if (rt_args == nullptr) {
        auto* args = static_cast<Bytes*>(malloc(sizeof(Bytes) * static_cast<size_t>(rt_argc)));
        if (args == nullptr) rt_argv_fail(rt_argc);
        for (int32_t i = 0; i < rt_argc; ++i)
            args[i] = {rt_argv[i], static_cast<int64_t>(strlen(rt_argv[i]))};
        rt_args = args;
    }
    *out = {rt_args, rt_argc};
}

void dorv_write_stdout(const void* data, int64_t len) noexcept {
    if (len > 0) fwrite(data, 1, static_cast<size_t>(len), stdout);
}

void dorv_exit(int32_t status) noexcept {
    if (dorv_exit_hook != nullptr) dorv_exit_hook(status);
    exit(status);
}

}  // extern "C"
