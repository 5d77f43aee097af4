// dorv-host watch [--json] [--follow] [--interval MS] [--reset] [--socket PATH]
//
// The program's watches: one line per entry, its name and its value (a
// text, or the statistics line). --follow prints each change as it comes
// until the program ends; --reset restarts every statistics watch.
#include <cstdio>

#include "cli/client.h"

namespace dorv::host {

namespace {

void print_entry(const json::object& entry) {
    const std::string name = text_of(entry, "name");
    const auto* fresh = entry.if_contains("fresh");
    const std::string text = entry.at("kind") == "busy" ? "(being written)"
                             : fresh && *fresh == false ? text_of(entry, "text") + "  (not fresh)"
                                                        : text_of(entry, "text");
    printf("%-24s %s\n", name.c_str(), text.c_str());
}

void print_all(const json::array& watches) {
    for (const auto& w : watches) print_entry(w.as_object());
    fflush(stdout);
}

// A trap or the end of the program, in a follower's words; true when it ends the follow.
bool print_end(const ViewOptions& o, const json::object& message) {
    const auto& method = message.at("method").as_string();
    if (method != "trap" && method != "exited") return false;
    if (o.json) {
        print_json(message);
    } else if (method == "trap") {
        printf("-- the program trapped: %s\n",
               text_of(message.at("params").as_object(), "name").c_str());
    } else {
        printf("-- the program ended with status %lld\n",
               message.at("params").as_object().at("code").to_number<long long>());
    }
    fflush(stdout);
    return true;
}

}  // namespace

int watch_command(const ViewOptions& o) {
    Client client;
    if (!connect_or_say(client, o.socket)) return 1;
    json::value result;
    if (o.reset) {
        if (!call_or_say(client, "watch/reset", {}, &result)) return 1;
        if (!o.follow) return 0;
    }
    if (!o.follow) {
        if (!call_or_say(client, "watch/get", {}, &result)) return 1;
        if (o.json) print_json(result);
        else print_all(result.at("watches").as_array());
        return 0;
    }
    json::object params{{"topics", {"watches"}}};
    if (o.interval_ms > 0) params["watch_interval_ms"] = std::max(o.interval_ms, 5);
    if (!call_or_say(client, "subscribe", params, &result)) return 1;
    json::value snapshot;
    if (!call_or_say(client, "watch/get", {}, &snapshot, true)) return 1;
    if (o.json) print_json(wire::notification("watch/changed", snapshot.as_object()));
    else print_all(snapshot.at("watches").as_array());
    if (result.at("ended").as_bool()) return 0;
    json::object message;
    while (client.next(&message)) {
        if (print_end(o, message)) return 0;
        if (message.at("method") != "watch/changed") continue;
        if (o.json) print_json(message);
        else print_all(message.at("params").at("watches").as_array());
    }
    return lost_the_end();
}

}  // namespace dorv::host
