// The host's core: the agent link, the state kept about the program, and
// the union of what the views subscribed to.
#include "server/core.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "server/agent_shapes.h"

namespace dorv::host {

namespace {

constexpr size_t agent_queue_cap = 4 << 20;

json::object gone(std::string_view why) {
    return wire::error_response(nullptr, wire::program_gone, why);
}

}  // namespace

void Core::attach_agent(local::socket socket) {
    agent_ = std::make_shared<LineConn>(std::move(socket),
                                        LineConn::Limits{wire::agent_line_cap, agent_queue_cap});
    agent_->on_line = [this](std::string_view text) { on_agent_line(text); };
    agent_->on_close = [this] {
        auto waiting = std::move(pending_);
        pending_.clear();
        asked_ = {};
        break_asked_ = -1;
        profile_asked_ = 0;
        stopped_.clear();
        alive_.cancel();
        for (auto& [id, call] : waiting) call.done(gone("the program's connection closed"));
        publish(0, wire::notification("disconnected", {}), false);
    };
    agent_->start();
}

void Core::call_agent(std::string_view method, json::object params, Reply done) {
    if (!agent_connected()) {
        done(gone(ended_ ? "the program has ended" : "the program is not connected"));
        return;
    }
    const int64_t id = next_id_++;
    std::string line = json::serialize(wire::request(id, method, std::move(params)));
    // The agent closes a link whose line passes its cap, and the host drops
    // one whose queue passes agent_queue_cap: a request that would do either
    // is refused here, and the link stays.
    if (line.size() > wire::request_line_cap) {
        done(wire::error_response(nullptr, wire::invalid_params,
                                  "the request is " + std::to_string(line.size()) +
                                      " bytes as passed on, more than the " +
                                      std::to_string(wire::request_line_cap) +
                                      " the program takes"));
        return;
    }
    if (agent_->queued() + line.size() + 1 > agent_queue_cap) {
        done(wire::error_response(nullptr, wire::internal_error,
                                  "the program is " + std::to_string(agent_->queued()) +
                                      " bytes of requests behind; try again"));
        return;
    }
    pending_[id] = Pending{std::string(method), std::move(done)};
    agent_->send(std::move(line));
}

// Every line is checked against the shape of its kind before anything of it
// is kept, forwarded or read: a malformed one is said once on stderr (the
// first of each kind, with where it is wrong) and dropped, and a malformed
// answer reaches its caller as an internal error.
void Core::on_agent_line(std::string_view text) {
    boost::system::error_code ec;
    json::value message = json::parse(text, ec);
    if (ec || !message.is_object()) return malformed("line", ec ? "not JSON" : "not an object");
    if (!wire::all_finite(message)) return malformed("line", "a number out of range");
    const json::object& obj = message.as_object();
    if (const auto* method = obj.if_contains("method"); method && method->is_string()) {
        static const json::object none;
        const auto* params = obj.if_contains("params");
        if (params && !params->is_object())
            return malformed(method->as_string(), "params: not an object");
        on_notification(method->as_string(), params ? params->as_object() : none);
        return;
    }
    const auto* id = obj.if_contains("id");
    if (id == nullptr || !id->is_int64()) {
        // The agent's word on why it closes (a host that fell behind, a line too long).
        const auto* error = obj.if_contains("error");
        if (error && error_fault(*error).empty() && id && id->is_null())
            return malformed("", "the program's agent says: " +
                                     std::string(error->as_object().at("message").as_string()));
        return malformed("answer", "no id of a request the host sent");
    }
    auto it = pending_.find(id->as_int64());
    if (it == pending_.end()) return malformed("answer", "no id of a request the host sent");
    Pending call = std::move(it->second);
    pending_.erase(it);
    const json::value* result = obj.if_contains("result");
    const json::value* error = obj.if_contains("error");
    std::string fault = (result == nullptr) == (error == nullptr)
                            ? "neither a result nor an error, or both"
                        : result ? result_fault(call.method, *result)
                                 : error_fault(*error);
    if (!fault.empty()) {
        malformed("answer to " + call.method, fault);
        return call.done(wire::error_response(
            nullptr, wire::internal_error,
            "the program's agent gave a malformed answer to " + call.method + " (" + fault + ")"));
    }
    call.done(obj);
}

void Core::malformed(std::string_view kind, std::string_view why) {
    if (kind.empty()) {
        fprintf(stderr, "dorv-host: %.*s\n", static_cast<int>(why.size()), why.data());
        return;
    }
    if (!malformed_said_.insert(std::string(kind)).second) return;
    fprintf(stderr,
            "dorv-host: ignored a malformed %.*s from the program's agent: %.*s (later ones of "
            "this kind are "
            "ignored without a word)\n",
            static_cast<int>(kind.size()), kind.data(), static_cast<int>(why.size()), why.data());
}

// The table's overflow flag, as the agent last said it; it never clears.
void Core::take_overflow(const json::object& params, std::string_view key) {
    if (const auto* flag = params.if_contains(key); flag && flag->is_bool() && flag->as_bool())
        watch_overflowed_ = true;
}

void Core::take_watches(const json::array& list, json::array* changed) {
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        // A whole number of the table's range; anything else from the
        // program is ignored (it would not convert, or names no entry).
        const auto* index = item.as_object().if_contains("index");
        if (index == nullptr || !index->is_int64() || index->as_int64() < 0 ||
            index->as_int64() >= 64)
            continue;
        if (item.as_object().if_contains("kind") && item.as_object().at("kind") == "busy") continue;
        json::object& held = watches_[index->to_number<int64_t>()];
        if (changed && held != item.as_object()) changed->push_back(item);
        held = item.as_object();
    }
}

// A result newer than the latest goes into the transcript and to the views
// of results; an older or repeated one (the end of a run repeats the latest)
// is not kept twice.
bool Core::take_result(const json::object& params, const json::object* message) {
    // Status and the transcript read the number: a result without a whole,
    // non-negative one is not kept.
    const auto* number = params.if_contains("number");
    if (number == nullptr ||
        !(number->is_uint64() || (number->is_int64() && number->as_int64() >= 0)))
        return false;
    const auto* latest = latest_result_.if_contains("number");
    if (latest && latest->to_number<uint64_t>() >= number->to_number<uint64_t>() &&
        number->to_number<uint64_t>() > 0)
        return false;
    latest_result_ = params;
    const auto* text = params.if_contains("text");
    const size_t bytes = text && text->is_string() ? text->as_string().size() : 0;
    transcript_.push_back(params);
    transcript_bytes_ += bytes;
    while (transcript_.size() > result_history ||
           (transcript_bytes_ > result_history_bytes && transcript_.size() > 1)) {
        const auto* old = transcript_.front().if_contains("text");
        transcript_bytes_ -= old && old->is_string() ? old->as_string().size() : 0;
        transcript_.pop_front();
    }
    publish(Topic::results, message ? *message : wire::notification("result/new", params));
    return true;
}

// The last message of a run (exited, trap, postmortem) carries the watches
// as they were, the latest result and the live heap: what changed reaches
// the views that follow them (and the record), before the end itself.
void Core::take_ending(const json::object& params) {
    take_overflow(params, "watch_overflowed");
    if (const auto* list = params.if_contains("watches"); list && list->is_array()) {
        json::array changed;
        take_watches(list->as_array(), &changed);
        if (!changed.empty())
            publish(Topic::watches,
                    wire::notification("watch/changed", {{"watches", std::move(changed)}}));
    }
    if (const auto* result = params.if_contains("result"); result && result->is_object())
        take_result(result->as_object());
    if (const auto* heap = params.if_contains("heap"); heap && heap->is_object())
        heap_live_ = heap->as_object();
}

void Core::on_notification(std::string_view method, const json::object& params) {
    if (std::string fault = notification_fault(method, params); !fault.empty())
        return malformed(method, fault);
    const json::object message = wire::notification(method, params);
    if (method == "hello") {
        ever_connected_ = true;
        publish(0, message, false);
        send_break_wish(true);
        resubscribe(nullptr);
    } else if (method == "watch/changed") {
        if (const auto* list = params.if_contains("watches"); list && list->is_array())
            take_watches(list->as_array());
        take_overflow(params, "overflowed");
        publish(Topic::watches, message);
    } else if (method == "result/new") {
        if (!take_result(params, &message)) publish(0, message, false);
    } else if (method == "heap/groups") {
        const auto* live = params.if_contains("live");
        (live && live->is_bool() && !live->as_bool() ? heap_all_ : heap_live_) = params;
        publish(Topic::heap, message);
    } else if (method == "profile/samples") {
        if (profile.take(params)) publish(Topic::profile, message);
    } else if (method == "profile/reset") {  // a reset, recorded and replayed
        profile.reset();
        publish(Topic::profile, message);
    } else if (method == "code/switched") {
        publish(0, message);
    } else if (method == "trap") {
        trap_ = params;
        postmortem_ = params;
        postmortem_["reason"] = "trap";
        take_ending(params);
        publish(0, message);
    } else if (method == "postmortem") {
        postmortem_ = params;
        take_ending(params);
        publish(0, message);
    } else if (method == "stopped") {
        stopped_ = params;
        keep_alive();
        publish(0, message);
    } else if (method == "resumed") {
        stopped_.clear();
        alive_.cancel();
        publish(0, message);
    } else if (method == "exited") {
        if (const auto* leaks = params.if_contains("leaks"); leaks && leaks->is_object())
            leaks_ = leaks->as_object();
        take_ending(params);
        if (const auto* status = params.if_contains("status")) agent_exit_status_ = *status;
        publish(0, message,
                false);  // the views hear of the end from the host, once its streams are drained
    } else {
        publish(0, message, false);
    }
}

// A sink may drop its own view (a peer that let its queue overflow), so the
// walk goes by id over a copy of the ids, never by a map iterator. The text
// is made once, for the first view that gets the message, and shared.
void Core::publish(unsigned topic, const json::object& message, bool for_views) {
    std::vector<int> ids;
    ids.reserve(views_.size());
    for (const auto& [id, view] : views_) ids.push_back(id);
    Note note{message, nullptr};
    for (const int id : ids) {
        auto it = views_.find(id);
        if (it == views_.end()) continue;
        const View& view = it->second;
        if (!view.wants.every_event) {
            if (!for_views || (topic != 0 && (view.wants.topics & topic) == 0)) continue;
            if (topic == Topic::heap) {
                const auto* live = message.at("params").as_object().if_contains("live");
                if (live && live->is_bool() && live->as_bool() != view.wants.heap_live) continue;
            }
        }
        if (note.text == nullptr)
            note.text = std::make_shared<const std::string>(json::serialize(message));
        Sink sink = view.sink;  // the view may go while its sink runs
        sink(note);
    }
}

int Core::add_view(Sink sink, ViewWants wants, std::function<size_t()> pending) {
    const int id = next_view_++;
    views_[id] = View{std::move(sink), {}, std::move(pending)};
    if (wants.topics != 0 || wants.break_unhandled || wants.every_event)
        set_wants(id, wants, nullptr);
    return id;
}

size_t Core::views_pending() const {
    size_t bytes = 0;
    for (const auto& [id, view] : views_)
        if (view.pending) bytes += view.pending();
    return bytes;
}

size_t Core::view_count() const {
    size_t n = 0;
    for (const auto& [id, view] : views_) n += view.wants.every_event ? 0 : 1;
    return n;
}

void Core::remove_view(int view) {
    if (views_.erase(view) == 0) return;
    send_break_wish(false);
    resubscribe(nullptr);
}

void Core::set_wants(int view, ViewWants wants, std::function<void()> done) {
    auto it = views_.find(view);
    if (it == views_.end()) return;
    it->second.wants = wants;
    send_break_wish(false);
    resubscribe(std::move(done));
}

// Tells the agent whether to stop on unhandled errors: on when run asked or
// any view does. Sent at every hello, so that the agent knows soon after it
// connects (an error before that waits a little for this word).
void Core::send_break_wish(bool always) {
    bool want = break_on_errors;
    for (const auto& [id, view] : views_) want = want || view.wants.break_unhandled;
    if (!agent_connected() || (!always && break_asked_ == (want ? 1 : 0))) return;
    break_asked_ = want ? 1 : 0;
    call_agent("break/set", {{"unhandled", want}}, [](const json::object&) {});
}

// While the program is stopped the agent parks it only as long as it hears
// from the host; a ping a second keeps it parked for as long as it takes.
void Core::keep_alive() {
    alive_.expires_after(std::chrono::seconds(1));
    alive_.async_wait([this](boost::system::error_code ec) {
        if (ec || stopped_.empty() || !agent_connected()) return;
        call_agent("ping", {}, [](const json::object&) {});
        keep_alive();
    });
}

// Subscribes the agent to the union of the views' topics at the fastest
// interval any of them asked for; heap groups are live ones unless every
// view that follows the heap asked for all.
void Core::resubscribe(std::function<void()> done) {
    ViewWants all;
    all.watch_interval_ms = all.result_interval_ms = all.heap_interval_ms = 1 << 20;
    bool any_live = false, any_heap = false;
    for (const auto& [id, view] : views_) {
        const ViewWants& w = view.wants;
        all.topics |= w.topics;
        if (w.topics & Topic::watches)
            all.watch_interval_ms = std::min(all.watch_interval_ms, w.watch_interval_ms);
        if (w.topics & Topic::results)
            all.result_interval_ms = std::min(all.result_interval_ms, w.result_interval_ms);
        if (w.topics & Topic::heap) {
            all.heap_interval_ms = std::min(all.heap_interval_ms, w.heap_interval_ms);
            any_heap = true;
            any_live = any_live || w.heap_live;
        }
    }
    all.heap_live = !any_heap || any_live;
    send_profile_wish();
    if (!agent_connected()) {
        if (done) done();
        return;
    }
    // Watches and results are followed for the core itself, at their
    // default intervals unless a view asked for faster.
    if (!(all.topics & Topic::watches)) all.watch_interval_ms = ViewWants{}.watch_interval_ms;
    if (!(all.topics & Topic::results)) all.result_interval_ms = ViewWants{}.result_interval_ms;
    all.topics |= Topic::watches | Topic::results;
    const unsigned agent_topics = Topic::watches | Topic::results | Topic::heap;
    const unsigned want = all.topics & agent_topics, had = asked_.topics & agent_topics;
    const bool same =
        want == had &&
        (want & Topic::watches ? all.watch_interval_ms == asked_.watch_interval_ms : true) &&
        (want & Topic::results ? all.result_interval_ms == asked_.result_interval_ms : true) &&
        (want & Topic::heap
             ? all.heap_interval_ms == asked_.heap_interval_ms && all.heap_live == asked_.heap_live
             : true);
    asked_ = all;
    if (same) {
        if (done) done();
        return;
    }
    auto names = [](unsigned topics) { return topic_names(topics); };
    if (had & ~want)
        call_agent("unsubscribe", {{"topics", names(had & ~want)}}, [](const json::object&) {});
    if (want == 0) {
        if (done) done();
        return;
    }
    json::object params{{"topics", names(want)}};
    if (want & Topic::watches) params["watch_interval_ms"] = all.watch_interval_ms;
    if (want & Topic::results) params["result_interval_ms"] = all.result_interval_ms;
    if (want & Topic::heap) {
        params["heap_interval_ms"] = all.heap_interval_ms;
        params["heap_live"] = all.heap_live;
    }
    call_agent("subscribe", std::move(params), [done = std::move(done)](const json::object&) {
        if (done) done();
    });
}

void Core::program_output(int fd, std::string_view bytes) {
    output_.append(bytes);
    output_total_ += bytes.size();
    if (output_.size() > output_history) output_.erase(0, output_.size() - output_history);
    if (views_.empty()) return;
    json::object params{{"stream", fd == 1 ? "stdout" : "stderr"}};
    wire::put_text(params, "text", bytes);
    publish(Topic::output, wire::notification("output", std::move(params)));
}

void Core::replay_event(const json::object& event) {
    const auto* method = event.if_contains("method");
    if (method == nullptr || !method->is_string()) return;
    static const json::object none;
    const auto* p = event.if_contains("params");
    const json::object& params = p && p->is_object() ? p->as_object() : none;
    const std::string_view name = method->as_string();
    if (name == "output") {
        const auto* stream = params.if_contains("stream");
        program_output(stream && *stream == "stderr" ? 2 : 1, wire::get_text(params, "text"));
    } else if (name == "exited" && params.contains("code")) {  // the host's own word on the end
        // Its leaks and watches have the agent's shapes.
        if (std::string fault = notification_fault("exited", params); !fault.empty())
            return malformed("exited", fault);
        const auto number = [&](std::string_view key) {
            const auto* v = params.if_contains(key);
            return v && v->is_int64() ? static_cast<int>(v->as_int64()) : -1;
        };
        const int signal = number("signal"), status = number("status");
        ended_ = true;
        wait_status_ = signal > 0 ? signal : (status >= 0 ? status : number("code")) << 8;
        if (const auto* leaks = params.if_contains("leaks"); leaks && leaks->is_object())
            leaks_ = leaks->as_object();
        if (const auto* list = params.if_contains("watches"); list && list->is_array())
            take_watches(list->as_array());
        take_overflow(params, "watch_overflowed");
        if (const auto* result = params.if_contains("result"); result && result->is_object())
            take_result(result->as_object());
        publish(0, wire::notification("exited", params));
    } else if (name != "disconnected" && name != "record/start" && name != "code/loaded") {
        on_notification(name, params);
    }
}

int Core::exit_code() const {
    if (!ended_) return 0;
    if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
    if (WIFSIGNALED(wait_status_)) return 128 + WTERMSIG(wait_status_);
    return 1;
}

void Core::program_ended(int wait_status) {
    ended_ = true;
    wait_status_ = wait_status;
    json::object params;
    params["code"] = exit_code();
    if (WIFEXITED(wait_status)) params["status"] = WEXITSTATUS(wait_status);
    else params["status"] = nullptr;
    params["signal"] =
        WIFSIGNALED(wait_status) ? json::value(WTERMSIG(wait_status)) : json::value(nullptr);
    params["trapped"] = !trap_.empty();
    if (const auto* name = trap_.if_contains("name")) params["trap"] = *name;
    params["leaks"] = leaks_.empty() ? json::value(nullptr) : json::value(leaks_);
    params["watches"] = watches_snapshot().at("watches");
    params["watch_overflowed"] = watch_overflowed_;
    params["result"] = latest_result_.at("number").to_number<uint64_t>() > 0
                           ? json::value(latest_result_)
                           : json::value(nullptr);
    params["connected"] = ever_connected_;
    publish(0, wire::notification("exited", std::move(params)));
}

json::object Core::status() const {
    json::array args;
    for (const auto& a : argv) args.push_back(json::string(a));
    json::object program{{"pid", static_cast<int64_t>(pid)},
                         {"argv", std::move(args)},
                         {"state", !ended_          ? (stopped_.empty() ? "running" : "stopped")
                                   : !trap_.empty() ? "trapped"
                                                    : "exited"}};
    if (ended_) program["code"] = exit_code();
    if (!trap_.empty()) program["trap"] = trap_;
    return {{"host_pid", static_cast<int64_t>(getpid())},
            {"program", std::move(program)},
            {"agent",
             {{"connected", agent_connected()},
              {"ever_connected", ever_connected_},
              {"socket", agent_socket}}},
            {"host_socket", host_socket},
            {"views", view_count()},
            {"result_number", latest_result_.at("number")},
            {"watch_count", watches_.size()},
            {"output_bytes", output_total_}};
}

json::object Core::watches_snapshot() const {
    json::array list;
    for (const auto& [index, entry] : watches_) list.push_back(entry);
    return {{"watches", std::move(list)}, {"overflowed", watch_overflowed_}};
}

json::array Core::result_transcript(uint64_t after) const {
    json::array list;
    for (const auto& r : transcript_)
        if (r.at("number").to_number<uint64_t>() > after) list.push_back(r);
    return list;
}

json::object Core::heap_snapshot(bool live) const {
    if (live && ended_ && !leaks_.empty()) return leaks_;
    const json::object& cached = live ? heap_live_ : heap_all_;
    if (!cached.empty()) return cached;
    return {
        {"live", live}, {"groups", json::array{}}, {"blocks", 0}, {"bytes", 0}, {"stale", true}};
}

json::object Core::output_snapshot() const {
    json::object out{{"total_bytes", output_total_}};
    wire::put_text(out, "text", output_);
    return out;
}

}  // namespace dorv::host
