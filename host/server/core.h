// The host's core: the link to the agent and everything the host keeps
// about the program, apart from any view. Views (the command-line views and
// the terminal view through view_server, the page through web_server) read the
// state, call the agent through call_agent, and register a sink for the
// notifications they subscribed to. The core subscribes the agent to the
// union of what its views want, so that nothing is read for nobody.
//
// The agent is subscribed to watches and results from the moment the
// program connects, whether or not a view follows them, so that a view
// that comes late sees what came before.
//
// Kept, all bounded: the latest entry of every watch, the latest result
// and a transcript of the last result_history results (at most
// result_history_bytes of text), the latest heap
// groups (live and all), the last output_history bytes of output, and how
// the program ended (status, trap, the leak groups at exit, and what an
// error or trap nobody stopped for left: the post-mortem). The core
// outlives the program: all of it stays readable after a crash.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/line_conn.h"
#include "protocol/manifest.h"
#include "protocol/methods.h"
#include "common/profile.h"
#include "protocol/wire.h"

namespace dorv::module_files {
struct Checked;
}

namespace dorv::host {

namespace asio = boost::asio;
namespace json = boost::json;
using local = asio::local::stream_protocol;
using wire::LineConn;

inline constexpr size_t result_history = 10000;
inline constexpr size_t result_history_bytes = 16 << 20;
inline constexpr size_t output_history = 1 << 20;
inline constexpr size_t view_queue_cap = 4 << 20;

// Topics a view may subscribe to; trap and exited reach every view.
enum Topic : unsigned {
    watches = protocol::topic_bit("watches"),
    results = protocol::topic_bit("results"),
    heap = protocol::topic_bit("heap"),
    output = protocol::topic_bit("output"),
    profile = protocol::topic_bit("profile"),
};
static_assert(watches == 1 && results == 2 && heap == 4 && output == 8 && profile == 16);

// The names of the topics in bits, in the table's order.
inline json::array topic_names(unsigned bits) {
    json::array list;
    for (unsigned i = 0; i < std::size(protocol::topics); ++i)
        if (bits & (1u << i)) list.push_back(json::string(protocol::topics[i]));
    return list;
}

// A notification as a view gets it: the message, and its text (without a
// newline) serialised once for every view that gets it.
struct Note {
    const json::object& message;
    std::shared_ptr<const std::string> text;
    std::string_view method() const { return message.at("method").as_string(); }
    const json::object& params() const { return message.at("params").as_object(); }
};

struct ViewWants {
    unsigned topics = 0;
    int watch_interval_ms = protocol::watch_interval.fallback;
    int result_interval_ms = protocol::result_interval.fallback;
    int heap_interval_ms = protocol::heap_interval.fallback;
    bool heap_live = true;
    bool break_unhandled = false;  // stop on an unhandled error
    // Every event the core takes, in order, those no other view is sent
    // included (the agent's hello and exited, code/loaded, disconnected):
    // the recorder and run's terminal.
    bool every_event = false;
    int profile_rate_hz = 1000;  // samples a second, while profile is a topic
};

class Core {
  public:
    explicit Core(asio::io_context& io) : io_(io), alive_(io) {}

    // The program, as run started it.
    std::vector<std::string> argv;
    pid_t pid = 0;
    std::string agent_socket;
    std::string host_socket;
    // Stop on unhandled errors whatever the views want (run --break).
    bool break_on_errors = false;
    // Profile at this rate whatever the views want (run --profile); 0: only for views.
    int profile_always_hz = 0;
    // The profile since the run started or was last reset (core_profile.cpp).
    ProfileStore profile;
    void reset_profile(std::function<void(const json::object&)> done);

    // The agent's link, after its peer was checked.
    void attach_agent(local::socket socket);
    bool agent_connected() const { return agent_ && agent_->is_open(); }
    bool ever_connected() const { return ever_connected_; }
    // Calls a method of the agent; done gets the whole response (result or
    // error), or a program_gone error when there is no agent.
    using Reply = std::function<void(const json::object& response)>;
    void call_agent(std::string_view method, json::object params, Reply done);

    // The program's output and end, told by run.
    void program_output(int fd, std::string_view bytes);
    void program_ended(int wait_status);
    bool ended() const { return ended_; }
    int exit_code() const;  // as a shell reports it: the status, or 128 + signal

    // Views: every consumer of the core's events is one (the views' socket
    // and the page, the recorder, run's terminal, the DAP adapter). A sink
    // per view gets the notifications of its topics and those every view
    // gets (trap, stopped, resumed, code/switched, the host's exited).
    using Sink = std::function<void(const Note& note)>;
    // pending, when given, tells how many bytes are still queued for the
    // view, so that a run that ends can let them be written first.
    int add_view(Sink sink, ViewWants wants = {}, std::function<size_t()> pending = nullptr);
    // Bytes still queued for all views.
    size_t views_pending() const;
    void remove_view(int view);
    // Replies once the agent polls what the view asked for.
    void set_wants(int view, ViewWants wants, std::function<void()> done);
    // The views that came to the host (the sockets, the page, the DAP
    // adapter), not the host's own recorder and terminal.
    size_t view_count() const;

    // The state, for views.
    json::object status() const;
    json::object watches_snapshot() const;
    const json::object& latest_result() const { return latest_result_; }
    json::array result_transcript(uint64_t after) const;
    json::object heap_snapshot(bool live) const;
    json::object output_snapshot() const;
    const json::object& trap() const { return trap_; }
    const json::object& leaks() const { return leaks_; }
    // The program's current stop (the stopped notification's params), or
    // empty while it runs.
    const json::object& stopped() const { return stopped_; }
    // What the program ended in when nothing stopped it: the agent's
    // postmortem (an unhandled error) or trap params; empty otherwise.
    const json::object& postmortem() const { return postmortem_; }

    // Replay: one recorded event (as the recorder wrote it) taken as if it had
    // just happened; the views see it as they saw it live.
    void replay_event(const json::object& event);

    // Code reload (core_code.cpp). Checks the version at path (absolute)
    // against every version the program has loaded and against the room
    // left in its name table, refusing before harm, then has the agent load
    // it; done gets the agent's answer with the host's warnings added.
    void load_code(const std::string& path, Reply done);
    // Checks the files of the version at path (module_files.h) on a thread
    // of the core's own, so that a slow or odd file never holds up the
    // loop; done gets the verdict on the loop.
    void check_version(const std::string& path,
                       std::function<void(const module_files::Checked&)> done);

  private:
    void on_agent_line(std::string_view text);
    void on_notification(std::string_view method, const json::object& params);
    void malformed(std::string_view kind, std::string_view why);
    void take_watches(const json::array& list, json::array* changed = nullptr);
    // A new result into the transcript and to the views of results (message
    // is the agent's, when it came as one); false when it is not kept.
    bool take_result(const json::object& params, const json::object* message = nullptr);
    void take_ending(const json::object& params);
    void take_overflow(const json::object& params, std::string_view key);
    // An event to the views: to those that take every event, and (when
    // for_views) to those of its topic (0: every view). Serialised once.
    void publish(unsigned topic, const json::object& message, bool for_views = true);
    void resubscribe(std::function<void()> done);
    void send_break_wish(bool always);
    void send_profile_wish();
    void keep_alive();
    void check_against_versions(const std::string& path, manifest::Manifest wanted, Reply done);

    asio::io_context& io_;
    std::shared_ptr<LineConn> agent_;
    int64_t next_id_ = 1;
    struct Pending {
        std::string method;
        Reply done;
    };
    std::map<int64_t, Pending> pending_;
    std::set<std::string> malformed_said_;  // kinds of malformed lines said on stderr once
    struct View {
        Sink sink;
        ViewWants wants;
        std::function<size_t()> pending;
    };
    std::map<int, View> views_;
    int next_view_ = 1;
    ViewWants asked_;        // what the agent was last asked for
    int break_asked_ = -1;   // the break last asked of the agent: -1 none yet, 0 off, 1 on
    int profile_asked_ = 0;  // the rate last asked of the agent's profiler; 0: stopped
    json::object stopped_;
    asio::steady_timer alive_;  // pings the agent while the program is stopped

    bool ever_connected_ = false;
    bool ended_ = false;
    int wait_status_ = 0;
    std::map<int64_t, json::object> watches_;
    bool watch_overflowed_ = false;
    json::object latest_result_{{"number", 0}, {"text", ""}};
    std::deque<json::object> transcript_;
    size_t transcript_bytes_ = 0;
    json::object postmortem_;
    json::object heap_live_, heap_all_;
    std::string output_;  // the last output_history bytes, both streams
    uint64_t output_total_ = 0;
    json::object trap_, leaks_;
    json::value agent_exit_status_;
    // Last, so that it is joined first: its work posts to io_.
    asio::thread_pool file_checks_{1};
};

}  // namespace dorv::host
