// The agent's connection and the state it keeps for it: what the host has
// subscribed to, the last text sent per watch entry, the last result
// number, the last heap listing, and the outgoing queue. Everything here
// belongs to the agent's thread, apart from final_message and stop, which
// hooks and other threads call. Nothing piles up: the queue has a cap, and
// state is one entry per watch, one number and one listing.
#pragma once

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>
#include <thread>

#include "reader_table.h"
#include "protocol/line_conn.h"
#include "protocol/methods.h"
#include "protocol/wire.h"

namespace dorv::agent {

namespace asio = boost::asio;
namespace json = boost::json;
using local = asio::local::stream_protocol;

// A notification is dropped (and its topic sent whole later) while this
// much is waiting to be written, and requests wait unread, so that a host
// that pipelines requests is answered as fast as it reads. Past close_cap
// the host is told why and the connection is closed.
inline constexpr size_t notify_cap = 256 * 1024;
inline constexpr size_t close_cap = 1024 * 1024;
// How long a hook waits for its last message to be written.
inline constexpr std::chrono::milliseconds hook_wait_bound{500};
inline constexpr int watch_slots = 64;
inline constexpr int heap_group_cap = 256;
// A heap listing's groups take at most this much of its line; type names
// are the program's, of any length, and the groups past it are counted in
// "more", so that a listing, and a last message that carries one, stays
// well inside the line the host reads from its agent (wire::agent_line_cap).
inline constexpr size_t heap_listing_budget = 256 * 1024;

struct Topic {
    explicit Topic(asio::io_context& io, std::chrono::milliseconds every)
        : timer(io), interval(every) {}
    bool on = false;
    bool armed = false;
    asio::steady_timer timer;
    std::chrono::milliseconds interval;
};

class Session;

// A method family fills in its result or sets an error; params are an
// object (empty when the request had none).
struct Call {
    Session& session;
    const json::object& params;
    json::value result;
    int error_code = 0;
    std::string error_message;
    void fail(int code, std::string message) {
        error_code = code;
        error_message = std::move(message);
    }
};
using Method = void (*)(Call&);
struct MethodEntry {
    std::string_view name;
    Method fn;
};

class Session {
    asio::io_context io_;  // first: the topics' timers are made on it

  public:
    explicit Session(std::string path);
    void start();
    // From any thread but the agent's: close and join (bounded by the thread).
    void stop();
    // From a hook on the program thread: queue one last message built on the
    // agent's thread by build, and wait until it is written or the bound passes.
    // (A stop also sends its last message this way before the program goes on.)
    void final_message(std::function<json::object()> build);
    // From the program thread: a message built on the agent's thread by
    // build (nothing is sent when it gives an empty object), never dropped.
    void post(std::function<json::object()> build);
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    bool joined() const { return joined_; }

    // For the method families, on the agent's thread.
    Topic watches;
    Topic results;
    Topic heap;
    bool heap_live = true;
    void subscribe_changed();
    void forget_watches() {
        for (auto& s : sent_watch_) s.clear();
        sent_overflowed_ = false;
    }
    void forget_heap() { sent_heap_.clear(); }
    json::object counters() const;
    uint64_t result_seen = 0;  // number of the last result sent
    // The latest result when it is newer than the last one sent, with
    // missed; empty otherwise. It counts as sent.
    json::object take_latest_result();
    // The latest result (null before the first), newer or not; for the
    // messages that end a run.
    json::value latest_result();
    // What the last message of a run adds: the watches, the latest result
    // and the live heap groups.
    void put_ending(json::object& params);
    // For method families with timers and notifications of their own.
    asio::io_context& context() { return io_; }
    void tell(const json::value& message) { send(message, false); }
    // A notification that is dropped (and counted) while the queue is full.
    void notify(const json::value& message) { send(message, true); }
    bool is_open() const { return conn_ && conn_->is_open(); }

  private:
    void run();
    void connected();
    void on_line(std::string_view text);
    void dispatch(const json::object& request, std::string_view id_text);
    bool send(const json::value& message, bool is_notification);  // false: not queued
    void answer(json::object response, std::string_view id_text);
    void close();
    void closed();
    void arm(Topic& topic, void (Session::*poll)());
    void poll_watches();
    void poll_results();
    void poll_heap();
    void flushed();
    void ended_now();
    size_t queued() const { return conn_ ? conn_->queued() : 0; }

    std::string path_;
    local::socket socket_;  // until it is connected and conn_ takes it
    std::shared_ptr<wire::LineConn> conn_;
    std::thread thread_;
    bool finishing_ = false;  // a hook's last message is queued
    bool connecting_ = true;
    std::function<json::object()> pending_final_;
    std::vector<std::function<json::object()>> held_;  // posted while connecting
    uint64_t dropped_ = 0;
    std::array<std::string, watch_slots> sent_watch_;
    bool sent_overflowed_ = false;  // a new name found the table full, as last sent
    std::string sent_heap_;
    std::atomic<bool> ended_{false};
    // Hooks waiting for the queue to drain.
    std::mutex wait_lock_;
    std::condition_variable wait_cv_;
    bool drained_ = false;
    bool thread_done_ = false;
    bool joined_ = false;
};

// The method families; each file holds one.
std::span<const MethodEntry> watch_methods();
std::span<const MethodEntry> result_methods();
std::span<const MethodEntry> heap_methods();
std::span<const MethodEntry> status_methods();
std::span<const MethodEntry> subscription_methods();
std::span<const MethodEntry> break_methods();
std::span<const MethodEntry> code_methods();
std::span<const MethodEntry> name_methods();
std::span<const MethodEntry> profile_methods();

// Readers shared by the pollers, the methods and the hooks.
json::object read_watch(uint32_t index, std::string* raw);
json::array read_all_watches();
json::object read_heap(bool live_only);
// The latest complete result and its number; false when it was being
// written on every try.
bool read_result(json::object* out, uint64_t* number);
uint64_t result_number();

}  // namespace dorv::agent
