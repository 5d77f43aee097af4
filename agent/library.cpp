// The agent's library (libdorv_agent.so): its two entry points, which the
// stub of a development build calls, and the hooks. Boost.JSON is compiled
// here, once for the library (when the agent is linked into the program
// instead, the program links dorv_json).
//
// The program thread meets the agent only in the hooks: the exit hook (and,
// for a program that returns from main, an at-exit handler) and the trap
// hook each hand one last message to the agent's thread and wait at most
// hook_wait_bound for it to be written. A host that stops answering costs
// the program that bound once; after it, the hooks do nothing.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#ifndef DORV_AGENT_LINKED_IN
#include <boost/json/src.hpp>  // linked in, the program has dorv_json
#endif
#include <cstdlib>
#include <cstring>

#include "break_point.h"
#include "poll_point.h"
#include "session.h"
#include "stack.h"

namespace dorv::agent {
namespace {

std::atomic<Session*> active{nullptr};
DorvExitHook previous_exit = nullptr;
DorvTrapHook previous_trap = nullptr;
bool exit_reported = false;  // program thread only

json::object exited_message(Session* s, json::value status) {
    return wire::notification("exited", {{"status", std::move(status)},
                                         {"watches", read_all_watches()},
                                         {"watch_overflowed", rd().watch_overflowed() != 0},
                                         {"result", s->latest_result()},
                                         {"leaks", read_heap(true)}});
}

void exit_hook(int32_t status) noexcept {
    exit_reported = true;
    try {
        if (Session* s = active.load(std::memory_order_acquire); s && !s->ended())
            s->final_message([s, status] { return exited_message(s, status); });
    } catch (...) {
    }
    if (previous_exit) previous_exit(status);
}

void trap_hook(const char* name, int64_t name_len) noexcept {
    try {
        if (Session* s = active.load(std::memory_order_acquire); s && !s->ended()) {
            std::string text(name ? name : "",
                             name && name_len > 0 ? static_cast<size_t>(name_len) : 0);
            // The chain is read here, on the program thread, which cannot
            // change it while it waits in this hook.
            json::object params;
            wire::put_text(params, "name", text);
            put_frames(params);
            s->final_message([s, params = std::move(params)]() mutable {
                s->put_ending(params);
                return wire::notification("trap", std::move(params));
            });
        }
    } catch (...) {
    }
    if (previous_trap) previous_trap(name, name_len);
}

// A program that returns from main ends without the exit hook; this runs
// before the registry's own report, which was registered before it.
void at_exit() {
    Session* s = active.exchange(nullptr, std::memory_order_acq_rel);
    if (s == nullptr) return;
    try {
        if (!exit_reported && !s->ended())
            s->final_message([s] { return exited_message(s, nullptr); });
    } catch (...) {
    }
    s->stop();  // the thread is gone before static destructors run
    if (s->joined()) delete s;
}

}  // namespace

}  // namespace dorv::agent

extern "C" __attribute__((visibility("default"))) int dorv_agent_impl_start(
    const DorvAgentReaders* table, const char* path) noexcept {
    using namespace dorv::agent;
    if (table == nullptr || table->size != sizeof(DorvAgentReaders)) return 0;
    if (path == nullptr || path[0] == '\0' || active.load() != nullptr) return 0;
    try {
        keep_readers(*table);
        auto* session = new Session(path);
        rd().reg_enable();
        rd().watch_enable(1);
        // The agent's thread takes no signal meant for the program.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        session->start();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        active.store(session, std::memory_order_release);
        if (*rd().exit_hook != exit_hook) previous_exit = *rd().exit_hook;
        if (*rd().trap_hook != trap_hook) previous_trap = *rd().trap_hook;
        *rd().exit_hook = exit_hook;
        *rd().trap_hook = trap_hook;
        install_poll_hook();
        install_break(session);
        static bool at_exit_registered = false;
        if (!at_exit_registered) at_exit_registered = atexit(at_exit) == 0;
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" __attribute__((visibility("default"))) void dorv_agent_impl_stop(void) noexcept {
    using namespace dorv::agent;
    Session* s = active.exchange(nullptr, std::memory_order_acq_rel);
    if (s == nullptr) return;
    install_break(nullptr);
    s->stop();
    *rd().exit_hook = previous_exit;
    *rd().trap_hook = previous_trap;
    if (s->joined()) delete s;  // else its thread still runs; it is left allocated
}
