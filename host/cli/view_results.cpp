// dorv-host results [--json] [--follow] [--history] [--interval MS] [--socket PATH]
//
// The program's latest result, or every result the host kept (--history),
// or each new one as it comes (--follow), with its number. A follower is
// told how many results came and went between two it saw ("missed").
#include <cstdio>

#include "cli/client.h"

namespace dorv::host {

namespace {

void print_result(const json::object& r) {
    const long long number = r.at("number").to_number<long long>();
    const std::string text = text_of(r, "text");
    const auto* missed = r.if_contains("missed");
    if (missed && missed->to_number<long long>() > 0)
        printf("(%lld missed)\n", missed->to_number<long long>());
    printf("[%lld] %s\n", number, text.c_str());
    fflush(stdout);
}

}  // namespace

int results_command(const ViewOptions& o) {
    Client client;
    if (!connect_or_say(client, o.socket)) return 1;
    json::value result;
    if (o.history) {
        if (!call_or_say(client, "result/history", {}, &result)) return 1;
        if (o.json) return print_json(result), 0;
        for (const auto& r : result.at("results").as_array()) print_result(r.as_object());
        return 0;
    }
    if (!o.follow) {
        if (!call_or_say(client, "result/get", {}, &result)) return 1;
        if (o.json) print_json(result);
        else if (result.at("number").to_number<long long>() > 0) print_result(result.as_object());
        return 0;
    }
    json::object params{{"topics", {"results"}}};
    if (o.interval_ms > 0) params["result_interval_ms"] = o.interval_ms;
    if (!call_or_say(client, "subscribe", params, &result)) return 1;
    say("following results");
    if (result.at("ended").as_bool()) return 0;
    json::object message;
    while (client.next(&message)) {
        const auto& method = message.at("method").as_string();
        if (o.json && (method == "result/new" || method == "trap" || method == "exited"))
            print_json(message);
        if (method == "exited") return 0;
        if (!o.json && method == "result/new") print_result(message.at("params").as_object());
    }
    return lost_the_end();
}

}  // namespace dorv::host
