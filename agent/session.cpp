// The agent's connection: connect, read requests line by line (with a cap),
// dispatch them through the method table, write replies and notifications
// through one capped queue, and poll the subscribed records on timers.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace dorv::agent {

namespace {

// The handlers of the methods protocol/methods.h gives the agent: a handler
// whose method has no entry there is not served, so that the table stays
// the whole of what the agent answers (a host test asks every entry).
// The table is made on the agent's thread at its first request and never
// destroyed: a static destroyed at exit would go before the at-exit
// handler that stops the thread (it was registered after it), while the
// thread may still be answering.
struct MethodTable {
    std::vector<MethodEntry> served;
    std::vector<std::string_view> unlisted;  // handlers without an entry in the table
};

const MethodTable& method_table() {
    static const MethodTable& table = *[] {
        auto* t = new MethodTable;
        for (auto family : {watch_methods(), result_methods(), heap_methods(), status_methods(),
                            subscription_methods(), break_methods(), code_methods(), name_methods(),
                            profile_methods()})
            for (const MethodEntry& m : family) {
                if (protocol::find(m.name, protocol::Role::agent)) t->served.push_back(m);
                else t->unlisted.push_back(m.name);
            }
        return t;
    }();
    return table;
}

}  // namespace

Session::Session(std::string path)
    : io_(1),
      watches(io_, std::chrono::milliseconds(protocol::watch_interval.fallback)),
      results(io_, std::chrono::milliseconds(protocol::result_interval.fallback)),
      heap(io_, std::chrono::milliseconds(protocol::heap_interval.fallback)),
      path_(std::move(path)),
      socket_(io_) {}

void Session::start() {
    thread_ = std::thread([this] { run(); });
}

void Session::run() {
    try {
        socket_.async_connect(local::endpoint(path_), [this](boost::system::error_code ec) {
            connecting_ = false;
            if (ec) {
                fprintf(
                    stderr,
                    "dorv_agent: no development host at %s (%s); the program runs without one\n",
                    path_.c_str(), ec.message().c_str());
                close();
                return;
            }
            connected();
        });
        io_.run();
    } catch (...) {
        // The agent never takes the program down with it.
    }
    ended_now();
    std::lock_guard<std::mutex> hold(wait_lock_);
    thread_done_ = true;
    wait_cv_.notify_all();
}

// The socket and queue belong to the agent's thread, so closing is posted to it. If the thread
// does not finish within hook_wait_bound it is detached and joined() stays false: the thread may
// then still be using this Session, which must not be destroyed on the strength of stop having
// returned.
void Session::stop() {
    asio::post(io_, [this] {
        close();
        io_.stop();
    });
    std::unique_lock<std::mutex> hold(wait_lock_);
    const bool done = wait_cv_.wait_for(hold, hook_wait_bound, [this] { return thread_done_; });
    hold.unlock();
    if (done) {
        thread_.join();
        joined_ = true;
    } else {
        thread_.detach();
    }
}

void Session::connected() {
    conn_ = std::make_shared<wire::LineConn>(
        std::move(socket_),
        wire::LineConn::Limits{
            .line_cap = wire::request_line_cap,
            .close_above = close_cap,
            .pause_above = notify_cap,
            .drop_above = notify_cap,
            .behind_message =
                "the host fell behind: more than 1 MiB of answers waited unread; closing",
            .read_after_failed_write = false});
    conn_->on_line = [this](std::string_view text) { on_line(text); };
    conn_->on_drained = [this] { flushed(); };
    conn_->on_close = [this] { closed(); };
    send(wire::notification("hello", {{"protocol", wire::protocol_version},
                                      {"pid", static_cast<int64_t>(getpid())}}),
         false);
    for (auto& build : held_)
        if (json::object message = build(); !message.empty()) send(message, false);
    held_.clear();
    if (pending_final_) {
        finishing_ = true;
        if (!send(pending_final_(), false)) flushed();
        pending_final_ = nullptr;
    }
    conn_->start();
}

void Session::final_message(std::function<json::object()> build) {
    if (ended()) return;
    {
        std::lock_guard<std::mutex> hold(wait_lock_);
        drained_ = false;
    }
    asio::post(io_, [this, build = std::move(build)]() mutable {
        if (connecting_) {
            pending_final_ = std::move(build);
            return;
        }
        if (!is_open()) return ended_now();
        finishing_ = true;
        // A message that cannot go (a host that takes nothing more, or a
        // line too long for it) keeps the hook waiting no longer.
        if (!send(build(), false)) flushed();
    });
    std::unique_lock<std::mutex> hold(wait_lock_);
    wait_cv_.wait_for(hold, hook_wait_bound, [this] { return drained_ || thread_done_; });
}

void Session::post(std::function<json::object()> build) {
    if (ended()) return;
    asio::post(io_, [this, build = std::move(build)]() mutable {
        // A stop at the program's first poll point can come before the host
        // has answered: its message waits for the connection.
        if (connecting_) return held_.push_back(std::move(build));
        if (!is_open()) return;
        json::object message = build();
        if (!message.empty()) send(message, false);
    });
}

void Session::on_line(std::string_view text) {
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    boost::system::error_code ec;
    json::value message = json::parse(text, ec);
    if (ec) {
        send(wire::error_response(nullptr, wire::parse_error, "not JSON: " + ec.message()), false);
        return;
    }
    const json::value* id = message.is_object() ? message.as_object().if_contains("id") : nullptr;
    const bool id_usable = id && (id->is_string() || id->is_number() || id->is_null());
    // Answers carry the id as it was written, not as it was parsed.
    const std::string id_text = id_usable ? wire::id_text(text) : std::string();
    if (const char* fault = wire::request_fault(message)) {
        answer(wire::error_response(id_usable ? *id : nullptr, wire::invalid_request, fault),
               id_text);
        return;
    }
    dispatch(message.as_object(), id_text);
}

void Session::dispatch(const json::object& request, std::string_view id_text) {
    const json::value* id = request.if_contains("id");
    const std::string_view name = request.at("method").as_string();
    static const json::object& no_params = *new json::object;  // never destroyed, as the table
    const json::value* params = request.if_contains("params");
    Call call{*this, params ? params->as_object() : no_params, nullptr, 0, {}};
    const MethodEntry* found = nullptr;
    for (const MethodEntry& m : method_table().served)
        if (m.name == name) found = &m;
    if (found == nullptr) {
        const auto& unlisted = method_table().unlisted;
        const bool listed = std::find(unlisted.begin(), unlisted.end(), name) == unlisted.end();
        call.fail(wire::method_not_found,
                  "no method " + std::string(name) +
                      (listed ? "" : " (its handler has no entry in protocol/methods.h)"));
    } else {
        try {
            found->fn(call);
        } catch (const std::exception& e) {
            call.fail(wire::internal_error, e.what());
        }
    }
    if (id == nullptr) return;  // a notification gets no answer
    if (call.error_code != 0)
        answer(wire::error_response(*id, call.error_code, call.error_message), id_text);
    else answer(wire::response(*id, std::move(call.result)), id_text);
}

// The host closes a link whose line passes wire::agent_line_cap, and the
// program would run on unobserved: no such line is written. An answer that
// long becomes an error with the request's id; any other message is dropped
// and counted.
void Session::answer(json::object response, std::string_view id_text) {
    if (!conn_) return;
    const json::value id = response.contains("id") ? response.at("id") : json::value(nullptr);
    std::string text = wire::with_id(std::move(response), id_text);
    if (text.size() > wire::agent_line_cap)
        text = wire::with_id(
            wire::error_response(id, wire::internal_error,
                                 "the answer is " + std::to_string(text.size()) +
                                     " bytes, more than the " +
                                     std::to_string(wire::agent_line_cap) + " a host reads"),
            id_text);
    conn_->send(std::move(text));
}

// A notification is dropped (and counted) while the queue is past notify_cap.
bool Session::send(const json::value& message, bool is_notification) {
    if (!conn_) return false;
    std::string text = json::serialize(message);
    if (text.size() > wire::agent_line_cap) {
        ++dropped_;
        return false;
    }
    return is_notification ? conn_->send_droppable(std::move(text)) : conn_->send(std::move(text));
}

// Wakes a hook waiting for its last message to be written.
void Session::flushed() {
    if (!finishing_) return;
    std::lock_guard<std::mutex> hold(wait_lock_);
    drained_ = true;
    wait_cv_.notify_all();
}

void Session::close() {
    if (conn_) conn_->close();
    closed();
}

void Session::closed() {
    for (Topic* t : {&watches, &results, &heap}) t->timer.cancel();
    ended_now();
}

void Session::ended_now() {
    ended_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> hold(wait_lock_);
    drained_ = true;
    wait_cv_.notify_all();
}

json::object Session::counters() const {
    return {{"queued_bytes", queued()},
            {"queue_cap", close_cap},
            {"notify_cap", notify_cap},
            {"dropped", dropped_ + (conn_ ? conn_->dropped() : 0)},
            {"line_cap", wire::request_line_cap}};
}

// armed keeps a topic from getting two timer chains. Switching a topic off needs nothing here: its
// next tick sees on is false and stops.
void Session::subscribe_changed() {
    if (watches.on && !watches.armed) arm(watches, &Session::poll_watches);
    if (results.on && !results.armed) arm(results, &Session::poll_results);
    if (heap.on && !heap.armed) arm(heap, &Session::poll_heap);
}

// The first poll of a topic comes at once, the later ones every interval.
void Session::arm(Topic& topic, void (Session::*poll)()) {
    const bool first = !topic.armed;
    topic.armed = true;
    topic.timer.expires_after(first ? std::chrono::milliseconds(0) : topic.interval);
    topic.timer.async_wait([this, &topic, poll](boost::system::error_code ec) {
        if (ec || !is_open() || !topic.on) {
            topic.armed = false;
            return;
        }
        (this->*poll)();
        arm(topic, poll);
    });
}

void Session::poll_watches() {
    if (queued() > notify_cap) {
        ++dropped_;
        return forget_watches();  // everything again once the host reads
    }
    json::array changed;
    std::string raw;
    const int32_t count = rd().watch_count();
    for (int32_t i = 0; i < count && i < watch_slots; ++i) {
        json::object entry = read_watch(static_cast<uint32_t>(i), &raw);
        if (raw.empty() || raw == sent_watch_[i]) continue;  // busy, or as sent
        sent_watch_[i] = raw;
        changed.push_back(std::move(entry));
    }
    // A name the full table refused changes no entry, but it is news.
    const bool overflowed = rd().watch_overflowed() != 0;
    if (changed.empty() && overflowed == sent_overflowed_) return;
    sent_overflowed_ = overflowed;
    send(wire::notification("watch/changed",
                            {{"watches", std::move(changed)}, {"overflowed", overflowed}}),
         true);
}

void Session::poll_results() {
    if (queued() > notify_cap || result_number() <= result_seen) return;
    json::object result = take_latest_result();
    if (!result.empty()) send(wire::notification("result/new", std::move(result)), true);
}

json::value Session::latest_result() {
    json::object result = take_latest_result();
    if (!result.empty()) return result;
    uint64_t number = 0;
    if (!read_result(&result, &number) || number == 0) return nullptr;
    result["missed"] = 0;
    return result;
}

void Session::put_ending(json::object& params) {
    params["watches"] = read_all_watches();
    params["watch_overflowed"] = rd().watch_overflowed() != 0;
    params["result"] = latest_result();
    params["heap"] = read_heap(true);
}

json::object Session::take_latest_result() {
    json::object result;
    uint64_t number = 0;
    if (!read_result(&result, &number) || number <= result_seen) return {};
    result["missed"] = number - result_seen - 1;
    result_seen = number;
    return result;
}

void Session::poll_heap() {
    if (queued() > notify_cap) return forget_heap();
    json::object groups = read_heap(heap_live);
    std::string text = json::serialize(groups);
    if (text == sent_heap_) return;
    sent_heap_ = std::move(text);
    send(wire::notification("heap/groups", std::move(groups)), true);
}

}  // namespace dorv::agent
