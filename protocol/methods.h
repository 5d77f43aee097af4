// Every message of the development sockets in one table: each method and
// notification, who answers or sends it, its params (with the limits and
// defaults of the intervals) and a line of what it does. The agent and the
// host take the intervals from here, the host dispatches the methods it
// hands to its agent by their role here and answers `describe` with the
// table, and the catalogue in host/README.md is this table rendered (a test
// holds the two equal). A new method is one entry here and one handler.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace dorv::protocol {

// Who answers a request, or who sends a notification.
enum class Role : uint8_t {
    agent,       // a request the agent answers (host -> agent)
    host,        // a request the host answers itself (view -> host)
    relayed,     // a request the host hands to its agent (view -> host -> agent)
    from_agent,  // a notification the agent sends its host
    from_host,   // a notification the host sends its views
};

// An interval a subscriber may ask for, in milliseconds: outside its limits
// the agent clamps it and the host refuses it.
struct Interval {
    std::string_view key;
    int lo, hi, fallback;
};
inline constexpr Interval watch_interval{"watch_interval_ms", 5, 1000, 33};
inline constexpr Interval result_interval{"result_interval_ms", 1, 1000, 10};
inline constexpr Interval heap_interval{"heap_interval_ms", 50, 5000, 250};
// The profiler's rate, in samples a second (the same limits for the agent's
// profile/start and a view's subscribe), and how often the agent sends what
// it counted.
inline constexpr Interval profile_rate{"rate_hz", 10, 10000, 1000};
inline constexpr Interval view_profile_rate{"profile_rate_hz", 10, 10000, 1000};
inline constexpr Interval profile_interval{"interval_ms", 50, 2000, 250};
// How long a stopped program waits for a host it has not heard from.
inline constexpr Interval idle_bound{"idle_ms", 100, 600000, 15000};

// The topics of subscribe, in this order: the agent reads the first three;
// the host adds the program's output and the profile (which it asks of the
// agent with profile/start). Topic i is bit 1 << i of a mask.
inline constexpr std::string_view topics[] = {"watches", "results", "heap", "output", "profile"};
inline constexpr unsigned agent_topics = 3;

// The topic of that name as a bit, or 0.
constexpr unsigned topic_bit(std::string_view name) {
    for (unsigned i = 0; i < std::size(topics); ++i)
        if (topics[i] == name) return 1u << i;
    return 0;
}

struct Param {
    std::string_view name;
    std::string_view note;            // its type, default or meaning
    const Interval* range = nullptr;  // an interval: its limits and default
};

struct Message {
    std::string_view name;
    Role role;
    std::span<const Param> params;
    std::string_view doc;
};

namespace params {
inline constexpr Param heap_get[] = {{"live", "bool (true): live blocks only"}};
inline constexpr Param subscribe_agent[] = {{"topics", "of \"watches\", \"results\", \"heap\""},
                                            {"watch_interval_ms", "", &watch_interval},
                                            {"result_interval_ms", "", &result_interval},
                                            {"heap_interval_ms", "", &heap_interval},
                                            {"heap_live", "bool (true)"}};
inline constexpr Param subscribe_host[] = {
    {"topics", "of \"watches\", \"results\", \"heap\", \"output\", \"profile\""},
    {"watch_interval_ms", "", &watch_interval},
    {"result_interval_ms", "", &result_interval},
    {"heap_interval_ms", "", &heap_interval},
    {"heap_live", "bool (true)"},
    {"profile_rate_hz", "", &view_profile_rate}};
inline constexpr Param profile_start[] = {{"rate_hz", "", &profile_rate},
                                          {"interval_ms", "", &profile_interval}};
inline constexpr Param unsubscribe[] = {{"topics", "(default all)"}};
inline constexpr Param break_agent[] = {{"unhandled", "bool"}, {"idle_ms", "", &idle_bound}};
inline constexpr Param break_host[] = {
    {"unhandled", "bool: this view wants stops on unhandled errors"}};
inline constexpr Param restart_choose[] = {{"name", "or index (0 the innermost)"}};
inline constexpr Param frames_get[] = {{"from", "(0)"}, {"count", "(at most 64)"}};
inline constexpr Param names_get[] = {{"name", "(optional): one name"}};
inline constexpr Param names_set[] = {{"name", "text"},
                                      {"i64", "or f64, or hex (the name's size)"}};
inline constexpr Param code_load[] = {{"path", "absolute path of a NAME.vN.so"}};
inline constexpr Param result_history[] = {{"after", "result number (0)"}};
}  // namespace params

inline constexpr Message messages[] = {
    // The agent's methods.
    {"status", Role::agent, {}, "the agent's counters and caps"},
    {"watch/get", Role::agent, {}, "every watch entry, and the table's overflow"},
    {"watch/reset", Role::agent, {}, "every statistics watch restarts at its next sample"},
    {"result/get", Role::agent, {}, "the latest result"},
    {"heap/get", Role::agent, params::heap_get, "registry groups by type"},
    {"subscribe", Role::agent, params::subscribe_agent,
     "read those topics at once, then at their intervals"},
    {"unsubscribe", Role::agent, params::unsubscribe, "stop reading those topics"},
    {"break/set", Role::agent, params::break_agent, "stop on unhandled errors, and the idle bound"},
    {"pause", Role::agent, {}, "park at the next poll point"},
    {"continue", Role::agent, {}, "go on from a stop without a restart"},
    {"restart/choose", Role::agent, params::restart_choose,
     "take a restart of the error stopped on"},
    {"frames/get", Role::agent, params::frames_get,
     "the stopped program's frames with their slots"},
    {"ping", Role::agent, {}, "the host is still there"},
    {"names/get", Role::agent, params::names_get, "the program's cells and globals"},
    {"names/set", Role::agent, params::names_set, "write a cell or global while stopped"},
    {"code/load", Role::agent, params::code_load, "load a new version of the module"},
    {"code/versions", Role::agent, {}, "the versions loaded so far"},
    {"profile/start", Role::agent, params::profile_start,
     "sample the frame chain at that rate; a batch each interval"},
    {"profile/stop", Role::agent, {}, "stop sampling, after sending the batch under way"},
    {"profile/reset", Role::agent, {}, "forget the batch under way"},
    // The agent's notifications.
    {"hello", Role::from_agent, {}, "first on the connection: protocol, pid"},
    {"watch/changed", Role::from_agent, {}, "the watch entries that changed, and the overflow"},
    {"result/new", Role::from_agent, {}, "the latest result, and how many were missed"},
    {"heap/groups", Role::from_agent, {}, "the heap groups, when they changed"},
    {"trap",
     Role::from_agent,
     {},
     "the program traps: its name, frames, last watches, latest result, heap"},
    {"postmortem",
     Role::from_agent,
     {},
     "an error nobody stops for ends it: condition, frames, watches, result, heap"},
    {"exited",
     Role::from_agent,
     {},
     "the program exits: status, watches, the latest result, leaks"},
    {"stopped", Role::from_agent, {}, "the program stopped: the condition, restarts, frames"},
    {"resumed", Role::from_agent, {}, "the program goes on, and how"},
    {"code/switched", Role::from_agent, {}, "the program thread runs a new version"},
    {"profile/samples",
     Role::from_agent,
     {},
     "while profiling, each interval: counts per stack, samples, dropped, span"},
    // The host's own methods.
    {"describe", Role::host, {}, "this table: every message, its role and params"},
    {"status", Role::host, {}, "the program, the agent and the host, with the agent's status"},
    {"subscribe", Role::host, params::subscribe_host,
     "this view's topics; the agent reads their union"},
    {"unsubscribe", Role::host, params::unsubscribe, "drop this view's topics"},
    {"result/history", Role::host, params::result_history, "the last 10000 results the host kept"},
    {"output/get", Role::host, {}, "the last 1 MiB of the program's output"},
    {"stopped/get", Role::host, {}, "the stop under way, if any"},
    {"break/set", Role::host, params::break_host,
     "whether this view wants stops on unhandled errors"},
    {"code/load", Role::host, params::code_load, "checked by the host, then loaded by the agent"},
    {"replay/step", Role::host, {}, "a stepped replay plays its next event (the page's socket)"},
    {"profile/get", Role::host, {}, "the profile kept since the run started or was reset"},
    {"profile/reset", Role::host, {}, "empty the host's profile and the agent's batch under way"},
    // Handed to the agent; after the end some are answered from what the host kept.
    {"watch/get", Role::relayed, {}, "as the agent's; after the end, the watches kept"},
    {"watch/reset", Role::relayed, {}, "as the agent's"},
    {"result/get", Role::relayed, {}, "as the agent's; after the end, the result kept"},
    {"heap/get", Role::relayed, params::heap_get, "as the agent's; after the end, the groups kept"},
    {"pause", Role::relayed, {}, "as the agent's"},
    {"continue", Role::relayed, {}, "as the agent's"},
    {"restart/choose", Role::relayed, params::restart_choose, "as the agent's"},
    {"frames/get", Role::relayed, params::frames_get, "as the agent's"},
    {"names/get", Role::relayed, params::names_get, "as the agent's"},
    {"names/set", Role::relayed, params::names_set, "as the agent's"},
    {"code/versions", Role::relayed, {}, "as the agent's"},
    // The host's notifications.
    {"watch/changed", Role::from_host, {}, "as from the agent, to the views of \"watches\""},
    {"result/new", Role::from_host, {}, "as from the agent, to the views of \"results\""},
    {"heap/groups", Role::from_host, {}, "as from the agent, to the views of \"heap\""},
    {"output", Role::from_host, {}, "the program's output, to the views of \"output\""},
    {"trap", Role::from_host, {}, "as from the agent, to every view"},
    {"postmortem", Role::from_host, {}, "as from the agent, to every view"},
    {"stopped", Role::from_host, {}, "as from the agent, to every view"},
    {"resumed", Role::from_host, {}, "as from the agent, to every view"},
    {"code/switched", Role::from_host, {}, "as from the agent, to every view"},
    {"profile/samples", Role::from_host, {}, "as from the agent, to the views of \"profile\""},
    {"profile/reset",
     Role::from_host,
     {},
     "the host's profile starts again, to the views of \"profile\""},
    {"exited", Role::from_host, {}, "the end, once the streams are drained, to every view"},
    {"page/hello",
     Role::from_host,
     {},
     "first on a page's connection to a replay: the file, its length"},
    {"replay/clock", Role::from_host, {}, "after each replayed event: its time, how many played"},
};

// The entry of name in role, or null.
constexpr const Message* find(std::string_view name, Role role) {
    for (const Message& m : messages)
        if (m.role == role && m.name == name) return &m;
    return nullptr;
}

constexpr std::string_view role_words(Role role) {
    switch (role) {
        case Role::agent: return "host → agent";
        case Role::host: return "view → host";
        case Role::relayed: return "view → host → agent";
        case Role::from_agent: return "agent → host";
        case Role::from_host: return "host → view";
    }
    return "";
}

// "`watch_interval_ms` 5–1000 (33)", or the name and its note.
inline std::string param_words(const Param& p) {
    std::string text = "`" + std::string(p.name) + "`";
    if (p.range != nullptr)
        text += " " + std::to_string(p.range->lo) + "–" + std::to_string(p.range->hi) + " (" +
                std::to_string(p.range->fallback) + ")";
    else if (!p.note.empty()) text += " " + std::string(p.note);
    return text;
}

// The table as the README's catalogue shows it.
inline std::string markdown() {
    std::string out = "| message | from → to | params | what |\n|---|---|---|---|\n";
    for (const Message& m : messages) {
        std::string ps;
        for (const Param& p : m.params) ps += (ps.empty() ? "" : ", ") + param_words(p);
        out += "| `" + std::string(m.name) + "` | " + std::string(role_words(m.role)) + " | " +
               (ps.empty() ? "—" : ps) + " | " + std::string(m.doc) + " |\n";
    }
    return out;
}

}  // namespace dorv::protocol
