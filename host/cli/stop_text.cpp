// Stops as text for the terminal views.
#include "cli/stop_text.h"

#include <cstdio>

namespace dorv::host {

namespace {

std::string str(const json::object& obj, std::string_view key) { return wire::get_text(obj, key); }

// A whole number under key, or 0 when it is missing or not a number.
long long whole(const json::object& obj, std::string_view key) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || !v->is_number()) return 0;
    // The error_code form does not throw: a number that no long long holds exactly, such as 2.5 or
    // 1e30, sets ec and counts as 0.
    boost::system::error_code ec;
    const auto n = v->to_number<long long>(ec);
    return ec ? 0 : n;
}

}  // namespace

// Only a condition that is an object makes this an error stop; a missing or null one reads as a
// plain pause. The text is added after a colon only when the key is there, so a bare name stands
// alone.
std::string stop_title(const json::object& stop) {
    const auto* condition = stop.if_contains("condition");
    if (condition == nullptr || !condition->is_object()) return "paused at a poll point";
    const auto& c = condition->as_object();
    std::string title = str(c, "name");
    if (c.contains("text")) title += ": " + str(c, "text");
    return title;
}

// The whole message goes to stop_title(), which looks up the condition itself. Without that key
// the end is taken for a trap, whose name sits at the top level.
std::string postmortem_title(const json::object& end) {
    if (end.contains("condition")) return "ended on an unhandled error: " + stop_title(end);
    return "trapped: " + str(end, "name");
}

std::vector<std::string> stack_lines(const json::array& frames) {
    std::vector<std::string> lines;
    for (const auto& item : frames) {
        const auto& f = item.as_object();
        std::string name = str(f, "name"), loc = str(f, "loc");
        // Index 0 with name f and loc a:3 gives "#0 f  a:3". An empty name is replaced by a
        // marker, and an empty loc leaves no trailing spaces.
        lines.push_back("#" + std::to_string(f.at("index").to_number<long long>()) + " " +
                        (name.empty() ? "(no name)" : name) + (loc.empty() ? "" : "  " + loc));
        for (const auto& s : f.at("slots").as_array()) {
            const auto& slot = s.as_object();
            std::string line = "    slot " +
                               std::to_string(slot.at("index").to_number<long long>()) + " = " +
                               str(slot, "text");
            // A reference shows its raw word after the text, so that two slots with the same text
            // can still be told apart.
            if (slot.at("kind") == "ref")
                line += "  (" + std::string(slot.at("word").as_string()) + ")";
            lines.push_back(std::move(line));
        }
        const auto* clipped = f.if_contains("slots_clipped");
        const auto* nslots = f.if_contains("nslots");
        // The total is added only when the frame says its slots were clipped and nslots is an
        // integer; otherwise the slots listed above stand without a note.
        if (clipped && clipped->is_bool() && clipped->as_bool() && nslots && nslots->is_int64())
            lines.push_back("    ... " + std::to_string(nslots->as_int64()) + " slots in all");
    }
    return lines;
}

std::vector<std::string> restart_lines(const json::array& restarts) {
    std::vector<std::string> lines;
    for (const auto& item : restarts) {
        const auto& r = item.as_object();
        lines.push_back("[" + std::to_string(r.at("index").to_number<long long>()) + "] " +
                        str(r, "name"));
    }
    return lines;
}

std::vector<std::string> watch_lines(const json::array& watches) {
    std::vector<std::string> lines;
    for (const auto& w : watches) {
        const auto& entry = w.as_object();
        lines.push_back(wire::get_text(entry, "name") + " = " + wire::get_text(entry, "text"));
    }
    return lines;
}

std::vector<std::string> leak_lines(const json::object& leaks) {
    std::vector<std::string> lines;
    // Tested before the groups, because an unreadable registry must not look like an empty one,
    // which returns no lines at all. A reason that is not a string is shown as busy.
    if (const auto* why = leaks.if_contains("unreadable")) {
        lines.push_back("the allocation registry could not be read at exit (" +
                        (why->is_string() ? std::string(why->as_string()) : std::string("busy")) +
                        ")");
        return lines;
    }
    const auto* groups = leaks.if_contains("groups");
    if (groups == nullptr || !groups->is_array() || groups->as_array().empty()) return lines;
    const long long blocks = whole(leaks, "blocks");
    // One block of 64 bytes gives "1 block still held at exit, 64 bytes"; any other count takes
    // the plural.
    lines.push_back(std::to_string(blocks) + " block" + (blocks == 1 ? "" : "s") +
                    " still held at exit, " + std::to_string(whole(leaks, "bytes")) + " bytes");
    for (const auto& g : groups->as_array()) {
        if (!g.is_object()) continue;
        const auto& group = g.as_object();
        char line[64];
        // Two long long values need at most 20 characters each, so with the six spaces they fit in
        // 64 bytes. The type has no such bound and is appended as a string instead.
        snprintf(line, sizeof line, "  %6lld  %10lld  ", whole(group, "count"),
                 whole(group, "bytes"));
        lines.push_back(line + wire::get_text(group, "type"));
    }
    // A missing or unusable count comes back from whole() as 0, so the line appears only when
    // groups were really left out.
    if (const long long n = whole(leaks, "more"); n > 0) {
        lines.push_back("  and " + std::to_string(n) + " more type" + (n == 1 ? "" : "s") +
                        " than this listing holds");
    }
    if (const auto* over = leaks.if_contains("overflowed");
        over && over->is_bool() && over->as_bool())
        lines.push_back("  the table overflowed, so this is a floor and not a count");
    return lines;
}

}  // namespace dorv::host
