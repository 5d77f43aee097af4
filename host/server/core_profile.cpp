// The core's side of the profiler: the agent samples only while some view
// follows the topic "profile" (or run --profile asked), at the highest rate
// any of them asked for, and stops as soon as none does.
#include "server/core.h"

namespace dorv::host {

void Core::send_profile_wish() {
    int rate = profile_always_hz;
    for (const auto& [id, view] : views_)
        if (view.wants.topics & Topic::profile) rate = std::max(rate, view.wants.profile_rate_hz);
    if (!agent_connected() || rate == profile_asked_) return;
    profile_asked_ = rate;
    if (rate == 0) call_agent("profile/stop", {}, [](const json::object&) {});
    else call_agent("profile/start", {{"rate_hz", rate}}, [](const json::object&) {});
}

// Empties the host's profile and the agent's batch under way, and tells
// every view (and the record) that the counts start again.
void Core::reset_profile(std::function<void(const json::object&)> done) {
    profile.reset();
    const json::object message = wire::notification("profile/reset", {});
    publish(Topic::profile, message);
    if (!agent_connected()) return done(json::object{});
    call_agent("profile/reset", {}, std::move(done));
}

}  // namespace dorv::host
