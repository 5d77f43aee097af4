// dorv-host pause | continue | restart NAME-OR-NUMBER [--json] [--socket PATH]
//
// Stops a running program at its next poll point, lets a stopped one go on
// (on an error: without a restart, so the runtime reports the error), or
// takes a restart of the error it is stopped on, by name or by its number
// (0 is the innermost, as `stack` lists them).
#include <cstdio>

#include "cli/client.h"

namespace dorv::host {

namespace {

int control(const std::string& method, json::object params, const ViewOptions& o) {
    Client client;
    if (!connect_or_say(client, o.socket)) return 1;
    json::value result;
    if (!call_or_say(client, method, std::move(params), &result, true)) return 1;
    if (o.json) return print_json(result), 0;
    const auto& r = result.as_object();
    if (method == "restart/choose") printf("restarting with %s\n", text_of(r, "restart").c_str());
    else if (const auto* state = r.if_contains("state"))
        printf("%s\n", std::string(state->as_string()).c_str());
    return 0;
}

}  // namespace

int pause_command(const ViewOptions& o) { return control("pause", {}, o); }

int continue_command(const ViewOptions& o) { return control("continue", {}, o); }

int restart_command(const ViewOptions& o) {
    return control("restart/choose", wire::restart_choice(o.operand), o);
}

}  // namespace dorv::host
