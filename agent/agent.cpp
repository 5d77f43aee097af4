// Starting and stopping the agent, and its hooks. A development build links
// this body whole, so the constructor below runs before main in every such
// program: with DORV_DEV_SOCK unset or empty it returns at once and nothing
// else here ever runs.
//
// The program thread meets the agent only in the hooks: the exit hook (and,
// for a program that returns from main, an at-exit handler) and the trap
// hook each hand one last message to the agent's thread and wait at most
// hook_wait_bound for it to be written. A host that stops answering costs
// the program that bound once; after it, the hooks do nothing.
//
// Boost.JSON is compiled here, once for the body.
#include "agent.h"

#include <dorv/dev_reg.h>
#include <dorv/dev_watch.h>
#include <dorv/process.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <boost/json/src.hpp>

#include "poll_point.h"
#include "session.h"

namespace dorv::agent {
namespace {

std::atomic<Session*> active{nullptr};
DorvExitHook previous_exit = nullptr;
DorvTrapHook previous_trap = nullptr;
bool exit_reported = false;  // program thread only

json::object exited_message(json::value status) {
    return wire::notification("exited", {{"status", std::move(status)},
                                         {"watches", read_all_watches()},
                                         {"leaks", read_heap(true)}});
}

void exit_hook(int32_t status) {
    exit_reported = true;
    if (Session* s = active.load(std::memory_order_acquire); s && !s->ended())
        s->final_message([status] { return exited_message(status); });
    if (previous_exit) previous_exit(status);
}

void trap_hook(const char* name, int64_t name_len) {
    if (Session* s = active.load(std::memory_order_acquire); s && !s->ended()) {
        std::string text(name ? name : "", name && name_len > 0 ? static_cast<size_t>(name_len) : 0);
        s->final_message([text] {
            json::object params;
            wire::put_text(params, "name", text);
            params["watches"] = read_all_watches();
            return wire::notification("trap", std::move(params));
        });
    }
    if (previous_trap) previous_trap(name, name_len);
}

// A program that returns from main ends without the exit hook; this runs
// before the registry's own report, which was registered before it.
void at_exit() {
    Session* s = active.exchange(nullptr, std::memory_order_acq_rel);
    if (s == nullptr) return;
    if (!exit_reported && !s->ended()) s->final_message([] { return exited_message(nullptr); });
    s->stop();  // the thread is gone before static destructors run
}

void start_from_environment() __attribute__((constructor));
void start_from_environment() {
    const char* path = getenv("DORV_DEV_SOCK");
    if (path == nullptr || path[0] == '\0') return;
    dorv_agent_start(path);
}

}  // namespace
}  // namespace dorv::agent

extern "C" int dorv_agent_start(const char* path) noexcept {
    using namespace dorv::agent;
    if (path == nullptr || path[0] == '\0' || active.load() != nullptr) return 0;
    try {
        auto* session = new Session(path);
        dorv_dev_reg_enable();
        dorv_dev_watch_enable(1);
        // The agent's thread takes no signal meant for the program.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        session->start();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        active.store(session, std::memory_order_release);
        if (dorv_exit_hook != exit_hook) previous_exit = dorv_exit_hook;
        if (dorv_trap_hook != trap_hook) previous_trap = dorv_trap_hook;
        dorv_exit_hook = exit_hook;
        dorv_trap_hook = trap_hook;
        install_poll_hook();
        static bool at_exit_registered = false;
        if (!at_exit_registered) at_exit_registered = atexit(at_exit) == 0;
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" void dorv_agent_stop(void) noexcept {
    using namespace dorv::agent;
    Session* s = active.exchange(nullptr, std::memory_order_acq_rel);
    if (s == nullptr) return;
    s->stop();
    dorv_exit_hook = previous_exit;
    dorv_trap_hook = previous_trap;
    // Left allocated when the thread could not be joined in time.
    if (!s->ended()) return;
    delete s;
}
