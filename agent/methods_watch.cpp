// Watches: reading entries into messages, and the methods watch/get and
// watch/reset. Only the runtime's reader functions are called: the text
// (a value, or the runtime's statistics line) through watch_read, the
// statistics as numbers through watch_read_stats, so that a sample reaches
// the host as the program gathered it.

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "session.h"

namespace dorv::agent {

namespace {

constexpr size_t value_cap = 196;
// Reads of one entry until its kind held still around the text read.
constexpr int kind_tries = 4;

// The last entry read whole at each index, on the agent's thread: an entry
// the program writes in a hot loop can be mid-write on every try, and is
// then shown as it last read whole (with the read_ms of that read), marked
// "fresh": false. Never destroyed: the agent's thread may still read at
// exit, after static destructors have begun.
std::array<json::object, watch_slots>& last_whole() {
    static auto* entries = new std::array<json::object, watch_slots>;
    return *entries;
}

// Whole numbers up to 9e15 as integers, as the statistics line shows them;
// inf and nan, which JSON has no number for, as null.
json::value number(double x) {
    if (!std::isfinite(x)) return nullptr;
    if (std::fabs(x) <= 9e15 && x == std::trunc(x)) return static_cast<int64_t>(x);
    return x;
}

void put_statistics(json::object& entry, const WatchStats& s) {
    entry["n"] = number(s.n);
    entry["min"] = number(s.min);
    entry["max"] = number(s.max);
    entry["last"] = number(s.last);
    entry["mean"] = number(s.sum / s.n);
    entry["sum"] = number(s.sum);
    entry["epoch"] = s.epoch;
}

int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void get(Call& call) {
    json::object result;
    result["watches"] = read_all_watches();
    result["overflowed"] = rd().watch_overflowed() != 0;
    call.result = std::move(result);
}

void reset(Call& call) {
    rd().watch_reset();
    call.result = nullptr;
}

constexpr MethodEntry methods[] = {{"watch/get", get}, {"watch/reset", reset}};

}  // namespace

json::object read_watch(uint32_t index, std::string* raw) {
    char name[32] = "";
    char value[value_cap];
    uint64_t len = 0;
    WatchStats before{}, stats{};
    bool ok = false;
    // The kind is the one the entry had both before and after its text was
    // read; a program flipping one entry between text and samples faster
    // than that takes the last reading.
    for (int t = 0; t < kind_tries; ++t) {
        ok = rd().watch_read_stats(index, &before) != 0 &&
             rd().watch_read(index, name, sizeof name, value, sizeof value, &len) != 0 &&
             rd().watch_read_stats(index, &stats) != 0;
        if (!ok || before.numeric == stats.numeric) break;
    }
    if (!ok)
        rd().watch_read(index, name, sizeof name, nullptr, 0,
                        &len);  // the name alone; it never changes
    json::object entry;
    entry["index"] = index;
    const std::string_view name_text(name, strnlen(name, sizeof name));
    wire::put_text(entry, "name", name_text);
    entry["read_ms"] = wall_ms();
    if (!ok) {
        if (raw) raw->clear();
        if (index < watch_slots && !last_whole()[index].empty()) {
            json::object stale = last_whole()[index];
            stale["fresh"] = false;
            return stale;
        }
        entry["kind"] = "busy";  // being written on every try, and never read whole
        return entry;
    }
    const bool statistics = stats.numeric != 0;
    const std::string_view text(value, len);
    entry["kind"] = statistics ? "stats" : "text";
    wire::put_text(entry, "text", text);
    if (statistics) put_statistics(entry, stats);
    if (index < watch_slots) last_whole()[index] = entry;
    if (raw) {
        raw->assign(1, statistics ? 's' : 't');
        raw->append(name_text);
        raw->push_back('\0');
        raw->append(text);
        // Samples that the rounded line does not tell apart are still a change.
        if (statistics) raw->append(reinterpret_cast<const char*>(&stats), sizeof stats);
    }
    return entry;
}

json::array read_all_watches() {
    json::array all;
    const int32_t count = rd().watch_count();
    for (int32_t i = 0; i < count; ++i)
        all.push_back(read_watch(static_cast<uint32_t>(i), nullptr));
    return all;
}

std::span<const MethodEntry> watch_methods() { return methods; }

}  // namespace dorv::agent
