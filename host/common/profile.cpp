// The profile the host keeps, and its views; profile.h says what each holds.
#include "common/profile.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace dorv::host {

namespace {

// Boost.JSON parses an integer that fits as int64 and a larger one as uint64, so both are
// accepted. A missing, negative or fractional value gives false and leaves *out as it was.
bool whole(const json::value* v, uint64_t* out) {
    if (v == nullptr) return false;
    if (v->is_uint64()) *out = v->as_uint64();
    else if (v->is_int64() && v->as_int64() >= 0) *out = static_cast<uint64_t>(v->as_int64());
    else return false;
    return true;
}

// A label as one field of a folded line: ';' separates frames there, and
// a line ends at a newline.
std::string folded_name(const std::string& label) {
    std::string out = label;
    // Each replaced character gives exactly one other, so "a;b" becomes "a:b" and the label keeps
    // its length.
    for (char& c : out)
        if (c == ';') c = ':';
        else if (c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace

// Works in two passes: the first copies every stack into a local list and can still refuse the
// batch, the second merges that list into the totals. A return of false therefore leaves the store
// exactly as it was.
bool ProfileStore::take(const json::object& batch) {
    uint64_t samples = 0, dropped = 0, span = 0;
    const auto* stacks = batch.if_contains("stacks");
    // dropped > samples is refused here so that the unsigned samples - dropped further down cannot
    // wrap to a huge number.
    if (!whole(batch.if_contains("samples"), &samples) ||
        !whole(batch.if_contains("dropped"), &dropped) ||
        !whole(batch.if_contains("span_ms"), &span) || dropped > samples || stacks == nullptr ||
        !stacks->is_array())
        return false;
    // Checked whole before anything is added.
    std::vector<std::pair<std::vector<std::string>, uint64_t>> counted;
    uint64_t kept = 0;
    for (const auto& item : stacks->as_array()) {
        const auto* entry = item.if_object();
        const auto* frames = entry ? entry->if_contains("frames") : nullptr;
        uint64_t count = 0;
        // An empty stack is refused because functions() takes names.back() of every stored stack.
        if (frames == nullptr || !frames->is_array() || frames->as_array().empty() ||
            !whole(entry->if_contains("count"), &count))
            return false;
        std::vector<std::string> names;
        for (const auto& f : frames->as_array()) {
            if (!f.is_string()) return false;
            names.emplace_back(f.as_string());
        }
        kept += count;
        counted.emplace_back(std::move(names), count);
    }
    // The counts may add up to less than the samples that were not dropped, but not to more. With
    // 100 samples and 10 dropped, counts of 60 and 30 pass, while 60 and 31 refuse the batch.
    if (kept > samples - dropped) return false;
    for (auto& [names, count] : counted) {
        // A stack already known keeps counting when the map is full; a new one then goes to the
        // shared one-frame stack. The map so holds at most stack_cap + 1 entries, and the counts
        // in it still add up to kept_.
        auto it = stacks_.find(names);
        if (it != stacks_.end()) it->second += count;
        else if (stacks_.size() < stack_cap) stacks_.emplace(std::move(names), count);
        else stacks_[{"(other stacks)"}] += count;
    }
    if (const auto* where = batch.if_contains("locations"); where && where->is_object())
        for (const auto& [label, loc] : where->as_object())
            if (loc.is_string() && locations_.size() < location_cap)
                locations_[std::string(label)] = loc.as_string();
    // These sums come after the last possible refusal. The rate below is replaced rather than
    // added, and a batch without one keeps the earlier rate.
    samples_ += samples;
    dropped_ += dropped;
    kept_ += kept;
    span_ms_ += span;
    if (const auto* rate = batch.if_contains("rate_hz"); rate && rate->is_int64())
        rate_hz_ = rate->as_int64();
    return true;
}

// The result uses the keys and shapes that take() reads, so the two must change together; "kept"
// is extra there, since take() counts it anew from the stacks.
json::object ProfileStore::snapshot() const {
    json::array stacks;
    for (const auto& [names, count] : stacks_) {
        json::array frames;
        for (const auto& n : names) frames.push_back(json::string(n));
        stacks.push_back(json::object{{"frames", std::move(frames)}, {"count", count}});
    }
    json::object locations;
    for (const auto& [label, loc] : locations_) locations[label] = loc;
    return {{"samples", samples_},
            {"dropped", dropped_},
            {"kept", kept_},
            {"span_ms", span_ms_},
            {"rate_hz", rate_hz_},
            {"stacks", std::move(stacks)},
            {"locations", std::move(locations)}};
}

// Self counts go to the last frame of a stack, total counts to every distinct function in it. For
// "a;b;a" with 3 samples and "a;b" with 2, a gets self 3 and total 5, b gets self 2 and total 5.
json::array ProfileStore::functions() const {
    struct Counts {
        uint64_t self = 0, total = 0;
    };
    std::map<std::string, Counts> by_name;
    for (const auto& [names, count] : stacks_) {
        by_name[names.back()].self += count;
        // A function counts once per sample however often it recurs.
        for (const auto& n : std::set<std::string>(names.begin(), names.end()))
            by_name[n].total += count;
    }
    std::vector<std::pair<std::string, Counts>> rows(by_name.begin(), by_name.end());
    // The rows come out of the map in name order and the sort is stable, so functions with equal
    // counts stay alphabetical.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.self != b.second.self ? a.second.self > b.second.self
                                              : a.second.total > b.second.total;
    });
    json::array out;
    for (const auto& [name, c] : rows) {
        json::object row{{"name", name}, {"self", c.self}, {"total", c.total}};
        // Without kept samples the shares are left out rather than divided by zero, so a reader
        // must not count on them being there.
        if (kept_ > 0) {
            row["self_share"] = static_cast<double>(c.self) / static_cast<double>(kept_);
            row["total_share"] = static_cast<double>(c.total) / static_cast<double>(kept_);
        }
        if (auto it = locations_.find(name); it != locations_.end()) row["loc"] = it->second;
        out.push_back(std::move(row));
    }
    return out;
}

std::string ProfileStore::folded() const {
    std::string out;
    for (const auto& [names, count] : stacks_) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += ';';
            out += folded_name(names[i]);
        }
        out += ' ' + std::to_string(count) + '\n';
    }
    return out;
}

// Each distinct label becomes one entry in the shared frames, and a sample is a list of positions
// in it: "a;b" and "a;c" give [0,1] and [0,2] with the frames a, b, c. samples and weights run in
// parallel, one pair per stack.
json::object ProfileStore::speedscope(const std::string& name) const {
    std::map<std::string, size_t> index;
    json::array frames, samples, weights;
    for (const auto& [names, count] : stacks_) {
        json::array stack;
        for (const auto& n : names) {
            // index.size() is read before the insertion, so a new label gets the next free
            // position. It matches the position in frames only as long as every added label is
            // also pushed there.
            auto [it, added] = index.emplace(n, index.size());
            if (added) {
                json::object frame{{"name", n}};
                if (auto loc = locations_.find(n); loc != locations_.end()) {
                    // "path:line" or "path:line:column"
                    const std::string& where = loc->second;
                    const size_t colon = where.find(':');
                    frame["file"] = where.substr(0, colon);
                    if (colon != std::string::npos) {
                        const long line = strtol(where.c_str() + colon + 1, nullptr, 10);
                        if (line > 0) frame["line"] = line;
                    }
                }
                frames.push_back(std::move(frame));
            }
            stack.push_back(it->second);
        }
        samples.push_back(std::move(stack));
        weights.push_back(count);
    }
    // The weights are sample counts and not times, hence the unit "none"; they add up to kept_,
    // which is the end value.
    json::object profile{{"type", "sampled"},
                         {"name", name},
                         {"unit", "none"},
                         {"startValue", 0},
                         {"endValue", kept_},
                         {"samples", std::move(samples)},
                         {"weights", std::move(weights)}};
    return {{"$schema", "https://www.speedscope.app/file-format-schema.json"},
            {"name", name},
            {"exporter", "dorv-host"},
            {"activeProfileIndex", 0},
            {"shared", {{"frames", std::move(frames)}}},
            {"profiles", json::array{std::move(profile)}}};
}

std::string ProfileStore::text() const {
    char line[512];
    std::string out;
    const double seconds = static_cast<double>(span_ms_) / 1000.0;
    snprintf(
        line, sizeof line, "%llu samples in %.2f s at %lld Hz: %llu kept, %llu dropped (%.1f %%)\n",
        static_cast<unsigned long long>(samples_), seconds, static_cast<long long>(rate_hz_),
        static_cast<unsigned long long>(kept_), static_cast<unsigned long long>(dropped_),
        samples_ ? 100.0 * static_cast<double>(dropped_) / static_cast<double>(samples_) : 0.0);
    out += line;
    // The rows below read self_share and total_share with at(), which throws when they are
    // missing, and functions() leaves them out when nothing was kept.
    if (kept_ == 0) return out;
    out += "  self   total  function\n";
    for (const auto& f : functions()) {
        const auto& row = f.as_object();
        snprintf(line, sizeof line, "%5.1f%%  %5.1f%%  %s\n",
                 100.0 * row.at("self_share").as_double(),
                 100.0 * row.at("total_share").as_double(),
                 std::string(row.at("name").as_string()).c_str());
        out += line;
    }
    return out;
}

}  // namespace dorv::host
