// dorv-host reload [--wait] [--json] [--socket PATH] MODULE.vN.so
//
// Asks the running program to load a new version of its code. The host
// checks the version's manifest first and refuses one that would change a
// global's size or a name's kind, or overflow the name table; the agent
// loads it on its own thread, and the program switches to it at its next
// poll point. --wait waits (up to 10 seconds) until it has switched.
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cli/client.h"

namespace dorv::host {

namespace {

constexpr auto switch_wait = std::chrono::seconds(10);

}  // namespace

int reload_command(const ViewOptions& o) {
    const std::string& file = o.operand;
    // The host and the program may run elsewhere in the file system: the
    // path travels whole.
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) == nullptr) {
        say("reload: cannot read %s: %s", file.c_str(), strerror(errno));
        return 1;
    }
    const bool wait = o.wait;
    Client client;
    std::string error;
    if (!client.connect(o.socket, &error)) {
        say("%s", error.c_str());
        return 1;
    }
    json::object response;
    if (!client.call("code/load", {{"path", resolved}}, &response, !wait)) {
        say("reload: the host closed the connection");
        return 1;
    }
    if (wire::error_of(response)) {
        say("reload: %s", wire::error_message(response, "refused").c_str());
        if (o.json) print_json(response);
        return 1;
    }
    const json::object& loaded = response.at("result").as_object();
    if (const auto* w = loaded.if_contains("warnings"); w && w->is_array())
        for (const auto& text : w->as_array())
            if (text.is_string()) say("warning: %s", std::string(text.as_string()).c_str());
    const std::string shown = text_of(loaded, "path");
    if (!o.json)
        printf(
            "loaded %s (version %lld of %s); the program switches to it at its next poll point\n",
            shown.substr(shown.rfind('/') + 1).c_str(), loaded.at("version").to_number<long long>(),
            std::string(loaded.at("module").as_string()).c_str());
    else print_json(loaded);
    fflush(stdout);
    if (!wait) return 0;

    const auto end = std::chrono::steady_clock::now() + switch_wait;
    json::object message;
    while (std::chrono::steady_clock::now() < end && client.next(&message)) {
        const auto& method = message.at("method").as_string();
        if (method == "exited") {
            say("reload: the program ended before it switched");
            return 1;
        }
        if (method != "code/switched") continue;
        const auto& params = message.at("params").as_object();
        if (text_of(params, "path") != shown) continue;
        if (o.json) print_json(params);
        else printf("switched to %s\n", shown.substr(shown.rfind('/') + 1).c_str());
        return 0;
    }
    say("reload: the program did not reach a poll point within %lld seconds",
        static_cast<long long>(switch_wait.count()));
    return 1;
}

}  // namespace dorv::host
