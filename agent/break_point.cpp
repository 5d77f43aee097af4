// Stops: the break hook, the pause handler, and the methods that answer
// while the program is parked or running.
//
// The program thread parks under `lock` with the stop's details published;
// the agent's thread reads frames and restarts only while holding `lock` and
// seeing the stop it was asked about still parked, so every read happens
// between the park and the resume. The program thread waits in slices of
// wake_every, and goes on by itself when the connection has ended or the
// host has not been heard from for the idle bound (the host pings while a
// stop lasts): a host that disappears costs the program that bound once,
// and an error then ends in the runtime's own report as it would without a
// host. Before it goes on, the program thread runs the handlers of the other
// poll bits pending (new code loaded during the stop is switched to there),
// so that a restart such as retry runs the new code.
//
//   break/set {"unhandled": true, "idle_ms": 15000}   arm or disarm the break
//   pause                                            park at the next poll point
//   continue                                         go on without a restart
//   restart/choose {"name": "use-value"} | {"index": 0}
//   frames/get {"from": 0, "count": 64}              the parked stack, or "running"
//   ping                                             the host is still there
#include "break_point.h"

#include <dorv/dev_poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "poll_point.h"
#include "stack.h"

namespace dorv::agent {

namespace {

using clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds wake_every{50};
constexpr int64_t idle_default_ms = protocol::idle_bound.fallback,
                  idle_min_ms = protocol::idle_bound.lo, idle_max_ms = protocol::idle_bound.hi;

enum class Choice { none, restart_by_name, restart_by_index, go_on };

struct Stop {
    uint64_t number = 0;
    bool parked = false;
    bool on_error = false;  // false: a pause at a poll point
    bool at_entry = false;  // the pause asked for before the program began
    std::string condition;
    const void* record = nullptr;
    Choice choice = Choice::none;
    std::string restart_name;
    int32_t restart_index = -1;
};

// Made at first use: the agent's thread starts before main, and may come
// here before this file's static objects would have been constructed.
// Never destroyed: the agent's thread may use it while exit handlers run.
struct Parking {
    std::mutex lock;
    std::condition_variable woken;
    Stop stop;                  // under lock
    bool configured = false;    // under lock: the host has said whether to break
    bool pause_wanted = false;  // under lock: asked for, not taken back, not reached
};
Parking& parking() {
    static Parking& p = *new Parking;
    return p;
}
constinit bool entry_pause = false;  // under parking().lock: the pause wanted is the one at entry
std::atomic<bool> armed{false};
std::atomic<int64_t> idle_ms{idle_default_ms};
std::atomic<int64_t> heard_ms{0};  // when the host last spoke, clock ms
std::atomic<Session*> session{nullptr};
DorvBreakHook previous_break = nullptr;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
        .count();
}

void heard() { heard_ms.store(now_ms(), std::memory_order_relaxed); }

// Built on the agent's thread; empty when the stop has ended already.
json::object stopped_message(uint64_t number) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    std::lock_guard<std::mutex> hold(lock);
    if (!stop.parked || stop.number != number) return {};
    json::object params{{"stop", number}, {"reason", stop.on_error ? "exception" : "pause"}};
    if (stop.at_entry) params["entry"] = true;
    if (stop.on_error) params["condition"] = describe_condition(stop.condition, stop.record);
    params["restarts"] = read_restarts();
    params["can_restart"] = stop.on_error;
    put_frames(params);
    return wire::notification("stopped", std::move(params));
}

// Parks the program thread until a choice, the end of the connection or the
// idle bound. Gives the choice (go_on for the last two). A pause parks only
// when it is still wanted, decided under the same lock as a continue that
// takes it back, so that no pause slips past a continue.
std::optional<Stop> park(Session* s, bool on_error, std::string_view condition,
                         const void* record) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    uint64_t number;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!on_error && !pause_wanted) return std::nullopt;
        pause_wanted = false;
        number = ++stop.number;
        stop.parked = true;
        stop.on_error = on_error;
        stop.at_entry = !on_error && entry_pause;
        entry_pause = false;
        stop.condition.assign(condition.substr(0, text_cap));
        stop.record = record;
        stop.choice = Choice::none;
        stop.restart_name.clear();
        stop.restart_index = -1;
    }
    heard();
    withdraw_poll(DORV_DEV_POLL_PAUSE);  // this stop is the one a pause asked for
    s->post([number] { return stopped_message(number); });
    const char* gone = nullptr;
    std::unique_lock<std::mutex> hold(lock);
    while (stop.choice == Choice::none) {
        woken.wait_for(hold, wake_every);
        if (stop.choice != Choice::none) break;
        if (s->ended()) {
            gone = "the development host went away";
        } else if (now_ms() - heard_ms.load(std::memory_order_relaxed) >
                   idle_ms.load(std::memory_order_relaxed)) {
            gone = "the development host stopped answering";
        } else {
            continue;
        }
        stop.choice = Choice::go_on;
    }
    stop.parked = false;
    Stop chosen = stop;
    hold.unlock();
    if (gone != nullptr)
        fprintf(stderr,
                "dorv_agent: %s while the program was stopped; it goes on without a restart\n",
                gone);
    return chosen;
}

json::object resumed_message(const Stop& chosen, bool taken) {
    json::object params{{"stop", chosen.number}};
    if (taken) {
        params["how"] = "restart";
        params["restart"] = chosen.restart_name;
    } else {
        params["how"] = chosen.on_error ? "declined" : "continue";
    }
    return wire::notification("resumed", std::move(params));
}

// Waits, at most hook_wait_bound, for a host that has connected to say
// whether it wants to break: an error that comes before the host's first
// word would otherwise miss a break it asked for at once.
bool wants_break(Session* s) {
    Parking& p = parking();
    std::unique_lock<std::mutex> hold(p.lock);
    p.woken.wait_for(hold, hook_wait_bound, [s, &p] { return p.configured || s->ended(); });
    return armed.load(std::memory_order_acquire) && !s->ended();
}

// An error nobody stops for ends the program: what it ended in goes to the
// host first (the condition, the frames with their slots, the restarts that
// were there, then the watches, the latest result and the live heap). The
// chain is read here on the program thread, which waits in the hook; the
// wait is the bound of a last message, and no answer is waited for.
void send_postmortem(Session* s, std::string_view type, const void* condition) {
    json::object params{{"reason", "exception"}};
    params["condition"] =
        describe_condition(type.substr(0, std::min(type.size(), text_cap)), condition);
    params["restarts"] = read_restarts();
    put_frames(params);
    s->final_message([s, params = std::move(params)]() mutable {
        s->put_ending(params);
        return wire::notification("postmortem", std::move(params));
    });
}

void break_hook(const char* name, int64_t name_len, void* condition, RestartNode** slot) {
    Session* s = session.load(std::memory_order_acquire);
    const std::string_view type(name ? name : "",
                                name && name_len > 0 ? static_cast<size_t>(name_len) : 0);
    bool stopped = false;
    if (s != nullptr && !s->ended() && slot != nullptr && wants_break(s)) {
        stopped = true;
        const Stop chosen = *park(s, true, type, condition);
        run_pending(~DORV_DEV_POLL_PAUSE);  // new code loaded during the stop is switched to first
        bool taken = false;
        if (chosen.choice == Choice::restart_by_name) {
            taken = rd().break_resume(chosen.restart_name.data(),
                                      static_cast<int64_t>(chosen.restart_name.size()), slot) != 0;
        } else if (chosen.choice == Choice::restart_by_index) {
            if (RestartNode* node = rd().restart_frame(chosen.restart_index)) {
                rd().restart_take(node, slot);
                taken = true;
            }
        }
        // Written before the program goes on: it may end at once (a declined
        // break ends in the report), and the answer to the choice, queued
        // ahead of this, must reach the host first.
        s->final_message([chosen, taken] { return resumed_message(chosen, taken); });
        if (taken) return;
    }
    if (previous_break) previous_break(name, name_len, condition, slot);
    if (!stopped && s != nullptr && !s->ended() && slot != nullptr && *slot == nullptr) {
        try {
            send_postmortem(s, type, condition);
        } catch (...) {
            // The runtime's report follows whatever happened here.
        }
    }
}

void pause_handler() {
    Session* s = session.load(std::memory_order_acquire);
    if (s == nullptr || s->ended()) return;
    const std::optional<Stop> chosen = park(s, false, {}, nullptr);
    if (!chosen) return;
    run_pending(~DORV_DEV_POLL_PAUSE);
    s->final_message([chosen = *chosen] { return resumed_message(chosen, false); });
}

// ---- methods, on the agent's thread --------------------------------------

void set(Call& call) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    heard();
    bool unhandled = armed.load();
    if (const auto* v = call.params.if_contains("unhandled")) {
        if (!v->is_bool())
            return call.fail(wire::invalid_params, "\"unhandled\" must be true or false");
        unhandled = v->as_bool();
    }
    if (const auto* v = call.params.if_contains("idle_ms")) {
        if (!v->is_int64())
            return call.fail(wire::invalid_params, "\"idle_ms\" must be whole milliseconds");
        idle_ms.store(std::clamp<int64_t>(v->as_int64(), idle_min_ms, idle_max_ms));
    }
    armed.store(unhandled, std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(lock);
        configured = true;
    }
    woken.notify_all();
    call.result = json::object{{"unhandled", unhandled}, {"idle_ms", idle_ms.load()}};
}

void pause(Call& call) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    heard();
    std::lock_guard<std::mutex> hold(lock);
    if (stop.parked) {
        call.result = json::object{{"state", "stopped"}, {"stop", stop.number}};
        return;
    }
    pause_wanted = true;
    request_poll(DORV_DEV_POLL_PAUSE);
    call.result = json::object{{"state", "pausing"}};
}

void resume(Call& call) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    heard();
    std::lock_guard<std::mutex> hold(lock);
    if (!stop.parked || stop.choice != Choice::none) {
        // A pause asked for and not reached yet is taken back.
        const bool withdrawn = pause_wanted;
        pause_wanted = false;
        entry_pause = false;
        withdraw_poll(DORV_DEV_POLL_PAUSE);
        call.result = json::object{{"state", "running"}, {"pause_withdrawn", withdrawn}};
        return;
    }
    stop.choice = Choice::go_on;
    woken.notify_all();
    call.result = json::object{{"state", "running"}, {"stop", stop.number}};
}

void choose(Call& call) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    heard();
    std::lock_guard<std::mutex> hold(lock);
    if (!stop.parked || stop.choice != Choice::none)
        return call.fail(
            wire::not_stopped,
            "the program is running; a restart is chosen while it is stopped on an error");
    if (!stop.on_error)
        return call.fail(
            wire::not_stopped,
            "the program is paused, not stopped on an error: there is no error to restart from");
    const json::array restarts = read_restarts();
    const auto* name = call.params.if_contains("name");
    const auto* index = call.params.if_contains("index");
    if ((name == nullptr) == (index == nullptr))
        return call.fail(wire::invalid_params, "give a restart's \"name\" or its \"index\"");
    if (name != nullptr) {
        if (!name->is_string()) return call.fail(wire::invalid_params, "\"name\" must be a string");
        for (const auto& r : restarts)
            if (wire::get_text(r.as_object(), "name") == name->as_string()) {
                stop.choice = Choice::restart_by_name;
                stop.restart_name = std::string(name->as_string());
                break;
            }
        if (stop.choice == Choice::none)
            return call.fail(wire::no_such_restart,
                             "no restart named " + std::string(name->as_string()) + " is active");
    } else {
        if (!index->is_int64() || index->as_int64() < 0 ||
            index->as_int64() >= static_cast<int64_t>(restarts.size()))
            return call.fail(wire::no_such_restart, "there is no restart with that number");
        stop.choice = Choice::restart_by_index;
        stop.restart_index = static_cast<int32_t>(index->as_int64());
        stop.restart_name = wire::get_text(restarts[stop.restart_index].as_object(), "name");
    }
    woken.notify_all();
    call.result = json::object{{"restart", stop.restart_name}, {"stop", stop.number}};
}

void frames(Call& call) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    heard();
    int64_t from = 0, count = frames_per_answer;
    for (auto [key, out] : {std::pair{"from", &from}, std::pair{"count", &count}}) {
        if (const auto* v = call.params.if_contains(key)) {
            if (!v->is_int64() || v->as_int64() < 0)
                return call.fail(wire::invalid_params,
                                 std::string("\"") + key + "\" must be a whole number");
            *out = v->as_int64();
        }
    }
    std::lock_guard<std::mutex> hold(lock);
    if (!stop.parked) {
        call.result =
            json::object{{"state", "running"}, {"message", "running (pause to see the stack)"}};
        return;
    }
    json::object out =
        read_frames(static_cast<int32_t>(std::min<int64_t>(from, 1 << 30)),
                    static_cast<int32_t>(std::min<int64_t>(count, frames_per_answer)));
    out["state"] = "stopped";
    out["stop"] = stop.number;
    out["reason"] = stop.on_error ? "exception" : "pause";
    if (stop.at_entry) out["entry"] = true;
    call.result = std::move(out);
}

void ping(Call& call) {
    heard();
    call.result = json::object{};
}

constexpr MethodEntry methods[] = {{"break/set", set},     {"pause", pause},
                                   {"continue", resume},   {"restart/choose", choose},
                                   {"frames/get", frames}, {"ping", ping}};

}  // namespace

void install_break(Session* s) {
    session.store(s, std::memory_order_release);
    if (s == nullptr) {
        if (*rd().break_hook == break_hook) *rd().break_hook = previous_break;
        on_poll(DORV_DEV_POLL_PAUSE, nullptr);
        return;
    }
    if (*rd().break_hook != break_hook) previous_break = *rd().break_hook;
    *rd().break_hook = break_hook;
    on_poll(DORV_DEV_POLL_PAUSE, pause_handler);
    // A host that launches the program stopped at entry (an editor's
    // stopOnEntry) says so in the environment, since the program's first
    // poll point may come before the host's first word.
    if (const char* entry = getenv("DORV_DEV_STOP_AT_ENTRY");
        entry != nullptr && strcmp(entry, "1") == 0) {
        auto& [lock, woken, stop, configured, pause_wanted] = parking();
        std::lock_guard<std::mutex> hold(lock);
        pause_wanted = true;
        entry_pause = true;
        request_poll(DORV_DEV_POLL_PAUSE);
    }
}

std::span<const MethodEntry> break_methods() { return methods; }

void with_program_parked(const std::function<void(bool parked)>& f) {
    auto& [lock, woken, stop, configured, pause_wanted] = parking();
    std::lock_guard<std::mutex> hold(lock);
    f(stop.parked);
}

}  // namespace dorv::agent
