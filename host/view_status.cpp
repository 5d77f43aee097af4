// dorv-host status [--json] [--socket PATH]
//
// The host and its program: pid, command, whether it runs, trapped or
// exited (with its status), the agent's connection, and what the agent
// reports of the development records.
#include <cstdio>

#include "client.h"

namespace dorv::host {

// Asks the host once for "status" and prints the one reply, either raw as JSON or as aligned text
// lines. Returns 2 when the options do not parse, 1 when the connection or the call fails, and 0
// once the reply is printed.
int status_command(const Args& args) {
    ViewOptions o;
    if (!parse_view_options("status", args, {}, &o)) return 2;
    Client client;
    std::string error;
    if (!client.connect(o.socket, &error)) {
        say("%s", error.c_str());
        return 1;
    }
    json::value result;
    if (!call_or_say(client, "status", {}, &result, true)) return 1;
    // The comma prints first and then yields 0. Leaving here means the raw reply needs none of the
    // keys read below.
    if (o.json) return print_json(result), 0;
    const auto& s = result.as_object();
    const auto& program = s.at("program").as_object();
    std::string command;
    // A space goes in only once command holds text, so ["prog", "-n", "3"] becomes "prog -n 3".
    // Arguments are not quoted.
    for (const auto& a : program.at("argv").as_array()) command += (command.empty() ? "" : " ") + std::string(a.as_string());
    printf("program   %lld  %s\n", program.at("pid").to_number<long long>(), command.c_str());
    printf("state     %s", std::string(program.at("state").as_string()).c_str());
    // The code and trap keys are optional, so they are tested with if_contains, as at() throws on
    // an absent key. State "exited" with code 3 prints "exited (status 3)".
    if (const auto* code = program.if_contains("code")) printf(" (status %lld)", code->to_number<long long>());
    if (const auto* trap = program.if_contains("trap")) printf(", trap %s", text_of(trap->as_object(), "name").c_str());
    printf("\n");
    const auto& agent = s.at("agent").as_object();
    printf("agent     %s  %s\n", agent.at("connected").as_bool() ? "connected" : "not connected",
           std::string(agent.at("socket").as_string()).c_str());
    printf("host      %lld  %s\n", s.at("host_pid").to_number<long long>(),
           std::string(s.at("host_socket").as_string()).c_str());
    // Without agent_status the output ends at the host line.
    if (const auto* a = s.if_contains("agent_status")) {
        const auto& st = a->as_object();
        printf("watches   %lld%s\n", st.at("watch_count").to_number<long long>(),
               st.at("watch_overflowed").as_bool() ? " (table full: some names were dropped)" : "");
        printf("results   %lld\n", st.at("result_number").to_number<long long>());
        printf("registry  %lld live blocks%s\n", st.at("blocks_live").to_number<long long>(),
               st.at("registry_overflowed").as_bool() ? " (overflowed: a floor, not a count)" : "");
    }
    return 0;
}

}  // namespace dorv::host
