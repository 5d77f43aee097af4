// dorv-host heap [--all] [--json] [--follow] [--interval MS] [--socket PATH]
//
// The blocks the program noted in its allocation registry, grouped by type:
// live ones, or with --all the dead ones too. After the program has ended,
// the live groups are the ones still held at exit.
#include <cstdio>

#include "cli/client.h"

namespace dorv::host {

namespace {

void print_groups(const json::object& heap) {
    if (const auto* why = heap.if_contains("unreadable")) {
        printf("the registry could not be read (%s)\n", std::string(why->as_string()).c_str());
        return;
    }
    printf("%7s  %10s  %s\n", "blocks", "bytes", "type");
    if (const auto* groups = heap.if_contains("groups"); groups && groups->is_array())
        for (const auto& g : groups->as_array()) {
            const auto& group = g.as_object();
            printf("%7lld  %10lld  %s\n", group.at("count").to_number<long long>(),
                   group.at("bytes").to_number<long long>(), text_of(group, "type").c_str());
        }
    if (heap.contains("blocks"))
        printf("%7lld  %10lld  in all\n", heap.at("blocks").to_number<long long>(),
               heap.at("bytes").to_number<long long>());
    fflush(stdout);
}

}  // namespace

int heap_command(const ViewOptions& o) {
    const bool live = !o.all;
    Client client;
    if (!connect_or_say(client, o.socket)) return 1;
    json::value result;
    if (!o.follow) {
        if (!call_or_say(client, "heap/get", {{"live", live}}, &result)) return 1;
        if (o.json) print_json(result);
        else print_groups(result.as_object());
        return 0;
    }
    json::object params{{"topics", {"heap"}}, {"heap_live", live}};
    if (o.interval_ms > 0) params["heap_interval_ms"] = std::max(o.interval_ms, 50);
    if (!call_or_say(client, "subscribe", params, &result)) return 1;
    json::value snapshot;
    if (!call_or_say(client, "heap/get", {{"live", live}}, &snapshot, true)) return 1;
    if (o.json) print_json(wire::notification("heap/groups", snapshot.as_object()));
    else print_groups(snapshot.as_object());
    if (result.at("ended").as_bool()) return 0;
    json::object message;
    while (client.next(&message)) {
        const auto& method = message.at("method").as_string();
        if (method == "heap/groups") {
            if (o.json) print_json(message);
            else print_groups(message.at("params").as_object());
        } else if (method == "exited") {
            if (o.json) print_json(message);
            return 0;
        }
    }
    return lost_the_end();
}

}  // namespace dorv::host
