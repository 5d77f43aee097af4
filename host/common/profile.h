// The profile the host keeps: the agent's profile/samples batches added
// up (counts per stack of function labels, samples, dropped ones, the time
// they span), and what is made of it: each function's self and total share,
// folded stacks, a speedscope file. The core keeps one for the run since it
// started or was reset; the profile command keeps one for its own window.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dorv::host {

namespace json = boost::json;

class ProfileStore {
  public:
    // Distinct stacks kept; the samples of any more count under one stack.
    static constexpr size_t stack_cap = 20000;
    static constexpr size_t location_cap = 20000;

    // Adds one batch; false (and nothing added) when it is not one.
    bool take(const json::object& batch);
    void reset() { *this = ProfileStore(); }
    bool empty() const { return samples_ == 0; }

    // {"samples", "dropped", "kept", "span_ms", "rate_hz", "stacks": [{"frames", "count"}], "locations"}
    json::object snapshot() const;
    // Functions by self share, then total share: {"name", "self", "total"} counts.
    json::array functions() const;
    // "outer;inner;leaf COUNT" lines.
    std::string folded() const;
    // A sampled profile in speedscope's file format.
    json::object speedscope(const std::string& name) const;
    // The summary and the table of functions, as the profile command prints it.
    std::string text() const;

  private:
    std::map<std::vector<std::string>, uint64_t> stacks_;
    std::map<std::string, std::string> locations_;
    uint64_t samples_ = 0, dropped_ = 0, kept_ = 0, span_ms_ = 0;
    int64_t rate_hz_ = 0;
};

}  // namespace dorv::host
