// subscribe and unsubscribe: which records the agent polls for its host,
// and how often. Nothing is read for a topic nobody subscribed to.
//
//   subscribe {"topics": ["watches", "results", "heap"],
//              "watch_interval_ms": 33, "result_interval_ms": 10,
//              "heap_interval_ms": 250, "heap_live": true}
//   unsubscribe {"topics": [...]}      (no topics: all of them)
#include <algorithm>

#include "session.h"

namespace dorv::agent {

namespace {

using protocol::heap_interval, protocol::result_interval, protocol::watch_interval;

// Reads an optional interval, clamped to its limits. False on a wrong type.
bool interval(const json::object& params, const protocol::Interval& limits, Topic& topic) {
    const auto* v = params.if_contains(limits.key);
    if (v == nullptr) return true;
    if (!v->is_int64() && !v->is_uint64()) return false;
    const int64_t ms = v->is_int64()
                           ? v->as_int64()
                           : static_cast<int64_t>(std::min<uint64_t>(v->as_uint64(), 1u << 30));
    topic.interval = std::chrono::milliseconds(std::clamp<int64_t>(ms, limits.lo, limits.hi));
    return true;
}

// The agent's topics, in the table's order.
std::array<Topic*, protocol::agent_topics> topics_of(Session& s) {
    return {&s.watches, &s.results, &s.heap};
}

Topic* topic_named(Session& s, std::string_view name) {
    for (unsigned i = 0; i < protocol::agent_topics; ++i)
        if (protocol::topics[i] == name) return topics_of(s)[i];
    return nullptr;
}

// The topics named in params, or every topic when all_by_default and none is named.
bool topics(Call& call, bool all_by_default, std::vector<Topic*>& out) {
    const auto* list = call.params.if_contains("topics");
    if (list == nullptr) {
        if (!all_by_default) {
            call.fail(wire::invalid_params, "\"topics\" is required");
            return false;
        }
        const auto all = topics_of(call.session);
        out.assign(all.begin(), all.end());
        return true;
    }
    if (!list->is_array()) {
        call.fail(wire::invalid_params, "\"topics\" must be an array of names");
        return false;
    }
    for (const auto& item : list->as_array()) {
        Topic* t = item.is_string() ? topic_named(call.session, item.as_string()) : nullptr;
        if (t == nullptr) {
            call.fail(wire::invalid_params, "topics are \"watches\", \"results\" and \"heap\"");
            return false;
        }
        out.push_back(t);
    }
    return true;
}

json::array names_on(Session& s) {
    json::array on;
    for (unsigned i = 0; i < protocol::agent_topics; ++i)
        if (topics_of(s)[i]->on) on.push_back(json::string(protocol::topics[i]));
    return on;
}

void subscribe(Call& call) {
    std::vector<Topic*> chosen;
    if (!topics(call, false, chosen)) return;
    Session& s = call.session;
    if (!interval(call.params, watch_interval, s.watches) ||
        !interval(call.params, result_interval, s.results) ||
        !interval(call.params, heap_interval, s.heap))
        return call.fail(wire::invalid_params, "intervals are whole numbers of milliseconds");
    if (const auto* live = call.params.if_contains("heap_live")) {
        if (!live->is_bool())
            return call.fail(wire::invalid_params, "\"heap_live\" must be true or false");
        if (s.heap_live != live->as_bool()) s.forget_heap();
        s.heap_live = live->as_bool();
    }
    for (Topic* t : chosen) {
        if (t->on) continue;
        t->on = true;
        // A new subscriber gets everything once, then changes.
        if (t == &s.watches) s.forget_watches();
        if (t == &s.heap) s.forget_heap();
        // Results go on from the last one sent: the latest is sent at once
        // when it is newer, with missed counting those the buffer no longer holds.
    }
    s.subscribe_changed();
    call.result = json::object{{"topics", names_on(s)}, {"result_number", result_number()}};
}

void unsubscribe(Call& call) {
    std::vector<Topic*> chosen;
    if (!topics(call, true, chosen)) return;
    for (Topic* t : chosen) t->on = false;
    call.session.subscribe_changed();
    call.result = json::object{{"topics", names_on(call.session)}};
}

constexpr MethodEntry methods[] = {{"subscribe", subscribe}, {"unsubscribe", unsubscribe}};

}  // namespace

std::span<const MethodEntry> subscription_methods() { return methods; }

}  // namespace dorv::agent
