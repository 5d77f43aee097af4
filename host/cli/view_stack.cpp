// dorv-host stack [--json] [--socket PATH]
//
// The stopped program's stack, innermost frame first, each slot shown by
// its signature bits (an address through the allocation registry), then the
// error and the restarts on offer. A running program answers "running
// (pause to see the stack)": frames are read only while it is parked.
#include <cstdio>

#include "cli/client.h"
#include "cli/stop_text.h"

namespace dorv::host {

int stack_command(const ViewOptions& o) {
    Client client;
    if (!connect_or_say(client, o.socket)) return 1;
    json::value stopped, frames;
    if (!call_or_say(client, "stopped/get", {}, &stopped, true)) return 1;
    if (const auto* after = stopped.as_object().if_contains("postmortem");
        after && after->is_object()) {
        // What an error or a trap nobody stopped for left behind.
        const json::object& end = after->as_object();
        if (o.json) {
            json::object out{{"state", stopped.as_object().at("state")}, {"postmortem", true}};
            for (const char* key : {"reason", "condition", "name", "frame_count", "frames",
                                    "frames_truncated", "restarts"})
                if (const auto* v = end.if_contains(key)) out[key] = *v;
            return print_json(out), 0;
        }
        printf("%s\n", postmortem_title(end).c_str());
        if (const auto* list = end.if_contains("frames"); list && list->is_array())
            for (const auto& line : stack_lines(list->as_array())) printf("  %s\n", line.c_str());
        return 0;
    }
    if (stopped.as_object().at("state") != "stopped") {
        if (o.json) return print_json(json::object{{"state", stopped.as_object().at("state")}}), 0;
        printf("%s\n", stopped.as_object().at("state") == "running"
                           ? "running (pause to see the stack)"
                           : "the program has ended");
        return 0;
    }
    if (!call_or_say(client, "frames/get", {}, &frames, true)) return 1;
    const json::object& stop = stopped.as_object().at("stop").as_object();
    if (o.json) {
        json::object out = frames.as_object();
        if (const auto* c = stop.if_contains("condition")) out["condition"] = *c;
        out["restarts"] = stop.at("restarts");
        return print_json(out), 0;
    }
    if (frames.as_object().at("state") != "stopped")
        return printf("running (pause to see the stack)\n"), 0;
    printf("stopped: %s\n", stop_title(stop).c_str());
    for (const auto& line : stack_lines(frames.as_object().at("frames").as_array()))
        printf("  %s\n", line.c_str());
    if (stop.at("can_restart").as_bool()) {
        printf("restarts (innermost first):\n");
        for (const auto& line : restart_lines(stop.at("restarts").as_array()))
            printf("  %s\n", line.c_str());
    }
    return 0;
}

}  // namespace dorv::host
