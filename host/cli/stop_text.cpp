// Stops as text for the terminal views.
#include "cli/stop_text.h"

namespace dorv::host {

namespace {

std::string str(const json::object& obj, std::string_view key) { return wire::get_text(obj, key); }

}  // namespace

std::string stop_title(const json::object& stop) {
    const auto* condition = stop.if_contains("condition");
    if (condition == nullptr || !condition->is_object()) return "paused at a poll point";
    const auto& c = condition->as_object();
    std::string title = str(c, "name");
    if (c.contains("text")) title += ": " + str(c, "text");
    return title;
}

std::vector<std::string> stack_lines(const json::array& frames) {
    std::vector<std::string> lines;
    for (const auto& item : frames) {
        const auto& f = item.as_object();
        std::string name = str(f, "name"), loc = str(f, "loc");
        lines.push_back("#" + std::to_string(f.at("index").to_number<long long>()) + " " +
                        (name.empty() ? "(no name)" : name) + (loc.empty() ? "" : "  " + loc));
        for (const auto& s : f.at("slots").as_array()) {
            const auto& slot = s.as_object();
            std::string line = "    slot " + std::to_string(slot.at("index").to_number<long long>()) + " = " +
                               str(slot, "text");
            if (slot.at("kind") == "ref") line += "  (" + std::string(slot.at("word").as_string()) + ")";
            lines.push_back(std::move(line));
        }
        const auto* clipped = f.if_contains("slots_clipped");
        const auto* nslots = f.if_contains("nslots");
        if (clipped && clipped->is_bool() && clipped->as_bool() && nslots && nslots->is_int64())
            lines.push_back("    ... " + std::to_string(nslots->as_int64()) + " slots in all");
    }
    return lines;
}

std::vector<std::string> restart_lines(const json::array& restarts) {
    std::vector<std::string> lines;
    for (const auto& item : restarts) {
        const auto& r = item.as_object();
        lines.push_back("[" + std::to_string(r.at("index").to_number<long long>()) + "] " + str(r, "name"));
    }
    return lines;
}

}  // namespace dorv::host
