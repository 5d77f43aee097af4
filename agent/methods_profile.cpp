// The live profiler: the agent's thread samples the frame chain at a rate
// the host chooses, counts each distinct stack, and every interval sends
// what it counted and forgets it. Nothing runs while the host has not
// asked (profile/start) or once it has stopped asking (profile/stop, or
// the connection's end), and the counts never outgrow one interval.
//
//   profile/start {"rate_hz": 1000, "interval_ms": 250}
//   profile/stop                     (the batch so far is sent first)
//   profile/reset                    (the batch so far is forgotten)
//   notification profile/samples {"rate_hz", "span_ms", "samples", "dropped",
//       "stacks": [{"frames": [outermost ... innermost], "count"}],
//       "locations": {label: location text}}
#include <algorithm>
#include <memory>
#include <unordered_map>

#include "protocol/methods.h"
#include "sampler.h"
#include "session.h"

namespace dorv::agent {

namespace {

using protocol::Interval;
constexpr const Interval& rate_limits = protocol::profile_rate;
constexpr const Interval& interval_limits = protocol::profile_interval;
// Distinct stacks in one batch; the samples of any more are counted under
// one stack of their own, so a batch stays a few hundred KiB at most.
constexpr size_t batch_stack_cap = 4095;

using clock = std::chrono::steady_clock;

struct Run : std::enable_shared_from_this<Run> {
    explicit Run(Session& s)
        : session(s), tick(s.context()), flush(s.context()), sampler(rd().frame_head) {}
    Session& session;
    asio::steady_timer tick, flush;
    Sampler sampler;
    int64_t rate_hz = rate_limits.fallback;
    int64_t interval_ms = interval_limits.fallback;
    clock::time_point next_tick, batch_start;
    bool running = false;
    // The batch: counts by stack (the label ids' bytes), and its totals.
    std::unordered_map<std::string, uint64_t> counts;
    uint64_t samples = 0, dropped = 0, overflow = 0;
    std::vector<uint32_t> stack;
    std::string key;

    clock::duration period() const { return std::chrono::nanoseconds(1000000000 / rate_hz); }

    void start() {
        running = true;
        batch_start = clock::now();
        next_tick = batch_start;
        arm_tick();
        arm_flush();
    }
    void stop() {
        if (!running) return;
        send_batch();
        running = false;
        tick.cancel();
        flush.cancel();
    }
    // Ticks keep to the rate's grid; one that comes late is not made up
    // for, so a busy agent samples less instead of in bursts.
    void arm_tick() {
        tick.expires_at(next_tick);
        tick.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || !self->running) return;
            if (!self->session.is_open()) return void(self->running = false);
            self->sample();
            const auto now = clock::now();
            self->next_tick += self->period();
            if (self->next_tick <= now) self->next_tick = now + self->period();
            self->arm_tick();
        });
    }
    void arm_flush() {
        flush.expires_at(batch_start + std::chrono::milliseconds(interval_ms));
        flush.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || !self->running || !self->session.is_open()) return;
            self->send_batch();
            self->arm_flush();
        });
    }
    void sample() {
        ++samples;
        if (!sampler.take(stack)) {
            ++dropped;
            return;
        }
        key.assign(reinterpret_cast<const char*>(stack.data()), stack.size() * sizeof(uint32_t));
        if (auto it = counts.find(key); it != counts.end()) {
            ++it->second;
        } else if (counts.size() < batch_stack_cap) {
            counts.emplace(key, 1);
        } else {
            ++overflow;
        }
    }
    void forget() {
        counts.clear();
        samples = dropped = overflow = 0;
        batch_start = clock::now();
    }
    void send_batch() {
        const auto now = clock::now();
        const auto span =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - batch_start).count();
        json::array stacks;
        json::object locations;
        for (const auto& [ids_bytes, count] : counts) {
            json::array frames;
            const auto* ids = reinterpret_cast<const uint32_t*>(ids_bytes.data());
            for (size_t i = 0; i < ids_bytes.size() / sizeof(uint32_t); ++i) {
                const std::string& label = sampler.label(ids[i]);
                frames.push_back(json::string(label));
                if (!sampler.location(ids[i]).empty() && !locations.contains(label))
                    locations[label] = sampler.location(ids[i]);
            }
            stacks.push_back(json::object{{"frames", std::move(frames)}, {"count", count}});
        }
        if (overflow > 0)
            stacks.push_back(
                json::object{{"frames", json::array{"(other stacks)"}}, {"count", overflow}});
        if (samples > 0)
            session.notify(
                wire::notification("profile/samples", {{"rate_hz", rate_hz},
                                                       {"span_ms", span},
                                                       {"samples", samples},
                                                       {"dropped", dropped},
                                                       {"stacks", std::move(stacks)},
                                                       {"locations", std::move(locations)}}));
        forget();
        batch_start = now;
    }
};

// The run of the session that is open now; its timers hold it while it runs.
std::weak_ptr<Run> current;
Session* current_session = nullptr;

bool read_limit(Call& call, const Interval& limits, int64_t* out) {
    const auto* v = call.params.if_contains(limits.key);
    if (v == nullptr) return true;
    if (!v->is_int64() && !v->is_uint64()) {
        call.fail(wire::invalid_params,
                  "\"" + std::string(limits.key) + "\" must be a whole number");
        return false;
    }
    const int64_t n = v->is_int64() ? v->as_int64() : limits.hi;
    *out = std::clamp<int64_t>(n, limits.lo, limits.hi);
    return true;
}

std::shared_ptr<Run> run_of(Session& s) {
    auto run = current.lock();
    return run && current_session == &s ? run : nullptr;
}

void profile_start(Call& call) {
    auto run = run_of(call.session);
    int64_t rate = run ? run->rate_hz : rate_limits.fallback;
    int64_t interval = run ? run->interval_ms : interval_limits.fallback;
    if (!read_limit(call, rate_limits, &rate) || !read_limit(call, interval_limits, &interval))
        return;
    if (!run) {
        run = std::make_shared<Run>(call.session);
        if (std::string why; !run->sampler.usable(&why))
            return call.fail(wire::internal_error, why);
        current = run;
        current_session = &call.session;
    }
    const bool rate_changed = run->running && run->rate_hz != rate;
    run->rate_hz = rate;
    run->interval_ms = interval;
    if (!run->running) {
        run->start();
    } else if (rate_changed) {
        run->send_batch();  // a batch is at one rate
        run->next_tick = clock::now();
        run->tick.cancel();
        run->arm_tick();
    }
    call.result = json::object{{"running", true}, {"rate_hz", rate}, {"interval_ms", interval}};
}

void profile_stop(Call& call) {
    if (auto run = run_of(call.session)) run->stop();
    call.result = json::object{{"running", false}};
}

void profile_reset(Call& call) {
    auto run = run_of(call.session);
    if (run) run->forget();
    call.result = json::object{{"running", run && run->running}};
}

constexpr MethodEntry methods[] = {{"profile/start", profile_start},
                                   {"profile/stop", profile_stop},
                                   {"profile/reset", profile_reset}};

}  // namespace

std::span<const MethodEntry> profile_methods() { return methods; }

}  // namespace dorv::agent
