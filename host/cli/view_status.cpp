// dorv-host status [--json] [--follow] [--socket PATH]
//
// The host and its program: pid, command, whether it runs, trapped or
// exited (with its status), the agent's connection, and what the agent
// reports of the development records. --follow prints it again after a
// trap, and the status the program ended with.
#include <cstdio>

#include "cli/client.h"

namespace dorv::host {

namespace {

void print_status(const json::value& result) {
    const auto& s = result.as_object();
    const auto& program = s.at("program").as_object();
    std::string command;
    for (const auto& a : program.at("argv").as_array())
        command += (command.empty() ? "" : " ") + std::string(a.as_string());
    printf("program   %lld  %s\n", program.at("pid").to_number<long long>(), command.c_str());
    printf("state     %s", std::string(program.at("state").as_string()).c_str());
    if (const auto* code = program.if_contains("code"))
        printf(" (status %lld)", code->to_number<long long>());
    if (const auto* trap = program.if_contains("trap"))
        printf(", trap %s", text_of(trap->as_object(), "name").c_str());
    printf("\n");
    const auto& agent = s.at("agent").as_object();
    printf("agent     %s  %s\n", agent.at("connected").as_bool() ? "connected" : "not connected",
           std::string(agent.at("socket").as_string()).c_str());
    printf("host      %lld  %s\n", s.at("host_pid").to_number<long long>(),
           std::string(s.at("host_socket").as_string()).c_str());
    if (const auto* code = s.if_contains("code"))
        printf("code      %s\n", std::string(code->as_object().at("running").as_string()).c_str());
    if (const auto* a = s.if_contains("agent_status")) {
        const auto& st = a->as_object();
        printf("watches   %lld%s\n", st.at("watch_count").to_number<long long>(),
               st.at("watch_overflowed").as_bool() ? " (table full: some names were dropped)" : "");
        printf("results   %lld\n", st.at("result_number").to_number<long long>());
        printf("registry  %lld live blocks%s\n", st.at("blocks_live").to_number<long long>(),
               st.at("registry_overflowed").as_bool() ? " (overflowed: a floor, not a count)" : "");
    }
    fflush(stdout);
}

// A program of reloadable code: the version it runs now, as NAME.vN.so.
void add_running_code(Client& client, json::value& status) {
    if (!status.at("agent").at("connected").as_bool()) return;
    json::object response;
    if (!client.call("code/versions", {}, &response, true)) return;
    const auto* result = response.if_contains("result");
    const auto* versions =
        result && result->is_object() ? result->as_object().if_contains("versions") : nullptr;
    if (versions == nullptr || !versions->is_array()) return;
    for (const auto& v : versions->as_array()) {
        const auto& version = v.as_object();
        if (!version.contains("running") || version.at("running") != true) continue;
        const std::string running = text_of(version, "module") + ".v" +
                                    std::to_string(version.at("version").to_number<long long>()) +
                                    ".so";
        status.as_object()["code"] = json::object{{"running", running},
                                                  {"module", version.at("module")},
                                                  {"version", version.at("version")},
                                                  {"path", version.at("path")}};
    }
}

}  // namespace

int status_command(const ViewOptions& o) {
    Client client;
    if (!connect_or_say(client, o.socket)) return 1;
    json::value result;
    if (!call_or_say(client, "status", {}, &result, true)) return 1;
    add_running_code(client, result);
    auto show = [&o](const json::value& r) {
        if (o.json) print_json(r);
        else print_status(r);
    };
    show(result);
    if (!o.follow || result.at("program").at("state") != "running") return 0;
    // A trap and the end reach every view; each is followed by the status after it.
    json::object message;
    while (client.next(&message)) {
        const auto& method = message.at("method").as_string();
        if (method == "exited") {  // the host may be gone the moment after
            if (o.json) print_json(message);
            else
                printf("--\nstate     exited (status %lld)\n",
                       message.at("params").at("code").to_number<long long>());
            return 0;
        }
        if (method != "trap") continue;
        if (!call_or_say(client, "status", {}, &result, true)) return 1;
        if (!o.json) printf("--\n");
        show(result);
    }
    return lost_the_end();
}

}  // namespace dorv::host
